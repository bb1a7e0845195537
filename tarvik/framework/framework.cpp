/*
 * Provides MFC-style window, dialog, GDI and application classes directly over the Win32 API.
 * AfxWinMain takes the application object its constructor registered, runs InitInstance and then
 * the message loop. Messages reach a window's object through a property that SubclassWindow sets:
 * AfxWndProc finds the object, WindowProc searches its message maps, and what they don't take goes
 * to the earlier window procedure. Commands try the control, then the parent, and in a dialog the
 * application last. The binding ends with UnsubclassWindow or WM_NCDESTROY.
 */
#include "framework.h"

#include <stdlib.h>
#include <string.h>

// ---------------------------------------------------------------- run-time class

const CRuntimeClass CObject::classCObject = {"CObject", sizeof(CObject), nullptr, nullptr};

const CRuntimeClass *CObject::GetRuntimeClass() const { return &classCObject; }

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass *pBaseClass) const {
    // The walk starts at the class itself, so a class counts as derived from itself. Descriptors
    // are compared by address, not by name.
    for (const CRuntimeClass *p = this; p; p = p->m_pBaseClass)
        if (p == pBaseClass) return TRUE;
    return FALSE;
}

BOOL CObject::IsKindOf(const CRuntimeClass *pClass) const { return GetRuntimeClass()->IsDerivedFrom(pClass); }

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)
IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)
IMPLEMENT_DYNAMIC(CComboBox, CWnd)

// ---------------------------------------------------------------- message maps

static const AFX_MSGMAP_ENTRY kNoEntries[] = {{0, 0, 0, nullptr}};
// The root of the map chain: its null base getter ends FindEntry's outer walk, and the entry with
// a null pfn ends the inner one.
static const AFX_MSGMAP kCmdTargetMap = {nullptr, kNoEntries};

const AFX_MSGMAP *CCmdTarget::GetThisMessageMap() { return &kCmdTargetMap; }
const AFX_MSGMAP *CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP_ENTRY *CCmdTarget::FindEntry(const AFX_MSGMAP *pMap, UINT nMessage, UINT nCode, UINT nID) {
    // A derived class's entries come before those of its bases, so a class
    // can take a message over from its base.
    for (; pMap; pMap = pMap->pfnGetBaseMap ? pMap->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY *e = pMap->lpEntries; e->pfn; ++e) {
            // All three values must match exactly and the first match wins. Plain messages are
            // looked up with code and id 0.
            if (e->nMessage == nMessage && e->nCode == nCode && e->nID == nID) return e;
        }
    }
    return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode) {
    const AFX_MSGMAP_ENTRY *e = FindEntry(GetMessageMap(), WM_COMMAND, (UINT)nCode, nID);
    if (!e) return FALSE;
    // A command handler gets no message parameters, and finding it counts as handling the command,
    // whatever it returns.
    e->pfn(this, 0, 0);
    return TRUE;
}

// ---------------------------------------------------------------- windows

static const char kObjectProperty[] = "Tarvik.CWnd";

CWnd::~CWnd() {
    // Puts the earlier procedure back, so that a window outliving its object no longer refers to
    // it.
    if (m_hWnd) UnsubclassWindow();
    CWinApp *app = AfxGetApp();
    if (app && app->m_pMainWnd == this) app->m_pMainWnd = nullptr;
}

CWnd *CWnd::FromHandlePermanent(HWND hWnd) {
    if (!hWnd) return nullptr;
    return static_cast<CWnd *>(::GetPropA(hWnd, kObjectProperty));
}

