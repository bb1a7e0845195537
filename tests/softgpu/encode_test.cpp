// The NVENC library of the software driver, as an encoder probe and ffmpeg's
// nvenc use it: the version query, the function list in NVIDIA's slot order,
// encode sessions on CUDA contexts, the codec and capability questions, the
// refusal to initialise an encoder, boards without an encoder, and the
// accounts and faults of the slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drv.h"

using namespace drvtest;

namespace {

// The 4, 2, 2 and 8 byte members make 16 bytes without padding, which is why operator== may
// compare with memcmp.
struct Guid {
    uint32_t data1;
    uint16_t data2, data3;
    uint8_t data4[8];
};
const Guid kH264 = {0x6BC82762, 0x4E63, 0x4CA4, {0xAA, 0x85, 0x1E, 0x50, 0xF3, 0x21, 0xF6, 0xBF}};
const Guid kHevc = {0x790CDC88, 0x4522, 0x4D7B, {0x94, 0x25, 0xBD, 0xA9, 0x97, 0x5F, 0x76, 0x03}};
// Stands for a codec the driver does not know, and also serves as a filler value that shows
// whether an array element was overwritten.
const Guid kNoCodec = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
bool operator==(const Guid &a, const Guid &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// NVENCSTATUS values the tests expect.
enum {
    kSuccess = 0,
    kUnsupportedDevice = 2,
    kInvalidEncoderDevice = 3,
    kInvalidDevice = 4,
    kInvalidPtr = 6,
    kInvalidParam = 8,
    kOutOfMemory = 10,
    kEncoderNotInitialized = 11,
    kInvalidVersion = 15,
    kUnimplemented = 22,
};

// The major number sits in the low bits and the minor in the top byte: 11.1 gives 0x0100000B and
// 12.0 gives 0x0000000C.
uint32_t apiVersion(uint32_t major, uint32_t minor) { return major | (minor << 24); }
// Adds the record's own number from bit 16 and the tag 7 in the top four bits. Record 2 of
// interface 12.0 is 0x7002000C. The minor number shares the top byte with the tag, so it has to
// stay below 16.
uint32_t recordVersion(uint32_t api, uint32_t n) { return api | (n << 16) | (7u << 28); }
const uint32_t kApi = apiVersion(12, 0);

// Version 2 of the function list: two words, then 320 pointers.
struct FunctionList {
    uint32_t version;
    uint32_t reserved;
    void *slots[320];
};
// Slots by NVIDIA's order.
enum Slot {
    kOpenEncodeSession = 0,
    kGetEncodeGUIDCount = 1,
    kGetEncodeGUIDs = 4,
    kGetEncodeCaps = 7,
    kGetEncodePresetConfig = 10,
    kInitializeEncoder = 11,
    kCreateInputBuffer = 12,
    kEncodePicture = 16,
    kDestroyEncoder = 27,
    kOpenEncodeSessionEx = 29,
    kReservedSlot = 33,
    kGetLastErrorString = 37,
    kGetEncodePresetConfigEx = 39,
    kGetSequenceParamEx = 40,
    // One past the last named index, so it is a count and not a slot. Indices 0 to 40 less the
    // reserved 33 leave 40 entries to be filled.
    kNamedSlots = 41,
};

// Handed to the library as raw memory, so member order and sizes are the interface. With 8-byte
// pointers it takes 1552 bytes: 24 up to apiVersion, 4 for it, 1012 reserved, then 64 pointers.
struct OpenParams {
    uint32_t version;
    uint32_t deviceType;
    void *device;
    void *reserved;
    uint32_t apiVersion;
    uint32_t reserved1[253];
    void *reserved2[64];
};
// 64 words, 256 bytes in all; the reserved tail is part of the record's size and must stay.
struct CapsParam {
    uint32_t version;
    uint32_t capsToQuery;
    uint32_t reserved[62];
};

// Statuses come back as plain int, so they compare directly with the enumerators above. The GUIDs
// are passed by value, which makes the layout of Guid part of the calling convention.
typedef int(CUDAAPI *PFN_create)(FunctionList *);
typedef int(CUDAAPI *PFN_maxVersion)(uint32_t *);
typedef int(CUDAAPI *PFN_open)(OpenParams *, void **);
typedef int(CUDAAPI *PFN_guidCount)(void *, uint32_t *);
typedef int(CUDAAPI *PFN_guids)(void *, Guid *, uint32_t, uint32_t *);
typedef int(CUDAAPI *PFN_caps)(void *, Guid, CapsParam *, int *);
typedef int(CUDAAPI *PFN_presetEx)(void *, Guid, Guid, uint32_t, void *);
typedef int(CUDAAPI *PFN_init)(void *, void *);
// One shape for the slots that take a session and a single record, whatever that record is.
typedef int(CUDAAPI *PFN_withRecord)(void *, void *);
typedef int(CUDAAPI *PFN_destroy)(void *);
typedef const char *(CUDAAPI *PFN_lastError)(void *);

// Gives each test a freshly filled function list and an account snapshot to measure against. The
// tests call the library through slot(), except for the two exported functions, which are resolved
// by name.
class Encode : public ::testing::Test {
protected:
    void SetUp() override {
        // The fatal assertions matter: when SetUp fails, the test body is not run and cannot call
        // through a null pointer.
        ASSERT_TRUE(ok()) << missing();
        ASSERT_EQ(0, d.sg.configure(nullptr));
        void *lib = openLibrary(kEncodeName);
        ASSERT_NE(nullptr, lib);
        create = reinterpret_cast<PFN_create>(symbol(lib, "NvEncodeAPICreateInstance"));
        maxVersion = reinterpret_cast<PFN_maxVersion>(symbol(lib, "NvEncodeAPIGetMaxSupportedVersion"));
        ASSERT_TRUE(create && maxVersion);
        std::memset(&list, 0, sizeof list);
        // The version must be in place before the call, because the library refuses a record whose
        // version it does not recognise.
        list.version = recordVersion(kApi, 2);
        ASSERT_EQ(kSuccess, create(&list));
        // Taken last, so that sessionsOpen() counts only what the test itself opens or closes.
        before = accounts();
    }
    void TearDown() override {
        // The driver stays loaded for the whole process, so a configuration or fault left behind
        // would reach the next test.
        d.sg.configure(nullptr);
        d.sg.reset_faults();
    }

    // The cast checks nothing: Fn must be the signature that belongs to slot i.
    template <class Fn>
    Fn slot(int i) {
        return reinterpret_cast<Fn>(list.slots[i]);
    }
    // A request the driver accepts. It carries two versions, the tagged one of the record and the
    // bare one of the interface, and the tests spoil them separately.
    OpenParams params(CUcontext ctx) {
        OpenParams p;
        std::memset(&p, 0, sizeof p);
        p.version = recordVersion(kApi, 1);
        p.deviceType = 1;  // CUDA
        p.device = ctx;
        p.apiVersion = kApi;
        return p;
    }
    int open(CUcontext ctx, void **encoder) {
        OpenParams p = params(ctx);
        return slot<PFN_open>(kOpenEncodeSessionEx)(&p, encoder);
    }
    // Asks for the count, makes room for that many, then cuts the vector to the number actually
    // written, so a disagreement between the two calls shows in the size.
    std::vector<Guid> codecs(void *encoder) {
        uint32_t count = 0;
        EXPECT_EQ(kSuccess, slot<PFN_guidCount>(kGetEncodeGUIDCount)(encoder, &count));
        std::vector<Guid> out(count);
        uint32_t written = 0;
        EXPECT_EQ(kSuccess, slot<PFN_guids>(kGetEncodeGUIDs)(encoder, out.data(), count, &written));
        out.resize(written);
        return out;
    }
    // The record is valid here, so a refusal comes from the codec or the capability asked for. The
    // version check is tested with a record built by hand.
    int cap(void *encoder, const Guid &codec, uint32_t which, int *value) {
        CapsParam p;
        std::memset(&p, 0, sizeof p);
        p.version = recordVersion(kApi, 1);
        p.capsToQuery = which;
        return slot<PFN_caps>(kGetEncodeCaps)(encoder, codec, &p, value);
    }
    // A difference from the snapshot, so sessions that were open before the test do not count.
    int sessionsOpen() { return accounts().encodeSessions - before.encodeSessions; }

    const Driver &d = driver();
    PFN_create create = nullptr;
    PFN_maxVersion maxVersion = nullptr;
    FunctionList list;
    SoftgpuAccounts before;
};

TEST_F(Encode, TheHighestVersionIsTheConfiguredOne) {
    uint32_t version = 0;
    EXPECT_EQ(kSuccess, maxVersion(&version));
    // This call packs versions differently from apiVersion(): the major number is shifted by four
    // and the minor fills the low bits. 12.1 is 0xC1 and 11.0 is 0xB0.
    EXPECT_EQ((12u << 4) | 1u, version);
    // The new configuration has to show through the function pointer resolved in SetUp, without
    // loading the library again.
    ASSERT_EQ(0, d.sg.configure(R"({"nvenc_version": "11.0"})"));
    EXPECT_EQ(kSuccess, maxVersion(&version));
    EXPECT_EQ(11u << 4, version);
    EXPECT_EQ(kInvalidPtr, maxVersion(nullptr));
}

// The first loop compares two truth values, so it fails both for a named slot that is null and for
// the reserved slot when it is filled.
TEST_F(Encode, TheFunctionListIsFilledInNvidiasOrderForRecordsOfAVersionItSpeaks) {
    // Every named slot is there, the reserved one and the tail stay empty.
    for (int i = 0; i < kNamedSlots; ++i)
        EXPECT_EQ(i == kReservedSlot, list.slots[i] == nullptr) << "slot " << i;
    for (int i = kNamedSlots; i < 320; ++i) EXPECT_EQ(nullptr, list.slots[i]) << "slot " << i;
    // An older client's record is accepted too.
    FunctionList older;
    std::memset(&older, 0, sizeof older);
    older.version = recordVersion(apiVersion(11, 1), 2);
    EXPECT_EQ(kSuccess, create(&older));
    // The older record must receive the same function, not merely some non-null pointer.
    EXPECT_EQ(list.slots[kOpenEncodeSessionEx], older.slots[kOpenEncodeSessionEx]);

    // A record the driver does not know is left alone. The driver writes no
    // further than the record's end.
    struct {
        FunctionList list;
        unsigned char guard[64];
    } bad;
    // The default highest version is 12.1, as the version test shows, so 12.2 is the nearest one
    // that must be refused although its major number is known.
    const uint32_t badVersions[] = {
        0,                                        // not filled in
        recordVersion(kApi, 1),                   // the session record's number
        recordVersion(apiVersion(12, 2), 2),      // a newer interface than the driver's
        recordVersion(apiVersion(13, 0), 2),      //
        kApi | (2u << 16),                        // without the record tag
    };
    for (uint32_t v : badVersions) {
        std::memset(&bad, 0xA5, sizeof bad);
        bad.list.version = v;
        EXPECT_EQ(kInvalidVersion, create(&bad.list)) << std::hex << v;
        // The slots were filled with 0xA5, so a zero byte betrays a write: a cleared slot is all
        // zeros, and a 64-bit user-space address has zeros at its top.
        EXPECT_EQ(nullptr, std::memchr(bad.list.slots, 0, sizeof bad.list.slots)) << std::hex << v;
    }
    // Filled afresh for the accepted case. The guard lies directly behind the list, so a driver
    // that writes past 320 slots changes its bytes.
    std::memset(&bad, 0xA5, sizeof bad);
    bad.list.version = recordVersion(kApi, 2);
    EXPECT_EQ(kSuccess, create(&bad.list));
    for (unsigned char c : bad.guard) EXPECT_EQ(0xA5, c);
    EXPECT_EQ(kInvalidPtr, create(nullptr));
}

TEST_F(Encode, ASessionOnACudaContextAnswersForH264AndHevcAndGoesWithDestroy) {
    ScopedContext c;
    ASSERT_NE(nullptr, c.ctx);
    void *encoder = nullptr;
    ASSERT_EQ(kSuccess, open(c.ctx, &encoder));
    ASSERT_NE(nullptr, encoder);
    EXPECT_EQ(1, sessionsOpen());

    std::vector<Guid> all = codecs(encoder);
    ASSERT_EQ(2u, all.size());
    // The order counts: H.264 comes first, which the request for a single GUID below relies on.
    EXPECT_TRUE(all[0] == kH264);
    EXPECT_TRUE(all[1] == kHevc);
    // Room for one: one is written, and the count says so.
    Guid one[2] = {kNoCodec, kNoCodec};
    // Starts at a value that no right answer has, so a count the driver failed to write would be
    // noticed.
    uint32_t written = 9;
    // The array holds two but the call is told one, so the second element keeps its filler unless
    // the driver ignores the limit.
    EXPECT_EQ(kSuccess, slot<PFN_guids>(kGetEncodeGUIDs)(encoder, one, 1, &written));
    EXPECT_EQ(1u, written);
    EXPECT_TRUE(one[0] == kH264);
    EXPECT_TRUE(one[1] == kNoCodec);
    EXPECT_EQ(kInvalidPtr, slot<PFN_guids>(kGetEncodeGUIDs)(encoder, nullptr, 2, &written));
    EXPECT_EQ(kInvalidPtr, slot<PFN_guidCount>(kGetEncodeGUIDCount)(encoder, nullptr));

    EXPECT_EQ(kSuccess, slot<PFN_destroy>(kDestroyEncoder)(encoder));
    EXPECT_EQ(0, sessionsOpen());
    // A destroyed session is gone for every slot.
    uint32_t count = 0;
    // The old handle is passed on purpose. The driver has to recognise it as no longer valid and
    // answer with a status, as it must for a context handle.
    EXPECT_EQ(kInvalidEncoderDevice, slot<PFN_destroy>(kDestroyEncoder)(encoder));
    EXPECT_EQ(kInvalidEncoderDevice, slot<PFN_guidCount>(kGetEncodeGUIDCount)(encoder, &count));
    EXPECT_EQ(kInvalidEncoderDevice, slot<PFN_destroy>(kDestroyEncoder)(c.ctx));  // a context is no session
}

TEST_F(Encode, OpeningASessionChecksItsRecordAndDevice) {
    ScopedContext c;
    CUcontext gone = nullptr;
    // Created and destroyed at once to get a handle that was real but no longer is, a different
    // case from the null device in the table.
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&gone, 0, 0));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(gone));
    // Each row spoils one field of an otherwise valid request, so the status can only come from
    // that field. The lambdas capture nothing, as conversion to a plain function pointer requires,
    // and so get the destroyed context as an argument.
    struct {
        const char *what;
        void (*change)(OpenParams *, CUcontext gone);
        int result;
    } cases[] = {
        {"record version 2", [](OpenParams *p, CUcontext) { p->version = recordVersion(kApi, 2); }, kInvalidVersion},
        {"newer record", [](OpenParams *p, CUcontext) { p->version = recordVersion(apiVersion(13, 0), 1); },
         kInvalidVersion},
        {"newer interface", [](OpenParams *p, CUcontext) { p->apiVersion = apiVersion(12, 9); }, kInvalidVersion},
        {"no interface", [](OpenParams *p, CUcontext) { p->apiVersion = 0; }, kInvalidVersion},
        {"DirectX device", [](OpenParams *p, CUcontext) { p->deviceType = 0; }, kUnsupportedDevice},
        {"OpenGL device", [](OpenParams *p, CUcontext) { p->deviceType = 2; }, kUnsupportedDevice},
        {"no such device type", [](OpenParams *p, CUcontext) { p->deviceType = 7; }, kInvalidParam},
        {"destroyed context", [](OpenParams *p, CUcontext g) { p->device = g; }, kInvalidDevice},
        {"no context", [](OpenParams *p, CUcontext) { p->device = nullptr; }, kInvalidDevice},
    };
    for (auto &k : cases) {
        OpenParams p = params(c.ctx);
        k.change(&p, gone);
        void *encoder = nullptr;
        EXPECT_EQ(k.result, slot<PFN_open>(kOpenEncodeSessionEx)(&p, &encoder)) << k.what;
        // A refused open must not hand out a session.
        EXPECT_EQ(nullptr, encoder) << k.what;
    }
    OpenParams p = params(c.ctx);
    void *encoder = nullptr;
    EXPECT_EQ(kInvalidPtr, slot<PFN_open>(kOpenEncodeSessionEx)(nullptr, &encoder));
    EXPECT_EQ(kInvalidPtr, slot<PFN_open>(kOpenEncodeSessionEx)(&p, nullptr));
    // After all the refusals nothing may remain open, so a session counted before its checks would
    // be caught here.
    EXPECT_EQ(0, sessionsOpen());
}

