/*
 * Gives a dialog its icons and prepares the cancel question when its window opens, with icons
 * first, then the caption, then the position.
 */
#include "onlineinstaller/ui/CCancelMsgBox.h"

#include "onlineinstaller/res/resource.h"
#include "onlineinstaller/ui/CWizardPageBase.h"
#include "winlib/WlAppModule.h"

void SetDialogIcons(HWND dialog)
{
    HINSTANCE instance = wl::Module().GetResourceInstance();
    // Without a resource module the icons come from the executable itself.
    if (!instance)
        instance = ::GetModuleHandleW(nullptr);
    HICON large = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(IDI_MAIN), IMAGE_ICON,
                                                  ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), 0));
    HICON small = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(IDI_MAIN), IMAGE_ICON,
                                                  ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
    // WM_SETICON with a null handle would remove an icon, so a size that failed to load is not
    // sent.
    if (large)
        ::SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(large));
    if (small)
        ::SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
}

LRESULT CCancelMsgBox::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&)
{
    SetDialogIcons(m_hWnd);
    // An empty caption keeps the title of the dialog template.
    if (!caption_.empty())
        SetWindowText(caption_.c_str());
    CentreWindow(m_hWnd);
    return TRUE;
}
