/*
 * Turns a target path into two side file names in a temporary folder and loads, stores, measures
 * and deletes those files. Each file is opened by the first method that needs it, and its handle
 * is kept until the matching delete method or the destructor closes it, so a later open request
 * changes nothing. Reads and writes go through ReadAt and WriteAt at absolute offsets. Failures
 * leave a code in lastError_ and a number for the failing step in place_, while a result of -1
 * leaves both untouched. The last bit map is remembered, so that an unchanged one costs no disk
 * write.
 */
#include "p2sp/kernel/CFileMgr.h"

#include "base/CSha1.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"

#include <cstring>
#include <cwctype>
#include <new>

namespace {

// Longest stem kept as it is; a longer one is cut and made unique with the hash, so that the
// side files still fit MAX_PATH beside a long temporary folder.
constexpr size_t kMaxPlainStem = 160;

// Gives the folder that the two-argument constructor puts in front of the stem. GetTempPathW ends
// its result with a backslash, which matters because the stem is appended without a separator.
std::wstring TempFolder()
{
    if (!g_TempFolder.empty())
        return g_TempFolder;
    wchar_t dir[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    // When the buffer is too small, GetTempPathW returns the size it needs instead of a length, so
    // a value above MAX_PATH means that dir holds no path.
    if (n == 0 || n > MAX_PATH)
        return std::wstring();
    return dir;
}

} // namespace

// Walks the path once, replacing characters and noting in plain whether the result could also come
// from another path. "C:\Dl\a.iso" stays plain and becomes "C__Dl_a.iso". "C:\a_b" and "C:\a\b"
// would both become "C__a_b", so the first one, which has a real underscore, gets the hash suffix
// and the second does not.
std::wstring CFileMgr::SideFileStem(const std::wstring& target)
{
    std::wstring stem;
    // The suffix adds at most 17 characters, "~" and 16 hex digits, so the string does not have to
    // grow again.
    stem.reserve(target.size() + 20);
    bool plain = true;
    for (size_t i = 0; i < target.size(); ++i) {
        wchar_t ch = target[i];
        if (ch == L':') {
            // Only a drive letter's colon ("C:\...") keeps the name unambiguous.
            bool drive = i == 1 && ((target[0] >= L'A' && target[0] <= L'Z') || (target[0] >= L'a' && target[0] <= L'z')) &&
                         target.size() > 2 && target[2] == L'\\';
            if (!drive)
                plain = false;
            stem += L'_';
        } else if (ch == L'\\') {
            // A doubled backslash only at the start of a network path.
            if (i > 1 && target[i - 1] == L'\\')
                plain = false;
            stem += L'_';
        } else if (ch == L'_' || ch == L'~') {
            // A real "_" looks like a replaced separator, and a real "~" could imitate the start
            // of a hash suffix. Both stay in the name but force the hash.
            plain = false;
            stem += ch;
        } else if (ch < 0x20 || wcschr(L"/<>\"|?*", ch)) {
            // Control characters and those that Windows refuses in file names would make
            // CreateFileW fail. Several of them map to the same "_", so the hash has to tell the
            // paths apart.
            plain = false;
            stem += L'_';
        } else {
            stem += ch;
        }
    }
    // Two long paths may share their first 160 characters. The hash is taken over the whole target
    // and not over the cut stem, so they still get different names. The longest stem is 160 + 17 =
    // 177 characters, before the extension.
    if (stem.size() > kMaxPlainStem) {
        plain = false;
        stem.resize(kMaxPlainStem);
    }
    if (!plain) {
        // Windows names are case-insensitive: one target, one hash.
        std::wstring folded = target;
        for (wchar_t& ch : folded)
            ch = static_cast<wchar_t>(towlower(ch));
        uint8_t digest[20];
        // The hash covers the UTF-16 bytes of the lower-cased path. The visible part of the stem
        // keeps its case, which the file system ignores, so "C:\A_b" and "c:\a_B" lead to the same
        // side file.
        CSha1::Hash(folded.data(), folded.size() * sizeof(wchar_t), digest);
        static const wchar_t kHex[] = L"0123456789ABCDEF";
        stem += L'~';
        // Only the first 8 of the 20 digest bytes are used, high half first: a byte 0x3F adds
        // "3F".
        for (int i = 0; i < 8; ++i) {
            stem += kHex[digest[i] >> 4];
            stem += kHex[digest[i] & 15];
        }
    }
    return stem;
}

CFileMgr::CFileMgr(const std::wstring& targetPath, uint32_t taskId) : CFileMgr(targetPath, taskId, TempFolder()) {}

// Only builds the names. Nothing is opened or created here, so constructing the object leaves the
// disk as it is.
CFileMgr::CFileMgr(const std::wstring& targetPath, uint32_t taskId, const std::wstring& tempFolder)
    : targetPath_(targetPath), taskId_(taskId)
{
    std::wstring base = tempFolder + SideFileStem(targetPath);
    memPath_ = base + L".mem";
    torrentPath_ = base + L".trt";
}

// Closes the handles but leaves the files in place, so that a later object for the same target
// finds them again.
CFileMgr::~CFileMgr()
{
    if (mem_ != INVALID_HANDLE_VALUE)
        CloseHandle(mem_);
    if (torrent_ != INVALID_HANDLE_VALUE)
        CloseHandle(torrent_);
}

// Records the failure and hands the code back, so that a caller can return it in the same
// statement. A later success does not clear the two fields: they mean something only right after a
// failed call.
int CFileMgr::Fail(int32_t code, int32_t place)
{
    lastError_ = code;
    place_ = place;
    return code;
}

// The disposition counts only while no handle is open. CREATE_ALWAYS therefore empties the file on
// a first open but not on a later one, which is why SetMemFile also sets the end of the file.
// Other handles may read or delete the file meanwhile, but not write it. After a false result
// GetLastError still holds the reason.
bool CFileMgr::OpenMem(DWORD disposition)
{
    if (mem_ != INVALID_HANDLE_VALUE)
        return true;
    mem_ = CreateFileW(memPath_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    return mem_ != INVALID_HANDLE_VALUE;
}

// Works as OpenMem does, with the same effect of an open handle on the disposition.
bool CFileMgr::OpenTorrent(DWORD disposition)
{
    if (torrent_ != INVALID_HANDLE_VALUE)
        return true;
    torrent_ = CreateFileW(torrentPath_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    return torrent_ != INVALID_HANDLE_VALUE;
}

// Writes *size only on success. The method name serves the log text alone, and the two places tell
// a failed query from a negative size.
bool CFileMgr::FileSizeOf(HANDLE file, const wchar_t* method, uint64_t* size, int32_t queryPlace, int32_t hugePlace)
{
    LARGE_INTEGER value;
    if (!GetFileSizeEx(file, &value)) {
        // Taken before the log call, which may itself change the thread's last error.
        DWORD error = GetLastError();
        g_EngineLog.Error(L"TaskID = %u exception raised in method %s, get file size fail(call GetFileSize), error code is %d",
                          taskId_, method, static_cast<int>(error));
        Fail(static_cast<int32_t>(error), queryPlace);
        return false;
    }
    if (value.QuadPart < 0) {
        g_EngineLog.Error(L"TaskID = %u exception raised in method %s, file size is too huge", taskId_, method);
        Fail(ERROR_FILE_TOO_LARGE, hugePlace);
        return false;
    }
    *size = static_cast<uint64_t>(value.QuadPart);
    return true;
}

// Succeeds only when all the requested bytes arrive. It sets lastError_ but not place_, which the
// caller adds because only the caller knows which step failed.
bool CFileMgr::ReadAt(HANDLE file, uint64_t offset, void* buffer, uint32_t length)
{
    LARGE_INTEGER pos;
    pos.QuadPart = static_cast<LONGLONG>(offset);
    DWORD read = 0;
    if (!SetFilePointerEx(file, pos, nullptr, FILE_BEGIN) || !ReadFile(file, buffer, length, &read, nullptr) ||
        read != length) {
        DWORD error = GetLastError();
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::Read, read from file fail(call ReadFile), error code is %d",
                          taskId_, static_cast<int>(error));
        // A read past the end of the file succeeds with too few bytes and may leave no system
        // error. The substitute keeps lastError_ from being 0, which callers would pass on as
        // success.
        lastError_ = static_cast<int32_t>(error ? error : ERROR_HANDLE_EOF);
        return false;
    }
    return true;
}

// The counterpart of ReadAt. On success the file pointer stands right behind the written bytes,
// and both store methods rely on that when they cut the file.
bool CFileMgr::WriteAt(HANDLE file, uint64_t offset, const void* data, uint32_t length)
{
    LARGE_INTEGER pos;
    pos.QuadPart = static_cast<LONGLONG>(offset);
    DWORD written = 0;
    if (!SetFilePointerEx(file, pos, nullptr, FILE_BEGIN) || !WriteFile(file, data, length, &written, nullptr) ||
        written != length) {
        DWORD error = GetLastError();
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::SetMemFile, read from file fail(call WriteFile), error code is %d",
                          taskId_, static_cast<int>(error));
        // As in ReadAt, a short write without a system error must still yield a code other than 0.
        lastError_ = static_cast<int32_t>(error ? error : ERROR_WRITE_FAULT);
        return false;
    }
    return true;
}

// Reads the record in parts, checks it in a private copy and only then fills the caller's buffer.
// On every failure the buffer, *count and *fileSize keep their old contents.
int CFileMgr::LoadMemFile(uint8_t* buffer, int32_t* count, uint64_t* fileSize)
{
    if (!buffer) {
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::LoadMemFile, parameter pBuffer can not be NULL", taskId_);
        return Fail(FILEMGR_NO_BUFFER, 178);
    }
    if (!count || *count <= 0) {
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::LoadMemFile, parameter nNumber must greater than zero", taskId_);
        return Fail(FILEMGR_BAD_ARGUMENT, 184);
    }
    // OPEN_ALWAYS creates a missing file. The new file is empty and fails the size test below, so
    // a task without a resume file gets -1 and not a system error.
    if (!OpenMem(OPEN_ALWAYS)) {
        DWORD error = GetLastError();
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::LoadMemFile, open file fail, error code is %d",
                          taskId_, static_cast<int>(error));
        return Fail(static_cast<int32_t>(error), 201);
    }
    uint64_t size = 0;
    if (!FileSizeOf(mem_, L"CFileMgr::GetSize", &size, 210, 210))
        return lastError_;
    // The capacity is compared with the size of the whole file, although only the bit map is
    // copied out. A buffer that fits just the bit map is therefore refused with -1.
    if (size <= kMemHeaderBytes || size > uint64_t(*count))
        return -1;
    uint8_t header[kMemHeaderBytes];
    if (!ReadAt(mem_, 0, header, 8)) {
        place_ = 238;
        return lastError_;
    }
    if (!ReadAt(mem_, 8, header + 8, 4)) {
        place_ = 246;
        return lastError_;
    }
    uint64_t storedSize = 0;
    uint32_t pieces = 0;
    ReadMemRecordHeader(header, &storedSize, &pieces);
    // The byte count follows from the file's size and the stored piece count. It also places the
    // CRC directly behind the bit map, and 0 means that the two do not fit together.
    uint64_t bytes = MemRecordBitBytes(size, pieces);
    if (!bytes)
        return -1;
    // The record is checked as a whole before any of it reaches the caller.
    std::vector<uint8_t> record;
    // The size is at most *count, so it fits an int32_t and the casts lose nothing. Running out of
    // memory becomes an error code and does not leave the method as an exception.
    try {
        record.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, 295);
    }
    memcpy(record.data(), header, kMemHeaderBytes);
    if (!ReadAt(mem_, kMemHeaderBytes, record.data() + kMemHeaderBytes, static_cast<uint32_t>(bytes))) {
        place_ = 259;
        return lastError_;
    }
    if (!ReadAt(mem_, kMemHeaderBytes + bytes, record.data() + kMemHeaderBytes + bytes, 4)) {
        place_ = 266;
        return lastError_;
    }
    // A wrong checksum is reported with its own code, while any other mismatch counts as a layout
    // that does not fit and gives -1.
    int check = CheckMemRecord(record.data(), record.size(), nullptr);
    if (check == FILEMGR_BAD_CRC) {
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::LoadMemFile, error code is %d", taskId_,
                          static_cast<int>(FILEMGR_BAD_CRC));
        return Fail(FILEMGR_BAD_CRC, 275);
    }
    if (check != 0)
        return -1;
    try {
        bits_.assign(record.begin() + kMemHeaderBytes, record.begin() + kMemHeaderBytes + static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, 295);
    }
    // From here on the copy describes the file, so a SetMemFile call with the same map and the
    // same numbers writes nothing.
    haveBits_ = true;
    bitBytes_ = static_cast<int32_t>(bytes);
    pieceCount_ = static_cast<int32_t>(pieces);
    bitFileSize_ = storedSize;
    memcpy(buffer, bits_.data(), bits_.size());
    *count = bitBytes_;
    if (fileSize)
        *fileSize = storedSize;
    return 0;
}

