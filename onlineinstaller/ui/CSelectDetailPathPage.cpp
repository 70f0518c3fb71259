/*
 * Lets the user choose an install folder for each listed product and tick the optional ones.
 * Rebuild fills a scroll list from the model whenever the page is shown, and control ids made of a
 * base plus the product index tie the controls to their product. OnBack and OnInstall first copy
 * the boxes into the model, then run CheckAllFolders, which stores the folders or stops at the
 * first one refused. CheckFolder is the common test for that pass and for browsing; it creates a
 * missing folder on trial and takes it away again.
 */
#include "onlineinstaller/ui/CSelectDetailPathPage.h"

#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/StatusReporter.h"
#include "onlineinstaller/res/resource.h"
#include "onlineinstaller/ui/CSelectProductPage.h"
#include "winlib/WlString.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <cwctype>
#include <new>

namespace {

std::wstring Trim(const std::wstring& text)
{
    size_t first = 0, last = text.size();
    while (first < last && std::iswspace(text[first]))
        ++first;
    while (last > first && std::iswspace(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

std::wstring WindowText(HWND window)
{
    int length = ::GetWindowTextLengthW(window);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    ::GetWindowTextW(window, &text[0], length + 1);
    text.resize(static_cast<size_t>(length));
    return text;
}

std::wstring FormatName(UINT id, const std::wstring& name)
{
    std::wstring format = wl::LoadResString(id);
    // Plain replacement instead of printf formatting, so a per cent sign in a product name has no
    // special meaning. Only the first %s is filled.
    size_t at = format.find(L"%s");
    if (at != std::wstring::npos)
        format.replace(at, 2, name);
    return format;
}

// The levels of the path that do not exist yet, deepest first.
std::vector<std::wstring> MissingLevels(std::wstring path)
{
    std::vector<std::wstring> missing;
    // Stops at an existing level or at a drive root such as C:\. With C:\A present, C:\A\B\C
    // yields C:\A\B\C and then C:\A\B.
    while (path.size() > 3 && ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        missing.push_back(path);
        size_t slash = path.find_last_of(L"\\/");
        if (slash == std::wstring::npos)
            break;
        path.resize(slash);
        while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/'))
            path.pop_back();
    }
    return missing;
}

} // namespace

CSelectDetailPathPage::CSelectDetailPathPage()
{
    ownIndex_ = PAGE_SELECT_FOLDERS;
    titleId_ = IDS_TITLE_OFFER;
    buttons_[0].id = ID_WIZARD_BACK;
    buttons_[0].caption = wl::LoadResString(IDS_BUTTON_BACK);
    // The button with the install id carries the Next text; OnInstall checks the page and then
    // sends ID_WIZARD_NEXT.
    buttons_[1].id = ID_WIZARD_INSTALL;
    buttons_[1].caption = wl::LoadResString(IDS_BUTTON_NEXT);
}

void CSelectDetailPathPage::Init(WizardEnv* env)
{
    SetEnv(env);
    PlaceCancelButton(2);
}

LRESULT CSelectDetailPathPage::OnCreate(UINT, WPARAM, LPARAM, BOOL&)
{
    CreateButtons();
    CSetupConfig* config = Config();
    RECT r = {};
    GetClientContentRect(&r);
    int subHeight = config ? config->GetSubTextHeight() : 0;
    RECT listRect = {r.left, r.top + subHeight, r.right, r.bottom};
    list_.Create(m_hWnd, &listRect, L"PathList", WS_CHILD | WS_VISIBLE, 0,
                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(kPathList)));
    return 0;
}

LRESULT CSelectDetailPathPage::OnShowWindow(UINT, WPARAM wParam, LPARAM, BOOL& handled)
{
    // The rows are made again on each showing, because the installed and selected flags may have
    // changed since.
    if (wParam)
        Rebuild();
    handled = FALSE;
    return 0;
}

void CSelectDetailPathPage::Rebuild()
{
    CSetupConfig* config = Config();
    if (!config || !list_.m_hWnd)
        return;
    // Clear destroys the old controls first, so their ids can be used again without two controls
    // sharing one.
    list_.Clear();
    fixedRows_.clear();
    optionalRows_.clear();
    // Every product gets a row, even one BuildSection leaves out, so a row's position equals its
    // product index; OnBrowse relies on this.
    for (int i = 0; i < config->GetProductCount(GROUP_FIXED); ++i)
        fixedRows_.emplace_back(GROUP_FIXED, i);
    for (int i = 0; i < config->GetProductCount(GROUP_OPTIONAL); ++i)
        optionalRows_.emplace_back(GROUP_OPTIONAL, i);
    RECT client = {};
    ::GetClientRect(list_.m_hWnd, &client);
    listWidth_ = client.right;
    int y = 0;
    BuildSection(GROUP_FIXED, &y);
    list_.UpdateScrollBars();
    y += 12;
    BuildSection(GROUP_OPTIONAL, &y);
    list_.UpdateScrollBars();
}

void CSelectDetailPathPage::BuildSection(int group, int* y)
{
    CSetupConfig* config = Config();
    const std::vector<ProductInfo>& products = *config->GetGroup(group);
    bool anyToInstall = false;
    // A section with nothing to install adds no title and leaves y unchanged.
    for (const ProductInfo& p : products)
        anyToInstall = anyToInstall || !CSelectProductPage::IsNewestInstalled(p);
    if (products.empty() || !anyToInstall)
        return;
    bool fixed = group == GROUP_FIXED;
    // With a list 500 wide, texts end at 440, the edit field runs from 90 to 400 and the browse
    // button from 402 to 452.
    const int right = listWidth_ - 60;
    CStringItem title = config->GetSectionTitles()[fixed ? TEXT_FIXED_PRODUCTS : TEXT_OPTIONAL_PRODUCTS];
    if (title.GetText().empty())
        title.SetText(wl::LoadResString(fixed ? IDS_FIXED_PRODUCTS : IDS_OPTIONAL_PRODUCTS));
    list_.AddText(title, {30, *y, right, *y + 20}, 0, TRANSPARENT, true);
    *y += 25;
    for (size_t n = 0; n < products.size(); ++n) {
        const ProductInfo& product = products[n];
        int i = static_cast<int>(n);
        // A skipped product has no controls, so later lookups by its id find nothing and have to
        // be tested.
        if (CSelectProductPage::IsNewestInstalled(product) || product.name.GetText().empty())
            continue;
        if (product.smallLogoId >= 0) {
            if (CImageRender* logo = new (std::nothrow) CImageRender) {
                logo->SetImageId(product.smallLogoId);
                logo->SetRect({30, *y, 46, *y + 20});
                list_.AddObject(logo, true);
            }
        }
        std::wstring line = product.name.GetText();
        if (!product.introduction.empty())
            line += L" : " + product.introduction;
        RECT nameRect = {50, *y, right, *y + 20};
        if (fixed) {
            CStringItem item = product.name;
            item.SetText(line);
            list_.AddText(item, nameRect, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS, TRANSPARENT, false);
        } else if (HWND box = CreateButton(list_.m_hWnd, line.c_str(), nameRect, kOptionalBoxFirst + i,
                                           WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 0)) {
            if (product.selected)
                ::SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
            list_.AddWindow(box, true);
        }
        *y += 25;
        CStringItem label;
        label.SetText(L"安装路径：");
        list_.AddText(label, {30, *y, right, *y + 20}, DT_SINGLELINE | DT_BOTTOM, TRANSPARENT, false);
        RECT editRect = {90, *y, listWidth_ - 100, *y + 24};
        // An installed product keeps its folder: the field is read-only, the browse button is
        // disabled and a note follows, for which y moves on another 25.
        DWORD style = WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL | (product.installed ? ES_READONLY : 0);
        if (HWND edit = CreateEdit(list_.m_hWnd, product.installFolder.c_str(), editRect,
                                   (fixed ? kFixedEditFirst : kOptionalEditFirst) + i, style, WS_EX_CLIENTEDGE))
            list_.AddWindow(edit, true);
        if (product.installed) {
            CStringItem note;
            note.SetText(wl::LoadResString(IDS_FOLDER_LOCKED));
            int top = editRect.bottom + (fixed ? 5 : 2);
            list_.AddText(note, {editRect.left, top, editRect.right, top + 24}, 0, TRANSPARENT, true);
            *y += 25;
        }
        RECT browseRect = {editRect.right + 2, editRect.top, editRect.right + 52, editRect.bottom};
        DWORD browseStyle = WS_CHILD | WS_VISIBLE | (product.installed ? WS_DISABLED : 0);
        if (HWND browse = CreateButton(list_.m_hWnd, wl::LoadResString(IDS_BUTTON_BROWSE).c_str(), browseRect,
                                       (fixed ? kFixedBrowseFirst : kOptionalBrowseFirst) + i, browseStyle, 0))
            list_.AddWindow(browse, true);
        *y += 30;
    }
}

// Gives a form for comparing folders: long names in upper case, so C:\Progra~1 and c:\program
// files can match. The path must exist; a missing one, or one that does not fit the buffer, gives
// an empty string.
std::wstring CSelectDetailPathPage::NormalizePath(const wchar_t* path)
{
    if (!path)
        return std::wstring();
    std::vector<wchar_t> buffer(1024, L'\0');
    DWORD n = ::GetLongPathNameW(path, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (!n || n >= buffer.size())
        return std::wstring();
    ::CharUpperW(buffer.data());
    return std::wstring(buffer.data());
}

// Returns one of the kFolder codes. With used given, a folder already in the set is a duplicate
// and an accepted one is added, so one set passed through several calls finds the clashes among
// them.
int CSelectDetailPathPage::CheckFolder(const ProductInfo& product, const std::wstring& path,
                                       std::set<std::wstring>* used)
{
    if (product.installed)
        return kFolderOk;
    if (path.empty())
        return kFolderEmpty;
    if (::PathIsRootW(path.c_str()))
        return kFolderRoot;
    // Requires a colon in second place and something beyond the root, as in D:\X. A share folder
    // such as \\host\dir\sub has a backslash at both first places and is refused.
    if (path.size() < 4 || path[1] != L':')
        return kFolderUnusable;
    // Every level the check creates is removed again afterwards.
    std::vector<std::wstring> created = MissingLevels(path);
    int code = kFolderOk;
    // Creates the intermediate levels too, which is why the missing ones were listed before this
    // call; afterwards they would all exist.
    int made = ::SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
    if (made == ERROR_SUCCESS) {
        // Made now: it did not exist, so nobody else uses it.
    } else if (made == ERROR_FILE_EXISTS || made == ERROR_ALREADY_EXISTS) {
        // The folder was there before, so it must not be removed, and write access has to be
        // tested in place.
        created.clear();
        bool writable = env_ && env_->canWriteFolder ? env_->canWriteFolder(path) : CanWriteFolder(path);
        if (!writable)
            code = kFolderNotWritable;
    } else {
        code = made == ERROR_ACCESS_DENIED ? kFolderNotWritable : kFolderUnusable;
    }
    // Must run before the trial folder is removed, as NormalizePath gives nothing for a path that
    // does not exist.
    std::wstring normal = NormalizePath(path.c_str());
    if (code == kFolderOk && used && !normal.empty() && used->count(normal))
        code = kFolderDuplicate;
    // RemoveDirectoryW removes only empty folders, so the deepest-first order is needed: C:\A\B\C
    // goes before C:\A\B.
    if (made == ERROR_SUCCESS)
        for (const std::wstring& level : created)
            ::RemoveDirectoryW(level.c_str());
    // Only an accepted folder is entered. If two products both name D:\Apps, the first call stores
    // D:\APPS and the second returns kFolderDuplicate.
    if (code == kFolderOk && used && !normal.empty())
        used->insert(normal);
    return code;
}

std::set<std::wstring> CSelectDetailPathPage::InstalledFolders()
{
    std::set<std::wstring> used;
    CSetupConfig* config = Config();
    for (int group : {GROUP_FIXED, GROUP_OPTIONAL})
        for (const ProductInfo& p : *config->GetGroup(group))
            if (p.installed) {
                std::wstring normal = NormalizePath(p.installFolder.c_str());
                if (!normal.empty())
                    used.insert(normal);
            }
    return used;
}

void CSelectDetailPathPage::ShowFolderMessage(int code, const ProductInfo& product)
{
    UINT id = 0;
    switch (code) {
    case kFolderUnusable: id = IDS_FOLDER_UNUSABLE; break;
    case kFolderEmpty: id = IDS_FOLDER_EMPTY; break;
    case kFolderRoot: id = IDS_FOLDER_ROOT; break;
    case kFolderNotWritable: id = IDS_FOLDER_NOT_WRITABLE; break;
    case kFolderDuplicate: id = IDS_FOLDER_DUPLICATE; break;
    default: return;
    }
    CSetupConfig* config = Config();
    std::wstring caption = config ? config->GetTitle().GetText() : std::wstring();
    std::wstring text = FormatName(id, product.name.GetText());
    if (env_ && env_->messageBox)
        env_->messageBox(::GetParent(m_hWnd), text.c_str(), caption.c_str(), MB_ICONINFORMATION);
}

void CSelectDetailPathPage::FocusField(HWND edit)
{
    ::SendMessageW(edit, EM_SETSEL, 0, -1);
    ::SendMessageW(edit, EM_SCROLLCARET, 0, 0);
    ::SetFocus(edit);
}

// Takes the fixed products, then the selected optional ones, and stops at the first folder
// refused. Products before it have already taken their new folder, so a failed pass still leaves
// those changes in the model.
bool CSelectDetailPathPage::CheckAllFolders()
{
    CSetupConfig* config = Config();
    if (!config || !list_.m_hWnd)
        return true;
    std::set<std::wstring> used = InstalledFolders();
    for (int group : {GROUP_FIXED, GROUP_OPTIONAL}) {
        bool fixed = group == GROUP_FIXED;
        for (const std::pair<int, int>& row : fixed ? fixedRows_ : optionalRows_) {
            ProductInfo& product = config->GetProduct(row.first, row.second);
            // Relies on selected being current, which is why OnBack and OnInstall run
            // CopyBoxesToFlags first.
            if (product.installed || (!fixed && !product.selected))
                continue;
            HWND edit = list_.GetDlgItem((fixed ? kFixedEditFirst : kOptionalEditFirst) + row.second);
            if (!edit)
                continue;
            std::wstring path = Trim(WindowText(edit));
            int code = CheckFolder(product, path, &used);
            if (code != kFolderOk) {
                ShowFolderMessage(code, product);
                FocusField(edit);
                return false;
            }
            // The comparison must come before the assignment, which would make both sides equal.
            if (path != product.installFolder)
                product.folderChosen = 1;
            product.installFolder = path;
        }
    }
    return true;
}

void CSelectDetailPathPage::CopyBoxesToFlags()
{
    CSetupConfig* config = Config();
    if (!config || !list_.m_hWnd)
        return;
    for (const std::pair<int, int>& row : optionalRows_)
        if (HWND box = list_.GetDlgItem(kOptionalBoxFirst + row.second))
            config->GetProduct(row.first, row.second).selected =
                ::SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
}

int CSelectDetailPathPage::OnBack()
{
    CopyBoxesToFlags();
    // Gives 0 when the folders pass and 1 when one was refused; the state of the boxes is kept in
    // either case.
    return CheckAllFolders() ? 0 : 1;
}

LRESULT CSelectDetailPathPage::OnInstall(WORD, WORD, HWND, BOOL&)
{
    CopyBoxesToFlags();
    if (!CheckAllFolders())
        return 0;
    CSetupConfig* config = Config();
    // Valid folders alone do not lead on; with nothing selected the user gets a message instead.
    if (config && config->GetSelectedCount() > 0) {
        SendCommandToParent(ID_WIZARD_NEXT);
        return 0;
    }
    std::wstring caption = config ? config->GetTitle().GetText() : std::wstring();
    if (env_ && env_->messageBox)
        env_->messageBox(::GetParent(m_hWnd), wl::LoadResString(IDS_SELECT_A_PRODUCT).c_str(), caption.c_str(),
                         MB_ICONINFORMATION);
    Show(true);
    return 0;
}

LRESULT CSelectDetailPathPage::OnBrowse(WORD, WORD id, HWND, BOOL&)
{
    if (env_)
        env_->Report(STATUS_FOLDER_BROWSER);
    CSetupConfig* config = Config();
    if (!config)
        return 0;
    // The fixed browse ids must lie above the optional ones for this test to tell the groups
    // apart.
    bool fixed = id >= kFixedBrowseFirst;
    int i = id - (fixed ? kFixedBrowseFirst : kOptionalBrowseFirst);
    const std::vector<std::pair<int, int>>& rows = fixed ? fixedRows_ : optionalRows_;
    // A browse button finds its edit field by a set distance between the ids, 200 for fixed and
    // 700 for optional products; moving one id base alone breaks this link.
    HWND edit = list_.GetDlgItem(id + (fixed ? 200 : 700));
    if (i < 0 || i >= static_cast<int>(rows.size()) || !edit)
        return 0;
    std::wstring path = Trim(WindowText(edit));
    std::wstring title = wl::LoadResString(IDS_BROWSE_TITLE);
    int chosen = env_ && env_->browseFolder ? env_->browseFolder(m_hWnd, title.c_str(), &path)
                                             : BrowseForFolder(m_hWnd, title.c_str(), &path);
    if (!chosen)
        return 0;
    std::set<std::wstring> used = InstalledFolders();
    int other = fixed ? GROUP_OPTIONAL : GROUP_FIXED;
    // Only the other group's folders are added here; clashes inside the same group are found by
    // CheckAllFolders when the page is left.
    for (const ProductInfo& p : *config->GetGroup(other))
        if (p.selected && !p.installed) {
            std::wstring normal = NormalizePath(p.installFolder.c_str());
            if (!normal.empty())
                used.insert(normal);
        }
    ProductInfo& product = config->GetProduct(fixed ? GROUP_FIXED : GROUP_OPTIONAL, i);
    int code = CheckFolder(product, path, &used);
    if (code == kFolderRoot && !product.installFolder.empty()) {
        // A drive root chosen: the product's folder on that drive.
        std::wstring moved = product.installFolder;
        moved[0] = path[0];
        path = moved;
        code = CheckFolder(product, path, &used);
    }
    // Field and model change together and only on success, so a refused choice leaves both as they
    // were.
    if (code == kFolderOk) {
        ::SetWindowTextW(edit, path.c_str());
        if (path != product.installFolder)
            product.folderChosen = 1;
        product.installFolder = path;
        return 0;
    }
    ShowFolderMessage(code, product);
    FocusField(edit);
    return 0;
}

void CSelectDetailPathPage::OnShown()
{
    if (env_)
        env_->Report(STATUS_PAGE_FOLDERS);
}
