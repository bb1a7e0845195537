// The entry points of later drivers that independent clients (ffmpeg's cuvid
// decoder and its CUDA frames) call: result names, primary contexts, decoder
// capabilities, decode status (with "decode_errors"), reconfiguration, the
// display area and target of a decoder, two-dimensional copies, stream
// synchronisation, and the sequence callback's answer as a surface count.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <functional>
#include <thread>

#include "driver.h"
#include "drv.h"
#include "hevc/record.h"
#include "backends/pattern.h"
#include "decoder/records.h"
#include "moreentries.h"
#include "session.h"

using namespace drvtest;

namespace {

// Holds the two tables of entry points that the tests call, d and l, and brackets each test: SetUp
// demands that the entry points are bound and chooses the pattern backend, TearDown drops the
// configuration and then asks for live objects. A test must therefore free or destroy whatever it
// makes before it ends, or it fails in TearDown even when its own checks passed.
class Later_ : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion here makes gtest skip the test body, so no test goes on to call an
        // entry point through a null pointer.
        ASSERT_TRUE(ok()) << "unbound: " << missing();
        const More &l = more();
        ASSERT_TRUE(l.cuGetErrorName && l.cuGetErrorString && l.cuDevicePrimaryCtxRetain &&
                    l.cuDevicePrimaryCtxRelease && l.cuDevicePrimaryCtxReset && l.cuDevicePrimaryCtxSetFlags &&
                    l.cuDevicePrimaryCtxGetState && l.cuMemcpy2D && l.cuMemcpy2DAsync && l.cuStreamSynchronize &&
                    l.cuvidGetDecoderCaps && l.cuvidGetDecodeStatus && l.cuvidReconfigureDecoder);
        // Tests that need another setup call configure again in their body. They name the backend
        // again there, because the expected pictures are painted with the pattern functions.
        ASSERT_EQ(0, d.sg.configure(R"({"backend": "pattern"})"));
    }
    void TearDown() override {
        d.sg.configure(nullptr);
        // An empty text means that nothing is left alive. A context, allocation, decoder or lock
        // that a test forgets shows up here rather than in the test that runs next.
        EXPECT_EQ("", testdriver::liveObjects(accounts()));
    }
    const Driver &d = driver();
    const More &l = more();
};

using Names = Later_;
using PrimaryContexts = Later_;
using DecoderCaps = Later_;
using Copies2D = Later_;

// ---- result names ---------------------------------------------------------

TEST_F(Names, EveryKnownResultHasANameAndATextAndAnUnknownOneNeither) {
    struct {
        int code;
        const char *name;
    } cases[] = {{0, "CUDA_SUCCESS"},
                 {1, "CUDA_ERROR_INVALID_VALUE"},
                 {201, "CUDA_ERROR_INVALID_CONTEXT"},
                 {400, "CUDA_ERROR_INVALID_HANDLE"},
                 {708, "CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE"},
                 {801, "CUDA_ERROR_NOT_SUPPORTED"},
                 {999, "CUDA_ERROR_UNKNOWN"}};
    for (auto &c : cases) {
        // Both start as null, so a call that reports success without writing its output is caught.
        // The ASSERT on text below also keeps text[0] from reading through null.
        const char *name = nullptr, *text = nullptr;
        EXPECT_EQ(CUDA_SUCCESS, l.cuGetErrorName((CUresult)c.code, &name)) << c.code;
        EXPECT_STREQ(c.name, name) << c.code;
        EXPECT_EQ(CUDA_SUCCESS, l.cuGetErrorString((CUresult)c.code, &text)) << c.code;
        ASSERT_NE(nullptr, text) << c.code;
        EXPECT_NE('\0', text[0]) << c.code;
    }
    // The pointer starts out non-null on purpose: the null seen afterwards can then only come from
    // the call, which must clear its output even when it refuses the code.
    const char *p = "stale";
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuGetErrorName((CUresult)12345, &p));
    EXPECT_EQ(nullptr, p);
    p = "stale";
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuGetErrorString((CUresult)-1, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuGetErrorName(CUDA_SUCCESS, nullptr));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuGetErrorString(CUDA_SUCCESS, nullptr));
}

// ---- primary contexts -----------------------------------------------------

TEST_F(PrimaryContexts, RetainedAndReleasedByCountNeverMadeCurrentNorDestroyed) {
    // 99 is not an expected answer for either value, so the 0 and 0 below prove that the call
    // wrote both.
    unsigned flags = 99;
    int active = 99;
    ASSERT_EQ(CUDA_SUCCESS, l.cuDevicePrimaryCtxGetState(0, &flags, &active));
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(0, active);
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuDevicePrimaryCtxSetFlags(0, 3));  // no such scheduling
    // Flags can be set while the context is inactive, and they are kept for the first retain. Once
    // it is active the same entry point answers PRIMARY_CONTEXT_ACTIVE, as checked further down,
    // so this has to come before the retains.
    ASSERT_EQ(CUDA_SUCCESS, l.cuDevicePrimaryCtxSetFlags(0, CU_CTX_SCHED_BLOCKING_SYNC));

    CUcontext a = nullptr, b = nullptr, current = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, l.cuDevicePrimaryCtxRetain(&a, 0));
    ASSERT_EQ(CUDA_SUCCESS, l.cuDevicePrimaryCtxRetain(&b, 0));
    EXPECT_EQ(a, b);  // one per device
    // Two retains count as one context in the accounts. The retain count is seen only through the
    // releases: the first leaves 1 context, the second leaves 0.
    EXPECT_EQ(1, accounts().contexts);
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxGetCurrent(&current));
    EXPECT_EQ(nullptr, current);  // retaining does not make it current
    ASSERT_EQ(CUDA_SUCCESS, l.cuDevicePrimaryCtxGetState(0, &flags, &active));
    EXPECT_EQ((unsigned)CU_CTX_SCHED_BLOCKING_SYNC, flags);
    EXPECT_EQ(1, active);
    EXPECT_EQ(CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE, l.cuDevicePrimaryCtxSetFlags(0, 0));
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, d.cuCtxDestroy(a));  // it belongs to its retains

    // It works as any context, and what it holds goes with its last release.
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(a));
    // This allocation is deliberately not freed by the test. The last release has to take it
    // along, or the live object check in TearDown would report it.
    CUdeviceptr memory = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAlloc(&memory, 4096));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    ASSERT_EQ(CUDA_SUCCESS, l.cuDevicePrimaryCtxRelease(0));
    EXPECT_EQ(1, accounts().contexts);
    ASSERT_EQ(CUDA_SUCCESS, l.cuDevicePrimaryCtxRelease(0));
    EXPECT_EQ(0, accounts().contexts);
    // The handle is dead after the last release, although a still holds its value.
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, d.cuCtxPushCurrent(a));
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, l.cuDevicePrimaryCtxRelease(0));  // not retained
    ASSERT_EQ(CUDA_SUCCESS, l.cuDevicePrimaryCtxGetState(0, &flags, &active));
    EXPECT_EQ(0, active);

    // A reset ends it whatever its count, and forgets the flags.
    ASSERT_EQ(CUDA_SUCCESS, l.cuDevicePrimaryCtxRetain(&a, 0));
    // The count stands at two here, so a reset that merely gave back one retain would leave a
    // context in the accounts. Both retains are gone after it, and no release follows.
    ASSERT_EQ(CUDA_SUCCESS, l.cuDevicePrimaryCtxRetain(&a, 0));
    ASSERT_EQ(CUDA_SUCCESS, l.cuDevicePrimaryCtxReset(0));
    EXPECT_EQ(0, accounts().contexts);
    ASSERT_EQ(CUDA_SUCCESS, l.cuDevicePrimaryCtxGetState(0, &flags, &active));
    // The blocking flag set at the start of the test is gone, which the state after the last
    // release did not check.
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(0, active);

    // Ordinal 7 names no device in this configuration. The null outputs further down are tried on
    // device 0, so there the pointer is the sole reason for the refusal.
    EXPECT_EQ(CUDA_ERROR_INVALID_DEVICE, l.cuDevicePrimaryCtxRetain(&a, 7));
    EXPECT_EQ(CUDA_ERROR_INVALID_DEVICE, l.cuDevicePrimaryCtxRelease(7));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuDevicePrimaryCtxRetain(nullptr, 0));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuDevicePrimaryCtxGetState(0, nullptr, &active));
}

