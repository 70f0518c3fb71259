/*
 * Turns an ini file into the configuration model by reading it key by key through the Windows
 * profile functions. Load drives the order: the main section comes first because it names the page
 * sections, then the product lists, then the pages. Each listed product is checked for an
 * installed copy before its keys are read, since the selection and the folders depend on that
 * result. Products that pass go into one of three groups of the model, and while this happens the
 * offer flag of the model can only be cleared, not set.
 */
#include "onlineinstaller/ConfigReader.h"

#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/SystemHelpers.h"
#include "onlineinstaller/ValueHelpers.h"

#include <shlwapi.h>

#include <algorithm>
#include <cwchar>

namespace {

const wchar_t kMainSection[] = L"KyvInstaller";
const DWORD kValueChars = 4096;  // every value is cut at 4095 characters

const wchar_t* const kPageNames[5] = {L"SelectProduct", L"Selectdetailpath", L"SelectTGPage", L"Install",
                                      L"Complete"};

// Starts well above the fixed picture ids 0 and 500 used in ReadMain. It is not reset between
// loads, so a later load gets fresh ids.
int g_productPictureCounter = 1000;

int Clamp(int value, int low, int high) { return std::max(low, std::min(high, value)); }

// Splits at commas and drops the empty items, so callers can use empty() to ask whether a key
// names anything at all. A value of blanks and commas counts as naming nothing.
std::vector<std::wstring> NonEmptyItems(const std::wstring& text)
{
    std::vector<std::wstring> items;
    for (std::wstring& item : SplitItems(text, L',', true)) {
        // blanks around a name are not part of it
        while (!item.empty() && item.back() == L' ')
            item.pop_back();
        if (!item.empty())
            items.push_back(item);
    }
    return items;
}

// A directory of that name does not count as a file. The full path is written as soon as it can be
// built, so it is set even when the answer is false because the file is missing.
bool FileExistsIn(const std::wstring& folder, const std::wstring& name, std::wstring* fullPath = nullptr)
{
    wchar_t path[MAX_PATH * 2] = {};
    if (!::PathCombineW(path, folder.c_str(), name.c_str()))
        return false;
    if (fullPath)
        *fullPath = path;
    DWORD attributes = ::GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

ConfigReader::ConfigReader(CSetupConfig& model, const std::wstring& iniPath) : model_(model), path_(iniPath)
{
    wchar_t folder[MAX_PATH * 2] = {};
    // The copy stops one short of the zeroed buffer, which keeps the terminator. The folder is cut
    // out of this copy, so path_ still names the whole file.
    wcsncpy(folder, iniPath.c_str(), MAX_PATH * 2 - 1);
    ::PathRemoveFileSpecW(folder);
    folder_ = folder;
}

int ConfigReader::NextProductPictureId() { return g_productPictureCounter++; }

std::wstring ConfigReader::ReadText(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue) const
{
    std::vector<wchar_t> buffer(kValueChars, 0);
    // A missing file, section or key gives the default instead of an error. The return value
    // counts characters without the terminator, so a value of 5000 characters comes back as its
    // first 4095.
    DWORD n = ::GetPrivateProfileStringW(section, key, defaultValue, buffer.data(), kValueChars, path_.c_str());
    return std::wstring(buffer.data(), std::min<DWORD>(n, kValueChars - 1));
}

int ConfigReader::ReadInt(const wchar_t* section, const wchar_t* key, int defaultValue) const
{
    // The default applies when the key is missing; a value that is not a number reads as 0. The
    // cast turns the unsigned result back into a signed one, so callers limit the range
    // themselves.
    return static_cast<int>(::GetPrivateProfileIntW(section, key, defaultValue, path_.c_str()));
}

std::wstring ConfigReader::InFolder(const std::wstring& name) const
{
    wchar_t path[MAX_PATH * 2] = {};
    if (!::PathCombineW(path, folder_.c_str(), name.c_str()))
        return std::wstring();
    return path;
}

// Splits the value at "|": "a.png|255" loads a.png from the ini folder with parameter 255, and
// "a.png" alone passes -1. An empty value returns false without touching the image store.
bool ConfigReader::ReadPicture(const wchar_t* section, const wchar_t* key, int id)
{
    std::wstring value = ReadText(section, key);
    std::vector<std::wstring> parts = SplitItems(value, L'|', true);
    if (parts.empty() || parts[0].empty())
        return false;
    int parameter = parts.size() > 1 ? ParseNumber(parts[1], -1) : -1;
    IPicture* picture = model_.images_.SetImageFile(id, InFolder(parts[0]).c_str(), parameter);
    if (!picture)
        return false;
    // The returned picture carries a reference for the caller, and only the fact that it loaded
    // matters here, so it is given back at once.
    picture->Release();
    return true;
}

int ConfigReader::Load()
{
    // Without this test a missing file would look like one full of default values, because the
    // profile functions do not report it.
    if (::GetFileAttributesW(path_.c_str()) == INVALID_FILE_ATTRIBUTES)
        return 0;
    ReadMain();
    // A function set in the model takes the place of the system query and so decides which product
    // section is read.
    bool is64 = model_.is64BitWindows ? model_.is64BitWindows() != 0 : Is64BitWindows() != 0;
    ReadProductList(is64 ? L"Product64" : L"Product32");
    // The main section serves as a fallback product list when the section for this Windows yielded
    // no accepted product. That also happens when it lists products but all of them were turned
    // down.
    if (model_.GetTotalProductCount() == 0)
        ReadProductList(kMainSection);
    int largest = 0;
    for (int group = 0; group < 3; ++group) {
        for (const ProductInfo& product : *model_.GetGroup(group))
            largest = std::max(largest, product.germTime);
    }
    // The total seeding time is capped by the largest product value. With 1000 in the main section
    // and products of 300 and 600 it becomes 600; with no products largest stays 0 and the result
    // is 1.
    model_.seedingTime_ = std::min(model_.seedingTime_, std::max(largest, 1));
    for (int page = 0; page < 5; ++page) {
        // Pages that WizardPage did not name have an empty section name and keep the settings the
        // model already has.
        if (!pageSections_[page].empty())
            ReadPage(page);
    }
    return 1;
}

void ConfigReader::ReadMain()
{
    const wchar_t* s = kMainSection;
    ReadPicture(s, L"Logo", 0);
    model_.title_.Parse(ReadText(s, L"Title").c_str());
    model_.topTitle_ = ReadText(s, L"TopTitle");
    model_.company_ = ReadText(s, L"Company");
    model_.licenseUrl_ = ReadText(s, L"LicenseURL");
    std::wstring color = ReadText(s, L"TitleBkColor");
    // An empty value leaves the colour of the model alone; text that is no number gives 0xFFFFFF.
    if (!color.empty())
        model_.titleBkColor_ = static_cast<COLORREF>(ParseNumber(color, 0xFFFFFF));
    int germ = ReadInt(s, L"GermTime", 1000);
    model_.seedingTime_ = germ > 10000 ? 10000 : (germ <= 0 ? 1 : germ);

    std::vector<std::wstring> margin = SplitItems(ReadText(s, L"Margin"), L',', false);
    // Missing items count as 0, so a margin of "10,5" gives 10, 5, 0, 0. The same helper serves
    // the window size below.
    auto part = [](const std::vector<std::wstring>& items, size_t i) {
        return i < items.size() ? ParseNumber(items[i], 0) : 0;
    };
    model_.margin_ = MakeRect(part(margin, 0), part(margin, 1), part(margin, 2), part(margin, 3));

    std::wstring size = ReadText(s, L"MainWindowSize");
    if (!size.empty()) {
        std::vector<std::wstring> items = SplitItems(size, L',', false);
        // Width and height are limited separately. A value of "800" has no height, which reads as
        // 0 and is raised to 300, giving 800 by 300.
        model_.mainWindowSize_.cx = Clamp(part(items, 0), 400, 1024);
        model_.mainWindowSize_.cy = Clamp(part(items, 1), 300, 768);
    }

    model_.gameMode_.SetList(ReadText(s, L"GameList").c_str());

    for (const std::wstring& item : SplitItems(ReadText(s, L"WizardPage"), L',', true)) {
        std::wstring name = item;
        while (!name.empty() && name.back() == L' ')
            name.pop_back();
        // An empty name ends the list here, unlike in NonEmptyItems, which skips it and goes on.
        if (name.empty())
            break;
        for (int page = 0; page < 5; ++page) {
            // The position in kPageNames is the page number, so that order must match the PAGE_
            // constants. Case is ignored, unknown names are passed over, and the name as written
            // in the file becomes the section to read.
            if (lstrcmpiW(name.c_str(), kPageNames[page]) == 0)
                pageSections_[page] = name;
        }
    }

    ReadPicture(s, L"PRLogo", 500);
    model_.caption_ = ReadText(s, L"Caption");
    model_.checkBoxName_ = ReadText(s, L"CheckBoxName");
    wchar_t key[32];
    for (int i = 1; i <= 4; ++i) {
        swprintf(key, 32, L"BoldDes%d", i);
        std::wstring line = ReadText(s, key);
        // The lines must be numbered without a gap: if BoldDes2 is missing, BoldDes3 and BoldDes4
        // are not read. The Descrip lines below follow the same rule.
        if (line.empty())
            break;
        model_.boldDescriptions_.push_back(line);
    }
    for (int i = 1; i <= 4; ++i) {
        swprintf(key, 32, L"Descrip%d", i);
        std::wstring line = ReadText(s, key);
        if (line.empty())
            break;
        model_.descriptions_.push_back(line);
    }
}

// Must run after ReadMain, which fills in the section name. A missing or unknown PageState means
// normal.
void ConfigReader::ReadPage(int page)
{
    const wchar_t* s = pageSections_[page].c_str();
    std::wstring state = ReadText(s, L"PageState");
    int value = PAGE_STATE_NORMAL;
    if (lstrcmpiW(state.c_str(), L"Hide") == 0)
        value = PAGE_STATE_HIDE;
    else if (lstrcmpiW(state.c_str(), L"Minimized") == 0)
        value = PAGE_STATE_MINIMIZED;
    else if (lstrcmpiW(state.c_str(), L"Smart") == 0)
        value = PAGE_STATE_SMART;
    // The install page cannot be hidden; a request to hide it becomes minimized.
    if (page == PAGE_INSTALL && value == PAGE_STATE_HIDE)
        value = PAGE_STATE_MINIMIZED;
    model_.pages_[page].state = value;
    // Only the value 1 shows the button. Without the key the install page shows it and the other
    // pages do not.
    model_.pages_[page].showCancelButton = ReadInt(s, L"ShowCancelButton", page == PAGE_INSTALL ? 1 : 0) == 1;

    if (page != PAGE_SELECT_PRODUCT)
        return;
    static const wchar_t* const kItems[TEXT_SECTION_COUNT] = {
        L"FixedProductText", L"OptionalProductText", L"InstalledProductText",
        L"SubTitle",         L"SubText",             L"AllProductInstalledPrompt"};
    for (int i = 0; i < TEXT_SECTION_COUNT; ++i) {
        std::wstring text = ReadText(s, kItems[i]);
        // An empty value keeps the text already in the model.
        if (!text.empty())
            model_.sectionTexts_[i].Parse(text.c_str());
    }
    model_.subTextHeight_ = ReadInt(s, L"SubTextHeight", 0);
    model_.subTextMargin_ = ReadInt(s, L"SubTextMargin", 0);
}

// A BDProduct list is a list of candidates: the first one accepted is taken and the rest are
// ignored. Its presence also keeps FixedProduct and OptionalProduct from being read, even when no
// candidate is accepted. The offers are read in both cases.
void ConfigReader::ReadProductList(const wchar_t* section)
{
    std::wstring bd = ReadText(section, L"BDProduct");
    if (!NonEmptyItems(bd).empty()) {
        ReadProducts(NonEmptyItems(bd), GROUP_FIXED, true, true);
    } else {
        ReadProducts(NonEmptyItems(ReadText(section, L"FixedProduct")), GROUP_FIXED, false, false);
        ReadProducts(NonEmptyItems(ReadText(section, L"OptionalProduct")), GROUP_OPTIONAL, false, false);
    }
    std::vector<std::wstring> offers = NonEmptyItems(ReadText(section, L"OptionalProductEx"));
    if (offers.empty())
        model_.offerAccepted_ = 0;
    ReadProducts(offers, GROUP_OFFER, false, false);
}

void ConfigReader::ReadProducts(const std::vector<std::wstring>& list, int group, bool strict, bool stopAtFirst)
{
    for (const std::wstring& section : list) {
        if (ReadProduct(section, group, strict) && stopAtFirst)
            break;
    }
}

// Decides whether a product belongs in the group, and fills it in on a local copy that reaches the
// model only at the end. A product turned down on the way leaves no entry, though it may already
// have cleared the offer flag.
int ConfigReader::ReadProduct(const std::wstring& section, int group, bool strict)
{
    std::wstring lockName = L"ZKyvInstallerProduct_" + section;
    // A mutex with the name of this product means it is in use elsewhere, so it is left out of
    // this run.
    if (MutexExists(lockName.c_str())) {
        if (group == GROUP_OFFER)
            model_.offerAccepted_ = 0;
        return 0;
    }
    const wchar_t* s = section.c_str();
    ProductInfo product;
    std::wstring targetDir = ReadText(s, L"TargetDir");
    product.offeredVersion = ReadText(s, L"Version");
    // Must come before the branches below and before ReadProductKeys, because both rely on the
    // installed flag and version. The offered version is read first so that IsUpToDate has both
    // sides to compare.
    DetectInstalled(section, product);
    if (!product.installed) {
        wchar_t folder[MAX_PATH * 2] = {};
        swprintf(folder, MAX_PATH * 2, L"%ls\\%ls", model_.GetInstallBase().c_str(), targetDir.c_str());
        product.installFolder = folder;
        // With an offer already in the model, another one that is not installed clears the
        // acceptance flag.
        if (group == GROUP_OFFER && !model_.offer_.empty())
            model_.offerAccepted_ = 0;
    } else if (strict) {
        if (product.installedVersion != L"0.0.0.0")
            return 0;
        model_.offerAccepted_ = 0;
    } else if (group == GROUP_OFFER) {
        model_.offerAccepted_ = 0;
    } else if (group == GROUP_OPTIONAL && IsUpToDate(product)) {
        return 0;
    }
    // Read before the other keys because ReadProductKeys uses it to choose the download folder.
    product.saveToTemp = ReadInt(s, L"SaveToTemp", 0);
    product.sectionName = section;
    ReadProductKeys(section, product, group);
    ReadProductLogos(section, product);
    wchar_t key[32];
    for (int i = 1; i <= 99; ++i) {
        swprintf(key, 32, L"Description%d", i);
        std::wstring line = ReadText(s, key);
        if (line.empty())
            break;
        product.descriptions.push_back(line);
    }
    // With neither URLs nor a link hash there is nothing to download, so the product is turned
    // down. Picture ids used for its logos are not given back.
    if (product.urls.empty() && product.linkHash.empty())
        return 0;
    product.lockName = lockName;
    model_.GetGroup(group)->push_back(product);
    return 1;
}

void ConfigReader::ReadProductKeys(const std::wstring& section, ProductInfo& product, int group)
{
    const wchar_t* s = section.c_str();
    product.name.Parse(ReadText(s, L"Name").c_str());
    product.introduction = ReadText(s, L"Introduction");
    product.product = ReadText(s, L"Product");
    product.pid = ReadText(s, L"Pid");
    product.fid = ReadText(s, L"Fid");
    product.httpTimeout = Clamp(ReadInt(s, L"HTTPTimeup", 20), 1, 10000);
    // An up-to-date product starts deselected whatever its group. Otherwise fixed products are
    // selected without looking at Checked, which matters only for the other groups.
    if (IsUpToDate(product))
        product.selected = 0;
    else
        product.selected = group == GROUP_FIXED ? 1 : ReadInt(s, L"Checked", 0);
    product.urls = ReadText(s, L"Urls");

    std::wstring link = ReadText(s, L"vuxel");
    bool hasLink = false;
    size_t linkItems = 0;
    if (link.compare(0, 8, L"vuxel://") == 0) {
        std::vector<std::wstring> items = SplitItems(link.substr(8), L'|', false);
        hasLink = true;
        linkItems = items.size();
        product.linkSize = static_cast<int>(wcstol(items[0].c_str(), nullptr, 10));
        if (items.size() > 1)
            product.linkHash = items[1];
    }
    bool useLocalFile = hasLink ? linkItems >= 3 : product.urls.find(L'/', 1) != std::wstring::npos;
    if (useLocalFile) {
        std::wstring folder = model_.GetDownloadFolder(product.saveToTemp);
        wchar_t path[MAX_PATH * 2] = {};
        std::wstring file = product.fid + L".exe";
        // If the path cannot be built, localFile keeps its initial value.
        if (::PathCombineW(path, folder.c_str(), file.c_str()))
            product.localFile = path;
    }

    product.runParam = ReadText(s, L"RunParam");
    product.setupParam = ReadText(s, L"SetupParam");
    product.disableSilenceMode = ReadInt(s, L"DisableSilenceMode", 0);
    product.autoRun = ReadInt(s, L"AutoRun", 1);
    product.germTime = Clamp(ReadInt(s, L"GermTime", 1000), 1, 10000);
    product.downFromLan = ReadInt(s, L"DownFromLan", 0);
    product.md5FileId = ReadText(s, L"MD5FileID");
    product.p2pTimeout = Clamp(ReadInt(s, L"P2PTimeup", 20), 1, 10000);
    product.setupTimeout = Clamp(ReadInt(s, L"SetupTimeup", 180), 20, 10800);
    product.needReboot = ReadInt(s, L"NeedReboot", 0);
    product.packageSize = ReadInt(s, L"PackageSize", 104857600);
    product.setupSize = ReadInt(s, L"SetupSize", 104857600);
}

void ConfigReader::ReadProductLogos(const std::wstring& section, ProductInfo& product)
{
    const wchar_t* s = section.c_str();
    struct
    {
        const wchar_t* key;
        int* id;
    } logos[2] = {{L"SmallLogo", &product.smallLogoId}, {L"BigLogo", &product.bigLogoId}};
    for (auto& logo : logos) {
        std::vector<std::wstring> parts = SplitItems(ReadText(s, logo.key), L'|', true);
        if (parts[0].empty())
            continue;
        // The id is taken before the picture is loaded, so a failed load leaves a gap: if 1000
        // fails for the small logo, the big one gets 1001. The failed logo keeps its initial id.
        int id = NextProductPictureId();
        if (ReadPicture(s, logo.key, id))
            *logo.id = id;
    }
}

void ConfigReader::DetectInstalled(const std::wstring& section, ProductInfo& product)
{
    const wchar_t* s = section.c_str();
    std::vector<std::wstring> entry = NonEmptyItems(ReadText(s, L"RegAppEntry"));
    if (entry.empty())
        return;
    // The first name is the main file, which proves the installation; the names after it only have
    // to exist.
    product.mainFile = entry[0];
    product.requiredFiles.assign(entry.begin() + 1, entry.end());

    std::wstring appPath = ReadText(s, L"RegAppPath");
    if (appPath.empty())
        return;
    // The value has the form root|subkey|value name, and missing parts become empty strings.
    std::vector<std::wstring> parts = SplitItems(appPath, L'|', false);
    product.regRoot = ParseRootKey(parts[0].c_str());
    product.regSubkey = parts.size() > 1 ? TrimItem(parts[1]) : std::wstring();
    product.regValueName = parts.size() > 2 ? TrimItem(parts[2]) : std::wstring();

    std::vector<wchar_t> value(2049, 0);
    DWORD type = 0;
    // The size is in bytes: 4096 bytes are 2048 characters, one fewer than the buffer holds, so
    // the last element stays 0 and the text is terminated.
    DWORD size = 4096;
    if (::SHGetValueW(product.regRoot, product.regSubkey.c_str(), product.regValueName.c_str(), &type, value.data(),
                      &size) != ERROR_SUCCESS ||
        type != REG_SZ || !value[0])
        return;
    std::wstring folder(value.data());

    std::wstring mainPath;
    if (!FileExistsIn(folder, product.mainFile, &mainPath))
        return;
    product.installed = 1;
    product.installFolder = folder;
    auto verified = [this](const std::wstring& path) {
        return model_.verifySignature && model_.verifySignature(path.c_str()) != 0;
    };
    if (!verified(mainPath)) {
        product.installedVersion = L"0.0.0.0";
        return;
    }
    std::wstring versionName = ReadText(s, L"RegVersionFile");
    std::wstring versionPath;
    // The main file supplies the version when no version file is named or the named one is
    // missing. The assignment also replaces the path FileExistsIn may have written before it
    // failed.
    if (versionName.empty() || !FileExistsIn(folder, versionName, &versionPath))
        versionPath = mainPath;
    if (!verified(versionPath)) {
        product.installedVersion = L"0.0.0.0";
        return;
    }
    product.installedVersion = GetFileVersionText(versionPath.c_str());
    // One missing file is enough to discard the version just read, which makes the copy count as
    // damaged.
    for (const std::wstring& required : product.requiredFiles) {
        if (!required.empty() && !FileExistsIn(folder, required)) {
            product.installedVersion = L"0.0.0.0";
            break;
        }
    }
}