TEST_F(Encode, BoardsWithoutAnEncoderRefuseSessionsAndOlderOnesEncodeH264Only) {
    // Device 0 says outright that it has no encoder. Device 1 leaves the key out and still opens a
    // session, so an encoder is the default.
    ASSERT_EQ(0, d.sg.configure(R"json({"devices": [
        {"name": "NVIDIA GeForce GT 710 (softgpu)", "major": 3, "minor": 5, "encoder": false},
        {"name": "NVIDIA GeForce GTX 750 Ti (softgpu)", "major": 5, "minor": 0}]})json"));
    CUcontext small = nullptr, maxwell = nullptr;
    // The last argument is the device number. ScopedContext takes device 0, so the contexts here
    // are made and destroyed by hand.
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&small, 0, 0));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&maxwell, 0, 1));
    void *encoder = nullptr;
    // The context itself is valid, so the refusal comes from the board. It is the same status as
    // for an unsupported device type.
    EXPECT_EQ(kUnsupportedDevice, open(small, &encoder));
    EXPECT_EQ(nullptr, encoder);
    EXPECT_EQ(0, sessionsOpen());

    ASSERT_EQ(kSuccess, open(maxwell, &encoder));
    std::vector<Guid> all = codecs(encoder);
    ASSERT_EQ(1u, all.size());
    EXPECT_TRUE(all[0] == kH264);
    int value = -1;
    // Capability 16 is answered for HEVC on the default board, so here it is the codec that is
    // refused.
    EXPECT_EQ(kInvalidParam, cap(encoder, kHevc, 16, &value));
    EXPECT_EQ(kSuccess, slot<PFN_destroy>(kDestroyEncoder)(encoder));
    d.cuCtxDestroy(maxwell);
    d.cuCtxDestroy(small);
}