// Writes header, bit map and CRC in that order into the open file, then cuts off what lies behind.
// When a write fails, haveBits_ stays false, so the next call writes again even if the map is the
// same.
int CFileMgr::SetMemFile(const uint8_t* bits, int32_t bytes, int32_t pieces, uint64_t fileSize)
{
    if (!bits) {
        g_EngineLog.Error(L"TaskID = %u ,exception raised in method CFileMgr::SetMemFile, parameter pBuffer can not be NULL", taskId_);
        return Fail(FILEMGR_NO_BUFFER, 306);
    }
    static const wchar_t kCountText[] =
        L"TaskID = %u exception raised in method CFileMgr::SetMemFile, parameter nNumber must greater than zero";
    // The first failed test picks the place, and the log text is the same for all four. The byte
    // count must match the pieces exactly: 10 pieces need (10 + 7) / 8 = 2 bytes, so 1 or 3 ends
    // with place 330.
    int32_t place = bytes <= 0 ? 312 : fileSize == 0 ? 318 : pieces <= 0 ? 324 : bytes != (pieces + 7) / 8 ? 330 : 0;
    if (place) {
        g_EngineLog.Error(kCountText, taskId_);
        return Fail(FILEMGR_BAD_ARGUMENT, place);
    }
    // The piece count and file size are compared too because they are stored in the header: equal
    // bits with another file size still need a new record.
    if (haveBits_ && bitBytes_ == bytes && pieceCount_ == pieces && bitFileSize_ == fileSize &&
        memcmp(bits_.data(), bits, static_cast<size_t>(bytes)) == 0)
        return 0;
    std::vector<uint8_t> record;
    try {
        bits_.assign(bits, bits + bytes);
    } catch (const std::bad_alloc&) {
        haveBits_ = false;
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::SetMemFile, error code is %d", taskId_,
                          static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
        return Fail(ERROR_NOT_ENOUGH_MEMORY, 339);
    }
    // Until the whole record is on disk the copy does not describe the file.
    haveBits_ = false;
    bitBytes_ = bytes;
    pieceCount_ = pieces;
    bitFileSize_ = fileSize;
    if (!OpenMem(CREATE_ALWAYS)) {
        DWORD error = GetLastError();
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::SetMemFile, open file fail, error code is %d",
                          taskId_, static_cast<int>(error));
        return Fail(static_cast<int32_t>(error), 369);
    }
    uint8_t header[kMemHeaderBytes];
    WriteMemRecordHeader(header, fileSize, static_cast<uint32_t>(pieces));
    if (!WriteAt(mem_, 0, header, 8)) {
        place_ = 380;
        return lastError_;
    }
    if (!WriteAt(mem_, 8, header + 8, 4)) {
        place_ = 386;
        return lastError_;
    }
    if (!WriteAt(mem_, kMemHeaderBytes, bits, static_cast<uint32_t>(bytes))) {
        place_ = 392;
        return lastError_;
    }
    try {
        record.resize(kMemHeaderBytes + static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
        // Header and bit map are already on disk, but without a CRC to match them. The file is
        // removed so that no half-written record stays behind.
        DeleteMemFile();
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::SetMemFile, error code is %d", taskId_,
                          static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
        return Fail(ERROR_NOT_ENOUGH_MEMORY, 399);
    }
    memcpy(record.data(), header, kMemHeaderBytes);
    memcpy(record.data() + kMemHeaderBytes, bits, static_cast<size_t>(bytes));
    uint8_t crc[4];
    // The sum covers header and bit map and is stored lowest byte first: 0x11223344 becomes 44 33
    // 22 11.
    uint32_t sum = MemRecordCrc(record.data(), record.size());
    for (int i = 0; i < 4; ++i)
        crc[i] = static_cast<uint8_t>(sum >> (8 * i));
    // This has to be the last write. It leaves the file pointer behind the CRC, and SetEndOfFile
    // cuts the file at the pointer.
    if (!WriteAt(mem_, record.size(), crc, 4)) {
        place_ = 414;
        return lastError_;
    }
    // A record shorter than the one before must not keep the old tail.
    if (!SetEndOfFile(mem_)) {
        DWORD error = GetLastError();
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::SetMemFile, read from file fail(call WriteFile), error code is %d",
                          taskId_, static_cast<int>(error));
        return Fail(static_cast<int32_t>(error), 414);
    }
    haveBits_ = true;
    return 0;
}

