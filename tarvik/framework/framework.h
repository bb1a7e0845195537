// The small class library Tarvik is written against: an application object,
// windows with message maps, modal dialogs with data exchange, the combo box,
// a paint device context and fonts. It sits directly on Win32 (ANSI), in the
// spirit of a thin template layer: a message map is a table of small thunks
// that call member functions, and whatever a table does not handle goes to
// the window's original procedure. Only what the program uses is here.
#ifndef TARVIK_FRAMEWORK_H
#define TARVIK_FRAMEWORK_H

#include <windows.h>

class CCmdTarget;
class CWnd;
class CWinApp;

// ---------------------------------------------------------------- run-time class

class CObject;

struct CRuntimeClass {
    const char *m_lpszClassName;
    int m_nObjectSize;
    CObject *(*m_pfnCreateObject)();  // null: no dynamic creation
    const CRuntimeClass *m_pBaseClass;

    BOOL IsDerivedFrom(const CRuntimeClass *pBaseClass) const;
};

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

#define DECLARE_DYNAMIC(class_name)                   \
public:                                               \
    static const CRuntimeClass class##class_name;     \
    const CRuntimeClass *GetRuntimeClass() const override;

#define IMPLEMENT_DYNAMIC(class_name, base_class_name)                                                   \
    const CRuntimeClass class_name::class##class_name = {#class_name, sizeof(class_name), nullptr,        \
                                                         RUNTIME_CLASS(base_class_name)};                \
    const CRuntimeClass *class_name::GetRuntimeClass() const { return RUNTIME_CLASS(class_name); }

class CObject {
public:
    static const CRuntimeClass classCObject;
    virtual const CRuntimeClass *GetRuntimeClass() const;
    virtual ~CObject() = default;
    BOOL IsKindOf(const CRuntimeClass *pClass) const;
};

// ---------------------------------------------------------------- message maps

// A handler thunk: casts the target to the class whose map holds the entry
// and calls the member function with the unpacked message parameters.
typedef LRESULT (*AFX_PMSG)(CCmdTarget *pTarget, WPARAM wParam, LPARAM lParam);

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;  // window message, WM_COMMAND, or WM_REFLECT_BASE + message
    UINT nCode;     // notification code (WM_COMMAND and reflected entries)
    UINT nID;       // command or control id (WM_COMMAND entries)
    AFX_PMSG pfn;   // null ends the table
};

