/*
 * Keeps one task's file on disk as blocks grouped into pieces, checks the pieces by SHA-1 and
 * reports outcomes as messages to a sink. Open comes first, since the other commands only report a
 * failure while no file is open. Write sends whole blocks straight to the disk and gathers partial
 * ones in memory; both paths meet in FinishBlock, which reports a piece once its last block is
 * down. Bytes are hashed as they are written, so a piece that arrives in order need not be read
 * back. There is no lock: the commands share one handle position and lastError_, and must run on
 * one thread.
 */
#include "p2sp/kernel/CDiskFile.h"

#include "base/CSha1.h"
#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/DiskScheduler.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelMsg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

class TaskMgrSink : public DiskResultSink
{
public:
    int Send(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3, const void* data,
             uint32_t size) override
    {
        return g_TaskMgr.SendMsg(taskId, type, p1, p2, p3, data, size);
    }
    // SendMsgBlock takes p3 last, behind the block and its size, so the arguments change order
    // here.
    int SendBlock(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3, void* block,
                  uint32_t size) override
    {
        return g_TaskMgr.SendMsgBlock(taskId, type, p1, p2, block, size, p3);
    }
};

TaskMgrSink g_TaskMgrSink;

using SetFileValidDataFn = BOOL(WINAPI*)(HANDLE, LONGLONG);

} // namespace

// One sink without state serves every caller; it lives as long as the program, so nobody may
// delete it.
DiskResultSink* TaskMgrDiskSink()
{
    return &g_TaskMgrSink;
}

// Derives the block and piece layout from the file size, which must therefore be known up front. A
// size of 0 is logged and leaves the block and piece arrays empty.
CDiskFile::CDiskFile(uint32_t taskId, uint64_t fileSize, DiskResultSink* sink)
    : taskId_(taskId), fileSize_(fileSize), sink_(sink)
{
    if (fileSize == 0) {
        g_EngineLog.Error(L"[CDiskFile::CDiskFile] zero file length");
        return;
    }
    pieceLength_ = GetPieceLength(static_cast<uint32_t>(fileSize));
    // Rounded up, so a short tail counts as a piece: 2.5 piece lengths make 3 pieces.
    pieceCount_ = static_cast<uint32_t>((fileSize + pieceLength_ - 1) / pieceLength_);
    // Piece and block numbers are converted with this factor, which holds only if a piece is a
    // whole number of blocks.
    blocksPerPiece_ = pieceLength_ / kBlockSize;
    blockCount_ = static_cast<uint32_t>((fileSize + kBlockSize - 1) / kBlockSize);
    pieceBitBytes_ = (pieceCount_ + 7) / 8;
    blockBitBytes_ = (blockCount_ + 7) / 8;
    complete_.assign(pieceCount_, 0);
    // fill_ counts the bytes gathered from a block's start, or holds kBlockOnDisk once the block
    // is written; buffers_ holds memory only for blocks gathered in parts.
    fill_.assign(blockCount_, 0);
    buffers_.assign(blockCount_, nullptr);
}

// Partly gathered blocks are dropped, not written, and no message is sent for them.
CDiskFile::~CDiskFile()
{
    CloseHandleIfOpen();
    for (uint8_t*& buffer : buffers_) {
        std::free(buffer);
        buffer = nullptr;
    }
    buffers_.clear();
    fill_.clear();
    complete_.clear();
    hashes_.clear();
    refill_.clear();
}

void CDiskFile::CloseHandleIfOpen()
{
    if (file_ != INVALID_HANDLE_VALUE) {
        CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }
}

void CDiskFile::Send(uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3, const void* data, uint32_t size)
{
    if (sink_)
        sink_->Send(taskId_, type, p1, p2, p3, data, size);
}

// The last block may be shorter, and one past the end has length 0. With blocks of size B and a
// file of 2.5 B, block 2 gives B / 2 and block 3 gives 0. The 64-bit product keeps the start right
// beyond 4 GiB.
uint32_t CDiskFile::BlockLength(uint32_t block) const
{
    uint64_t start = uint64_t(block) * kBlockSize;
    if (start >= fileSize_)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(kBlockSize, fileSize_ - start));
}

