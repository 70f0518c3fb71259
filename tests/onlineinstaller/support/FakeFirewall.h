// An in-memory Windows Firewall: fakes of the firewall manager, policy, profile and authorised
// applications behind the installer's object factory, so that tests can see the entries.
#pragma once

#include "onlineinstaller/FirewallException.h"

#include <map>
#include <string>

struct FakeFirewallEntry
{
    std::wstring name;
    std::wstring remote;
    int scope = 0;
    int ipVersion = 2;
    bool enabled = true;
};

class FakeFirewall
{
public:
    // Installs itself as the installer's factory; the destructor puts the real one back.
    FakeFirewall();
    ~FakeFirewall();

    std::map<std::wstring, FakeFirewallEntry> entries;  // by image path, as the firewall keys them
    bool unavailable = false;  // the firewall objects cannot be created
    int adds = 0;
    int removes = 0;
    int liveObjects = 0;       // objects created and not yet released
};
