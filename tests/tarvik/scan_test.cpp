// The registry scan, on layouts written into a scratch key that stands in
// for HKEY_LOCAL_MACHINE of this process. Each case compares the card
// records and the combo box items with what the layout must give.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "record_alloc.h"
#include "registry_layout.h"
#include "tarvikdlg.h"

using layout::Layout;

namespace {

// Runs the dialog's registry scan on layouts written below a redirected HKEY_LOCAL_MACHINE and
// compares what it produces. scan() applies a Layout, attaches a real combo box to a CTarvikDlg,
// calls EnumGraphicsCards under a watchdog, and copies the linked records and the combo box items
// into a Scan. The table tests build layouts from small helpers and check values, order, skipped
// entries and length limits; further tests cover the bound on services and failing allocations,
// two of them calling AddGraphicsCard directly. The redirection must be in place before the layout
// is written, and the list must be copied before it is freed.
struct Card {
    int32_t memoryMB;
    std::string name;
    std::string version;
    bool operator==(const Card &o) const { return memoryMB == o.memoryMB && name == o.name && version == o.version; }
};

// googletest finds this overload by argument lookup and uses it in failure messages instead of
// dumping the bytes of the object.
void PrintTo(const Card &c, std::ostream *os) {
    *os << "{" << c.memoryMB << " MB, \"" << c.name << "\", \"" << c.version << "\"}";
}

// Both lists are copies, so they stay valid after the records are freed and the window is
// destroyed. Position i in one belongs to position i in the other.
struct Scan {
    std::vector<Card> records;
    std::vector<std::string> items;
};

// A window to hold the combo box, as the dialog holds its own.
class ComboHost {
public:
    // The built-in STATIC class serves as the parent, so no window class has to be registered. The
    // combo box has no CBS_SORT, so items stay where the scan puts them.
    ComboHost() {
        parent_ = CreateWindowExA(0, "STATIC", "host", WS_POPUP, 0, 0, 300, 300, nullptr, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
        combo_ = CreateWindowExA(0, "COMBOBOX", "", WS_CHILD | WS_VSCROLL | CBS_DROPDOWN, 0, 0, 200, 200, parent_,
                                 reinterpret_cast<HMENU>(1000), GetModuleHandleA(nullptr), nullptr);
    }
    // Destroying the parent destroys the child combo box too, so a caller must unsubclass the
    // combo box before this runs.
    ~ComboHost() { DestroyWindow(parent_); }
    HWND combo() const { return combo_; }

private:
    HWND parent_;
    HWND combo_;
};

std::vector<std::string> comboItems(HWND combo) {
    std::vector<std::string> items;
    int n = static_cast<int>(SendMessageA(combo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
        int len = static_cast<int>(SendMessageA(combo, CB_GETLBTEXTLEN, i, 0));
        // CB_GETLBTEXTLEN does not count the terminator, which CB_GETLBTEXT writes as well, hence
        // the extra byte. An error result of -1 still leaves a buffer of one byte.
        std::string text(len > 0 ? len + 1 : 1, '\0');
        SendMessageA(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(&text[0]));
        // Cuts the string at the terminator, which would otherwise count as a character and break
        // comparisons with the expected names.
        text.resize(strlen(text.c_str()));
        items.push_back(text);
    }
    return items;
}

// Takes next before the record is freed, since the record cannot be read afterwards. The caller
// must clear its own head pointer; null is an empty list.
void freeList(GraphicsCardInfo *p) {
    while (p) {
        GraphicsCardInfo *next = p->next;
        free(p);
        p = next;
    }
}

// Runs the scan of a fresh dialog object over the layout. Checks on the way
// what every list must satisfy: indices 0, 1, 2 ... in list order, texts
// terminated inside their fields with zeros behind.
Scan scan(const Layout &l) {
    // The function returns a value, so it cannot use the fatal ASSERT macros; failures are
    // recorded and the scan still runs.
    Scan result;
    layout::ScratchMachineKey scratch("scan");
    EXPECT_TRUE(scratch.ok());
    std::string failed;
    EXPECT_TRUE(l.apply(HKEY_LOCAL_MACHINE, &failed)) << failed;

    ComboHost host;
    CTarvikDlg dlg;
    // EnumGraphicsCards is called directly rather than through a running dialog, so the combo box
    // member is given a live window by hand.
    EXPECT_TRUE(dlg.m_cbGraphicsCard.SubclassWindow(host.combo()));
    {
        // A scan that does not come back fails its case at once rather than
        // the whole program at its time limit.
        std::mutex mutex;
        std::condition_variable cv;
        bool back = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate covers spurious wake-ups and the case where the scan finishes before
            // this thread starts to wait; then the wait returns at once.
            if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return back; })) {
                fprintf(stderr, "the scan did not return within 60 s\n");
                // _Exit does not flush streams or run destructors. The message must be flushed
                // first, and the process can end even though the main thread is stuck in the scan.
                fflush(stderr);
                _Exit(3);
            }
        });
        EXPECT_TRUE(dlg.EnumGraphicsCards());
        {
            // Setting the flag under the mutex prevents the change from falling between the
            // watchdog's test of the flag and its going to sleep, which would lose the
            // notification.
            std::lock_guard<std::mutex> lock(mutex);
            back = true;
        }
        cv.notify_all();
        // The join must come before the end of the block: the thread uses the mutex, the condition
        // variable and the flag by reference, and destroying a joinable thread terminates the
        // program.
        watchdog.join();
    }

    int expectedIndex = 0;
    for (GraphicsCardInfo *p = dlg.m_pCardList; p; p = p->next, ++expectedIndex) {
        EXPECT_EQ(p->index, expectedIndex);
        // memchr stays inside the field, where strlen would run on if the terminator were missing.
        const void *nameEnd = memchr(p->name, '\0', sizeof p->name);
        const void *versionEnd = memchr(p->version, '\0', sizeof p->version);
        EXPECT_TRUE(nameEnd && versionEnd) << "unterminated text in record " << expectedIndex;
        // The loops below start at the terminators and the record is copied as C strings, so an
        // unterminated field ends the walk here.
        if (!nameEnd || !versionEnd) break;
        for (const char *q = static_cast<const char *>(nameEnd); q < p->name + sizeof p->name; ++q)
            EXPECT_EQ(*q, '\0') << "bytes behind the name of record " << expectedIndex;
        for (const char *q = static_cast<const char *>(versionEnd); q < p->version + sizeof p->version; ++q)
            EXPECT_EQ(*q, '\0') << "bytes behind the version of record " << expectedIndex;
        result.records.push_back({p->memoryMB, p->name, p->version});
    }
    result.items = comboItems(host.combo());
    freeList(dlg.m_pCardList);
    dlg.m_pCardList = nullptr;
    // Detaches the member while the window still exists. Locals are destroyed in reverse order:
    // first the dialog object, then the host window, and the registry redirection last.
    dlg.m_cbGraphicsCard.UnsubclassWindow();
    return result;
}

