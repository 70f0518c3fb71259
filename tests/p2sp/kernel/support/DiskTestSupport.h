// Helpers of the disk thread's tests: a sink that records result messages, scratch folders
// and file contents.
#pragma once

#include "p2sp/kernel/CDiskFile.h"
#include "p2sp/kernel/KernelMsg.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

// One recorded result. It is either a whole Send call or, for a piece message with data, a single
// piece result cut out of it; then p1, p2 and p3 hold piece, good and error, and data stays empty.
struct RecordedMsg
{
    uint32_t taskId;
    uint32_t type;
    uint64_t p1, p2, p3;
    std::vector<uint8_t> data;
};

// Send may run on a different thread from the one that calls Take or WaitFor, so lock_ guards both
// msgs_ and sends_, and event_ wakes the waiter.
class RecordingSink : public DiskResultSink
{
public:
    RecordingSink()
    {
        InitializeCriticalSection(&lock_);
        // Auto-reset: several sends before one wait leave a single signal, so a waiter has to
        // drain the whole list instead of counting signals.
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~RecordingSink()
    {
        CloseHandle(event_);
        DeleteCriticalSection(&lock_);
    }

    int Send(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3, const void* data,
             uint32_t size) override
    {
        // The payload is copied before the lock is taken, so the record does not depend on the
        // sender's buffer and the lock is held only briefly.
        RecordedMsg msg{taskId, type, p1, p2, p3, {}};
        if (data && size)
            msg.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        EnterCriticalSection(&lock_);
        ++sends_;
        if (type == KMSG_PIECE_FINISHED && data) {
            // Piece results sent together are recorded one by one, as the task handles them.
            for (size_t at = 0; at + sizeof(PieceResult) <= size; at += sizeof(PieceResult)) {
                PieceResult r;
                // Copied out because nothing promises that data is aligned for a PieceResult.
                memcpy(&r, static_cast<const uint8_t*>(data) + at, sizeof r);
                msgs_.push_back(RecordedMsg{taskId, type, r.piece, r.good, r.error, {}});
            }
        } else {
            msgs_.push_back(std::move(msg));
        }
        LeaveCriticalSection(&lock_);
        SetEvent(event_);
        return 1;
    }

    std::vector<RecordedMsg> Take()
    {
        EnterCriticalSection(&lock_);
        std::vector<RecordedMsg> out;
        // The swap empties msgs_ under the lock, so a message is handed out once only.
        out.swap(msgs_);
        LeaveCriticalSection(&lock_);
        return out;
    }

    // Waits (bounded) until a message of the type has arrived; takes everything recorded.
    bool WaitFor(uint32_t type, std::vector<RecordedMsg>& out, DWORD timeoutMs = 10000)
    {
        // Unsigned subtraction of tick counts stays right when GetTickCount wraps round to zero.
        DWORD start = GetTickCount();
        for (;;) {
            for (RecordedMsg& m : Take())
                out.push_back(std::move(m));
            // The search covers all of out, including what the caller left there from before. To
            // wait for a new message of the same type, pass an empty vector.
            for (const RecordedMsg& m : out)
                if (m.type == type)
                    return true;
            DWORD spent = GetTickCount() - start;
            if (spent >= timeoutMs)
                return false;
            // Sleeps in slices of at most 50 ms and never past the limit: with 10000 ms allowed
            // and 9980 spent it waits 20.
            WaitForSingleObject(event_, timeoutMs - spent < 50 ? timeoutMs - spent : 50);
        }
    }

    // How many messages were sent (a message with several piece results counts once).
    long Sends()
    {
        EnterCriticalSection(&lock_);
        long n = sends_;
        LeaveCriticalSection(&lock_);
        return n;
    }

private:
    CRITICAL_SECTION lock_;
    HANDLE event_;
    std::vector<RecordedMsg> msgs_;
    long sends_ = 0;
};

// A fresh folder under the temporary folder, removed with its files at the end.
class ScratchDir
{
public:
    // The path is the temp folder, tag, process id and a running number, so two folders of one
    // process differ. It ends in a backslash, which lets operator/ simply append a file name.
    explicit ScratchDir(const wchar_t* tag)
    {
        static int counter = 0;
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        path_ = std::wstring(temp) + L"kyv_" + tag + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                std::to_wstring(++counter) + L"\\";
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~ScratchDir()
    {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((path_ + L"*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                // Only files directly in the folder are deleted. RemoveDirectoryW needs an empty
                // folder, so tests should not leave subfolders here.
                if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                    // DeleteFileW refuses read-only files, so the attribute is cleared first.
                    SetFileAttributesW((path_ + data.cFileName).c_str(), FILE_ATTRIBUTE_NORMAL);
                    DeleteFileW((path_ + data.cFileName).c_str());
                }
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        RemoveDirectoryW(path_.c_str());
    }
    const std::wstring& Path() const { return path_; }
    std::wstring operator/(const std::wstring& name) const { return path_ + name; }

private:
    std::wstring path_;
};

// The same seed gives the same bytes on every run, since the output of mt19937 is fixed by the
// standard.
inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(gen());
    return out;
}

inline bool ReadWholeFile(const std::wstring& path, std::vector<uint8_t>& out)
{
    // Sharing read, write and delete allows reading a file that the code under test still holds
    // open.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size;
    GetFileSizeEx(h, &size);
    out.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    // An empty file succeeds without a read, and a short read counts as failure.
    bool ok = out.empty() || (ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &read, nullptr) && read == out.size());
    CloseHandle(h);
    return ok;
}

inline bool WriteWholeFile(const std::wstring& path, const void* data, size_t size)
{
    // Replaces existing contents; with size 0 it leaves an empty file and data is not touched.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool ok = size == 0 || (WriteFile(h, data, static_cast<DWORD>(size), &written, nullptr) && written == size);
    CloseHandle(h);
    return ok;
}

// Also true for a folder.
inline bool FileExists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}
