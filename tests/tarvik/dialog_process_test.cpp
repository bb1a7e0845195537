// Tarvik.exe itself, as a user meets it: this program starts it in the same
// Wine prefix and on the same display, with the software driver on its
// search path and display adapters in the machine's registry, and then works
// the dialog from outside: it reads the combo box, selects cards, types,
// opens the system menu's about item, and compares what the dialog drew on
// the screen with the same texts drawn here in the same font. Tarvik runs
// under this program's debug loop, which collects its trace lines.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "registry_layout.h"

using layout::Layout;

namespace {

const char kCaption[] = "Graphics Card Hardware Detection Tool";
const char kAboutCaption[] = "关于 Tarvik";
const uint64_t GiB = 1ull << 30;

// Waits for the program's answers are generous: everything here shares two
// cores with the rest of the suite.
const DWORD kPatienceMs = 30000;

bool waitFor(const std::function<bool()> &done, DWORD ms = kPatienceMs) {
    DWORD start = GetTickCount();
    for (;;) {
        if (done()) return true;
        if (GetTickCount() - start > ms) return false;
        Sleep(20);
    }
}

// ---------------------------------------------------------------- the cards

struct Card {
    const char *name;
    const char *version;
    const char *memory;  // as the dialog shows it
    bool nvidia;         // the name begins with "NVIDIA", in that letter case
};

// In the order of the scan: services by name, and within a service its
// entries from the highest number down.
const Card kCards[] = {
    {"Radeon RX 580 Series", "31.0.12027.9001", "8192 MB", false},
    {"NVIDIA GeForce GTX 1060 6GB", "27.21.14.5671", "6144 MB", true},
    {"Nvidia Quadro P2000", "26.21.14.4122", "2048 MB", false},
};

Layout threeCards() {
    Layout l;
    l.service("amdkmdag", "Video").count("amdkmdag", 1);
    l.card("amdkmdag", 0, "PCI\\VEN_1002&DEV_67DF&SUBSYS_E3531DA2&REV_E7\\4&2D8B7C2A&0&0008",
           "{6A1F0C3E-52B4-4D07-9A3B-2F0E8C1D7B11}", kCards[0].name, kCards[0].version, 8 * GiB, 0);
    l.service("nvlddmkm", "Video").count("nvlddmkm", 2);
    l.card("nvlddmkm", 1, "PCI\\VEN_10DE&DEV_1C03&SUBSYS_85AE1043&REV_A1\\4&1A2F3B4C&0&0010",
           "{3C9E5B7A-1D24-4F60-8B2E-7A4C0D9F6E22}", kCards[1].name, kCards[1].version, 6 * GiB, 0);
    // Only the 4-byte size: 2 GiB.
    l.card("nvlddmkm", 0, "PCI\\VEN_10DE&DEV_1C30&SUBSYS_11B310DE&REV_A1\\4&1A2F3B4C&0&0018",
           "{3C9E5B7A-1D24-4F60-8B2E-7A4C0D9F6E23}", kCards[2].name, kCards[2].version, 0, 0x80000000u);
    return l;
}

// The machine's own registry of this prefix, which Tarvik reads. Wine
// rebuilds "Control\Video" when its display starts, so the cards go in once
// the display is up (this program has one by now; asking for the desktop
// and the display devices makes sure), as volatile keys that end with the
// prefix's registry server at the latest.
class MachineCards {
public:
    explicit MachineCards(Layout l) : layout_(std::move(l)) {}
    bool write(std::string *failed) {
        GetDesktopWindow();
        DISPLAY_DEVICEA device = {};
        device.cb = sizeof device;
        EnumDisplayDevicesA(nullptr, 0, &device, 0);
        layout_.remove(HKEY_LOCAL_MACHINE);
        written_ = true;
        return layout_.apply(HKEY_LOCAL_MACHINE, failed, REG_OPTION_VOLATILE);
    }
    ~MachineCards() {
        if (written_) layout_.remove(HKEY_LOCAL_MACHINE);
    }

private:
    Layout layout_;
    bool written_ = false;
};

// ---------------------------------------------------------------- the program

std::string programDir() { return testchild::binDir(); }

std::string desktopLog() {
    char path[MAX_PATH + 1] = {0};
    if (!SHGetSpecialFolderPathA(nullptr, path, CSIDL_DESKTOPDIRECTORY, FALSE)) return "";
    return std::string(path) + "\\Drovel.log";
}

// A folder with a copy of Tarvik.exe and the libraries named, taken from
// the build or, for a stand-in, from its own folder.
std::string programCopy(const std::string &name, const std::vector<std::pair<std::string, std::string>> &files) {
    std::string dir = testchild::scratchDir(name);
    const std::string bin = programDir();
    CopyFileA((bin + "\\Tarvik.exe").c_str(), (dir + "\\Tarvik.exe").c_str(), FALSE);
    for (const auto &f : files) CopyFileA((bin + "\\" + f.first).c_str(), (dir + "\\" + f.second).c_str(), FALSE);
    return dir;
}

std::string environmentBlock(const std::string &path, const std::string &softgpuConfig) {
    std::vector<std::pair<std::string, std::string>> vars;
    LPCH block = GetEnvironmentStringsA();
    for (LPCH p = block; *p; p += strlen(p) + 1) {
        std::string entry = p;
        size_t eq = entry.find('=', 1);
        if (eq == std::string::npos) continue;
        std::string key = entry.substr(0, eq);
        if (_stricmp(key.c_str(), "PATH") == 0 || _stricmp(key.c_str(), "SOFTGPU_CONFIG") == 0) continue;
        vars.emplace_back(key, entry.substr(eq + 1));
    }
    FreeEnvironmentStringsA(block);
    vars.emplace_back("PATH", path);
    if (!softgpuConfig.empty()) vars.emplace_back("SOFTGPU_CONFIG", softgpuConfig);
    std::string env;
    for (const auto &kv : vars) env += kv.first + "=" + kv.second + '\0';
    env += '\0';
    return env;
}

struct Found {
    DWORD pid;
    const char *caption;
    HWND hwnd;
};

BOOL CALLBACK findTopLevel(HWND hwnd, LPARAM param) {
    Found *f = reinterpret_cast<Found *>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid != f->pid || !IsWindowVisible(hwnd)) return TRUE;
    char text[256] = {0};
    GetWindowTextA(hwnd, text, sizeof text);
    if (strcmp(text, f->caption) != 0) return TRUE;
    f->hwnd = hwnd;
    return FALSE;
}

