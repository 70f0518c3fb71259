// The configuration step: the engine starts, the HTTP download library is unpacked and loaded,
// and the cabinet is fetched into the model (ConfigFetch).
#include "onlineinstaller/CInstallerApp.h"

#include "onlineinstaller/CHttpDownload.h"
#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/ConfigFetch.h"
#include "onlineinstaller/res/resource.h"
#include "p2sp/kernel/P2SPApi.h"
#include "winlib/WlString.h"

int CInstallerApp::LoadHttpLibrary()
{
    std::wstring path;
    // The leading :: selects the global function, because the member of the same name hides it
    // here. A path it reports is recorded even when loading failed.
    int loaded = ::LoadHttpLibrary(GetHttpDownload(), &path);
    if (!path.empty())
        SetLibraryPath(path);
    return loaded;
}

int CInstallerApp::FetchConfig()
{
    ::Init();
    ::Login();
    // A library failure ends the step before the configuration is touched. The message box is held
    // back when IsSilent() or IsNoInitUi() holds.
    if (!LoadHttpLibrary()) {
        SetFailureReason(CONFIG_FAILURE_HTTP_LIBRARY);
        if (!IsSilent() && !IsNoInitUi())
            ShowMessage(nullptr, wl::LoadResString(IDS_HTTPLIB_INIT_FAILED),
                        GetConfig() ? GetConfig()->GetTitle().GetText() : std::wstring(), MB_ICONINFORMATION);
        return 0;
    }
    SetConfigLoaded(0);
    CSetupConfig* config = GetConfig();
    CHttpDownload* http = GetHttpDownload();
    if (!config || !http)
        return 0;
    CConfigFetch fetch;
    // The lambdas keep raw pointers, which is enough because fetch is local and gone when this
    // method returns. Both pointers were checked just above.
    fetch.download = [http](const wchar_t* url, const wchar_t* file, DWORD timeoutMs) {
        return http->Download(url, file, timeoutMs);
    };
    fetch.reportStatus = [this](int code, const wchar_t* suffix) { ReportStatus(code, nullptr, suffix); };
    fetch.loadModel = [config](const wchar_t* ini) { return config->Load(ini); };
    fetch.iniName = wl::LoadResString(IDS_SETUP_INI);
    int reason = CONFIG_FAILURE_OTHER;
    int loaded = fetch.Run(config->GetConfigUrl().c_str(), &reason);
    // The reason is stored after a successful run too, so the loaded flag, not the reason, tells
    // whether the step worked.
    SetFailureReason(reason);
    SetConfigLoaded(loaded);
    return loaded;
}
