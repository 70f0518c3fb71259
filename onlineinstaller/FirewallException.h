// The installer's own entry among the Windows Firewall's authorised applications of the
// current profile: added at start-up, taken away again at exit.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

// Creates a firewall object by its ProgID ("HNetCfg.FwMgr", "HNetCfg.FwAuthorizedApplication")
// for the interface asked; tests give fakes.
using FirewallObjectFactory = std::function<HRESULT(const wchar_t* progId, REFIID iid, void** object)>;
void SetFirewallObjectFactory(FirewallObjectFactory factory);

// The entry of `path` as it stood before the installer changed it.
struct FirewallEntryRecord
{
    std::wstring name;
    std::wstring remoteAddresses;
    int scope = 0;
    int ipVersion = 2;
    bool enabled = false;
};

enum FirewallChange : int
{
    FIREWALL_UNCHANGED = 0,   // nothing done (or it failed)
    FIREWALL_ADDED = 1,       // the entry did not exist and was added
    FIREWALL_PRESENT = 2,     // an enabled entry for all addresses and IP versions was there
    FIREWALL_REPLACED = 3,    // an entry with other settings was replaced; `previous` holds it
};

// 1 when the entry is present afterwards. `change` and `previous` tell what was done.
int AuthorizeApplication(const wchar_t* path, const wchar_t* name, FirewallChange* change = nullptr,
                         FirewallEntryRecord* previous = nullptr);
// Removes the entry of the path whatever its name: 1 when removed.
int UnauthorizeApplication(const wchar_t* path, const wchar_t* name);
// Puts an entry back as it was recorded: 1 when done.
int RestoreApplication(const wchar_t* path, const FirewallEntryRecord& entry);

// The installer's entry (its own path, string 128 as name). Adding remembers what it changed;
// removing undoes exactly that: an entry added is removed, an entry that was there before is
// left, or put back, as it was. Removing more than once does nothing more.
int AddFirewallException();
int RemoveFirewallException();
