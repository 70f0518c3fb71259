// Wizard page 1: for every product to install its name, its install folder with a browse
// button and, for the optional ones, a check box; every folder is checked before the user goes
// on or back and written into the product's record.
#pragma once

#include "onlineinstaller/ui/CScrollWindow.h"
#include "onlineinstaller/ui/CWizardPageBase.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

struct ProductInfo;

class CSelectDetailPathPage : public CWizardPage<CSelectDetailPathPage>
{
public:
    WL_DECLARE_PAGE_CLASS(L"CSelectDetailPathPage")

    enum
    {
        kPathList = 115,
        kOptionalBrowseFirst = 10000,
        kFixedBrowseFirst = 10200,
        kOptionalBoxFirst = 10300,
        kFixedEditFirst = 10400,
        kOptionalEditFirst = 10700,
    };
    // Results of the folder check.
    enum FolderCode
    {
        kFolderOk = 0,
        kFolderUnusable = 1,
        kFolderEmpty = 2,
        kFolderRoot = 4,
        kFolderNotWritable = 5,
        kFolderDuplicate = 6,
    };

    CSelectDetailPathPage();
    void Init(WizardEnv* env);
    void OnShown() override;
    int OnBack() override;

    CScrollWindow& PathList() { return list_; }
    // The long form in upper case; empty when the path does not exist.
    static std::wstring NormalizePath(const wchar_t* path);
    // The folder check of one product's path against the folders already used.
    int CheckFolder(const ProductInfo& product, const std::wstring& path, std::set<std::wstring>* used);
    // Every listed folder; false (message shown, field focused) at the first that fails.
    bool CheckAllFolders();

    WL_BEGIN_MSG_MAP(CSelectDetailPathPage)
        WL_MESSAGE_HANDLER(WM_CREATE, OnCreate)
        WL_MESSAGE_HANDLER(WM_SHOWWINDOW, OnShowWindow)
        WL_COMMAND_ID_HANDLER(ID_WIZARD_INSTALL, OnInstall)
        WL_COMMAND_RANGE_HANDLER(kOptionalBrowseFirst, kFixedBrowseFirst + 99, OnBrowse)
        WL_CHAIN_WIZARD_PAGE()
    WL_END_MSG_MAP()

private:
    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnShowWindow(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnInstall(WORD, WORD, HWND, BOOL&);
    LRESULT OnBrowse(WORD, WORD id, HWND, BOOL&);

    void Rebuild();
    void BuildSection(int group, int* y);
    void CopyBoxesToFlags();
    void ShowFolderMessage(int code, const ProductInfo& product);
    void FocusField(HWND edit);
    std::set<std::wstring> InstalledFolders();

    CScrollWindow list_;
    std::vector<std::pair<int, int>> fixedRows_, optionalRows_;
    int listWidth_ = 0;
};
