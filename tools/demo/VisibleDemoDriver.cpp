// Drives a visible run of KyvInst.exe like a user, inside a Wine virtual desktop with its shell
// on: starts the installer, waits for each wizard page, saves what the screen shows (the main
// window, a dialog of the installer, or the whole screen) as SCREENS\NN-name.png and goes on:
// custom install, one folder chosen in the real folder browser, the offer box answered, the
// window put into the tray and clicked back, Finish, a click on the seeding icon, dialog 132
// and its 关 闭.
//
// Clicks and keys are asked of the script as real X input ("request click X Y", "request key
// NAME", screen coordinates of the virtual desktop); when one has no effect within 3 s the
// driver does the same by a message. Prints one line per page it saw, "input <what> x11|message"
// per step, and "installer exit N" at the end; exits 0 when the installer ended after 关 闭.
// Usage: kyvdemodriver.exe <screens folder> <timeout seconds> <installer> [installer arguments]
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>
#include <wincodec.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <string>

namespace {

// The installer's own messages and ids (its main window, pages and dialogs).
const UINT kTrayNotify = 0x7E9;
const UINT kTrayIconId = 0x81;
const int kCustomInstall = 113, kPageNext = 106, kFinish = 133;
const int kPathList = 115, kFirstFixedEdit = 10400, kFirstFixedBrowse = 10200, kOfferBox = 117;
const int kFinishText = 1008;
// The folder that the user picks in the browser (made first: the browser lists only what exists).
const wchar_t kChosenFolder[] = L"C:\\KyvDemo\\Custom";

std::wstring g_screens;
int g_shot = 0;
DWORD g_deadline = 0;
PROCESS_INFORMATION g_installer = {};

bool TimeLeft()
{
    return GetTickCount() < g_deadline;
}

void Say(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    vwprintf(format, args);
    va_end(args);
    fflush(stdout);
}

HWND MainWindow()
{
    return FindWindowW(L"KyvInstallMain", nullptr);
}

HWND Page(HWND main, const wchar_t* cls)
{
    return main ? FindWindowExW(main, nullptr, cls, nullptr) : nullptr;
}

bool PageVisible(const wchar_t* cls)
{
    HWND main = MainWindow();
    HWND page = Page(main, cls);
    return page && IsWindowVisible(main) && IsWindowVisible(page);
}

HWND PageItem(const wchar_t* cls, int id)
{
    HWND page = Page(MainWindow(), cls);
    return page ? GetDlgItem(page, id) : nullptr;
}

int BarPos(const wchar_t* cls, int id)
{
    HWND bar = PageItem(cls, id);
    return bar ? static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0)) : -1;
}

bool InstallerEnded()
{
    return WaitForSingleObject(g_installer.hProcess, 0) == WAIT_OBJECT_0;
}

void SavePng(HWND window, const std::wstring& name)
{
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    Sleep(300);
    RECT rect = {};
    GetWindowRect(window, &rect);
    int w = rect.right - rect.left, h = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, rect.left, rect.top, SRCCOPY);
    SelectObject(memory, old);
    wchar_t file[MAX_PATH];
    swprintf(file, MAX_PATH, L"%ls\\%02d-%ls.png", g_screens.c_str(), ++g_shot, name.c_str());
    IWICImagingFactory* factory = nullptr;
    IWICBitmap* source = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapEncoder* encoder = nullptr;
    IWICBitmapFrameEncode* frame = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                   reinterpret_cast<void**>(&factory))) &&
        SUCCEEDED(factory->CreateBitmapFromHBITMAP(bitmap, nullptr, WICBitmapIgnoreAlpha, &source)) &&
        SUCCEEDED(factory->CreateStream(&stream)) && SUCCEEDED(stream->InitializeFromFilename(file, GENERIC_WRITE)) &&
        SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) &&
        SUCCEEDED(encoder->Initialize(stream, WICBitmapEncoderNoCache)) &&
        SUCCEEDED(encoder->CreateNewFrame(&frame, nullptr)) && SUCCEEDED(frame->Initialize(nullptr))) {
        frame->WriteSource(source, nullptr);
        frame->Commit();
        encoder->Commit();
    }
    for (IUnknown* u : {static_cast<IUnknown*>(frame), static_cast<IUnknown*>(encoder),
                        static_cast<IUnknown*>(stream), static_cast<IUnknown*>(source),
                        static_cast<IUnknown*>(factory)})
        if (u)
            u->Release();
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    Say(L"screen %ls\n", file);
}