const uint64_t GiB = 1ull << 30;
const uint64_t MiB = 1ull << 20;

// A display service with `n` cards in entries 0..n-1 (entry j named by the
// j-th card of the list, highest first in the scan).
Layout &displayService(Layout &l, const std::string &service, uint32_t count) {
    // Writes the group and the count only. The count is independent of the entries, so a case can
    // announce more cards than it creates.
    return l.service(service, "Video").count(service, count);
}

// The same tag gives an instance and a video id that belong together: "2484" gives
// PCI\VEN_10DE&DEV_2484\4&1 and the id ending in -2484}. Tags must differ within a layout unless
// two cards are meant to share a key.
std::string instanceOf(const std::string &tag) { return "PCI\\VEN_10DE&DEV_" + tag + "\\4&1"; }
std::string videoIdOf(const std::string &tag) { return "{5C3D6E2A-0000-4000-8000-" + tag + "}"; }

// Returns the layout, so a case can chain further values onto the same card, such as MirrorDriver.
Layout &simpleCard(Layout &l, const std::string &service, int j, const std::string &tag, const std::string &name,
                   const std::string &version, uint64_t qw, uint32_t mem) {
    return l.card(service, j, instanceOf(tag), videoIdOf(tag), name, version, qw, mem);
}

// The expected cards are listed in scan order, which is often not the order in which build writes
// them. The title becomes part of the test name, so it must be unique and made of letters and
// digits.
struct ScanCase {
    const char *title;
    std::function<void(Layout &)> build;
    std::vector<Card> expected;
};

void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.title; }

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