BOOL CWnd::SubclassWindow(HWND hWnd) {
    // Keeps the binding one to one: neither a bound object nor a window that has an object is
    // bound again.
    if (!hWnd || m_hWnd || FromHandlePermanent(hWnd)) return FALSE;
    // The property must be there before the procedure is swapped, because AfxWndProc finds the
    // object through it from the first message on.
    if (!::SetPropA(hWnd, kObjectProperty, this)) return FALSE;
    m_hWnd = hWnd;
    m_pfnSuper = reinterpret_cast<WNDPROC>(::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
    return TRUE;
}

HWND CWnd::UnsubclassWindow() {
    HWND hWnd = m_hWnd;
    if (!hWnd) return nullptr;
    // The procedure goes back before the property is removed; otherwise a message in between would
    // find no object and bypass the window's own procedure.
    if (m_pfnSuper) ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    ::RemovePropA(hWnd, kObjectProperty);
    m_pfnSuper = nullptr;
    m_hWnd = nullptr;
    return hWnd;
}

LRESULT CALLBACK CWnd::AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd *pWnd = FromHandlePermanent(hWnd);
    if (!pWnd) return ::DefWindowProcA(hWnd, message, wParam, lParam);
    LRESULT result = pWnd->WindowProc(message, wParam, lParam);
    // Tested only after WindowProc, so the handlers still see a bound object. The object is used
    // again here, so a WM_NCDESTROY handler must not delete it.
    if (message == WM_NCDESTROY) {
        // The window is gone after this message: the object lets go of it,
        // and the application forgets a main window that no longer exists.
        ::RemovePropA(hWnd, kObjectProperty);
        pWnd->m_pfnSuper = nullptr;
        pWnd->m_hWnd = nullptr;
        CWinApp *app = AfxGetApp();
        if (app && app->m_pMainWnd == pWnd) app->m_pMainWnd = nullptr;
    }
    return result;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // A handler may cause another message to this window and re-enter here. Restoring the copy
    // lets its later Default() forward the outer message, not the inner one.
    MSG saved = m_msgCur;
    m_msgCur.hwnd = m_hWnd;
    m_msgCur.message = message;
    m_msgCur.wParam = wParam;
    m_msgCur.lParam = lParam;
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
    m_msgCur = saved;
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult) {
    if (message == WM_COMMAND) {
        // An untaken command returns FALSE, which sends it on to the default handling in
        // WindowProc.
        if (!OnCommand(wParam, lParam)) return FALSE;
        *pResult = 0;
        return TRUE;
    }
    const AFX_MSGMAP_ENTRY *e = FindEntry(GetMessageMap(), message, 0, 0);
    if (!e) return FALSE;
    *pResult = e->pfn(this, wParam, lParam);
    return TRUE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    // A control's notification goes first to the control itself; only when
    // its map does not take it does the parent's own map see it.
    HWND hControl = reinterpret_cast<HWND>(lParam);
    if (hControl) {
        CWnd *pControl = FromHandlePermanent(hControl);
        LRESULT result = 0;
        if (pControl && pControl->OnChildNotify(WM_COMMAND, wParam, lParam, &result)) return TRUE;
    }
    // The low word is the id, the high word the notification code: 0x000103E8 is code 1 from
    // control 1000. Menu commands carry no control handle and come straight here.
    return OnCmdMsg(LOWORD(wParam), HIWORD(wParam));
}