// Checks for the file first, because opening with OPEN_ALWAYS would create an empty one just to
// measure it.
uint64_t CFileMgr::GetMemSize()
{
    if (!IsFileExisting(memPath_.c_str()))
        return 0;
    if (!OpenMem(OPEN_ALWAYS)) {
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::GetMemSize, open file fail, error code is %d",
                          taskId_, static_cast<int>(GetLastError()));
        // Reports a code of its own here; the system error goes only into the log.
        Fail(FILEMGR_OPEN_FAILED, 436);
        return 0;
    }
    uint64_t size = 0;
    if (!FileSizeOf(mem_, L"CFileMgr::GetSize", &size, 445, 453))
        return 0;
    return size;
}

void CFileMgr::DeleteMemFile()
{
    // The handle shares delete access, so deleting with it open would only mark the file, and its
    // name would stay taken until the handle closes. Closing first frees the name for the next
    // SetMemFile.
    if (mem_ != INVALID_HANDLE_VALUE) {
        CloseHandle(mem_);
        mem_ = INVALID_HANDLE_VALUE;
    }
    DeleteFileW(memPath_.c_str());
    // The next bit map must be written even when it equals the last one.
    haveBits_ = false;
}

// Reads straight into the caller's buffer and checks no sum, so a failed read may leave part of
// the file there. *length changes only on success.
int CFileMgr::LoadTorrentFile(uint8_t* buffer, int32_t* length)
{
    if (!buffer) {
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::LoadTorrentFile, parameter pBuffer can not be NULL", taskId_);
        return Fail(FILEMGR_NO_BUFFER, 473);
    }
    if (!length || *length <= 0) {
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::LoadTorrentFile, parameter nNumber must greater than zero", taskId_);
        return Fail(FILEMGR_BAD_ARGUMENT, 479);
    }
    if (!OpenTorrent(OPEN_ALWAYS)) {
        DWORD error = GetLastError();
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::LoadMemFile, open file fail, error code is %d",
                          taskId_, static_cast<int>(error));
        return Fail(static_cast<int32_t>(error), 490);
    }
    uint64_t size = 0;
    if (!FileSizeOf(torrent_, L"CFileMgr::GetSize", &size, 499, 499))
        return lastError_;
    // Also catches the empty file that OPEN_ALWAYS has just created for a task without metadata.
    if (size <= 12 || size > uint64_t(*length))
        return -1;
    if (!ReadAt(torrent_, 0, buffer, static_cast<uint32_t>(size))) {
        place_ = 528;
        return lastError_;
    }
    *length = static_cast<int32_t>(size);
    return 0;
}