void SaveScreen(const wchar_t* name)
{
    SavePng(GetDesktopWindow(), name);
}

bool WaitFor(const std::function<bool()>& condition, DWORD ms = 0xFFFFFFFF)
{
    DWORD start = GetTickCount();
    while (TimeLeft() && GetTickCount() - start < ms) {
        if (condition())
            return true;
        Sleep(50);
    }
    return condition();
}

POINT Centre(HWND window)
{
    RECT r = {};
    GetWindowRect(window, &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// Asks the script for a real click at the point (or a key); when nothing happened within 3 s,
// runs the fallback instead.
void Input(const wchar_t* what, const std::wstring& request, const std::function<bool()>& happened,
           const std::function<void()>& fallback)
{
    Say(L"request %ls\n", request.c_str());
    if (WaitFor(happened, 3000)) {
        Say(L"input %ls x11\n", what);
        return;
    }
    fallback();
    Say(L"input %ls message\n", what);
}

std::wstring ClickAt(POINT p)
{
    return L"click " + std::to_wstring(p.x) + L" " + std::to_wstring(p.y);
}

void PressButton(HWND button)
{
    PostMessageW(button, BM_CLICK, 0, 0);
}

// A visible dialog (#32770) of the installer with the control, or with a tree view (the folder browser).
HWND InstallerDialog(int controlId, bool treeView = false)
{
    for (HWND w = FindWindowExW(nullptr, nullptr, L"#32770", nullptr); w;
         w = FindWindowExW(nullptr, w, L"#32770", nullptr)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid != g_installer.dwProcessId || !IsWindowVisible(w))
            continue;
        if (treeView ? FindWindowExW(w, nullptr, L"SysTreeView32", nullptr) != nullptr
                     : GetDlgItem(w, controlId) != nullptr)
            return w;
    }
    return nullptr;
}

// The shell's tray icon of the installer: the only icon, in the rightmost place of the taskbar
// (one small icon plus a 2-px border on each side per place).
bool TrayIconCentre(POINT* centre)
{
    HWND tray = FindWindowW(L"Shell_TrayWnd", nullptr);
    if (!tray || !IsWindowVisible(tray))
        return false;
    RECT r = {};
    GetWindowRect(tray, &r);
    int cx = GetSystemMetrics(SM_CXSMICON) + 4, cy = GetSystemMetrics(SM_CYSMICON) + 4;
    *centre = POINT{r.right - cx / 2, r.top + cy / 2};
    return true;
}

bool Step(const wchar_t* label, const wchar_t* cls, const wchar_t* shot)
{
    if (!WaitFor([&] { return PageVisible(cls); })) {
        Say(L"driver: %ls never showed\n", label);
        return false;
    }
    Say(L"page %ls\n", label);
    SavePng(MainWindow(), shot);
    return true;
}

// Memory in the installer's process, for the tree view's item records and texts.
class RemoteBlock
{
public:
    explicit RemoteBlock(size_t bytes)
        : address_(VirtualAllocEx(g_installer.hProcess, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))
    {
    }
    ~RemoteBlock()
    {
        if (address_)
            VirtualFreeEx(g_installer.hProcess, address_, 0, MEM_RELEASE);
    }
    char* At(size_t offset) const { return static_cast<char*>(address_) + offset; }
    bool Write(size_t offset, const void* data, size_t size) const
    {
        return address_ && WriteProcessMemory(g_installer.hProcess, At(offset), data, size, nullptr);
    }
    bool Read(size_t offset, void* data, size_t size) const
    {
        return address_ && ReadProcessMemory(g_installer.hProcess, At(offset), data, size, nullptr);
    }

private:
    void* address_;
};

LRESULT SendTo(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    DWORD_PTR result = 0;
    SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, 5000, &result);
    return static_cast<LRESULT>(result);
}

