// Windows and dialogs of the window class library: message maps with chaining, alternate maps
// and command ranges, the default procedure for what a map leaves, subclassing, and a modal
// dialog from a template.
#include "winlib/WlDialog.h"
#include "winlib/WlWindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const UINT kAsk = WM_APP + 10;
const UINT kPass = WM_APP + 11;

// Shared by reference between the window, its helper and the test, so it must outlive them; the
// order of its lines is the order in which handlers ran.
struct Log
{
    std::vector<std::string> lines;
};

// A member map with an alternate map, chained in by the window.
class Helper : public wl::CMessageMap
{
public:
    explicit Helper(Log& log) : log_(log) {}
    WL_BEGIN_MSG_MAP(Helper)
        WL_MESSAGE_HANDLER(kAsk, OnAskDefault)
    WL_ALT_MSG_MAP(1)
        WL_MESSAGE_HANDLER(kAsk, OnAskAlt)
    WL_END_MSG_MAP()

private:
    // No check expects 100; getting it would mean that the chain had entered the default map
    // instead of map 1.
    LRESULT OnAskDefault(UINT, WPARAM, LPARAM, BOOL&) { return 100; }
    LRESULT OnAskAlt(UINT, WPARAM wParam, LPARAM, BOOL& handled)
    {
        log_.lines.push_back("alt");
        // A wParam of 0 gives the message back, so the search goes on and the 200 returned below
        // is dropped.
        handled = wParam != 0;
        return 200;
    }
    Log& log_;
};

class BaseWindow : public wl::CWindowImpl<BaseWindow>
{
public:
    WL_DECLARE_WND_CLASS(L"WlTestWindow", CS_DBLCLKS, COLOR_WINDOW + 1)
    explicit BaseWindow(Log& log) : log_(log) {}
    WL_BEGIN_MSG_MAP(BaseWindow)
        WL_MESSAGE_HANDLER(WM_CREATE, OnCreate)
        WL_COMMAND_ID_HANDLER(7, OnSeven)
    WL_END_MSG_MAP()

protected:
    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&)
    {
        log_.lines.push_back("create");
        return 0;
    }
    LRESULT OnSeven(WORD, WORD, HWND, BOOL&)
    {
        log_.lines.push_back("base 7");
        return 0;
    }
    Log& log_;
};

// The maps are searched in the order written: the helper's map 1, the command range, kPass, then
// BaseWindow's map. WM_CREATE and command 7 are found only through that last chain.
class TestWindow : public BaseWindow
{
public:
    explicit TestWindow(Log& log) : BaseWindow(log), helper_(log) {}
    WL_BEGIN_MSG_MAP(TestWindow)
        WL_CHAIN_MSG_MAP_ALT_MEMBER(helper_, 1)
        WL_COMMAND_RANGE_HANDLER(10, 19, OnRange)
        WL_MESSAGE_HANDLER(kPass, OnPass)
        WL_CHAIN_MSG_MAP(BaseWindow)
    WL_END_MSG_MAP()

    void OnFinalMessage(HWND) override { log_.lines.push_back("final"); }

private:
    LRESULT OnRange(WORD, WORD id, HWND, BOOL&)
    {
        log_.lines.push_back("range " + std::to_string(id));
        return 0;
    }
    LRESULT OnPass(UINT, WPARAM, LPARAM, BOOL& handled)
    {
        // Clearing the flag makes the 123 below meaningless; the sender gets what the default
        // procedure answers.
        handled = FALSE;  // left to the default procedure
        return 123;
    }
    Helper helper_;
};

TEST(WlWindow, MessageMapsChainsAndRanges)
{
    Log log;
    {
        // The inner scope destroys the window object before the log is compared, so a second
        // "final" from its destructor would be noticed.
        TestWindow window(log);
        // A message-only window receives sent messages but is never shown, so nothing depends on a
        // visible desktop.
        HWND hwnd = window.Create(HWND_MESSAGE);
        ASSERT_NE(nullptr, hwnd);
        EXPECT_EQ(&window, wl::CWindowImplBase::FromHandle(hwnd));
        ASSERT_EQ(1u, log.lines.size());
        EXPECT_EQ("create", log.lines[0]);

        EXPECT_EQ(200, SendMessageW(hwnd, kAsk, 1, 0));           // the member's alternate map
        EXPECT_EQ(0, SendMessageW(hwnd, kAsk, 0, 0));             // not handled there: default procedure
        SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(12, 0), 0);     // in the range
        SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(20, 0), 0);     // outside: nobody
        SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(7, BN_CLICKED), 0);  // the base class's map
        EXPECT_EQ(0, SendMessageW(hwnd, kPass, 0, 0));            // DefWindowProc answers 0
        window.DestroyWindow();
        // Destroying the window must also clear the object's handle, so that the object does not
        // keep one that is no longer valid.
        EXPECT_EQ(nullptr, window.m_hWnd);
        EXPECT_FALSE(IsWindow(hwnd));
    }
    // "alt" appears twice because the helper's handler runs for both kAsk messages, even the one
    // it hands back. Command 20 lies just past the range 10 to 19 and leaves no line.
    std::vector<std::string> expected = {"create", "alt", "alt", "range 12", "base 7", "final"};
    EXPECT_EQ(expected, log.lines);
}