HWND visibleWindow(DWORD pid, const char *caption) {
    Found f = {pid, caption, nullptr};
    EnumWindows(&findTopLevel, reinterpret_cast<LPARAM>(&f));
    return f.hwnd;
}

// One run of Tarvik.exe under this program's debug loop. The loop has to
// live on the thread that started the process, so a thread of its own
// starts it and then collects its debug events until it ends.
class Tarvik {
public:
    // dir holds Tarvik.exe and the libraries it imports; it runs from a
    // folder of its own with them and driverDir's libraries beside it, where
    // Quillon and Vorsel look for the driver. Only Windows' own folders are
    // on its search path.
    Tarvik(const std::string &programDir, const std::string &driverDir, const std::string &softgpuConfig = "") {
        std::string dir = testchild::besideDriver(programDir, "Tarvik", driverDir);
        std::string exe = dir + "\\Tarvik.exe";
        std::string env = environmentBlock("C:\\windows\\system32;C:\\windows", softgpuConfig);
        thread_ = std::thread([this, exe, env, dir]() mutable { debugLoop(exe, env, dir); });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return startDone_; });
    }

    ~Tarvik() {
        if (started_ && !ended()) {
            TerminateProcess(process_, 1);
        }
        if (thread_.joinable()) thread_.join();
        if (process_) CloseHandle(process_);
    }

    bool started() const { return started_; }
    DWORD pid() const { return pid_; }

    // The main dialog, once it shows.
    HWND dialog() {
        if (!dialog_) waitFor([this] { return (dialog_ = visibleWindow(pid_, kCaption)) != nullptr || ended(); });
        return dialog_;
    }

    bool ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }

    // Waits for the end of the process; its exit code, or -1 when it does
    // not end in time.
    long long waitForExit(DWORD ms = kPatienceMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ended_; })) return -1;
        return exitCode_;
    }

    std::vector<std::string> traces() {
        std::lock_guard<std::mutex> lock(mutex_);
        return traces_;
    }