TEST_F(PrimaryContexts, AnExclusiveDeviceTakesNoPrimaryContextBesideAnother) {
    // The exclusion is tried in both directions: an ordinary context keeps the primary one out,
    // and after it is destroyed the retained primary context keeps an ordinary one out. Both
    // refusals say INVALID_DEVICE, not INVALID_CONTEXT.
    ASSERT_EQ(0, d.sg.configure(R"({"backend": "pattern", "devices": [{"compute_mode": 1}]})"));
    CUcontext own = nullptr, primary = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&own, 0, 0));
    EXPECT_EQ(CUDA_ERROR_INVALID_DEVICE, l.cuDevicePrimaryCtxRetain(&primary, 0));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxDestroy(own));
    ASSERT_EQ(CUDA_SUCCESS, l.cuDevicePrimaryCtxRetain(&primary, 0));
    EXPECT_EQ(CUDA_ERROR_INVALID_DEVICE, d.cuCtxCreate(&own, 0, 0));
    EXPECT_EQ(CUDA_SUCCESS, l.cuDevicePrimaryCtxRelease(0));
}

// ---- decoder capabilities -------------------------------------------------

TEST_F(DecoderCaps, H264FourTwoZeroEightBitIsSupportedAndTheRestAnswered) {
    // The query needs a current context, as NeedACurrentContext shows, so one is made current for
    // the whole table.
    ScopedContext c;
    // Two kinds of "no" are kept apart. A real codec or format that cannot be decoded is a
    // successful call with isSupported 0, while a codec or chroma number that does not exist makes
    // the call itself fail.
    struct {
        const char *what;
        uint32_t codec, chroma, bitDepthMinus8;
        CUresult want;
        int supported;
    } cases[] = {
        {"H.264 4:2:0 8-bit", cudaVideoCodec_H264, cudaVideoChromaFormat_420, 0, CUDA_SUCCESS, 1},
        {"H.264 4:2:0 10-bit", cudaVideoCodec_H264, cudaVideoChromaFormat_420, 2, CUDA_SUCCESS, 0},
        {"H.264 4:4:4", cudaVideoCodec_H264, cudaVideoChromaFormat_444, 0, CUDA_SUCCESS, 0},
        {"HEVC 4:4:4", cudaVideoCodec_HEVC, cudaVideoChromaFormat_444, 0, CUDA_SUCCESS, 0},
        {"HEVC 4:2:0 12-bit", cudaVideoCodec_HEVC, cudaVideoChromaFormat_420, 4, CUDA_SUCCESS, 0},
        {"no such codec", 77, cudaVideoChromaFormat_420, 0, CUDA_ERROR_INVALID_VALUE, 0},
        {"no such chroma format", cudaVideoCodec_H264, 9, 0, CUDA_ERROR_INVALID_VALUE, 0},
    };
    for (auto &k : cases) {
        sg::DecodeCaps caps;
        // The structure is filled with 0xee before the inputs go in, so an output field that the
        // call leaves alone shows as garbage. This is what gives the checks for zero below their
        // force.
        std::memset(&caps, 0xee, sizeof caps);
        caps.codecType = k.codec;
        caps.chromaFormat = k.chroma;
        caps.bitDepthMinus8 = k.bitDepthMinus8;
        ASSERT_EQ(k.want, l.cuvidGetDecoderCaps(&caps)) << k.what;
        // After a refusal the output fields are not looked at; the test demands nothing of them.
        if (k.want != CUDA_SUCCESS) continue;
        EXPECT_EQ(k.supported, caps.isSupported) << k.what;
        if (k.supported) {
            // The mask has one bit per surface format, at the position of the format's number.
            // NV12 is format 0, so the expected mask is 1.
            EXPECT_EQ(1u << cudaVideoSurfaceFormat_NV12, caps.outputFormatMask) << k.what;
            EXPECT_EQ(4096u, caps.maxWidth);
            EXPECT_EQ(4096u, caps.maxHeight);
            // This is the largest size in macroblocks of 16 x 16: 4096 / 16 = 256 each way, and
            // 256 x 256 = 65536.
            EXPECT_EQ(65536u, caps.maxMbCount);
            EXPECT_EQ(48, caps.minWidth);
            EXPECT_EQ(16, caps.minHeight);
            EXPECT_GE(caps.numDecoders, 1);
        } else {
            // An unsupported combination must report an empty mask and zero size, so that a client
            // reading the limits without isSupported finds no room for a picture.
            EXPECT_EQ(0, caps.outputFormatMask) << k.what;
            EXPECT_EQ(0u, caps.maxWidth) << k.what;
        }
        // Reserved words are outputs too: the 0xee put there must have become zero.
        EXPECT_EQ(0u, caps.reserved3[0]) << k.what;
    }
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuvidGetDecoderCaps(nullptr));
}

// HEVC 4:2:0 as a Pascal board answers it: 8 bits into NV12, Main10 into
// P016 (surface format 1), up to 8192 x 8192 and 262144 macroblocks, at
// least 144 x 144.
TEST_F(DecoderCaps, HevcMainAndMain10AreSupportedWithTheirSurfaceFormats) {
    ScopedContext c;
    // The values are bit depths minus 8, so 0 is 8-bit and 2 is 10-bit.
    for (unsigned depth : {0u, 2u}) {
        sg::DecodeCaps caps;
        std::memset(&caps, 0xee, sizeof caps);
        caps.codecType = cudaVideoCodec_HEVC;
        caps.chromaFormat = cudaVideoChromaFormat_420;
        caps.bitDepthMinus8 = depth;
        ASSERT_EQ(CUDA_SUCCESS, l.cuvidGetDecoderCaps(&caps)) << depth;
        EXPECT_EQ(1, caps.isSupported) << depth;
        // Depth 0 wants bit 0 (NV12, mask 1) and depth 2 wants bit 1 (mask 2). Equality also
        // proves that a 10-bit stream is not offered NV12 as a second choice.
        EXPECT_EQ(depth ? 1u << 1 : 1u << cudaVideoSurfaceFormat_NV12, caps.outputFormatMask) << depth;
        EXPECT_EQ(8192u, caps.maxWidth);
        EXPECT_EQ(8192u, caps.maxHeight);
        // The same rule as for H.264 at the larger size: 8192 / 16 = 512 each way, and 512 x 512 =
        // 262144.
        EXPECT_EQ(262144u, caps.maxMbCount);
        EXPECT_EQ(144, caps.minWidth);
        EXPECT_EQ(144, caps.minHeight);
        EXPECT_GE(caps.numDecoders, 1);
        EXPECT_EQ(0u, caps.reserved3[0]);
    }
}

