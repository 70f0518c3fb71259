/*
 * Shows the progress of the running install and drives its end. The page registers with the
 * install manager for the start and end of tasks, and polls it from three timers for download
 * figures, tips and running setups. The notifications set the current product, which the tips and
 * the logo drawing then share. Downloads move the overall bar up to 90, WatchSetups creeps it on
 * to 99, and 100 comes when all tasks have finished. StartTimers needs the window to exist and
 * sets the start time that CancelReport measures from.
 */
#include "onlineinstaller/ui/CInstallProductPage.h"

#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/StatusReporter.h"
#include "onlineinstaller/ValueHelpers.h"
#include "onlineinstaller/res/resource.h"
#include "onlineinstaller/ui/CRender.h"
#include "winlib/WlString.h"

#include <commctrl.h>

namespace {

// One line resting on the bottom edge of its rectangle, cut with an ellipsis when too long.
const UINT kLineFormat = DT_SINGLELINE | DT_BOTTOM | DT_END_ELLIPSIS;

} // namespace

CInstallProductPage::CInstallProductPage()
{
    ownIndex_ = PAGE_INSTALL;
    titleId_ = IDS_TITLE_INSTALLING;
    buttons_[0].id = ID_WIZARD_HIDE;
    buttons_[0].caption = wl::LoadResString(IDS_BUTTON_MINIMIZE);
}

void CInstallProductPage::Init(WizardEnv* env)
{
    SetEnv(env);
    if (!PlaceCancelButton(1))
        buttons_[1].id = -1;
}

// --- numbers ----------------------------------------------------------------------------------

int CInstallProductPage::SizeInMegabytes(uint64_t fileSize)
{
    // Whole units only: below 1038336 bytes the result is 0, and RefreshProgress then shows no
    // size at all.
    return static_cast<int>(fileSize / 0xFD800);
}

int CInstallProductPage::SpeedInKilobytes(int fStatus, uint32_t rate)
{
    // In status 1 the speed counts as 0 whatever the rate says. Otherwise 1536 bytes give 1.
    if (fStatus == 1 || rate < 1024)
        return 0;
    return static_cast<int>(rate >> 10);
}

int CInstallProductPage::TaskPercent(uint64_t fileSize, uint64_t done)
{
    if (fileSize == 0)
        return 0;
    // Small sizes multiply first, since fileSize / 100 would be 0 below 100 bytes and coarse a
    // little above. From 104857600 bytes on the division comes first and keeps the numbers small:
    // 104857600 of 209715200 bytes is 104857600 / 2097152 = 50.
    uint64_t p = fileSize >= 0x6400000 ? done / (fileSize / 100) : done * 100 / fileSize;
    // More bytes done than the file has still show as 100.
    return p > 100 ? 100 : static_cast<int>(p);
}

int CInstallProductPage::OverallPercent(int taskPercent, int cursor, int count)
{
    if (count <= 0)
        return 0;
    // Downloads fill nine tenths of the bar and leave the rest to the setups. With cursor 1 of 2
    // tasks and the current one at 50, (50 + 100) / 2 = 75 becomes 67.
    int o = ((taskPercent + cursor * 100) / count) * 9 / 10;
    if (o >= 90)
        return 90;
    return o < 0 ? 0 : o;
}

int CInstallProductPage::OverallOnTaskDone(int cursor, int count)
{
    if (count <= 0)
        return 0;
    // Capped at 90 but not scaled: the first of two tasks gives 50, the second 100, which is cut
    // to 90.
    int o = (cursor * 100 + 100) / count;
    return o > 89 ? 90 : o;
}

// --- window -----------------------------------------------------------------------------------