private:
    void debugLoop(std::string exe, std::string env, std::string dir) {
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        std::vector<char> cmdline(exe.size() + 3, '\0');
        snprintf(cmdline.data(), cmdline.size(), "\"%s\"", exe.c_str());
        BOOL ok = CreateProcessA(exe.c_str(), cmdline.data(), nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS,
                                 &env[0], dir.c_str(), &si, &pi);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            startDone_ = true;
            started_ = ok != FALSE;
            if (ok) {
                process_ = pi.hProcess;
                pid_ = pi.dwProcessId;
                CloseHandle(pi.hThread);
            } else {
                ended_ = true;
            }
        }
        changed_.notify_all();
        if (!ok) return;
        DWORD exitCode = 0;
        bool exited = testchild::debugUntilExit(
            process_,
            [this](const std::string &text) {
                std::lock_guard<std::mutex> lock(mutex_);
                traces_.push_back(text);
            },
            &exitCode);
        if (exited) {
            std::lock_guard<std::mutex> lock(mutex_);
            exitCode_ = exitCode;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool startDone_ = false;
    bool started_ = false;
    bool ended_ = false;
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    DWORD exitCode_ = 0;
    HWND dialog_ = nullptr;
    std::vector<std::string> traces_;
};

// ---------------------------------------------------------------- the combo box

// The items in the program's code page. The wide messages are used because
// Wine hands the ANSI text of another process's combo box back unconverted.
std::vector<std::string> comboItems(HWND combo) {
    std::vector<std::string> items;
    LRESULT n = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        LRESULT len = SendMessageW(combo, CB_GETLBTEXTLEN, i, 0);
        std::wstring wide(std::max<LRESULT>(len, 0) + 1, L'\0');
        SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(&wide[0]));
        wide.resize(wcslen(wide.c_str()));
        int bytes = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string text(bytes > 0 ? bytes : 1, '\0');
        WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, &text[0], bytes, nullptr, nullptr);
        text.resize(strlen(text.c_str()));
        items.push_back(text);
    }
    return items;
}

std::vector<std::string> cardNames() {
    std::vector<std::string> names;
    for (const Card &c : kCards) names.push_back(c.name);
    return names;
}

// What a mouse choice in the list amounts to: the list's selection moves,
// and the combo box tells its parent.
void chooseWithMouse(HWND dialog, int index) {
    HWND combo = GetDlgItem(dialog, 1000);
    SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(1000, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
}

HWND editField(HWND dialog) { return FindWindowExA(GetDlgItem(dialog, 1000), nullptr, "Edit", nullptr); }

// An arrow key in the edit field: the combo box itself moves the selection
// and sends the notification.
void pressArrow(HWND dialog, WPARAM key) {
    HWND edit = editField(dialog);
    SendMessageA(edit, WM_KEYDOWN, key, 1);
    SendMessageA(edit, WM_KEYUP, key, 0xC0000001);
}

// ---------------------------------------------------------------- pictures

struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> rgb;  // 0x00RRGGBB, rows from the top
    uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
};

