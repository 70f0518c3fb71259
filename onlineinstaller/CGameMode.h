// Whether a game is running: a process named in the configuration's game list that has a
// Direct3D or DirectDraw module loaded. Asked at most once per 10 s.
#pragma once

#include <windows.h>

#include <string>

class CGameMode
{
public:
    CGameMode() = default;
    virtual ~CGameMode() {}

    // The list: process names without extension, each between commas; kept lower-cased.
    void SetList(const wchar_t* list);
    const std::wstring& GetList() const { return list_; }

    // 1 when a game runs. The first call and every call within 10000 ms of the last scan
    // answer 0 without scanning.
    int IsGameRunning();

    int IsListed(const wchar_t* processFileName) const;
    // 1 when the process has one of the game modules loaded or cannot be opened.
    static int HasGameModule(DWORD processId);
    // One scan of the running processes, without the throttle.
    int Scan() const;

private:
    std::wstring list_;
};
