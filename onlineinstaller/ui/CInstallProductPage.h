// Wizard page 3: the current product's big logo, its rotating description lines, its name,
// size and speed, a bar for the current download and one for the whole install. Its timers
// are the heartbeat of the install pipeline: the 100 ms progress refresh (which moves the
// current task on), the 5 s tip rotation and the 1 s setup watch that counts down running
// setups and tells the main window when every task has ended.
#pragma once

#include "onlineinstaller/CInstallManager.h"
#include "onlineinstaller/ui/CWizardPageBase.h"

#include <cstdint>

class CInstallProductPage : public CWizardPage<CInstallProductPage>, public IDownloadNotify
{
public:
    WL_DECLARE_PAGE_CLASS(L"CInstallProductPage")

    enum
    {
        kTextTip = 100,
        kTextProduct = 101,
        kTextSize = 102,
        kTextSpeed = 103,
        kTextOverall = 104,
        kTaskBar = 122,
        kOverallBar = 123,
        kTimerProgress = 10001,
        kTimerTip = 10002,
        kTimerSetups = 10003,
    };

    CInstallProductPage();
    // Settings that come from the configuration (the Cancel button).
    void Init(WizardEnv* env);

    void StartTimers();
    void StopTimers();
    void CancelReport(int code);

    int OnTaskStart(int group, int index) override;
    int OnTaskDone(int group, int index) override;
    void OnShown() override;
    void DrawObjects(HDC dc, const RECT& content) override;

    // The page's numbers.
    static int SizeInMegabytes(uint64_t fileSize);
    static int SpeedInKilobytes(int fStatus, uint32_t rate);
    static int TaskPercent(uint64_t fileSize, uint64_t done);
    static int OverallPercent(int taskPercent, int cursor, int count);
    static int OverallOnTaskDone(int cursor, int count);

    int GetCurrentIndex() const { return currentIndex_; }
    int GetCreep() const { return creep_; }
    // Timer handlers (also driven by tests).
    void RefreshProgress();
    void NextTip();
    void WatchSetups();

    WL_BEGIN_MSG_MAP(CInstallProductPage)
        WL_MESSAGE_HANDLER(WM_CREATE, OnCreate)
        WL_MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
        WL_MESSAGE_HANDLER(WM_SHOWWINDOW, OnShowWindow)
        WL_MESSAGE_HANDLER(WM_TIMER, OnTimer)
        WL_COMMAND_ID_HANDLER(ID_WIZARD_HIDE, OnHide)
        WL_CHAIN_WIZARD_PAGE()
    WL_END_MSG_MAP()

private:
    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnShowWindow(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnTimer(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnHide(WORD, WORD, HWND, BOOL&);

    CInstallManager* Manager() const { return env_ ? env_->manager : nullptr; }
    ProductInfo* ProductAt(int group, int index) const;
    static bool IsShowable(const ProductInfo* product);
    bool ShowProduct(int group, int index);
    std::wstring TakeTip();
    void SetBar(int id, int position);

    int currentGroup_ = 0;
    int currentIndex_ = -1;
    int tipCursor_ = 0;
    DWORD startTick_ = 0;
    int creep_ = 0;
};