uint32_t CDiskFile::PieceBytes(uint32_t piece) const
{
    uint64_t start = uint64_t(piece) * pieceLength_;
    if (start >= fileSize_)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(pieceLength_, fileSize_ - start));
}

// With no file open, the command ends in a KMSG_DISK_FAILURE that carries the last error, so the
// caller just returns.
bool CDiskFile::RequireOpen()
{
    if (IsOpen())
        return true;
    Send(KMSG_DISK_FAILURE, 0, 0, lastError_);
    return false;
}

// Ends in KMSG_FILE_OPENED whether or not it worked. For seeding, the file must have exactly the
// given size, and its blocks are then marked as on disk without being read; a download file is
// created if needed and brought to size.
void CDiskFile::Open(const std::wstring& path, uint64_t size, bool readOnly)
{
    int result = 0;
    if (__open_file(path, readOnly)) {
        if (readOnly) {
            // A seeding file is served as it is: it is never created or resized here, and one
            // of another length is not the file the task knows.
            LARGE_INTEGER current;
            if (!GetFileSizeEx(file_, &current)) {
                lastError_ = GetLastError();
                CloseHandleIfOpen();
            } else if (uint64_t(current.QuadPart) != size) {
                lastError_ = ERROR_FILE_INVALID;
                g_EngineLog.Error(L"[CDiskFile::__open_file] create file(%s) fail! error code is %d", path.c_str(),
                                  static_cast<int>(lastError_));
                CloseHandleIfOpen();
            } else {
                // It is whole: every block is on disk and every piece can be checked.
                for (uint32_t b = 0; b < blockCount_; ++b) {
                    std::free(buffers_[b]);
                    buffers_[b] = nullptr;
                    fill_[b] = kBlockOnDisk;
                }
                complete_.assign(pieceCount_, 1);
                refill_.clear();
                result = 1;
            }
        } else {
            DWORD error = SetSize(size);
            if (error == 0)
                result = 1;
            else
                lastError_ = error;
        }
    }
    // lastError_ keeps the latest failure and is not cleared by a success, so result alone tells
    // how it went.
    Send(KMSG_FILE_OPENED, result, lastError_, 0);
}

// A seeding file must exist, and others may rename or delete it while it is open. A download file
// is created when missing, keeps the content it has, and can only be read by others meanwhile.
int CDiskFile::__open_file(const std::wstring& path, bool readOnly)
{
    HANDLE h;
    if (readOnly)
        h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    else
        h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        lastError_ = GetLastError();
        g_EngineLog.Error(L"[CDiskFile::__open_file] create file(%s) fail! error code is %d", path.c_str(),
                          static_cast<int>(lastError_));
        return 0;
    }
    // The new handle is already valid here, so a failed open leaves the current handle, path and
    // mode in use.
    CloseHandleIfOpen();
    file_ = h;
    path_ = path;
    readOnly_ = readOnly;
    return 1;
}

// Returns 0 on success and also when there is nothing to do (no open file, size 0, or the right
// size already); otherwise a nonzero error code, with the handle closed.
DWORD CDiskFile::SetSize(uint64_t size)
{
    if (!IsOpen() || size == 0)
        return 0;
    LARGE_INTEGER current;
    if (GetFileSizeEx(file_, &current) && uint64_t(current.QuadPart) == size)
        return 0;
    LARGE_INTEGER target;
    target.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(file_, target, nullptr, FILE_BEGIN) || !SetEndOfFile(file_)) {
        DWORD error = GetLastError();
        CloseHandleIfOpen();
        // 0 would read as success, so a missing code becomes a write fault.
        return error ? error : ERROR_WRITE_FAULT;
    }
    // Without this the system fills the gap with zeroes when a write lands far into the new space,
    // which can take long. The call needs a special privilege, so a failure is only logged: the
    // file already has its size.
    if (g_DiskValidDataEnabled) {
        auto fn = reinterpret_cast<SetFileValidDataFn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"Kernel32.dll"), "SetFileValidData")));
        if (!fn || !fn(file_, static_cast<LONGLONG>(size)))
            g_EngineLog.Debug(L"[DiskFile] set file valid data failed file:%s %d", path_.c_str(),
                              static_cast<int>(fn ? GetLastError() : ERROR_PROC_NOT_FOUND));
    }
    return 0;
}

