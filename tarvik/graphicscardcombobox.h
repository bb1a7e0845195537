// The combo box that lists the cards. It remembers the selected item for the
// dialog's paint handler and has the dialog repaint when the selection moves.
#ifndef TARVIK_GRAPHICSCARDCOMBOBOX_H
#define TARVIK_GRAPHICSCARDCOMBOBOX_H

#include "framework.h"

class CGraphicsCardCombobox : public CComboBox {
    DECLARE_DYNAMIC(CGraphicsCardCombobox)

public:
    CGraphicsCardCombobox();
    ~CGraphicsCardCombobox() override;

    // Sizes the control so that its open list shows five items.
    void AdjustDropDownHeight();

    int m_nCurSel;  // selected item, -1 for none; read by the dialog's paint handler

protected:
    void OnCbnSelchange();

    DECLARE_MESSAGE_MAP()
};

#endif
