// Bad input in the registry that Tarvik's scan reads: values of the wrong
// type, texts without their terminator, a huge "Count", instance paths and
// VideoIDs that climb out of their key with separators or "..". Each layout
// is written into the real registry of the private Wine prefix (a scratch key
// standing in for HKEY_LOCAL_MACHINE) beside one ordinary card, and the scan
// of a real dialog object runs over it: no overflow, no key read that the
// scan did not mean to open, the bad item listed as its bytes say or skipped,
// the ordinary card always listed, and the scan always returns.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "registry_layout.h"
#include "tarvikdlg.h"

using layout::Layout;

namespace {

const std::string kOrdinaryService = "zzordinary";
const std::string kOrdinaryVideoId = "{5C3D6E2A-0000-4000-8000-00000000FFFF}";
const std::string kIntruder = "intruder";  // a card that only a path outside its key leads to

std::string bytes(const char *p, size_t n) { return std::string(p, n); }
std::string dwordBytes(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }
std::string qwordBytes(uint64_t v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }

std::string instanceOf(const std::string &tag) { return "PCI\\VEN_10DE&DEV_" + tag + "\\4&1"; }
std::string videoIdOf(const std::string &tag) { return "{5C3D6E2A-0000-4000-8000-0000000" + tag + "}"; }

// A display service "bad" with one card at entry 0; the caller spoils a part.
Layout &badCard(Layout &l, const std::string &name = "bad card") {
    l.service("bad", "Video").count("bad", 1);
    return l.card("bad", 0, instanceOf("0001"), videoIdOf("00001"), name, "1.0", 1ull << 30, 0);
}

struct Card {
    std::string name;
    std::string version;
    int32_t memoryMB;
    bool operator==(const Card &o) const { return name == o.name && version == o.version && memoryMB == o.memoryMB; }
};
void PrintTo(const Card &c, std::ostream *os) { *os << "{\"" << c.name << "\", \"" << c.version << "\", " << c.memoryMB << "}"; }

struct RegistryCase {
    const char *title;
    std::function<void(Layout &)> build;
    std::vector<Card> cards;  // besides the ordinary one, which comes last
};
void PrintTo(const RegistryCase &c, std::ostream *os) { *os << c.title; }

const RegistryCase kCases[] = {
    // --- values of another type: the bytes are the value
    {"GroupAsDword",
     [](Layout &l) {
         badCard(l).raw(std::string(layout::kServices) + "bad", "Group", REG_DWORD, "Vide");
     },
     {}},
    {"GroupAsBinaryWithoutTerminator",
     [](Layout &l) { badCard(l).raw(std::string(layout::kServices) + "bad", "Group", REG_BINARY, "Video"); },
     {{"bad card", "1.0", 1024}}},
    {"GroupAsMultiString",
     [](Layout &l) {
         badCard(l).raw(std::string(layout::kServices) + "bad", "Group", REG_MULTI_SZ, bytes("Video\0Other\0\0", 13));
     },
     {{"bad card", "1.0", 1024}}},
    {"GroupWithBytesBehindItsTerminator",
     [](Layout &l) { badCard(l).raw(std::string(layout::kServices) + "bad", "Group", REG_SZ, bytes("Video\0xyz", 9)); },
     {{"bad card", "1.0", 1024}}},
    {"GroupEmptyValue",
     [](Layout &l) { badCard(l).raw(std::string(layout::kServices) + "bad", "Group", REG_SZ, ""); },
     {}},
    {"CountAsText",
     [](Layout &l) {
         // "2\0" read as four bytes is 50: entries 49..1 are missing, 0 is read.
         badCard(l).raw(std::string(layout::kServices) + "bad\\Enum", "Count", REG_SZ, bytes("2\0", 2));
     },
     {{"bad card", "1.0", 1024}}},
    {"CountAsQword",
     [](Layout &l) {
         // Eight bytes do not fit the four of the count: nothing is read.
         badCard(l).raw(std::string(layout::kServices) + "bad\\Enum", "Count", REG_QWORD, qwordBytes(1));
     },
     {}},
    {"CountOfOneByte",
     [](Layout &l) { badCard(l).raw(std::string(layout::kServices) + "bad\\Enum", "Count", REG_BINARY, "\x01"); },
     {{"bad card", "1.0", 1024}}},
    {"CountNegative",
     [](Layout &l) { badCard(l).raw(std::string(layout::kServices) + "bad\\Enum", "Count", REG_DWORD, dwordBytes(0xFFFFFFFFu)); },
     {}},
    {"CountHuge",
     [](Layout &l) { badCard(l).raw(std::string(layout::kServices) + "bad\\Enum", "Count", REG_DWORD, dwordBytes(0x7FFFFFFFu)); },
     {{"bad card", "1.0", 1024}}},
    {"CountHugeOverEntriesWithAGap",
     [](Layout &l) {
         badCard(l).card("bad", 5, instanceOf("0005"), videoIdOf("00005"), "fifth", "5.0", 1ull << 29, 0);
         l.raw(std::string(layout::kServices) + "bad\\Enum", "Count", REG_DWORD, dwordBytes(0x7FFFFFF0u));
     },
     {{"fifth", "5.0", 512}, {"bad card", "1.0", 1024}}},
    {"CountOfAHundredThousand",
     [](Layout &l) { badCard(l).raw(std::string(layout::kServices) + "bad\\Enum", "Count", REG_DWORD, dwordBytes(100000)); },
     {{"bad card", "1.0", 1024}}},
    {"InstancePathAsDword",
     [](Layout &l) {
         badCard(l).raw(std::string(layout::kServices) + "bad\\Enum", "0", REG_DWORD, dwordBytes(0x41414141u));
     },
     {}},
    {"InstancePathWithoutTerminator",
     [](Layout &l) {
         std::string instance = instanceOf("0001");
         badCard(l).raw(std::string(layout::kServices) + "bad\\Enum", "0", REG_BINARY, instance);
     },
     {{"bad card", "1.0", 1024}}},
    // --- paths that leave the key they name
    {"InstancePathClimbingOut",
     [](Layout &l) {
         // "Enum\..\Control\Video\X" would be "Control\Video\X" if ".." were
         // followed: that key has its own Device Parameters to an intruder.
         badCard(l).text(std::string(layout::kServices) + "bad\\Enum", "0", "..\\Control\\Video\\Climb");
         l.text("SYSTEM\\CurrentControlSet\\Control\\Video\\Climb\\Device Parameters", "VideoID", videoIdOf("00009"))
             .adapter(videoIdOf("00009"), kIntruder, "6.6");
     },
     {}},
    {"VideoIdWithSeparator",
     [](Layout &l) {
         badCard(l).text(std::string(layout::kEnum) + instanceOf("0001") + "\\Device Parameters", "VideoID",
                         videoIdOf("00001") + "\\Evil");
         l.adapter(videoIdOf("00001") + "\\Evil", kIntruder, "6.6");
     },
     {}},
    {"VideoIdLeadingSeparator",
     [](Layout &l) {
         badCard(l).text(std::string(layout::kEnum) + instanceOf("0001") + "\\Device Parameters", "VideoID",
                         "\\Evil");
         l.adapter("Evil", kIntruder, "6.6");
     },
     {}},
    {"VideoIdDotDot",
     [](Layout &l) {
         badCard(l).text(std::string(layout::kEnum) + instanceOf("0001") + "\\Device Parameters", "VideoID", "..");
         // Followed, ".." would lead to Control\0000.
         l.text("SYSTEM\\CurrentControlSet\\Control\\0000", "DriverDesc", kIntruder)
             .text("SYSTEM\\CurrentControlSet\\Control\\0000", "DriverVersion", "6.6");
     },
     {}},
    {"VideoIdClimbingOut",
     [](Layout &l) {
         badCard(l).text(std::string(layout::kEnum) + instanceOf("0001") + "\\Device Parameters", "VideoID",
                         "..\\..\\Enum\\Climb");
         l.text("SYSTEM\\CurrentControlSet\\Enum\\Climb\\0000", "DriverDesc", kIntruder)
             .text("SYSTEM\\CurrentControlSet\\Enum\\Climb\\0000", "DriverVersion", "6.6");
     },
     {}},
    {"VideoIdAsBinaryWithoutTerminator",
     [](Layout &l) {
         badCard(l).raw(std::string(layout::kEnum) + instanceOf("0001") + "\\Device Parameters", "VideoID",
                        REG_BINARY, videoIdOf("00001"));
     },
     {{"bad card", "1.0", 1024}}},
    // --- the video key's values
    {"MirrorDriverAsText",
     [](Layout &l) {
         badCard(l).raw(std::string(layout::kVideo) + videoIdOf("00001") + "\\0000", "MirrorDriver", REG_SZ, bytes("1\0", 2));
     },
     {}},
    {"MirrorDriverAsQwordZero",
     [](Layout &l) { badCard(l).videoQword(videoIdOf("00001"), "MirrorDriver", 0); },
     {{"bad card", "1.0", 1024}}},
    {"QwMemorySizeAsDword",
     [](Layout &l) {
         l.service("bad", "Video").count("bad", 1);
         l.card("bad", 0, instanceOf("0001"), videoIdOf("00001"), "bad card", "1.0", 0, 0);
         l.video(videoIdOf("00001"), "HardwareInformation.qwMemorySize", 512u << 20);
     },
     {{"bad card", "1.0", 512}}},
    {"QwMemorySizeAsLongText",
     [](Layout &l) {
         l.service("bad", "Video").count("bad", 1);
         l.card("bad", 0, instanceOf("0001"), videoIdOf("00001"), "bad card", "1.0", 0, 256u << 20);
         l.videoText(videoIdOf("00001"), "HardwareInformation.qwMemorySize", "sixteen gigabytes");
     },
     {{"bad card", "1.0", 256}}},
    {"MemorySizeAsQword",
     [](Layout &l) {
         l.service("bad", "Video").count("bad", 1);
         l.card("bad", 0, instanceOf("0001"), videoIdOf("00001"), "bad card", "1.0", 0, 0);
         l.videoQword(videoIdOf("00001"), "HardwareInformation.MemorySize", 1ull << 30);
     },
     {{"bad card", "1.0", 0}}},
    {"DriverDescAsDword",
     [](Layout &l) { badCard(l, "").raw(std::string(layout::kVideo) + videoIdOf("00001") + "\\0000", "DriverDesc", REG_DWORD, "ABCD"); },
     {{"ABCD", "1.0", 1024}}},
    {"DriverDescAsMultiString",
     [](Layout &l) {
         badCard(l, "").raw(std::string(layout::kVideo) + videoIdOf("00001") + "\\0000", "DriverDesc", REG_MULTI_SZ,
                            bytes("First\0Second\0\0", 14));
     },
     {{"First", "1.0", 1024}}},
    {"DriverVersionWithoutTerminator",
     [](Layout &l) {
         l.service("bad", "Video").count("bad", 1);
         l.card("bad", 0, instanceOf("0001"), videoIdOf("00001"), "bad card", "", 1ull << 30, 0);
         l.raw(std::string(layout::kVideo) + videoIdOf("00001") + "\\0000", "DriverVersion", REG_BINARY, "31.0.15");
     },
     {{"bad card", "31.0.15", 1024}}},
};

// Ends the program with a failure when it is not destroyed in time: a scan
// that does not return must fail its case, not hang the suite.
class Watchdog {
public:
    explicit Watchdog(double seconds) {
        thread_ = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return finished_; })) {
                fprintf(stderr, "HANG: the registry scan did not return within %.0f s\n", seconds);
                fflush(stderr);
                _Exit(3);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// The scan of a fresh dialog object over the layout, as the dialog runs it.
// The texts of every record must end inside their fields.
struct ScanResult {
    std::vector<Card> cards;
    std::vector<std::string> items;
    bool returned = false;
};

ScanResult scan(const Layout &l) {
    ScanResult result;
    layout::ScratchMachineKey scratch("badinput");
    EXPECT_TRUE(scratch.ok());
    std::string failed;
    EXPECT_TRUE(l.apply(HKEY_LOCAL_MACHINE, &failed)) << failed;

    HWND parent = CreateWindowExA(0, "STATIC", "host", WS_POPUP, 0, 0, 300, 300, nullptr, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
    HWND combo = CreateWindowExA(0, "COMBOBOX", "", WS_CHILD | WS_VSCROLL | CBS_DROPDOWN, 0, 0, 200, 200, parent,
                                 reinterpret_cast<HMENU>(1000), GetModuleHandleA(nullptr), nullptr);
    CTarvikDlg dlg;
    EXPECT_TRUE(dlg.m_cbGraphicsCard.SubclassWindow(combo));

    {
        Watchdog watchdog(60.0);
        dlg.EnumGraphicsCards();
    }
    result.returned = true;

    for (GraphicsCardInfo *p = dlg.m_pCardList; p; p = p->next) {
        bool terminated = memchr(p->name, '\0', sizeof p->name) && memchr(p->version, '\0', sizeof p->version);
        EXPECT_TRUE(terminated) << "a record's text runs past its field";
        if (!terminated) break;
        result.cards.push_back({p->name, p->version, p->memoryMB});
    }
    int n = static_cast<int>(SendMessageA(combo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
        char text[600] = {0};
        int len = static_cast<int>(SendMessageA(combo, CB_GETLBTEXTLEN, i, 0));
        if (len >= 0 && len < (int)sizeof text) SendMessageA(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
        result.items.push_back(text);
    }
    for (GraphicsCardInfo *p = dlg.m_pCardList; p;) {
        GraphicsCardInfo *next = p->next;
        free(p);
        p = next;
    }
    dlg.m_pCardList = nullptr;
    dlg.m_cbGraphicsCard.UnsubclassWindow();
    DestroyWindow(parent);
    return result;
}

class RegistryBadInput : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(RegistryBadInput, BadItemReadAsItsBytesOrSkipped) {
    const RegistryCase &c = GetParam();
    Layout l;
    c.build(l);
    l.service(kOrdinaryService, "Video").count(kOrdinaryService, 1);
    l.card(kOrdinaryService, 0, instanceOf("FFFF"), kOrdinaryVideoId, "ordinary", "1", 1ull << 31, 0);
    ScanResult s = scan(l);
    ASSERT_TRUE(s.returned);
    std::vector<Card> expected = c.cards;
    expected.push_back({"ordinary", "1", 2048});
    EXPECT_EQ(expected, s.cards);
    std::vector<std::string> names;
    for (const Card &card : s.cards) names.push_back(card.name);
    EXPECT_EQ(names, s.items);
    for (const Card &card : s.cards) EXPECT_NE(kIntruder, card.name) << "the scan read a key outside its path";
}

INSTANTIATE_TEST_SUITE_P(Layouts, RegistryBadInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RegistryCase> &info) { return std::string(info.param.title); });

}  // namespace
