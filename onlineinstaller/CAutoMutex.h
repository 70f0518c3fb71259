// A named mutex taken for as long as the object lives: the per-product lock that keeps two
// installer processes from installing one product at the same time.
#pragma once

#include <windows.h>

class CAutoMutex
{
public:
    // Takes the lock when no mutex of that name exists yet.
    explicit CAutoMutex(const wchar_t* name);
    virtual ~CAutoMutex();
    CAutoMutex(const CAutoMutex&) = delete;
    CAutoMutex& operator=(const CAutoMutex&) = delete;

    bool IsHeld() const { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};
