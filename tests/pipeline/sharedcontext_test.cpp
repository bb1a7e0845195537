// Many streams on one device, and on more than one: the handles of a device
// share its context, each takes the device memory its decoder needs, a
// handle that does not fit is told so while the others go on, and a new
// handle goes to the device where it fits best.
#include "videostream.h"

#include "cudaloader.h"
#include "driver.h"
#include "hoststream.h"
#include "latch.h"
#include "platform.h"
#include "cuda/softgpu.h"
#include "failing_new.h"
#include "quillon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using testdriver::accounts;
using testdriver::expectNothingLeft;
using testdriver::softgpu;

const char *const kSmall = "progressive-352x288.h264";
const char *const kFullHd = "progressive-1920x1080.h264";
const char *const kGrowing = "sequences/sizechange-176x144-320x180.h264";

const long long kGiB = 1024ll * 1024 * 1024;

// A card as the software driver takes it: speed from multiprocessors x cores
// x clock, memory from total_mem.
std::string card(const char *name, int multiprocessors, long long totalMem) {
    return "{\"name\": \"" + std::string(name) + "\", \"major\": 6, \"minor\": 1, \"multiprocessors\": " +
           std::to_string(multiprocessors) + ", \"clock_khz\": 1500000, \"tcc\": 0, \"compute_mode\": 0, \"total_mem\": " +
           std::to_string(totalMem) + "}";
}

std::string config(const std::vector<std::string> &cards) {
    std::string json = "{\"backend\": \"pattern\", \"devices\": [";
    for (size_t i = 0; i < cards.size(); ++i) json += (i ? ", " : "") + cards[i];
    return json + "]}";
}

// Restores the driver's configuration and faults when a test ends.
struct DriverScope {
    explicit DriverScope(const std::string &json) {
        EXPECT_EQ(0, softgpu().configure(json.c_str())) << json;
        softgpu().reset_faults();
    }
    ~DriverScope() {
        softgpu().reset_faults();
        softgpu().configure(nullptr);
        VideoStream::setTestHook(nullptr);
    }
};

struct Calls {
    std::vector<std::string> names;
    std::vector<long long> at;
    explicit Calls(std::initializer_list<const char *> n) : names(n.begin(), n.end()) {
        for (const std::string &name : names) at.push_back(softgpu().calls(name.c_str()));
    }
    long long since(const char *name) const {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return softgpu().calls(name) - at[i];
        ADD_FAILURE() << name << " not counted";
        return -1;
    }
};

// Initialises a stream for s; its printed lines go to *pOut when given.
int initStream(VideoStream &v, const hoststream::Stream &s, std::string *pOut = nullptr) {
    DecoderInitParams params;
    hoststream::fillInitParams(s, &params);
    testing::internal::CaptureStdout();
    int r = v.init(&params);
    std::string out = testing::internal::GetCapturedStdout();
    if (pOut) *pOut = out;
    return r;
}

struct Decoded {
    std::vector<uint64_t> pictures;  // hashes in delivery order
    int stop = 1;                    // the first result other than 1 (1: none)
    bool endOfStream = false;
};

// Every access unit, then the end, as a host drains; stops at the first
// result other than 1 and drains the pictures still to come after it.
Decoded decodeAll(VideoStream &v, const hoststream::Stream &s) {
    Decoded d;
    DecoderOutputFrame out;
    for (const hoststream::Bytes &au : s.accessUnits) {
        memset(&out, 0, sizeof out);
        int r = v.decode(au.data(), (int)au.size(), &out);
        if (r != 1) {
            d.stop = r;
            break;
        }
        if (out.data) d.pictures.push_back(hoststream::pictureHash(out));
    }
    for (size_t i = 0; i < s.accessUnits.size() * 2 + 4 && !out.endOfStream; ++i) {
        memset(&out, 0, sizeof out);
        int r = v.decode(nullptr, 0, &out);
        if (r != 1) {
            d.stop = r;
            break;
        }
        if (out.data) d.pictures.push_back(hoststream::pictureHash(out));
    }
    d.endOfStream = out.endOfStream != 0;
    return d;
}

// "" when the pictures are exactly the stream's, each once.
std::string everyPicture(const hoststream::Stream &s, const std::vector<uint64_t> &got) {
    std::multiset<uint64_t> want(s.pictures.begin(), s.pictures.end()), have(got.begin(), got.end());
    if (want == have) return "";
    return std::to_string(got.size()) + " pictures, not the stream's " + std::to_string(s.pictures.size());
}