TEST_F(Encode, CapabilitiesAreThoseOfAPascalBoard) {
    ScopedContext c;
    void *encoder = nullptr;
    ASSERT_EQ(kSuccess, open(c.ctx, &encoder));
    // Each row gives the answer per codec for one capability number. Number 16, for example, must
    // give 4096 for H.264 and 8192 for HEVC.
    struct {
        uint32_t cap;
        int h264, hevc;
    } want[] = {
        {0, 4, 0},          // B-frames
        {16, 4096, 8192},   // width
        {17, 4096, 8192},   // height
        {39, 0, 1},         // 10-bit
        {45, 145, 129},     // least width
        {46, 49, 33},       // least height
        {43, 0, 0},         // B-frames as references: later boards
    };
    for (auto &w : want) {
        // No row expects -1, so an H.264 answer that was never written cannot pass.
        int value = -1;
        EXPECT_EQ(kSuccess, cap(encoder, kH264, w.cap, &value)) << w.cap;
        EXPECT_EQ(w.h264, value) << "H.264 cap " << w.cap;
        EXPECT_EQ(kSuccess, cap(encoder, kHevc, w.cap, &value)) << w.cap;
        EXPECT_EQ(w.hevc, value) << "HEVC cap " << w.cap;
    }
    int value = -1;
    // Not modelled, and not a capability at all.
    EXPECT_EQ(kUnimplemented, cap(encoder, kH264, 1, &value));
    // Read straight after the failing call, since the text describes the latest error. It must
    // name the capability that was asked for.
    EXPECT_NE(std::string::npos, std::string(slot<PFN_lastError>(kGetLastErrorString)(encoder)).find("capability 1"));
    EXPECT_EQ(kInvalidParam, cap(encoder, kH264, 51, &value));
    EXPECT_EQ(kInvalidParam, cap(encoder, kNoCodec, 16, &value));
    CapsParam p;
    std::memset(&p, 0, sizeof p);
    // The version is left at zero while the capability is a good one, so only the version can be
    // the cause of the refusal.
    p.capsToQuery = 16;
    EXPECT_EQ(kInvalidVersion, slot<PFN_caps>(kGetEncodeCaps)(encoder, kH264, &p, &value));
    EXPECT_EQ(kSuccess, slot<PFN_destroy>(kDestroyEncoder)(encoder));
}