// The item texts are derived from the expected records, so each case also checks that the combo
// box shows one item per record in the same order.
TEST_P(ScanTable, RecordsAndItemsFollowTheLayout) {
    Layout l;
    GetParam().build(l);
    Scan s = scan(l);
    EXPECT_EQ(s.records, GetParam().expected);
    std::vector<std::string> names;
    for (const Card &c : GetParam().expected) names.push_back(c.name);
    EXPECT_EQ(s.items, names) << "combo box items, in record order";
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

const ScanCase kScanCases[] = {
    {"NoServicesKey", [](Layout &) {}, {}},
    {"OneCardWithAnEightGiBQwMemorySize",
     [](Layout &l) {
         // 8 GiB is 2^33 bytes, more than a 32-bit value can hold, so the 8192 MB can come only
         // from the 64-bit size.
         displayService(l, "nvlddmkm", 1);
         simpleCard(l, "nvlddmkm", 0, "2484", "NVIDIA GeForce RTX 3070", "31.0.15.3623", 8 * GiB, 0);
     },
     {{8192, "NVIDIA GeForce RTX 3070", "31.0.15.3623"}}},
    {"BasicDisplayAndBasicRenderArePassedOver",
     [](Layout &l) {
         // Both services have the right group, a count and a complete card, so nothing but their
         // names can keep them out.
         displayService(l, "BasicDisplay", 1);
         simpleCard(l, "BasicDisplay", 0, "0001", "Basic Display", "1.0", GiB, 0);
         displayService(l, "BasicRender", 1);
         simpleCard(l, "BasicRender", 0, "0002", "Basic Render", "1.0", GiB, 0);
     },
     {}},
    {"OtherLetterCaseOfTheBasicNamesIsExamined",
     [](Layout &l) {
         displayService(l, "BASICDISPLAY", 1);
         simpleCard(l, "BASICDISPLAY", 0, "0001", "Upper display", "1.1", GiB, 0);
         displayService(l, "Basicrender", 1);
         simpleCard(l, "Basicrender", 0, "0002", "Lower render", "1.2", 2 * GiB, 0);
     },
     {{1024, "Upper display", "1.1"}, {2048, "Lower render", "1.2"}}},
    {"GroupMustBeExactlyVideo",
     [](Layout &l) {
         // These differ from "Video" by letter case, a space, an additional letter or a missing
         // one. Each service has a complete card, so a looser comparison would list it ahead of
         // svcz.
         const char *groups[] = {"video", "VIDEO", "Video ", "VideoX", " Video", "Vide"};
         int n = 0;
         for (const char *g : groups) {
             std::string svc = "svc" + std::to_string(n);
             l.service(svc, g).count(svc, 1);
             simpleCard(l, svc, 0, "100" + std::to_string(n), std::string("group ") + g, "1", GiB, 0);
             ++n;
         }
         displayService(l, "svcz", 1);
         simpleCard(l, "svcz", 0, "1999", "the display", "2", GiB, 0);
     },
     {{1024, "the display", "2"}}},
    {"MissingOrZeroCountAddsNoCards",
     [](Layout &l) {
         // The card is written without a Count value; an entry that exists does not make up for
         // that.
         l.service("nocount", "Video");
         simpleCard(l, "nocount", 0, "0001", "without count", "1", GiB, 0);
         displayService(l, "zerocount", 0);
         simpleCard(l, "zerocount", 0, "0002", "count zero", "1", GiB, 0);
     },
     {}},
    {"NegativeCountAddsNoCards",
     [](Layout &l) {
         // 0xFFFFFFFF read as a signed int is -1, so there is no entry to visit. Taken as unsigned
         // it would be a huge count that includes entry 0.
         displayService(l, "negative", 0xFFFFFFFFu);
         simpleCard(l, "negative", 0, "0001", "count minus one", "1", GiB, 0);
     },
     {}},
    {"EntriesComeFromTheHighestNumberDown",
     [](Layout &l) {
         // Services come in ascending name order but the entries of each from count - 1 down to 0:
         // 2, 1, 0 for aaa, then 1, 0 for bbb. The different sizes show that each record keeps its
         // own memory value.
         displayService(l, "aaa", 3);
         simpleCard(l, "aaa", 0, "0010", "entry zero", "0", GiB, 0);
         simpleCard(l, "aaa", 1, "0011", "entry one", "1", 2 * GiB, 0);
         simpleCard(l, "aaa", 2, "0012", "entry two", "2", 3 * GiB, 0);
         displayService(l, "bbb", 2);
         simpleCard(l, "bbb", 0, "0020", "second service zero", "0", GiB, 0);
         simpleCard(l, "bbb", 1, "0021", "second service one", "1", GiB, 0);
     },
     {{3072, "entry two", "2"},
      {2048, "entry one", "1"},
      {1024, "entry zero", "0"},
      {1024, "second service one", "1"},
      {1024, "second service zero", "0"}}},
    {"MissingOrEmptyHigherEntryStillReadsEntryZero",
     [](Layout &l) {
         // A gap must not end the walk over the entries of a service. The expected order is empty,
         // missing, more, because the services are read by name and not in the order written here.
         displayService(l, "missing", 2);
         simpleCard(l, "missing", 0, "0001", "after a missing entry", "1", GiB, 0);
         displayService(l, "empty", 2);
         l.entry("empty", 1, "");
         simpleCard(l, "empty", 0, "0002", "after an empty entry", "2", GiB, 0);
         displayService(l, "more", 3);
         simpleCard(l, "more", 0, "0003", "count above the entries", "3", GiB, 0);
     },
     {{1024, "after an empty entry", "2"}, {1024, "after a missing entry", "1"}, {1024, "count above the entries", "3"}}},
    {"HugeCountVisitsTheEntriesThatAreThereFromTheHighestDown",
     [](Layout &l) {
         // The count is 2147483647, so the highest entry is 2147483646. Looking up each number in
         // turn would mean two billion queries and would run into the watchdog of scan().
         displayService(l, "huge", 0x7FFFFFFFu);
         simpleCard(l, "huge", 0x7FFFFFFE, "0001", "entry count - 1", "1", GiB, 0);
         simpleCard(l, "huge", 5, "0002", "entry five", "2", GiB, 0);
         simpleCard(l, "huge", 0, "0003", "entry zero", "3", GiB, 0);
         // Names that "%d" never gives, and the count itself.
         const std::string enumKey = std::string(layout::kServices) + "huge\\Enum";
         // Each of these gets a complete card, so a name accepted by mistake would appear as an
         // additional record. 2147483647 equals the count and is therefore one past the last
         // entry.
         const char *others[] = {"05", "+3", "-1", " 4", "4 ", "x", "2147483647", "99999999999"};
         int n = 0;
         for (const char *other : others) {
             std::string tag = "01" + std::to_string(10 + n++);
             l.text(enumKey, other, instanceOf(tag));
             l.device(instanceOf(tag), videoIdOf(tag));
             l.adapter(videoIdOf(tag), std::string("value ") + other, "0");
         }
         displayService(l, "later", 1);
         simpleCard(l, "later", 0, "0004", "the next service", "4", GiB, 0);
     },
     {{1024, "entry count - 1", "1"},
      {1024, "entry five", "2"},
      {1024, "entry zero", "3"},
      {1024, "the next service", "4"}}},
    {"MirrorDriversAreNotListed",
     [](Layout &l) {
         displayService(l, "mirror", 4);
         // 256 is nonzero but its lowest byte is 0, so the case fails if only one byte of the
         // value is looked at. An explicit 0 and an absent value both mean that the card is
         // listed.
         simpleCard(l, "mirror", 3, "0003", "mirror 256", "3", GiB, 0).video(videoIdOf("0003"), "MirrorDriver", 256);
         simpleCard(l, "mirror", 2, "0002", "mirror one", "2", GiB, 0).video(videoIdOf("0002"), "MirrorDriver", 1);
         simpleCard(l, "mirror", 1, "0001", "mirror zero", "1", GiB, 0).video(videoIdOf("0001"), "MirrorDriver", 0);
         simpleCard(l, "mirror", 0, "0000", "no mirror value", "0", GiB, 0);
     },
     {{1024, "mirror zero", "1"}, {1024, "no mirror value", "0"}}},
    {"MemorySizes",
     [](Layout &l) {
         displayService(l, "mem", 7);
         simpleCard(l, "mem", 6, "0006", "qw 8 GiB", "6", 8 * GiB, 0);
         // This card has no 64-bit size and follows one with 8 GiB, so a value kept from the
         // previous card would show up as 8192 instead of 1024.
         simpleCard(l, "mem", 5, "0005", "4-byte 1 GiB after 8 GiB", "5", 0, 1u << 30);
         // card() leaves out a 64-bit size of 0, so the zero is written separately. The scan must
         // then fall back to the 4-byte value, 512 MB.
         simpleCard(l, "mem", 4, "0004", "qw zero, 4-byte 512 MiB", "4", 0, 512u << 20)
             .videoQword(videoIdOf("0004"), "HardwareInformation.qwMemorySize", 0);
         simpleCard(l, "mem", 3, "0003", "neither", "3", 0, 0);
         // One byte short of 3073 MiB gives 3072: the division by 2^20 rounds down.
         simpleCard(l, "mem", 2, "0002", "remainder dropped", "2", 3 * GiB + MiB - 1, 0);
         // 2^51 / 2^20 is 2^31, which as a signed 32-bit number is INT32_MIN.
         simpleCard(l, "mem", 1, "0001", "2^31 MiB is negative", "1", 1ull << 51, 0);
         // (2^52 + 5 * 2^20) / 2^20 is 2^32 + 5; the low 32 bits leave 5.
         simpleCard(l, "mem", 0, "0000", "upper bits cut", "0", (1ull << 52) + 5 * MiB, 0);
     },
     {{8192, "qw 8 GiB", "6"},
      {1024, "4-byte 1 GiB after 8 GiB", "5"},
      {512, "qw zero, 4-byte 512 MiB", "4"},
      {0, "neither", "3"},
      {3072, "remainder dropped", "2"},
      {INT32_MIN, "2^31 MiB is negative", "1"},
      {5, "upper bits cut", "0"}}},
    {"DuplicateNamesGiveTwoRecords",
     [](Layout &l) {
         // Records are not merged by name, so two equal cards also give two equal items and the
         // positions still match.
         displayService(l, "dup", 2);
         simpleCard(l, "dup", 1, "0001", "NVIDIA GeForce GT 730", "9.18.13.4192", 2 * GiB, 0);
         simpleCard(l, "dup", 0, "0000", "NVIDIA GeForce GT 730", "9.18.13.4192", 2 * GiB, 0);
     },
     {{2048, "NVIDIA GeForce GT 730", "9.18.13.4192"}, {2048, "NVIDIA GeForce GT 730", "9.18.13.4192"}}},
    {"InstancesSharingOneVideoIdEachGiveARecord",
     [](Layout &l) {
         displayService(l, "shared", 2);
         l.card("shared", 1, instanceOf("0001"), videoIdOf("00AA"), "Shared adapter", "7", 4 * GiB, 0);
         // The second instance points to the video key that the first one made, so both records
         // get the same texts and size.
         l.entry("shared", 0, instanceOf("0002")).device(instanceOf("0002"), videoIdOf("00AA"));
     },
     {{4096, "Shared adapter", "7"}, {4096, "Shared adapter", "7"}}},
    {"AbsentDescriptionOrVersionIsEmpty",
     [](Layout &l) {
         displayService(l, "absent", 2);
         // An empty description is not written at all. The other two values have related names and
         // must not be used in its place; the record is still made, with an empty name and an
         // empty item.
         simpleCard(l, "absent", 1, "0001", "", "1.2.3", GiB, 0)
             .videoText(videoIdOf("0001"), "DriverDate", "1-1-2020")
             .videoText(videoIdOf("0001"), "Device Description", "a description");
         simpleCard(l, "absent", 0, "0000", "Named card", "", GiB, 0);
     },
     {{1024, "", "1.2.3"}, {1024, "Named card", ""}}},
    {"ValueTypesAreNotLookedAt",
     [](Layout &l) {
         // The length 6 includes the terminator, so the bytes equal those of a REG_SZ "Video" and
         // just the type differs.
         l.raw(std::string(layout::kServices) + "rawsvc", "Group", REG_BINARY, std::string("Video\0", 6));
         uint32_t two = 2;
         // The four bytes of the number 2 in memory order are what a REG_DWORD would store, so
         // entries 1 and 0 are visited.
         l.raw(std::string(layout::kServices) + "rawsvc\\Enum", "Count", REG_BINARY,
               std::string(reinterpret_cast<const char *>(&two), 4));
         l.entry("rawsvc", 1, instanceOf("0001")).device(instanceOf("0001"), videoIdOf("0001"));
         l.adapter(videoIdOf("0001"), "", "5.6");
         // The 13 bytes are "Raw name", a zero and "tail". The name ends at the zero, and scan()
         // also checks that the tail is not left behind it in the record.
         l.raw(std::string(layout::kVideo) + videoIdOf("0001") + "\\0000", "DriverDesc", REG_BINARY,
               std::string("Raw name\0tail", 13));
         uint32_t mem = 256u << 20;
         l.raw(std::string(layout::kVideo) + videoIdOf("0001") + "\\0000", "HardwareInformation.MemorySize",
               REG_BINARY, std::string(reinterpret_cast<const char *>(&mem), 4));
         l.entry("rawsvc", 0, instanceOf("0002")).device(instanceOf("0002"), videoIdOf("0002"));
         l.adapter(videoIdOf("0002"), "Quad card", "");
         // The text must arrive as "%v%": an expandable string is taken as stored, without
         // replacing variables.
         l.raw(std::string(layout::kVideo) + videoIdOf("0002") + "\\0000", "DriverVersion", REG_EXPAND_SZ,
               std::string("%v%\0", 4));
         uint64_t qw = 6 * GiB;
         l.raw(std::string(layout::kVideo) + videoIdOf("0002") + "\\0000", "HardwareInformation.qwMemorySize",
               REG_BINARY, std::string(reinterpret_cast<const char *>(&qw), 8));
     },
     {{256, "Raw name", "5.6"}, {6144, "Quad card", "%v%"}}},
    {"CodePage936Names",
     [](Layout &l) {
         displayService(l, "cn", 1);
         // Names and versions with double-byte characters must come back byte for byte, from the
         // record as well as from the combo box.
         simpleCard(l, "cn", 0, "0001", "英伟达 GeForce 显卡", "版本 1.0", GiB, 0);
     },
     {{1024, "英伟达 GeForce 显卡", "版本 1.0"}}},
    {"MissingPiecesSkipOnlyTheirEntry",
     [](Layout &l) {
         l.service("noenum", "Video");
         // Entries 5 to 1 each break the chain from service to adapter one step later than the one
         // before. Entry 0 is visited last, so its card shows that none of the gaps stopped the
         // walk.
         displayService(l, "pieces", 6);
         l.entry("pieces", 5, instanceOf("0005"));  // no Device Parameters
         // The key exists but holds no VideoID value, unlike entry 3, where the value is there and
         // empty.
         l.entry("pieces", 4, instanceOf("0004")).key(layout::kEnum + instanceOf("0004") + "\\Device Parameters");
         l.entry("pieces", 3, instanceOf("0003")).device(instanceOf("0003"), "");
         l.entry("pieces", 2, instanceOf("0002")).device(instanceOf("0002"), videoIdOf("0002"));  // no video key
         l.entry("pieces", 1, instanceOf("0001")).device(instanceOf("0001"), videoIdOf("0001"));
         // The description sits under 0001, while the scan reads the adapter from 0000, so this
         // entry gives no card.
         l.text(layout::kVideo + videoIdOf("0001") + "\\0001", "DriverDesc", "only in 0001");
         simpleCard(l, "pieces", 0, "0000", "the whole card", "1", GiB, 0);
     },
     {{1024, "the whole card", "1"}}},
};

INSTANTIATE_TEST_SUITE_P(Layouts, ScanTable, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase> &info) { return std::string(info.param.title); });