LRESULT CInstallProductPage::OnCreate(UINT, WPARAM, LPARAM, BOOL&)
{
    CreateButtons();
    RECT r = {};
    GetClientContentRect(&r);
    CStringItem plain;
    // The tip starts at 220, to the right of the 200 pixels that DrawObjects keeps for the logo.
    // All texts start empty and are filled later through their ids.
    AddText(kTextTip, plain, RECT{r.left + 220, r.top + 20, r.right, r.top + 100}, DT_WORDBREAK | DT_END_ELLIPSIS,
            TRANSPARENT, false);
    AddText(kTextProduct, plain, RECT{r.left, r.bottom - 80, r.left + 250, r.bottom - 60}, kLineFormat, TRANSPARENT,
            false);
    AddText(kTextSize, plain, RECT{r.left + 300, r.bottom - 80, r.left + 460, r.bottom - 60}, kLineFormat,
            TRANSPARENT, false);
    AddText(kTextSpeed, plain, RECT{r.left + 300, r.bottom - 60, r.left + 460, r.bottom - 40}, kLineFormat,
            TRANSPARENT, false);
    AddText(kTextOverall, plain, RECT{r.left, r.bottom - 40, r.right, r.bottom - 20}, kLineFormat, TRANSPARENT,
            false);
    struct Bar
    {
        int id;
        // The task bar ends at 250 and shares its row with the speed text, which starts at 300.
        RECT rect;
    } bars[] = {{kTaskBar, {r.left, r.bottom - 60, r.left + 250, r.bottom - 40}},
                {kOverallBar, {r.left, r.bottom - 20, r.right, r.bottom}}};
    for (const Bar& bar : bars) {
        HWND control = ::CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, bar.rect.left, bar.rect.top,
                                         bar.rect.right - bar.rect.left, bar.rect.bottom - bar.rect.top, m_hWnd,
                                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(bar.id)),
                                         ::GetModuleHandleW(nullptr), nullptr);
        // With a range of 0 to 100, percentages serve directly as bar positions.
        if (control) {
            ::SendMessageW(control, PBM_SETRANGE32, 0, 100);
            ::SendMessageW(control, PBM_SETPOS, 0, 0);
        }
    }
    // Registered last, so that a notification finds the texts and bars in place.
    if (CInstallManager* manager = Manager())
        manager->SetNotify(this);
    return 0;
}

LRESULT CInstallProductPage::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled)
{
    StopTimers();
    // The manager holds a pointer to this page, which has to be withdrawn before the page goes
    // away.
    if (CInstallManager* manager = Manager())
        manager->SetNotify(nullptr);
    // Left unhandled so that further handlers see the message too.
    handled = FALSE;
    return 0;
}

LRESULT CInstallProductPage::OnShowWindow(UINT, WPARAM wParam, LPARAM, BOOL& handled)
{
    CInstallManager* manager = Manager();
    // wParam is nonzero when the window is being shown. The first task's product then fills the
    // page without waiting for a notification.
    if (wParam && manager && manager->GetCount() > 0) {
        if (CDownloadTask* task = manager->GetTask(0))
            ShowProduct(task->GetGroup(), task->GetIndex());
    }
    handled = FALSE;
    return 0;
}

LRESULT CInstallProductPage::OnTimer(UINT, WPARAM wParam, LPARAM, BOOL& handled)
{
    switch (wParam) {
    case kTimerProgress:
        RefreshProgress();
        break;
    case kTimerTip:
        NextTip();
        break;
    case kTimerSetups:
        WatchSetups();
        break;
    default:
        // Timers with other ids are passed on.
        handled = FALSE;
        break;
    }
    return 0;
}

LRESULT CInstallProductPage::OnHide(WORD, WORD, HWND, BOOL&)
{
    if (env_)
        env_->Report(STATUS_PROGRESS_MINIMISED);
    SendCommandToParent(ID_WIZARD_HIDE);
    return 0;
}

void CInstallProductPage::OnShown()
{
    if (env_)
        env_->Report(STATUS_PAGE_PROGRESS);
}

void CInstallProductPage::StartTimers()
{
    StopTimers();
    SetTimer(kTimerProgress, 100);
    SetTimer(kTimerTip, 5000);
    SetTimer(kTimerSetups, 1000);
    startTick_ = env_ ? env_->Tick() : ::GetTickCount();
}

void CInstallProductPage::StopTimers()
{
    // Without a window there are no timers of this page to stop.
    if (!m_hWnd)
        return;
    KillTimer(kTimerProgress);
    KillTimer(kTimerTip);
    KillTimer(kTimerSetups);
}

// --- products ---------------------------------------------------------------------------------

ProductInfo* CInstallProductPage::ProductAt(int group, int index) const
{
    CSetupConfig* config = Config();
    if (!config || index < 0 || index >= config->GetProductCount(group))
        return nullptr;
    // The pointer leads to the configuration's own entry; callers must not free it.
    return &config->GetProduct(group, index);
}

bool CInstallProductPage::IsShowable(const ProductInfo* product)
{
    // A product needs a name and some download source, either a URL or a link hash.
    return product && !product->name.GetText().empty() && (!product->urls.empty() || !product->linkHash.empty());
}