struct AFX_MSGMAP {
    const AFX_MSGMAP *(*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY *lpEntries;
};

// Notifications that a parent hands back to the control that sent them.
#define WM_REFLECT_BASE 0xBC00

// The standard Help command.
#define ID_HELP 0xE146

#define DECLARE_MESSAGE_MAP()                        \
protected:                                           \
    static const AFX_MSGMAP *GetThisMessageMap();    \
    const AFX_MSGMAP *GetMessageMap() const override;

// The entries are built inside a static member function so that their thunks
// may call protected handlers.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                  \
    const AFX_MSGMAP *theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP *theClass::GetThisMessageMap() {                           \
        using ThisClass [[maybe_unused]] = theClass;                            \
        typedef baseClass TheBaseClass;                                         \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {
#define END_MESSAGE_MAP()                                                       \
    {0, 0, 0, nullptr}};                                                        \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
    return &messageMap;                                                         \
    }

#define AFX_THIS(t) static_cast<ThisClass *>(t)

#define ON_COMMAND(id, memberFxn)                                                          \
    {WM_COMMAND, 0, (UINT)(id), [](CCmdTarget *t, WPARAM, LPARAM) -> LRESULT {             \
         (AFX_THIS(t)->*(memberFxn))();                                                    \
         return 0;                                                                         \
     }},
#define ON_CONTROL_REFLECT(code, memberFxn)                                                \
    {WM_REFLECT_BASE + WM_COMMAND, (UINT)(code), 0, [](CCmdTarget *t, WPARAM, LPARAM) -> LRESULT { \
         (AFX_THIS(t)->*(memberFxn))();                                                    \
         return 0;                                                                         \
     }},
#define ON_WM_SYSCOMMAND()                                                                 \
    {WM_SYSCOMMAND, 0, 0, [](CCmdTarget *t, WPARAM w, LPARAM l) -> LRESULT {               \
         AFX_THIS(t)->OnSysCommand((UINT)w, l);                                            \
         return 0;                                                                         \
     }},
#define ON_WM_PAINT()                                                                      \
    {WM_PAINT, 0, 0, [](CCmdTarget *t, WPARAM, LPARAM) -> LRESULT {                        \
         AFX_THIS(t)->OnPaint();                                                           \
         return 0;                                                                         \
     }},
#define ON_WM_QUERYDRAGICON()                                                              \
    {WM_QUERYDRAGICON, 0, 0, [](CCmdTarget *t, WPARAM, LPARAM) -> LRESULT {                \
         return (LRESULT)AFX_THIS(t)->OnQueryDragIcon();                                   \
     }},
#define ON_WM_CLOSE()                                                                      \
    {WM_CLOSE, 0, 0, [](CCmdTarget *t, WPARAM, LPARAM) -> LRESULT {                        \
         AFX_THIS(t)->OnClose();                                                           \
         return 0;                                                                         \
     }},
#define ON_WM_DESTROY()                                                                    \
    {WM_DESTROY, 0, 0, [](CCmdTarget *t, WPARAM, LPARAM) -> LRESULT {                      \
         AFX_THIS(t)->OnDestroy();                                                         \
         return 0;                                                                         \
     }},

class CCmdTarget : public CObject {
    DECLARE_DYNAMIC(CCmdTarget)

public:
    // Runs the handler of a WM_COMMAND entry for this id and code; FALSE
    // when the map has none.
    virtual BOOL OnCmdMsg(UINT nID, int nCode);

protected:
    static const AFX_MSGMAP *GetThisMessageMap();
    virtual const AFX_MSGMAP *GetMessageMap() const;
    static const AFX_MSGMAP_ENTRY *FindEntry(const AFX_MSGMAP *pMap, UINT nMessage, UINT nCode, UINT nID);
};

// ---------------------------------------------------------------- windows

class CWnd : public CCmdTarget {
    DECLARE_DYNAMIC(CWnd)

public:
    HWND m_hWnd = nullptr;

    CWnd() = default;
    CWnd(const CWnd &) = delete;
    CWnd &operator=(const CWnd &) = delete;
    ~CWnd() override;

    operator HWND() const { return m_hWnd; }
    static CWnd *FromHandlePermanent(HWND hWnd);

    // Routes the window's messages through this object: its procedure is
    // replaced and the old one kept for everything the map leaves alone.
    BOOL SubclassWindow(HWND hWnd);
    HWND UnsubclassWindow();

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendMessageA(m_hWnd, message, wParam, lParam);
    }
    void SetWindowText(LPCSTR lpszString) { ::SetWindowTextA(m_hWnd, lpszString); }
    HICON SetIcon(HICON hIcon, BOOL bBigIcon) {
        return (HICON)SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, (LPARAM)hIcon);
    }
    HMENU GetSystemMenu(BOOL bRevert) const { return ::GetSystemMenu(m_hWnd, bRevert); }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    void GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }
    BOOL SetWindowPos(const CWnd *pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags) {
        return ::SetWindowPos(m_hWnd, pWndInsertAfter ? pWndInsertAfter->m_hWnd : nullptr, x, y, cx, cy, nFlags);
    }
    void Invalidate(BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, bErase); }
    CWnd *GetParent() const { return FromHandlePermanent(::GetParent(m_hWnd)); }

    // Offers a notification to the control that sent it; TRUE when the
    // control's map took it (the parent then leaves it alone).
    virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult);

protected:
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // The default handling of the message being handled now.
    LRESULT Default();

    // Base handlers: all of them leave the message to the default handling.
    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnClose();
    void OnDestroy();

    static LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

private:
    WNDPROC m_pfnSuper = nullptr;
    MSG m_msgCur = {};  // the message being handled, for Default()
};

class CComboBox : public CWnd {
    DECLARE_DYNAMIC(CComboBox)

public:
    int GetCount() const { return (int)SendMessage(CB_GETCOUNT); }
    int GetCurSel() const { return (int)SendMessage(CB_GETCURSEL); }
    int SetCurSel(int nSelect) { return (int)SendMessage(CB_SETCURSEL, nSelect); }
    int AddString(LPCSTR lpszString) { return (int)SendMessage(CB_ADDSTRING, 0, (LPARAM)lpszString); }
    int DeleteString(UINT nIndex) { return (int)SendMessage(CB_DELETESTRING, nIndex); }
    int GetItemHeight(int nIndex) const { return (int)SendMessage(CB_GETITEMHEIGHT, nIndex); }
    int SetDroppedWidth(UINT nWidth) { return (int)SendMessage(CB_SETDROPPEDWIDTH, nWidth); }
};

