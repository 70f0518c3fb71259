/*
 * Checks files against a built-in public key and raises the prompt that ends the process over a
 * damaged file. The functions taking a path open the file and pass it to their counterparts for
 * held files, where the signature or header check is made. The prompt works from process-wide
 * settings: its texts, a hook and a teardown that runs before anything is shown.
 */
#include "onlineinstaller/FileSignature.h"

#include "KyvSettings.h"
#include "onlineinstaller/CHeldFile.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

namespace {

// Counts the terminator, so the longest text is 199 characters.
constexpr size_t kTextLimit = 200;
constexpr size_t kMessageLimit = 2048;

wchar_t g_productName[kTextLimit] = L"Kyv安全卫士";
wchar_t g_address[kTextLimit] = L"";
DamagedFileHook g_hook = nullptr;

// A refused text leaves the old one in place. The destination must have room for kTextLimit
// characters.
bool SetText(wchar_t* dst, const wchar_t* src)
{
    if (!src || wcslen(src) >= kTextLimit)
        return false;
    wcscpy(dst, src);
    return true;
}

} // namespace

const sig::PublicKey& BuiltInPublicKey()
{
    // Parsed once, on the first call; later calls return the same object.
    static const sig::PublicKey key = [] {
        sig::PublicKey k;
        if (!k.FromHex(KYV_SIGN_PUBLIC_KEY))
            k = sig::PublicKey();  // a broken setting accepts nothing
        return k;
    }();
    return key;
}

sig::Result CheckHeldFileSignatureWithKey(CHeldFile& file, const sig::PublicKey& key)
{
    // Tested before the file, so an empty key gives Invalid even for a file that could not be
    // opened.
    if (key.bits == 0)
        return sig::Result::Invalid;
    if (!file.IsOpen())
        return file.IsMissing() ? sig::Result::Invalid : sig::Result::Unreadable;
    return sig::Verify(file, key);
}

sig::Result CheckHeldFileSignature(CHeldFile& file)
{
    return CheckHeldFileSignatureWithKey(file, BuiltInPublicKey());
}

sig::Result CheckFileSignatureWithKey(const wchar_t* path, const sig::PublicKey& key)
{
    if (!path || !*path)
        return sig::Result::Invalid;
    // The file is held only until this function returns. A caller that goes on to use it should
    // hold it and call the held variant.
    CHeldFile file(path);
    return CheckHeldFileSignatureWithKey(file, key);
}

sig::Result CheckFileSignature(const wchar_t* path)
{
    return CheckFileSignatureWithKey(path, BuiltInPublicKey());
}

int VerifyFileSignature(const wchar_t* path)
{
    // Unreadable and Invalid both become 0 here; CheckFileSignature keeps them apart.
    return CheckFileSignature(path) == sig::Result::Valid ? 1 : 0;
}

int IsHeldPeFile(CHeldFile& file)
{
    return file.IsOpen() && sig::CheckPeHeaders(file) == sig::Result::Valid ? 1 : 0;
}

int IsPeFile(const wchar_t* path)
{
    if (!path || !*path)
        return 0;
    CHeldFile file(path);
    return IsHeldPeFile(file);
}

const wchar_t* GetDamagedPromptProductName() { return g_productName; }
bool SetDamagedPromptProductName(const wchar_t* name) { return SetText(g_productName, name); }
const wchar_t* GetDamagedPromptAddress() { return g_address; }
bool SetDamagedPromptAddress(const wchar_t* address) { return SetText(g_address, address); }

void SetDamagedFileHook(DamagedFileHook hook) { g_hook = hook; }

namespace {
DamagedFileTeardown g_teardown = nullptr;
volatile long g_teardownDone = 0;
} // namespace

void SetDamagedFileTeardown(DamagedFileTeardown teardown)
{
    g_teardown = teardown;
    // Clearing the flag lets a newly set teardown run even if an earlier one has already run.
    InterlockedExchange(&g_teardownDone, 0);
}

std::wstring FormatDamagedFileMessage(const wchar_t* path, const wchar_t* productName)
{
    std::wstring name = productName ? productName : L"";
    std::wstring text = L"发现" + name + L"的文件已被破坏，不是原版文件。\n请重新安装" + name +
                        L"并进行木马扫描。\n\n被破坏的文件：" + (path ? path : L"") +
                        L"\n\n是否立即下载最新版？";
    // The path stands near the end, so a very long one pushes the closing question out of the
    // text, which is cut at 2047 characters.
    if (text.size() > kMessageLimit - 1)
        text.resize(kMessageLimit - 1);
    return text;
}

void ShowDamagedFilePrompt(const wchar_t* path, const wchar_t* productName)
{
    // The exchange sets the flag and returns the old value in one step, so of several prompts,
    // even on different threads, just one runs the teardown.
    if (g_teardown && InterlockedExchange(&g_teardownDone, 1) == 0)
        g_teardown();
    if (g_hook)
        g_hook(path);
    std::wstring text = FormatDamagedFileMessage(path, productName);
    int answer = MessageBoxW(GetActiveWindow(), text.c_str(), productName ? productName : L"",
                             MB_ICONERROR | MB_YESNO);
    if (answer == IDYES && g_address[0])
        ShellExecuteW(nullptr, L"open", g_address, nullptr, nullptr, SW_SHOW);
    // Reached after either answer, which keeps the promise that this function does not return.
    ExitProcess(0);
}