void CDiskFile::SetPieceHashes(const uint8_t* data, uint32_t size)
{
    if (!RequireOpen())
        return;
    // A SHA-1 digest has 20 bytes, so 3 pieces need exactly 60; a set of another size is dropped
    // and the hashes in place stay.
    if (!data || pieceCount_ == 0 || size != uint64_t(pieceCount_) * 20)
        return;
    // One set of hashes per file: a second set replaces the first rather than piling up
    // behind it, so that piece i always has hash i.
    hashes_.assign(data, data + size);
    // A file opened for seeding is checked by its task one piece at a time (CheckPiece): a
    // whole file in one command would hold the disk thread for as long as it takes to read.
    if (readOnly_)
        return;
    // Pieces finished before the first hashes came were reported as good unchecked. They are
    // checked now, and just a failure is reported, as a further KMSG_PIECE_FINISHED with result 0.
    for (uint32_t piece = 0; piece < pieceCount_; ++piece) {
        if (complete_[piece] && !__check_piece_hash(piece))
            Send(KMSG_PIECE_FINISHED, piece, 0, lastError_);
    }
}

// Splits the bytes at block borders: whole blocks go out in runs, a partial head or tail goes to
// StoreBlock. With blocks of size B in a large new file, offset B / 2 and length 3 B give half a
// block, a run of two blocks and another half.
void CDiskFile::Write(uint64_t offset, const uint8_t* data, uint32_t length)
{
    if (!RequireOpen())
        return;
    // Comparing with fileSize_ - offset avoids a sum that could wrap for a huge offset; a range
    // that leaves the file is dropped whole.
    if (!data || length == 0 || offset > fileSize_ || length > fileSize_ - offset)
        return;
    uint32_t first = static_cast<uint32_t>(offset / kBlockSize);
    uint32_t last = static_cast<uint32_t>((offset + length - 1) / kBlockSize);
    // Data whose blocks are all on disk is dropped here, so a duplicate costs no write.
    bool anyOpen = false;
    for (uint32_t b = first; b <= last && !anyOpen; ++b)
        anyOpen = fill_[b] != kBlockOnDisk;
    if (!anyOpen)
        return;
    uint64_t pos = offset;
    uint32_t left = length;
    const uint8_t* bytes = data;
    while (left > 0) {
        uint32_t block = static_cast<uint32_t>(pos / kBlockSize);
        uint32_t within = static_cast<uint32_t>(pos % kBlockSize);
        uint32_t run = within == 0 ? WholeBlockRun(block, left) : 0;
        if (run > 0) {
            // WriteRun returns the byte count even when the write failed, so the loop moves on to
            // the next block.
            uint32_t runBytes = WriteRun(block, run, bytes);
            pos += runBytes;
            bytes += runBytes;
            left -= runBytes;
            continue;
        }
        uint32_t part = std::min(left, kBlockSize - within);
        StoreBlock(block, within, bytes, part);
        pos += part;
        bytes += part;
        left -= part;
    }
}

// How many blocks from block on the bytes cover whole, none of them on disk or being rebuilt
// after a failed check: they go to the disk in one write.
uint32_t CDiskFile::WholeBlockRun(uint32_t block, uint32_t bytes) const
{
    // The bytes are used up block by block, so the short last block of the file still counts as
    // whole when all its bytes are there. Blocks in refill_ are left to StoreBlock, which clears
    // their mark.
    uint32_t run = 0;
    while (block + run < blockCount_) {
        uint32_t b = block + run;
        uint32_t length = BlockLength(b);
        if (bytes < length || fill_[b] == kBlockOnDisk || refill_.count(b))
            break;
        bytes -= length;
        ++run;
    }
    return run;
}

