// tarvik-sample-cards: writes two sample display adapters (a Radeon and an
// NVIDIA card, in that order of the scan) into the machine registry of the
// Wine prefix it runs in, for pictures and demonstrations of Tarvik.
//
// Wine rebuilds "Control\Video" when its display starts and keeps it
// volatile, so the keys are written once this process has a display, as
// volatile keys: they last as long as the prefix's registry server, which the
// caller keeps running (wineserver -p) until Tarvik has been shown.
#include <windows.h>

#include <stdio.h>

#include <string>

#include "registry_layout.h"

int main() {
    GetDesktopWindow();
    DISPLAY_DEVICEA device = {};
    device.cb = sizeof device;
    EnumDisplayDevicesA(nullptr, 0, &device, 0);

    const uint64_t GiB = 1ull << 30;
    layout::Layout cards;
    cards.service("amdkmdag", "Video").count("amdkmdag", 1);
    cards.card("amdkmdag", 0, "PCI\\VEN_1002&DEV_67DF&SUBSYS_E3531DA2&REV_E7\\4&2D8B7C2A&0&0008",
               "{6A1F0C3E-52B4-4D07-9A3B-2F0E8C1D7B11}", "Radeon RX 580 Series", "31.0.12027.9001", 8 * GiB, 0);
    cards.service("nvlddmkm", "Video").count("nvlddmkm", 1);
    cards.card("nvlddmkm", 0, "PCI\\VEN_10DE&DEV_1C03&SUBSYS_85AE1043&REV_A1\\4&1A2F3B4C&0&0010",
               "{3C9E5B7A-1D24-4F60-8B2E-7A4C0D9F6E22}", "NVIDIA GeForce GTX 1060 6GB", "27.21.14.5671", 6 * GiB, 0);
    cards.remove(HKEY_LOCAL_MACHINE);
    std::string failed;
    if (!cards.apply(HKEY_LOCAL_MACHINE, &failed, REG_OPTION_VOLATILE)) {
        fprintf(stderr, "tarvik-sample-cards: cannot write HKLM\\%s\n", failed.c_str());
        return 1;
    }
    return 0;
}
