// The registry scan: display services, their device instances, and the video
// key of each instance, read with the ANSI registry functions. Nothing of the
// display or device-setup interfaces is used.
#include "graphicscard.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "tarvikdlg.h"

namespace {

const int kTextSize = 260;

const char kServicesPath[] = "SYSTEM\\CurrentControlSet\\services";
const char kDevicePathFormat[] = "SYSTEM\\CurrentControlSet\\Enum\\%s\\Device Parameters";
const char kVideoPathFormat[] = "SYSTEM\\CurrentControlSet\\Control\\Video\\%s\\0000";

enum TextRead { kTextOk, kTextAbsent, kTextTooLong };

// Reads a text value into a 260-byte buffer. The value's type is not looked
// at: its bytes are the text up to the first NUL. A value that does not fit
// together with its terminator is reported as too long and leaves an empty
// buffer, as does an absent one; a text is never cut short.
TextRead readText(HKEY key, const char *name, char *buffer) {
    DWORD size = kTextSize;
    LONG result = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE *>(buffer), &size);
    if (result == ERROR_MORE_DATA) {
        buffer[0] = '\0';
        return kTextTooLong;
    }
    if (result != ERROR_SUCCESS) {
        buffer[0] = '\0';
        return kTextAbsent;
    }
    if (!memchr(buffer, '\0', size)) {
        if (size >= static_cast<DWORD>(kTextSize)) {
            buffer[0] = '\0';
            return kTextTooLong;
        }
        buffer[size] = '\0';
    }
    return kTextOk;
}

// Reads up to `size` bytes of a value into `out`. A failed read leaves zeros
// behind rather than whatever a short buffer would hold.
bool readBytes(HKEY key, const char *name, void *out, DWORD size) {
    memset(out, 0, size);
    DWORD got = size;
    if (RegQueryValueExA(key, name, nullptr, nullptr, static_cast<BYTE *>(out), &got) == ERROR_SUCCESS) return true;
    memset(out, 0, size);
    return false;
}

bool openKey(HKEY parent, const char *path, HKEY *key) {
    return RegOpenKeyExA(parent, path, 0, KEY_READ, key) == ERROR_SUCCESS;
}

// The number j that "%d" turns into this name, when it is one: digits only,
// no sign and no leading zero.
bool entryNumber(const char *name, int32_t *j) {
    if (!name[0] || (name[0] == '0' && name[1])) return false;
    int64_t value = 0;
    for (const char *p = name; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX) return false;
    }
    *j = static_cast<int32_t>(value);
    return true;
}

// The entries 0 <= j < count of an Enum key that have a value named "%d"
// of j, highest first. Going by the values that are there keeps a huge
// "Count" from costing one registry read for every number below it; the
// entries visited, and their order, are those of counting down from
// count - 1, which skips every number without a value.
std::vector<int32_t> presentEntries(HKEY enumKey, int32_t count) {
    std::vector<int32_t> entries;
    if (count <= 0) return entries;
    char name[kTextSize];
    for (DWORD v = 0;; ++v) {
        DWORD length = sizeof name;
        LONG result = RegEnumValueA(enumKey, v, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_MORE_DATA) continue;  // no number has a name that long
        if (result != ERROR_SUCCESS) break;
        int32_t j = 0;
        if (entryNumber(name, &j) && j < count) entries.push_back(j);
    }
    std::sort(entries.begin(), entries.end(), [](int32_t a, int32_t b) { return a > b; });
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries;
}

}  // namespace

int AddGraphicsCard(int32_t memoryMB, const char *name, const char *version, CTarvikDlg *pDlg) {
    GraphicsCardInfo *record = static_cast<GraphicsCardInfo *>(AllocGraphicsCardRecord(sizeof(GraphicsCardInfo)));
    if (!record) return 0;
    memset(record, 0, sizeof *record);
    snprintf(record->name, sizeof record->name, "%s", name);
    snprintf(record->version, sizeof record->version, "%s", version);
    record->memoryMB = memoryMB;
    if (!pDlg->m_pCardList) {
        record->index = 0;
        pDlg->m_pCardList = record;
        return 1;
    }
    GraphicsCardInfo *last = pDlg->m_pCardList;
    while (last->next) last = last->next;
    record->index = last->index + 1;
    last->next = record;
    return 1;
}