BOOL CWnd::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult) {
    if (message != WM_COMMAND) return FALSE;
    // Reflected notifications have their own message number, which keeps them apart from commands
    // the control receives as a parent. The id is 0 because a control's map need not know its own
    // id.
    const AFX_MSGMAP_ENTRY *e = FindEntry(GetMessageMap(), WM_REFLECT_BASE + WM_COMMAND, HIWORD(wParam), 0);
    if (!e) return FALSE;
    LRESULT result = e->pfn(this, wParam, lParam);
    if (pResult) *pResult = result;
    return TRUE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The value SetWindowLongPtr returned may be a handle rather than a plain address, so it must
    // go through CallWindowProc.
    if (m_pfnSuper) return ::CallWindowProcA(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

// Resends the message as it arrived, so changes a handler made to its own arguments have no
// effect. It is meaningful only while WindowProc is handling a message.
LRESULT CWnd::Default() { return DefWindowProc(m_msgCur.message, m_msgCur.wParam, m_msgCur.lParam); }

void CWnd::OnSysCommand(UINT, LPARAM) { Default(); }
void CWnd::OnPaint() { Default(); }
HCURSOR CWnd::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }
void CWnd::OnClose() { Default(); }
void CWnd::OnDestroy() { Default(); }

// ---------------------------------------------------------------- dialogs

void DDX_Control(CDataExchange *pDX, int nIDC, CWnd &rControl) {
    if (rControl.m_hWnd) return;  // bound already by an earlier exchange
    // The dialog must be bound already. An id without a control gives a null window, which
    // SubclassWindow refuses, leaving rControl unbound.
    rControl.SubclassWindow(::GetDlgItem(pDX->m_pDlgWnd->m_hWnd, nIDC));
}

CDialog::CDialog(UINT nIDTemplate, CWnd *pParentWnd)
    : m_lpszTemplateName(MAKEINTRESOURCEA(nIDTemplate)), m_pParentWnd(pParentWnd) {}

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

INT_PTR CDialog::DoModal() {
    // Without a parent, a dialog belongs to the application's main window
    // (the about box to the main dialog), unless it is that window itself.
    HWND hOwner = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    CWinApp *app = AfxGetApp();
    if (!hOwner && app && app->m_pMainWnd && app->m_pMainWnd != this) hOwner = app->m_pMainWnd->m_hWnd;
    // Returns only once the dialog has ended, with the value given to EndDialog. The object
    // travels as the parameter that WM_INITDIALOG delivers to AfxDlgProc.
    return ::DialogBoxParamA(AfxGetResourceHandle(), m_lpszTemplateName, hOwner, &AfxDlgProc,
                             reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CDialog::AfxDlgProc(HWND hWnd, UINT message, WPARAM, LPARAM lParam) {
    // The dialog procedure only starts the object off; from then on the
    // object's window procedure sees every message first and hands the rest
    // to the dialog's default handling, which calls back here for nothing.
    if (message != WM_INITDIALOG) return FALSE;
    CDialog *pDialog = reinterpret_cast<CDialog *>(lParam);
    // Binding comes before OnInitDialog, whose data exchange needs the dialog's window handle to
    // find the controls.
    pDialog->SubclassWindow(hWnd);
    return pDialog->OnInitDialog();
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange *) {}

void CDialog::OnOK() {
    // The controls are read while they still exist, before the dialog ends.
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::OnCmdMsg(UINT nID, int nCode) {
    // Commands a dialog does not handle go on to the application.
    if (CWnd::OnCmdMsg(nID, nCode)) return TRUE;
    CWinApp *app = AfxGetApp();
    // FALSE from here travels back to WindowProc, which then runs the default handling.
    return app ? app->OnCmdMsg(nID, nCode) : FALSE;
}

// ---------------------------------------------------------------- GDI

BOOL CGdiObject::DeleteObject() {
    if (!m_hObject) return FALSE;
    BOOL ok = ::DeleteObject(m_hObject);
    // Cleared even when the deletion fails, so the same handle is never deleted twice through this
    // object.
    m_hObject = nullptr;
    return ok;
}

// The size is in tenths of a point: 80 at 96 dots per inch gives 96 * 80 / 720, rounded to 11, so
// lfHeight is -11 when logical units are pixels.
BOOL CFont::CreatePointFont(int nPointSize, LPCSTR lpszFaceName, CDC *pDC) {
    LOGFONTA lf = {};
    lf.lfCharSet = DEFAULT_CHARSET;
    lstrcpynA(lf.lfFaceName, lpszFaceName, LF_FACESIZE);
    HDC hDC = pDC ? pDC->m_hDC : ::GetDC(nullptr);
    // Tenths of a point to device pixels at the context's resolution, then
    // to its logical units; a negative height asks for the character height.
    POINT pt = {0, ::MulDiv(::GetDeviceCaps(hDC, LOGPIXELSY), nPointSize, 720)};
    // Subtracting the converted origin cancels any shift of the context's origin and leaves only
    // its scale.
    POINT origin = {0, 0};
    ::DPtoLP(hDC, &pt, 1);
    ::DPtoLP(hDC, &origin, 1);
    lf.lfHeight = -abs(pt.y - origin.y);
    if (!pDC) ::ReleaseDC(nullptr, hDC);
    // Frees the font of an earlier call; if the creation then fails, the object holds none.
    DeleteObject();
    m_hObject = ::CreateFontIndirectA(&lf);
    return m_hObject != nullptr;
}

BOOL CDC::TextOut(int x, int y, LPCSTR lpszString) { return ::TextOutA(m_hDC, x, y, lpszString, lstrlenA(lpszString)); }

// BeginPaint and the destructor's EndPaint form a pair, so the object's scope must span the
// drawing for WM_PAINT.
CPaintDC::CPaintDC(CWnd *pWnd) : m_hWnd(pWnd->m_hWnd) { m_hDC = ::BeginPaint(m_hWnd, &m_ps); }

CPaintDC::~CPaintDC() { ::EndPaint(m_hWnd, &m_ps); }

// ---------------------------------------------------------------- application

static CWinApp *g_pApp = nullptr;
static BOOL g_bControlContainer = FALSE;

CWinApp::CWinApp() { g_pApp = this; }

CWinApp::~CWinApp() {
    // These strings must come from the malloc family, as _strdup's do, never from literals; null
    // is fine.
    free(const_cast<char *>(m_pszRegistryKey));
    free(const_cast<char *>(m_pszProfileName));
    free(const_cast<char *>(m_pszAppName));
    free(const_cast<char *>(m_pszHelpFilePath));
    if (g_pApp == this) g_pApp = nullptr;
}

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

HICON CWinApp::LoadIcon(UINT nIDResource) const {
    return ::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(nIDResource));
}

void CWinApp::SetRegistryKey(LPCSTR lpszRegistryKey) {
    free(const_cast<char *>(m_pszRegistryKey));
    free(const_cast<char *>(m_pszProfileName));
    m_pszRegistryKey = _strdup(lpszRegistryKey);
    // The name is copied as it stands now. AfxWinMain sets it before InitInstance, so a call from
    // there finds it.
    m_pszProfileName = m_pszAppName ? _strdup(m_pszAppName) : nullptr;
}

void CWinApp::OnHelp() {
    ::WinHelpA(m_pMainWnd ? m_pMainWnd->m_hWnd : nullptr, m_pszHelpFilePath, HELP_FINDER, 0);
}

CWinApp *AfxGetApp() { return g_pApp; }

HINSTANCE AfxGetResourceHandle() { return ::GetModuleHandleA(nullptr); }

void AfxEnableControlContainer() { g_bControlContainer = TRUE; }

BOOL AfxControlContainerEnabled() { return g_bControlContainer; }

int AfxWinMain(HINSTANCE hInstance) {
    CWinApp *app = AfxGetApp();
    if (!app) return -1;
    app->m_hInstance = hInstance;
    // The application is named after its program file; its help file sits
    // beside it with the same name.
    char path[MAX_PATH + 1] = {0};
    DWORD n = ::GetModuleFileNameA(hInstance, path, MAX_PATH);
    // A length of MAX_PATH means the path was cut off; then, as on failure, neither name is set.
    if (n > 0 && n < MAX_PATH) {
        char *dot = strrchr(path, '.');
        char *slash = strrchr(path, '\\');
        // The dot must follow the last backslash, or it belongs to a directory, and ".HLP" with
        // its terminator must fit the buffer.
        if (dot && (!slash || dot > slash) && (dot - path) + 4 < MAX_PATH) {
            strcpy(dot, ".HLP");
            app->m_pszHelpFilePath = _strdup(path);
            *dot = '\0';
        }
        // Cutting at the dot after copying the help path leaves the bare name: C:\APP\VIEW.EXE
        // gives C:\APP\VIEW.HLP and VIEW.
        app->m_pszAppName = _strdup(slash ? slash + 1 : path);
    }
    // FALSE skips the message loop, which suits a program that does all its work in a modal dialog
    // inside InitInstance.
    if (!app->InitInstance()) return app->ExitInstance();
    MSG msg;
    // GetMessage gives 0 for WM_QUIT and -1 on error; both end the loop.
    while (::GetMessageA(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
    }
    return app->ExitInstance();
}
