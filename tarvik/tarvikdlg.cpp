// The main dialog: it scans the registry and asks both probes while it
// starts, then draws the values of the chosen card. The program's texts are
// compiled into code page 936.
#include "tarvikdlg.h"

#include <mbstring.h>
#include <stdio.h>
#include <stdlib.h>

#include "quillon.h"
#include "resource.h"
#include "vorsel.h"

// ---------------------------------------------------------------- about box

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {}

CAboutDlg::~CAboutDlg() {}

void CAboutDlg::DoDataExchange(CDataExchange *pDX) { CDialog::DoDataExchange(pDX); }

BEGIN_MESSAGE_MAP(CAboutDlg, CDialog)
END_MESSAGE_MAP()

// ---------------------------------------------------------------- main dialog

CTarvikDlg::CTarvikDlg(CWnd *pParent)
    : CDialog(IDD_TARVIK_DIALOG, pParent),
      m_hIcon(AfxGetApp()->LoadIcon(IDR_MAINFRAME)),
      m_bSupportEncode(false),
      m_bSupportDecode(false),
      m_pCardList(nullptr) {}

CTarvikDlg::~CTarvikDlg() {}

void CTarvikDlg::DoDataExchange(CDataExchange *pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_COMBO_GRAPHICSCARD, m_cbGraphicsCard);
}

BEGIN_MESSAGE_MAP(CTarvikDlg, CDialog)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_WM_CLOSE()
    ON_WM_DESTROY()
END_MESSAGE_MAP()

BOOL CTarvikDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    HMENU hSysMenu = GetSystemMenu(FALSE);
    if (hSysMenu) {
        char aboutText[256] = {0};
        if (::LoadStringA(AfxGetResourceHandle(), IDS_ABOUTBOX, aboutText, sizeof aboutText) > 0) {
            ::AppendMenuA(hSysMenu, MF_SEPARATOR, 0, nullptr);
            ::AppendMenuA(hSysMenu, MF_STRING, IDM_ABOUTBOX, aboutText);
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    ::OutputDebugStringA("OnInitDialog In");
    m_cbGraphicsCard.AdjustDropDownHeight();
    m_cbGraphicsCard.SetDroppedWidth(100);

    ::OutputDebugStringA("OnInitDialog 获取注册表信息");
    EnumGraphicsCards();
    m_cbGraphicsCard.SetCurSel(0);

    ::OutputDebugStringA("OnInitDialog 检测Ambrin");
    if (Cuda_SupportEncode() > 0) m_bSupportEncode = true;

    ::OutputDebugStringA("OnInitDialog 检测Drovel");
    if (apiCudaSupportHardwareDecode() > 0) m_bSupportDecode = true;

    SetWindowText("Graphics Card Hardware Detection Tool");
    ::OutputDebugStringA("OnInitDialog out");
    return TRUE;
}

void CTarvikDlg::OnSysCommand(UINT nID, LPARAM lParam) {
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        CDialog::OnSysCommand(nID, lParam);
    }
}

void CTarvikDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        int cxIcon = ::GetSystemMetrics(SM_CXICON);
        int cyIcon = ::GetSystemMetrics(SM_CYICON);
        RECT rect;
        GetClientRect(&rect);
        int x = (rect.right - rect.left - cxIcon + 1) / 2;
        int y = (rect.bottom - rect.top - cyIcon + 1) / 2;
        dc.DrawIcon(x, y, m_hIcon);
        return;
    }

    CPaintDC dc(this);
    dc.SetBkColor(RGB(240, 240, 240));
    CFont font;
    font.CreatePointFont(140, "黑体", nullptr);
    HGDIOBJ hOldFont = dc.SelectObject(&font);
    for (GraphicsCardInfo *card = m_pCardList; card; card = card->next) {
        if (card->index != m_cbGraphicsCard.m_nCurSel) continue;
        bool nvidia = _mbsncmp(reinterpret_cast<const unsigned char *>(card->name),
                               reinterpret_cast<const unsigned char *>("NVIDIA"), 6) == 0;
        dc.TextOut(270, 185, m_bSupportEncode && nvidia ? "yes" : "no");
        dc.TextOut(270, 225, m_bSupportDecode && nvidia ? "yes" : "no");
        char memoryText[32];
        snprintf(memoryText, sizeof memoryText, "%d MB", card->memoryMB);
        dc.TextOut(170, 105, memoryText);
        dc.TextOut(170, 140, card->version);
    }
    dc.SelectObject(hOldFont);
    font.DeleteObject();
}

HCURSOR CTarvikDlg::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(m_hIcon); }

void CTarvikDlg::FreeCardList() {
    while (m_pCardList) {
        GraphicsCardInfo *next = m_pCardList->next;
        free(m_pCardList);
        m_pCardList = next;
    }
}

void CTarvikDlg::OnClose() {
    FreeCardList();
    CDialog::OnClose();
}

void CTarvikDlg::OnDestroy() {
    // Esc and Enter end the dialog without WM_CLOSE; the list goes with the
    // window whichever way it ends.
    FreeCardList();
    CDialog::OnDestroy();
}