struct Dib {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ old = nullptr;
    uint32_t *bits = nullptr;
    int width, height;
    Dib(int w, int h) : width(w), height(h) {
        BITMAPINFO bi = {};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = w;
        bi.bmiHeader.biHeight = -h;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        HDC screen = GetDC(nullptr);
        dc = CreateCompatibleDC(screen);
        ReleaseDC(nullptr, screen);
        void *p = nullptr;
        bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
        bits = static_cast<uint32_t *>(p);
        old = SelectObject(dc, bitmap);
    }
    ~Dib() {
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    Pixels pixels() const {
        GdiFlush();
        Pixels p;
        p.width = width;
        p.height = height;
        p.rgb.assign(bits, bits + static_cast<size_t>(width) * height);
        for (uint32_t &v : p.rgb) v &= 0xFFFFFF;
        return p;
    }
};

// The client area of a window as the screen shows it.
Pixels grabClient(HWND window) {
    RECT client;
    GetClientRect(window, &client);
    POINT origin = {0, 0};
    ClientToScreen(window, &origin);
    Dib dib(client.right, client.bottom);
    HDC screen = GetDC(nullptr);
    BitBlt(dib.dc, 0, 0, client.right, client.bottom, screen, origin.x, origin.y, SRCCOPY);
    ReleaseDC(nullptr, screen);
    return dib.pixels();
}

// The font of the values: 14 points of "黑体" at the screen's resolution,
// worked out as a point-size font is.
HFONT valueFont() {
    LOGFONTA lf = {};
    HDC screen = GetDC(nullptr);
    lf.lfHeight = -MulDiv(GetDeviceCaps(screen, LOGPIXELSY), 140, 720);
    ReleaseDC(nullptr, screen);
    lf.lfCharSet = DEFAULT_CHARSET;
    strcpy(lf.lfFaceName, "黑体");
    return CreateFontIndirectA(&lf);
}

struct Text {
    int x, y;
    std::string text;
};

// The four places of the values, in the dialog's client area.
struct Slot {
    const char *what;
    int x, y;
};
const Slot kMemory = {"memory", 170, 105};
const Slot kVersion = {"version", 170, 140};
const Slot kEncode = {"encode answer", 270, 185};
const Slot kDecode = {"decode answer", 270, 225};
const Slot kSlots[] = {kMemory, kVersion, kEncode, kDecode};

// Draws texts as the dialog does, over the dialog's background.
Pixels drawn(int width, int height, const std::vector<Text> &texts) {
    Dib dib(width, height);
    RECT all = {0, 0, width, height};
    FillRect(dib.dc, &all, GetSysColorBrush(COLOR_3DFACE));
    HFONT font = valueFont();
    HGDIOBJ old = SelectObject(dib.dc, font);
    SetBkColor(dib.dc, RGB(240, 240, 240));
    for (const Text &t : texts) TextOutA(dib.dc, t.x, t.y, t.text.c_str(), static_cast<int>(t.text.size()));
    SelectObject(dib.dc, old);
    DeleteObject(font);
    return dib.pixels();
}

std::vector<Text> valuesOf(const Card &card, bool encodeProbe, bool decodeProbe) {
    return {{kEncode.x, kEncode.y, encodeProbe && card.nvidia ? "yes" : "no"},
            {kDecode.x, kDecode.y, decodeProbe && card.nvidia ? "yes" : "no"},
            {kMemory.x, kMemory.y, card.memory},
            {kVersion.x, kVersion.y, card.version}};
}

BOOL CALLBACK collectChild(HWND hwnd, LPARAM param) {
    reinterpret_cast<std::vector<HWND> *>(param)->push_back(hwnd);
    return TRUE;
}

// Where the dialog's values can be seen: around each place, as wide as the
// widest text that may stand there and as high as the font, less the
// controls that lie over the dialog's own drawing (the labels and the combo
// box; the group box draws only its frame and caption).
struct View {
    std::vector<RECT> regions;
    std::vector<RECT> covered;
    bool hidden(int x, int y) const {
        POINT p = {x, y};
        for (const RECT &r : covered)
            if (PtInRect(&r, p)) return true;
        return false;
    }
};

View viewOf(HWND dialog) {
    View v;
    std::vector<HWND> children;
    EnumChildWindows(dialog, &collectChild, reinterpret_cast<LPARAM>(&children));
    for (HWND child : children) {
        if (GetParent(child) != dialog || !IsWindowVisible(child)) continue;
        char cls[64] = {0};
        GetClassNameA(child, cls, sizeof cls);
        LONG style = GetWindowLongA(child, GWL_STYLE);
        if (_stricmp(cls, "Button") == 0 && (style & BS_TYPEMASK) == BS_GROUPBOX) continue;
        RECT r;
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT *>(&r), 2);
        v.covered.push_back(r);
    }
    Dib dib(1, 1);
    HFONT font = valueFont();
    HGDIOBJ old = SelectObject(dib.dc, font);
    TEXTMETRICA tm = {};
    GetTextMetricsA(dib.dc, &tm);
    auto widest = [&](std::vector<std::string> texts) {
        LONG w = 0;
        for (const std::string &t : texts) {
            SIZE s = {};
            GetTextExtentPoint32A(dib.dc, t.c_str(), static_cast<int>(t.size()), &s);
            w = std::max(w, s.cx);
        }
        return w;
    };
    std::vector<std::string> memories, versions;
    for (const Card &c : kCards) {
        memories.push_back(c.memory);
        versions.push_back(c.version);
    }
    LONG widths[] = {widest(memories), widest(versions), widest({"yes", "no"}), widest({"yes", "no"})};
    SelectObject(dib.dc, old);
    DeleteObject(font);
    for (size_t i = 0; i < 4; ++i) {
        const Slot &s = kSlots[i];
        v.regions.push_back({s.x, s.y, s.x + widths[i], s.y + tm.tmHeight});
    }
    return v;
}

// "" when the screen shows in every visible pixel of the regions what we
// drew, otherwise where it does not.
std::string difference(const Pixels &screen, const Pixels &want, const View &view) {
    if (screen.width != want.width || screen.height != want.height) return "the client area changed its size";
    for (size_t i = 0; i < view.regions.size(); ++i) {
        const RECT &r = view.regions[i];
        for (int y = std::max<LONG>(r.top, 0); y < std::min<LONG>(r.bottom, screen.height); ++y)
            for (int x = std::max<LONG>(r.left, 0); x < std::min<LONG>(r.right, screen.width); ++x) {
                if (view.hidden(x, y) || screen.at(x, y) == want.at(x, y)) continue;
                char text[160];
                snprintf(text, sizeof text, "%s: at (%d, %d) the screen has #%06X where #%06X was drawn",
                         kSlots[i].what, x, y, screen.at(x, y), want.at(x, y));
                return text;
            }
    }
    return "";
}