// Unlike SetMemFile it keeps no copy and compares nothing: each valid call writes the file.
int CFileMgr::SetTorrentFile(const uint8_t* bytes, int32_t length)
{
    if (!bytes) {
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::SetMemFile, parameter pBuffer can not be NULL", taskId_);
        return Fail(FILEMGR_NO_BUFFER, 539);
    }
    if (length <= 0) {
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::SetMemFile, parameter nNumber must greater than zero", taskId_);
        return Fail(FILEMGR_BAD_ARGUMENT, 545);
    }
    if (!OpenTorrent(CREATE_ALWAYS)) {
        DWORD error = GetLastError();
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::SetMemFile, open file fail, error code is %d",
                          taskId_, static_cast<int>(error));
        return Fail(static_cast<int32_t>(error), 556);
    }
    if (!WriteAt(torrent_, 0, bytes, static_cast<uint32_t>(length))) {
        place_ = 567;
        return lastError_;
    }
    // Cuts at the file pointer, right behind the new bytes. Without it, 900 bytes written over
    // 1000 through an open handle would keep the last 100 old ones.
    if (!SetEndOfFile(torrent_)) {
        DWORD error = GetLastError();
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::SetMemFile, read from file fail(call WriteFile), error code is %d",
                          taskId_, static_cast<int>(error));
        return Fail(static_cast<int32_t>(error), 567);
    }
    return 0;
}

