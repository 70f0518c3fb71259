/*
 * Imitates the COM objects of the Windows Firewall in memory, so that code using the object
 * factory can run without touching the real settings. Create builds a manager or a standalone
 * application entry; from the manager the path leads through policy and profile to the application
 * list. These objects hold no list of their own but work on the entries and counters of the one
 * FakeFirewall that g_fake points to. That instance must exist before an object is created, and
 * only one can be active at a time.
 */
#include "FakeFirewall.h"

#include <netfw.h>
#include <oleauto.h>

namespace {

// Set by the FakeFirewall constructor and cleared by its destructor; it does not own the instance.
FakeFirewall* g_fake = nullptr;

// Add, Remove and Item all pass paths through this, so that they find an entry whatever the case
// of its letters. Null becomes an empty string.
std::wstring Lower(const wchar_t* text)
{
    std::wstring s = text ? text : L"";
    for (wchar_t& c : s)
        c = towlower(c);
    return s;
}

// IUnknown and IDispatch for the fakes: reference counting and "not implemented" dispatch.
template <class I>
class FakeObject : public I
{
public:
    // The count starts at 1, so whoever calls new already owns a reference and must not add
    // another. g_fake is used unchecked here, while Create tests it first.
    explicit FakeObject(REFIID iid) : iid_(iid) { ++g_fake->liveObjects; }
    // The check lets an object that is still referenced be released after the FakeFirewall itself
    // is gone.
    virtual ~FakeObject() { if (g_fake) --g_fake->liveObjects; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        // One pointer serves all three identities, because the interface derives from IDispatch
        // and that from IUnknown in a single chain.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, iid_)) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count is copied first, since refs_ no longer exists after the delete.
        ULONG n = --refs_;
        if (!n)
            delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }

private:
    IID iid_;
    ULONG refs_ = 1;
};

// One application entry: standalone (made by the factory) or a view of a stored entry.
class FakeApp : public FakeObject<INetFwAuthorizedApplication>
{
public:
    // The setters change only this object. Nothing reaches the firewall's list until the object is
    // passed to Add.
    FakeApp() : FakeObject(__uuidof(INetFwAuthorizedApplication)) {}
    FakeFirewallEntry entry;
    std::wstring path;

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) override { return Out(name, entry.name); }
    // A null BSTR is a valid empty string in COM, so the setters taking one turn it into empty
    // text.
    HRESULT STDMETHODCALLTYPE put_Name(BSTR name) override { entry.name = name ? name : L""; return S_OK; }
    HRESULT STDMETHODCALLTYPE get_ProcessImageFileName(BSTR* name) override { return Out(name, path); }
    HRESULT STDMETHODCALLTYPE put_ProcessImageFileName(BSTR name) override { path = name ? name : L""; return S_OK; }
    HRESULT STDMETHODCALLTYPE get_IpVersion(NET_FW_IP_VERSION* v) override
    {
        *v = NET_FW_IP_VERSION(entry.ipVersion);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IpVersion(NET_FW_IP_VERSION v) override { entry.ipVersion = v; return S_OK; }
    HRESULT STDMETHODCALLTYPE get_Scope(NET_FW_SCOPE* s) override
    {
        *s = NET_FW_SCOPE(entry.scope);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Scope(NET_FW_SCOPE s) override { entry.scope = s; return S_OK; }
    HRESULT STDMETHODCALLTYPE get_RemoteAddresses(BSTR* r) override { return Out(r, entry.remote); }
    // Setting addresses also switches the scope to custom, so the order of calls matters: a
    // put_Scope made afterwards replaces the custom value.
    HRESULT STDMETHODCALLTYPE put_RemoteAddresses(BSTR r) override
    {
        entry.remote = r ? r : L"";
        entry.scope = NET_FW_SCOPE_CUSTOM;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* e) override
    {
        *e = entry.enabled ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // VARIANT_TRUE is -1, and only that value enables the entry; a plain 1 would disable it.
    HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL e) override { entry.enabled = e == VARIANT_TRUE; return S_OK; }

private:
    // Allocates a new string for each call; by the COM rules the caller frees it with
    // SysFreeString.
    static HRESULT Out(BSTR* out, const std::wstring& text)
    {
        *out = SysAllocString(text.c_str());
        return S_OK;
    }
};

// Without state of its own, so lists obtained at different times show the same entries.
class FakeApps : public FakeObject<INetFwAuthorizedApplications>
{
public:
    FakeApps() : FakeObject(__uuidof(INetFwAuthorizedApplications)) {}
    HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override
    {
        *count = LONG(g_fake->entries.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Add(INetFwAuthorizedApplication* app) override
    {
        // The cast is unchecked, so the list accepts only applications made by this file's factory
        // or returned by Item.
        FakeApp* a = static_cast<FakeApp*>(app);
        if (!a || a->path.empty())
            return E_INVALIDARG;
        // Stores a copy under the lower-case path. Adding the same path again, even in other
        // letters, replaces the entry but still raises the counter; a rejected call does not.
        g_fake->entries[Lower(a->path.c_str())] = a->entry;
        ++g_fake->adds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Remove(BSTR path) override
    {
        // Counts attempts, so removing a path that is not listed raises the number as well.
        ++g_fake->removes;
        return g_fake->entries.erase(Lower(path)) ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    HRESULT STDMETHODCALLTYPE Item(BSTR path, INetFwAuthorizedApplication** app) override
    {
        *app = nullptr;
        auto it = g_fake->entries.find(Lower(path));
        if (it == g_fake->entries.end())
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        // The caller gets a copy with a reference of its own. Changes to it leave the stored entry
        // alone, and its path is spelled as asked for, not in lower case.
        FakeApp* view = new FakeApp();
        view->entry = it->second;
        view->path = path;
        *app = view;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown**) override { return E_NOTIMPL; }
};

// Reports an enabled firewall with the standard profile. Settings beyond that and the application
// list answer E_NOTIMPL, so code that starts to use them fails visibly.
class FakeProfile : public FakeObject<INetFwProfile>
{
public:
    FakeProfile() : FakeObject(__uuidof(INetFwProfile)) {}
    HRESULT STDMETHODCALLTYPE get_Type(NET_FW_PROFILE_TYPE* t) override
    {
        *t = NET_FW_PROFILE_STANDARD;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_FirewallEnabled(VARIANT_BOOL* e) override
    {
        *e = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_FirewallEnabled(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ExceptionsNotAllowed(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ExceptionsNotAllowed(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NotificationsDisabled(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_NotificationsDisabled(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_UnicastResponsesToMulticastBroadcastDisabled(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_UnicastResponsesToMulticastBroadcastDisabled(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_RemoteAdminSettings(INetFwRemoteAdminSettings**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IcmpSettings(INetFwIcmpSettings**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_GloballyOpenPorts(INetFwOpenPorts**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Services(INetFwServices**) override { return E_NOTIMPL; }
    // Each call makes a new list object whose first reference passes to the caller; one that is
    // not released stays visible in liveObjects.
    HRESULT STDMETHODCALLTYPE get_AuthorizedApplications(INetFwAuthorizedApplications** apps) override
    {
        *apps = new FakeApps();
        return S_OK;
    }
};

class FakePolicy : public FakeObject<INetFwPolicy>
{
public:
    FakePolicy() : FakeObject(__uuidof(INetFwPolicy)) {}
    HRESULT STDMETHODCALLTYPE get_CurrentProfile(INetFwProfile** profile) override
    {
        *profile = new FakeProfile();
        return S_OK;
    }
    // The requested type is ignored: there is one profile, and the domain type leads to the same
    // entries as the standard one.
    HRESULT STDMETHODCALLTYPE GetProfileByType(NET_FW_PROFILE_TYPE, INetFwProfile** profile) override
    {
        return get_CurrentProfile(profile);
    }
};

class FakeManager : public FakeObject<INetFwMgr>
{
public:
    FakeManager() : FakeObject(__uuidof(INetFwMgr)) {}
    HRESULT STDMETHODCALLTYPE get_LocalPolicy(INetFwPolicy** policy) override
    {
        *policy = new FakePolicy();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CurrentProfileType(NET_FW_PROFILE_TYPE* t) override
    {
        *t = NET_FW_PROFILE_STANDARD;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RestoreDefaults() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsPortAllowed(BSTR, NET_FW_IP_VERSION, LONG, BSTR, NET_FW_IP_PROTOCOL, VARIANT*,
                                            VARIANT*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsIcmpTypeAllowed(NET_FW_IP_VERSION, BSTR, BYTE, VARIANT*, VARIANT*) override
    {
        return E_NOTIMPL;
    }
};

// Has the signature the installer's factory hook expects. The ProgID is compared exactly,
// including case, and an unknown one gives the same error as a firewall marked unavailable.
HRESULT Create(const wchar_t* progId, REFIID iid, void** out)
{
    *out = nullptr;
    if (!g_fake || g_fake->unavailable)
        return REGDB_E_CLASSNOTREG;
    IUnknown* object = nullptr;
    if (wcscmp(progId, L"HNetCfg.FwMgr") == 0)
        object = static_cast<INetFwMgr*>(new FakeManager());
    else if (wcscmp(progId, L"HNetCfg.FwAuthorizedApplication") == 0)
        object = static_cast<INetFwAuthorizedApplication*>(new FakeApp());
    if (!object)
        return REGDB_E_CLASSNOTREG;
    // QueryInterface adds the caller's reference and Release drops the one from creation. If the
    // interface is not supported, that Release destroys the object, so nothing is left over.
    HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

} // namespace

FakeFirewall::FakeFirewall()
{
    // Set before the factory is installed, because Create needs it; the destructor undoes the two
    // steps in reverse.
    g_fake = this;
    SetFirewallObjectFactory(&Create);
}

FakeFirewall::~FakeFirewall()
{
    SetFirewallObjectFactory(nullptr);
    g_fake = nullptr;
}