// Texts and built paths that would not fit into 260 bytes skip their item;
// those that just fit are used whole.
struct LengthCase {
    const char *title;
    std::function<void(Layout &, bool fits)> build;
};

void PrintTo(const LengthCase &c, std::ostream *os) { *os << c.title; }

class LengthLimits : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthLimits, JustFittingIsUsedWholeOneMoreIsSkipped) {
    for (bool fits : {true, false}) {
        Layout l;
        GetParam().build(l, fits);
        Scan s = scan(l);
        std::vector<std::string> names;
        for (const Card &c : s.records) names.push_back(c.name);
        EXPECT_EQ(s.items, names) << (fits ? "fitting" : "too long");
        // A second, ordinary card shows that the scan goes on.
        ASSERT_FALSE(s.records.empty()) << (fits ? "fitting" : "too long");
        // The service zzordinary sorts after the services under test, so its record comes last
        // whether or not the long item was taken.
        EXPECT_EQ(s.records.back(), (Card{1024, "ordinary", "1"})) << (fits ? "fitting" : "too long");
        if (fits) {
            ASSERT_EQ(s.records.size(), 2u);
        } else {
            EXPECT_EQ(s.records.size(), 1u) << "an over-long item must be skipped, not cut";
        }
    }
}

// "SYSTEM\CurrentControlSet\Enum\" + instance + "\Device Parameters" and
// "SYSTEM\CurrentControlSet\Control\Video\" + id + "\0000" within 259 characters.
const size_t kInstanceMax = 259 - (sizeof "SYSTEM\\CurrentControlSet\\Enum\\" - 1) - (sizeof "\\Device Parameters" - 1);
// sizeof counts the terminator of a literal, hence the - 1. The video id may have 259 - 39 - 5 =
// 215 characters, and the instance above 259 - 30 - 18 = 211.
const size_t kVideoIdMax = 259 - (sizeof "SYSTEM\\CurrentControlSet\\Control\\Video\\" - 1) - (sizeof "\\0000" - 1);

