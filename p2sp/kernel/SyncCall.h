// Completion record of a synchronous engine call, shared by the caller and the handler on
// TaskScheduler. The handler writes only into the record, never into the caller's memory, so
// a caller that gave up after its time-out is safe from a late answer; whichever side lets go
// last frees the record.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

class SyncCall
{
public:
    // A new record held by two sides: the caller and the message.
    static SyncCall* Create(int32_t failureValue);

    void Release();

    // Handler side: the result (and the output buffer, already written) is complete.
    void Complete(int32_t result);

    // Caller side: waits at most timeoutMs; true when the handler answered in time.
    bool Wait(DWORD timeoutMs);

    int32_t Result() const { return result_; }

    // Inputs copied from the caller and the output area the handler fills.
    std::wstring text1;
    std::wstring text2;
    uintptr_t value = 0;
    std::vector<uint8_t> buffer;

private:
    SyncCall() = default;
    ~SyncCall();

    HANDLE event_ = nullptr;
    volatile long refs_ = 2;
    int32_t result_ = 0;
};