// The query is one that succeeds in the H.264 table, so the absent context is the one thing left
// to refuse.
TEST_F(DecoderCaps, NeedACurrentContext) {
    sg::DecodeCaps caps;
    std::memset(&caps, 0, sizeof caps);
    caps.codecType = cudaVideoCodec_H264;
    caps.chromaFormat = cudaVideoChromaFormat_420;
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, l.cuvidGetDecoderCaps(&caps));
}

// ---- decoders: status, target, reconfiguration ----------------------------

class LaterDecoders : public Later_ {
protected:
    // Creating a context makes it current, so it is popped again at once. The tests start with no
    // current context and push ctx themselves around calls that need it, such as a direct map or
    // an allocation.
    void SetUp() override {
        Later_::SetUp();
        ASSERT_EQ(CUDA_SUCCESS, d.cuCtxCreate(&ctx, 0, 0));
        ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidCtxLockCreate(&lock, ctx));
    }
    // Undoes SetUp in reverse, the lock before the context it was made on. The base class comes
    // last because it counts live objects, and would report these two if it ran first.
    void TearDown() override {
        d.cuvidCtxLockDestroy(lock);
        d.cuCtxDestroy(ctx);
        Later_::TearDown();
    }
    // The 4 is the number of decode surfaces, so indexes 0 to 3 are valid and 4 is the first one
    // out of range. Several tests rely on that number.
    CUVIDDECODECREATEINFO info(unsigned w, unsigned h) {
        return decoderCreateInfo(w, h, 4, 1, cudaVideoDeinterlaceMode_Weave, lock);
    }
    // The defaults submit a whole frame. For a frame in two fields, call it twice on the same
    // index: field 0 first, then field 1 with second set to true.
    CUresult decodeInto(CUvideodecoder dec, const CUVIDDECODECREATEINFO &ci, int index,
                        const std::vector<uint8_t> &annexB, int field = -1, bool second = false) {
        return decodeSlice(dec, ci, index, annexB, field, second);
    }
    // Asks without waiting, so the answer may be InProgress. On a failed call it records the
    // failure and returns 0xffffffff, which matches no status a test expects, so garbage from the
    // 0xee fill is not compared.
    uint32_t status(CUvideodecoder dec, int index) {
        CUVIDGETDECODESTATUS s;
        std::memset(&s, 0xee, sizeof s);
        CUresult r = l.cuvidGetDecodeStatus(dec, index, &s);
        EXPECT_EQ(CUDA_SUCCESS, r) << index;
        return r == CUDA_SUCCESS ? (uint32_t)s.decodeStatus : 0xffffffffu;
    }
    // The status once the engine is done with the surface: a mapping waits
    // for that (as on hardware, a status asked at once may be InProgress).
    uint32_t settled(CUvideodecoder dec, int index) {
        // The map is made for its wait alone and the bytes are dropped, so 64 rows will do for
        // larger decoders too. Don't use this on a surface without a picture: the map is refused
        // there and mapped() records a failure. Such surfaces are asked through status().
        unsigned pitch = 0;
        mapped(dec, index, 64, &pitch);
        return status(dec, index);
    }
    // The mapped frame of surface index, as bytes (pitch x height x 3/2).
    std::vector<uint8_t> mapped(CUvideodecoder dec, int index, unsigned height, unsigned *pitch) {
        // An empty vector means that the map failed. ADD_FAILURE does not stop the test, so a
        // caller that goes on to index the bytes must check for empty first.
        CUVIDPROCPARAMS vpp;
        std::memset(&vpp, 0, sizeof vpp);
        vpp.progressive_frame = 1;
        std::vector<uint8_t> out = mapSurface(ctx, dec, index, vpp, height, pitch);
        if (out.empty()) ADD_FAILURE() << "map of " << index;
        return out;
    }
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
    // These bytes are both what is submitted and what the expected picture's seed is taken from,
    // so a test can paint the picture it should get back. The two differ, which lets a test tell
    // apart which input went into a surface.
    const std::vector<uint8_t> one = {0, 0, 1, 0x65, 0x88, 0x84, 0x21};
    const std::vector<uint8_t> two = {0, 0, 1, 0x41, 0x9a, 0x02, 0x07};
};

// HEVC, slices the reference check cannot read: a reference that the
// picture uses (in its current lists) whose surface has since taken another
// picture (another order count), or never held one, or that a record before
// left out, or one of the wrong term for its list, makes the status Error,
// as for H.264; the picture itself among
// the entries (ffmpeg's parser lists it) does not. A picture of another
// coded size than the decoder's is refused.
TEST_F(LaterDecoders, HevcStatusSaysWhenAReferencesSurfaceHoldsAnotherPicture) {
    CUVIDDECODECREATEINFO ci = info(144, 144);
    ci.CodecType = cudaVideoCodec_HEVC;
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    // The rows run in order on one decoder and build on each other: what a surface holds, and
    // whether it still counts as a reference, comes from the rows before. Inserting or moving a
    // row changes the meaning of those after it. The fourth row shows that naming a reference
    // whose own status was Error, surface 2, does not make the new picture an error.
    struct {
        int surface, poc;
        std::vector<std::pair<int, int>> refs;  // (surface, order count)
        uint32_t want;
        // Used by the last row, where both surfaces hold exactly the pictures named and the row
        // before left neither out. The wrong term is thus its one reason for Error.
        bool firstLongTerm = false;  // the first reference named long-term in a short-term list
    } pictures[] = {
        {0, 0, {}, cuvidDecodeStatus_Success},
        {1, 4, {{0, 0}, {1, 4}}, cuvidDecodeStatus_Success},
        {2, 2, {{0, 0}, {1, 4}, {3, 1}}, cuvidDecodeStatus_Error},  // surface 3 never held a picture
        {0, 8, {{1, 4}, {2, 2}}, cuvidDecodeStatus_Success},        // surface 0 takes another picture
        {3, 6, {{1, 4}, {0, 0}, {2, 2}}, cuvidDecodeStatus_Error},
        {0, 5, {{1, 4}, {3, 6}}, cuvidDecodeStatus_Success},  // 2 left out: a reference no more
        {1, 9, {{2, 2}, {3, 6}}, cuvidDecodeStatus_Error},
        {0, 10, {{3, 6}, {1, 9}}, cuvidDecodeStatus_Success},
        {2, 8, {{3, 6}, {0, 5}}, cuvidDecodeStatus_Error},  // surface 0 took picture 10
        {1, 12, {{3, 6}, {2, 8}}, cuvidDecodeStatus_Error, true},
    };
    for (auto &p : pictures) {
        CUVIDPICPARAMS pic = slicePicture(ci, p.surface, one);
        // The codec-specific part is shared storage, and hevcParams reads it as an HEVC record. It
        // is cleared first so that nothing slicePicture put there is taken for an HEVC field.
        std::memset(pic.CodecSpecific.raw, 0, sizeof pic.CodecSpecific.raw);
        sg::HevcPicParams &r = *sg::hevcParams(pic);
        r.pic_width_in_luma_samples = r.pic_height_in_luma_samples = 144;
        // With the minimum block size field left at zero, which means 8, a difference of 1 gives 8
        // << 1 = 16. The picture side of 144 is a multiple of both.
        r.log2_diff_max_min_luma_coding_block_size = 1;  // coding tree blocks of 16, the least HEVC has
        r.CurrPicOrderCntVal = p.poc;
        // Unused entries must be -1. The zero left by the memset would name surface 0 as a
        // reference in all sixteen entries.
        for (int i = 0; i < 16; ++i) r.RefPicIdx[i] = -1;
        for (size_t i = 0; i < p.refs.size(); ++i) {
            r.RefPicIdx[i] = p.refs[i].first;
            r.PicOrderCntVal[i] = p.refs[i].second;
            r.IsLongTerm[i] = i == 0 && p.firstLongTerm;
            // The picture's own entry stays in the table but goes into no current list, so it is
            // not a reference that the picture uses. The second row, which lists itself as (1, 4),
            // depends on this.
            if (p.refs[i].first == p.surface) continue;
            // A smaller order count goes into the list before, the rest into the list after. The
            // lists hold entry numbers, not surface numbers: for picture 2 with references (0, 0),
            // (1, 4) and (3, 1), the list before gets entries 0 and 2 and the list after gets
            // entry 1.
            if (p.refs[i].second < p.poc)
                r.RefPicSetStCurrBefore[r.NumPocStCurrBefore++] = (unsigned char)i;
            else
                r.RefPicSetStCurrAfter[r.NumPocStCurrAfter++] = (unsigned char)i;
            ++r.NumPocTotalCurr;
        }
        // A bad reference does not fail the call. The error is found in the status alone, which is
        // why each row asserts success here and compares the status afterwards.
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidDecodePicture(dec, &pic)) << p.poc;
        EXPECT_EQ(p.want, settled(dec, p.surface)) << p.poc;
    }
    CUVIDPICPARAMS pic = slicePicture(ci, 0, one);
    std::memset(pic.CodecSpecific.raw, 0, sizeof pic.CodecSpecific.raw);
    // Here the call itself is refused, unlike for a bad reference: the record says 160 x 144 and
    // the decoder was made for 144 x 144.
    sg::hevcParams(pic)->pic_width_in_luma_samples = 160;
    sg::hevcParams(pic)->pic_height_in_luma_samples = 144;
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidDecodePicture(dec, &pic));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
}