// As in GetMemSize, the existence test keeps a mere query from creating the file. Here a failed
// open stores the system error itself.
uint64_t CFileMgr::GetTorrentSize()
{
    if (!IsFileExisting(torrentPath_.c_str()))
        return 0;
    if (!OpenTorrent(OPEN_ALWAYS)) {
        DWORD error = GetLastError();
        g_EngineLog.Error(L"TaskID = %u exception raised in method CFileMgr::GetTorrentSize, open file fail, error code is %d",
                          taskId_, static_cast<int>(error));
        Fail(static_cast<int32_t>(error), 583);
        return 0;
    }
    uint64_t size = 0;
    if (!FileSizeOf(torrent_, L"CFileMgr::GetTorrentSize", &size, 592, 600))
        return 0;
    return size;
}

void CFileMgr::DeleteTorrentFile()
{
    // Closed first for the same reason as in DeleteMemFile.
    if (torrent_ != INVALID_HANDLE_VALUE) {
        CloseHandle(torrent_);
        torrent_ = INVALID_HANDLE_VALUE;
    }
    DeleteFileW(torrentPath_.c_str());
}

int CFileMgr::IsFileExisting(const wchar_t* path)
{
    if (!path) {
        g_EngineLog.Error(L"exception raised in method CFileMgr::IsFileExisting, parameter pFileName can not be null");
        return 0;
    }
    // Access 0 asks for no right to the contents. Without FILE_FLAG_BACKUP_SEMANTICS a directory
    // cannot be opened this way; it fails with access denied and so counts as not existing.
    HANDLE h = CreateFileW(path, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return 1;
    }
    DWORD error = GetLastError();
    // The listed errors count as "not there". Any other one, such as a sharing violation, can come
    // from a file that does exist, so the answer is 1.
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_UNIT:
    case ERROR_NOT_READY:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME:
    case ERROR_LOGON_FAILURE:
        return 0;
    default:
        g_EngineLog.Error(L"IsFileExisting  Error = %d", static_cast<int>(error));
        return 1;
    }
}
