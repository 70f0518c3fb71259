// The process's one application object, constructed before the entry point runs.
#include "onlineinstaller/CInstallerApp.h"

namespace {
CInstallerApp g_InstallerApp;
}

CInstallerApp& InstallerApp() { return g_InstallerApp; }
