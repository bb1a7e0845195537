// Resource ids shared by the program and Tarvik.rc.
#ifndef TARVIK_RESOURCE_H
#define TARVIK_RESOURCE_H

#define IDM_ABOUTBOX 0x0010
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_TARVIK_DIALOG 102
#define IDR_MAINFRAME 128
#define IDC_COMBO_GRAPHICSCARD 1000

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#endif
