// The disk thread's view of one task's download file: opens and pre-sizes it, gathers incoming
// data into 16 KiB blocks, writes whole blocks, checks finished pieces against their SHA-1,
// serves reads, checks the whole file and moves the finished file to its final name. Every
// outcome goes back to the task as a kernel message 300-305 carrying the last system error.
#pragma once

#include <windows.h>

#include "base/CSha1.h"
#include "p2sp/kernel/KernelBlocks.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// Where the results of a disk file go (the task manager in the engine, a recorder in tests).
class DiskResultSink
{
public:
    virtual int Send(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3, const void* data,
                     uint32_t size) = 0;
    // As Send, with the data a KernelAlloc block of size bytes that is handed over as it is
    // (freed here when it cannot go on).
    virtual int SendBlock(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3, void* block,
                          uint32_t size)
    {
        int sent = Send(taskId, type, p1, p2, p3, block, size);
        KernelFree(block);
        return sent;
    }

protected:
    ~DiskResultSink() = default;
};

// Sends to g_TaskMgr.
DiskResultSink* TaskMgrDiskSink();

class CDiskFile
{
public:
    static constexpr uint32_t kBlockSize = 16384;
    static constexpr uint32_t kBlockOnDisk = 0xFFFFFFFFu;

    CDiskFile(uint32_t taskId, uint64_t fileSize, DiskResultSink* sink = TaskMgrDiskSink());
    ~CDiskFile();
    CDiskFile(const CDiskFile&) = delete;
    CDiskFile& operator=(const CDiskFile&) = delete;

    // Commands of the disk thread.
    void Open(const std::wstring& path, uint64_t size, bool readOnly);
    void SetPieceHashes(const uint8_t* data, uint32_t size);
    void Write(uint64_t offset, const uint8_t* data, uint32_t length);
    void CheckPiece(uint32_t piece);
    void Read(uint64_t offset, void* requester, uint32_t length);
    void CheckFile(const wchar_t* hexText, size_t chars);
    void RenameFile(const std::wstring& target);

    // The system calls that move the bytes (tests put a short write or read in their place).
    using WriteCall = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    using ReadCall = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    void SetFileCalls(WriteCall write, ReadCall read)
    {
        writeCall_ = write ? write : ::WriteFile;
        readCall_ = read ? read : ::ReadFile;
    }

    // 0, or the system error code of a failed resize (the handle is then closed).
    DWORD SetSize(uint64_t size);

    bool IsOpen() const { return file_ != INVALID_HANDLE_VALUE; }
    const std::wstring& Path() const { return path_; }
    uint32_t LastError() const { return lastError_; }
    uint32_t TaskId() const { return taskId_; }
    uint64_t FileSize() const { return fileSize_; }
    uint32_t PieceLength() const { return pieceLength_; }
    uint32_t PieceCount() const { return pieceCount_; }
    uint32_t BlocksPerPiece() const { return blocksPerPiece_; }
    uint32_t BlockCount() const { return blockCount_; }
    uint32_t BlockFill(uint32_t block) const { return block < fill_.size() ? fill_[block] : 0; }
    bool IsBlockOnDisk(uint32_t block) const { return BlockFill(block) == kBlockOnDisk; }
    bool IsPieceComplete(uint32_t piece) const { return piece < complete_.size() && complete_[piece]; }
    bool IsRefilling(uint32_t block) const { return refill_.count(block) != 0; }
    size_t HashCount() const { return hashes_.size() / 20; }

private:
    uint32_t BlockLength(uint32_t block) const;
    uint32_t PieceBytes(uint32_t piece) const;
    bool RequireOpen();
    void StoreBlock(uint32_t block, uint32_t offset, const uint8_t* bytes, uint32_t length);
    void FinishBlock(uint32_t block, bool write);
    uint32_t WholeBlockRun(uint32_t block, uint32_t bytes) const;
    uint32_t WriteRun(uint32_t block, uint32_t run, const uint8_t* bytes);
    int __check_piece_hash(uint32_t piece);
    void HashWritten(uint32_t block, const uint8_t* bytes);
    int __open_file(const std::wstring& path, bool readOnly);
    bool Seek(uint64_t offset);
    int __write_disk(uint64_t offset, const void* data, uint32_t length);
    int __read_disk(uint64_t offset, void* buffer, uint32_t length);
    void CloseHandleIfOpen();
    void Send(uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3, const void* data = nullptr, uint32_t size = 0);

    uint32_t lastError_ = 0;
    uint32_t taskId_ = 0;
    std::wstring path_;
    uint64_t fileSize_ = 0;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    bool readOnly_ = false;  // opened for seeding (or renamed to the target): never written
    uint32_t pieceLength_ = 0;
    uint32_t pieceCount_ = 0;
    uint32_t blocksPerPiece_ = 0;
    uint32_t blockCount_ = 0;
    uint32_t pieceBitBytes_ = 0;
    uint32_t blockBitBytes_ = 0;
    std::vector<uint8_t> hashes_;         // 20 bytes per piece, in piece order
    std::vector<uint8_t> complete_;       // 1 when every block of the piece is on disk
    std::vector<uint32_t> fill_;          // bytes gathered from the block's start, or kBlockOnDisk
    std::vector<uint8_t*> buffers_;       // 16 KiB while the block is being gathered
    std::set<uint32_t> refill_;           // blocks of a failed piece, rebuilt from their start
    // Pieces whose blocks reached the disk one after another from the piece's first block:
    // the hash of what was written so far, so that the check needs no read of the piece.
    struct WrittenHash
    {
        uint32_t next;  // the block that goes on
        CSha1 sha;
    };
    std::map<uint32_t, WrittenHash> written_;
    std::vector<uint8_t> checkBuffer_;  // the piece read back by a check, kept between checks
    DiskResultSink* sink_ = nullptr;
    WriteCall writeCall_ = ::WriteFile;
    ReadCall readCall_ = ::ReadFile;
};