// ---------------------------------------------------------------- dialogs

class CDataExchange {
public:
    BOOL m_bSaveAndValidate;
    CWnd *m_pDlgWnd;
    CDataExchange(CWnd *pDlgWnd, BOOL bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
};

// Binds a dialog control to a window object by subclassing it, so that the
// object's map sees the control's own messages and the notifications that
// the dialog reflects back to it.
void DDX_Control(CDataExchange *pDX, int nIDC, CWnd &rControl);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd *pParentWnd = nullptr);
    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    void EndDialog(int nResult) { ::EndDialog(m_hWnd, nResult); }

protected:
    virtual void DoDataExchange(CDataExchange *pDX);
    virtual void OnOK();
    virtual void OnCancel();
    BOOL OnCmdMsg(UINT nID, int nCode) override;

    LPCSTR m_lpszTemplateName;
    CWnd *m_pParentWnd;

    DECLARE_MESSAGE_MAP()

private:
    static INT_PTR CALLBACK AfxDlgProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
};

// ---------------------------------------------------------------- GDI

class CGdiObject : public CObject {
public:
    HGDIOBJ m_hObject = nullptr;
    ~CGdiObject() override { DeleteObject(); }
    BOOL DeleteObject();
};

class CFont : public CGdiObject {
public:
    // nPointSize in tenths of a point; the height is worked out for the
    // given device context, or for the screen when there is none.
    BOOL CreatePointFont(int nPointSize, LPCSTR lpszFaceName, class CDC *pDC = nullptr);
};

class CDC {
public:
    HDC m_hDC = nullptr;
    HDC GetSafeHdc() const { return m_hDC; }
    COLORREF SetBkColor(COLORREF crColor) { return ::SetBkColor(m_hDC, crColor); }
    HGDIOBJ SelectObject(CGdiObject *pObject) { return ::SelectObject(m_hDC, pObject->m_hObject); }
    HGDIOBJ SelectObject(HGDIOBJ hObject) { return ::SelectObject(m_hDC, hObject); }
    BOOL TextOut(int x, int y, LPCSTR lpszString, int nCount) { return ::TextOutA(m_hDC, x, y, lpszString, nCount); }
    BOOL TextOut(int x, int y, LPCSTR lpszString);
    BOOL DrawIcon(int x, int y, HICON hIcon) { return ::DrawIcon(m_hDC, x, y, hIcon); }
};

class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd *pWnd);
    ~CPaintDC();
    CPaintDC(const CPaintDC &) = delete;
    CPaintDC &operator=(const CPaintDC &) = delete;
    PAINTSTRUCT m_ps;

private:
    HWND m_hWnd;
};

// ---------------------------------------------------------------- application

class CWinApp : public CCmdTarget {
public:
    CWinApp();
    ~CWinApp() override;

    virtual BOOL InitInstance();
    virtual int ExitInstance();

    HICON LoadIcon(UINT nIDResource) const;
    // Names the registry key of the application's profile. Nothing is
    // written there until the application stores a setting, and Tarvik
    // stores none.
    void SetRegistryKey(LPCSTR lpszRegistryKey);
    // The standard help command: opens the application's help file.
    void OnHelp();

    HINSTANCE m_hInstance = nullptr;
    CWnd *m_pMainWnd = nullptr;
    const char *m_pszAppName = nullptr;
    const char *m_pszRegistryKey = nullptr;
    const char *m_pszProfileName = nullptr;
    const char *m_pszHelpFilePath = nullptr;

    DECLARE_MESSAGE_MAP()
};

CWinApp *AfxGetApp();
HINSTANCE AfxGetResourceHandle();
// Tarvik's dialogs hold no ActiveX controls, so containment needs no
// machinery here; the call only records that the application asked for it.
void AfxEnableControlContainer();
BOOL AfxControlContainerEnabled();
// The body of the program's WinMain: initialise the one application object
// and run it.
int AfxWinMain(HINSTANCE hInstance);

#endif
