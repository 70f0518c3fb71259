// The configuration step until the cabinet fetch is part of this build: the engine starts,
// and without an HTTP download library no cabinet can be fetched (failure reason 3).
#include "onlineinstaller/CInstallerApp.h"

#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/res/resource.h"
#include "p2sp/kernel/P2SPApi.h"
#include "winlib/WlString.h"

int CInstallerApp::LoadHttpLibrary() { return 0; }

int CInstallerApp::FetchConfig()
{
    ::Init();
    ::Login();
    if (!LoadHttpLibrary()) {
        SetFailureReason(CONFIG_FAILURE_HTTP_LIBRARY);
        if (!IsSilent() && !IsNoInitUi())
            ShowMessage(nullptr, wl::LoadResString(IDS_HTTPLIB_INIT_FAILED),
                        GetConfig() ? GetConfig()->GetTitle().GetText() : std::wstring(), MB_ICONINFORMATION);
        return 0;
    }
    return 0;
}