void saveBmp(const Pixels &p, const std::string &path) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return;
    BITMAPFILEHEADER fh = {};
    BITMAPINFOHEADER ih = {};
    ih.biSize = sizeof ih;
    ih.biWidth = p.width;
    ih.biHeight = -p.height;
    ih.biPlanes = 1;
    ih.biBitCount = 32;
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof fh + sizeof ih;
    fh.bfSize = fh.bfOffBits + static_cast<DWORD>(p.rgb.size() * 4);
    fwrite(&fh, sizeof fh, 1, f);
    fwrite(&ih, sizeof ih, 1, f);
    fwrite(p.rgb.data(), 4, p.rgb.size(), f);
    fclose(f);
}

// Waits until the dialog shows exactly `texts` in its value regions (and
// nothing else there), since its repaint reaches the screen a little after
// the event that caused it.
::testing::AssertionResult shows(HWND dialog, const std::vector<Text> &texts, const std::string &label) {
    View view = viewOf(dialog);
    RECT client;
    GetClientRect(dialog, &client);
    Pixels want = drawn(client.right, client.bottom, texts);
    // A region that the controls hide would compare equal whatever the
    // dialog drew.
    for (size_t i = 0; i < view.regions.size(); ++i) {
        const RECT &r = view.regions[i];
        int visible = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) visible += !view.hidden(x, y);
        if (visible * 4 < (r.right - r.left) * (r.bottom - r.top) * 3)
            return ::testing::AssertionFailure() << label << ": the " << kSlots[i].what << " lies under the controls";
    }
    std::string diff;
    Pixels screen;
    bool same = waitFor([&] {
        screen = grabClient(dialog);
        diff = difference(screen, want, view);
        return diff.empty();
    });
    if (same) return ::testing::AssertionSuccess();
    std::string base = testchild::scratchDir("pictures") + "\\" + label;
    saveBmp(screen, base + "-screen.bmp");
    saveBmp(want, base + "-drawn.bmp");
    return ::testing::AssertionFailure() << label << ": " << diff << " (pictures: " << base << "-*.bmp)";
}

// ---------------------------------------------------------------- trace lines

const char *const kInitTraces[] = {
    "OnInitDialog In", "OnInitDialog 获取注册表信息", "OnInitDialog 检测Ambrin", "OnInitDialog 检测Drovel",
    "OnInitDialog out",
};

// The dialog's own lines, in the order they came, and where the decode
// probe's first line fell among them.
std::vector<std::string> dialogTraces(const std::vector<std::string> &all, int *probeAfter) {
    std::vector<std::string> mine;
    *probeAfter = -1;
    for (const std::string &t : all) {
        if (t.compare(0, 13, "OnInitDialog ") == 0) mine.push_back(t);
        if (t == "CUDA OnSupportDecode IN\n" && *probeAfter < 0) *probeAfter = static_cast<int>(mine.size());
    }
    return mine;
}

// ---------------------------------------------------------------- the tests

class TarvikProcess : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = desktopLog();
        DeleteFileA(log_.c_str());
    }
    void writeCards() {
        std::string failed;
        ASSERT_TRUE(cards_.write(&failed)) << "cannot write " << failed;
    }
    std::string readLog() { return testchild::readFile(log_); }

    MachineCards cards_{threeCards()};
    std::string log_;
};

// One row: the software driver set up so that each probe gives its answer.
struct ProbeRow {
    const char *title;
    const char *variant;     // software driver folder
    const char *config;      // SOFTGPU_CONFIG text, or null
    const char *vorsel;      // stand-in folder for Vorsel.dll, or null for the real one
    bool encode;             // Cuda_SupportEncode() > 0
    bool decode;             // apiCudaSupportHardwareDecode() > 0
    const char *logTail;     // the last line of the decode probe's log
};

void PrintTo(const ProbeRow &row, std::ostream *os) { *os << row.title; }

const char kNoContext[] = R"({"faults":[{"entry":"cuCtxCreate_v2","result":2,"after":0,"count":-1},)"
                          R"({"entry":"cuDevicePrimaryCtxRetain","result":2,"after":0,"count":-1}]})";
const char kDecodes[] = "Create CUDA Device Context Success! Support CUDA decode !\r\n";
const char kNoCuvid[] = "Init and Load nvcuvid.dll:fail!\r\n";
const char kContextFails[] = "Create CUDA Device Context fail! Do not  support CUDA decode !\r\n";

