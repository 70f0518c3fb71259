// The configuration model: setup.ini (window, pages, texts, pictures, products, seeding time,
// game list) together with the command-line options.
#pragma once

#include "onlineinstaller/CAutoMutex.h"
#include "onlineinstaller/CCommonFont.h"
#include "onlineinstaller/CCommonImage.h"
#include "onlineinstaller/CGameMode.h"
#include "onlineinstaller/CStringItem.h"
#include "onlineinstaller/ProductInfo.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Page indexes; also the indexes of the page records.
enum WizardPageIndex : int
{
    PAGE_SELECT_PRODUCT = 0,
    PAGE_SELECT_FOLDERS = 1,
    PAGE_OFFER = 2,
    PAGE_INSTALL = 3,
    PAGE_COMPLETE = 4,
    PAGE_COUNT = 5,
};

enum PageStateValue : int
{
    PAGE_STATE_NORMAL = 0,
    PAGE_STATE_HIDE = 1,
    PAGE_STATE_MINIMIZED = 2,
    PAGE_STATE_SMART = 3,
};

struct PageSetting
{
    int state = PAGE_STATE_NORMAL;
    int showCancelButton = 0;
};

// Section texts of the first page, in their order.
enum SectionTextIndex : int
{
    TEXT_FIXED_PRODUCTS = 0,
    TEXT_OPTIONAL_PRODUCTS,
    TEXT_INSTALLED_PRODUCTS,
    TEXT_SUB_TITLE,
    TEXT_SUB_TEXT,
    TEXT_ALL_INSTALLED_PROMPT,
    TEXT_SECTION_COUNT,
};

class CSetupConfig
{
public:
    CSetupConfig();
    ~CSetupConfig();
    CSetupConfig(const CSetupConfig&) = delete;
    CSetupConfig& operator=(const CSetupConfig&) = delete;

    // 0 when the file does not exist; else everything is read (missing or malformed values
    // never fail) and 1.
    int Load(const wchar_t* setupIniPath);

    // What the reader asks the system; tests replace them.
    std::function<int()> is64BitWindows;
    // An installed product's files count only when their file signature is valid.
    std::function<int(const wchar_t* path)> verifySignature;

    // Window and texts.
    const CStringItem& GetTitle() const { return title_; }
    CStringItem& GetTitle() { return title_; }
    const CStringItem* GetSectionTitles() const { return sectionTexts_; }
    HFONT GetFont(int index) { return fonts_.GetFont(index); }
    IPicture* GetImage(int id) const { return images_.GetImage(id); }
    int GetImageParam(int id) const { return images_.GetImageParam(id); }
    CCommonImage& Images() { return images_; }
    const RECT& GetMargin() const { return margin_; }
    COLORREF GetTitleBkColor() const { return titleBkColor_; }
    SIZE GetMainWindowSize() const { return mainWindowSize_; }
    const std::wstring& GetTopTitle() const { return topTitle_; }
    const std::wstring& GetCompany() const { return company_; }
    const std::wstring& GetLicenseUrl() const { return licenseUrl_; }
    const std::wstring& GetCaption() const { return caption_; }
    const std::wstring& GetCheckBoxName() const { return checkBoxName_; }
    const std::vector<std::wstring>& GetDescriptions() const { return descriptions_; }
    const std::vector<std::wstring>& GetBoldDescriptions() const { return boldDescriptions_; }
    int GetSubTextHeight() const { return subTextHeight_; }
    int GetSubTextMargin() const { return subTextMargin_; }
    COLORREF GetBkColor() const { return ::GetSysColor(COLOR_BTNFACE); }

    // Pages.
    const PageSetting* GetPageState(int page) const;
    bool IsPageHidden(int page) const;
    bool IsPageMinimized(int page) const;
    bool IsPageSmart(int page) const;
    bool IsFirstVisiblePage(int page) const;
    void SetPageState(int page, int state);
    void SetPageCount(int count) { pageCount_ = count; }

