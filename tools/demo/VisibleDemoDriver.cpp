// Drives a visible run of KyvInst.exe in the same Wine prefix like a user: waits for each
// wizard page, saves what the screen shows of the main window (and of a dialog of the
// installer when one is up) as SCREENS\NN-name.png, and clicks on. Prints one line per page
// it saw; exits 0 when it reached the completion page and clicked Finish.
// Usage: kyvdemodriver.exe <screens folder> [timeout seconds]
#include <windows.h>
#include <commctrl.h>
#include <wincodec.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring g_screens;
int g_shot = 0;
DWORD g_deadline = 0;

bool TimeLeft()
{
    return GetTickCount() < g_deadline;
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

int BarPos(const wchar_t* cls, int id)
{
    HWND page = Page(MainWindow(), cls);
    HWND bar = page ? GetDlgItem(page, id) : nullptr;
    return bar ? static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0)) : -1;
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
    wprintf(L"screen %ls\n", file);
    fflush(stdout);
}

template <class F>
bool WaitFor(F condition)
{
    while (TimeLeft()) {
        if (condition())
            return true;
        Sleep(50);
    }
    return false;
}

bool Click(const wchar_t* cls, int id)
{
    HWND page = Page(MainWindow(), cls);
    HWND button = page ? GetDlgItem(page, id) : nullptr;
    if (!button)
        return false;
    PostMessageW(button, BM_CLICK, 0, 0);
    return true;
}

HWND InstallerDialog()
{
    for (HWND w = FindWindowExW(nullptr, nullptr, L"#32770", nullptr); w;
         w = FindWindowExW(nullptr, w, L"#32770", nullptr))
        if (IsWindowVisible(w) && (GetDlgItem(w, 1007) || GetDlgItem(w, 1004)))
            return w;
    return nullptr;
}

bool Step(const wchar_t* label, const wchar_t* cls, const wchar_t* shot)
{
    if (!WaitFor([&] { return PageVisible(cls); })) {
        wprintf(L"driver: %ls never showed\n", label);
        return false;
    }
    wprintf(L"page %ls\n", label);
    fflush(stdout);
    SavePng(MainWindow(), shot);
    return true;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        fwprintf(stderr, L"usage: kyvdemodriver.exe <screens folder> [timeout seconds]\n");
        return 64;
    }
    g_screens = argv[1];
    int timeout = argc > 2 ? _wtoi(argv[2]) : 240;
    g_deadline = GetTickCount() + static_cast<DWORD>(timeout) * 1000;
    CoInitialize(nullptr);

    // The loading dialog, when the configuration takes its time.
    if (WaitFor([] { return InstallerDialog() != nullptr || MainWindow() != nullptr; }) && InstallerDialog()) {
        wprintf(L"dialog loading\n");
        SavePng(InstallerDialog(), L"loading");
    }
    if (!Step(L"0", L"CSelectProductPage", L"page0"))
        return 1;
    // Quick install: Enter as real X input from the script; a click when it does not arrive.
    DWORD until = GetTickCount() + 3000;
    while (GetTickCount() < until && PageVisible(L"CSelectProductPage"))
        Sleep(50);
    if (PageVisible(L"CSelectProductPage")) {
        wprintf(L"input click 105\n");
        Click(L"CSelectProductPage", 105);
    } else {
        wprintf(L"input enter\n");
    }
    // The offer page shows only when the configuration offers something.
    if (!WaitFor([] { return PageVisible(L"CSelectIEPage") || PageVisible(L"CInstallProductPage"); }))
        return 1;
    if (PageVisible(L"CSelectIEPage")) {
        if (!Step(L"2", L"CSelectIEPage", L"page2"))
            return 1;
        // 下一步: a real mouse click at the button's centre from the script, else a click message.
        if (HWND next = GetDlgItem(Page(MainWindow(), L"CSelectIEPage"), 106)) {
            RECT r = {};
            GetWindowRect(next, &r);
            wprintf(L"click-at %ld %ld\n", (r.left + r.right) / 2, (r.top + r.bottom) / 2);
            fflush(stdout);
        }
        until = GetTickCount() + 3000;
        while (GetTickCount() < until && PageVisible(L"CSelectIEPage"))
            Sleep(50);
        if (PageVisible(L"CSelectIEPage")) {
            wprintf(L"input click 106\n");
            Click(L"CSelectIEPage", 106);
        } else {
            wprintf(L"input mouse\n");
        }
    } else {
        wprintf(L"click-at none\n");
        fflush(stdout);
    }
    if (!Step(L"3", L"CInstallProductPage", L"page3-start"))
        return 1;
    if (WaitFor([] {
            int task = BarPos(L"CInstallProductPage", 122), all = BarPos(L"CInstallProductPage", 123);
            return task >= 20 && task <= 90 && all >= 1 && all <= 99;
        }))
        SavePng(MainWindow(), L"page3-download");
    if (WaitFor([] { return BarPos(L"CInstallProductPage", 123) >= 60 || PageVisible(L"CInstallCompletePage"); }) &&
        !PageVisible(L"CInstallCompletePage"))
        SavePng(MainWindow(), L"page3-setup");
    if (!Step(L"4", L"CInstallCompletePage", L"page4"))
        return 1;
    Sleep(500);
    Click(L"CInstallCompletePage", 133);
    WaitFor([] { return MainWindow() == nullptr; });
    wprintf(L"finish\n");
    CoUninitialize();
    return MainWindow() ? 1 : 0;
}
