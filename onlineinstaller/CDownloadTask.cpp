/*
 * Takes one product package from download through its checks to its setup, and later looks whether
 * the product is installed. Start either accepts a file already on disk or begins a download;
 * repeated Poll calls then move the task on, switch from the engine to the HTTP library when the
 * engine stalls, and check and launch a complete package. Once ended_ is set, Poll just reports
 * progress, and IsDone and CountDownSetup follow the setup process instead. The engine, the clock,
 * status reports and signature checks are reached through DownloadTaskEnv, whose entries can be
 * replaced.
 */
#include "onlineinstaller/CDownloadTask.h"

#include "base/CSha1.h"
#include "base/Md5Hasher.h"
#include "onlineinstaller/CLogger.h"
#include "onlineinstaller/FileSignature.h"
#include "onlineinstaller/StatusReporter.h"
#include "p2sp/kernel/CFileMgr.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/P2SPApi.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

constexpr uint64_t kMd5CheckLimit = 26214400;  // packages of 25 MiB and more are not MD5-checked
constexpr size_t kFinishTextChars = 1024;
// How long a fallback waits for the engine to let go of its task and its files: 100 x 50 ms.
constexpr int kReleaseSteps = 100;
constexpr DWORD kReleaseStepMs = 50;
const wchar_t kEngineVersion[] = L"1.3.0.1016";
const wchar_t kHttpLibraryVersion[] = L"1.1.18.1021";

std::wstring Format(const wchar_t* format, ...)
{
    wchar_t buffer[512];
    va_list args;
    va_start(args, format);
    // A negative result, as for text that does not fit the buffer, gives an empty string.
    int n = vswprintf(buffer, sizeof buffer / sizeof buffer[0], format, args);
    va_end(args);
    return n < 0 ? std::wstring() : std::wstring(buffer, n);
}