TEST_F(LaterDecoders, StatusIsEachSurfacesOwnAndDecodeErrorsNameThePicturesThatFail) {
    // The numbers count decode calls from 0, not surfaces. Calls 0 to 3 go to surfaces 0 to 3,
    // call 4 to surface 1, and calls 5 and 6 are the two fields on surface 2. Adding a decode call
    // anywhere in between shifts which picture fails.
    ASSERT_EQ(0, d.sg.configure(R"({"backend": "pattern", "decode_errors": [1, 3, 5]})"));
    CUVIDDECODECREATEINFO ci = info(64, 64);
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    // This asks status() and not settled(), since there is no picture to map yet.
    for (int i = 0; i < 4; ++i) EXPECT_EQ((uint32_t)cuvidDecodeStatus_Invalid, status(dec, i)) << "never decoded";
    // Calls 0 to 3 into surfaces 0 to 3: every call succeeds, the status tells.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, i, i % 2 ? two : one));
    const uint32_t want[] = {cuvidDecodeStatus_Success, cuvidDecodeStatus_Error, cuvidDecodeStatus_Success,
                             cuvidDecodeStatus_Error};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(want[i], settled(dec, i)) << i;
    // Call 4 decodes into surface 1 again: its new picture is fine.
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 1, one));
    EXPECT_EQ((uint32_t)cuvidDecodeStatus_Success, settled(dec, 1));
    // A frame whose first field (call 5) failed stays failed after its good second field (call 6).
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 2, one, 0));
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 2, two, 1, true));
    // Surface 2 was Success after call 2, so the Error is from call 5 and has outlived call 6,
    // which is not in the list.
    EXPECT_EQ((uint32_t)cuvidDecodeStatus_Error, settled(dec, 2));
    // An errored picture is still mapped: what the client makes of it is its matter.
    unsigned pitch = 0;
    EXPECT_FALSE(mapped(dec, 3, 64, &pitch).empty());

    CUVIDGETDECODESTATUS s;
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuvidGetDecodeStatus(dec, -1, &s));
    // Index 4 is the first past the four surfaces.
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuvidGetDecodeStatus(dec, 4, &s));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuvidGetDecodeStatus(dec, 0, nullptr));
    // The lock is a live object of another kind: a handle has to be of the right type, not merely
    // known. The destroyed decoder below is the other case, the right type but no longer alive.
    EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, l.cuvidGetDecodeStatus(reinterpret_cast<CUvideodecoder>(lock), 0, &s));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
    EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, l.cuvidGetDecodeStatus(dec, 0, &s));

    // The count is per decoder: a new one starts from 0.
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 0, one));
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 1, one));
    EXPECT_EQ((uint32_t)cuvidDecodeStatus_Success, settled(dec, 0));
    // Call 1 of the new decoder fails again. Had the count gone on from 7, past the last listed
    // number, both pictures would have been Success.
    EXPECT_EQ((uint32_t)cuvidDecodeStatus_Error, settled(dec, 1));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
}

TEST_F(LaterDecoders, APictureStillInTheEngineIsInProgress) {
    // A minute per picture: nothing here waits for it.
    ASSERT_EQ(0, d.sg.configure(R"({"backend": "pattern", "decode_time_us": 60000000})"));
    CUVIDDECODECREATEINFO ci = info(64, 64);
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 0, one));
    // status() is used because settled() would map the surface and wait out the minute. Destroying
    // the decoder below does not wait for the picture either.
    EXPECT_EQ((uint32_t)cuvidDecodeStatus_InProgress, status(dec, 0));
    EXPECT_EQ((uint32_t)cuvidDecodeStatus_Invalid, status(dec, 1));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
}

// The decode engine is the decoder's own: a mapping of a surface whose
// picture is still in it waits (here until the decoder ends, as the picture
// takes a minute), and is then refused; it never hands out a picture the
// engine has not finished. The map is known to be under way by its call
// count, not by a sleep.
TEST_F(LaterDecoders, AMappingWaitsForTheEngineToFinishTheSurfacesPicture) {
    ASSERT_EQ(0, d.sg.configure(R"({"backend": "pattern", "decode_time_us": 60000000})"));
    CUVIDDECODECREATEINFO ci = info(64, 64);
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 0, one));
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 1, two));  // queued behind it: the call does not wait either
    // Read before the thread starts. Taken later, it could already include the thread's own call,
    // and the loop below would then spin without end.
    const long long before = d.sg.calls("cuvidMapVideoFrame64");
    // The flag is read while the thread is running, so it must be atomic. mapResult can be a plain
    // variable because it is read after the join.
    std::atomic<bool> returned{false};
    CUresult mapResult = CUDA_SUCCESS;
    std::thread mapper([&] {
        CUVIDPROCPARAMS vpp;
        std::memset(&vpp, 0, sizeof vpp);
        vpp.progressive_frame = 1;
        unsigned long long address = 0;
        unsigned pitch = 0;
        // The current context belongs to the calling thread, so the new thread has to push ctx
        // itself and pop it again.
        d.cuCtxPushCurrent(ctx);
        mapResult = d.cuvidMapVideoFrame64(dec, 1, &address, &pitch, &vpp);
        d.cuCtxPopCurrent(nullptr);
        returned = true;
    });
    while (d.sg.calls("cuvidMapVideoFrame64") == before) std::this_thread::yield();
    // Surface 1 is InProgress as well, though its picture is still queued behind the first.
    // Neither query waits, even with the mapping under way.
    EXPECT_EQ((uint32_t)cuvidDecodeStatus_InProgress, status(dec, 0));
    EXPECT_EQ((uint32_t)cuvidDecodeStatus_InProgress, status(dec, 1));
    EXPECT_FALSE(returned.load()) << "the mapping did not wait for the engine";
    // Destroying the decoder is what releases the waiting map, so it must come before the join.
    // The other way round, the join would sit through the pictures' decode times.
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
    mapper.join();
    EXPECT_NE(CUDA_SUCCESS, mapResult);
}

