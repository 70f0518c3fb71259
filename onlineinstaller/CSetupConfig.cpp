/*
 * Keeps the installer's settings and its three product lists in one object and answers questions
 * about them. Load passes the object to a ConfigReader, a friend class, which fills it from
 * setup.ini. The page predicates go through GetPageState and the product queries through GetGroup;
 * both return null for an unknown index, and callers rely on that for their range check. The
 * version and the folder paths are worked out on first request and then kept. Product locks stay
 * in locks_ until ReleaseProductLocks or the destructor clears them.
 */
#include "onlineinstaller/CSetupConfig.h"

#include "onlineinstaller/ConfigReader.h"
#include "onlineinstaller/SystemHelpers.h"
#include "onlineinstaller/res/resource.h"
#include "winlib/WlString.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>

CSetupConfig::CSetupConfig()
{
    // These three section texts come from the string resources, so they are already set before
    // Load runs.
    sectionTexts_[TEXT_FIXED_PRODUCTS].SetText(wl::LoadResString(IDS_FIXED_PRODUCTS));
    sectionTexts_[TEXT_OPTIONAL_PRODUCTS].SetText(wl::LoadResString(IDS_OPTIONAL_PRODUCTS));
    sectionTexts_[TEXT_INSTALLED_PRODUCTS].SetText(wl::LoadResString(IDS_INSTALLED_PRODUCTS));
    pages_[PAGE_INSTALL].showCancelButton = 0;
}

// The body runs before the members are destroyed, so the product locks go first, while the rest of
// the model still exists.
CSetupConfig::~CSetupConfig() { ReleaseProductLocks(); }

int CSetupConfig::Load(const wchar_t* setupIniPath)
{
    if (!setupIniPath)
        return 0;
    ConfigReader reader(*this, setupIniPath);
    return reader.Load();
}

const PageSetting* CSetupConfig::GetPageState(int page) const
{
    return page >= 0 && page < PAGE_COUNT ? &pages_[page] : nullptr;
}

// An index out of range counts as not hidden, so a caller that needs a real page must check the
// range itself, as IsFirstVisiblePage does.
bool CSetupConfig::IsPageHidden(int page) const
{
    const PageSetting* s = GetPageState(page);
    return s && s->state == PAGE_STATE_HIDE;
}

bool CSetupConfig::IsPageMinimized(int page) const
{
    const PageSetting* s = GetPageState(page);
    return s && s->state == PAGE_STATE_MINIMIZED;
}

bool CSetupConfig::IsPageSmart(int page) const
{
    const PageSetting* s = GetPageState(page);
    return s && s->state == PAGE_STATE_SMART;
}

// Minimized and smart pages count as visible here; just the hide state is skipped. With pages 0
// and 1 hidden, page 2 is the first visible one, and page 3 is not because page 2 comes before it.
bool CSetupConfig::IsFirstVisiblePage(int page) const
{
    if (page < 0 || page >= PAGE_COUNT || IsPageHidden(page))
        return false;
    for (int earlier = 0; earlier < page; ++earlier) {
        if (!IsPageHidden(earlier))
            return false;
    }
    return true;
}

// The page index is checked but the state is stored as given; a value outside PageStateValue would
// match none of the state predicates.
void CSetupConfig::SetPageState(int page, int state)
{
    if (page >= 0 && page < PAGE_COUNT)
        pages_[page].state = state;
}

// Lowers the seeding time to the largest germTime among the selected products of the three groups.
// Starting from 1000 with selected products of 300 and 600, the result is min(1000, 600) = 600; a
// later call with a largest value of 900 leaves it at 600.
void CSetupConfig::UpdateSeedingTime()
{
    int largest = 0;
    // The group constants are 0 to 2, so GetGroup cannot return null in this loop.
    for (int group = 0; group < 3; ++group) {
        for (const ProductInfo& product : *GetGroup(group)) {
            if (product.selected)
                largest = std::max(largest, product.germTime);
        }
    }
    // The inner max keeps a floor of 1: with nothing selected largest is 0, and the time drops to
    // 1 rather than 0.
    seedingTime_ = std::min(seedingTime_, std::max(largest, 1));
}

const std::wstring& CSetupConfig::GetVersion()
{
    // An empty text doubles as the "not read yet" mark, so a failed read is tried again on the
    // next call.
    if (version_.empty()) {
        wchar_t path[MAX_PATH + 1] = {};
        ::GetModuleFileNameW(nullptr, path, MAX_PATH);
        version_ = GetFileVersionText(path);
    }
    return version_;
}

std::vector<ProductInfo>* CSetupConfig::GetGroup(int group)
{
    switch (group) {
    case GROUP_OPTIONAL:
        return &optional_;
    case GROUP_FIXED:
        return &fixed_;
    case GROUP_OFFER:
        return &offer_;
    }
    return nullptr;
}

// The cast is harmless because the other overload merely picks the address of a member, and the
// result becomes a pointer to const again on return.
const std::vector<ProductInfo>* CSetupConfig::GetGroup(int group) const
{
    return const_cast<CSetupConfig*>(this)->GetGroup(group);
}

int CSetupConfig::GetProductCount(int group) const
{
    const std::vector<ProductInfo>* products = GetGroup(group);
    return products ? static_cast<int>(products->size()) : 0;
}