TEST_F(Encode, InitialisingAnEncoderIsRefusedAndSaysWhy) {
    ScopedContext c;
    void *encoder = nullptr;
    ASSERT_EQ(kSuccess, open(c.ctx, &encoder));
    // The preset is answered (the client fills the configuration), so that a
    // client gets as far as initialising.
    std::vector<uint32_t> preset(4096, 0);
    // This record also needs bit 31, which recordVersion() does not set: number 4 of interface
    // 12.0 becomes 0xF004000C. The buffer is 16384 bytes, to give the driver room to write.
    preset[0] = recordVersion(kApi, 4) | (1u << 31);
    // kNoCodec stands in the preset's place here and is accepted. The next call has it in the
    // codec's place, where it is refused.
    EXPECT_EQ(kSuccess, slot<PFN_presetEx>(kGetEncodePresetConfigEx)(encoder, kH264, kNoCodec, 1, preset.data()));
    EXPECT_EQ(kInvalidParam, slot<PFN_presetEx>(kGetEncodePresetConfigEx)(encoder, kNoCodec, kNoCodec, 1, preset.data()));
    // Only the tuning number differs from the accepted call: 1 is taken and 5 is not.
    EXPECT_EQ(kInvalidParam, slot<PFN_presetEx>(kGetEncodePresetConfigEx)(encoder, kH264, kNoCodec, 5, preset.data()));

    // The initialisation record: its version, then the codec.
    std::vector<uint32_t> init(1024, 0);
    init[0] = recordVersion(kApi, 5) | (1u << 31);
    // The GUID's 16 bytes fill init[1] to init[4], right behind the version word.
    std::memcpy(&init[1], &kH264, sizeof kH264);
    // A well-formed request for a known codec gets as far as the missing engine. The null record
    // and the unknown codec below must fail with their own statuses instead.
    EXPECT_EQ(kUnimplemented, slot<PFN_init>(kInitializeEncoder)(encoder, init.data()));
    std::string why = slot<PFN_lastError>(kGetLastErrorString)(encoder);
    EXPECT_NE(std::string::npos, why.find("no encoder engine")) << why;
    EXPECT_EQ(kInvalidPtr, slot<PFN_init>(kInitializeEncoder)(encoder, nullptr));
    std::memcpy(&init[1], &kNoCodec, sizeof kNoCodec);
    EXPECT_EQ(kInvalidParam, slot<PFN_init>(kInitializeEncoder)(encoder, init.data()));
    // What needs an initialised encoder says that it has none.
    std::vector<uint32_t> record(256, 0);
    // The record is all zeros, version included, yet the answer concerns the encoder, so that
    // check has to come before any look at the record.
    EXPECT_EQ(kEncoderNotInitialized, slot<PFN_withRecord>(kCreateInputBuffer)(encoder, record.data()));
    EXPECT_EQ(kEncoderNotInitialized, slot<PFN_withRecord>(kEncodePicture)(encoder, record.data()));
    // The session without a parameter record is not offered.
    typedef int(CUDAAPI * PFN_openOld)(void *, uint32_t, void **);
    void *old = nullptr;
    EXPECT_EQ(kUnimplemented, slot<PFN_openOld>(kOpenEncodeSession)(c.ctx, 1, &old));
    EXPECT_EQ(kSuccess, slot<PFN_destroy>(kDestroyEncoder)(encoder));
    // Failed initialisation leaves the session open until it is destroyed, and destroying it must
    // still bring the count back.
    EXPECT_EQ(0, sessionsOpen());
}

