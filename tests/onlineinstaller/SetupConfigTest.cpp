// setup.ini into the configuration model: the main section with its defaults and clamps, the
// page sections, the product lists and groups, and the detection of installed products from
// registry values and file versions.
#include "InstallerTestFiles.h"

#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/ProductInfo.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlwapi.h>

#include <memory>

namespace {

// Each test gets its own folder and feeds the model through Load: the text goes to setup.ini, a
// new CSetupConfig receives its hooks, and the parse runs last. Load replaces model_, so a
// reference or product pointer from an earlier Load dangles as soon as the next one runs; tests
// finish with one model before they load another.
class SetupIni : public testing::Test
{
protected:
    SetupIni() : folder_(L"ini") {}

    // Loads setup.ini with the given text (UTF-16 file) into a fresh model.
    CSetupConfig& Load(const std::wstring& text, bool is64 = false)
    {
        // The same file name is overwritten by each Load, so several configurations in one test
        // never mix.
        WriteUtf16File(folder_.File(L"setup.ini"), text);
        model_ = std::make_unique<CSetupConfig>();
        // The hooks and the download folder have to be in place before model_->Load, because the
        // parse itself chooses the list section, checks installed files and builds the local file
        // paths.
        model_->is64BitWindows = [is64] { return is64 ? 1 : 0; };
        // signatureOk_ is read through this when the hook is called, so a test can change it
        // before a Load. A file that does not exist fails even while signatureOk_ is true.
        model_->verifySignature = [this](const wchar_t* path) { return signatureOk_ && PathFileExistsW(path); };
        model_->SetDownloadDir(L"D:\\Downloads");
        // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
        EXPECT_EQ(1, model_->Load(folder_.File(L"setup.ini").c_str()));
        return *model_;
    }