TEST_F(LaterDecoders, DecodeErrorsMustBePictureNumbers) {
    // One wrong form each: not a list, a negative number, a number written as text, and a
    // fraction.
    for (const char *bad : {R"({"decode_errors": 3})", R"({"decode_errors": [-1]})", R"({"decode_errors": ["1"]})",
                            R"({"decode_errors": [1.5]})"})
        EXPECT_EQ(-1, d.sg.configure(bad)) << bad;
    // An empty list is valid, so the refusals above are about the form and the entries, not the
    // key.
    EXPECT_EQ(0, d.sg.configure(R"({"decode_errors": []})"));
}

TEST_F(LaterDecoders, TheDisplayAreaIsCutIntoTheTargetAndScaledWhenTheSizesDiffer) {
    // The whole coded picture, as reference.
    CUVIDDECODECREATEINFO full = info(352, 288);
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &full));
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, full, 0, one));
    unsigned fp = 0;
    std::vector<uint8_t> whole = mapped(dec, 0, 288, &fp);
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
    // The decoder is destroyed before this check, so a failed map does not also leave a live
    // decoder behind. The lambdas below index into whole and need it to be filled.
    ASSERT_FALSE(whole.empty());
    std::vector<uint8_t> want(whole.size(), 0);
    // The buffer starts as zeros and is painted at the mapped pitch, so the comparison below also
    // demands that the padding at the end of each row is zero.
    softgpu_pattern_paint(softgpu_pattern_seed_annexb(one.data(), one.size()), want.data(), fp, 352, 288, -1);
    ASSERT_EQ(want, whole);
    auto luma = [&](unsigned x, unsigned y) { return whole[(size_t)y * fp + x]; };
    // Chroma starts after 288 rows of luma and stores two bytes per sample side by side. x and y
    // count chroma samples, and c chooses the first or the second byte.
    auto chroma = [&](unsigned x, unsigned y, int c) { return whole[(size_t)fp * 288 + (size_t)y * fp + 2 * x + c]; };

    struct {
        const char *what;
        CUVIDDECODECREATEINFO ci;
        unsigned areaLeft, areaTop, areaWidth, areaHeight;  // in the coded picture
        unsigned rectLeft, rectTop, rectWidth, rectHeight;  // in the target
    } cases[] = {
        {"cropped, same size", info(352, 288), 8, 2, 336, 278, 0, 0, 336, 278},
        {"halved", info(352, 288), 0, 0, 352, 288, 0, 0, 176, 144},
        {"into a rectangle of the target", info(352, 288), 0, 0, 352, 288, 16, 8, 176, 144},
    };
    // The area runs from 8 to 344 and from 2 to 280, which is 336 x 278. The target is set to the
    // same size, so this case cuts without scaling. These assignments go by position and must
    // match the rows above.
    cases[0].ci.display_area = {8, 2, 344, 280};
    cases[0].ci.ulTargetWidth = 336;
    cases[0].ci.ulTargetHeight = 278;
    cases[1].ci.ulTargetWidth = 176;
    cases[1].ci.ulTargetHeight = 144;
    // The target stays at 352 x 288 and the picture fills 176 x 144 of it, from (16, 8) to (192,
    // 152).
    cases[2].ci.target_rect = {16, 8, 192, 152};
    for (auto &c : cases) {
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &c.ci)) << c.what;
        ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, c.ci, 0, one)) << c.what;
        unsigned pitch = 0;
        const unsigned th = (unsigned)c.ci.ulTargetHeight, tw = (unsigned)c.ci.ulTargetWidth;
        std::vector<uint8_t> got = mapped(dec, 0, th, &pitch);
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
        ASSERT_EQ((size_t)pitch * th * 3 / 2, got.size()) << c.what;
        // The pitch is the target width rounded up to a multiple of 256: 336 and 352 give 512, and
        // 176 gives 256.
        EXPECT_EQ((tw + 255) / 256 * 256, pitch) << c.what;
        // Mismatches are counted and checked once per case, so a wrong scaling gives one failure
        // with a number instead of one for each sample.
        size_t wrong = 0;
        for (unsigned y = 0; y < th; ++y)
            for (unsigned x = 0; x < tw; ++x) {
                bool inside = x >= c.rectLeft && x < c.rectLeft + c.rectWidth && y >= c.rectTop &&
                              y < c.rectTop + c.rectHeight;
                uint8_t expect = 0;  // outside the rectangle the surface keeps what it had
                // The expected sample is the nearest one, with the division rounding down and no
                // blending. In the halved case x = 5 reads column 5 * 352 / 176 = 10; in the
                // rectangle case x = 20 reads (20 - 16) * 352 / 176 = 8.
                if (inside)
                    expect = luma(c.areaLeft + (x - c.rectLeft) * c.areaWidth / c.rectWidth,
                                  c.areaTop + (y - c.rectTop) * c.areaHeight / c.rectHeight);
                wrong += got[(size_t)y * pitch + x] != expect;
            }
        for (unsigned y = 0; y < th / 2; ++y)
            for (unsigned x = 0; x < tw / 2; ++x)
                for (int k = 0; k < 2; ++k) {
                    bool inside = x >= c.rectLeft / 2 && x < (c.rectLeft + c.rectWidth) / 2 && y >= c.rectTop / 2 &&
                                  y < (c.rectTop + c.rectHeight) / 2;
                    uint8_t expect = 0;
                    // Offsets are halved for chroma, but the ratio of the two sizes stays the
                    // same. In the cropped case chroma column 3 reads 8 / 2 + 3 = 7, and row 0
                    // reads row 2 / 2 = 1.
                    if (inside)
                        expect = chroma(c.areaLeft / 2 + (x - c.rectLeft / 2) * c.areaWidth / c.rectWidth,
                                        c.areaTop / 2 + (y - c.rectTop / 2) * c.areaHeight / c.rectHeight, k);
                    wrong += got[(size_t)pitch * th + (size_t)y * pitch + 2 * x + k] != expect;
                }
        EXPECT_EQ(0u, wrong) << c.what;
    }
}

