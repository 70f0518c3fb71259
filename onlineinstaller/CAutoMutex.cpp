/*
 * Creates the named mutex unless one exists, and closes its handle on destruction.
 */
#include "onlineinstaller/CAutoMutex.h"

#include "onlineinstaller/SystemHelpers.h"

CAutoMutex::CAutoMutex(const wchar_t* name)
{
    if (!MutexExists(name))
        handle_ = ::CreateMutexW(nullptr, TRUE, name);
}

CAutoMutex::~CAutoMutex()
{
    if (handle_)
        ::CloseHandle(handle_);
}