// Each stream decoded whole on a thread of its own, all at once.
std::vector<Decoded> decodeAtOnce(std::vector<std::unique_ptr<VideoStream>> &streams, const hoststream::Stream &s) {
    std::vector<Decoded> results(streams.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < streams.size(); ++i)
        threads.emplace_back([&, i] { results[i] = decodeAll(*streams[i], s); });
    for (std::thread &t : threads) t.join();
    return results;
}

// Free and total memory of the device, read in a context of the test's own
// (made and destroyed around the reading, so that two readings compare like
// with like whatever a context costs).
void deviceMemory(int ordinal, size_t *pFree, size_t *pTotal) {
    ASSERT_EQ(CUDA_SUCCESS, loadCudaDriver(0, 4000, nullptr));
    CUdevice device = 0;
    ASSERT_EQ(CUDA_SUCCESS, drv::cuDeviceGet(&device, ordinal));
    CUcontext mine = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, drv::cuCtxCreate(&mine, 0, device));
    EXPECT_EQ(CUDA_SUCCESS, drv::cuMemGetInfo(pFree, pTotal));
    EXPECT_EQ(CUDA_SUCCESS, drv::cuCtxDestroy(mine));
}

// The flags the device's primary context is made with, and whether it is
// alive, as the driver tells them.
void primaryState(CUdevice device, unsigned int *pFlags, int *pActive) {
    typedef CUresult(CUDAAPI * GetState)(CUdevice, unsigned int *, int *);
    GetState getState = reinterpret_cast<GetState>(
        platform::findSymbol(platform::openLibrary(platform::kCudaLibraryName), "cuDevicePrimaryCtxGetState"));
    ASSERT_NE(nullptr, getState);
    ASSERT_EQ(CUDA_SUCCESS, getState(device, pFlags, pActive));
}

// The device memory in use in the stream's context now.
size_t usedNow(const VideoStream &v) {
    size_t nFree = 0, nTotal = 0;
    EXPECT_EQ(CUDA_SUCCESS, drv::cuCtxPushCurrent(v.context()));
    EXPECT_EQ(CUDA_SUCCESS, drv::cuMemGetInfo(&nFree, &nTotal));
    EXPECT_EQ(CUDA_SUCCESS, drv::cuCtxPopCurrent(nullptr));
    return nTotal - nFree;
}

TEST(SharedContext, EveryHandleOfADeviceUsesTheOneContextAndGivesItBack) {
    DriverScope driver(config({card("Card", 20, 4 * kGiB)}));
    const hoststream::Stream &s = hoststream::fixture(kSmall);
    const int n = 6;
    size_t freeBefore = 0, total = 0;
    deviceMemory(0, &freeBefore, &total);
    SoftgpuAccounts before = accounts();
    {
        Calls calls({"cuCtxCreate_v2", "cuDevicePrimaryCtxRetain", "cuDevicePrimaryCtxRelease", "cuCtxSynchronize",
                     "cuStreamCreate", "cuStreamSynchronize", "cuStreamDestroy_v2", "cuDevicePrimaryCtxSetFlags"});
        std::vector<std::unique_ptr<VideoStream>> streams;
        for (int i = 0; i < n; ++i) {
            streams.emplace_back(new VideoStream);
            ASSERT_EQ(1, initStream(*streams.back(), s)) << "handle " << i;
            EXPECT_EQ(1, accounts().contexts - before.contexts) << "after handle " << i;
            EXPECT_EQ(streams[0]->context(), streams.back()->context());
        }
        EXPECT_EQ(0, calls.since("cuCtxCreate_v2"));
        EXPECT_EQ(n, calls.since("cuDevicePrimaryCtxRetain"));
        // Its flags were set once, before it was made.
        EXPECT_EQ(1, calls.since("cuDevicePrimaryCtxSetFlags"));
        unsigned int flags = 0;
        int active = 0;
        primaryState(0, &flags, &active);
        EXPECT_EQ((unsigned)CU_CTX_SCHED_BLOCKING_SYNC, flags);
        EXPECT_EQ(1, active);
        // Each asks for a stream of its own (today's software driver makes
        // none: the copies then go on the default stream).
        EXPECT_EQ(n, calls.since("cuStreamCreate"));

        std::vector<Decoded> decoded = decodeAtOnce(streams, s);
        size_t pictures = 0;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ("", everyPicture(s, decoded[i].pictures)) << "handle " << i;
            EXPECT_TRUE(decoded[i].endOfStream) << "handle " << i;
            pictures += decoded[i].pictures.size();
        }
        // A handle waits for its own copies, one wait for each, never for
        // the whole shared context.
        EXPECT_EQ(0, calls.since("cuCtxSynchronize"));
        EXPECT_EQ((long long)pictures, calls.since("cuStreamSynchronize"));
        int withStreams = 0;
        for (auto &v : streams) withStreams += v->copyStream() ? 1 : 0;
        streams.clear();
        EXPECT_EQ(n, calls.since("cuDevicePrimaryCtxRelease"));
        EXPECT_EQ(withStreams, calls.since("cuStreamDestroy_v2"));
    }
    EXPECT_EQ(before.contexts, accounts().contexts);
    unsigned int flags = 0;
    int active = 1;
    primaryState(0, &flags, &active);
    EXPECT_EQ(0, active) << "the last release ends the primary context";
    expectNothingLeft(before);
    size_t freeAfter = 0;
    deviceMemory(0, &freeAfter, &total);
    EXPECT_EQ(freeBefore, freeAfter);
}

