#include "p2sp/net/AsyncNetwork.h"

#include <windows.h>

namespace {
volatile long g_trafficControl = 0;
}

void AsyncNetwork::StartTrafficControl() { InterlockedExchange(&g_trafficControl, 1); }
void AsyncNetwork::StopTrafficControl() { InterlockedExchange(&g_trafficControl, 0); }
bool AsyncNetwork::IsTrafficControlled() { return g_trafficControl != 0; }