std::wstring WindowText(HWND window)
{
    wchar_t text[MAX_PATH] = {};
    SendMessageTimeoutW(window, WM_GETTEXT, MAX_PATH, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, nullptr);
    return text;
}

std::wstring ItemText(HWND tree, HTREEITEM item)
{
    const size_t chars = 260;
    RemoteBlock block(sizeof(TVITEMW) + chars * sizeof(wchar_t));
    TVITEMW record = {};
    record.mask = TVIF_TEXT;
    record.hItem = item;
    record.pszText = reinterpret_cast<wchar_t*>(block.At(sizeof(TVITEMW)));
    record.cchTextMax = chars;
    wchar_t text[chars] = {};
    if (!block.Write(0, &record, sizeof record) ||
        !SendTo(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(block.At(0))) ||
        !block.Read(sizeof(TVITEMW), text, sizeof text - sizeof(wchar_t)))
        return std::wstring();
    return text;
}

// The first item, depth first among the items the tree holds now, whose text passes the test.
HTREEITEM FindItem(HWND tree, HTREEITEM first, const std::function<bool(const std::wstring&)>& test, int depth = 0)
{
    for (HTREEITEM item = first; item && depth < 8;
         item = reinterpret_cast<HTREEITEM>(SendTo(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(item)))) {
        if (test(ItemText(tree, item)))
            return item;
        HTREEITEM child =
            reinterpret_cast<HTREEITEM>(SendTo(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(item)));
        if (HTREEITEM found = child ? FindItem(tree, child, test, depth + 1) : nullptr)
            return found;
    }
    return nullptr;
}