const char kNoEncoderOnBoard[] = R"({"devices":[{"encoder":false}]})";

// Encode: 1 from the real Vorsel on the full driver with a board that has an
// encoder; no (-13, the session does not open) on a board without one, and
// -1 (no encoder library) on the driver without NVENC; 0 only from a
// stand-in, because the real library never answers 0. Decode: 1 on the full
// driver; no when NVCUVID is missing (-467) or contexts cannot be made (-535).
const ProbeRow kProbeRows[] = {
    {"EncodeOneDecodeOne", "default", nullptr, nullptr, true, true, kDecodes},
    {"BoardWithoutEncoderDecodeOne", "default", kNoEncoderOnBoard, nullptr, false, true, kDecodes},
    {"EncodeOneDecodeNo", "no-cuvid", nullptr, nullptr, true, false, kNoCuvid},
    {"EncodeMinusOneDecodeOne", "no-encode", nullptr, nullptr, false, true, kDecodes},
    {"EncodeMinusOneDecodeNo", "no-encode", kNoContext, nullptr, false, false, kContextFails},
    {"EncodeZeroDecodeOne", "default", nullptr, "vorsel-answers-0", false, true, kDecodes},
    {"EncodeZeroDecodeNo", "no-cuvid", nullptr, "vorsel-answers-0", false, false, kNoCuvid},
};

class ProbeAnswers : public TarvikProcess, public ::testing::WithParamInterface<ProbeRow> {};

std::string lastLine(const std::string &log) {
    if (log.size() < 2) return log;
    size_t at = log.rfind("\r\n", log.size() - 3);
    return at == std::string::npos ? log : log.substr(at + 2);
}