std::wstring Upper(std::wstring text)
{
    for (auto& c : text)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

// An empty text on either side is no match, so a product without a configured hash cannot accept a
// file because two hashes are both missing.
bool SameHex(const std::wstring& a, const std::wstring& b)
{
    return !a.empty() && !b.empty() && _wcsicmp(a.c_str(), b.c_str()) == 0;
}

bool PathExists(const std::wstring& path)
{
    return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring Combine(const std::wstring& folder, const std::wstring& name)
{
    if (folder.empty())
        return name;
    if (folder.back() == L'\\' || folder.back() == L'/')
        return folder + name;
    return folder + L"\\" + name;
}

std::wstring OwnFileVersion()
{
    wchar_t self[MAX_PATH];
    if (!GetModuleFileNameW(nullptr, self, MAX_PATH))
        return L"0.0.0.0";
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(self, &handle);
    if (!size)
        return L"0.0.0.0";
    std::vector<BYTE> data(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    if (!GetFileVersionInfoW(self, 0, size, data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) || !info)
        return L"0.0.0.0";
    // Each DWORD carries two parts of the version: 0x00010003 in dwFileVersionMS gives "1.3".
    return Format(L"%d.%d.%d.%d", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                  HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
}

// Adapts nothing: the fallback is unavailable until the application provides the wrapper.
std::unique_ptr<IHttpFallback> NoHttpDownload()
{
    return nullptr;
}

DownloadTaskEnv& EnvInstance()
{
    static DownloadTaskEnv env;
    return env;
}

// Lets GetDownloadTaskEnv fill the table on first use without overwriting entries that were
// replaced later. An explicit ResetDownloadTaskEnv puts all the defaults back.
bool g_envReady = false;

}  // namespace

void ResetDownloadTaskEnv()
{
    DownloadTaskEnv& env = EnvInstance();
    env.createTask = [](const wchar_t* address, const wchar_t* file) { return CreateP2SPTask(nullptr, address, file); };
    env.startTask = [](int id) { StartTask(id); };
    env.stopTask = [](int id) { StopTask(id); };
    env.removeTask = [](int id) { RemoveTask(id); };
    env.stopSeed = [](int id) { return StopSeed(id); };
    env.getTaskInfo = [](int id, DownloadProgress* p) { return GetTaskInfo(id, p); };
    env.getFinishMessage = [](int id, wchar_t* buffer, int length) { return GetFinishMessage(id, buffer, length); };
    env.makeHttpDownload = NoHttpDownload;
    env.libraryPath = [] { return std::wstring(); };
    env.reportStatus = [](int, const wchar_t*, const wchar_t*) {};
    env.queueReport = [](ILogBuilder* builder) { g_Logger.Enqueue(builder, nullptr); };
    env.reportBase = [] { return g_Logger.ReportBase(); };
    env.installerVersion = [] {
        // Kept after the first call, so the version resource is read once.
        static const std::wstring version = OwnFileVersion();
        return version;
    };
    env.postTaskEnded = [] {};
    // With this default GetProduct returns null, so its callers must cope with a missing product.
    env.product = [](int, int) -> ProductInfo* { return nullptr; };
    env.installBase = [] { return std::wstring(); };
    env.downloadFolder = [](int) { return std::wstring(); };
    env.damagedFile = [](const wchar_t* path) { ShowDamagedFilePrompt(path, GetDamagedPromptProductName()); };
    env.tick = [] { return GetTickCount(); };
    env.sleep = [](DWORD ms) { Sleep(ms); };
    env.checkSignature = [](CHeldFile& file) {
        switch (CheckHeldFileSignature(file)) {
        case sig::Result::Valid:
            return static_cast<int>(PACKAGE_SIGNATURE_VALID);
        case sig::Result::Unreadable:
            return static_cast<int>(PACKAGE_SIGNATURE_UNREADABLE);
        // Any result other than the two above counts as invalid.
        default:
            return static_cast<int>(PACKAGE_SIGNATURE_INVALID);
        }
    };
    env.isPeFile = [](CHeldFile& file) { return IsHeldPeFile(file); };
    env.shellExecute = [](SHELLEXECUTEINFOW* info) { return ShellExecuteExW(info); };
    env.checkedForRun = nullptr;
    g_envReady = true;
}

DownloadTaskEnv& GetDownloadTaskEnv()
{
    if (!g_envReady)
        ResetDownloadTaskEnv();
    return EnvInstance();
}

bool IsAsciiPath(const wchar_t* text)
{
    if (!text)
        return true;
    for (; *text; ++text)
        if (static_cast<unsigned>(*text) >= 128)
            return false;
    return true;
}

BOOL ShellExecuteChecked(SHELLEXECUTEINFOW* info)
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    if (!info || !info->lpFile)
        return FALSE;
    // The file is checked through this handle, and nobody can write, replace or delete it
    // while it is open: it stays open until the process has been created. A file that cannot
    // be opened so - missing, or open for writing elsewhere - is not started.
    CHeldFile held(info->lpFile);
    if (!held.IsOpen())
        return FALSE;
    // Only a file of the maker is started: a PE that fails its check is damaged, anything
    // that is not a PE is not started at all.
    if (!env.isPeFile(held))
        return FALSE;
    int verdict = env.checkSignature(held);
    if (verdict == PACKAGE_SIGNATURE_INVALID) {
        // The file is released before the prompt, so it is no longer locked while the prompt is
        // shown.
        held.Close();
        env.damagedFile(info->lpFile);
        return FALSE;
    }
    // An unreadable file is refused without the prompt, because it is not known to be damaged.
    if (verdict != PACKAGE_SIGNATURE_VALID)
        return FALSE;
    if (env.checkedForRun)
        env.checkedForRun(info->lpFile);
    BOOL ok = FALSE;
    try {
        ok = env.shellExecute(info);
    } catch (...) {
        ok = FALSE;
    }
    return ok;
}

std::vector<std::wstring> EngineLeftoverFiles(const std::wstring& target)
{
    CFileMgr sideFiles(target, 0);  // names only: nothing is opened
    return {target + L".P2P", sideFiles.MemPath(), sideFiles.TorrentPath()};
}

std::wstring ComposeTaskAddress(const ProductInfo& p)
{
    wchar_t buffer[8192];
    int n;
    if (!p.linkHash.empty())
        n = swprintf(buffer, 8192, L"Vuxel://b7=1|b2=%d|p2=%ls|p3=%d|p4=%d|%ls|h1=%ls|h3=%d|b9=%d", p.linkSize,
                     p.linkHash.c_str(), p.p2pTimeout, p.germTime, p.urls.c_str(), p.md5FileId.c_str(),
                     p.httpTimeout, p.downFromLan);
    else
        n = swprintf(buffer, 8192, L"Vuxel://b7=1|b2=%d|p3=%d|p4=%d|%ls|h1=%ls|h3=%d|b9=%d", p.linkSize,
                     p.p2pTimeout, p.germTime, p.urls.c_str(), p.md5FileId.c_str(), p.httpTimeout, p.downFromLan);
    return n < 0 ? std::wstring() : std::wstring(buffer, n);
}

// Reads the file once and feeds both hashes from the same buffer. The info hash is the SHA-1 of
// the joined SHA-1 digests of the pieces; both results are upper-case hex. Either output may be
// null. On failure neither is changed, and a file of 4 GiB or more gets an empty info hash, which
// SameHex never matches.
bool HashPackageFile(const wchar_t* path, std::wstring* infoHash, std::wstring* md5)
{
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(f, &size)) {
        CloseHandle(f);
        return false;
    }
    const uint64_t total = static_cast<uint64_t>(size.QuadPart);
    // Only what was asked for is computed.
    const bool withPieces = infoHash && total < (1ull << 32);
    const uint32_t pieceLength = withPieces ? GetPieceLength(total) : 0;
    Md5Hasher fileMd5;
    CSha1 pieces;
    CSha1 piece;
    uint64_t inPiece = 0;
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t done = 0;
    bool ok = true;
    while (done < total) {
        DWORD want = static_cast<DWORD>(std::min<uint64_t>(buffer.size(), total - done));
        DWORD got = 0;
        // Getting 0 bytes before the expected end means the file has become shorter, which counts
        // as a failure. A short read is fine, since the loop goes on from what it got.
        if (!ReadFile(f, buffer.data(), want, &got, nullptr) || got == 0) {
            ok = false;
            break;
        }
        if (md5)
            fileMd5.Update(buffer.data(), got);
        if (withPieces) {
            DWORD at = 0;
            while (at < got) {
                // A piece may span two reads, and a read may span several pieces. With a piece
                // length of 10 and 7 bytes already in the piece, a read of 8 gives 3 bytes that
                // finish it and 5 that begin the next.
                DWORD take = static_cast<DWORD>(std::min<uint64_t>(got - at, pieceLength - inPiece));
                piece.Update(buffer.data() + at, take);
                inPiece += take;
                at += take;
                if (inPiece == pieceLength) {
                    uint8_t d[20];
                    piece.Final(d);
                    pieces.Update(d, 20);
                    piece.Reset();
                    inPiece = 0;
                }
            }
        }
        done += got;
    }
    CloseHandle(f);
    if (!ok)
        return false;
    // The last piece is usually short. With a piece length of 10, 25 bytes give three digests; 20
    // bytes end exactly on a piece, so inPiece is 0 and no digest of an empty piece is added.
    if (withPieces && inPiece) {
        uint8_t d[20];
        piece.Final(d);
        pieces.Update(d, 20);
    }
    if (infoHash) {
        infoHash->clear();
        if (withPieces) {
            uint8_t d[20];
            pieces.Final(d);
            for (uint8_t b : d)
                *infoHash += Format(L"%02X", b);
        }
    }
    if (md5) {
        std::string hex = fileMd5.FinalHex();
        *md5 = Upper(std::wstring(hex.begin(), hex.end()));
    }
    return true;
}

// True means that the product must be refused. Two separate tests are made: the package name
// against the Fid, and the install folder against the install base. An empty localFile skips the
// first; an installed product, a folder chosen by the user or an empty base skips the second.
bool HasUnsafePaths(const ProductInfo& p, const std::wstring& installBase, const std::wstring& downloadFolder)
{
    // The package is "<Fid>.exe" directly in its folder.
    if (!p.localFile.empty()) {
        const std::wstring& fid = p.fid;
        if (fid.empty() || fid == L"." || fid == L".." || fid.find_first_of(L"\\/:") != std::wstring::npos)
            return true;
        size_t slash = p.localFile.find_last_of(L"\\/");
        // Only the last part of the path is compared, without regard to case: for Fid "App1",
        // "D:\Files\app1.EXE" passes and "D:\Files\App2.exe" does not.
        std::wstring name = slash == std::wstring::npos ? p.localFile : p.localFile.substr(slash + 1);
        if (_wcsicmp(name.c_str(), (fid + L".exe").c_str()) != 0)
            return true;
    }
    // A folder made from the configuration stays below the install base: nothing rooted, no
    // ".." part. The user's own choice on the folder page may lie anywhere.
    if (!p.installed && !p.folderChosen && !installBase.empty()) {
        const std::wstring& folder = p.installFolder;
        // The closing backslash keeps out neighbours that begin alike: base "C:\Prog" does not
        // admit "C:\Program\X". The base itself is refused as well, because something must follow
        // the prefix.
        std::wstring prefix = installBase;
        if (prefix.back() != L'\\')
            prefix += L'\\';
        if (folder.size() <= prefix.size() || _wcsnicmp(folder.c_str(), prefix.c_str(), prefix.size()) != 0)
            return true;
        // Not empty, since the folder is longer than the prefix, so reading rest[0] below is
        // valid.
        std::wstring rest = folder.substr(prefix.size());
        if (rest.find(L':') != std::wstring::npos || rest[0] == L'\\' || rest[0] == L'/')
            return true;
        size_t at = 0;
        while (at <= rest.size()) {
            size_t end = rest.find_first_of(L"\\/", at);
            if (end == std::wstring::npos)
                end = rest.size();
            std::wstring part = rest.substr(at, end - at);
            // Windows drops trailing dots and blanks: "..  " names the parent as well.
            while (!part.empty() && (part.back() == L' ' || part.back() == L'.'))
                part.pop_back();
            // A part that had characters and lost them all was nothing but dots and blanks, so
            // "App\..\X" is refused at its second part, and a single "." is refused too. With end
            // equal to at there was no text, just a doubled or closing separator, which passes.
            if (part.empty() && end > at)
                return true;
            at = end + 1;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

CDownloadTask::CDownloadTask() {}

CDownloadTask* CDownloadTask::Create()
{
    return new CDownloadTask();
}

void CDownloadTask::Release()
{
    // The object must come from Create and must not be used after this call.
    delete this;
}

CDownloadTask::~CDownloadTask()
{
    // Stop comes before http_ is released, because its final report may still read progress from
    // the library.
    if (engineTaskId_ != -1)
        Stop();
    if (http_) {
        http_->Stop();
        http_.reset();
    }
    if (setupProcess_)
        CloseHandle(setupProcess_);
    // Another try at packages that failed their check, in case the delete in FailCheck did not
    // succeed.
    for (const auto& f : filesToDelete_)
        DeleteFileW(f.c_str());
    if (lastReport_)
        lastReport_->Release();
}

void CDownloadTask::SetProduct(int group, int index)
{
    group_ = group;
    index_ = index;
}

ProductInfo* CDownloadTask::GetProduct() const
{
    // Looked up afresh on each call from the group and index; the task keeps no pointer to the
    // product.
    return GetDownloadTaskEnv().product(group_, index_);
}

int CDownloadTask::NeedReboot() const
{
    ProductInfo* p = GetProduct();
    return p ? p->needReboot : 0;
}

DWORD CDownloadTask::SecondsSinceStart() const
{
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x300 is
    // 0x400, or 1024 ms, which gives 1 second.
    return (GetDownloadTaskEnv().tick() - startTick_) / 1000;
}

void CDownloadTask::PostEnded()
{
    GetDownloadTaskEnv().postTaskEnded();
}

// Returns 1 when a download is under way, also when an engine task already existed; 2 when the
// file on disk was accepted and its setup was tried; 3 when the task ended in failure. With 2 and
// 3 the end has already been posted.
int CDownloadTask::Start(ProductInfo& product)
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    appKey_ = product.sectionName;
    if (engineTaskId_ != -1)
        return 1;
    started_ = true;
    address_ = ComposeTaskAddress(product);
    // The values needed while polling are copied, so the download does not depend on the caller's
    // product record staying as it is.
    setupTimeout_ = product.setupTimeout;
    setupCountdown_ = product.setupTimeout;
    packageFile_ = product.localFile;
    p2pTimeout_ = product.p2pTimeout;
    httpTimeout_ = product.httpTimeout;
    md5FileId_ = product.md5FileId;
    urls_ = product.urls;
    startTick_ = env.tick();
    lastProgressTick_ = startTick_;

    DownloadProgress empty;
    memset(&empty, 0, sizeof empty);
    if (product.localFile.empty() || product.name.GetText().empty() || (product.urls.empty() && product.linkHash.empty()) ||
        HasUnsafePaths(product, env.installBase(), env.downloadFolder(product.saveToTemp))) {
        // Nothing to download, or a place where nothing may be downloaded to or installed
        // into: the task ends at once (no file is started without its download and checks).
        state_ = STATE_FAILED;
        error_ = ERROR_ENGINE;
        ended_ = 1;
        ReportFailure(&empty);
        PostEnded();
        return 3;
    }

    CHeldFile present;
    if (!PrecheckFile(product, &present)) {
        // The accepted file stays held until its setup has started.
        state_ = STATE_SETUP_STARTED;
        setupProcess_ = RunSetup();
        present.Close();
        ended_ = 1;
        PostEnded();
        return 2;
    }

    engineTaskId_ = env.createTask(address_.c_str(), packageFile_.c_str());
    source_ = SOURCE_ENGINE;
    if (engineTaskId_ == -1) {
        // The engine is stopped or did not answer: the library takes the package at once.
        engineRemoved_ = true;
        // When this returns false, StartHttp has already set the failed state, reported it and
        // posted the end, so nothing is left to do here.
        if (StartHttp(&empty))
            return 1;
        return 3;
    }
    env.startTask(engineTaskId_);
    return 1;
}

// True means that the package must be downloaded, and any file in its place has been deleted as
// far as possible. False means that the file on disk is accepted, with held left open on it. The
// first test also gives false, but Start has already turned away products without a name or a
// source.
bool CDownloadTask::PrecheckFile(const ProductInfo& product, CHeldFile* held)
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    if (product.name.GetText().empty() || (product.urls.empty() && product.linkHash.empty()))
        return false;
    const std::wstring& file = product.localFile;
    WIN32_FILE_ATTRIBUTE_DATA attrs;
    // A missing file, a folder of that name and an empty file all lead to a download.
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &attrs) ||
        (attrs.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (attrs.nFileSizeHigh == 0 && attrs.nFileSizeLow == 0)) {
        DeleteFileW(file.c_str());
        return true;
    }
    // Held from the hashes to the start of its setup, so that the file that is run is the one
    // that matched; one that cannot be held (being written elsewhere) is downloaded again.
    std::wstring infoHash, md5;
    if (!held->Open(file.c_str()) || !HashPackageFile(file.c_str(), &infoHash, &md5)) {
        held->Close();
        DeleteFileW(file.c_str());
        return true;
    }
    // One matching hash is enough, but the signature must be valid as well. With both hashes
    // missing from the configuration nothing can match, and the file is downloaded again.
    if (SameHex(infoHash, product.linkHash) || SameHex(md5, product.md5FileId)) {
        // Kept only when it is the maker's file as well.
        if (env.checkSignature(*held) == PACKAGE_SIGNATURE_VALID)
            return false;
    }
    // The handle denies deleting, so it has to be closed before DeleteFileW.
    held->Close();
    DeleteFileW(file.c_str());
    return true;
}

// Reads progress from whichever source is in charge. The record is cleared first, so it holds
// zeros when there is no library object or the engine task has been given up; the result is 0 in
// both cases.
int CDownloadTask::Fill(DownloadProgress* progress)
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    memset(progress, 0, sizeof *progress);
    if (source_ == SOURCE_HTTP)
        return http_ ? http_->FillProgress(progress) : 0;
    if (engineRemoved_)
        return 0;
    return env.getTaskInfo(engineTaskId_, progress);
}