// Callers get a reference they may write to, even for a bad index.
ProductInfo& CSetupConfig::GetProduct(int group, int index)
{
    std::vector<ProductInfo>* products = GetGroup(group);
    if (products && index >= 0 && index < static_cast<int>(products->size()))
        return (*products)[index];
    static ProductInfo empty;
    // The fallback record is shared, so it is reset on each miss; otherwise values written through
    // an earlier reference would show up here. It also means that such a reference loses its
    // contents at the next miss.
    empty = ProductInfo();
    return empty;
}

int CSetupConfig::GetTotalProductCount() const
{
    return GetProductCount(GROUP_FIXED) + GetProductCount(GROUP_OPTIONAL) + GetProductCount(GROUP_OFFER);
}

int CSetupConfig::GetSelectedCount() const
{
    int count = 0;
    for (int group : {GROUP_FIXED, GROUP_OPTIONAL}) {
        for (const ProductInfo& product : *GetGroup(group))
            count += product.selected ? 1 : 0;
    }
    return count;
}

int CSetupConfig::GetLatestInstalledCount(int group) const
{
    const std::vector<ProductInfo>* products = GetGroup(group);
    if (!products)
        return 0;
    return static_cast<int>(std::count_if(products->begin(), products->end(), IsUpToDate));
}

// The flag is set before the lookup, so it happens once even if it fails; the base then stays
// empty for the life of the object.
const std::wstring& CSetupConfig::GetInstallBase()
{
    if (!installBaseRead_) {
        installBaseRead_ = true;
        wchar_t programFiles[MAX_PATH + 1] = {};
        if (::SHGetSpecialFolderPathW(nullptr, programFiles, CSIDL_PROGRAM_FILES, FALSE)) {
            wchar_t base[MAX_PATH * 2] = {};
            std::wstring name = wl::LoadResString(IDS_INSTALL_FOLDER_NAME);
            if (::PathCombineW(base, programFiles, name.c_str()))
                installBase_ = base;
        }
    }
    return installBase_;
}

// A nonzero saveToTemp bypasses the folder set with SetDownloadDir. The temp path from Windows
// ends in a backslash, while the program's own folder normally has none, so join file names with
// that in mind.
std::wstring CSetupConfig::GetDownloadFolder(int saveToTemp)
{
    if (saveToTemp) {
        wchar_t temp[MAX_PATH + 1] = {};
        ::GetTempPathW(MAX_PATH, temp);
        return temp;
    }
    return GetDownloadDir();
}

const std::wstring& CSetupConfig::GetDownloadDir()
{
    // A folder set earlier through SetDownloadDir is kept; the program's own folder is the
    // fallback.
    if (downloadDir_.empty()) {
        wchar_t path[MAX_PATH + 1] = {};
        ::GetModuleFileNameW(nullptr, path, MAX_PATH);
        ::PathRemoveFileSpecW(path);
        downloadDir_ = path;
    }
    return downloadDir_;
}

void CSetupConfig::DeleteSetupCopies()
{
    for (int group : {GROUP_FIXED, GROUP_OPTIONAL, GROUP_OFFER}) {
        for (ProductInfo& product : *GetGroup(group)) {
            if (product.setupCopyPath.empty())
                continue;
            ::DeleteFileW(product.setupCopyPath.c_str());
            // The path is forgotten whatever DeleteFileW returned, so a second call skips this
            // product.
            product.setupCopyPath.clear();
        }
    }
}

// Returns 1 when a new lock was taken, 0 for a null name or when a mutex of that name already
// exists.
int CSetupConfig::AddProductLock(const wchar_t* name)
{
    // Set before the checks, so IsLockRequested also reports an attempt that was refused.
    lockRequested_ = 1;
    if (!name || MutexExists(name))
        return 0;
    locks_.push_back(std::make_unique<CAutoMutex>(name));
    return 1;
}

void CSetupConfig::ReleaseProductLocks() { locks_.clear(); }

HKEY ParseRootKey(const wchar_t* name)
{
    static const struct
    {
        const wchar_t* name;
        HKEY key;
    } kRoots[] = {
        {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {L"HKEY_USERS", HKEY_USERS},                   {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}, {L"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
    };
    if (name) {
        for (const auto& root : kRoots) {
            // The comparison is case-sensitive; a null name skips the table and gets the same
            // default as an unknown one.
            if (wcscmp(name, root.name) == 0)
                return root.key;
        }
    }
    return HKEY_CURRENT_USER;
}

// On failure the buffer is left untouched, so use its text only after a return of 1.
int GetFileVersionText(const wchar_t* file, wchar_t* buffer, int length)
{
    if (!file || !buffer || length <= 0)
        return 0;
    DWORD handle = 0;
    DWORD size = ::GetFileVersionInfoSizeW(file, &handle);
    if (size == 0 || size > 8191)
        return 0;
    std::vector<BYTE> data(size);
    if (!::GetFileVersionInfoW(file, 0, size, data.data()))
        return 0;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT infoSize = 0;
    // The pointer returned in info points into data, which therefore has to outlive the formatting
    // below.
    if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &infoSize) || !info ||
        infoSize < sizeof(VS_FIXEDFILEINFO))
        return 0;
    swprintf(buffer, length, L"%d.%d.%d.%d", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
             HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
    return 1;
}

std::wstring GetFileVersionText(const wchar_t* file)
{
    wchar_t text[128] = {};
    return GetFileVersionText(file, text, 128) ? std::wstring(text) : std::wstring();
}
