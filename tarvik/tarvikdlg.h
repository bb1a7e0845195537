// The main dialog and the about box.
#ifndef TARVIK_TARVIKDLG_H
#define TARVIK_TARVIKDLG_H

#include "framework.h"
#include "graphicscard.h"
#include "graphicscardcombobox.h"

class CTarvikDlg : public CDialog {
public:
    CTarvikDlg(CWnd *pParent = nullptr);
    ~CTarvikDlg() override;

    // Lists the display adapters of the registry: one combo box item and
    // one record each, in the same order. Always true.
    bool EnumGraphicsCards();

    HICON m_hIcon;
    bool m_bSupportEncode;
    bool m_bSupportDecode;
    CGraphicsCardCombobox m_cbGraphicsCard;
    GraphicsCardInfo *m_pCardList;

protected:
    void DoDataExchange(CDataExchange *pDX) override;
    BOOL OnInitDialog() override;

    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnClose();
    void OnDestroy();

    void FreeCardList();

    DECLARE_MESSAGE_MAP()
};

class CAboutDlg : public CDialog {
public:
    CAboutDlg();
    ~CAboutDlg() override;

protected:
    void DoDataExchange(CDataExchange *pDX) override;

    DECLARE_MESSAGE_MAP()
};

#endif