int CDownloadTask::GetProgress(DownloadProgress* progress)
{
    if (engineTaskId_ == -1 && source_ != SOURCE_HTTP)
        return 0;
    return Fill(progress);
}

// One step of the download, to be called repeatedly. The result is what Fill returned and does not
// tell whether the task ended. A call can take several seconds, since it may wait for the engine's
// release or hash and check the whole package.
int CDownloadTask::Poll(DownloadProgress* progress)
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    if (engineTaskId_ == -1 && source_ != SOURCE_HTTP)
        return 0;
    int filled = Fill(progress);
    if (ended_)
        return filled;
    const DWORD now = env.tick();

    if (source_ == SOURCE_ENGINE) {
        // Nothing new from the engine for P2PTimeup seconds - from the start or after the
        // last byte - and the library takes over.
        if (progress->runBytes != lastBytes_) {
            // Any change in the byte count restarts the stall clock, which otherwise runs from
            // Start.
            lastBytes_ = progress->runBytes;
            lastProgressTick_ = now;
        }
        if (progress->fStatus == FSTATUS_RUNNING &&
            now - lastProgressTick_ > static_cast<DWORD>(p2pTimeout_) * 1000u) {
            // lastBytes_ tells whether the engine had received anything, and so whether a partial
            // file has to be deleted first.
            FallBackToHttp(progress, lastBytes_ != 0);
            // The library may have failed to start, which ends the task inside the call.
            if (ended_)
                return filled;
            // The record still describes the engine's download; marked as running, it does not
            // make the switch below judge the new one.
            progress->fStatus = FSTATUS_RUNNING;
        }
    } else if (httpRunning_) {
        // The library's own connect time-out covers the start; a transfer that stops moving
        // for twice the HTTP time-out ends here.
        if (progress->doneBytes != lastBytes_) {
            lastBytes_ = progress->doneBytes;
            lastProgressTick_ = now;
        }
        // An HTTP time-out of 20 allows 40000 ms without a new byte; 0 or a negative value counts
        // as 1 and allows 2000 ms.
        DWORD stallMs = static_cast<DWORD>(std::max(httpTimeout_, 1)) * 2000u;
        if (progress->fStatus == FSTATUS_RUNNING && now - lastProgressTick_ > stallMs) {
            http_->Stop();
            // Sends the stopped transfer through the failure branch of the switch below.
            progress->fStatus = FSTATUS_FAILED;
        }
    }

    switch (progress->fStatus) {
    case FSTATUS_COMPLETE:
        // The engine can go on answering complete on later polls; the flag makes the checks and
        // the setup run once.
        if (!completionHandled_ && !ended_ && state_ != STATE_SETUP_STARTED) {
            completionHandled_ = 1;
            HandleComplete(progress);
        }
        break;
    case FSTATUS_RUNNING:
        break;
    default:
        // A plain failure becomes ERROR_ENGINE. Any other status is itself used as the error
        // number, from which ReportFailure picks out 3, 4 and 5.
        FailDownload(progress->fStatus == FSTATUS_FAILED ? static_cast<int>(ERROR_ENGINE) : static_cast<int>(progress->fStatus), progress);
        break;
    }
    return filled;
}

