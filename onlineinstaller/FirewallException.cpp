/*
 * Registers the running program with the Windows firewall and later undoes exactly what was
 * changed. AddFirewallException records whether the entry was new, replaced or already there, and
 * RemoveFirewallException uses that record to delete, restore or leave it. The functions in
 * between work through the COM objects of the firewall and turn failures into 0. The record lives
 * in process-wide variables, so both calls must come from the same process.
 */
#include "onlineinstaller/FirewallException.h"

#include "onlineinstaller/res/resource.h"

#include <netfw.h>
#include <objbase.h>

#include <vector>

namespace {

// When set, it supplies the firewall objects in place of COM.
FirewallObjectFactory g_factory;

// What AddFirewallException changed, for RemoveFirewallException.
FirewallChange g_change = FIREWALL_UNCHANGED;
// Meaningful only while g_change is FIREWALL_REPLACED.
FirewallEntryRecord g_previous;
std::wstring g_path;
std::wstring g_name;

// The output is cleared first so that callers can test it after a failure. Without a factory, COM
// must already be initialised on the calling thread, as this code does not do it.
HRESULT CreateObject(const wchar_t* progId, REFIID iid, void** object)
{
    *object = nullptr;
    if (g_factory)
        return g_factory(progId, iid, object);
    CLSID clsid;
    HRESULT hr = ::CLSIDFromProgID(progId, &clsid);
    if (FAILED(hr))
        return hr;
    return ::CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, object);
}

// Owns one COM reference and releases it on destruction. Copying is disabled because two owners
// would release the same reference twice.
template <class T>
struct ComPtr
{
    T* p = nullptr;
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr()
    {
        if (p)
            p->Release();
    }
    // Drops the old reference before lending out the address, so reusing the pointer for another
    // call does not leak.
    T** Out()
    {
        if (p)
            p->Release();
        p = nullptr;
        return &p;
    }
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

struct Bstr
{
    BSTR b;
    // A null text becomes an empty string. The default constructor leaves b null so that a getter
    // can fill it in, and the destructor frees it in both cases.
    explicit Bstr(const wchar_t* text) : b(::SysAllocString(text ? text : L"")) {}
    Bstr() : b(nullptr) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { ::SysFreeString(b); }
};

// Works on the profile that is current at the time of the call, so an entry made through it
// belongs to that profile. The manager and policy are released on return, while the profile keeps
// its own reference.
bool OpenProfile(ComPtr<INetFwProfile>& profile)
{
    ComPtr<INetFwMgr> manager;
    if (FAILED(CreateObject(L"HNetCfg.FwMgr", __uuidof(INetFwMgr), manager.OutVoid())) || !manager)
        return false;
    ComPtr<INetFwPolicy> policy;
    if (FAILED(manager->get_LocalPolicy(policy.Out())) || !policy)
        return false;
    return SUCCEEDED(policy->get_CurrentProfile(profile.Out())) && profile;
}

bool OpenApplications(ComPtr<INetFwAuthorizedApplications>& applications)
{
    ComPtr<INetFwProfile> profile;
    if (!OpenProfile(profile))
        return false;
    return SUCCEEDED(profile->get_AuthorizedApplications(applications.Out())) && applications;
}

// Only builds the description of an entry; the firewall does not change until the caller passes it
// to Add.
bool NewApplication(ComPtr<INetFwAuthorizedApplication>& app, const wchar_t* path, const wchar_t* name,
                    NET_FW_SCOPE scope, NET_FW_IP_VERSION ipVersion, bool enabled, const wchar_t* remote)
{
    if (FAILED(CreateObject(L"HNetCfg.FwAuthorizedApplication", __uuidof(INetFwAuthorizedApplication), app.OutVoid())) ||
        !app)
        return false;
    Bstr bname(name), bpath(path);
    if (FAILED(app->put_Name(bname.b)))
        return false;
    // A custom scope is expressed by its address list, so the scope itself is set only in the
    // other cases. This branch serves RestoreApplication, since the other callers pass no
    // addresses.
    if (remote && *remote && scope == NET_FW_SCOPE_CUSTOM) {
        Bstr bremote(remote);
        app->put_RemoteAddresses(bremote.b);
    } else if (FAILED(app->put_Scope(scope))) {
        return false;
    }
    if (FAILED(app->put_IpVersion(ipVersion)))
        return false;
    if (FAILED(app->put_Enabled(enabled ? VARIANT_TRUE : VARIANT_FALSE)))
        return false;
    return SUCCEEDED(app->put_ProcessImageFileName(bpath.b));
}

std::wstring LoadStringGrowing(UINT id)
{
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    for (int size = 256;; size += 256) {
        std::vector<wchar_t> buffer(size, 0);
        int n = ::LoadStringW(instance, id, buffer.data(), size);
        // LoadStringW cuts a long text without saying so, and a completely filled buffer is the
        // only sign. A text of 300 characters fills 255 in the first round and fits in the second,
        // with 512. An unknown id returns 0 and gives an empty string.
        if (n < size - 1)
            return std::wstring(buffer.data(), n);
        // Ends the growth, so the loop cannot run on; the text is then returned as far as it
        // fitted.
        if (size > 65536)
            return std::wstring(buffer.data(), n);
    }
}

} // namespace

void SetFirewallObjectFactory(FirewallObjectFactory factory) { g_factory = std::move(factory); }