    TestFolder folder_;
    std::unique_ptr<CSetupConfig> model_;
    // Starts as true in each test, because the framework builds a new fixture object for each one.
    bool signatureOk_ = true;
};

// The smallest list that yields a product: it sits in Product32, which Load selects by default,
// and P1 has a source. P1 sets no GermTime, so its default of 1000 takes part in the seeding time.
const wchar_t kOneProduct[] = L"[Product32]\nFixedProduct=P1\n[P1]\nUrls=http://127.0.0.1/p1.exe\n";

// A path without a file and a null path both give 0 instead of a crash.
TEST_F(SetupIni, MissingFileFailsTheLoad)
{
    CSetupConfig model;
    EXPECT_EQ(0, model.Load(folder_.File(L"none.ini").c_str()));
    EXPECT_EQ(0, model.Load(nullptr));
}

TEST_F(SetupIni, MainSectionWithChineseTexts)
{
    // Title packs three fields separated by bars: text, font word and colour. The text may hold
    // spaces and Chinese characters, which is why the file is written as UTF-16.
    CSetupConfig& m = Load(std::wstring(L"[KyvInstaller]\n"
                                        L"Title=Kyv安全中心 安装向导|BIGBOLD|0xFF\n"
                                        L"TopTitle=顶部标题\n"
                                        L"Company=泰德维尔公司\n"
                                        L"LicenseURL=http://127.0.0.1/许可.html\n"
                                        L"TitleBkColor=0xFF0000\n"
                                        L"GermTime=20000\n"
                                        L"Margin=5,10\n"
                                        L"MainWindowSize=2000,100\n"
                                        L"GameList=,game,war3,\n"
                                        L"Caption=推荐软件\n"
                                        L"CheckBoxName=安装推荐软件\n"
                                        L"BoldDes1=粗体一\nBoldDes2=粗体二\n"
                                        L"Descrip1=描述一\nDescrip3=不读\n") +
                           kOneProduct);
    EXPECT_EQ(L"Kyv安全中心 安装向导", m.GetTitle().GetText());
    // BIGBOLD is font index 6; further down BIG gives 5 and NORMALBOLD gives 1.
    EXPECT_EQ(6, m.GetTitle().GetFontIndex());
    EXPECT_EQ(0xFF, m.GetTitle().GetColor());
    EXPECT_EQ(L"顶部标题", m.GetTopTitle());
    EXPECT_EQ(L"泰德维尔公司", m.GetCompany());
    EXPECT_EQ(L"http://127.0.0.1/许可.html", m.GetLicenseUrl());
    EXPECT_EQ(COLORREF(0xFF0000), m.GetTitleBkColor());  // blue in COLORREF order
    EXPECT_EQ(1000, m.GetSeedingTime()) << "clamped to 10000, then lowered to the product's 1000";
    // Margin=5,10 fills left and top in that order, and the two numbers not given stay 0.
    RECT margin = m.GetMargin();
    EXPECT_EQ(5, margin.left);
    EXPECT_EQ(10, margin.top);
    EXPECT_EQ(0, margin.right);
    EXPECT_EQ(0, margin.bottom);
    // Width and height are clamped separately: 2000 comes down to 1024 while 100 goes up to 300.
    EXPECT_EQ(1024, m.GetMainWindowSize().cx);
    EXPECT_EQ(300, m.GetMainWindowSize().cy);
    // The game list is kept exactly as written, with its leading and trailing commas and without
    // splitting.
    EXPECT_EQ(L",game,war3,", m.GameMode().GetList());
    EXPECT_EQ(L"推荐软件", m.GetCaption());
    EXPECT_EQ(L"安装推荐软件", m.GetCheckBoxName());
    EXPECT_EQ((std::vector<std::wstring>{L"粗体一", L"粗体二"}), m.GetBoldDescriptions());
    // Numbered keys are read until the first gap. Descrip2 is absent, so Descrip3 is not reached.
    EXPECT_EQ((std::vector<std::wstring>{L"描述一"}), m.GetDescriptions());
    EXPECT_EQ(1, m.GetTotalProductCount());
}

TEST_F(SetupIni, MainSectionDefaultsAndClamps)
{
    // The first row has the defaults. In the second, MainWindowSize=500 lacks a height, which ends
    // at the minimum of 300 and not at the default of 372, and an empty TitleBkColor stays white.
    // The third hits the lower width limit of 400 and the upper height limit of 768. The fourth
    // shows that a colour may be decimal and that 700 passes unchanged.
    struct Case
    {
        const wchar_t* lines;
        int seeding;
        LONG width, height;
        COLORREF color;
    } cases[] = {
        {L"", 1000, 490, 372, 0xFFFFFF},
        {L"GermTime=0\nTitleBkColor=\nMainWindowSize=500\n", 1, 500, 300, 0xFFFFFF},
        {L"GermTime=-5\nMainWindowSize=100,9000\n", 1, 400, 768, 0xFFFFFF},
        {L"GermTime=700\nTitleBkColor=255\n", 700, 490, 372, 255},
    };
    for (const Case& c : cases) {
        // The product's GermTime of 5000 is above all the expected seeding times, so the lowering
        // to the products' value cannot hide what the main section gave.
        CSetupConfig& m = Load(std::wstring(L"[KyvInstaller]\n") + c.lines + L"[Product32]\nFixedProduct=P1\n"
                               L"[P1]\nUrls=http://127.0.0.1/p1.exe\nGermTime=5000\n");
        EXPECT_EQ(c.seeding, m.GetSeedingTime()) << c.lines;
        EXPECT_EQ(c.width, m.GetMainWindowSize().cx) << c.lines;
        EXPECT_EQ(c.height, m.GetMainWindowSize().cy) << c.lines;
        EXPECT_EQ(c.color, m.GetTitleBkColor()) << c.lines;
        // A missing Title has no default text.
        EXPECT_TRUE(m.GetTitle().IsEmpty());
    }
}

TEST_F(SetupIni, PageStates)
{
    // Section names and state words are written in mixed case on purpose, as they are matched
    // without regard to case. No [Setting] section exists here, so the Smart state at index 2 can
    // only come from [SelectTGPage].
    CSetupConfig& m = Load(std::wstring(L"[KyvInstaller]\n"
                                        L"WizardPage=selectproduct,Selectdetailpath,Setting,Install,Complete,SelectTGPage\n"
                                        L"[selectproduct]\nPageState=hide\nShowCancelButton=1\n"
                                        L"FixedProductText=要装的|NORMALBOLD|0x00FF00\nSubTextHeight=40\n"
                                        L"[Selectdetailpath]\nPageState=Hidden\nShowCancelButton=2\n"
                                        L"[SelectTGPage]\nPageState=SMART\n"
                                        L"[Install]\nPageState=Hide\n"
                                        L"[Complete]\nPageState=Minimized\nShowCancelButton=0\n") +
                           kOneProduct);
    EXPECT_TRUE(m.IsPageHidden(0));
    EXPECT_EQ(1, m.GetPageState(0)->showCancelButton);
    EXPECT_EQ(PAGE_STATE_NORMAL, m.GetPageState(1)->state) << "a longer word is no state";
    EXPECT_EQ(0, m.GetPageState(1)->showCancelButton) << "only exactly 1 shows the button";
    EXPECT_TRUE(m.IsPageSmart(2));
    EXPECT_TRUE(m.IsPageMinimized(3)) << "Hide on the progress page is Minimized";
    EXPECT_EQ(1, m.GetPageState(3)->showCancelButton) << "the progress page's default is 1";
    EXPECT_TRUE(m.IsPageMinimized(4));
    // Five pages, 0 to 4. An index outside gives a null state, so callers of GetPageState must
    // check it, while the yes/no queries simply answer false.
    EXPECT_EQ(nullptr, m.GetPageState(5));
    EXPECT_FALSE(m.IsPageHidden(-1));
    // Page 0 is hidden, which makes page 1 the first visible one; page 2 is visible as well but
    // comes later.
    EXPECT_FALSE(m.IsFirstVisiblePage(0));
    EXPECT_TRUE(m.IsFirstVisiblePage(1));
    EXPECT_FALSE(m.IsFirstVisiblePage(2));

    // The texts are indexed by the TEXT_ constants. A key in the page section wins, a missing one
    // falls back to a built-in string, and the subtitle has no fallback and stays empty.
    const CStringItem* texts = m.GetSectionTitles();
    EXPECT_EQ(L"要装的", texts[TEXT_FIXED_PRODUCTS].GetText());
    EXPECT_EQ(1, texts[TEXT_FIXED_PRODUCTS].GetFontIndex());
    EXPECT_EQ(L"其它可选组件", texts[TEXT_OPTIONAL_PRODUCTS].GetText()) << "string 173";
    EXPECT_EQ(L"您已经安装了以下组件的最新版", texts[TEXT_INSTALLED_PRODUCTS].GetText());
    EXPECT_TRUE(texts[TEXT_SUB_TITLE].IsEmpty());
    // SubTextHeight is read from the [selectproduct] section along with the texts.
    EXPECT_EQ(40, m.GetSubTextHeight());
}

TEST_F(SetupIni, PageListEndsAtAnEmptyItem)
{
    // The middle item is a blank, which is empty once trimmed and ends the list, so Install is
    // never reached. Product lists behave differently: they skip empty items and go on.
    CSetupConfig& m = Load(std::wstring(L"[KyvInstaller]\nWizardPage=SelectProduct, ,Install\n"
                                        L"[SelectProduct]\nPageState=Hide\n[Install]\nPageState=Smart\n") +
                           kOneProduct);
    EXPECT_TRUE(m.IsPageHidden(0));
    // The [Install] section does ask for Smart, but a section counts only when WizardPage names
    // its page.
    EXPECT_FALSE(m.IsPageSmart(3));
    EXPECT_EQ(0, m.GetPageState(3)->showCancelButton) << "page 3 unread: no cancel button";
    // without WizardPage no page section is read
    CSetupConfig& none = Load(std::wstring(L"[KyvInstaller]\n[SelectProduct]\nPageState=Hide\n") + kOneProduct);
    // The second Load has destroyed the model behind m, so from here on only none may be used.
    EXPECT_FALSE(none.IsPageHidden(0));
    // The built-in texts are filled in even when no page is read.
    EXPECT_EQ(L"即将安装以下安全组件", none.GetSectionTitles()[0].GetText()) << "string 172";
}

TEST_F(SetupIni, ProductGroupsOnA32BitSystem)
{
    // Each product covers one path: Safe has a URL and out-of-range numbers, Guard a three-item
    // link and the switches, Opt1 the Checked key, Opt2 a two-item link next to a URL, NoSource
    // neither link nor URL, Offer a URL without a slash. Only64 is listed for 64-bit systems and
    // must not show up.
    std::wstring ini =
        L"[KyvInstaller]\nGermTime=900\n"
        L"[Product64]\nFixedProduct=Only64\n"
        L"[Product32]\nFixedProduct=Safe, Guard ,,\nOptionalProduct=Opt1,Opt2,NoSource\nOptionalProductEx=Offer\n"
        L"[Only64]\nUrls=http://127.0.0.1/64.exe\n"
        L"[Safe]\nName=Kyv卫士|BIG|0xFF\nTargetDir=Safe\nUrls=http://127.0.0.1/safe.exe\nFid=safe\nVersion=2.0\n"
        L"HTTPTimeup=0\nP2PTimeup=99999\nSetupTimeup=5\nGermTime=300\nPackageSize=-1\nSetupSize=2000000\n"
        L"Description1=第一句\nDescription2=第二句\nDescription4=不读\nMD5FileID=ABCDEF\nSaveToTemp=0\n"
        L"[Guard]\nvuxel=vuxel://1048576|0123456789ABCDEF0123456789ABCDEF01234567|x\nFid=guard\nSaveToTemp=1\n"
        L"DisableSilenceMode=1\nAutoRun=0\nNeedReboot=1\nDownFromLan=1\nRunParam=/run\nSetupParam=/q\n"
        L"[Opt1]\nUrls=http://127.0.0.1/o1.exe\nChecked=1\n"
        L"[Opt2]\nvuxel=vuxel://2048|FEDCBA9876543210FEDCBA9876543210FEDCBA98\nUrls=http://127.0.0.1/o2.exe\nFid=o2\n"
        L"[NoSource]\nName=无来源\n"
        L"[Offer]\nUrls=x\nFid=offer\nChecked=1\n";
    CSetupConfig& m = Load(ini);
    // Fatal checks, because GetProduct answers an index out of range with a default record, and
    // the later comparisons would then fail in a misleading way.
    ASSERT_EQ(2, m.GetProductCount(GROUP_FIXED));
    ASSERT_EQ(2, m.GetProductCount(GROUP_OPTIONAL)) << "a product without a source is dropped";
    ASSERT_EQ(1, m.GetProductCount(GROUP_OFFER));
    EXPECT_EQ(5, m.GetTotalProductCount());
    // The flag stays 1 while the offer group holds exactly one product.
    EXPECT_EQ(1, m.IsOfferAccepted());

    const ProductInfo& safe = m.GetProduct(GROUP_FIXED, 0);
    EXPECT_EQ(L"Safe", safe.sectionName);
    EXPECT_EQ(L"Kyv卫士", safe.name.GetText());
    EXPECT_EQ(5, safe.name.GetFontIndex());
    // A fixed product is selected without a Checked key.
    EXPECT_EQ(1, safe.selected);
    // The three timeouts have limits of their own: HTTPTimeup=0 is raised to 1, P2PTimeup=99999 is
    // cut to 10000, and SetupTimeup=5 is raised to 20.
    EXPECT_EQ(1, safe.httpTimeout);
    EXPECT_EQ(10000, safe.p2pTimeout);
    EXPECT_EQ(20, safe.setupTimeout);
    EXPECT_EQ(300, safe.germTime);
    // PackageSize is not clamped: -1 comes through as written.
    EXPECT_EQ(-1, safe.packageSize);
    EXPECT_EQ(2000000, safe.setupSize);
    // SaveToTemp=0 places the file in the folder passed to SetDownloadDir.
    EXPECT_EQ(L"D:\\Downloads\\safe.exe", safe.localFile);
    // TargetDir is relative and is appended to the install base. A product found on the machine
    // gets its real folder instead, as the InstalledProduct tests show.
    EXPECT_EQ(m.GetInstallBase() + L"\\Safe", safe.installFolder);
    // The same gap rule as for the main section's texts: without Description3, Description4 is not
    // read.
    EXPECT_EQ((std::vector<std::wstring>{L"第一句", L"第二句"}), safe.descriptions);
    // The lock name is a fixed prefix plus the section name, so it changes when the section is
    // renamed.
    EXPECT_EQ(L"ZKyvInstallerProduct_Safe", safe.lockName);
    EXPECT_EQ(L"ABCDEF", safe.md5FileId);
    EXPECT_EQ(0, safe.installed);

    const ProductInfo& guard = m.GetProduct(GROUP_FIXED, 1);
    EXPECT_EQ(L"Guard", guard.sectionName) << "items are trimmed, empty ones skipped";
    // The link's items are separated by bars: the size in front, then the hash of 40 hexadecimal
    // digits.
    EXPECT_EQ(1048576, guard.linkSize);
    EXPECT_EQ(L"0123456789ABCDEF0123456789ABCDEF01234567", guard.linkHash);
    // GetTempPathW returns a path that ends in a backslash, so the file name is appended directly.
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    EXPECT_EQ(std::wstring(temp) + L"guard.exe", guard.localFile) << "three link items, saved to the temporary folder";
    EXPECT_EQ(1, guard.disableSilenceMode);
    EXPECT_EQ(0, guard.autoRun);
    EXPECT_EQ(1, guard.needReboot);
    EXPECT_EQ(1, guard.downFromLan);
    EXPECT_EQ(L"/run", guard.runParam);
    EXPECT_EQ(L"/q", guard.setupParam);
    // Guard sets none of these keys, so they show the defaults: 20, 180 and 104857600, which is
    // 100 * 1024 * 1024.
    EXPECT_EQ(20, guard.httpTimeout);
    EXPECT_EQ(180, guard.setupTimeout);
    EXPECT_EQ(104857600, guard.packageSize);

    EXPECT_EQ(1, m.GetProduct(GROUP_OPTIONAL, 0).selected) << "Checked";
    const ProductInfo& opt2 = m.GetProduct(GROUP_OPTIONAL, 1);
    EXPECT_EQ(0, opt2.selected);
    EXPECT_TRUE(opt2.localFile.empty()) << "a link of two items gives no local file, Urls are not asked";
    // Urls=x still counts as a source, so the product is kept; it merely gets no local file.
    EXPECT_TRUE(m.GetProduct(GROUP_OFFER, 0).localFile.empty()) << "Urls without a slash after the first character";
    // Safe, Guard and Opt1. The offer has Checked=1 too but does not add to this count.
    EXPECT_EQ(3, m.GetSelectedCount());

    // The main value is lowered to the largest GermTime among the selected products. Safe has 300
    // and the others the default 1000, and 900 is already below that.
    EXPECT_EQ(900, m.GetSeedingTime()) << "the largest GermTime of all products (1000) does not lower 900";
    // GetProduct returns the model's own record, so these writes take effect, but the seeding time
    // follows only when UpdateSeedingTime is called. Opt2 was never selected, which leaves Safe
    // and its 300.
    m.GetProduct(GROUP_FIXED, 1).selected = 0;
    m.GetProduct(GROUP_OPTIONAL, 0).selected = 0;
    m.GetProduct(GROUP_OFFER, 0).selected = 0;
    m.UpdateSeedingTime();
    EXPECT_EQ(300, m.GetSeedingTime()) << "only the selected products count";
    // out of range: the shared record with the defaults
    EXPECT_EQ(1000, m.GetProduct(GROUP_FIXED, 7).germTime);
    EXPECT_EQ(0, m.GetProductCount(5));
}

TEST_F(SetupIni, ListSectionsAndTheOfferFlag)
{
    // Both products have a usable source, so the list keys alone decide which of them appear.
    const std::wstring products = L"[A]\nUrls=http://127.0.0.1/a.exe\n[B]\nUrls=http://127.0.0.1/b.exe\n";
    // 64-bit Windows reads Product64
    CSetupConfig& m64 = Load(L"[Product64]\nFixedProduct=A\n[Product32]\nFixedProduct=B\n" + products, true);
    ASSERT_EQ(1, m64.GetProductCount(GROUP_FIXED));
    EXPECT_EQ(L"A", m64.GetProduct(GROUP_FIXED, 0).sectionName);
    EXPECT_EQ(0, m64.IsOfferAccepted()) << "no OptionalProductEx clears the offer flag";
    // no product from the list section: the main section is the list
    CSetupConfig& main = Load(L"[KyvInstaller]\nOptionalProduct=B\nOptionalProductEx=A\n[Product32]\nFixedProduct=None\n" +
                              products);
    ASSERT_EQ(1, main.GetProductCount(GROUP_OPTIONAL));
    EXPECT_EQ(L"B", main.GetProduct(GROUP_OPTIONAL, 0).sectionName);
    EXPECT_EQ(1, main.GetProductCount(GROUP_OFFER));
    // A single offer product would keep the flag, but once cleared it is not set again when the
    // main section is read.
    EXPECT_EQ(0, main.IsOfferAccepted()) << "cleared already by the empty list section";
    // BDProduct replaces both lists and stops at the first accepted item
    CSetupConfig& bd = Load(L"[Product32]\nBDProduct=None,A,B\nFixedProduct=B\nOptionalProduct=B\n" + products);
    ASSERT_EQ(1, bd.GetProductCount(GROUP_FIXED));
    EXPECT_EQ(L"A", bd.GetProduct(GROUP_FIXED, 0).sectionName);
    EXPECT_EQ(0, bd.GetProductCount(GROUP_OPTIONAL));
    // a second offer product clears the flag
    CSetupConfig& two = Load(L"[Product32]\nFixedProduct=A\nOptionalProductEx=A,B\n" + products);
    EXPECT_EQ(2, two.GetProductCount(GROUP_OFFER));
    EXPECT_EQ(0, two.IsOfferAccepted());
}

// Installed copies, found through a registry value naming the folder and the files in it. The
// main file is a copy of this test executable, whose file version is 1.0.0.1.
class InstalledProduct : public SetupIni
{
protected:
    // Builds one intact installation: the folder first, then the files copied into it, then the
    // registry values that lead to it.
    void SetUp() override
    {
        install_ = folder_.File(L"installed");
        CreateDirectoryW(install_.c_str(), nullptr);
        // A fatal failure in SetUp skips the test body, while TearDown still runs and removes the
        // keys.
        ASSERT_TRUE(CopyOwnExecutable(install_ + L"\\main.exe"));
        ASSERT_TRUE(CopyOwnExecutable(install_ + L"\\ver.dll"));
        // The size is in bytes and includes the terminating null, hence one extra character and
        // the factor of 2. The call creates the key when it does not exist yet.
        SHSetValueW(HKEY_CURRENT_USER, kKey, L"Path", REG_SZ, install_.c_str(), DWORD((install_.size() + 1) * 2));
        // Writing under HKEY_LOCAL_MACHINE needs a process with the rights to do so.
        SHSetValueW(HKEY_LOCAL_MACHINE, kKey, L"Path", REG_SZ, install_.c_str(), DWORD((install_.size() + 1) * 2));
        // A value of the wrong type, and below it an empty string made of nothing but its
        // terminator, for the cases where the registry gives no folder.
        DWORD number = 1;
        SHSetValueW(HKEY_CURRENT_USER, kKey, L"Number", REG_DWORD, &number, sizeof number);
        SHSetValueW(HKEY_CURRENT_USER, kKey, L"Empty", REG_SZ, L"", 2);
    }
    void TearDown() override
    {
        SHDeleteKeyW(HKEY_CURRENT_USER, kKey);
        SHDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
    }
    // One optional product with the given keys; the product as read (or null when dropped).
    const ProductInfo* Optional(const std::wstring& keys, int group = GROUP_OPTIONAL)
    {
        // The group decides the expected outcome: an up-to-date optional product is dropped, while
        // an up-to-date fixed one is kept and deselected.
        const wchar_t* list = group == GROUP_OPTIONAL ? L"OptionalProduct" : L"FixedProduct";
        // The caller's keys come last and so land in [P]; each must end with a line break.
        CSetupConfig& m = Load(std::wstring(L"[Product32]\n") + list + L"=P\n[P]\nUrls=http://127.0.0.1/p.exe\nChecked=1\n" +
                               keys);
        // The pointer leads into model_ and is valid until the next call.
        return m.GetProductCount(group) ? &m.GetProduct(group, 0) : nullptr;
    }
    // The configuration texts of the tests spell this path out again, so a change here has to be
    // made there too.
    static constexpr const wchar_t* kKey = L"Software\\KyvInstTest\\Product";
    std::wstring install_;
};

TEST_F(InstalledProduct, FromCurrentUserOrLocalMachineValue)
{
    const wchar_t* roots[] = {L"HKEY_CURRENT_USER", L"HKEY_LOCAL_MACHINE"};
    for (const wchar_t* root : roots) {
        // The blanks around the bars are trimmed from the key and the value name; without that the
        // registry lookup would miss.
        const ProductInfo* p = Optional(std::wstring(L"Version=1.0.0.0\nRegAppEntry=main.exe\nRegAppPath=") + root +
                                        L"| Software\\KyvInstTest\\Product | Path \n");
        EXPECT_EQ(nullptr, p) << root << ": installed 1.0.0.1 is up to date against 1.0.0.0";
        const ProductInfo* fixed = Optional(std::wstring(L"Version=1.0.0.0\nRegAppEntry=main.exe\nRegAppPath=") + root +
                                                L"|Software\\KyvInstTest\\Product|Path\n",
                                            GROUP_FIXED);
        ASSERT_NE(nullptr, fixed) << root;
        EXPECT_EQ(1, fixed->installed);
        EXPECT_EQ(L"1.0.0.1", fixed->installedVersion);
        // The folder from the registry replaces the one built from the install base, so an update
        // goes where the product already is.
        EXPECT_EQ(install_, fixed->installFolder);
        EXPECT_EQ(0, fixed->selected) << "an up-to-date fixed product is not selected";
        EXPECT_EQ(1, model_->GetLatestInstalledCount(GROUP_FIXED));
    }
}

TEST_F(InstalledProduct, VersionsCompareAsNumbers)
{
    struct Case
    {
        const wchar_t* offered;
        bool kept;
    } cases[] = {
        {L"1.0.0.1", false}, {L"1.0.0.2", true}, {L"1.0.0.10", true}, {L"1.0", false}, {L"10.0", true}, {L"0.9.9.9", false},
    };
    for (const Case& c : cases) {
        const ProductInfo* p = Optional(std::wstring(L"Version=") + c.offered +
                                        L"\nRegAppEntry=main.exe\nRegAppPath=HKEY_CURRENT_USER|Software\\KyvInstTest\\Product|Path\n");
        EXPECT_EQ(c.kept, p != nullptr) << c.offered;
        if (p) {
            EXPECT_EQ(1, p->installed);
            EXPECT_EQ(1, p->selected) << "not up to date: the optional product's Checked value";
        }
    }
    // Compared as text, 9.0 would sort after 10.0 and 1.10 before 1.9; these pairs prove that each
    // part is compared as a number.
    EXPECT_LT(CompareVersions(L"9.0", L"10.0"), 0);
    // Parts that are not given count as zero.
    EXPECT_EQ(0, CompareVersions(L"1.2", L"1.2.0.0"));
    EXPECT_GT(CompareVersions(L"1.10", L"1.9"), 0);
}

TEST_F(InstalledProduct, DamagedOrMissingInstallations)
{
    const std::wstring path = L"RegAppPath=HKEY_CURRENT_USER|Software\\KyvInstTest\\Product|";
    struct Case
    {
        std::wstring keys;
        bool signature;
        int installed;
        const wchar_t* version;
    } cases[] = {
        {L"RegAppEntry=main.exe, ver.dll ,missing.dll\n" + path + L"Path\n", true, 1, L"0.0.0.0"},
        {L"RegAppEntry=main.exe,ver.dll\nRegVersionFile=ver.dll\n" + path + L"Path\n", true, 1, L"1.0.0.1"},
        {L"RegAppEntry=main.exe\nRegVersionFile=gone.dll\n" + path + L"Path\n", true, 1, L"1.0.0.1"},
        {L"RegAppEntry=main.exe\n" + path + L"Path\n", false, 1, L"0.0.0.0"},       // signature fails
        {L"RegAppEntry=other.exe\n" + path + L"Path\n", true, 0, L""},               // main file missing
        {L"RegAppEntry=main.exe\n" + path + L"Number\n", true, 0, L""},              // not a string
        {L"RegAppEntry=main.exe\n" + path + L"Empty\n", true, 0, L""},
        {L"RegAppEntry=main.exe\n", true, 0, L""},                                    // no RegAppPath
        {path + L"Path\n", true, 0, L""},                                              // no RegAppEntry
        // a root name in the wrong case reads from HKEY_CURRENT_USER
        {L"RegAppEntry=main.exe\nRegAppPath=hkey_local_machine|Software\\KyvInstTest\\Product|Path\n", true, 1, L"1.0.0.1"},
    };
    for (const Case& c : cases) {
        // Set before Optional, because the signature is checked during the load.
        signatureOk_ = c.signature;
        const ProductInfo* p = Optional(L"Version=5.0\n" + c.keys, GROUP_FIXED);
        ASSERT_NE(nullptr, p) << c.keys;
        EXPECT_EQ(c.installed, p->installed) << c.keys;
        EXPECT_EQ(c.version, p->installedVersion) << c.keys;
        EXPECT_EQ(1, p->selected);
        // Nothing was found and no TargetDir is given, so the folder is the install base plus a
        // backslash and an empty name.
        if (!c.installed)
            EXPECT_EQ(model_->GetInstallBase() + L"\\", p->installFolder);
    }
    // SetUp writes Path under both roots, so the table's last row would pass with either; this
    // call pins the root itself. Names are matched by case, and an unknown or null name gives
    // HKEY_CURRENT_USER.
    EXPECT_EQ(HKEY_CURRENT_USER, ParseRootKey(L"hkey_local_machine"));
    EXPECT_EQ(HKEY_USERS, ParseRootKey(L"HKEY_USERS"));
    EXPECT_EQ(HKEY_CURRENT_USER, ParseRootKey(nullptr));
}

TEST_F(InstalledProduct, StrictListSkipsAnIntactInstallation)
{
    // No Version key is given: in a BDProduct list an intact installation is enough for an item to
    // be passed over.
    const std::wstring reg = L"RegAppEntry=main.exe\nRegAppPath=HKEY_CURRENT_USER|Software\\KyvInstTest\\Product|Path\n";
    CSetupConfig& m = Load(L"[Product32]\nBDProduct=First,Second\nOptionalProductEx=Offer\n"
                           L"[First]\nUrls=http://127.0.0.1/1.exe\n" + reg +
                           L"[Second]\nUrls=http://127.0.0.1/2.exe\n[Offer]\nUrls=http://127.0.0.1/3.exe\n");
    ASSERT_EQ(1, m.GetProductCount(GROUP_FIXED));
    EXPECT_EQ(L"Second", m.GetProduct(GROUP_FIXED, 0).sectionName);
    // Passing over an installed item leaves the offer flag alone.
    EXPECT_EQ(1, m.IsOfferAccepted());
    // damaged: kept, and the offer flag goes
    signatureOk_ = false;
    // The text is the same as above and only the signature result differs. First is now accepted
    // and ends the list before Second.
    CSetupConfig& damaged = Load(L"[Product32]\nBDProduct=First,Second\nOptionalProductEx=Offer\n"
                                 L"[First]\nUrls=http://127.0.0.1/1.exe\n" + reg +
                                 L"[Second]\nUrls=http://127.0.0.1/2.exe\n[Offer]\nUrls=http://127.0.0.1/3.exe\n");
    ASSERT_EQ(1, damaged.GetProductCount(GROUP_FIXED));
    EXPECT_EQ(L"First", damaged.GetProduct(GROUP_FIXED, 0).sectionName);
    EXPECT_EQ(0, damaged.IsOfferAccepted());
}

} // namespace
