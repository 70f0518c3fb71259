// Seams of the task's periodic work that reach parts of the engine outside the task: the
// statistics samples and the peer side's piece requests (the schedule part of EngineRoot()).
#pragma once

#include "p2sp/kernel/ConnIdRegistry.h"
#include "p2sp/kernel/EngineServices.h"

#include <cstdint>
#include <functional>
#include <vector>

using TaskScheduleHooks = ScheduleServices;

TaskScheduleHooks& TaskScheduleEnv();