void ordinary(Layout &l) {
    displayService(l, "zzordinary", 1);
    simpleCard(l, "zzordinary", 0, "FFFF", "ordinary", "1", GiB, 0);
}

// Where a path would be cut, the cut path exists too and leads to a card:
// a scan that cut instead of skipping would list it.
const LengthCase kLengthCases[] = {
    {"ServiceName",
     [](Layout &l, bool fits) {
         // 254 characters and "\Enum" fill the 259 characters of the buffer.
         std::string name = "a" + repeat('s', fits ? 253 : 254);
         displayService(l, name, 1);
         simpleCard(l, name, 0, "0001", "long service", "2", 2 * GiB, 0);
         if (!fits) {
             // The name has 255 characters here, and "\Enu" brings the path to exactly 259, the
             // place where a cut "\Enum" path would end.
             std::string cut = std::string(layout::kServices) + name + "\\Enu";
             l.dword(cut, "Count", 1).text(cut, "0", instanceOf("0001"));
         }
         ordinary(l);
     }},
    {"InstancePath",
     [](Layout &l, bool fits) {
         std::string instance = "PCI\\" + repeat('i', (fits ? kInstanceMax : kInstanceMax + 1) - 4);
         displayService(l, "inst", 1);
         l.card("inst", 0, instance, videoIdOf("0001"), "long instance", "2", 2 * GiB, 0);
         if (!fits) {
             // In the long variant the full path has 260 characters, so its first 259 end in
             // "\Device Parameter".
             std::string full = layout::kEnum + instance + "\\Device Parameters";
             l.text(full.substr(0, 259), "VideoID", videoIdOf("0001"));
         }
         ordinary(l);
     }},
    {"VideoId",
     [](Layout &l, bool fits) {
         // The braces take 2 of the characters, leaving 213 or 214 in between.
         std::string id = "{" + repeat('v', (fits ? kVideoIdMax : kVideoIdMax + 1) - 2) + "}";
         displayService(l, "vid", 1);
         l.card("vid", 0, instanceOf("0001"), id, "long video id", "2", 2 * GiB, 0);
         if (!fits) {
             std::string full = layout::kVideo + id + "\\0000";
             l.text(full.substr(0, 259), "DriverDesc", "long video id").text(full.substr(0, 259), "DriverVersion", "2");
         }
         ordinary(l);
     }},
    {"DriverDesc",
     [](Layout &l, bool fits) {
         displayService(l, "desc", 1);
         // 259 characters and a terminator fill 260 bytes; 260 characters need 261, and then the
         // whole card is left out.
         simpleCard(l, "desc", 0, "0001", repeat('D', fits ? 259 : 260), "2", 2 * GiB, 0);
         ordinary(l);
     }},
    {"DriverDescWithoutTerminator",
     [](Layout &l, bool fits) {
         displayService(l, "descraw", 1);
         simpleCard(l, "descraw", 0, "0001", "", "2", 2 * GiB, 0);
         // 259 bytes leave room for the terminator; 260 bytes without a NUL do not.
         l.raw(layout::kVideo + videoIdOf("0001") + "\\0000", "DriverDesc", REG_BINARY, repeat('R', fits ? 259 : 260));
         ordinary(l);
     }},
    {"DriverVersion",
     [](Layout &l, bool fits) {
         displayService(l, "ver", 1);
         // An over-long version drops the card too, even though its name would fit.
         simpleCard(l, "ver", 0, "0001", "long version", repeat('9', fits ? 259 : 260), 2 * GiB, 0);
         ordinary(l);
     }},
};