TEST(SharedContext, ADriverWithoutPrimaryContextsGetsOneContextOfQuillonsOwn) {
    DriverScope driver(config({card("Card", 20, 4 * kGiB)}));
    // What a driver answers for an entry point it does not serve.
    ASSERT_EQ(0, softgpu().set_fault("cuDevicePrimaryCtxRetain", 801, 0, -1));
    const hoststream::Stream &s = hoststream::fixture(kSmall);
    const int n = 4;
    SoftgpuAccounts before = accounts();
    Calls calls({"cuCtxCreate_v2", "cuCtxDestroy_v2"});
    {
        std::vector<std::unique_ptr<VideoStream>> streams;
        for (int i = 0; i < n; ++i) {
            streams.emplace_back(new VideoStream);
            ASSERT_EQ(1, initStream(*streams.back(), s)) << "handle " << i;
            EXPECT_EQ(1, accounts().contexts - before.contexts) << "after handle " << i;
        }
        EXPECT_EQ(1, calls.since("cuCtxCreate_v2"));
        std::vector<Decoded> decoded = decodeAtOnce(streams, s);
        for (int i = 0; i < n; ++i) EXPECT_EQ("", everyPicture(s, decoded[i].pictures)) << "handle " << i;
        // The context outlives every handle but the last.
        streams.erase(streams.begin(), streams.begin() + (n - 1));
        EXPECT_EQ(0, calls.since("cuCtxDestroy_v2"));
        EXPECT_EQ(1, accounts().contexts - before.contexts);
    }
    EXPECT_EQ(1, calls.since("cuCtxDestroy_v2"));
    expectNothingLeft(before);
}

TEST(SharedContext, AProbeWhileHandlesRunMakesNoContext) {
    DriverScope driver(config({card("Card", 20, 4 * kGiB)}));
    const hoststream::Stream &s = hoststream::fixture(kSmall);
    SoftgpuAccounts before = accounts();
    {
        VideoStream running;
        ASSERT_EQ(1, initStream(running, s));
        Calls calls({"cuCtxCreate_v2", "cuDevicePrimaryCtxRetain", "cuDevicePrimaryCtxRelease"});
        VideoStream probe;
        testing::internal::CaptureStdout();
        EXPECT_EQ(1, probe.OnSupportDecode());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(0, calls.since("cuCtxCreate_v2"));
        EXPECT_EQ(1, calls.since("cuDevicePrimaryCtxRetain"));
        EXPECT_EQ(1, calls.since("cuDevicePrimaryCtxRelease"));
        EXPECT_EQ(1, accounts().contexts - before.contexts);
        EXPECT_EQ("", everyPicture(s, decodeAll(running, s).pictures));
    }
    expectNothingLeft(before);
}