TEST_F(LaterDecoders, AReconfiguredDecoderTakesANewSizeUpToItsMaximum) {
    CUVIDDECODECREATEINFO ci = info(352, 288);
    ci.Reserved1[2] = 704;  // ulMaxWidth
    ci.Reserved1[3] = 576;  // ulMaxHeight
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 0, one));
    // Builds a request that is valid as it stands, with the target equal to the coded size. The
    // display area is left at zero, and the successful calls below use it that way.
    auto rec = [](unsigned w, unsigned h, unsigned surfaces) {
        sg::ReconfigureInfo r;
        std::memset(&r, 0, sizeof r);
        r.width = r.targetWidth = w;
        r.height = r.targetHeight = h;
        r.numDecodeSurfaces = surfaces;
        return r;
    };
    struct {
        const char *what;
        sg::ReconfigureInfo info;
        CUresult want;
    } refused[] = {
        {"wider than the maximum", rec(720, 576, 4), CUDA_ERROR_INVALID_VALUE},
        {"more surfaces than made", rec(704, 576, 5), CUDA_ERROR_INVALID_VALUE},
        {"no surfaces", rec(704, 576, 0), CUDA_ERROR_INVALID_VALUE},
        {"odd target", rec(704, 576, 4), CUDA_ERROR_INVALID_VALUE},
        {"display area past the picture", rec(704, 576, 4), CUDA_ERROR_INVALID_VALUE},
        {"a reserved word", rec(704, 576, 4), CUDA_ERROR_INVALID_VALUE},
    };
    // The last three rows start from the same acceptable request and are each spoiled in one field
    // here, by position. A row inserted above them would need these indexes moved.
    refused[3].info.targetWidth = 703;
    // The right edge of 706 is two past the picture's width of 704.
    refused[4].info.displayArea = {0, 0, 706, 576};
    refused[5].info.reserved2[0] = 1;
    for (auto &r : refused) EXPECT_EQ(r.want, l.cuvidReconfigureDecoder(dec, &r.info)) << r.what;
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuvidReconfigureDecoder(dec, nullptr));
    // The surface still holds its picture and can be mapped, so a refused request has not begun
    // the change.
    EXPECT_EQ((uint32_t)cuvidDecodeStatus_Success, settled(dec, 0));  // nothing changed

    // Three surfaces are fewer than the four made, which is allowed. Valid indexes are now 0 to 2,
    // and the checks below use 2 as the last and 3 as the first one refused.
    sg::ReconfigureInfo bigger = rec(704, 576, 3);
    ASSERT_EQ(CUDA_SUCCESS, l.cuvidReconfigureDecoder(dec, &bigger));
    EXPECT_EQ((uint32_t)cuvidDecodeStatus_Invalid, status(dec, 0));  // it starts afresh
    // mapSurface is called directly because a refusal is wanted here, and mapped() would record
    // the empty result as a failure.
    CUVIDPROCPARAMS progressive;
    std::memset(&progressive, 0, sizeof progressive);
    progressive.progressive_frame = 1;
    unsigned stalePitch = 0;
    EXPECT_TRUE(mapSurface(ctx, dec, 0, progressive, 576, &stalePitch).empty())
        << "a surface without a picture cannot be mapped";
    CUVIDGETDECODESTATUS s;
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuvidGetDecodeStatus(dec, 3, &s));  // three surfaces now
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, decodeInto(dec, ci, 2, two)) << "a picture of the size it had";
    // A description of the new size for building pictures. It is not used to create a decoder; the
    // one from the start is still in use.
    CUVIDDECODECREATEINFO now = info(704, 576);
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, now, 2, two));
    unsigned pitch = 0;
    std::vector<uint8_t> got = mapped(dec, 2, 576, &pitch);
    // 704 rounded up to a multiple of 256 is 768, so the pitch follows the new width rather than
    // the 512 of the old one.
    EXPECT_EQ(768u, pitch);
    std::vector<uint8_t> want((size_t)pitch * 576 * 3 / 2, 0);
    softgpu_pattern_paint(softgpu_pattern_seed_annexb(two.data(), two.size()), want.data(), pitch, 704, 576, -1);
    EXPECT_TRUE(want == got) << "the picture at its new size";

    // Not while a frame is mapped: its surface is the client's.
    CUVIDPROCPARAMS vpp;
    std::memset(&vpp, 0, sizeof vpp);
    // Mapped by a direct call so that the frame is still held while the reconfiguration is tried,
    // with the unmap under the test's control.
    unsigned long long address = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(ctx));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidMapVideoFrame64(dec, 2, &address, &pitch, &vpp));
    // Four surfaces are more than the three in use but no more than the decoder was made with. The
    // same request is refused while the frame is mapped and accepted after the unmap, so the
    // mapping is the one reason for the refusal.
    sg::ReconfigureInfo back = rec(352, 288, 4);
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuvidReconfigureDecoder(dec, &back));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidUnmapVideoFrame64(dec, address));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    EXPECT_EQ(CUDA_SUCCESS, l.cuvidReconfigureDecoder(dec, &back));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
    EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, l.cuvidReconfigureDecoder(dec, &back));
}

// ---- two-dimensional copies and streams -----------------------------------

sg::Memcpy2D plane(size_t width, size_t height) {
    sg::Memcpy2D c;
    // Zeroing matters because the helpers below fill in only one side each: offsets they don't
    // mention stay 0 and pointers stay null.
    std::memset(&c, 0, sizeof c);
    c.WidthInBytes = width;
    c.Height = height;
    return c;
}
// Sets the source side and leaves the size, the offsets and the destination alone. It can
// therefore be combined with either destination helper in any order, and a test may change a
// single field afterwards.
void fromHost(sg::Memcpy2D &c, const void *p, size_t pitch) {
    c.srcMemoryType = sg::kMemoryHost;
    c.srcHost = p;
    c.srcPitch = pitch;
}
void fromDevice(sg::Memcpy2D &c, CUdeviceptr p, size_t pitch) {
    c.srcMemoryType = sg::kMemoryDevice;
    c.srcDevice = p;
    c.srcPitch = pitch;
}
void toHost(sg::Memcpy2D &c, void *p, size_t pitch) {
    c.dstMemoryType = sg::kMemoryHost;
    c.dstHost = p;
    c.dstPitch = pitch;
}
// The pitch is the distance between rows in the destination and need not equal the source's; the
// tests copy between different pitches.
void toDevice(sg::Memcpy2D &c, CUdeviceptr p, size_t pitch) {
    c.dstMemoryType = sg::kMemoryDevice;
    c.dstDevice = p;
    c.dstPitch = pitch;
}