    // Offer group.
    int IsOfferAccepted() const { return offerAccepted_; }
    void SetOfferAccepted(int accepted) { offerAccepted_ = accepted; }

    // Command line.
    int IsSilent() const { return silent_; }
    void SetSilent(int silent) { silent_ = silent; }
    int IsNoInitUi() const { return noInitUi_; }
    void SetNoInitUi(int value) { noInitUi_ = value; }
    const std::wstring& GetConfigUrl() const { return configUrl_; }
    void SetConfigUrl(const std::wstring& url) { configUrl_ = url; }
    void SetDownloadDir(const std::wstring& folder) { downloadDir_ = folder; }

    // Seeding time in seconds (only ever lowered).
    int GetSeedingTime() const { return seedingTime_; }
    void SetSeedingTime(int seconds) { seedingTime_ = seconds; }
    void UpdateSeedingTime();

    int IsGameRunning() { return gameMode_.IsGameRunning(); }
    CGameMode& GameMode() { return gameMode_; }

    // The installer's own file version "a.b.c.d", read once.
    const std::wstring& GetVersion();

    // Products by group (0 optional, 1 fixed, 2 offer).
    int GetProductCount(int group) const;
    // A shared empty record with the defaults when out of range.
    ProductInfo& GetProduct(int group, int index);
    std::vector<ProductInfo>* GetGroup(int group);
    const std::vector<ProductInfo>* GetGroup(int group) const;
    int GetTotalProductCount() const;
    int GetOfferProductCount() const { return GetProductCount(GROUP_OFFER); }
    // Selected products of the fixed and optional groups.
    int GetSelectedCount() const;
    // Products of the group installed with a version not lower than the offered one.
    int GetLatestInstalledCount(int group) const;

    // Folders.
    const std::wstring& GetInstallBase();
    std::wstring GetDownloadFolder(int saveToTemp);
    const std::wstring& GetDownloadDir();
    void DeleteSetupCopies();

    // Product locks.
    int AddProductLock(const wchar_t* name);
    void ReleaseProductLocks();
    size_t GetProductLockCount() const { return locks_.size(); }
    int IsLockRequested() const { return lockRequested_; }

private:
    friend class ConfigReader;

    CCommonFont fonts_;
    CCommonImage images_;
    std::vector<ProductInfo> fixed_;
    std::vector<ProductInfo> optional_;
    std::vector<ProductInfo> offer_;
    std::vector<std::unique_ptr<CAutoMutex>> locks_;
    CStringItem title_;
    COLORREF titleBkColor_ = 0xFFFFFF;
    RECT margin_ = {0, 0, 0, 0};
    CStringItem sectionTexts_[TEXT_SECTION_COUNT];
    int subTextHeight_ = 0;
    int subTextMargin_ = 0;
    std::wstring topTitle_;
    std::wstring company_;
    std::wstring licenseUrl_;
    int offerAccepted_ = 1;
    std::wstring caption_;
    std::wstring checkBoxName_;
    std::vector<std::wstring> descriptions_;
    std::vector<std::wstring> boldDescriptions_;
    std::wstring downloadDir_;
    std::wstring installBase_;
    bool installBaseRead_ = false;
    std::wstring version_;
    PageSetting pages_[PAGE_COUNT];
    int pageCount_ = 0;
    int seedingTime_ = 1000;
    SIZE mainWindowSize_ = {490, 372};
    CGameMode gameMode_;
    int silent_ = 0;
    std::wstring configUrl_;
    int noInitUi_ = 0;
    int lockRequested_ = 0;
};

// The root key of a RegAppPath value; an unknown name (or another case) is HKEY_CURRENT_USER.
HKEY ParseRootKey(const wchar_t* name);
// "a.b.c.d" of a file's fixed file version; 0 when it has none (or more than 8191 bytes of it).
int GetFileVersionText(const wchar_t* file, wchar_t* buffer, int length);
std::wstring GetFileVersionText(const wchar_t* file);