// Returns the current product's tip and moves the cursor on, back to the first after the last. It
// reads currentGroup_ and currentIndex_, so callers set these first. An empty result clears the
// tip text.
std::wstring CInstallProductPage::TakeTip()
{
    ProductInfo* product = currentIndex_ >= 0 ? ProductAt(currentGroup_, currentIndex_) : nullptr;
    if (!IsShowable(product) || product->descriptions.empty())
        return std::wstring();
    int count = static_cast<int>(product->descriptions.size());
    if (tipCursor_ < 0)
        tipCursor_ = 0;
    // The cursor carries over from product to product, and the new one may have fewer tips: a
    // cursor of 4 with 3 tips becomes 2, and after that tip 0.
    if (tipCursor_ > count - 1)
        tipCursor_ = count - 1;
    std::wstring tip = product->descriptions[tipCursor_];
    if (++tipCursor_ >= count)
        tipCursor_ = 0;
    return tip;
}

void CInstallProductPage::SetBar(int id, int position)
{
    if (HWND bar = GetDlgItem(id))
        ::SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

bool CInstallProductPage::ShowProduct(int group, int index)
{
    // The task bar is reset even if the product cannot be shown; texts and current product then
    // stay as they were.
    SetBar(kTaskBar, 0);
    ProductInfo* product = ProductAt(group, index);
    // The text objects exist only after OnCreate.
    if (!FindObject(kTextTip) || !IsShowable(product))
        return false;
    currentGroup_ = group;
    currentIndex_ = index;
    SetTextOf(kTextTip, TakeTip());
    SetTextOf(kTextProduct, wl::FormatRes(IDS_PROGRESS_PRODUCT, product->name.GetText().c_str()));
    SetTextOf(kTextOverall, wl::FormatRes(IDS_PROGRESS_OVERALL, 0));
    Invalidate(TRUE);
    return true;
}

int CInstallProductPage::OnTaskStart(int group, int index)
{
    ShowProduct(group, index);
    return 1;
}

int CInstallProductPage::OnTaskDone(int group, int index)
{
    SetBar(kTaskBar, 100);
    CInstallManager* manager = Manager();
    int overall = manager ? OverallOnTaskDone(manager->GetCursor(), manager->GetCount()) : 0;
    SetBar(kOverallBar, overall);
    // Set before the check below, unlike in ShowProduct. TakeTip and DrawObjects test the product
    // themselves.
    currentGroup_ = group;
    currentIndex_ = index;
    ProductInfo* product = ProductAt(group, index);
    if (FindObject(kTextTip) && IsShowable(product)) {
        SetTextOf(kTextTip, TakeTip());
        SetTextOf(kTextProduct, wl::FormatRes(IDS_PROGRESS_PRODUCT, product->name.GetText().c_str()));
        SetTextOf(kTextOverall, wl::FormatRes(IDS_PROGRESS_OVERALL, overall));
        Invalidate(TRUE);
    }
    return 1;
}

void CInstallProductPage::DrawObjects(HDC dc, const RECT& content)
{
    // The base draws first, so the logo lies on top.
    CWizardPageBase::DrawObjects(dc, content);
    CSetupConfig* config = Config();
    ProductInfo* product = currentIndex_ >= 0 ? ProductAt(currentGroup_, currentIndex_) : nullptr;
    // A negative id means the product has no large logo.
    if (!config || !IsShowable(product) || product->bigLogoId < 0)
        return;
    IPicture* picture = config->GetImage(product->bigLogoId);
    if (!picture)
        return;
    RECT r = {};
    GetClientContentRect(&r);
    RECT box = {r.left, r.top, r.left + 200, r.top + 100};
    SIZE size = {};
    GetPictureSize(picture, &size);
    // Centres the picture in the 200 by 100 box and lowers it by 10: with the box at 0,0 a picture
    // of 120 by 60 lands at 40,30.
    CRender::DrawPicture(dc, (box.left + box.right - size.cx) / 2, (box.top + box.bottom - size.cy) / 2 + 10, picture,
                         config->GetImageParam(product->bigLogoId));
    // Gives back the reference obtained from GetImage. A new return above this point, once the
    // picture is known not to be null, needs its own Release.
    picture->Release();
}

// --- timers -----------------------------------------------------------------------------------

void CInstallProductPage::RefreshProgress()
{
    CInstallManager* manager = Manager();
    DownloadProgress progress = {};
    // Without a current download the last figures stay on the page.
    if (!manager || !manager->GetCurrentProgress(&progress))
        return;
    int size = SizeInMegabytes(progress.fileSize);
    SetTextOf(kTextSize, size > 0 ? wl::FormatRes(IDS_PROGRESS_SIZE, size) : std::wstring());
    // Peer and HTTP sources feed the same download, so their rates add up.
    uint32_t rate = progress.peerDownRate + progress.httpDownRate;
    SetTextOf(kTextSpeed, wl::FormatRes(IDS_PROGRESS_SPEED, SpeedInKilobytes(progress.fStatus, rate)));
    int p = TaskPercent(progress.fileSize, progress.doneBytes);
    SetBar(kTaskBar, p);
    int overall = OverallPercent(p, manager->GetCursor(), manager->GetCount());
    SetTextOf(kTextOverall, wl::FormatRes(IDS_PROGRESS_OVERALL, overall));
    SetBar(kOverallBar, overall);
    Invalidate(TRUE);
}

void CInstallProductPage::NextTip()
{
    SetTextOf(kTextTip, TakeTip());
    Invalidate(TRUE);
}

void CInstallProductPage::WatchSetups()
{
    CInstallManager* manager = Manager();
    if (!manager)
        return;
    // Stopping the timers first keeps the next tick from announcing the end again. The product
    // locks are released before the parent is told.
    if (manager->AllFinished()) {
        StopTimers();
        if (CSetupConfig* config = Config())
            config->ReleaseProductLocks();
        SendCommandToParent(ID_INSTALL_FINISHED);
        SetBar(kOverallBar, 100);
        return;
    }
    int count = manager->GetCount();
    bool lastEnded = false;
    for (int i = 0; i < count; ++i) {
        CDownloadTask* task = manager->GetTask(i);
        if (!task || !task->HasDownloadEnded())
            continue;
        // Noted before the test for a setup with its own interface, so that such a setup in last
        // place still starts the creep.
        if (i == count - 1)
            lastEnded = true;
        // A setup with its own interface may have the user in it: its time-out does not kill it.
        ProductInfo* product = task->GetProduct();
        if (product && product->disableSilenceMode)
            continue;
        // Called once per tick of the one-second timer for each ended download, whatever the state
        // of the later tasks.
        task->CountDownSetup();
    }
    if (!lastEnded)
        return;
    // RefreshProgress would pull the overall bar back to its download value of at most 90.
    KillTimer(kTimerProgress);
    ++creep_;
    // The bar itself holds the sum. The integer division adds nothing while creep_ is below 14 and
    // 1 per tick from 14 to 27, so a bar at 90 needs nine of those ticks to reach 99.
    int position = static_cast<int>(::SendMessageW(GetDlgItem(kOverallBar), PBM_GETPOS, 0, 0)) + creep_ * 10 / 140;
    // 100 is for the moment when every setup has ended.
    if (position > 99)
        position = 99;
    if (position < 0)
        position = 0;
    SetBar(kOverallBar, position);
    SetTextOf(kTextOverall, wl::FormatRes(IDS_PROGRESS_OVERALL, position));
    Invalidate(TRUE);
}

// Reports a cancelled install with the seconds since StartTimers, the phase, the speed and the
// bytes loaded. When the manager has no current progress, nothing is sent.
void CInstallProductPage::CancelReport(int code)
{
    CInstallManager* manager = Manager();
    DownloadProgress progress = {};
    if (!env_ || !manager || !manager->GetCurrentProgress(&progress))
        return;
    DWORD seconds = (env_->Tick() - startTick_) / 1000;
    int install = progress.fStatus == 1 ? 1 : 0;
    int rate = static_cast<int>((progress.peerDownRate + progress.httpDownRate) >> 10);
    // Status 1 has no download speed, as in SpeedInKilobytes.
    if (rate <= 0 || progress.fStatus == 1)
        rate = 0;
    // After 90 seconds at 512 KB/s with 1048576 bytes loaded this gives
    // "&usetime=90&install=0&rate=512&downlen=1048576".
    std::wstring suffix = wl::Format(L"&usetime=%d&install=%d&rate=%d&downlen=%I64d", static_cast<int>(seconds),
                                     install, rate, static_cast<long long>(progress.doneBytes));
    CDownloadTask* task = manager->GetCurrentTask();
    env_->Report(code, task ? task->GetAppKey().c_str() : nullptr, suffix.c_str());
}
