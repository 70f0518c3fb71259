/*
 * Decides whether a game runs by matching process names against a configured list and then looking
 * at the modules each match has loaded. SetList must supply the list first, since Scan answers 0
 * while it is empty. IsGameRunning is the throttled way in: it passes to Scan, which walks a
 * process snapshot and asks IsListed and then HasGameModule. The throttle's tick is shared by all
 * objects in the process, so a scan through one also delays the others.
 */
#include "onlineinstaller/CGameMode.h"

#include <psapi.h>
#include <shlwapi.h>
#include <tlhelp32.h>

#include <vector>

namespace {

// One remembered tick for the whole process, set by the first call.
bool g_scanTickSet = false;
DWORD g_scanTick = 0;

const wchar_t* const kGameModules[] = {L"d3d8.dll", L"d3d8thk.dll", L"d3d9.dll", L"ddraw.dll", L"ddrawex.dll"};

} // namespace

// The list is lower-cased here and the key in IsListed, so the plain find there ignores case. Null
// clears the list.
void CGameMode::SetList(const wchar_t* list)
{
    list_ = list ? list : L"";
    if (!list_.empty())
        ::CharLowerBuffW(&list_[0], DWORD(list_.size()));
}

// Cuts the name at its first dot and looks for it between commas: "Game.v2.exe" becomes ",game,".
// The commas prevent a match inside a longer name such as "mygame", and they mean the list needs
// one at both ends too.
int CGameMode::IsListed(const wchar_t* processFileName) const
{
    if (!processFileName || list_.empty())
        return 0;
    std::wstring name(processFileName);
    size_t dot = name.find(L'.');
    if (dot != std::wstring::npos)
        name.resize(dot);
    std::wstring key = L"," + name + L",";
    if (!key.empty())
        ::CharLowerBuffW(&key[0], DWORD(key.size()));
    return list_.find(key) != std::wstring::npos;
}

int CGameMode::HasGameModule(DWORD processId)
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (!process)
        return 1;
    std::vector<HMODULE> modules(1024);
    DWORD needed = 0;
    int found = 0;
    if (::EnumProcessModules(process, modules.data(), DWORD(modules.size() * sizeof(HMODULE)), &needed)) {
        // needed can report more modules than the buffer holds, so the count is capped at the 1024
        // entries that were really filled.
        size_t count = std::min<size_t>(needed / sizeof(HMODULE), modules.size());
        for (size_t i = 0; i < count && !found; ++i) {
            wchar_t path[MAX_PATH + 1] = {};
            if (!::GetModuleFileNameExW(process, modules[i], path, MAX_PATH))
                continue;
            if (!::PathFileExistsW(path))
                continue;
            const wchar_t* file = ::PathFindFileNameW(path);
            for (const wchar_t* module : kGameModules) {
                if (lstrcmpiW(file, module) == 0) {
                    found = 1;
                    break;
                }
            }
        }
    }
    ::CloseHandle(process);
    return found;
}

int CGameMode::Scan() const
{
    if (list_.empty())
        return 0;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    int game = 0;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !game; more = ::Process32NextW(snapshot, &entry)) {
        // The cheap name test runs first, so only listed processes are opened and have their
        // modules read.
        if (IsListed(entry.szExeFile) && HasGameModule(entry.th32ProcessID))
            game = 1;
    }
    ::CloseHandle(snapshot);
    return game;
}

int CGameMode::IsGameRunning()
{
    DWORD now = ::GetTickCount();
    if (!g_scanTickSet) {
        g_scanTickSet = true;
        g_scanTick = now;
    }
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x2700 it
    // is 10240, so a scan is due. On the first call it is 0.
    if (now - g_scanTick < 10000)
        return 0;
    g_scanTick = now;
    return Scan();
}
