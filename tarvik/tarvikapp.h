// The application object of Tarvik.
#ifndef TARVIK_TARVIKAPP_H
#define TARVIK_TARVIKAPP_H

#include "framework.h"

class CTarvikApp : public CWinApp {
public:
    CTarvikApp();
    ~CTarvikApp() override;

    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CTarvikApp theApp;

#endif