void CDownloadTask::FallBackToHttp(DownloadProgress* progress, bool stalled)
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    env.reportStatus(STATUS_P2P_TIMEOUT, appKey_.c_str(), Format(L"&usetime=%d", SecondsSinceStart()).c_str());
    // The engine lets go of the file before the library writes it; what a stalled engine
    // left there is not the library's to resume.
    ReleaseEngineTaskForFallback();
    if (stalled)
        DeleteFileW(packageFile_.c_str());
    // The record still carries the file size the engine had learned, which StartHttp passes on to
    // the library.
    StartHttp(progress);
}

// False means that the task has already ended and been reported, either because the library could
// not be loaded or because it refused the download.
bool CDownloadTask::StartHttp(DownloadProgress* progress)
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    http_ = env.makeHttpDownload();
    if (!http_ || !http_->LoadDll(env.libraryPath().c_str())) {
        // Dropped before the reports, which read http_ only when it is set. source_ has not
        // changed yet, so this failure is reported with the engine's codes when the engine was the
        // source.
        http_.reset();
        env.reportStatus(STATUS_HTTP_LIBRARY_NOT_LOADED, appKey_.c_str(), nullptr);
        state_ = STATE_FAILED;
        error_ = ERROR_ENGINE;
        ended_ = 1;
        Report(progress);
        ReportFailure(progress);
        PostEnded();
        return false;
    }
    // Set before the download is asked for, so that a refusal is reported with the HTTP codes.
    source_ = SOURCE_HTTP;
    if (!http_->AsyncDownload(urls_.c_str(), packageFile_.c_str(), httpTimeout_, progress->fileSize)) {
        FailDownload(ERROR_ENGINE, progress);
        return false;
    }
    httpRunning_ = true;
    // The byte count and the stall clock start again; the engine's last values say nothing about
    // this transfer.
    lastBytes_ = 0;
    lastProgressTick_ = env.tick();
    return true;
}