uint32_t CDiskFile::WriteRun(uint32_t block, uint32_t run, const uint8_t* bytes)
{
    uint32_t total = 0;
    for (uint32_t b = block; b < block + run; ++b)
        total += BlockLength(b);
    if (!__write_disk(uint64_t(block) * kBlockSize, bytes, total)) {
        // Each block of the run is reported by its number and stays open, so it can be written
        // again.
        for (uint32_t b = block; b < block + run; ++b)
            Send(KMSG_DISK_FAILURE, b, 0, lastError_);
        return total;
    }
    const uint8_t* at = bytes;
    for (uint32_t b = block; b < block + run; ++b) {
        // Hashing must come before FinishBlock, which may complete the piece and take the finished
        // digest.
        HashWritten(b, at);
        at += BlockLength(b);
        FinishBlock(b, false);
    }
    return total;
}

void CDiskFile::StoreBlock(uint32_t block, uint32_t offset, const uint8_t* bytes, uint32_t length)
{
    if (block >= blockCount_ || fill_[block] == kBlockOnDisk)
        return;
    uint32_t blockLength = BlockLength(block);
    if (offset + length > blockLength)
        return;
    if (refill_.count(block)) {
        // A block of a failed piece is rebuilt from its start only; what was gathered before
        // the check failed is stale.
        if (offset != 0)
            return;
        refill_.erase(block);
        fill_[block] = 0;
        std::free(buffers_[block]);
        buffers_[block] = nullptr;
    }
    // A whole block skips the buffer; FinishBlock then frees any part gathered earlier.
    if (offset == 0 && length == blockLength) {
        if (!__write_disk(uint64_t(block) * kBlockSize, bytes, length)) {
            Send(KMSG_DISK_FAILURE, block, 0, lastError_);
            return;
        }
        HashWritten(block, bytes);
        FinishBlock(block, false);
        return;
    }
    if (!buffers_[block]) {
        buffers_[block] = static_cast<uint8_t*>(std::malloc(kBlockSize));
        if (!buffers_[block]) {
            lastError_ = ERROR_NOT_ENOUGH_MEMORY;
            Send(KMSG_DISK_FAILURE, block, 0, lastError_);
            return;
        }
        fill_[block] = 0;
    }
    // Bytes are gathered without gaps up to fill. With fill = 300 in a block of more than 400
    // bytes, a part at 200 of length 200 overwrites the overlap and moves fill to 400; one at 100
    // of length 200 brings nothing new, and one at 350 is dropped.
    uint32_t& fill = fill_[block];
    if (fill >= offset + length)
        return;  // already gathered
    if (offset > fill)
        return;  // not contiguous with what is gathered: never leave a hole in the block
    memcpy(buffers_[block] + offset, bytes, length);
    fill = offset + length;
    if (fill == blockLength)
        FinishBlock(block, true);
}

// write is true for a block gathered in buffers_, and false when the caller has already written
// and hashed it. The piece is reported once none of its blocks is open.
void CDiskFile::FinishBlock(uint32_t block, bool write)
{
    if (write) {
        if (!__write_disk(uint64_t(block) * kBlockSize, buffers_[block], BlockLength(block))) {
            // The gathered bytes are given up, so the block must be sent anew from its start.
            fill_[block] = 0;
            std::free(buffers_[block]);
            buffers_[block] = nullptr;
            Send(KMSG_DISK_FAILURE, block, 0, lastError_);
            return;
        }
        HashWritten(block, buffers_[block]);
    }
    fill_[block] = kBlockOnDisk;
    std::free(buffers_[block]);
    buffers_[block] = nullptr;
    uint32_t piece = block / blocksPerPiece_;
    uint32_t begin = piece * blocksPerPiece_;
    // The last piece may have fewer blocks: with 4 blocks to a piece and 10 in the file, block 9
    // gives piece 2, begin 8 and end 10.
    uint32_t end = std::min(begin + blocksPerPiece_, blockCount_);
    for (uint32_t b = begin; b < end; ++b)
        if (fill_[b] != kBlockOnDisk)
            return;
    complete_[piece] = 1;
    // Without hashes the piece passes unchecked; SetPieceHashes checks it later.
    int result = hashes_.empty() ? 1 : __check_piece_hash(piece);
    Send(KMSG_PIECE_FINISHED, piece, result, lastError_);
}