INSTANTIATE_TEST_SUITE_P(Texts, LengthLimits, ::testing::ValuesIn(kLengthCases),
                         [](const ::testing::TestParamInfo<LengthCase> &info) { return std::string(info.param.title); });

// A computer with more services than the old bound of 1024, its display
// service sorting after all of them, still has its card; and the walk stops
// at kMaxGraphicsServices: the display service as the last one of the bound
// is read, one place further it is not.
TEST(ScanLimits, ADisplayServiceSortingLateIsFoundUpToTheBound) {
    const int kPastTheOldBound = 1536;
    // With kMaxGraphicsServices - 1 fillers the display service is the last one inside the bound;
    // with kMaxGraphicsServices fillers it is the first one outside. The first value, 1536, lies
    // above the old bound of 1024.
    for (int fillers : {kPastTheOldBound, (int)kMaxGraphicsServices - 1, (int)kMaxGraphicsServices}) {
        Layout l;
        for (int i = 0; i < fillers; ++i) {
            char name[16];
            snprintf(name, sizeof name, "f%05d", i);
            // The fillers are bare keys without a group. They give no cards but still count
            // towards the bound, and their names sort before zzzlast.
            l.key(std::string(layout::kServices) + name);
        }
        displayService(l, "zzzlast", 1);
        simpleCard(l, "zzzlast", 0, "0001", "last service", "1", GiB, 0);
        Scan s = scan(l);
        if (fillers < (int)kMaxGraphicsServices) {
            EXPECT_EQ(s.records, (std::vector<Card>{{1024, "last service", "1"}})) << fillers << " services before it";
        } else {
            EXPECT_TRUE(s.records.empty()) << "the walk went past " << kMaxGraphicsServices << " services";
        }
    }
}

