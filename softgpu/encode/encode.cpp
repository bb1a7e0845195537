// The NVENC side of the software driver: the version query, the function
// list, encode sessions on CUDA contexts and the questions a client asks an
// encoder before it configures one (which codecs, which capabilities).
//
// There is no encoder engine behind it. InitializeEncoder is refused with
// NV_ENC_ERR_UNIMPLEMENTED and says so through GetLastErrorString, and every
// slot that needs an initialised encoder answers
// NV_ENC_ERR_ENCODER_NOT_INITIALIZED: a client learns exactly what a probe
// needs (is there an encoder, does it do H.264) and goes no further.
//
// A board configured with "encoder": false has the library all the same, as
// NVIDIA installs it for every board, and opening a session on it fails with
// NV_ENC_ERR_UNSUPPORTED_DEVICE.
#include <cstring>
#include <string>

#include "cuda/dispatch.h"
#include "cuda/internal.h"

namespace {

// NVENCSTATUS values.
enum : int {
    kSuccess = 0,
    kUnsupportedDevice = 2,
    kInvalidEncoderDevice = 3,
    kInvalidDevice = 4,
    kInvalidPtr = 6,
    kInvalidParam = 8,
    kEncoderNotInitialized = 11,
    kUnsupportedParam = 12,
    kInvalidVersion = 15,
    kUnimplemented = 22,
};

#define SG_NVENC_ENTER(name)                                                         \
    do {                                                                             \
        CUresult sgFault_;                                                           \
        if (::sg::enter(::sg::kEp_##name, &sgFault_)) return (int)sgFault_;          \
    } while (0)

struct Guid {
    uint32_t data1;
    uint16_t data2, data3;
    uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16, "GUID layout");

bool sameGuid(const Guid &a, const Guid &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

const Guid kH264 = {0x6BC82762, 0x4E63, 0x4CA4, {0xAA, 0x85, 0x1E, 0x50, 0xF3, 0x21, 0xF6, 0xBF}};
const Guid kHevc = {0x790CDC88, 0x4522, 0x4D7B, {0x94, 0x25, 0xBD, 0xA9, 0x97, 0x5F, 0x76, 0x03}};

// ---- records --------------------------------------------------------------

// Version words: api version (major | minor << 24) | (n << 16) | (7 << 28);
// some records also set bit 31.
uint32_t maxVersion() { return sg::config()->nvencVersion; }

bool apiVersionOk(uint32_t api) {
    uint32_t major = api & 0xffffu, minor = (api >> 24) & 0xfu;
    if ((api & 0xf0ff0000u) != 0 || major == 0) return false;
    return ((major << 4) | minor) <= maxVersion();
}

// structNumber < 0: any.
bool recordVersionOk(uint32_t version, int structNumber) {
    if (((version >> 28) & 7u) != 7u) return false;
    if (structNumber >= 0 && ((version >> 16) & 0xffu) != (uint32_t)structNumber) return false;
    return apiVersionOk(version & 0x0f00ffffu);
}

uint32_t versionWord(const void *record) {
    uint32_t v;
    std::memcpy(&v, record, sizeof v);
    return v;
}

struct OpenSessionParams {
    uint32_t version;
    uint32_t deviceType;  // DirectX 0, CUDA 1, OpenGL 2
    void *device;
    void *reserved;
    uint32_t apiVersion;
    uint32_t reserved1[253];
    void *reserved2[64];
};
static_assert(offsetof(OpenSessionParams, device) == 8, "device");
static_assert(offsetof(OpenSessionParams, apiVersion) == 8 + 2 * sizeof(void *), "apiVersion");

struct CapsParam {
    uint32_t version;
    uint32_t capsToQuery;
    uint32_t reserved[62];
};

// ---- sessions ---------------------------------------------------------------

struct Session {
    CUcontext context = nullptr;
    int device = 0;
    bool hevc = false;  // the device's encoder does HEVC as well as H.264
    std::mutex mutex;
    std::string lastError;
};

sg::Registry<Session> &sessions() {
    static sg::Registry<Session> registry(sg::kEncoderHandle);
    return registry;
}

std::shared_ptr<Session> findSession(void *encoder) {
    return encoder ? sessions().find(reinterpret_cast<uintptr_t>(encoder)) : nullptr;
}

void setLastError(Session &s, const char *text) {
    std::lock_guard<std::mutex> guard(s.mutex);
    s.lastError = text;
}

// The codecs of a session's encoder, in the order GetEncodeGUIDs gives them.
int codecCount(const Session &s) { return s.hevc ? 2 : 1; }
const Guid &codecAt(int i) { return i == 0 ? kH264 : kHevc; }
bool supportsCodec(const Session &s, const Guid &g) { return sameGuid(g, kH264) || (s.hevc && sameGuid(g, kHevc)); }

// ---- the slots ---------------------------------------------------------------

int CUDAAPI openEncodeSessionEx(OpenSessionParams *params, void **encoder) {
    SG_NVENC_ENTER(nvEncOpenEncodeSessionEx);
    if (!params || !encoder) return kInvalidPtr;
    if (!recordVersionOk(params->version, 1) || !apiVersionOk(params->apiVersion)) return kInvalidVersion;
    // Only CUDA devices here: the software driver has no Direct3D or OpenGL.
    if (params->deviceType != 1) return params->deviceType <= 2 ? kUnsupportedDevice : kInvalidParam;
    std::shared_ptr<sg::Context> ctx = sg::findContext(static_cast<CUcontext>(params->device));
    if (!ctx) return kInvalidDevice;
    sg::DeviceConfig device;
    if (!sg::deviceConfig(ctx->device, &device)) return kInvalidDevice;
    // A board without an encoder engine, as NVIDIA's driver answers for it.
    if (!device.encoder) return kUnsupportedDevice;
    auto s = std::make_shared<Session>();
    s->context = ctx->handle;
    s->device = ctx->device;
    // HEVC encoding came with the second Maxwell generation (5.2).
    s->hevc = device.major > 5 || (device.major == 5 && device.minor >= 2);
    *encoder = reinterpret_cast<void *>(sessions().add(s));
    sg::counters().encodeSessions.fetch_add(1);
    return kSuccess;
}

int CUDAAPI destroyEncoder(void *encoder) {
    SG_NVENC_ENTER(nvEncDestroyEncoder);
    if (!encoder) return kInvalidPtr;
    if (!sessions().remove(reinterpret_cast<uintptr_t>(encoder))) return kInvalidEncoderDevice;
    sg::counters().encodeSessions.fetch_sub(1);
    return kSuccess;
}

int CUDAAPI getEncodeGUIDCount(void *encoder, uint32_t *count) {
    SG_NVENC_ENTER(nvEncGetEncodeGUIDCount);
    auto s = findSession(encoder);
    if (!s) return kInvalidEncoderDevice;
    if (!count) return kInvalidPtr;
    *count = (uint32_t)codecCount(*s);
    return kSuccess;
}

int CUDAAPI getEncodeGUIDs(void *encoder, Guid *guids, uint32_t capacity, uint32_t *count) {
    SG_NVENC_ENTER(nvEncGetEncodeGUIDs);
    auto s = findSession(encoder);
    if (!s) return kInvalidEncoderDevice;
    if (!guids || !count) return kInvalidPtr;
    uint32_t n = 0;
    for (; n < capacity && (int)n < codecCount(*s); ++n) guids[n] = codecAt((int)n);
    *count = n;
    return kSuccess;
}

// Capabilities as a GeForce GTX 1080 (Pascal) reports them: those that a
// client (ffmpeg's nvenc) checks before it configures an encoder. The others
// are refused as not modelled, so that a client relying on one shows here.
enum Caps : uint32_t {
    kCapsNumMaxBframes = 0,
    kCapsSupportFieldEncoding = 2,
    kCapsSupportCabac = 7,
    kCapsLevelMax = 13,
    kCapsLevelMin = 14,
    kCapsWidthMax = 16,
    kCapsHeightMax = 17,
    kCapsSupportDynBitrateChange = 20,
    kCapsSupportConstrainedEncoding = 24,
    kCapsSupportIntraRefresh = 25,
    kCapsAsyncEncodeSupport = 30,
    kCapsSupportYuv444Encode = 33,
    kCapsSupportLosslessEncode = 34,
    kCapsSupportLookahead = 37,
    kCapsSupportTemporalAq = 38,
    kCapsSupport10bitEncode = 39,
    kCapsSupportWeightedPrediction = 41,
    kCapsSupportBframeRefMode = 43,
    kCapsWidthMin = 45,
    kCapsHeightMin = 46,
    kCapsSupportMultipleRefFrames = 47,
    kCapsNumEncoderEngines = 49,
    kCapsSingleSliceIntraRefresh = 50,
    kCapsCount = 51,  // NV_ENC_CAPS_EXPOSED_COUNT of interface 12.1
};

bool capValue(uint32_t cap, bool h264, int *value) {
    switch (cap) {
    case kCapsNumMaxBframes: *value = h264 ? 4 : 0; return true;
    case kCapsSupportFieldEncoding: *value = h264 ? 1 : 0; return true;
    case kCapsSupportCabac: *value = h264 ? 1 : 0; return true;
    case kCapsLevelMax: *value = h264 ? 51 : 186; return true;  // level 5.1 / 6.2 (level × 30)
    case kCapsLevelMin: *value = h264 ? 10 : 30; return true;   // level 1
    case kCapsWidthMax: *value = h264 ? 4096 : 8192; return true;
    case kCapsHeightMax: *value = h264 ? 4096 : 8192; return true;
#if defined(_WIN32)
    case kCapsAsyncEncodeSupport: *value = 1; return true;  // completion events are a Windows feature
#else
    case kCapsAsyncEncodeSupport: *value = 0; return true;
#endif
    case kCapsSupportYuv444Encode: *value = 1; return true;
    case kCapsSupportLosslessEncode: *value = 1; return true;
    case kCapsSupportLookahead: *value = 1; return true;
    case kCapsSupportTemporalAq: *value = 1; return true;
    case kCapsSupport10bitEncode: *value = h264 ? 0 : 1; return true;
    case kCapsWidthMin: *value = h264 ? 145 : 129; return true;
    case kCapsHeightMin: *value = h264 ? 49 : 33; return true;
    case kCapsSupportDynBitrateChange: *value = 1; return true;
    case kCapsSupportConstrainedEncoding: *value = 1; return true;
    case kCapsSupportIntraRefresh: *value = 1; return true;
    case kCapsSupportWeightedPrediction: *value = 1; return true;
    // B-frames as references, several reference frames per list and
    // single-slice intra refresh came after Pascal.
    case kCapsSupportBframeRefMode: *value = 0; return true;
    case kCapsSupportMultipleRefFrames: *value = 0; return true;
    case kCapsSingleSliceIntraRefresh: *value = 0; return true;
    case kCapsNumEncoderEngines: *value = 2; return true;
    default: return false;
    }
}

int CUDAAPI getEncodeCaps(void *encoder, Guid codec, CapsParam *param, int *value) {
    SG_NVENC_ENTER(nvEncGetEncodeCaps);
    auto s = findSession(encoder);
    if (!s) return kInvalidEncoderDevice;
    if (!param || !value) return kInvalidPtr;
    if (!recordVersionOk(param->version, 1)) return kInvalidVersion;
    if (!supportsCodec(*s, codec)) return kInvalidParam;
    if (param->capsToQuery >= kCapsCount) return kInvalidParam;
    if (!capValue(param->capsToQuery, sameGuid(codec, kH264), value)) {
        std::string text = "softgpu: capability " + std::to_string(param->capsToQuery) +
                           " is not modelled by the software driver";
        setLastError(*s, text.c_str());
        return kUnimplemented;
    }
    return kSuccess;
}

// The software driver has no presets of its own: a preset's configuration
// comes back as the client prepared the record, which it then fills itself.
// The question is checked as a driver checks it.
int presetConfig(void *encoder, const Guid &codec, void *config) {
    auto s = findSession(encoder);
    if (!s) return kInvalidEncoderDevice;
    if (!config) return kInvalidPtr;
    if (!recordVersionOk(versionWord(config), -1)) return kInvalidVersion;
    if (!supportsCodec(*s, codec)) return kInvalidParam;
    return kSuccess;
}

int CUDAAPI getEncodePresetConfig(void *encoder, Guid codec, Guid preset, void *config) {
    SG_NVENC_ENTER(nvEncGetEncodePresetConfig);
    (void)preset;
    return presetConfig(encoder, codec, config);
}

int CUDAAPI getEncodePresetConfigEx(void *encoder, Guid codec, Guid preset, uint32_t tuning, void *config) {
    SG_NVENC_ENTER(nvEncGetEncodePresetConfigEx);
    (void)preset;
    if (tuning > 4) return kInvalidParam;  // undefined 0 ... lossless 4
    return presetConfig(encoder, codec, config);
}

const char kNoEngine[] =
    "softgpu: the software driver has no encoder engine: sessions open and answer queries, encoders are not initialised";

int CUDAAPI initializeEncoder(void *encoder, void *params) {
    SG_NVENC_ENTER(nvEncInitializeEncoder);
    auto s = findSession(encoder);
    if (!s) return kInvalidEncoderDevice;
    if (!params) return kInvalidPtr;
    if (!recordVersionOk(versionWord(params), -1)) return kInvalidVersion;
    // The codec follows the version word.
    Guid codec;
    std::memcpy(&codec, static_cast<const uint8_t *>(params) + 4, sizeof codec);
    if (!supportsCodec(*s, codec)) return kInvalidParam;
    setLastError(*s, kNoEngine);
    return kUnimplemented;
}

const char *CUDAAPI getLastErrorString(void *encoder) {
    CUresult fault;
    // A failure of this slot has nothing to return but an empty text.
    if (sg::enter(sg::kEp_nvEncGetLastErrorString, &fault)) return "";
    auto s = findSession(encoder);
    if (!s) return "softgpu: not an encode session";
    // The text lives with the session, which the client holds.
    std::lock_guard<std::mutex> guard(s->mutex);
    return s->lastError.c_str();
}

// Slots that need an initialised encoder: never, here. Their parameters are
// all word-sized but for GUIDs, which travel by value as four words on
// 32-bit Windows; on 64-bit targets the caller cleans the stack.
#define SG_NVENC_WORDS_4 uintptr_t
#define SG_NVENC_WORDS_8 uintptr_t, uintptr_t
#define SG_NVENC_WORDS_12 uintptr_t, uintptr_t, uintptr_t
#define SG_NVENC_WORDS_24 SG_NVENC_WORDS_12, SG_NVENC_WORDS_12
#define SG_NVENC_WORDS_32 SG_NVENC_WORDS_24, SG_NVENC_WORDS_8

#define SG_NVENC_NEEDS_ENCODER(name, bytes)                                            \
    int CUDAAPI name(SG_NVENC_WORDS_##bytes) {                                         \
        SG_NVENC_ENTER(name);                                                          \
        return kEncoderNotInitialized;                                                 \
    }
// Slots of the interface that the software driver does not offer at all.
#define SG_NVENC_UNIMPLEMENTED(name, bytes)                                            \
    int CUDAAPI name(SG_NVENC_WORDS_##bytes) {                                         \
        SG_NVENC_ENTER(name);                                                          \
        return kUnimplemented;                                                         \
    }

// The session without parameters record (before OpenEncodeSessionEx), the
// profile, input-format and preset lists.
SG_NVENC_UNIMPLEMENTED(nvEncOpenEncodeSession, 12)
SG_NVENC_UNIMPLEMENTED(nvEncGetEncodeProfileGUIDCount, 24)
SG_NVENC_UNIMPLEMENTED(nvEncGetEncodeProfileGUIDs, 32)
SG_NVENC_UNIMPLEMENTED(nvEncGetInputFormatCount, 24)
SG_NVENC_UNIMPLEMENTED(nvEncGetInputFormats, 32)
SG_NVENC_UNIMPLEMENTED(nvEncGetEncodePresetCount, 24)
SG_NVENC_UNIMPLEMENTED(nvEncGetEncodePresetGUIDs, 32)
SG_NVENC_NEEDS_ENCODER(nvEncCreateInputBuffer, 8)
SG_NVENC_NEEDS_ENCODER(nvEncDestroyInputBuffer, 8)
SG_NVENC_NEEDS_ENCODER(nvEncCreateBitstreamBuffer, 8)
SG_NVENC_NEEDS_ENCODER(nvEncDestroyBitstreamBuffer, 8)
SG_NVENC_NEEDS_ENCODER(nvEncEncodePicture, 8)
SG_NVENC_NEEDS_ENCODER(nvEncLockBitstream, 8)
SG_NVENC_NEEDS_ENCODER(nvEncUnlockBitstream, 8)
SG_NVENC_NEEDS_ENCODER(nvEncLockInputBuffer, 8)
SG_NVENC_NEEDS_ENCODER(nvEncUnlockInputBuffer, 8)
SG_NVENC_NEEDS_ENCODER(nvEncGetEncodeStats, 8)
SG_NVENC_NEEDS_ENCODER(nvEncGetSequenceParams, 8)
SG_NVENC_NEEDS_ENCODER(nvEncRegisterAsyncEvent, 8)
SG_NVENC_NEEDS_ENCODER(nvEncUnregisterAsyncEvent, 8)
SG_NVENC_NEEDS_ENCODER(nvEncMapInputResource, 8)
SG_NVENC_NEEDS_ENCODER(nvEncUnmapInputResource, 8)
SG_NVENC_NEEDS_ENCODER(nvEncInvalidateRefFrames, 12)
SG_NVENC_NEEDS_ENCODER(nvEncRegisterResource, 8)
SG_NVENC_NEEDS_ENCODER(nvEncUnregisterResource, 8)
SG_NVENC_NEEDS_ENCODER(nvEncReconfigureEncoder, 8)
SG_NVENC_NEEDS_ENCODER(nvEncCreateMVBuffer, 8)
SG_NVENC_NEEDS_ENCODER(nvEncDestroyMVBuffer, 8)
SG_NVENC_NEEDS_ENCODER(nvEncRunMotionEstimationOnly, 8)
SG_NVENC_NEEDS_ENCODER(nvEncSetIOCudaStreams, 12)
SG_NVENC_NEEDS_ENCODER(nvEncGetSequenceParamEx, 12)

// The function list in NVIDIA's slot order. RESERVED marks a slot that the
// record keeps empty.
#define SG_NVENC_SLOTS(SLOT, RESERVED)                                                 \
    SLOT(nvEncOpenEncodeSession)                                                       \
    SLOT(getEncodeGUIDCount)                                                           \
    SLOT(nvEncGetEncodeProfileGUIDCount)                                               \
    SLOT(nvEncGetEncodeProfileGUIDs)                                                   \
    SLOT(getEncodeGUIDs)                                                               \
    SLOT(nvEncGetInputFormatCount)                                                     \
    SLOT(nvEncGetInputFormats)                                                         \
    SLOT(getEncodeCaps)                                                                \
    SLOT(nvEncGetEncodePresetCount)                                                    \
    SLOT(nvEncGetEncodePresetGUIDs)                                                    \
    SLOT(getEncodePresetConfig)                                                        \
    SLOT(initializeEncoder)                                                            \
    SLOT(nvEncCreateInputBuffer)                                                       \
    SLOT(nvEncDestroyInputBuffer)                                                      \
    SLOT(nvEncCreateBitstreamBuffer)                                                   \
    SLOT(nvEncDestroyBitstreamBuffer)                                                  \
    SLOT(nvEncEncodePicture)                                                           \
    SLOT(nvEncLockBitstream)                                                           \
    SLOT(nvEncUnlockBitstream)                                                         \
    SLOT(nvEncLockInputBuffer)                                                         \
    SLOT(nvEncUnlockInputBuffer)                                                       \
    SLOT(nvEncGetEncodeStats)                                                          \
    SLOT(nvEncGetSequenceParams)                                                       \
    SLOT(nvEncRegisterAsyncEvent)                                                      \
    SLOT(nvEncUnregisterAsyncEvent)                                                    \
    SLOT(nvEncMapInputResource)                                                        \
    SLOT(nvEncUnmapInputResource)                                                      \
    SLOT(destroyEncoder)                                                               \
    SLOT(nvEncInvalidateRefFrames)                                                     \
    SLOT(openEncodeSessionEx)                                                          \
    SLOT(nvEncRegisterResource)                                                        \
    SLOT(nvEncUnregisterResource)                                                      \
    SLOT(nvEncReconfigureEncoder)                                                      \
    RESERVED()                                                                         \
    SLOT(nvEncCreateMVBuffer)                                                          \
    SLOT(nvEncDestroyMVBuffer)                                                         \
    SLOT(nvEncRunMotionEstimationOnly)                                                 \
    SLOT(getLastErrorString)                                                           \
    SLOT(nvEncSetIOCudaStreams)                                                        \
    SLOT(getEncodePresetConfigEx)                                                      \
    SLOT(nvEncGetSequenceParamEx)

// Version 2 of the record: two words, then 320 pointers.
const int kListPointers = 320;
const size_t kListSize = 2 * sizeof(uint32_t) + kListPointers * sizeof(void *);

void fillFunctionList(void *record) {
    void *slots[kListPointers] = {};
    int n = 0;
#define SG_SLOT(fn) slots[n++] = reinterpret_cast<void *>(&fn);
#define SG_RESERVED() slots[n++] = nullptr;
    SG_NVENC_SLOTS(SG_SLOT, SG_RESERVED)
#undef SG_SLOT
#undef SG_RESERVED
    std::memcpy(static_cast<uint8_t *>(record) + 2 * sizeof(uint32_t), slots, sizeof slots);
}

}  // namespace

static_assert(kListSize == (sizeof(void *) == 4 ? 1288 : 2568), "function list size");

extern "C" {

int CUDAAPI NvEncodeAPICreateInstance(void *functionList) {
    CUresult fault;
    if (sg::enter(sg::kEp_NvEncodeAPICreateInstance, &fault)) return (int)fault;
    if (!functionList) return kInvalidPtr;
    // Only version 2 of the record, of an interface this driver speaks.
    if (!recordVersionOk(versionWord(functionList), 2)) return kInvalidVersion;
    fillFunctionList(functionList);
    return kSuccess;
}

int CUDAAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t *version) {
    CUresult fault;
    if (sg::enter(sg::kEp_NvEncodeAPIGetMaxSupportedVersion, &fault)) return (int)fault;
    if (!version) return kInvalidPtr;
    *version = maxVersion();
    return kSuccess;
}

}  // extern "C"