// Whichever allocation of the probe fails on its thread, the probe answers
// with a code (its stream's, or that of the step that failed) and no
// exception reaches the host; nothing of the driver is left behind, and
// the next probe succeeds.
TEST(SharedContext, AProbeWithoutHostMemoryAnswersACode) {
    DriverScope driver(config({card("Card", 20, 4 * kGiB)}));
    SoftgpuAccounts before = accounts();
    long failed = 0;
    bool sawEveryAllocation = false;
    for (long n = 0; n < 20000 && !sawEveryAllocation; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of the probe fails");
        testing::internal::CaptureStdout();
        int result = 0;
        failingnew::failAfterHere(n);
        try {
            result = apiCudaSupportHardwareDecode();
        } catch (const std::bad_alloc &) {
            failingnew::disarmHere();
            testing::internal::GetCapturedStdout();
            FAIL() << "std::bad_alloc came out of the probe";
        }
        const bool made = failingnew::disarmHere();
        testing::internal::GetCapturedStdout();
        if (!made) {
            // The probe made fewer than n + 1 allocations: all were tried.
            EXPECT_EQ(1, result);
            sawEveryAllocation = true;
        } else if (result != 1) {
            ++failed;
        }
        expectNothingLeft(before);
        if (HasFailure()) break;
    }
    EXPECT_TRUE(sawEveryAllocation);
    EXPECT_GT(failed, 0);
}

// ---- out of device memory ----

// The live objects of the driver that a handle holds.
std::string held(const SoftgpuAccounts &a) {
    return "contexts " + std::to_string(a.contexts) + " locks " + std::to_string(a.locks) + " decoders " +
           std::to_string(a.decoders) + " parsers " + std::to_string(a.parsers) + " host buffers " +
           std::to_string(a.hostAllocations);
}

TEST(DeviceMemory, TheHandleThatDoesNotFitIsToldAndTheOthersGoOn) {
    const std::string roomy = card("Card", 20, 4 * kGiB);
    DriverScope driver(config({roomy}));
    const hoststream::Stream &s = hoststream::fixture(kSmall);
    SoftgpuAccounts before = accounts();
    {
        std::vector<std::unique_ptr<VideoStream>> streams;
        for (int i = 0; i < 3; ++i) {
            streams.emplace_back(new VideoStream);
            ASSERT_EQ(1, initStream(*streams.back(), s));
        }
        // The card shrinks to what the three use and half a handle more:
        // whatever a context costs, a fourth decoder does not fit.
        const size_t used3 = usedNow(*streams[0]);
        std::unique_ptr<VideoStream> probe(new VideoStream);
        ASSERT_EQ(1, initStream(*probe, s));
        const size_t perHandle = usedNow(*streams[0]) - used3;
        probe.reset();
        ASSERT_GT(perHandle, 0u);
        ASSERT_EQ(0, softgpu().configure(config({card("Card", 20, (long long)(used3 + perHandle / 2))}).c_str()));

        const SoftgpuAccounts three = accounts();
        VideoStream fourth;
        std::string out;
        EXPECT_EQ(VideoStream::kOutOfDeviceMemory, initStream(fourth, s, &out));
        // What was asked and what was free, in that order.
        const size_t asked = out.find("out of device memory: a decoder of 352x288 with ");
        EXPECT_NE(std::string::npos, asked) << out;
        EXPECT_NE(std::string::npos, out.find(" surfaces needs about ", asked)) << out;
        EXPECT_NE(std::string::npos, out.find(" MiB; device 0 has ", asked)) << out;
        EXPECT_NE(std::string::npos, out.find(" MiB free of ", asked)) << out;
        if (asked != std::string::npos) printf("%s", out.substr(asked, out.find('\n', asked) + 1 - asked).c_str());
        // It gave back everything it took; it says it has no stream.
        EXPECT_EQ(held(three), held(accounts()));
        DecoderOutputFrame frame;
        memset(&frame, 0, sizeof frame);
        EXPECT_EQ(VideoStream::kNotH264, fourth.decode(s.accessUnits[0].data(), (int)s.accessUnits[0].size(), &frame));

        // The others decode every picture.
        std::vector<Decoded> decoded = decodeAtOnce(streams, s);
        for (size_t i = 0; i < decoded.size(); ++i) EXPECT_EQ("", everyPicture(s, decoded[i].pictures)) << i;

        // Once one is gone, the same handle fits.
        streams.erase(streams.begin());
        ASSERT_EQ(1, initStream(fourth, s));
        EXPECT_EQ("", everyPicture(s, decodeAll(fourth, s).pictures));
    }
    softgpu().configure(config({roomy}).c_str());
    expectNothingLeft(before);
}

