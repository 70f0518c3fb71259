// The two side files of one download task in the user's temporary folder: the resume file
// (".mem": file size, piece count, verified bit map, CRC-32) and the metadata file (".trt": the
// raw torrent). Small files, read and written directly on TaskScheduler.
#pragma once

#include "p2sp/kernel/MemRecord.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

class CFileMgr
{
public:
    static constexpr uint32_t kMemHeaderBytes = kMemRecordHeaderBytes;

    // The side files go into the engine's temporary folder (GetTempPath when not yet known).
    CFileMgr(const std::wstring& targetPath, uint32_t taskId);
    // The same in a folder of the caller's choice (it must end with '\').
    CFileMgr(const std::wstring& targetPath, uint32_t taskId, const std::wstring& tempFolder);
    virtual ~CFileMgr();
    CFileMgr(const CFileMgr&) = delete;
    CFileMgr& operator=(const CFileMgr&) = delete;

    // Resume file. Load: 0, an error code, or -1 when the file's layout does not fit; count is
    // the buffer's capacity on entry and the bit map's byte count on return.
    int LoadMemFile(uint8_t* buffer, int32_t* count, uint64_t* fileSize);
    // 0 or an error code; writes nothing when the bit map equals the last one read or written.
    int SetMemFile(const uint8_t* bits, int32_t bytes, int32_t pieces, uint64_t fileSize);
    // The resume file's size; 0 when it does not exist or on failure.
    uint64_t GetMemSize();
    void DeleteMemFile();

    // Metadata file. Load: 0, an error code, or -1; length is the capacity on entry and the
    // number of bytes read on return.
    int LoadTorrentFile(uint8_t* buffer, int32_t* length);
    int SetTorrentFile(const uint8_t* bytes, int32_t length);
    uint64_t GetTorrentSize();
    void DeleteTorrentFile();

    // 1 when the path names something that exists (or that cannot be told apart from it).
    static int IsFileExisting(const wchar_t* path);
    // Name of the side files of a target without folder and extension: every ':' and '\'
    // becomes '_'. A target whose name would not be unique or safe that way gets characters
    // that cannot be in a file name replaced as well and "~" plus a hash of the path appended.
    static std::wstring SideFileStem(const std::wstring& target);

    const std::wstring& TargetPath() const { return targetPath_; }
    const std::wstring& MemPath() const { return memPath_; }
    const std::wstring& TorrentPath() const { return torrentPath_; }
    int32_t LastError() const { return lastError_; }
    int32_t Place() const { return place_; }

private:
    int Fail(int32_t code, int32_t place);
    bool OpenMem(DWORD disposition);
    bool OpenTorrent(DWORD disposition);
    bool FileSizeOf(HANDLE file, const wchar_t* method, uint64_t* size, int32_t queryPlace, int32_t hugePlace);
    bool ReadAt(HANDLE file, uint64_t offset, void* buffer, uint32_t length);
    bool WriteAt(HANDLE file, uint64_t offset, const void* data, uint32_t length);

    std::wstring memPath_;
    std::wstring targetPath_;
    std::wstring torrentPath_;
    std::vector<uint8_t> bits_;  // last bit map read or written
    bool haveBits_ = false;
    int32_t bitBytes_ = 0;
    int32_t pieceCount_ = 0;
    uint64_t bitFileSize_ = 0;
    int32_t lastError_ = 0;
    int32_t place_ = 0;
    HANDLE mem_ = INVALID_HANDLE_VALUE;
    HANDLE torrent_ = INVALID_HANDLE_VALUE;
    uint32_t taskId_ = 0;
};
