// Wizard page 0: what is about to be installed, what is installed in its newest version and the
// optional products with a check box each, in a scrolling list; the licence line whose box
// enables quick and custom install; with nothing to install, a closing page with "完成".
#pragma once

#include "onlineinstaller/ui/CScrollWindow.h"
#include "onlineinstaller/ui/CWizardPageBase.h"

#include <string>
#include <vector>

struct ProductInfo;

class CSelectProductPage : public CWizardPage<CSelectProductPage>
{
public:
    WL_DECLARE_PAGE_CLASS(L"CSelectProductPage")

    enum
    {
        kProductList = 102,
        kLicenceBox = 111,
        kNothingFinish = 109,
        kLicenceLink = 146,
        kOptionalBoxFirst = 10000,
        kFixedBoxFirst = 10300,
    };

    CSelectProductPage();
    void Init(WizardEnv* env);

    // Something of groups 1 and 0 is to be installed (true until the list is built).
    bool HasProducts() const { return hasProducts_; }
    bool HasProductsToInstall() const { return hasProducts_; }
    int DefaultAction() override;
    int OnNext() override;
    void OnShown() override;

    CScrollWindow& ProductList() { return list_; }
    const std::vector<HWND>& OptionalBoxes() const { return optionalBoxes_; }
    // The address the licence link opens: the configured one when it is an http or https
    // address of the maker's sites, else the default licence address.
    static std::wstring LicenceAddress(const std::wstring& configured);
    // Installed in its newest version: the installed flag and the installed version not below
    // the offered one, compared as text.
    static bool IsNewestInstalled(const ProductInfo& product);

    WL_BEGIN_MSG_MAP(CSelectProductPage)
        WL_MESSAGE_HANDLER(WM_CREATE, OnCreate)
        WL_MESSAGE_HANDLER(WM_SHOWWINDOW, OnShowWindow)
        WL_COMMAND_ID_HANDLER(ID_WIZARD_CUSTOM, OnCustom)
        WL_COMMAND_ID_HANDLER(kLicenceBox, OnLicenceBox)
        WL_COMMAND_ID_HANDLER(kNothingFinish, OnNothingFinish)
        WL_CHAIN_WIZARD_PAGE()
    WL_END_MSG_MAP()

private:
    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnShowWindow(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnCustom(WORD, WORD, HWND, BOOL&);
    LRESULT OnLicenceBox(WORD, WORD, HWND, BOOL&);
    LRESULT OnNothingFinish(WORD, WORD, HWND, BOOL&);

    int BuildList();
    void AddSectionTitle(int index, UINT defaultId, int* y);
    void AddProductLine(const ProductInfo& product, const std::wstring& text, int y, int id, bool checkBox,
                        bool checked);
    void AddLogo(const ProductInfo& product, int y);
    void AddLicenceLine();
    void CopyBoxesToFlags();

    CScrollWindow list_;
    bool hasProducts_ = true;
    std::vector<HWND> optionalBoxes_;
    int listWidth_ = 0;
};