TEST_F(Copies2D, EveryCombinationOfHostAndDeviceMovesTheRectangle) {
    ScopedContext scope;
    // 16 rows of 100 bytes at pitch 128 in pageable memory, a byte each.
    std::vector<uint8_t> source(128 * 16);
    // Neighbouring bytes differ by 7 and neighbouring rows by 128 * 7 = 896, which is 128 modulo
    // 256. A copy that is off by one byte or one row therefore gives wrong values.
    for (size_t i = 0; i < source.size(); ++i) source[i] = (uint8_t)(i * 7 + 3);
    CUdeviceptr a = 0, b = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAlloc(&a, 256 * 16));
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAlloc(&b, 256 * 16));

    // Host to device, with an offset into the source (x 4, y 1) and pitch 256 there.
    sg::Memcpy2D up = plane(100, 15);
    fromHost(up, source.data(), 128);
    up.srcXInBytes = 4;
    up.srcY = 1;
    toDevice(up, a, 256);
    ASSERT_EQ(CUDA_SUCCESS, l.cuMemcpy2D(&up));
    // Device to device, asynchronously, then device to pageable host.
    sg::Memcpy2D across = plane(100, 15);
    // Reads what the first copy wrote and leaves it in b, so one comparison at the end covers host
    // to device, device to device and device to host together.
    fromDevice(across, a, 256);
    toDevice(across, b, 256);
    ASSERT_EQ(CUDA_SUCCESS, l.cuMemcpy2DAsync(&across, nullptr));
    std::vector<uint8_t> back(100 * 15, 0);
    sg::Memcpy2D down = plane(100, 15);
    fromDevice(down, b, 256);
    toHost(down, back.data(), 100);
    // Pageable memory: the copy is done when the call returns, after what was queued before it.
    ASSERT_EQ(CUDA_SUCCESS, l.cuMemcpy2DAsync(&down, nullptr));
    EXPECT_EQ(0, accounts().pendingCopies);
    // The offset of the first copy has to reappear here: back[0] should be source[1 * 128 + 4],
    // that is byte 132, with the value 132 * 7 + 3 modulo 256 = 159.
    size_t wrong = 0;
    for (size_t y = 0; y < 15; ++y)
        for (size_t x = 0; x < 100; ++x) wrong += back[y * 100 + x] != source[(y + 1) * 128 + 4 + x];
    EXPECT_EQ(0u, wrong);
    // Unified addressing: a device address names device memory.
    std::vector<uint8_t> unified(100, 0);
    sg::Memcpy2D any = plane(100, 1);
    fromDevice(any, b, 256);
    // Replaces the type that fromDevice set and keeps the address in srcDevice, which is where a
    // unified source is read from.
    any.srcMemoryType = sg::kMemoryUnified;
    toHost(any, unified.data(), 100);
    ASSERT_EQ(CUDA_SUCCESS, l.cuMemcpy2D(&any));
    EXPECT_EQ(0, std::memcmp(unified.data(), back.data(), 100));
    // Host to host.
    std::vector<uint8_t> copy(50 * 2, 0);
    sg::Memcpy2D flat = plane(50, 2);
    fromHost(flat, source.data(), 128);
    toHost(flat, copy.data(), 50);
    ASSERT_EQ(CUDA_SUCCESS, l.cuMemcpy2D(&flat));
    // The second row is compared because it depends on both pitches: it starts at byte 50 in the
    // copy and at byte 128 in the source.
    EXPECT_EQ(0, std::memcmp(copy.data() + 50, source.data() + 128, 50));

    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFree(a));
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFree(b));
}

TEST_F(Copies2D, AQueuedCopyIntoPageLockedMemoryLandsAtStreamSynchronize) {
    ScopedContext scope;
    CUdeviceptr a = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAlloc(&a, 4096));
    std::vector<uint8_t> bytes(4096, 0x5a);
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemcpyHtoD(a, bytes.data(), bytes.size()));
    uint8_t *locked = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAllocHost(reinterpret_cast<void **>(&locked), 4096));
    // Zeros here and 0x5a on the device make it visible whether the copy has happened yet.
    std::memset(locked, 0, 4096);
    sg::Memcpy2D c = plane(64, 8);
    fromDevice(c, a, 64);
    toHost(c, locked, 64);
    ASSERT_EQ(CUDA_SUCCESS, l.cuMemcpy2DAsync(&c, nullptr));
    EXPECT_EQ(1, accounts().pendingCopies);
    // The destination is page-locked, so the copy stays queued after the call returns. The
    // pageable copy in the test before was done by then.
    EXPECT_EQ(0, locked[0]);  // not yet
    // A handle that is no stream is refused. The copy is still pending afterwards, and the next
    // call is what completes it.
    EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, l.cuStreamSynchronize(reinterpret_cast<CUstream>(0x10)));
    ASSERT_EQ(CUDA_SUCCESS, l.cuStreamSynchronize(nullptr));
    EXPECT_EQ(0, accounts().pendingCopies);
    EXPECT_EQ(0x5a, locked[0]);
    // The copy is 64 x 8 = 512 bytes, so byte 511 is the last one written and byte 512 must still
    // be zero.
    EXPECT_EQ(0x5a, locked[64 * 8 - 1]);
    EXPECT_EQ(0, locked[64 * 8]);
    // Freeing memory a queued copy writes completes the copy first.
    std::memset(locked, 0, 4096);
    ASSERT_EQ(CUDA_SUCCESS, l.cuMemcpy2DAsync(&c, nullptr));
    uint8_t *source = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAllocHost(reinterpret_cast<void **>(&source), 4096));
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFreeHost(locked));
    EXPECT_EQ(0, accounts().pendingCopies);
    // And freeing memory a queued copy reads: the device gets the bytes it had.
    std::memset(source, 0x33, 4096);
    sg::Memcpy2D up = plane(64, 8);
    fromHost(up, source, 64);
    toDevice(up, a, 64);
    ASSERT_EQ(CUDA_SUCCESS, l.cuMemcpy2DAsync(&up, nullptr));
    EXPECT_EQ(1, accounts().pendingCopies);
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFreeHost(source));
    EXPECT_EQ(0, accounts().pendingCopies);
    // The device held 0x5a before, so finding 0x33 throughout proves that the queued copy ran
    // before its source was freed, and was not dropped.
    std::vector<uint8_t> check(64 * 8);
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemcpyDtoH(check.data(), a, check.size()));
    EXPECT_EQ(std::vector<uint8_t>(64 * 8, 0x33), check);
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFree(a));
    // Without a context there is no stream.
    d.cuCtxPopCurrent(nullptr);
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, l.cuStreamSynchronize(nullptr));
    // Puts the context back, so that scope ends with it current, as it began.
    d.cuCtxPushCurrent(scope.ctx);
}

TEST_F(Copies2D, WrongCopiesAreRefusedAndEmptyOnesDoNothing) {
    ScopedContext scope;
    CUdeviceptr a = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAlloc(&a, 1024));
    std::vector<uint8_t> host(4096);
    // Each entry fills a whole copy and has one thing wrong with it, or is empty. An empty copy
    // succeeds before its pointers are looked at: the first entry has both null.
    struct {
        const char *what;
        std::function<void(sg::Memcpy2D &)> make;
        CUresult want;
    } cases[] = {
        {"a plane of zero width with null pointers (a missing chroma plane)",
         [](sg::Memcpy2D &c) {
             c = plane(0, 144);
             c.srcMemoryType = sg::kMemoryDevice;
             c.dstMemoryType = sg::kMemoryHost;
         },
         CUDA_SUCCESS},
        {"no rows", [&](sg::Memcpy2D &c) { c = plane(64, 0); }, CUDA_SUCCESS},
        {"past the device range",
         [&](sg::Memcpy2D &c) {
             // 17 rows of 64 bytes are 1088, beyond the 1024 allocated; 16 rows would fit exactly.
             c = plane(64, 17);
             fromDevice(c, a, 64);
             toHost(c, host.data(), 64);
         },
         CUDA_ERROR_INVALID_VALUE},
        {"an address that is no device memory",
         [&](sg::Memcpy2D &c) {
             c = plane(64, 1);
             fromDevice(c, 0x1234, 64);
             toHost(c, host.data(), 64);
         },
         CUDA_ERROR_INVALID_VALUE},
        {"a null host pointer",
         [&](sg::Memcpy2D &c) {
             c = plane(64, 1);
             fromDevice(c, a, 64);
             toHost(c, nullptr, 64);
         },
         CUDA_ERROR_INVALID_VALUE},
        {"rows that overlap (pitch below the width)",
         [&](sg::Memcpy2D &c) {
             c = plane(64, 4);
             // The source pitch of 32 is less than the width of 64. The destination pitch is
             // valid, so one bad side is enough for a refusal.
             fromDevice(c, a, 32);
             toHost(c, host.data(), 64);
         },
         CUDA_ERROR_INVALID_VALUE},
        {"an array (none can exist)",
         [&](sg::Memcpy2D &c) {
             c = plane(64, 1);
             c.srcMemoryType = sg::kMemoryArray;
             // A non-null value, so that the refusal is for the memory type and not for a null
             // array.
             c.srcArray = &c;
             toHost(c, host.data(), 64);
         },
         CUDA_ERROR_INVALID_VALUE},
        {"no such memory type",
         [&](sg::Memcpy2D &c) {
             c = plane(64, 1);
             fromDevice(c, a, 64);
             c.dstMemoryType = 9;
         },
         CUDA_ERROR_INVALID_VALUE},
    };
    for (auto &c : cases) {
        // Left uninitialised, because each entry begins by assigning plane(...) to it. A new entry
        // must do the same, or the call reads indeterminate fields.
        sg::Memcpy2D copy;
        c.make(copy);
        EXPECT_EQ(c.want, l.cuMemcpy2D(&copy)) << c.what;
        // The queued form gives the same answer at the call itself; a wrong copy is not accepted
        // and left to fail later.
        EXPECT_EQ(c.want, l.cuMemcpy2DAsync(&copy, nullptr)) << c.what << " (queued)";
    }
    // A correct copy, so the bad stream handle is the sole reason for the refusal below.
    sg::Memcpy2D ok = plane(64, 1);
    fromDevice(ok, a, 64);
    toHost(ok, host.data(), 64);
    EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, l.cuMemcpy2DAsync(&ok, reinterpret_cast<CUstream>(0x10)));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuMemcpy2D(nullptr));
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFree(a));
    d.cuCtxPopCurrent(nullptr);
    // The memory behind this copy has been freed by now, yet the answer is INVALID_CONTEXT: the
    // context is judged before the address.
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, l.cuMemcpy2D(&ok));
    d.cuCtxPushCurrent(scope.ctx);
}