// Returns 1 only when the digest matches. The digest comes from the running hash in written_ if
// that covers the whole piece, else from reading the piece back. Just a mismatch reopens the
// piece: when memory or the read fails, the result is 0 too, but the piece stays complete and can
// be checked again.
int CDiskFile::__check_piece_hash(uint32_t piece)
{
    if (hashes_.empty() || piece >= HashCount() || piece >= pieceCount_ || !complete_[piece])
        return 0;
    uint32_t begin = piece * blocksPerPiece_;
    uint32_t end = std::min(begin + blocksPerPiece_, blockCount_);
    uint8_t digest[20];
    auto it = written_.find(piece);
    if (it != written_.end() && it->second.next == end) {
        // Every block went to the disk in order: the hash of the bytes written.
        it->second.sha.Final(digest);
        // Final ends the running hash, so it serves one check; a later one reads the disk.
        written_.erase(it);
    } else {
        if (it != written_.end())
            written_.erase(it);
        uint32_t bytes = PieceBytes(piece);
        try {
            // The buffer grows to the largest piece checked and is kept, so it is not allocated
            // anew for each check.
            if (checkBuffer_.size() < bytes)
                checkBuffer_.resize(bytes);
        } catch (const std::bad_alloc&) {
            lastError_ = ERROR_NOT_ENOUGH_MEMORY;
            return 0;
        }
        if (!__read_disk(uint64_t(piece) * pieceLength_, checkBuffer_.data(), bytes))
            return 0;
        CSha1::Hash(checkBuffer_.data(), bytes, digest);
    }
    if (memcmp(digest, &hashes_[size_t(piece) * 20], 20) == 0)
        return 1;
    g_EngineLog.Warn(L"[__check_piece_hash] id:%d, piece:%d", taskId_, piece);
    // The digest does not tell which block is bad, so the whole piece is reopened; the refill_
    // mark makes each block start again at offset 0.
    complete_[piece] = 0;
    for (uint32_t b = begin; b < end; ++b) {
        fill_[b] = 0;
        std::free(buffers_[b]);
        buffers_[b] = nullptr;
        refill_.insert(b);
    }
    return 0;
}

// Feeds the blocks of a piece into a running SHA-1, which works only in order. In a piece that
// starts at block 4, block 4 sets next to 5; if block 6 follows, the entry is dropped, and block 5
// finds none when it comes.
void CDiskFile::HashWritten(uint32_t block, const uint8_t* bytes)
{
    if (hashes_.empty() || blocksPerPiece_ == 0)
        return;
    const uint32_t piece = block / blocksPerPiece_;
    auto it = written_.find(piece);
    if (block == piece * blocksPerPiece_) {
        // A piece's first block begins its hash (again, for a piece fetched anew).
        it = written_.emplace(piece, WrittenHash{block, CSha1()}).first;
        // emplace leaves an existing entry as it is, so a piece begun before needs these two lines
        // to start over.
        it->second.next = block;
        it->second.sha.Reset();
    }
    if (it == written_.end())
        return;
    if (it->second.next != block) {
        written_.erase(it);  // out of order: the check reads the piece back
        return;
    }
    it->second.sha.Update(bytes, BlockLength(block));
    it->second.next = block + 1;
}

void CDiskFile::CheckPiece(uint32_t piece)
{
    if (!RequireOpen())
        return;
    Send(KMSG_PIECE_FINISHED, piece, __check_piece_hash(piece), lastError_);
}