// Gives up the task but keeps its files, because StopSeed comes first. The id also keeps its
// value: engineRemoved_ is what stops further calls to the engine, while GetProgress and Poll
// still see that there was a task.
void CDownloadTask::RemoveEngineTask()
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    if (engineTaskId_ == -1 || engineRemoved_)
        return;
    env.stopSeed(engineTaskId_);
    env.stopTask(engineTaskId_);
    env.removeTask(engineTaskId_);
    engineRemoved_ = true;
}

// Blocks until the engine has let go of the package name, or until the waiting time is used up.
// Each of the two loops lasts at most 100 x 50 ms, or 5 seconds, so the caller may be held for
// about 10 seconds; afterwards the fallback goes on in any case.
void CDownloadTask::ReleaseEngineTaskForFallback()
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    if (engineTaskId_ == -1 || engineRemoved_)
        return;
    // RemoveTask alone: it deletes an unfinished download's files, where StopSeed would
    // delete the task and keep them. The engine works through its queue in order, so once
    // it answers that the task is gone, the removal has run.
    env.removeTask(engineTaskId_);
    engineRemoved_ = true;
    if (engineTaskId_ <= 0)
        return;  // the engine refused the task: what lies under that name is not this task's
    for (int step = 0; step < kReleaseSteps; ++step) {
        DownloadProgress gone;
        // 0 means that the engine no longer knows the task.
        if (env.getTaskInfo(engineTaskId_, &gone) == 0)
            break;
        env.sleep(kReleaseStepMs);
    }
    // Then whatever the engine left of this package goes, so that the library starts on a
    // clean name; the disk thread may still be closing the download file for a moment.
    for (int step = 0; step < kReleaseSteps; ++step) {
        bool left = false;
        for (const std::wstring& file : EngineLeftoverFiles(packageFile_)) {
            if (DeleteFileW(file.c_str()))
                continue;
            DWORD error = GetLastError();
            // A file that is not there is as good as deleted. Any other error, such as a handle
            // still open on it, calls for another round.
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
                left = true;
        }
        if (!left)
            break;
        env.sleep(kReleaseStepMs);
    }
}

// Runs the checks on a finished package in order: it can be opened, its MD5 matches, its signature
// is valid. The first that fails goes to FailCheck; when all pass, the setup is started.
void CDownloadTask::HandleComplete(DownloadProgress* progress)
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    httpRunning_ = false;
    // Checked through a handle that denies writing and deleting, held until the setup has
    // started. A package that cannot be opened so (being written by another process) is not
    // known to be damaged: it fails like an unreadable one and stays.
    CHeldFile held(packageFile_.c_str());
    if (!held.IsOpen()) {
        // A file that exists but cannot be opened is kept; for a missing one there is nothing to
        // keep.
        FailCheck(ERROR_SIGNATURE, progress, !held.IsMissing());
        return;
    }
    // A size of 26214399 bytes is still hashed and 26214400 is not. The signature check below
    // applies to every size.
    if (!md5FileId_.empty() && progress->fileSize < kMd5CheckLimit) {
        std::wstring md5;
        if (!held.Md5Hex(&md5) || !SameHex(md5, md5FileId_)) {
            // Closed first, because FailCheck deletes the file and this handle would prevent it.
            held.Close();
            FailCheck(ERROR_MD5, progress);
            return;
        }
    }
    int verdict = env.checkSignature(held);
    if (verdict != PACKAGE_SIGNATURE_VALID) {
        held.Close();
        // A file that could not be read is not known to be damaged: it stays.
        FailCheck(ERROR_SIGNATURE, progress, verdict == PACKAGE_SIGNATURE_UNREADABLE);
        return;
    }
    state_ = STATE_SETUP_STARTED;
    setupProcess_ = RunSetup();
    held.Close();
    // Set even when no process was started. IsDone then finds ended_ without a process and treats
    // the task as done.
    ended_ = 1;
    Report(progress);
    PostEnded();
}

