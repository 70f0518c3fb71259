/*
 * Shows how the install ended and acts on the user's last choices. FillResults walks the manager's
 * tasks twice: first to gather failure texts and the need for a restart, then to verify the
 * succeeded products and offer a start box for each one verified. The check boxes themselves hold
 * the choices until OnFinish reads them back by control id. A restart and starting products
 * exclude each other, which OnRestartBox enforces in the boxes and OnFinish in its order of tests.
 */
#include "onlineinstaller/ui/CInstallCompletePage.h"

#include "onlineinstaller/CInstallManager.h"
#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/StatusReporter.h"
#include "onlineinstaller/res/resource.h"
#include "onlineinstaller/ui/CRender.h"
#include "winlib/WlString.h"

#include <commctrl.h>

#include <algorithm>

const DWORD CInstallCompletePage::kRestartReason =
    SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_MINOR_INSTALLATION | SHTDN_REASON_FLAG_PLANNED;

CInstallCompletePage::CInstallCompletePage()
{
    ownIndex_ = PAGE_COMPLETE;
    titleId_ = IDS_TITLE_DONE;
    buttons_[0].id = -1;
    buttons_[1].id = ID_WIZARD_FINISH;
    buttons_[1].caption = wl::LoadResString(IDS_BUTTON_FINISH);
}

void CInstallCompletePage::Init(WizardEnv* env)
{
    SetEnv(env);
    CSetupConfig* config = Config();
    PlaceCancelButton(2);
    if (config)
        config->SetPageState(PAGE_COMPLETE, PAGE_STATE_NORMAL);
}

LRESULT CInstallCompletePage::OnCreate(UINT, WPARAM, LPARAM, BOOL&)
{
    CreateButtons();
    return 0;
}

// The tallest of check mark, font and the control's ideal size counts, plus 4 pixels: a mark of 15
// and a font of 16 give 20. FillResults passes null because it needs the row height before a box
// exists, so only mark and font count there.
int CInstallCompletePage::CheckBoxHeight(HWND box) const
{
    // The box's own measure where the control gives one; else the check mark and the font.
    int height = ::GetSystemMetrics(SM_CYMENUCHECK);
    SIZE ideal = {};
    if (box && ::SendMessageW(box, BCM_GETIDEALSIZE, 0, reinterpret_cast<LPARAM>(&ideal)) && ideal.cy > height)
        height = ideal.cy;
    HDC screen = ::GetDC(nullptr);
    HGDIOBJ old = ::SelectObject(screen, CRender::Font(0));
    TEXTMETRICW metrics = {};
    ::GetTextMetricsW(screen, &metrics);
    ::SelectObject(screen, old);
    ::ReleaseDC(nullptr, screen);
    return std::max(height, static_cast<int>(metrics.tmHeight)) + 4;
}

HWND CInstallCompletePage::AddCheckBox(const std::wstring& caption, const RECT& rect, int id, bool checked)
{
    // The box is a child of the list, not of the page, so it has to be looked up through list_.
    HWND box = CreateButton(list_.m_hWnd, caption.c_str(), rect, id, WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 0);
    if (!box)
        return nullptr;
    if (checked)
        ::SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
    list_.AddOwnedWindow(box);
    return box;
}