bool CTarvikDlg::EnumGraphicsCards() {
    char keyText[kTextSize];
    char valueText[kTextSize];
    memset(keyText, 0, sizeof keyText);
    memset(valueText, 0, sizeof valueText);
    int32_t count = 0;
    uint32_t mirror = 0;
    uint64_t memory = 0;

    HKEY services;
    if (!openKey(HKEY_LOCAL_MACHINE, kServicesPath, &services)) return true;

    for (DWORD i = 0; i < kMaxGraphicsServices; ++i) {
        DWORD length = kTextSize;
        if (RegEnumKeyExA(services, i, keyText, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (strcmp(keyText, "BasicDisplay") == 0 || strcmp(keyText, "BasicRender") == 0) continue;

        HKEY service;
        if (!openKey(services, keyText, &service)) continue;
        TextRead group = readText(service, "Group", valueText);
        RegCloseKey(service);
        if (group != kTextOk || strcmp(valueText, "Video") != 0) continue;

        // The service name and "\Enum" must fit together, or there is no
        // path to open: a cut name would be another key.
        size_t nameLength = strlen(keyText);
        if (nameLength + sizeof "\\Enum" > sizeof keyText) continue;
        memcpy(keyText + nameLength, "\\Enum", sizeof "\\Enum");
        HKEY enumKey;
        if (!openKey(services, keyText, &enumKey)) continue;

        readBytes(enumKey, "Count", &count, sizeof count);
        for (int32_t j : presentEntries(enumKey, count)) {
            snprintf(keyText, sizeof keyText, "%d", j);
            if (readText(enumKey, keyText, valueText) != kTextOk || !valueText[0]) continue;

            int n = snprintf(keyText, sizeof keyText, kDevicePathFormat, valueText);
            if (n < 0 || n >= kTextSize) continue;
            HKEY device;
            if (!openKey(HKEY_LOCAL_MACHINE, keyText, &device)) continue;
            TextRead videoId = readText(device, "VideoID", valueText);
            RegCloseKey(device);
            if (videoId != kTextOk || !valueText[0]) continue;
            // A VideoID names one key below Control\Video (it is a GUID); a
            // separator in it would lead the scan to a key of another name.
            if (strchr(valueText, '\\')) continue;

            n = snprintf(keyText, sizeof keyText, kVideoPathFormat, valueText);
            if (n < 0 || n >= kTextSize) continue;
            HKEY video;
            if (!openKey(HKEY_LOCAL_MACHINE, keyText, &video)) continue;

            if (readBytes(video, "MirrorDriver", &mirror, sizeof mirror) && mirror != 0) {
                RegCloseKey(video);
                continue;
            }

            // The other descriptive values are read as the driver setup
            // leaves them, but only the driver's description names the card.
            readText(video, "Device Description", valueText);
            readText(video, "HardwareInformation.BiosString", valueText);
            readText(video, "HardwareInformation.ChipType", valueText);
            readText(video, "HardwareInformation.DacType", valueText);
            readText(video, "DriverDate", valueText);
            readText(video, "DriverVersion", valueText);
            if (readText(video, "DriverDesc", valueText) == kTextTooLong) {
                RegCloseKey(video);
                continue;
            }
            char name[kTextSize];
            memcpy(name, valueText, sizeof name);
            int item = m_cbGraphicsCard.AddString(name);
            if (item < 0) {
                // Without its item the record would be shown under another
                // card's position.
                RegCloseKey(video);
                continue;
            }
            if (readText(video, "DriverVersion", valueText) == kTextTooLong) {
                m_cbGraphicsCard.DeleteString(item);
                RegCloseKey(video);
                continue;
            }

            memory = 0;
            if (!readBytes(video, "HardwareInformation.qwMemorySize", &memory, sizeof memory) || memory == 0) {
                // Only the lower half is read; the upper half is zero here.
                uint32_t low = 0;
                readBytes(video, "HardwareInformation.MemorySize", &low, sizeof low);
                memory = low;
            }
            RegCloseKey(video);
            int32_t memoryMB = static_cast<int32_t>(static_cast<uint32_t>(memory >> 20));

            if (!AddGraphicsCard(memoryMB, name, valueText, this)) m_cbGraphicsCard.DeleteString(item);
        }
        RegCloseKey(enumKey);
    }
    RegCloseKey(services);
    return true;
}
