#include "onlineinstaller/FileSignature.h"

#include "KyvSettings.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

namespace {

constexpr size_t kTextLimit = 200;
constexpr size_t kMessageLimit = 2048;

wchar_t g_productName[kTextLimit] = L"Kyv安全卫士";
wchar_t g_address[kTextLimit] = L"";
DamagedFileHook g_hook = nullptr;

// A file opened for shared reading, read at offsets; the file is never loaded whole, so a
// package of hundreds of megabytes costs one 64 KB chunk.
class Win32FileSource : public sig::ByteSource
{
public:
    explicit Win32FileSource(const wchar_t* path)
    {
        handle_ = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            openError_ = GetLastError();
            return;
        }
        LARGE_INTEGER size;
        if (GetFileSizeEx(handle_, &size))
            size_ = uint64_t(size.QuadPart);
        else
            openError_ = GetLastError();
    }
    ~Win32FileSource() override
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    // Valid when open; Invalid when there is no such file; Unreadable otherwise.
    sig::Result OpenResult() const
    {
        if (openError_ == 0)
            return sig::Result::Valid;
        if (openError_ == ERROR_FILE_NOT_FOUND || openError_ == ERROR_PATH_NOT_FOUND ||
            openError_ == ERROR_INVALID_NAME || openError_ == ERROR_BAD_PATHNAME)
            return sig::Result::Invalid;
        return sig::Result::Unreadable;
    }
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void* buffer, size_t length, bool* ioError) override
    {
        *ioError = false;
        if (offset > size_ || length > size_ - offset)
            return false;
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(offset);
        if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN)) {
            *ioError = true;
            return false;
        }
        auto* p = static_cast<uint8_t*>(buffer);
        while (length > 0) {
            DWORD want = length > 0x100000 ? 0x100000 : DWORD(length), got = 0;
            if (!ReadFile(handle_, p, want, &got, nullptr)) {
                *ioError = true;
                return false;
            }
            if (got == 0)
                return false;  // the file shrank under us: treat as short
            p += got;
            length -= got;
        }
        return true;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD openError_ = 0;
    uint64_t size_ = 0;
};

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
    static const sig::PublicKey key = [] {
        sig::PublicKey k;
        if (!k.FromHex(KYV_SIGN_PUBLIC_KEY))
            k = sig::PublicKey();  // a broken setting accepts nothing
        return k;
    }();
    return key;
}

sig::Result CheckFileSignatureWithKey(const wchar_t* path, const sig::PublicKey& key)
{
    if (!path || !*path)
        return sig::Result::Invalid;
    if (key.bits == 0)
        return sig::Result::Invalid;
    Win32FileSource src(path);
    sig::Result r = src.OpenResult();
    if (r != sig::Result::Valid)
        return r;
    return sig::Verify(src, key);
}

sig::Result CheckFileSignature(const wchar_t* path)
{
    return CheckFileSignatureWithKey(path, BuiltInPublicKey());
}

int VerifyFileSignature(const wchar_t* path)
{
    return CheckFileSignature(path) == sig::Result::Valid ? 1 : 0;
}

int IsPeFile(const wchar_t* path)
{
    if (!path || !*path)
        return 0;
    Win32FileSource src(path);
    if (src.OpenResult() != sig::Result::Valid)
        return 0;
    return sig::CheckPeHeaders(src) == sig::Result::Valid ? 1 : 0;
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
    InterlockedExchange(&g_teardownDone, 0);
}

std::wstring FormatDamagedFileMessage(const wchar_t* path, const wchar_t* productName)
{
    std::wstring name = productName ? productName : L"";
    std::wstring text = L"发现" + name + L"的文件已被破坏，不是原版文件。\n请重新安装" + name +
                        L"并进行木马扫描。\n\n被破坏的文件：" + (path ? path : L"") +
                        L"\n\n是否立即下载最新版？";
    if (text.size() > kMessageLimit - 1)
        text.resize(kMessageLimit - 1);
    return text;
}

void ShowDamagedFilePrompt(const wchar_t* path, const wchar_t* productName)
{
    if (g_teardown && InterlockedExchange(&g_teardownDone, 1) == 0)
        g_teardown();
    if (g_hook)
        g_hook(path);
    std::wstring text = FormatDamagedFileMessage(path, productName);
    int answer = MessageBoxW(GetActiveWindow(), text.c_str(), productName ? productName : L"",
                             MB_ICONERROR | MB_YESNO);
    if (answer == IDYES && g_address[0])
        ShellExecuteW(nullptr, L"open", g_address, nullptr, nullptr, SW_SHOW);
    ExitProcess(0);
}