// A record that cannot be allocated takes its combo box item with it, so
// that items and records keep the same positions.
TEST(AddGraphicsCard, FailedAllocationRemovesItsItem) {
    Layout l;
    displayService(l, "alloc", 3);
    simpleCard(l, "alloc", 2, "0002", "first", "2", GiB, 0);
    simpleCard(l, "alloc", 1, "0001", "second", "1", 2 * GiB, 0);
    simpleCard(l, "alloc", 0, "0000", "third", "0", 3 * GiB, 0);
    // Must exist before the scan starts. Entries are read from 2 down to 0, so the second
    // allocation is the one for "second".
    recordalloc::FailNth failSecond(2);
    Scan s = scan(l);
    // Three calls show that the scan went on to the third card after the failure. scan() also
    // checks that the remaining records are numbered 0 and 1 without a gap.
    EXPECT_EQ(recordalloc::calls(), 3);
    EXPECT_EQ(s.records, (std::vector<Card>{{1024, "first", "2"}, {3072, "third", "0"}}));
    EXPECT_EQ(s.items, (std::vector<std::string>{"first", "third"}));
}

TEST(AddGraphicsCard, AppendsZeroFilledRecordsAtTheTail) {
    // The allocator hands out garbage-filled memory: every byte that
    // AddGraphicsCard does not set must still come out zero.
    recordalloc::Garbage garbage;
    CTarvikDlg dlg;
    const char *names[] = {"a", "bb", "ccc"};
    // No combo box is attached here: the function fills the list of the dialog object it is given
    // and returns 1 on success.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(AddGraphicsCard(100 * i, names[i], "v", &dlg), 1);
    int i = 0;
    for (GraphicsCardInfo *p = dlg.m_pCardList; p; p = p->next, ++i) {
        // Stops the test if the list is longer than expected, before names[i] would be read past
        // its end.
        ASSERT_LT(i, 3);
        EXPECT_EQ(p->index, i);
        EXPECT_EQ(p->memoryMB, 100 * i);
        EXPECT_STREQ(p->name, names[i]);
        // Starts at the terminator, so the check covers the rest of the field. The version "v" has
        // one character, so its check starts at 1.
        for (size_t k = strlen(names[i]); k < sizeof p->name; ++k) ASSERT_EQ(p->name[k], '\0');
        for (size_t k = 1; k < sizeof p->version; ++k) ASSERT_EQ(p->version[k], '\0');
        if (i == 2) {
            EXPECT_EQ(p->next, nullptr);
        }
    }
    EXPECT_EQ(i, 3);
    freeList(dlg.m_pCardList);
    dlg.m_pCardList = nullptr;
}

TEST(AddGraphicsCard, FailedAllocationLeavesTheListAlone) {
    CTarvikDlg dlg;
    ASSERT_EQ(AddGraphicsCard(1, "one", "1", &dlg), 1);
    {
        // The inner block ends the forced failure before the third call, which has to succeed.
        recordalloc::FailNth failNext(1);
        EXPECT_EQ(AddGraphicsCard(2, "two", "2", &dlg), 0);
    }
    ASSERT_EQ(AddGraphicsCard(3, "three", "3", &dlg), 1);
    ASSERT_NE(dlg.m_pCardList, nullptr);
    ASSERT_NE(dlg.m_pCardList->next, nullptr);
    // The failed call returned 0 and used up no index: "three" follows "one" directly and has
    // index 1, not 2.
    EXPECT_STREQ(dlg.m_pCardList->next->name, "three");
    EXPECT_EQ(dlg.m_pCardList->next->index, 1);
    EXPECT_EQ(dlg.m_pCardList->next->next, nullptr);
    freeList(dlg.m_pCardList);
    dlg.m_pCardList = nullptr;
}

}  // namespace