// Picks C:\KyvDemo\Custom in the browser's tree as a user would (drive C:, then each folder
// opened and the last one selected), then clicks OK. The browser is first asked to select the
// folder itself, which opens the tree down to the drive.
bool AnswerBrowser(HWND browser)
{
    HWND tree = FindWindowExW(browser, nullptr, L"SysTreeView32", nullptr);
    if (!tree)
        return false;
    {
        RemoteBlock path(sizeof kChosenFolder);
        if (path.Write(0, kChosenFolder, sizeof kChosenFolder))
            SendTo(browser, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(path.At(0)));
    }
    HTREEITEM root = reinterpret_cast<HTREEITEM>(SendTo(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
    HTREEITEM item = FindItem(tree, root, [](const std::wstring& t) { return t.find(L"(C:)") != std::wstring::npos; });
    for (const wchar_t* name : {L"KyvDemo", L"Custom"}) {
        if (!item)
            return false;
        SendTo(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
        HTREEITEM child =
            reinterpret_cast<HTREEITEM>(SendTo(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(item)));
        item = nullptr;
        for (; child; child = reinterpret_cast<HTREEITEM>(
                          SendTo(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(child))))
            if (lstrcmpiW(ItemText(tree, child).c_str(), name) == 0) {
                item = child;
                break;
            }
    }
    if (!item)
        return false;
    SendTo(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
    SendTo(tree, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(item));
    Sleep(300);
    SavePng(browser, L"browse-chosen");
    HWND ok = GetDlgItem(browser, IDOK);
    if (!ok)
        return false;
    Input(L"browse-ok", ClickAt(Centre(ok)), [&] { return !IsWindow(browser) || !IsWindowVisible(browser); },
          [&] { PressButton(ok); });
    return WaitFor([&] { return !IsWindow(browser) || !IsWindowVisible(browser); }, 5000);
}

int Run()
{
    // The loading dialog, when the configuration takes its time.
    if (WaitFor([] { return InstallerDialog(1007) || InstallerDialog(1004) || MainWindow(); }) &&
        (InstallerDialog(1007) || InstallerDialog(1004))) {
        Say(L"dialog loading\n");
        SavePng(InstallerDialog(1007) ? InstallerDialog(1007) : InstallerDialog(1004), L"loading");
    }

    // Page 0 with its list; custom install.
    if (!Step(L"0", L"CSelectProductPage", L"page0"))
        return 1;
    HWND custom = PageItem(L"CSelectProductPage", kCustomInstall);
    if (!custom)
        return 1;
    Input(L"custom", ClickAt(Centre(custom)), [] { return PageVisible(L"CSelectDetailPathPage"); },
          [&] { PressButton(custom); });

    // Page 1: one folder through the real folder browser.
    if (!Step(L"1", L"CSelectDetailPathPage", L"page1"))
        return 1;
    CreateDirectoryW(L"C:\\KyvDemo", nullptr);
    CreateDirectoryW(kChosenFolder, nullptr);
    HWND list = PageItem(L"CSelectDetailPathPage", kPathList);
    HWND browse = list ? GetDlgItem(list, kFirstFixedBrowse) : nullptr;
    HWND edit = list ? GetDlgItem(list, kFirstFixedEdit) : nullptr;
    if (!browse || !edit)
        return 1;
    Input(L"browse", ClickAt(Centre(browse)), [] { return InstallerDialog(0, true) != nullptr; },
          [&] { PressButton(browse); });
    HWND browser = nullptr;
    if (!WaitFor([&] { return (browser = InstallerDialog(0, true)) != nullptr; }, 10000)) {
        Say(L"driver: the folder browser never showed\n");
        return 1;
    }
    Say(L"dialog browse\n");
    Sleep(500);
    SavePng(browser, L"browse");
    if (!AnswerBrowser(browser)) {
        Say(L"driver: the folder browser took no answer\n");
        return 1;
    }
    std::wstring text;
    WaitFor([&] { return lstrcmpiW((text = WindowText(edit)).c_str(), kChosenFolder) == 0; }, 3000);
    Say(L"folder %ls\n", text.c_str());
    SavePng(MainWindow(), L"page1-browsed");
    // 下一步 by Enter.
    Input(L"enter", L"key Return", [] { return !PageVisible(L"CSelectDetailPathPage"); },
          [] { PressButton(PageItem(L"CSelectDetailPathPage", kPageNext)); });

    // Page 2: the offer box answered (unticked), then 下一步.
    if (!WaitFor([] { return PageVisible(L"CSelectIEPage") || PageVisible(L"CInstallProductPage"); }))
        return 1;
    if (PageVisible(L"CSelectIEPage")) {
        if (!Step(L"2", L"CSelectIEPage", L"page2"))
            return 1;
        if (HWND box = PageItem(L"CSelectIEPage", kOfferBox)) {
            LRESULT before = SendMessageW(box, BM_GETCHECK, 0, 0);
            Input(L"offer-box", ClickAt(Centre(box)), [&] { return SendMessageW(box, BM_GETCHECK, 0, 0) != before; },
                  [&] { PressButton(box); });
            WaitFor([&] { return SendMessageW(box, BM_GETCHECK, 0, 0) != before; }, 2000);
            Say(L"offer %ls\n", SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED ? L"accepted" : L"declined");
            SavePng(MainWindow(), L"page2-answered");
        }
        HWND next = PageItem(L"CSelectIEPage", kPageNext);
        if (!next)
            return 1;
        Input(L"next", ClickAt(Centre(next)), [] { return !PageVisible(L"CSelectIEPage"); },
              [&] { PressButton(next); });
    }

    // Page 3: into the tray (balloon), a real click on the icon brings it back.
    if (!Step(L"3", L"CInstallProductPage", L"page3-start"))
        return 1;
    HWND main = MainWindow();
    PostMessageW(main, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    POINT icon = {};
    if (WaitFor([&] { return !IsWindowVisible(main); }, 3000) && TrayIconCentre(&icon)) {
        Say(L"tray hidden\n");
        Sleep(2600);  // the shell shows the balloon 2 s after the icon
        SaveScreen(L"tray-balloon");
        Input(L"tray-click", ClickAt(icon), [&] { return IsWindowVisible(main) != FALSE; },
              [&] { PostMessageW(main, kTrayNotify, kTrayIconId, WM_LBUTTONUP); });
        WaitFor([&] { return IsWindowVisible(main) != FALSE; }, 3000);
        Say(L"tray restored %d\n", IsWindowVisible(main) ? 1 : 0);
    } else {
        Say(L"driver: no tray icon to click\n");
    }
    if (WaitFor([] {
            int task = BarPos(L"CInstallProductPage", 122), all = BarPos(L"CInstallProductPage", 123);
            return (task >= 20 && task <= 90 && all >= 1 && all <= 99) || PageVisible(L"CInstallCompletePage");
        }) &&
        !PageVisible(L"CInstallCompletePage"))
        SavePng(MainWindow(), L"page3-download");
    if (WaitFor([] { return BarPos(L"CInstallProductPage", 123) >= 60 || PageVisible(L"CInstallCompletePage"); }) &&
        !PageVisible(L"CInstallCompletePage"))
        SavePng(MainWindow(), L"page3-setup");

    // Page 4, Finish: seeding from the tray; a real click on the icon opens dialog 132.
    if (!Step(L"4", L"CInstallCompletePage", L"page4"))
        return 1;
    Sleep(500);
    PressButton(PageItem(L"CInstallCompletePage", kFinish));
    if (!WaitFor([&] { return !IsWindowVisible(main) || InstallerEnded(); }, 5000) || InstallerEnded() ||
        !TrayIconCentre(&icon)) {
        Say(L"driver: no seeding from the tray\n");
        return 1;
    }
    Say(L"seeding\n");
    Sleep(1000);
    SaveScreen(L"seeding-tray");
    Input(L"seeding-click", ClickAt(icon), [] { return InstallerDialog(kFinishText) != nullptr; },
          [&] { PostMessageW(main, kTrayNotify, kTrayIconId, WM_LBUTTONUP); });
    HWND finish = nullptr;
    if (!WaitFor([&] { return (finish = InstallerDialog(kFinishText)) != nullptr; }, 5000)) {
        Say(L"driver: dialog 132 never showed\n");
        return 1;
    }
    wchar_t message[1024] = {};
    GetDlgItemTextW(finish, kFinishText, message, 1024);
    std::wstring said = message;
    size_t unit = said.find(L"分钟");
    size_t digits = unit;
    while (digits != std::wstring::npos && digits > 0 && iswdigit(said[digits - 1]))
        --digits;
    Say(L"dialog132 minutes %ls\n", unit == std::wstring::npos ? L"none" : said.substr(digits, unit - digits).c_str());
    SavePng(finish, L"dialog132");
    SaveScreen(L"dialog132-screen");
    HWND close = GetDlgItem(finish, IDCANCEL);
    if (!close)
        return 1;
    Input(L"close", ClickAt(Centre(close)), [] { return InstallerEnded(); }, [&] { PressButton(close); });
    return WaitFor([] { return InstallerEnded(); }, 10000) ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 4) {
        fwprintf(stderr, L"usage: kyvdemodriver.exe <screens folder> <timeout seconds> <installer> [arguments]\n");
        return 64;
    }
    g_screens = argv[1];
    g_deadline = GetTickCount() + static_cast<DWORD>(_wtoi(argv[2])) * 1000;
    std::wstring command = L"\"" + std::wstring(argv[3]) + L"\"";
    for (int i = 4; i < argc; ++i)
        command += L" " + std::wstring(argv[i]);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (!CreateProcessW(argv[3], &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &g_installer)) {
        Say(L"driver: cannot start %ls (%lu)\n", argv[3], GetLastError());
        return 1;
    }
    CoInitialize(nullptr);
    int rc = Run();
    if (rc != 0 && !InstallerEnded()) {
        Say(L"driver: stopped; the installer is ended\n");
        TerminateProcess(g_installer.hProcess, 1);
    }
    WaitFor([] { return InstallerEnded(); });
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(g_installer.hProcess, &code);
    Say(L"installer exit %ld\n", static_cast<long>(code));
    if (code == STILL_ACTIVE)
        TerminateProcess(g_installer.hProcess, 1);
    CloseHandle(g_installer.hThread);
    CloseHandle(g_installer.hProcess);
    CoUninitialize();
    Say(L"driver exit %d\n", rc);
    return rc;
}