TEST_F(LaterDecoders, AMappedFrameIsCopiedIntoDeviceMemoryAndUnmappingWaitsForTheCopy) {
    CUVIDDECODECREATEINFO ci = info(64, 64);
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 1, two));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(ctx));
    CUdeviceptr frame = 0;
    // A tightly packed frame: 64 rows of luma and 32 rows of interleaved chroma, 96 rows of 64
    // bytes.
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAlloc(&frame, 64 * 96));
    CUVIDPROCPARAMS vpp;
    std::memset(&vpp, 0, sizeof vpp);
    unsigned long long address = 0;
    unsigned pitch = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidMapVideoFrame64(dec, 1, &address, &pitch, &vpp));
    // Luma, then the interleaved chroma at pitch x target height, as a CUDA frame is filled.
    sg::Memcpy2D y = plane(64, 64), uv = plane(64, 32);
    fromDevice(y, (CUdeviceptr)address, pitch);
    toDevice(y, frame, 64);
    // The source chroma is found with the mapped pitch and the destination chroma with the frame's
    // own pitch of 64. Using one pitch for both would read or write in the middle of the luma.
    fromDevice(uv, (CUdeviceptr)(address + (unsigned long long)pitch * 64), pitch);
    toDevice(uv, frame + 64 * 64, 64);
    ASSERT_EQ(CUDA_SUCCESS, l.cuMemcpy2DAsync(&y, nullptr));
    ASSERT_EQ(CUDA_SUCCESS, l.cuMemcpy2DAsync(&uv, nullptr));
    EXPECT_EQ(2, accounts().pendingCopies);
    // A decoder's surface is not the client's to write.
    sg::Memcpy2D into = plane(64, 1);
    fromDevice(into, frame, 64);
    toDevice(into, (CUdeviceptr)address, pitch);
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, l.cuMemcpy2D(&into));
    // No synchronise call comes before this. The unmap alone must finish the two queued copies,
    // because the surface may be reused once it is back with the decoder.
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidUnmapVideoFrame64(dec, address));
    EXPECT_EQ(0, accounts().pendingCopies);  // the copies read the frame before it went back
    std::vector<uint8_t> got(64 * 96), want((size_t)pitch * 96, 0);
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemcpyDtoH(got.data(), frame, got.size()));
    softgpu_pattern_paint(softgpu_pattern_seed_annexb(two.data(), two.size()), want.data(), pitch, 64, 64, -1);
    size_t wrong = 0;
    // Rows are compared one at a time because the two buffers have different pitches. The 96 rows
    // cover both planes, and the count is of rows that differ.
    for (size_t r = 0; r < 96; ++r) wrong += std::memcmp(got.data() + r * 64, want.data() + r * pitch, 64) != 0;
    EXPECT_EQ(0u, wrong);
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFree(frame));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
}

// ---- the parser: the sequence callback's answer ---------------------------

struct Counting {
    int answer = 1;
    // Starts at -1 so that a run without any decode cannot match an expected index, the lowest of
    // which is 1.
    int highestIndex = -1;
    int decodes = 0;
    // The parser hands back the user pointer it was created with, here the Counting object. That
    // object must therefore outlive the parser.
    static int CUDAAPI onSequence(void *self, CUVIDEOFORMAT *) { return static_cast<Counting *>(self)->answer; }
    // Returns 1 so that the parser carries on. No decoder stands behind it: the picture is merely
    // counted and its surface index noted.
    static int CUDAAPI onDecode(void *self, CUVIDPICPARAMS *p) {
        Counting *c = static_cast<Counting *>(self);
        c->highestIndex = std::max(c->highestIndex, p->CurrPicIdx);
        ++c->decodes;
        return 1;
    }
    static int CUDAAPI onDisplay(void *, CUVIDPARSERDISPINFO *) { return 1; }
};

TEST_F(Later_, TheSequenceCallbacksAnswerAboveOneIsTheParsersSurfaceCount) {
    std::vector<uint8_t> stream = fixture("progressive-352x288.h264");
    ASSERT_FALSE(stream.empty());
    struct {
        // An answer of 1 leaves the count of 3 that the parser is created with, while a greater
        // one replaces it, whether smaller (2) or larger (10) than 3.
        int answer, surfaces;
    } cases[] = {{1, 3}, {2, 2}, {10, 10}};
    for (auto &c : cases) {
        Counting counting;
        counting.answer = c.answer;
        CUVIDPARSERPARAMS p = parserParams(cudaVideoCodec_H264, 3, 1, &counting,
            Counting::onSequence, Counting::onDecode, Counting::onDisplay);
        p.ulErrorThreshold = 0;
        CUvideoparser parser = nullptr;
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateVideoParser(&parser, &p));
        CUVIDSOURCEDATAPACKET packet;
        std::memset(&packet, 0, sizeof packet);
        packet.payload = stream.data();
        packet.payload_size = (unsigned long)stream.size();
        // The whole stream goes in as one packet with the end marked, so the pictures held back at
        // the end are flushed too and all 24 have been counted when the call returns.
        packet.flags = CUVID_PKT_ENDOFSTREAM;
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidParseVideoData(parser, &packet)) << c.answer;
        EXPECT_EQ(24, counting.decodes) << c.answer;
        // Surfaces are handed out round robin: 24 pictures reach the last one.
        EXPECT_EQ(c.surfaces - 1, counting.highestIndex) << c.answer;
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyVideoParser(parser));
    }
}

}  // namespace