TEST(DeviceMemory, AStreamWhoseNewSequenceDoesNotFitStopsAfterThePicturesBefore) {
    const std::string roomy = card("Card", 20, 4 * kGiB);
    DriverScope driver(config({roomy}));
    const hoststream::Stream &growing = hoststream::fixture(kGrowing);
    const hoststream::Stream &steady = hoststream::fixture(kSmall);
    size_t firstPart = 0;
    while (firstPart < growing.widths.size() && growing.widths[firstPart] == growing.widths[0]) ++firstPart;
    ASSERT_LT(firstPart, growing.accessUnits.size());
    SoftgpuAccounts before = accounts();
    {
        VideoStream grows, other;
        ASSERT_EQ(1, initStream(grows, growing));
        ASSERT_EQ(1, initStream(other, steady));
        // Room for what the two have and one megabyte: not for the larger
        // decoder of the second sequence.
        ASSERT_EQ(0, softgpu().configure(config({card("Card", 20, (long long)usedNow(grows) + (1 << 20))}).c_str()));
        std::vector<uint64_t> expected(growing.pictures.begin(), growing.pictures.begin() + (long)firstPart);
        std::sort(expected.begin(), expected.end());

        Decoded d, o;
        testing::internal::CaptureStdout();
        std::thread t([&] { o = decodeAll(other, steady); });
        d = decodeAll(grows, growing);
        t.join();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(QUILLON_E_OUT_OF_DEVICE_MEMORY, d.stop);
        std::vector<uint64_t> got = d.pictures;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(expected, got) << "the pictures before the new sequence";
        const size_t asked = out.find("out of device memory: a decoder of 320x");
        EXPECT_NE(std::string::npos, asked) << out;
        if (asked != std::string::npos) printf("%s", out.substr(asked, out.find('\n', asked) + 1 - asked).c_str());
        EXPECT_NE(std::string::npos, out.find(" MiB free of ")) << out;
        // The other handle is untouched.
        EXPECT_EQ("", everyPicture(steady, o.pictures));
        EXPECT_TRUE(o.endOfStream);
        // From then on the same answer.
        DecoderOutputFrame frame;
        memset(&frame, 0, sizeof frame);
        EXPECT_EQ(QUILLON_E_OUT_OF_DEVICE_MEMORY, grows.decode(nullptr, 0, &frame));
    }
    softgpu().configure(config({roomy}).c_str());
    expectNothingLeft(before);
}