// Returns 1 when the program is allowed afterwards, whether or not anything had to change. The
// details go to change and previous, and either may be null.
int AuthorizeApplication(const wchar_t* path, const wchar_t* name, FirewallChange* change,
                         FirewallEntryRecord* previous)
{
    if (change)
        *change = FIREWALL_UNCHANGED;
    if (!path)
        return 0;
    try {
        ComPtr<INetFwAuthorizedApplications> applications;
        if (!OpenApplications(applications))
            return 0;
        Bstr bpath(path);
        ComPtr<INetFwAuthorizedApplication> existing;
        bool had = SUCCEEDED(applications->Item(bpath.b, existing.Out())) && existing;
        if (had) {
            // Starting from "not enabled" means that an entry whose state cannot be read is
            // treated as one to replace.
            VARIANT_BOOL enabled = VARIANT_FALSE;
            NET_FW_SCOPE scope = NET_FW_SCOPE_ALL;
            NET_FW_IP_VERSION ipVersion = NET_FW_IP_VERSION_ANY;
            existing->get_Enabled(&enabled);
            existing->get_Scope(&scope);
            existing->get_IpVersion(&ipVersion);
            // Only an enabled entry open to all addresses and IP versions is good enough. A
            // disabled or narrower one is replaced below.
            if (enabled == VARIANT_TRUE && scope == NET_FW_SCOPE_ALL && ipVersion == NET_FW_IP_VERSION_ANY) {
                if (change)
                    *change = FIREWALL_PRESENT;
                return 1;
            }
            // Saved before Add overwrites the entry. It is filled in even if a later step fails,
            // so it should be used only when change says FIREWALL_REPLACED.
            if (previous) {
                Bstr oldName, remote;
                existing->get_Name(&oldName.b);
                existing->get_RemoteAddresses(&remote.b);
                previous->name = oldName.b ? oldName.b : L"";
                previous->remoteAddresses = remote.b ? remote.b : L"";
                previous->scope = scope;
                previous->ipVersion = ipVersion;
                previous->enabled = enabled == VARIANT_TRUE;
            }
        }
        ComPtr<INetFwAuthorizedApplication> app;
        if (!NewApplication(app, path, name, NET_FW_SCOPE_ALL, NET_FW_IP_VERSION_ANY, true, nullptr))
            return 0;
        // Entries are identified by their program file, so adding one for the same path takes the
        // place of the old entry.
        if (FAILED(applications->Add(app.p)))
            return 0;
        if (change)
            *change = had ? FIREWALL_REPLACED : FIREWALL_ADDED;
        return 1;
    } catch (...) {
        // Exceptions, for instance from a string allocation or the factory, end here as a plain
        // failure.
        return 0;
    }
}

int UnauthorizeApplication(const wchar_t* path, const wchar_t* name)
{
    if (!path)
        return 0;
    try {
        ComPtr<INetFwProfile> profile;
        if (!OpenProfile(profile))
            return 0;
        ComPtr<INetFwAuthorizedApplication> app;
        if (!NewApplication(app, path, name, NET_FW_SCOPE_ALL, NET_FW_IP_VERSION_ANY, true, nullptr))
            return 0;
        ComPtr<INetFwAuthorizedApplications> applications;
        if (FAILED(profile->get_AuthorizedApplications(applications.Out())) || !applications)
            return 0;
        Bstr bpath(path);
        // The entry is found by its path; the name plays no part in the match.
        return SUCCEEDED(applications->Remove(bpath.b)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Adds the saved entry under the same path, which puts it over the one this program made. A
// disabled entry comes back disabled, with its former name, scope and addresses.
int RestoreApplication(const wchar_t* path, const FirewallEntryRecord& entry)
{
    if (!path)
        return 0;
    try {
        ComPtr<INetFwAuthorizedApplications> applications;
        if (!OpenApplications(applications))
            return 0;
        ComPtr<INetFwAuthorizedApplication> app;
        if (!NewApplication(app, path, entry.name.c_str(), static_cast<NET_FW_SCOPE>(entry.scope),
                            static_cast<NET_FW_IP_VERSION>(entry.ipVersion), entry.enabled,
                            entry.remoteAddresses.c_str()))
            return 0;
        return SUCCEEDED(applications->Add(app.p)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int AddFirewallException()
{
    wchar_t path[MAX_PATH + 1] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name = LoadStringGrowing(IDS_PRODUCT_NAME);
    FirewallChange change = FIREWALL_UNCHANGED;
    FirewallEntryRecord previous;
    int present = AuthorizeApplication(path, name.c_str(), &change, &previous);
    // A second start-up without an exit in between finds this run's own entry: the record of
    // what the first one changed stays.
    bool ours = g_change == FIREWALL_ADDED || g_change == FIREWALL_REPLACED;
    // Example: the first call records ADDED and the second finds PRESENT. Taking over PRESENT
    // would make RemoveFirewallException leave the entry behind, so ADDED stays.
    if (!(ours && change == FIREWALL_PRESENT)) {
        g_change = change;
        g_previous = previous;
    }
    g_path = path;
    g_name = name;
    return present;
}

int RemoveFirewallException()
{
    FirewallChange change = g_change;
    // Cleared before acting, so a second call does nothing and returns 0, even if the first
    // attempt failed.
    g_change = FIREWALL_UNCHANGED;
    switch (change) {
    case FIREWALL_ADDED:
        return UnauthorizeApplication(g_path.c_str(), g_name.c_str());
    case FIREWALL_REPLACED:
        return RestoreApplication(g_path.c_str(), g_previous);
    // An entry that was already suitable, or one that could not be made, is not ours to remove.
    default:
        return 0;
    }
}