// Subclassing a window of another class: the object's map first, then the window's own procedure.
class Counter : public wl::CWindowImplBase
{
public:
    WL_BEGIN_MSG_MAP(Counter)
        WL_MESSAGE_HANDLER(WM_SETTEXT, OnSetText)
    WL_END_MSG_MAP()
    int texts = 0;

private:
    // Counts the message and then hands it on; if handled stayed TRUE, the edit control would
    // never store the text.
    LRESULT OnSetText(UINT, WPARAM, LPARAM, BOOL& handled)
    {
        ++texts;
        handled = FALSE;
        return 0;
    }
};

TEST(WlWindow, SubclassedControlKeepsItsOwnProcedure)
{
    HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_POPUP, 0, 0, 50, 20, nullptr, nullptr, GetModuleHandleW(nullptr),
                                nullptr);
    ASSERT_NE(nullptr, edit);
    Counter counter;
    // From here the edit control's messages pass through counter, so counter must stay alive until
    // UnsubclassWindow.
    ASSERT_TRUE(counter.SubclassWindow(edit));
    SetWindowTextW(edit, L"abc");
    wchar_t text[16] = {};
    GetWindowTextW(edit, text, 16);
    EXPECT_STREQ(L"abc", text);
    EXPECT_EQ(1, counter.texts);
    // Returns the handle it let go. The next text change must then leave the count at 1, which
    // shows that the original procedure is back in place.
    EXPECT_EQ(edit, counter.UnsubclassWindow());
    SetWindowTextW(edit, L"d");
    EXPECT_EQ(1, counter.texts);
    DestroyWindow(edit);
}

// A dialog template in memory: no controls, DS_SETFONT-less, 100 x 50 units.
struct DialogTemplate
{
    DLGTEMPLATE head;
    WORD menu, windowClass, title;
};

// Closes itself without a user: OnInit posts kAsk, the modal loop delivers it to OnAsk, that sends
// the IDOK command, and OnOk ends the dialog with 7.
class TestDialog : public wl::CDialogImplBase
{
public:
    WL_BEGIN_MSG_MAP(TestDialog)
        WL_MESSAGE_HANDLER(WM_INITDIALOG, OnInit)
        WL_COMMAND_ID_HANDLER(IDOK, OnOk)
        WL_MESSAGE_HANDLER(kAsk, OnAsk)
    WL_END_MSG_MAP()
    LPARAM initParam = 0;
    LRESULT asked = 0;

private:
    LRESULT OnInit(UINT, WPARAM, LPARAM lParam, BOOL&)
    {
        initParam = lParam;
        // Posted rather than sent, so it is handled only after WM_INITDIALOG has returned and the
        // dialog's message loop is running.
        PostMessage(kAsk);
        return TRUE;
    }
    LRESULT OnAsk(UINT, WPARAM, LPARAM, BOOL&)
    {
        asked = SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return 0;
    }
    LRESULT OnOk(WORD, WORD, HWND, BOOL&)
    {
        // EndDialog only marks the dialog to be closed, so the handler still returns normally; the
        // modal call then gives back the 7.
        EndDialog(7);
        return 55;
    }
};

TEST(WlDialog, ModalDialogEndsWithItsCode)
{
    DialogTemplate t = {};
    t.head.style = WS_POPUP | WS_CAPTION;
    t.head.cx = 100;
    t.head.cy = 50;
    TestDialog dialog;
    EXPECT_EQ(7, dialog.DoModalIndirect(&t.head, nullptr, 0x1234));
    EXPECT_EQ(0x1234, dialog.initParam);
    EXPECT_EQ(nullptr, dialog.m_hWnd);
    // Without a template no dialog can be created, and -1 tells this apart from the code of a
    // dialog that ran.
    EXPECT_EQ(-1, dialog.DoModalIndirect(nullptr, nullptr));
}

} // namespace