// Ends the task after a failed check of the package, as FailDownload does for a failed transfer,
// but without the separate failure status. error decides which of the two flags is set, and Report
// turns that flag into its check code.
void CDownloadTask::FailCheck(int error, DownloadProgress* progress, bool keepFile)
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    error_ = error;
    if (error == ERROR_MD5)
        md5Failed_ = 1;
    else
        signatureFailed_ = 1;
    state_ = STATE_FAILED;
    ended_ = 1;
    // Has to come before RemoveEngineTask, since the report asks the engine for the task's finish
    // message, and after the flags above, from which it takes the check code.
    Report(progress);
    PostEnded();
    // The engine gives up the package and gets a second to close it, so that the delete below can
    // succeed.
    RemoveEngineTask();
    env.sleep(1000);
    if (!keepFile) {
        DeleteFileW(packageFile_.c_str());
        // Remembered as well, so that the destructor tries once more.
        filesToDelete_.push_back(packageFile_);
    }
}

void CDownloadTask::FailDownload(int error, DownloadProgress* progress)
{
    // The first end counts: a task that has already ended keeps its error and is not reported a
    // second time.
    if (ended_)
        return;
    httpRunning_ = false;
    error_ = error;
    state_ = STATE_FAILED;
    ended_ = 1;
    Report(progress);
    ReportFailure(progress);
    PostEnded();
}

// Sends the short status message of a failed task. The code depends on the source in charge and on
// the error; 3, 4 and 5 have codes of their own, and all other errors share one code for each
// source.
void CDownloadTask::ReportFailure(const DownloadProgress* progress)
{
    if (state_ != STATE_FAILED)
        return;
    int code;
    const bool engine = source_ != SOURCE_HTTP;
    switch (error_) {
    case 3:
        code = engine ? STATUS_ENGINE_FAILED_3 : STATUS_HTTP_FAILED_3;
        break;
    case 4:
        code = engine ? STATUS_ENGINE_FAILED_4 : STATUS_HTTP_FAILED_4;
        break;
    case 5:
        code = engine ? STATUS_ENGINE_FAILED_5 : STATUS_HTTP_FAILED_5;
        break;
    default:
        code = engine ? STATUS_ENGINE_FAILED : STATUS_HTTP_FAILED;
        break;
    }
    std::wstring suffix = Format(L"&usetime=%d&downrate=%d&downlen=%llu", SecondsSinceStart(),
                                 static_cast<int>(progress->peerDownRate + progress->httpDownRate),
                                 static_cast<unsigned long long>(progress->runBytes));
    GetDownloadTaskEnv().reportStatus(code, appKey_.c_str(), suffix.c_str());
}

// Builds the full log record of how the download ended and queues it. The engine and the library
// fill separate sets of fields, told apart by "tp": "t" for the engine and "h" for the library.
// progress must not be null.
void CDownloadTask::Report(const DownloadProgress* progress)
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    CLogBuilder* builder = new CLogBuilder(env.reportBase());
    // This reference belongs to lastReport_ and is released by the next report or by the
    // destructor.
    builder->AddRef();
    if (lastReport_)
        lastReport_->Release();
    lastReport_ = builder;

    // Empty unless a check of the package failed. It then replaces the error number of the source,
    // whose transfer had itself been completed.
    std::wstring checkCode;
    if (state_ == STATE_FAILED && signatureFailed_)
        checkCode = L"-517";
    else if (state_ == STATE_FAILED && md5Failed_)
        checkCode = L"-15";

    builder->SetParam(L"mod", L"Installer");
    builder->SetParam(L"va", env.installerVersion());
    builder->SetParam(L"vp", L"");
    const uint32_t rate = progress->peerDownRate + progress->httpDownRate;
    if (source_ == SOURCE_HTTP) {
        builder->SetParam(L"vh", kHttpLibraryVersion);
        builder->SetParam(L"hes", http_ ? http_->GetLastErrorText() : std::wstring());
        builder->SetParam(L"herr", !checkCode.empty() ? checkCode
                                                      : Format(L"%d", http_ ? http_->GetLastErrorCode() : 0));
        builder->SetParam(L"hst", Format(L"%d", progress->fStatus));
        builder->SetParam(L"htdl", Format(L"%lld", static_cast<long long>(progress->doneBytes)));
        builder->SetParam(L"hfl", Format(L"%lld", static_cast<long long>(progress->fileSize)));
        builder->SetParam(L"hdl", Format(L"%llu", static_cast<unsigned long long>(progress->runBytes)));
        builder->SetParam(L"hds", Format(L"%d", static_cast<int>(http_ ? http_->GetCurrentSpeed() : 0)));
        builder->SetParam(L"hads", Format(L"%d", static_cast<int>(http_ ? http_->GetAverageSpeed() : 0)));
        builder->SetParam(L"tp", L"h");
    } else {
        wchar_t text[kFinishTextChars] = {};
        // A task that was given up or never created cannot be asked, and is logged with code -1
        // and an empty text.
        int code = engineRemoved_ || engineTaskId_ == -1
                       ? -1
                       : env.getFinishMessage(engineTaskId_, text, static_cast<int>(kFinishTextChars));
        // Ends the text whatever the engine wrote into the buffer.
        text[kFinishTextChars - 1] = 0;
        builder->SetParam(L"vh", kEngineVersion);
        builder->SetParam(L"tes", text);
        builder->SetParam(L"terr", !checkCode.empty() ? checkCode : Format(L"%d", code));
        builder->SetParam(L"tst", Format(L"%d", progress->fStatus ? progress->fStatus : 4));
        builder->SetParam(L"ttdl", Format(L"%lld", static_cast<long long>(progress->doneBytes)));
        builder->SetParam(L"tfl", Format(L"%lld", static_cast<long long>(progress->fileSize)));
        builder->SetParam(L"tdl", Format(L"%llu", static_cast<unsigned long long>(progress->runBytes)));
        builder->SetParam(L"tds", Format(L"%d", static_cast<int>(rate)));
        DWORD seconds = SecondsSinceStart();
        // The average since the start, 5000 bytes in 2 seconds giving 2500. Less than one full
        // second gives 0 and avoids a division by zero.
        builder->SetParam(L"tads", Format(L"%d", seconds ? static_cast<int>(progress->runBytes / seconds) : 0));
        builder->SetParam(L"tp", L"t");
    }
    builder->SetParam(L"ul", L"0");
    builder->SetParam(L"lr", L"1");
    env.queueReport(builder);
}