// The page window must exist, as the list becomes its child. With no manager, configuration or
// task the list stays empty, no report is sent and the result is still 1.
int CInstallCompletePage::FillResults()
{
    RECT r = {};
    GetClientContentRect(&r);
    if (!list_.Create(m_hWnd, &r, L"InstallResultList", WS_CHILD | WS_VISIBLE, 0,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(kResultList))))
        return 0;
    CInstallManager* manager = env_ ? env_->manager : nullptr;
    CSetupConfig* config = Config();
    if (!manager || !config || manager->GetCount() == 0)
        return 1;
    const int width = r.right - r.left;
    RECT heading = {0, 0, width, 20};

    bool restart = false;
    std::wstring restartName;
    failureText_.clear();
    for (int i = 0; i < manager->GetCount(); ++i) {
        CDownloadTask* task = manager->GetTask(i);
        if (!task)
            continue;
        ProductInfo* product = task->GetProduct();
        std::wstring name = product ? product->name.GetText() : std::wstring();
        // Only a succeeded task can ask for a restart; a failed one just adds its text.
        if (!task->IsSucceeded()) {
            failureText_ += name;
            // Errors 1 and 2 have their own text and report. Other errors get the network text and
            // no report of their own here.
            switch (task->GetError()) {
            case 1:
                failureText_ += L"下载文件MD5验证失败!";
                env_->Report(STATUS_MD5_FAILED, task->GetAppKey().c_str());
                break;
            case 2:
                failureText_ += L"安装程序不是官方版本! 建议您到官方网站重新下载!";
                env_->Report(STATUS_SIGNATURE_FAILED, task->GetAppKey().c_str());
                break;
            default:
                failureText_ += wl::LoadResString(IDS_NETWORK_FAILED);
                break;
            }
            failureText_ += L"\n\n";
        } else if (task->NeedReboot()) {
            restart = true;
            // When several products need a restart, the last one's name is shown.
            restartName = name;
        }
    }

    // Texts wrap at the list's width; the check boxes start below them.
    auto measure = [&](const std::wstring& text, int left) {
        // The indent comes off the wrapping width: at a width of 400 and an indent of 20 the text
        // wraps at 380. DT_CALCRECT draws nothing and only extends the rectangle to the height
        // needed.
        RECT m = {0, 0, width - left, 0};
        HDC screen = ::GetDC(nullptr);
        HGDIOBJ old = ::SelectObject(screen, CRender::Font(0));
        ::DrawTextW(screen, text.c_str(), static_cast<int>(text.size()), &m, DT_WORDBREAK | DT_CALCRECT);
        ::SelectObject(screen, old);
        ::ReleaseDC(nullptr, screen);
        return static_cast<int>(m.bottom - m.top);
    };
    CStringItem item;
    int textBottom = heading.bottom;
    if (!failureText_.empty()) {
        // One failed task is enough for the failure title, even if others succeeded.
        titleId_ = IDS_TITLE_FAILED;
        item.SetText(wl::LoadResString(IDS_INSTALL_FAILED));
        list_.AddText(item, heading, 0, TRANSPARENT, true);
        ::OffsetRect(&heading, 0, 20);
        item.SetText(failureText_);
        RECT text = {20, heading.top, width, heading.top + measure(failureText_, 20)};
        list_.AddText(item, text, DT_WORDBREAK, TRANSPARENT, false);
        // heading.bottom marks where the next text may start, so it must follow the wrapped text.
        heading.bottom = std::max(heading.bottom, text.bottom);
        textBottom = heading.bottom;
    } else {
        item.SetText(wl::LoadResString(IDS_INSTALL_DONE));
        list_.AddText(item, heading, 0, TRANSPARENT, true);
    }
    if (!restartName.empty()) {
        // Starts below whatever was written last, be it the failure text or the line saying all is
        // done.
        heading.top = heading.bottom;
        std::wstring text = restartName + wl::LoadResString(IDS_NEEDS_RESTART);
        item.SetText(text);
        RECT rect = {20, heading.top, width, heading.top + std::max(20, measure(text, 20))};
        list_.AddText(item, rect, DT_WORDBREAK, TRANSPARENT, false);
        heading.bottom = rect.bottom;
        textBottom = rect.bottom;
    }

    int rowHeight = std::max(20, CheckBoxHeight(nullptr));
    // The boxes start at 80 or lower: text ending at 20 gives 80, text ending at 120 gives 124.
    int base = std::max(80, textBottom + 4);
    // The first row is kept for the restart box even when there is none. Each succeeded task then
    // moves down one row, whether or not it is verified.
    RECT box = {10, base, width, base + rowHeight};
    if (restart)
        AddCheckBox(wl::LoadResString(IDS_RESTART_CHECK), box, kRestartBox, false);
    int verified = 0;
    for (int i = 0; i < manager->GetCount(); ++i) {
        CDownloadTask* task = manager->GetTask(i);
        if (!task || !task->IsSucceeded())
            continue;
        ::OffsetRect(&box, 0, rowHeight);
        if (task->VerifyInstalled()) {
            env_->Report(STATUS_PRODUCT_VERIFIED, task->GetAppKey().c_str());
            ProductInfo* product = task->GetProduct();
            // The id carries the task's index, and OnFinish finds the task again by the same sum.
            // The range up to kStartBoxLast, which OnRestartBox walks, covers indexes 0 to 98.
            AddCheckBox(wl::FormatRes(IDS_RUN_PRODUCT, product ? product->name.GetText().c_str() : L""), box,
                        kStartBoxFirst + i, product && product->autoRun);
            ++verified;
        }
    }
    // Failed tasks count against the total: two verified out of three report
    // STATUS_NOT_ALL_VERIFIED.
    env_->Report(verified == manager->GetCount() ? STATUS_ALL_VERIFIED : STATUS_NOT_ALL_VERIFIED);
    list_.UpdateScrollBars();
    return 1;
}

LRESULT CInstallCompletePage::OnRestartBox(WORD, WORD, HWND control, BOOL&)
{
    // A command sent without a control handle falls back to the box's id.
    HWND restart = control ? control : list_.GetDlgItem(kRestartBox);
    bool checked = ::SendMessageW(restart, BM_GETCHECK, 0, 0) == BST_CHECKED;
    // Ids are sparse, because failed and unverified tasks have no box. Clearing the restart box
    // enables the start boxes again but does not bring back their check marks.
    for (int id = kStartBoxFirst; id <= kStartBoxLast; ++id) {
        HWND box = list_.GetDlgItem(id);
        if (!box)
            continue;
        if (checked)
            ::SendMessageW(box, BM_SETCHECK, BST_UNCHECKED, 0);
        ::EnableWindow(box, checked ? FALSE : TRUE);
    }
    return 0;
}

LRESULT CInstallCompletePage::OnFinish(WORD, WORD, HWND, BOOL&)
{
    // The list window may be absent if FillResults did not create it.
    HWND restart = list_.m_hWnd ? list_.GetDlgItem(kRestartBox) : nullptr;
    if (restart && ::SendMessageW(restart, BM_GETCHECK, 0, 0) == BST_CHECKED) {
        // A failed restart is not reported; the page stays.
        if (env_ && env_->restartWindows)
            env_->restartWindows(kRestartFlags, kRestartReason);
        return 0;
    }
    if (CInstallManager* manager = env_ ? env_->manager : nullptr) {
        // The chosen products are started before the parent hears of Finish.
        for (int i = 0; i < manager->GetCount(); ++i) {
            HWND box = list_.m_hWnd ? list_.GetDlgItem(kStartBoxFirst + i) : nullptr;
            if (box && ::SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED)
                if (CDownloadTask* task = manager->GetTask(i))
                    task->RunProduct();
        }
    }
    SendCommandToParent(ID_WIZARD_FINISH);
    return 0;
}