TEST_P(ProbeAnswers, EachCardShowsItsValuesAndTheAnswersForNvidiaOnly) {
    const ProbeRow &row = GetParam();
    writeCards();
    std::string dir = programDir();
    if (row.vorsel)
        dir = programCopy(row.title, {{"Quillon.dll", "Quillon.dll"}, {std::string(row.vorsel) + "\\Vorsel.dll", "Vorsel.dll"}});
    std::string config;
    if (row.config)
        config = testchild::writeFile(testchild::scratchDir(row.title) + "\\softgpu.json", row.config);

    Tarvik tarvik(dir, testchild::driverDir(row.variant), config);
    ASSERT_TRUE(tarvik.started()) << "CreateProcess: " << GetLastError();
    HWND dialog = tarvik.dialog();
    ASSERT_NE(dialog, nullptr) << "no window \"" << kCaption << "\"";
    EXPECT_EQ(comboItems(GetDlgItem(dialog, 1000)), cardNames());

    // The first card without any selection, then each card chosen in the
    // list, then back up with the arrow key.
    EXPECT_TRUE(shows(dialog, valuesOf(kCards[0], row.encode, row.decode), std::string(row.title) + "-start"));
    for (int i : {1, 2}) {
        chooseWithMouse(dialog, i);
        EXPECT_TRUE(shows(dialog, valuesOf(kCards[i], row.encode, row.decode),
                          std::string(row.title) + "-card" + std::to_string(i)));
    }
    pressArrow(dialog, VK_UP);
    EXPECT_EQ(SendMessageA(GetDlgItem(dialog, 1000), CB_GETCURSEL, 0, 0), 1);
    EXPECT_TRUE(shows(dialog, valuesOf(kCards[1], row.encode, row.decode), std::string(row.title) + "-arrow"));

    PostMessageA(dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(tarvik.waitForExit(), 0);
    // The driver set-up gave the decode answer it was chosen for.
    EXPECT_EQ(lastLine(readLog()), row.logTail);
}

INSTANTIATE_TEST_SUITE_P(Rows, ProbeAnswers, ::testing::ValuesIn(kProbeRows),
                         [](const ::testing::TestParamInfo<ProbeRow> &info) { return std::string(info.param.title); });

TEST_F(TarvikProcess, WithoutCardsTheComboIsEmptyNothingIsDrawnAndBothProbesRunInOrder) {
    threeCards().remove(HKEY_LOCAL_MACHINE);
    Tarvik tarvik(programDir(), testchild::driverDir("default"));
    ASSERT_TRUE(tarvik.started());
    HWND dialog = tarvik.dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(comboItems(GetDlgItem(dialog, 1000)).empty());
    EXPECT_TRUE(shows(dialog, {}, "no-card"));
    // A choice of nothing draws nothing either.
    chooseWithMouse(dialog, -1);
    EXPECT_TRUE(shows(dialog, {}, "no-card-none-chosen"));

    PostMessageA(dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(tarvik.waitForExit(), 0);
    int probeAfter = -1;
    std::vector<std::string> lines = dialogTraces(tarvik.traces(), &probeAfter);
    EXPECT_EQ(lines, std::vector<std::string>(std::begin(kInitTraces), std::end(kInitTraces)));
    EXPECT_EQ(probeAfter, 4) << "the decode probe runs between \"检测Drovel\" and \"out\"";
    EXPECT_EQ(lastLine(readLog()), kDecodes);
}

// One Tarvik for the whole suite: the system menu and the edit field.
class TarvikWorked : public TarvikProcess {
protected:
    static void SetUpTestSuite() {
        cards = new MachineCards(threeCards());
        std::string failed;
        if (!cards->write(&failed)) return;
        tarvik = new Tarvik(programDir(), testchild::driverDir("default"));
    }
    static void TearDownTestSuite() {
        if (tarvik && tarvik->started()) {
            HWND dialog = tarvik->dialog();
            if (dialog) PostMessageA(dialog, WM_CLOSE, 0, 0);
            tarvik->waitForExit();
        }
        delete tarvik;
        delete cards;
        tarvik = nullptr;
        cards = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(tarvik, nullptr);
        ASSERT_TRUE(tarvik->started());
        dialog = tarvik->dialog();
        ASSERT_NE(dialog, nullptr);
    }
    static MachineCards *cards;
    static Tarvik *tarvik;
    HWND dialog = nullptr;
};

MachineCards *TarvikWorked::cards = nullptr;
Tarvik *TarvikWorked::tarvik = nullptr;

// Sends a system command from a thread of its own, as the system menu does
// it, and reports whether an about box of the dialog came up meanwhile;
// that box is closed with its OK button.
bool aboutBoxFor(Tarvik &tarvik, HWND dialog, UINT id, std::string *problem) {
    std::atomic<bool> returned(false);
    std::thread sender([&] {
        SendMessageA(dialog, WM_SYSCOMMAND, id, 0);
        returned = true;
    });
    HWND about = nullptr;
    waitFor([&] { return (about = visibleWindow(tarvik.pid(), kAboutCaption)) != nullptr || returned; });
    bool opened = about != nullptr;
    if (opened) {
        if (GetWindow(about, GW_OWNER) != dialog) *problem = "the about box does not belong to the dialog";
        SendMessageA(GetDlgItem(about, IDOK), BM_CLICK, 0, 0);
        if (!waitFor([&] { return returned.load(); })) *problem = "the about box did not close with its OK button";
    }
    if (!returned) {
        // A dialog that hangs in its handler: end it, which ends the send.
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, tarvik.pid());
        if (process) {
            TerminateProcess(process, 1);
            CloseHandle(process);
        }
    }
    sender.join();
    return opened;
}

TEST_F(TarvikWorked, SystemCommandsOfTheAboutItemOpenTheAboutBoxAndNoOthers) {
    struct Command {
        UINT id;
        bool opens;
    };
    // The about item is 0x0010, and the low four bits do not count; the
    // others are ids next to it, and ids with the same low byte but higher
    // bits set.
    std::vector<Command> commands;
    for (UINT id = 0x0010; id <= 0x001F; ++id) commands.push_back({id, true});
    for (UINT id : {0x0000u, 0x000Fu, 0x0020u, 0x0030u, 0x0110u, 0x1010u, 0x8010u}) commands.push_back({id, false});
    for (const Command &c : commands) {
        std::string problem;
        bool opened = aboutBoxFor(*tarvik, dialog, c.id, &problem);
        EXPECT_EQ(opened, c.opens) << "system command 0x" << std::hex << c.id;
        EXPECT_EQ(problem, "") << "system command 0x" << std::hex << c.id;
        ASSERT_FALSE(tarvik->ended()) << "system command 0x" << std::hex << c.id;
    }
    // The dialog is still the one it was, with the first card.
    EXPECT_TRUE(shows(dialog, valuesOf(kCards[0], true, true), "after-about"));
}

TEST_F(TarvikWorked, TypingIntoTheEditFieldChangesNothingDrawn) {
    ASSERT_EQ(SendMessageA(GetDlgItem(dialog, 1000), CB_GETCURSEL, 0, 0), 0);
    ASSERT_TRUE(shows(dialog, valuesOf(kCards[0], true, true), "before-typing"));
    HWND edit = editField(dialog);
    ASSERT_NE(edit, nullptr);
    RECT field;
    GetWindowRect(edit, &field);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT *>(&field), 2);
    auto fieldPixels = [&] {
        Pixels p = grabClient(dialog);
        std::vector<uint32_t> f;
        for (int y = field.top; y < field.bottom; ++y)
            for (int x = field.left; x < field.right; ++x) f.push_back(p.at(x, y));
        return f;
    };
    std::vector<uint32_t> empty = fieldPixels();
    // The beginning of the NVIDIA card's name: the combo box may move its
    // list to that card, but the selection has not changed.
    SendMessageA(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(""));
    for (char c : std::string("NVIDIA")) SendMessageA(edit, WM_CHAR, static_cast<WPARAM>(c), 1);
    char typed[64] = {0};
    SendMessageA(edit, WM_GETTEXT, sizeof typed, reinterpret_cast<LPARAM>(typed));
    EXPECT_STREQ(typed, "NVIDIA");
    // Once the typing shows on the screen, so would any repaint it caused.
    ASSERT_TRUE(waitFor([&] { return fieldPixels() != empty; })) << "the typed text never showed";
    View view = viewOf(dialog);
    RECT client;
    GetClientRect(dialog, &client);
    EXPECT_EQ(difference(grabClient(dialog), drawn(client.right, client.bottom, valuesOf(kCards[0], true, true)), view),
              "");
    // A real change of the selection still redraws.
    chooseWithMouse(dialog, 1);
    EXPECT_TRUE(shows(dialog, valuesOf(kCards[1], true, true), "after-typing"));
    chooseWithMouse(dialog, 0);
    EXPECT_TRUE(shows(dialog, valuesOf(kCards[0], true, true), "back-to-first"));
}