// Gives up the engine task and, when the task was started but has not ended, marks it ended and
// queues a last report. Unlike the other endings it posts no message. An HTTP transfer is not
// stopped here but in the destructor. A second call finds the id at -1 and ended_ set, and repeats
// neither part.
void CDownloadTask::Stop()
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    if (engineTaskId_ != -1) {
        if (!engineRemoved_) {
            env.stopSeed(engineTaskId_);
            env.stopTask(engineTaskId_);
            env.removeTask(engineTaskId_);
        }
        engineTaskId_ = -1;
        engineRemoved_ = true;
    }
    if (started_ && !ended_) {
        DownloadProgress empty;
        memset(&empty, 0, sizeof empty);
        // The engine task has already been removed, so only the library can still give figures for
        // the report.
        if (source_ == SOURCE_HTTP && http_)
            http_->FillProgress(&empty);
        ended_ = 1;
        Report(&empty);
    }
    callback_ = nullptr;
}

// --- setup ------------------------------------------------------------------------------------

HANDLE CDownloadTask::RunSetup()
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    ProductInfo* product = GetProduct();
    std::wstring setupParam = product ? product->setupParam : std::wstring();
    std::wstring folder = product ? product->installFolder : std::wstring();
    // The folder comes last and without quotes: setupParam "/x" and folder "C:\My App" give "/x /S
    // /D=C:\My App". Without a product the parameters are " /S /D=" with no folder.
    std::wstring params = product && product->disableSilenceMode
                              ? setupParam + L" /D=" + folder
                              : setupParam + L" /S /D=" + folder;
    // The countdown begins again with the setup, whatever time the download took.
    setupCountdown_ = setupTimeout_;
    HANDLE process;
    // A package whose path has characters outside ASCII is started from a copy with a plain path.
    // When no copy can be made, the original is started after all.
    if (IsAsciiPath(packageFile_.c_str())) {
        process = Launch(packageFile_, params);
    } else {
        std::wstring copy;
        if (MakeAsciiCopy(packageFile_, &copy)) {
            if (product)
                product->setupCopyPath = copy;
            process = Launch(copy, params);
        } else {
            process = Launch(packageFile_, params);
        }
    }
    (void)env;
    return process;
}

// Tries the user's temporary folder, then the common application data, then TEMP below the system
// folder, and passes over those whose own path is not ASCII. False when no folder takes the copy.
bool CDownloadTask::MakeAsciiCopy(const std::wstring& file, std::wstring* copy)
{
    std::vector<std::wstring> folders;
    wchar_t buffer[MAX_PATH];
    if (GetTempPathW(MAX_PATH, buffer))
        folders.push_back(buffer);
    if (SHGetSpecialFolderPathW(nullptr, buffer, CSIDL_COMMON_APPDATA, FALSE))
        folders.push_back(buffer);
    if (GetSystemDirectoryW(buffer, MAX_PATH))
        folders.push_back(Combine(buffer, L"TEMP"));
    for (const auto& folder : folders) {
        if (!IsAsciiPath(folder.c_str()))
            continue;
        for (int attempt = 0; attempt < 16; ++attempt) {
            wchar_t name[MAX_PATH];
            // With 0 as its number the call creates an empty file to reserve the name. The copy
            // needs the ending .exe, so it gets a second name: "ins1A.tmp" leads to
            // "ins1A.tmp.exe".
            if (!GetTempFileNameW(folder.c_str(), L"ins", 0, name))
                break;
            std::wstring candidate = std::wstring(name) + L".exe";
            if (PathExists(candidate))
                continue;
            // TRUE refuses to overwrite, so a file that appeared since the test above is left
            // alone.
            if (CopyFileW(file.c_str(), candidate.c_str(), TRUE)) {
                DeleteFileW(name);  // the placeholder
                *copy = candidate;
                return true;
            }
            DeleteFileW(name);
            // A failed copy is not tried again in this folder; the next one gets its turn.
            break;
        }
    }
    return false;
}

// Starts a setup or an installed program and returns its process handle, which the caller must
// close; null when nothing was started.
HANDLE CDownloadTask::Launch(const std::wstring& file, const std::wstring& params)
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    // Held from this check until ShellExecuteChecked, which checks once more through a handle
    // of its own, has started it.
    CHeldFile held(file.c_str());
    // Only a PE file with a definitely invalid signature is removed and shown to the user. Files
    // that cannot be opened, are no PE or cannot be checked go on to ShellExecuteChecked, which
    // refuses them without deleting anything.
    if (held.IsOpen() && env.isPeFile(held) && env.checkSignature(held) == PACKAGE_SIGNATURE_INVALID) {
        held.Close();
        Stop();
        env.sleep(1000);
        DeleteFileW(file.c_str());
        env.damagedFile(file.c_str());
        return nullptr;
    }
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    // Asks the shell to fill in hProcess; without this flag there would be no handle to follow the
    // setup with.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = params.c_str();
    info.nShow = SW_SHOW;
    if (!ShellExecuteChecked(&info))
        return nullptr;
    return info.hProcess;
}