TEST(DeviceMemory, NoRoomForTheContextIsToldToo) {
    const hoststream::Stream &s = hoststream::fixture(kSmall);
    struct {
        const char *name;
        std::vector<std::pair<const char *, int>> faults;
    } cases[] = {
        {"the primary context", {{"cuDevicePrimaryCtxRetain", CUDA_ERROR_OUT_OF_MEMORY}}},
        {"a context of Quillon's own", {{"cuDevicePrimaryCtxRetain", 801}, {"cuCtxCreate_v2", CUDA_ERROR_OUT_OF_MEMORY}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        DriverScope driver(config({card("Card", 20, 1 * kGiB)}));
        SoftgpuAccounts before = accounts();
        {
            for (auto &f : c.faults) ASSERT_EQ(0, softgpu().set_fault(f.first, f.second, 0, 1));
            VideoStream v;
            std::string out;
            EXPECT_EQ(VideoStream::kOutOfDeviceMemory, initStream(v, s, &out));
            const size_t asked = out.find("out of device memory: a context on device 0 needs about ");
            EXPECT_NE(std::string::npos, asked) << out;
            EXPECT_NE(std::string::npos, out.find(" MiB; the device has 1024.0 MiB in all\n", asked)) << out;
            if (asked != std::string::npos) printf("%s", out.substr(asked, out.find('\n', asked) + 1 - asked).c_str());
            expectNothingLeft(before);
            // The same handle starts once there is room.
            softgpu().reset_faults();
            ASSERT_EQ(1, initStream(v, s));
            EXPECT_EQ("", everyPicture(s, decodeAll(v, s).pictures));
        }
        expectNothingLeft(before);
    }
}

// ---- more than one card ----

struct ChoiceCase {
    const char *name;
    std::vector<std::string> cards;
    std::vector<std::string> fixtures;  // the handles, made in this order ("" a handle whose decoder the driver refuses)
    std::vector<int> devices;           // where each lands
};

TEST(DeviceChoice, ANewHandleGoesWhereItFitsBest) {
    const ChoiceCase cases[] = {
        {"one card: every handle on it", {card("Only", 20, 1 * kGiB)}, {kSmall, kSmall, kSmall}, {0, 0, 0}},
        {"equal cards take turns", {card("A", 20, 4 * kGiB), card("B", 20, 4 * kGiB)},
         {kSmall, kSmall, kSmall, kSmall},
         {0, 1, 0, 1}},
        // The fast card has less memory: it is passed over.
        {"more memory beats speed", {card("Fast", 40, 1 * kGiB), card("Roomy", 20, 4 * kGiB)}, {kSmall, kSmall},
         {1, 1}},
        // A card with room for a handle more than the other keeps it for
        // the second handle too, once the first has taken its memory. (Below
        // 4 GiB: a 32-bit host reads any more as 4 GiB.)
        {"the roomier card takes the second", {card("A", 20, 2 * kGiB + (6 << 20)), card("B", 20, 2 * kGiB)},
         {kSmall, kSmall, kSmall}, {0, 0, 1}},
        // A large stream makes its card the fuller: the small ones go to the other.
        {"the fuller card is avoided", {card("A", 20, 4 * kGiB), card("B", 20, 4 * kGiB)},
         {kFullHd, kSmall, kSmall, kSmall}, {0, 1, 1, 1}},
        // A handle whose decoder the driver refused takes no memory: the
        // memory ties, and fewer handles beat the faster card.
        {"ties go to fewer handles", {card("Fast", 40, 4 * kGiB), card("Slow", 20, 4 * kGiB)}, {"", kSmall},
         {0, 1}},
        {"then to the fastest", {card("Slow", 20, 4 * kGiB), card("Fast", 40, 4 * kGiB)}, {kSmall}, {1}},
    };
    for (const ChoiceCase &c : cases) {
        SCOPED_TRACE(c.name);
        DriverScope driver(config(c.cards));
        SoftgpuAccounts before = accounts();
        {
            std::vector<std::unique_ptr<VideoStream>> streams;
            for (size_t i = 0; i < c.fixtures.size(); ++i) {
                hoststream::Stream refused = hoststream::fixture(kSmall);
                refused.width = refused.height = 0;
                const hoststream::Stream &s = c.fixtures[i].empty() ? refused : hoststream::fixture(c.fixtures[i]);
                streams.emplace_back(new VideoStream);
                std::string out;
                ASSERT_EQ(1, initStream(*streams.back(), s, &out)) << i;
                EXPECT_EQ(c.devices[i], streams.back()->contextDevice()) << "handle " << i;
                // The lines that name the device name the one taken.
                const std::string n = std::to_string(c.devices[i]);
                EXPECT_NE(std::string::npos, out.find("> Using CUDA/GL Device [" + n + "]: ")) << out;
                EXPECT_NE(std::string::npos, out.find("> Using GPU Device " + n + ": ")) << out;
            }
            std::set<CUcontext> contexts;
            std::set<int> devices(c.devices.begin(), c.devices.end());
            for (auto &v : streams) contexts.insert(v->context());
            EXPECT_EQ(devices.size(), contexts.size());
            EXPECT_EQ((int)devices.size(), accounts().contexts - before.contexts);
        }
        expectNothingLeft(before);
    }
}

TEST(DeviceChoice, TwoCardsOf4GiBTake16Of32HandlesEach) {
    DriverScope driver(config({card("A", 20, 4 * kGiB), card("B", 20, 4 * kGiB)}));
    const hoststream::Stream &s = hoststream::fixture(kSmall);
    SoftgpuAccounts before = accounts();
    Calls calls({"cuDevicePrimaryCtxRetain", "cuCtxCreate_v2"});
    {
        std::vector<std::unique_ptr<VideoStream>> streams;
        int on[2] = {0, 0};
        for (int i = 0; i < 32; ++i) {
            streams.emplace_back(new VideoStream);
            ASSERT_EQ(1, initStream(*streams.back(), s)) << i;
            int d = streams.back()->contextDevice();
            ASSERT_TRUE(d == 0 || d == 1) << d;
            ++on[d];
        }
        EXPECT_EQ(16, on[0]);
        EXPECT_EQ(16, on[1]);
        EXPECT_EQ(2, accounts().contexts - before.contexts);
        EXPECT_EQ(32, calls.since("cuDevicePrimaryCtxRetain"));
        EXPECT_EQ(0, calls.since("cuCtxCreate_v2"));
    }
    expectNothingLeft(before);
}

TEST(DeviceChoice, AHandleBeingSetUpCountsForTheChoiceOfTheNext) {
    // Card A has a megabyte more than B, less than a handle needs: the first
    // handle goes to A; the second, while the first has taken nothing yet,
    // must see A as what it will be, and go to B.
    DriverScope driver(config({card("A", 20, 2 * kGiB + (1 << 20)), card("B", 20, 2 * kGiB)}));
    const hoststream::Stream &s = hoststream::fixture(kSmall);
    SoftgpuAccounts before = accounts();
    {
        static VideoStream *s_pHeld;
        static Latch *s_pReached, *s_pGo;
        Latch reached, go;
        VideoStream first, second;
        s_pHeld = &first;
        s_pReached = &reached;
        s_pGo = &go;
        VideoStream::setTestHook([](VideoStream *pStream, VideoStream::TestPoint ePoint) {
            if (pStream != s_pHeld || ePoint != VideoStream::kDeviceReserved) return;
            s_pReached->set();
            s_pGo->wait();
        });
        int firstResult = 0;
        std::thread t([&] {
            DecoderInitParams params;
            hoststream::fillInitParams(s, &params);
            firstResult = first.init(&params);
        });
        ASSERT_TRUE(reached.wait());
        std::string out;
        EXPECT_EQ(1, initStream(second, s, &out));
        go.set();
        t.join();
        VideoStream::setTestHook(nullptr);
        EXPECT_EQ(1, firstResult);
        EXPECT_EQ(0, first.contextDevice());
        EXPECT_EQ(1, second.contextDevice());
    }
    expectNothingLeft(before);
}

TEST(DeviceChoice, HandlesMadeAndDestroyedOnManyThreadsAtOnce) {
    DriverScope driver(config({card("A", 20, 4 * kGiB), card("B", 20, 4 * kGiB)}));
    const hoststream::Stream &s = hoststream::fixture(kSmall);
    SoftgpuAccounts before = accounts();
    Calls calls({"cuDevicePrimaryCtxRetain", "cuDevicePrimaryCtxRelease", "cuCtxCreate_v2"});
    const int threads = 8, rounds = 3;
    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<int> ready(0);
    Latch start;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            if (++ready == threads) start.set();
            start.wait();
            for (int r = 0; r < rounds; ++r) {
                VideoStream v;
                DecoderInitParams params;
                hoststream::fillInitParams(s, &params);
                int init = v.init(&params);
                std::string why;
                if (init != 1) why = "init " + std::to_string(init);
                // Every other round decodes the whole stream; the others are
                // destroyed in the middle of it.
                if (init == 1 && (t + r) % 2 == 0) why = everyPicture(s, decodeAll(v, s).pictures);
                if (init == 1 && (t + r) % 2 == 1) {
                    DecoderOutputFrame out;
                    for (size_t i = 0; i < s.accessUnits.size() / 2; ++i)
                        v.decode(s.accessUnits[i].data(), (int)s.accessUnits[i].size(), &out);
                }
                if (init == 1 && v.contextDevice() != 0 && v.contextDevice() != 1)
                    why += " device " + std::to_string(v.contextDevice());
                if (!why.empty()) {
                    std::lock_guard<std::mutex> lock(mutex);
                    failures.push_back("thread " + std::to_string(t) + " round " + std::to_string(r) + ": " + why);
                }
            }
        });
    }
    for (std::thread &t : pool) t.join();
    for (const std::string &f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(threads * rounds, calls.since("cuDevicePrimaryCtxRetain"));
    EXPECT_EQ(threads * rounds, calls.since("cuDevicePrimaryCtxRelease"));
    EXPECT_EQ(0, calls.since("cuCtxCreate_v2"));
    expectNothingLeft(before);
}

}  // namespace