TEST_F(Encode, SlotsAreCountedAndTakeFaultsByName) {
    ScopedContext c;
    d.sg.reset_calls();
    // The last two numbers are how many calls to let through and how many then to fail. With 1 and
    // 1 the first open works and the second gets the fault.
    ASSERT_EQ(0, d.sg.set_fault("nvEncOpenEncodeSessionEx", kOutOfMemory, 1, 1));
    // With 0 and 1 the very next call fails. It is set after SetUp has made its own call, so the
    // fault waits for the one below.
    ASSERT_EQ(0, d.sg.set_fault("NvEncodeAPICreateInstance", kInvalidParam, 0, 1));
    void *first = nullptr, *second = nullptr;
    EXPECT_EQ(kSuccess, open(c.ctx, &first));
    EXPECT_EQ(kOutOfMemory, open(c.ctx, &second));  // the second call fails
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(1, sessionsOpen());
    EXPECT_EQ(kSuccess, slot<PFN_destroy>(kDestroyEncoder)(first));
    // The failed open is counted as well: a call counts when it is made, not when it succeeds.
    EXPECT_EQ(2, d.sg.calls("nvEncOpenEncodeSessionEx"));
    EXPECT_EQ(1, d.sg.calls("nvEncDestroyEncoder"));
    EXPECT_EQ(0, d.sg.calls("nvEncGetEncodeGUIDs"));
    FunctionList again;
    std::memset(&again, 0, sizeof again);
    again.version = recordVersion(kApi, 2);
    EXPECT_EQ(kInvalidParam, create(&again));
    EXPECT_EQ(nullptr, again.slots[kOpenEncodeSessionEx]);  // a failed call fills nothing
    // The single fault is used up, so the same record, its version still in place, is now filled.
    EXPECT_EQ(kSuccess, create(&again));
}

}  // namespace