// To be called repeatedly: the call that first sees the setup gone also stores its exit code and
// closes the handle. A failed task is done at once, and so is an ended one that has no setup
// process.
bool CDownloadTask::IsDone()
{
    if (state_ == STATE_FAILED)
        return true;
    if (ended_ && !setupProcess_)
        return true;
    if (setupExited_)
        return true;
    if (!setupProcess_)
        return false;
    DWORD code = STILL_ACTIVE;
    if (GetExitCodeProcess(setupProcess_, &code) && code != STILL_ACTIVE) {
        setupExited_ = 1;
        finalExitCode_ = static_cast<int>(code);
        // From here on GetSetupExitCode gives -1, and the exit code is found in finalExitCode_.
        CloseHandle(setupProcess_);
        setupProcess_ = nullptr;
        return true;
    }
    return false;
}

bool CDownloadTask::IsSetupRunning()
{
    if (!setupProcess_ || setupExited_)
        return false;
    DWORD code = STILL_ACTIVE;
    return GetExitCodeProcess(setupProcess_, &code) && code == STILL_ACTIVE;
}

// -1 when there is no process handle or the query fails. While the setup is still running the
// result is STILL_ACTIVE (259).
int CDownloadTask::GetSetupExitCode()
{
    if (!setupProcess_)
        return -1;
    DWORD code = 0;
    if (!GetExitCodeProcess(setupProcess_, &code))
        return -1;
    return static_cast<int>(code);
}

void CDownloadTask::TerminateSetup()
{
    if (setupProcess_) {
        TerminateProcess(setupProcess_, 2);
        // TerminateProcess returns before the process is gone, so up to 5 seconds are allowed
        // before the exit code is read. The code is preset to 2 in case the query fails.
        WaitForSingleObject(setupProcess_, 5000);
        DWORD code = 2;
        GetExitCodeProcess(setupProcess_, &code);
        finalExitCode_ = static_cast<int>(code);
    }
    // Makes IsDone answer true at once. The process handle stays open until the destructor.
    state_ = STATE_FAILED;
}

void CDownloadTask::OnSetupTimeout()
{
    if (setupCountdown_ < 0)
        setupCountdown_ = 0;
    // Acts once, and only on a setup that is still running, so a setup that ended by itself is not
    // reported as timed out.
    if (setupCountdown_ != 0 || timeoutFired_ || !IsSetupRunning())
        return;
    timeoutFired_ = true;
    GetDownloadTaskEnv().reportStatus(STATUS_SETUP_TIMEOUT, appKey_.c_str(), nullptr);
    TerminateSetup();
}

// Each call takes one off the countdown, so the length of the time-out depends on how often the
// caller calls. With a setup time-out of 3, three calls bring it to 0 and the fourth ends the
// setup; a value of 0 or less ends it on the first call.
void CDownloadTask::CountDownSetup()
{
    if (!ended_ || !IsSetupRunning())
        return;
    if (setupCountdown_ > 0)
        --setupCountdown_;
    else
        OnSetupTimeout();
}

// --- after installing -------------------------------------------------------------------------

void CDownloadTask::RefreshInstallFolder(ProductInfo& product)
{
    // Without a key and a value name the configured folder stands. Otherwise a non-empty text
    // value in the registry replaces it, because the setup may have installed somewhere else.
    if (product.regSubkey.empty() && product.regValueName.empty())
        return;
    wchar_t data[2048] = {};
    // One character less than the buffer, so that the text stays terminated even when the stored
    // value has no ending zero.
    DWORD type = 0, size = sizeof data - sizeof(wchar_t);
    if (SHGetValueW(product.regRoot, product.regSubkey.c_str(), product.regValueName.c_str(), &type, data, &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ && data[0])
        product.installFolder = data;
}

// 1 only when the main file and every named required file exist in the refreshed install folder. A
// product without a main file counts as not installed; empty entries among the required files are
// passed over.
int CDownloadTask::VerifyInstalled()
{
    ProductInfo* product = GetProduct();
    if (!product)
        return 0;
    RefreshInstallFolder(*product);
    if (product->mainFile.empty() || !PathExists(Combine(product->installFolder, product->mainFile)))
        return 0;
    for (const auto& required : product->requiredFiles)
        if (!required.empty() && !PathExists(Combine(product->installFolder, required)))
            return 0;
    return 1;
}

// Returns 1 in every case, even when the product or its main file is missing or the start was
// refused. The program goes through Launch and so through the same checks as a package.
int CDownloadTask::RunProduct()
{
    ProductInfo* product = GetProduct();
    if (!product)
        return 1;
    RefreshInstallFolder(*product);
    std::wstring main = Combine(product->installFolder, product->mainFile);
    if (!product->mainFile.empty() && PathExists(main)) {
        HANDLE process = Launch(main, product->runParam);
        if (process)
            CloseHandle(process);
    }
    return 1;
}

bool CDownloadTask::FileExists() const
{
    return PathExists(packageFile_);
}

// Stops the upload and the task but does not remove the task. engineRemoved_ stays false, so a
// later Stop still asks the engine to remove it.
void CDownloadTask::StopSeeding()
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    if (engineTaskId_ == -1 || engineRemoved_)
        return;
    env.stopSeed(engineTaskId_);
    env.stopTask(engineTaskId_);
}