// requester is never dereferenced: it goes back as a number together with the offset, so the
// receiver can match the reply. In KMSG_READ_DONE the third value is 1 when data comes with it and
// 0 on failure.
void CDiskFile::Read(uint64_t offset, void* requester, uint32_t length)
{
    if (!RequireOpen())
        return;
    uint64_t value = reinterpret_cast<uintptr_t>(requester);
    // One block, or one whole piece (read once for all the requests of a seeding task).
    const bool wholePiece = pieceLength_ && offset % pieceLength_ == 0 && offset < fileSize_ &&
                            length == std::min<uint64_t>(pieceLength_, fileSize_ - offset);
    if (offset >= fileSize_ || length == 0 || (length > kBlockSize && !wholePiece)) {
        Send(KMSG_READ_DONE, value, offset, 0);
        return;
    }
    // A block that runs past the end of the file is still answered at the length asked for, with
    // zeroes behind the data: in a file of 100 bytes, offset 90 and length 20 read 10 bytes and
    // send 20.
    uint32_t onDisk = static_cast<uint32_t>(std::min<uint64_t>(length, fileSize_ - offset));
    if (length > kBlockSize) {
        // A whole piece is read straight into the message's block, over all of its bytes (no
        // zeroes first), and handed over without a copy.
        void* piece = KernelAlloc(length);
        if (!piece) {
            lastError_ = ERROR_NOT_ENOUGH_MEMORY;
            Send(KMSG_READ_DONE, value, offset, 0);
            return;
        }
        if (!__read_disk(offset, piece, onDisk)) {
            KernelFree(piece);
            Send(KMSG_READ_DONE, value, offset, 0);
            return;
        }
        // The memory is handed over with SendBlock and must not be touched after it; without a
        // sink it has to be freed here.
        if (sink_)
            sink_->SendBlock(taskId_, KMSG_READ_DONE, value, offset, 1, piece, length);
        else
            KernelFree(piece);
        return;
    }
    uint8_t block[kBlockSize];
    memset(block, 0, sizeof block);
    if (!__read_disk(offset, block, onDisk)) {
        Send(KMSG_READ_DONE, value, offset, 0);
        return;
    }
    Send(KMSG_READ_DONE, value, offset, 1, block, length);
}

// The expected value is the SHA-1 of the piece digests joined together, not of the file's bytes: 3
// pieces give 60 bytes to hash. The digests are computed afresh from the disk, not taken from
// hashes_, and the whole file is read within this call. Text that HexToHash rejects or a failed
// read gives result 0.
void CDiskFile::CheckFile(const wchar_t* hexText, size_t chars)
{
    if (!RequireOpen())
        return;
    int result = 0;
    uint8_t expected[20];
    // Takes at most 40 characters, the length of a SHA-1 in hex. The copy ends in a zero, which
    // hexText itself need not have.
    std::wstring text = hexText ? std::wstring(hexText, std::min<size_t>(chars, 40)) : std::wstring();
    if (pieceCount_ > 0 && HexToHash(text.c_str(), expected)) {
        std::vector<uint8_t> hashes(size_t(pieceCount_) * 20);
        std::vector<uint8_t> buffer;
        bool ok = true;
        try {
            buffer.resize(pieceLength_);
        } catch (const std::bad_alloc&) {
            lastError_ = ERROR_NOT_ENOUGH_MEMORY;
            ok = false;
        }
        for (uint32_t piece = 0; ok && piece < pieceCount_; ++piece) {
            uint32_t bytes = PieceBytes(piece);
            ok = __read_disk(uint64_t(piece) * pieceLength_, buffer.data(), bytes) != 0;
            if (ok)
                CSha1::Hash(buffer.data(), bytes, &hashes[size_t(piece) * 20]);
        }
        if (ok) {
            uint8_t digest[20];
            CSha1::Hash(hashes.data(), hashes.size(), digest);
            result = memcmp(digest, expected, 20) == 0 ? 1 : 0;
        }
    }
    Send(KMSG_WHOLE_FILE_CHECK, result, lastError_, 0);
}

