#include "tarvikapp.h"

#include <commctrl.h>

#include "tarvikdlg.h"

BEGIN_MESSAGE_MAP(CTarvikApp, CWinApp)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CTarvikApp::CTarvikApp() {}

CTarvikApp::~CTarvikApp() {}

CTarvikApp theApp;

BOOL CTarvikApp::InitInstance() {
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&controls);

    CWinApp::InitInstance();
    AfxEnableControlContainer();
    SetRegistryKey("应用程序向导生成的本地应用程序");

    CTarvikDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();

    // The program is the dialog: when it has closed there is nothing left
    // to run.
    return FALSE;
}
