#include "graphicscardcombobox.h"

IMPLEMENT_DYNAMIC(CGraphicsCardCombobox, CComboBox)

CGraphicsCardCombobox::CGraphicsCardCombobox() : m_nCurSel(0) {}

CGraphicsCardCombobox::~CGraphicsCardCombobox() {}

BEGIN_MESSAGE_MAP(CGraphicsCardCombobox, CComboBox)
    ON_CONTROL_REFLECT(CBN_SELCHANGE, &CGraphicsCardCombobox::OnCbnSelchange)
END_MESSAGE_MAP()

void CGraphicsCardCombobox::OnCbnSelchange() {
    m_nCurSel = GetCurSel();
    // The values of the new card replace those of the old one everywhere.
    ::InvalidateRect(::GetParent(m_hWnd), nullptr, TRUE);
}

void CGraphicsCardCombobox::AdjustDropDownHeight() {
    RECT rect;
    GetClientRect(&rect);
    int height = GetItemHeight(-1) + GetItemHeight(0) * 5 + ::GetSystemMetrics(SM_CYEDGE) * 4;
    SetWindowPos(nullptr, 0, 0, rect.right, height, SWP_NOMOVE | SWP_NOZORDER);
}