// The loader refuses Tarvik.exe when a library it imports, or the import
// itself, is missing: the process never reaches its dialog.
struct MissingPart {
    const char *title;
    std::vector<std::pair<std::string, std::string>> files;  // beside the copy of Tarvik.exe
    std::vector<DWORD> statuses;                               // how the process may end
};

void PrintTo(const MissingPart &m, std::ostream *os) { *os << m.title; }

class LoaderRefuses : public TarvikProcess, public ::testing::WithParamInterface<MissingPart> {};

TEST_P(LoaderRefuses, TarvikDoesNotStart) {
    const MissingPart &m = GetParam();
    writeCards();
    std::string dir = programCopy(m.title, m.files);
    // Neither the build folder nor any other holds the libraries: only the
    // driver and Windows' own folders are searched.
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::string exe = dir + "\\Tarvik.exe";
    std::string cmd = "\"" + exe + "\"";
    std::string env = environmentBlock(testchild::driverDir("default") + ";C:\\windows\\system32;C:\\windows", "");
    if (!CreateProcessA(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, &env[0], dir.c_str(), &si, &pi)) {
        SUCCEED() << "CreateProcess refused it: " << GetLastError();
        return;
    }
    bool window = false;
    bool exited = waitFor([&] {
        window = window || visibleWindow(pi.dwProcessId, kCaption) || visibleWindow(pi.dwProcessId, "Tarvik");
        return WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0;
    });
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    if (!exited) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_TRUE(exited);
    EXPECT_FALSE(window);
    EXPECT_NE(std::find(m.statuses.begin(), m.statuses.end(), code), m.statuses.end()) << "exit status 0x" << std::hex << code;
    EXPECT_EQ(readLog(), "") << "the decode probe never ran";
}

const DWORD kDllNotFound = 0xC0000135;
const DWORD kEntryNotFound = 0xC0000139;
// Wine's loader binds an import that the library lacks to a stub, which
// raises this exception when it is called: in OnInitDialog, before the
// dialog shows and before the decode probe.
const DWORD kWineStubCalled = 0x80000100;

const MissingPart kMissing[] = {
    {"NoVorsel", {{"Quillon.dll", "Quillon.dll"}}, {kDllNotFound}},
    {"NoQuillon", {{"Vorsel.dll", "Vorsel.dll"}}, {kDllNotFound}},
    {"VorselWithoutItsEntry",
     {{"Quillon.dll", "Quillon.dll"}, {"vorsel-no-entry\\Vorsel.dll", "Vorsel.dll"}},
     {kEntryNotFound, kWineStubCalled}},
};

INSTANTIATE_TEST_SUITE_P(Missing, LoaderRefuses, ::testing::ValuesIn(kMissing),
                         [](const ::testing::TestParamInfo<MissingPart> &info) { return std::string(info.param.title); });

}  // namespace