// Makes room at the target, moves the file there and reopens it read-only, so writing ends with a
// successful rename. The result is 1 only if the reopening worked as well.
void CDiskFile::RenameFile(const std::wstring& target)
{
    if (!RequireOpen())
        return;
    int result = 0;
    bool clear = GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES;
    // An existing target is deleted or, if that fails, moved aside under its name with the tick
    // count added.
    if (!clear && !DeleteFileW(target.c_str())) {
        wchar_t aside[MAX_PATH + 32];
        _snwprintf(aside, sizeof aside / sizeof aside[0], L"%ls.%u", target.c_str(),
                   static_cast<unsigned>(GetTickCount()));
        // _snwprintf writes no final zero when the text fills the buffer.
        aside[sizeof aside / sizeof aside[0] - 1] = 0;
        clear = MoveFileW(target.c_str(), aside) != 0;
    } else {
        clear = true;
    }
    if (!clear) {
        lastError_ = GetLastError();
        g_EngineLog.Error(L"[CDiskFile::RenameFile] file(%s) already exist", target.c_str());
    } else {
        // A download handle does not share the file for deletion, so the move would fail while it
        // is open.
        CloseHandleIfOpen();
        if (MoveFileW(path_.c_str(), target.c_str())) {
            // The file lives under its new name from now on, whether or not it reopens.
            path_ = target;
            result = __open_file(target, true);
        } else {
            lastError_ = GetLastError();
            g_EngineLog.Error(L"[CDiskFile::RenameFile] MoveFile fail, error code is %d", static_cast<int>(lastError_));
            // Keep the download file usable under its old name.
            __open_file(path_, false);
        }
    }
    Send(KMSG_RENAMED, result, lastError_, 0);
}

bool CDiskFile::Seek(uint64_t offset)
{
    LARGE_INTEGER target;
    target.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file_, target, nullptr, FILE_BEGIN) != 0;
}

int CDiskFile::__write_disk(uint64_t offset, const void* data, uint32_t length)
{
    // A seek, then a plain write: a write that carries its offset in an OVERLAPPED also posts
    // a completion record (under Wine a round trip to the server for every block), and only
    // this thread moves the handle's position.
    if (!Seek(offset)) {
        lastError_ = GetLastError();
        // The code goes out in messages as the reason, so a failure must not leave it at 0.
        if (lastError_ == 0)
            lastError_ = ERROR_NEGATIVE_SEEK;
        g_EngineLog.Error(L"[CDiskFile::__write_disk] SetFilePointer fail, error code is %d", static_cast<int>(lastError_));
        return 0;
    }
    DWORD written = 0;
    // Called through a pointer with the parameters of WriteFile; it writes at the position Seek
    // has just set.
    BOOL ok = writeCall_(file_, data, length, &written, nullptr);
    if (!ok || written != length) {
        // A short write (a full disk, a quota) is a failure: the block is not on disk.
        lastError_ = ok ? ERROR_DISK_FULL : GetLastError();
        if (lastError_ == 0)
            lastError_ = ERROR_WRITE_FAULT;
        g_EngineLog.Error(L"[CDiskFile::__write_disk] WriteFile fail, error code is %d", static_cast<int>(lastError_));
        return 0;
    }
    return 1;
}

// The range must lie inside the file, since a short read counts as a failure. Callers therefore
// trim the length first, with PieceBytes or against fileSize_.
int CDiskFile::__read_disk(uint64_t offset, void* buffer, uint32_t length)
{
    if (!Seek(offset)) {
        lastError_ = GetLastError();
        if (lastError_ == 0)
            lastError_ = ERROR_NEGATIVE_SEEK;
        g_EngineLog.Error(L"[CDiskFile::__read_disk] SetFilePointer fail, error code is %d", static_cast<int>(lastError_));
        return 0;
    }
    DWORD read = 0;
    BOOL ok = readCall_(file_, buffer, length, &read, nullptr);
    if (!ok || read != length) {
        // Every byte asked for lies inside the file: fewer means the file was cut behind us.
        lastError_ = ok ? ERROR_HANDLE_EOF : GetLastError();
        if (lastError_ == 0)
            lastError_ = ERROR_HANDLE_EOF;
        g_EngineLog.Error(L"[CDiskFile::__read_disk] ReadFile fail, error code is %d", static_cast<int>(lastError_));
        return 0;
    }
    return 1;
}
