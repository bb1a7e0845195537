// NVCUVID decoders: what a create record must hold, the coded size a picture
// needs, the surfaces' pitch, the mapping limit, and the device addresses a
// mapped frame gives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "driver.h"
#include "drv.h"
#include "backends/pattern.h"
#include "session.h"

using namespace drvtest;

namespace {

// Puts a number into an enum field of a client record, as a client with a
// wrong value would (without loading it as the enum type).
template <class E>
void setRaw(E &field, uint32_t value) {
    // Copying the bytes sidesteps a cast to E: a number outside the enum's range has no defined
    // meaning as an E, and the compiler could assume it never occurs. The copy writes four bytes,
    // so E must be an enum of that size.
    std::memcpy(&field, &value, sizeof value);
}

// A picture of one intra slice (the pattern backend needs no more).
const std::vector<uint8_t> kPicture = {0, 0, 1, 0x65, 0x88, 0x84, 0x21};

// Tests of the decoder calls against the pattern backend. They use the driver table d, a context
// ctx and a lock made from it. A test that copies memory pushes ctx itself, while the cuvid calls
// find their context through the lock in the create record.
class Decoders : public PatternContextTest {
protected:
    // A record that is accepted as it stands, with 8 decode surfaces and 2 output surfaces. Tests
    // lean on these numbers: index 8 is the first one out of range, and a third mapping is one too
    // many.
    CUVIDDECODECREATEINFO info(unsigned w, unsigned h) {
        return decoderCreateInfo(w, h, 8, 2, cudaVideoDeinterlaceMode_Adaptive, lock);
    }
    // Decodes a picture of the given slice bytes into surface index.
    CUresult decodeInto(CUvideodecoder dec, const CUVIDDECODECREATEINFO &ci, int index,
                        const std::vector<uint8_t> &annexB, int field = -1) {
        // A field of -1 means a whole frame, 0 the top field and 1 the bottom field. Callers pass
        // the record the decoder was created from, so that the picture fits it.
        return decodeSlice(dec, ci, index, annexB, field);
    }
};

// Each case makes one change to a record that is otherwise accepted, so the result can be put down
// to that change. The cases keep two refusals apart: 801 for a request that makes sense but is
// beyond this decoder (MPEG-2, 4:2:2, 4098 wide), and CUDA_ERROR_INVALID_VALUE for a record that
// makes no sense (codec 77, an odd width, no surfaces).
TEST_F(Decoders, CreateRecordIsChecked) {
    struct {
        const char *what;
        // Edits the record in place. A std::function is needed rather than a plain pointer because
        // the case with the wrong lock captures the fixture.
        std::function<void(CUVIDDECODECREATEINFO &)> change;
        CUresult want;
    } cases[] = {
        {"as a player fills it", [](CUVIDDECODECREATEINFO &) {}, CUDA_SUCCESS},
        {"MPEG-2", [](CUVIDDECODECREATEINFO &c) { c.CodecType = cudaVideoCodec_MPEG2; }, (CUresult)801},
        {"HEVC", [](CUVIDDECODECREATEINFO &c) { c.CodecType = cudaVideoCodec_HEVC; }, CUDA_SUCCESS},
        {"no such codec", [](CUVIDDECODECREATEINFO &c) { setRaw(c.CodecType, 77); }, CUDA_ERROR_INVALID_VALUE},
        {"4:2:2", [](CUVIDDECODECREATEINFO &c) { c.ChromaFormat = cudaVideoChromaFormat_422; }, (CUresult)801},
        {"monochrome", [](CUVIDDECODECREATEINFO &c) { c.ChromaFormat = cudaVideoChromaFormat_Monochrome; },
         (CUresult)801},
        {"no such chroma format", [](CUVIDDECODECREATEINFO &c) { setRaw(c.ChromaFormat, 9); },
         CUDA_ERROR_INVALID_VALUE},
        {"output not NV12", [](CUVIDDECODECREATEINFO &c) { setRaw(c.OutputFormat, 1); },
         CUDA_ERROR_INVALID_VALUE},
        {"no such deinterlacing", [](CUVIDDECODECREATEINFO &c) { setRaw(c.DeinterlaceMode, 3); },
         CUDA_ERROR_INVALID_VALUE},
        {"create flags 3", [](CUVIDDECODECREATEINFO &c) { c.ulCreationFlags = 3; }, CUDA_ERROR_INVALID_VALUE},
        {"create flags 1", [](CUVIDDECODECREATEINFO &c) { c.ulCreationFlags = 1; }, CUDA_SUCCESS},
        {"0 decode surfaces", [](CUVIDDECODECREATEINFO &c) { c.ulNumDecodeSurfaces = 0; }, CUDA_ERROR_INVALID_VALUE},
        {"1 decode surface", [](CUVIDDECODECREATEINFO &c) { c.ulNumDecodeSurfaces = 1; }, CUDA_SUCCESS},
        {"20 decode surfaces", [](CUVIDDECODECREATEINFO &c) { c.ulNumDecodeSurfaces = 20; }, CUDA_SUCCESS},
        {"33 decode surfaces", [](CUVIDDECODECREATEINFO &c) { c.ulNumDecodeSurfaces = 33; }, CUDA_ERROR_INVALID_VALUE},
        {"0 output surfaces", [](CUVIDDECODECREATEINFO &c) { c.ulNumOutputSurfaces = 0; }, CUDA_ERROR_INVALID_VALUE},
        {"32 decode surfaces", [](CUVIDDECODECREATEINFO &c) { c.ulNumDecodeSurfaces = 32; }, CUDA_SUCCESS},
        {"8 output surfaces", [](CUVIDDECODECREATEINFO &c) { c.ulNumOutputSurfaces = 8; }, CUDA_SUCCESS},
        {"as many output as decode surfaces (ffmpeg's native decoder: 27)",
         [](CUVIDDECODECREATEINFO &c) { c.ulNumDecodeSurfaces = c.ulNumOutputSurfaces = 27; }, CUDA_SUCCESS},
        {"33 output surfaces", [](CUVIDDECODECREATEINFO &c) { c.ulNumOutputSurfaces = 33; },
         CUDA_ERROR_INVALID_VALUE},
        {"create flags 0", [](CUVIDDECODECREATEINFO &c) { c.ulCreationFlags = 0; }, CUDA_SUCCESS},
        {"width 0", [](CUVIDDECODECREATEINFO &c) { c.ulWidth = c.ulTargetWidth = 0; }, CUDA_ERROR_INVALID_VALUE},
        {"height 0", [](CUVIDDECODECREATEINFO &c) { c.ulHeight = c.ulTargetHeight = 0; }, CUDA_ERROR_INVALID_VALUE},
        {"odd width", [](CUVIDDECODECREATEINFO &c) { c.ulWidth = c.ulTargetWidth = 351; }, CUDA_ERROR_INVALID_VALUE},
        {"4096 wide", [](CUVIDDECODECREATEINFO &c) { c.ulWidth = c.ulTargetWidth = 4096; }, CUDA_SUCCESS},
        {"4098 wide", [](CUVIDDECODECREATEINFO &c) { c.ulWidth = c.ulTargetWidth = 4098; }, (CUresult)801},
        {"scaled target", [](CUVIDDECODECREATEINFO &c) { c.ulTargetWidth = 176; }, CUDA_SUCCESS},
        {"odd target", [](CUVIDDECODECREATEINFO &c) { c.ulTargetWidth = 175; }, CUDA_ERROR_INVALID_VALUE},
        {"display area cropped",
         [](CUVIDDECODECREATEINFO &c) {
             // Left, top, right and bottom. The area is 344 - 8 = 336 wide and 280 - 2 = 278 high,
             // and the target below is set to just that, so the case crops without scaling.
             c.display_area = {8, 2, 344, 280};
             c.ulTargetWidth = 336;
             c.ulTargetHeight = 278;
         },
         CUDA_SUCCESS},
        {"display area past the coded width", [](CUVIDDECODECREATEINFO &c) { c.display_area = {0, 0, 354, 288}; },
         CUDA_ERROR_INVALID_VALUE},
        {"display area of no width", [](CUVIDDECODECREATEINFO &c) { c.display_area = {16, 0, 16, 288}; },
         CUDA_ERROR_INVALID_VALUE},
        {"target rectangle past the target", [](CUVIDDECODECREATEINFO &c) { c.target_rect = {0, 0, 352, 290}; },
         CUDA_ERROR_INVALID_VALUE},
        {"narrower than the hardware's 48", [](CUVIDDECODECREATEINFO &c) { c.ulWidth = c.ulTargetWidth = 32; },
         (CUresult)801},
        {"more macroblocks than the hardware's 65536",
         [](CUVIDDECODECREATEINFO &c) {
             // 4096 / 16 = 256 macroblocks across and 4112 / 16 = 257 down make 65792, one row of
             // 256 over the limit. The width itself is one that another case has accepted.
             c.ulWidth = c.ulTargetWidth = 4096;
             c.ulHeight = c.ulTargetHeight = 4112;
         },
         (CUresult)801},
        {"10-bit", [](CUVIDDECODECREATEINFO &c) { c.Reserved1[0] = 2; }, (CUresult)801},
        {"intra only", [](CUVIDDECODECREATEINFO &c) { c.Reserved1[1] = 1; }, CUDA_SUCCESS},
        {"maximum size", [](CUVIDDECODECREATEINFO &c) { c.Reserved1[2] = 1920, c.Reserved1[3] = 1088; },
         CUDA_SUCCESS},
        {"maximum below the coded size", [](CUVIDDECODECREATEINFO &c) { c.Reserved1[2] = 320; },
         CUDA_ERROR_INVALID_VALUE},
        {"histogram", [](CUVIDDECODECREATEINFO &c) { c.Reserved2[0] = 1; }, (CUresult)801},
        {"an unknown reserved word", [](CUVIDDECODECREATEINFO &c) { c.Reserved2[3] = 1; }, CUDA_ERROR_INVALID_VALUE},
        {"target 0", [](CUVIDDECODECREATEINFO &c) { c.ulTargetHeight = 0; }, CUDA_ERROR_INVALID_VALUE},
        {"a context where the lock belongs",
         [this](CUVIDDECODECREATEINFO &c) { c.vidLock = reinterpret_cast<CUvideoctxlock>(ctx); },
         CUDA_ERROR_INVALID_HANDLE},
        {"no lock and no current context", [](CUVIDDECODECREATEINFO &c) { c.vidLock = nullptr; },
         CUDA_ERROR_INVALID_CONTEXT},
    };
    for (auto &c : cases) {
        // A fresh record for each case; otherwise the changes would pile up and a later case would
        // fail for an earlier one's reason.
        CUVIDDECODECREATEINFO ci = info(352, 288);
        c.change(ci);
        // Starts as null so that the check below can see whether a refused create wrote a handle.
        CUvideodecoder dec = nullptr;
        CUresult r = d.cuvidCreateDecoder(&dec, &ci);
        EXPECT_EQ(c.want, r) << c.what;
        EXPECT_EQ(r == CUDA_SUCCESS, dec != nullptr) << c.what;
        // The count covers decoders alive now. It is 1 here only because the case before destroyed
        // its own, and 0 after a refusal shows that nothing half made was left behind.
        EXPECT_EQ(r == CUDA_SUCCESS ? 1 : 0, accounts().decoders) << c.what;
        if (dec) {
            EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec)) << c.what;
        }
    }
    // The record is good here, so the two refusals that follow come from the null pointers alone.
    CUVIDDECODECREATEINFO ci = info(352, 288);
    CUvideodecoder dec;
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidCreateDecoder(nullptr, &ci));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidCreateDecoder(&dec, nullptr));
}

// HEVC has limits of its own (144 x 144 to 8192 x 8192, 262144 macroblocks)
// and two surface formats: NV12 for 8 bits, P016 for Main10, each only so.
TEST_F(Decoders, HevcCreateRecordIsChecked) {
    // Sets the coded and the target size together, so that a size case asks for no scaling and
    // only the coded size is on trial.
    auto size = [](CUVIDDECODECREATEINFO &c, unsigned w, unsigned h) {
        c.ulWidth = c.ulTargetWidth = w;
        c.ulHeight = c.ulTargetHeight = h;
    };
    // The bit depth goes in Reserved1[0] as the bits above 8: 2 for Main10, 4 for 12 bits. Depth
    // and surface format must agree, so either one changed alone gives 801, while a format that
    // does not exist gives CUDA_ERROR_INVALID_VALUE.
    struct {
        const char *what;
        std::function<void(CUVIDDECODECREATEINFO &)> change;
        CUresult want;
    } cases[] = {
        {"8 bits into NV12", [](CUVIDDECODECREATEINFO &) {}, CUDA_SUCCESS},
        {"Main10 into P016", [](CUVIDDECODECREATEINFO &c) { c.Reserved1[0] = 2, setRaw(c.OutputFormat, 1); },
         CUDA_SUCCESS},
        {"Main10 into NV12", [](CUVIDDECODECREATEINFO &c) { c.Reserved1[0] = 2; }, (CUresult)801},
        {"8 bits into P016", [](CUVIDDECODECREATEINFO &c) { setRaw(c.OutputFormat, 1); }, (CUresult)801},
        {"12 bits", [](CUVIDDECODECREATEINFO &c) { c.Reserved1[0] = 4, setRaw(c.OutputFormat, 1); }, (CUresult)801},
        {"no such surface format", [](CUVIDDECODECREATEINFO &c) { setRaw(c.OutputFormat, 7); },
         CUDA_ERROR_INVALID_VALUE},
        {"4:4:4", [](CUVIDDECODECREATEINFO &c) { c.ChromaFormat = cudaVideoChromaFormat_444; }, (CUresult)801},
        {"144 x 144", [&](CUVIDDECODECREATEINFO &c) { size(c, 144, 144); }, CUDA_SUCCESS},
        {"142 wide", [&](CUVIDDECODECREATEINFO &c) { size(c, 142, 144); }, (CUresult)801},
        {"142 high", [&](CUVIDDECODECREATEINFO &c) { size(c, 144, 142); }, (CUresult)801},
        {"wider than H.264's 4096", [&](CUVIDDECODECREATEINFO &c) { size(c, 4608, 256); }, CUDA_SUCCESS},
        {"8192 x 8192, 262144 macroblocks",
         [&](CUVIDDECODECREATEINFO &c) {
             // 512 x 512 macroblocks, exactly the limit. One NV12 surface of this size takes about
             // 100 MB, so the ten surfaces of info() would need about 1 GB. With one of each kind
             // the case is about the size limit and not about the board's memory, which a create
             // checks too.
             size(c, 8192, 8192);
             c.ulNumDecodeSurfaces = c.ulNumOutputSurfaces = 1;
         },
         CUDA_SUCCESS},
        {"8208 wide", [&](CUVIDDECODECREATEINFO &c) { size(c, 8208, 256); }, (CUresult)801},
    };
    for (auto &c : cases) {
        CUVIDDECODECREATEINFO ci = info(352, 288);
        // Set before the case's change, which therefore starts from an accepted HEVC record of 8
        // bits into NV12.
        ci.CodecType = cudaVideoCodec_HEVC;
        c.change(ci);
        CUvideodecoder dec = nullptr;
        CUresult r = d.cuvidCreateDecoder(&dec, &ci);
        EXPECT_EQ(c.want, r) << c.what;
        if (dec) {
            // Gives the surfaces back before the next case, so that memory still held cannot
            // decide its result.
            EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec)) << c.what;
        }
    }
    // H.264 keeps its own: 4608 wide is refused.
    CUVIDDECODECREATEINFO ci = info(4608, 256);
    CUvideodecoder dec = nullptr;
    // 288 x 16 macroblocks are only 4608, far below the H.264 limit, so it is the width that is
    // refused. The HEVC table accepts this very size.
    EXPECT_EQ((CUresult)801, d.cuvidCreateDecoder(&dec, &ci));
}

// Creating a decoder must reserve memory for both its decode and its output surfaces, and a create
// that fails must reserve none.
TEST_F(Decoders, SurfacesTooLargeForTheBoardAreRefused) {
    // 32 MB free beside the fixture's context (300 MiB: 314572800 bytes).
    ASSERT_EQ(0, d.sg.configure(R"({"backend": "pattern", "devices": [{"total_mem": 346572800}]})"));
    CUVIDDECODECREATEINFO ci = info(1920, 1088);  // 8 + 2 surfaces of 3.3 MB do not fit 32 MB
    CUvideodecoder dec = nullptr;
    // A surface is 2048 (the pitch for 1920) x 1088 x 3 / 2 = 3342336 bytes. Ten take 33423360,
    // more than the 32000000 free; the eight decode surfaces alone would take 26738688 and fit, so
    // the refusal shows that the output surfaces count as well.
    EXPECT_EQ(CUDA_ERROR_OUT_OF_MEMORY, d.cuvidCreateDecoder(&dec, &ci));
    ci.ulNumDecodeSurfaces = 4;
    // Now 4 + 2 surfaces, 20054016 bytes. They would not fit beside surfaces kept from the refused
    // create, so success also shows that it gave back what it had taken.
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
}

TEST_F(Decoders, PitchIsAlignedLikeHardware) {
    struct {
        // Each pitch is the width rounded up to a multiple of 256: 352 gives 512, 720 gives 768,
        // and 1280 is 5 x 256 already. The first row rules out a step of 128 (384) and the second
        // a step of 512 (1024).
        unsigned width, pitch;
    } cases[] = {{352, 512}, {720, 768}, {1280, 1280}, {1920, 2048}, {4096, 4096}};
    for (auto &c : cases) {
        CUVIDDECODECREATEINFO ci = info(c.width, 96);
        CUvideodecoder dec = nullptr;
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci)) << c.width;
        // Needed before the mapping: a surface that has had no picture decoded into it cannot be
        // mapped.
        ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 0, kPicture)) << c.width;
        CUVIDPROCPARAMS vpp;
        std::memset(&vpp, 0, sizeof vpp);
        vpp.progressive_frame = 1;
        unsigned long long address = 0;
        unsigned pitch = 0;
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidMapVideoFrame64(dec, 0, &address, &pitch, &vpp)) << c.width;
        EXPECT_EQ(c.pitch, pitch) << c.width;
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidUnmapVideoFrame64(dec, address));
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
    }
}

// The limit counts mappings, not pictures: the same picture mapped twice uses up both output
// surfaces. The steps depend on each other, as each one relies on how many frames are mapped when
// it runs.
TEST_F(Decoders, AtMostTheOutputSurfacesAreMappedAtOnce) {
    CUVIDDECODECREATEINFO ci = info(352, 288);
    ci.ulNumOutputSurfaces = 2;
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    CUVIDPROCPARAMS vpp;
    std::memset(&vpp, 0, sizeof vpp);
    vpp.progressive_frame = 1;
    // cuvidMapVideoFrame returns addresses of 32 bits and its 64 variant addresses of 64 bits, so
    // the out variables must match the call that is used.
    unsigned int a = 0, b = 0, c = 0, pitch = 0;
    // A surface that holds no picture has nothing to map.
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidMapVideoFrame(dec, 0, &a, &pitch, &vpp));
    // The refused mapping must not use up an output surface, or the second of the two mappings
    // below would fail.
    EXPECT_EQ(0, accounts().mappedFrames);
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 0, kPicture));
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 1, kPicture));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidMapVideoFrame(dec, 0, &a, &pitch, &vpp));
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidMapVideoFrame(dec, 0, &b, &pitch, &vpp));  // the same picture twice
    // Each mapping has an address of its own even for the same picture, so that each can be
    // unmapped by itself.
    EXPECT_NE(a, b);
    EXPECT_EQ(2, accounts().mappedFrames);
    // Surface 1 holds a picture and the arguments are good, so only the limit of two can refuse
    // this.
    EXPECT_EQ(CUDA_ERROR_MAP_FAILED, d.cuvidMapVideoFrame(dec, 1, &c, &pitch, &vpp));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidUnmapVideoFrame(dec, a + 16));  // not a mapped frame
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidUnmapVideoFrame(dec, a));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidUnmapVideoFrame(dec, a));  // twice
    // The same call that failed above now succeeds, as unmapping a freed one output surface. From
    // here b and c are mapped.
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidMapVideoFrame(dec, 1, &c, &pitch, &vpp));
    // The calls run while the table is being filled, with b and c taking both output surfaces. A
    // good call would get CUDA_ERROR_MAP_FAILED here, so the wanted codes also show that handle
    // and arguments are checked before the limit.
    struct {
        const char *what;
        CUresult got, want;
    } wrong[] = {
        {"index -1", d.cuvidMapVideoFrame(dec, -1, &a, &pitch, &vpp), CUDA_ERROR_INVALID_VALUE},
        {"index 8 of 8", d.cuvidMapVideoFrame(dec, 8, &a, &pitch, &vpp), CUDA_ERROR_INVALID_VALUE},
        {"no address out", d.cuvidMapVideoFrame(dec, 0, nullptr, &pitch, &vpp), CUDA_ERROR_INVALID_VALUE},
        {"no pitch out", d.cuvidMapVideoFrame(dec, 0, &a, nullptr, &vpp), CUDA_ERROR_INVALID_VALUE},
        {"no processing record", d.cuvidMapVideoFrame(dec, 0, &a, &pitch, nullptr), CUDA_ERROR_INVALID_VALUE},
        {"a lock as decoder", d.cuvidMapVideoFrame(reinterpret_cast<CUvideodecoder>(lock), 0, &a, &pitch, &vpp),
         CUDA_ERROR_INVALID_HANDLE},
    };
    for (auto &w : wrong) EXPECT_EQ(w.want, w.got) << w.what;
    // Destroying the decoder releases what is still mapped.
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
    EXPECT_EQ(0, accounts().mappedFrames);
    // CUDA_ERROR_INVALID_HANDLE and not CUDA_ERROR_INVALID_VALUE: the decoder itself is gone, so
    // the address is not what is wrong.
    EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, d.cuvidUnmapVideoFrame(dec, b));
    EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, d.cuvidDestroyDecoder(dec));
}

// A mapped frame is a snapshot: the surface can take another picture while the client still reads
// the old one. The mapping must come before the second decode, and the copy to host memory after
// it, or the test would show nothing.
TEST_F(Decoders, AMappedFrameIsCopiedLikeDeviceMemoryAndHoldsItsPicture) {
    CUVIDDECODECREATEINFO ci = info(352, 288);
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    // Two "pictures": one slice unit each (the pattern backend needs no more).
    std::vector<uint8_t> one = {0, 0, 1, 0x65, 0x88, 0x84, 0x21};
    std::vector<uint8_t> two = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x07};
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 3, one));
    // The memory calls below work in the current context, unlike the cuvid calls, which go by the
    // lock. It stays pushed until the host buffer has been freed.
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(ctx));
    CUVIDPROCPARAMS vpp;
    std::memset(&vpp, 0, sizeof vpp);
    unsigned long long address = 0;
    unsigned pitch = 0;
    vpp.progressive_frame = 1;  // a frame: mapped as it is in every deinterlacing mode
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidMapVideoFrame64(dec, 3, &address, &pitch, &vpp));
    // Decoding into the surface again does not change the mapped frame.
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 3, two));
    // NV12 has 288 rows of luma and 144 rows of interleaved chroma, all of one pitch: 512 x 432 =
    // 221184 bytes here.
    const size_t bytes = (size_t)pitch * 288 * 3 / 2;
    uint8_t *host = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAllocHost(reinterpret_cast<void **>(&host), bytes));
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemcpyDtoHAsync(host, (CUdeviceptr)address, bytes, nullptr));
    // Past the frame's end, or into a buffer too small: refused.
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuMemcpyDtoHAsync(host, (CUdeviceptr)address, bytes + 1, nullptr));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxSynchronize());
    // The comparison covers whole rows, including the 160 bytes between the picture's 352 and the
    // pitch of 512. Starting from zeros, those bytes must match what the painter leaves there.
    std::vector<uint8_t> want(bytes, 0);
    softgpu_pattern_paint(softgpu_pattern_seed_annexb(one.data(), one.size()), want.data(), pitch, 352, 288, -1);
    EXPECT_EQ(0, std::memcmp(want.data(), host, bytes));
    // Rules out a match between two blank buffers.
    EXPECT_NE(0, host[0]);
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidUnmapVideoFrame64(dec, address));
    // Once unmapped the address is gone.
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuMemcpyDtoHAsync(host, (CUdeviceptr)address, 16, nullptr));
    EXPECT_EQ(CUDA_SUCCESS, d.cuMemFreeHost(host));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPopCurrent(nullptr));
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
}

// Two fields decoded into one surface must each write only their own rows. If the second painted
// the whole frame, the first one's rows would be lost.
TEST_F(Decoders, FieldsPaintTheirOwnRows) {
    CUVIDDECODECREATEINFO ci = info(64, 32);
    ci.DeinterlaceMode = cudaVideoDeinterlaceMode_Weave;  // the pair as decoded
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    std::vector<uint8_t> top = {0, 0, 1, 0x25, 0x11}, bottom = {0, 0, 1, 0x01, 0x22};
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 0, top, 0));
    ASSERT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 0, bottom, 1));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(ctx));
    CUVIDPROCPARAMS vpp;
    // progressive_frame stays 0, so the surface is mapped as a pair of fields, and it is the Weave
    // mode set above that keeps the rows as they were decoded.
    std::memset(&vpp, 0, sizeof vpp);
    unsigned long long address = 0;
    unsigned pitch = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidMapVideoFrame64(dec, 0, &address, &pitch, &vpp));
    const size_t bytes = (size_t)pitch * 32 * 3 / 2;
    uint8_t *host = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAllocHost(reinterpret_cast<void **>(&host), bytes));
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemcpyDtoHAsync(host, (CUdeviceptr)address, bytes, nullptr));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxSynchronize());
    std::vector<uint8_t> want(bytes, 0);
    // The expected frame is built the same way: both fields are painted into one buffer, field 0
    // on the even rows and field 1 on the odd ones. The seeds come from the slice bytes, so the
    // two slices must differ.
    softgpu_pattern_paint(softgpu_pattern_seed_annexb(top.data(), top.size()), want.data(), pitch, 64, 32, 0);
    softgpu_pattern_paint(softgpu_pattern_seed_annexb(bottom.data(), bottom.size()), want.data(), pitch, 64, 32, 1);
    EXPECT_EQ(0, std::memcmp(want.data(), host, bytes));
    EXPECT_NE(host[0], host[pitch]);  // the rows of two different fields
    d.cuMemFreeHost(host);
    d.cuvidUnmapVideoFrame64(dec, address);
    d.cuCtxPopCurrent(nullptr);
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
}

TEST_F(Decoders, DecodeChecksItsRecordAndWorksInTheLocksContext) {
    CUVIDDECODECREATEINFO ci = info(352, 288);
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    std::vector<uint8_t> slice = {0, 0, 1, 0x65, 0x88};
    // The decoder has 8 surfaces, numbered 0 to 7, so 8 is the first index past the end.
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, decodeInto(dec, ci, 8, slice));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, decodeInto(dec, ci, -1, slice));
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidDecodePicture(dec, nullptr));
    CUVIDPICPARAMS pic;
    std::memset(&pic, 0, sizeof pic);
    pic.nBitstreamDataLen = 10;  // and no data
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidDecodePicture(dec, &pic));
    // The lock supplies the context: a thread with none current decodes,
    // and is left without one.
    CUresult result = CUDA_ERROR_UNKNOWN;
    // Starts as a value that is not null, so that the null found later must have been written by
    // cuCtxGetCurrent in the thread.
    CUcontext after = reinterpret_cast<CUcontext>(1);
    // A new thread has no current context, whatever this one has. The results are carried out in
    // variables and checked after the join, when nothing writes to them any more.
    std::thread decoding([&] {
        result = decodeInto(dec, ci, 0, slice);
        d.cuCtxGetCurrent(&after);
    });
    decoding.join();
    EXPECT_EQ(CUDA_SUCCESS, result);
    EXPECT_EQ(nullptr, after);
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
}

// The size is checked at decode time, not at create: a decoder of 280 rows can be made, but no
// picture of whole macroblocks fits it, as 280 / 16 = 17.5. The first case does fit, with 22 x 16
// = 352 and 18 x 16 = 288.
TEST_F(Decoders, APictureIsDecodedOnlyIntoADecoderOfItsCodedSize) {
    // As on the hardware, nothing is clipped or padded: a 1088-row picture
    // needs a decoder of 1088 rows, not one of the 1080 it displays; a
    // record without its size fits no decoder.
    struct {
        unsigned width, height;     // the decoder's
        int mbsWide, mbsHigh;   // the picture's
        CUresult result;
    } cases[] = {
        {352, 288, 22, 18, CUDA_SUCCESS},
        {352, 280, 22, 18, CUDA_ERROR_INVALID_VALUE},  // displayed rows only
        {352, 288, 22, 17, CUDA_ERROR_INVALID_VALUE},  // smaller
        {352, 288, 23, 18, CUDA_ERROR_INVALID_VALUE},  // wider
        {176, 144, 22, 18, CUDA_ERROR_INVALID_VALUE},
        {352, 288, 0, 18, CUDA_ERROR_INVALID_VALUE},  // a record without its size
        {352, 288, 22, 0, CUDA_ERROR_INVALID_VALUE},
        {352, 288, 0, 0, CUDA_ERROR_INVALID_VALUE},
        {352, 288, -22, 18, CUDA_ERROR_INVALID_VALUE},
    };
    for (const auto &c : cases) {
        CUVIDDECODECREATEINFO ci = info(c.width, c.height);
        CUvideodecoder dec = nullptr;
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci)) << c.width << "x" << c.height;
        std::vector<uint8_t> slice = {0, 0, 1, 0x65, 0x88};
        // Starts from a record that fits the decoder and then replaces only its size, so that a
        // refusal can have no other cause.
        CUVIDPICPARAMS pic = slicePicture(ci, 0, slice);
        pic.PicWidthInMbs = c.mbsWide;
        pic.FrameHeightInMbs = c.mbsHigh;
        EXPECT_EQ(c.result, d.cuvidDecodePicture(dec, &pic))
            << c.mbsWide << "x" << c.mbsHigh << " macroblocks into " << c.width << "x" << c.height;
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
    }
}

// A decode that fails must leave the surface with the picture it had. The test decodes one
// picture, makes the next decode into the same surface fail, and maps the surface to see which of
// the two it holds.
TEST_F(Decoders, InjectedDecodeFailureLeavesTheSurface) {
    CUVIDDECODECREATEINFO ci = info(352, 288);
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
    // Armed this way, the fault lets the first cuvidDecodePicture through and hits the second.
    // Another decode added in between would shift which picture fails.
    ASSERT_EQ(0, d.sg.set_fault("cuvidDecodePicture", CUDA_ERROR_LAUNCH_FAILED, 1, 1));
    std::vector<uint8_t> one = {0, 0, 1, 0x65, 0x01}, two = {0, 0, 1, 0x65, 0x02};
    EXPECT_EQ(CUDA_SUCCESS, decodeInto(dec, ci, 0, one));
    EXPECT_EQ(CUDA_ERROR_LAUNCH_FAILED, decodeInto(dec, ci, 0, two));
    d.sg.reset_faults();
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxPushCurrent(ctx));
    CUVIDPROCPARAMS vpp;
    std::memset(&vpp, 0, sizeof vpp);
    vpp.progressive_frame = 1;
    unsigned int address = 0, pitch = 0;
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidMapVideoFrame(dec, 0, &address, &pitch, &vpp));
    uint8_t *host = nullptr;
    // One pitch is enough, as only the first row of luma is copied and only its first byte is
    // looked at.
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemAllocHost(reinterpret_cast<void **>(&host), pitch));
    ASSERT_EQ(CUDA_SUCCESS, d.cuMemcpyDtoHAsync(host, address, pitch, nullptr));
    ASSERT_EQ(CUDA_SUCCESS, d.cuCtxSynchronize());
    uint64_t first = softgpu_pattern_seed_annexb(one.data(), one.size());
    // The two slices differ in their last byte alone. If they are changed, they must still paint
    // different first bytes, or this check could not tell the pictures apart.
    EXPECT_EQ(softgpu_pattern_byte(first, 0, 0, 0), host[0]);  // still the first picture
    d.cuMemFreeHost(host);
    d.cuvidUnmapVideoFrame(dec, address);
    d.cuCtxPopCurrent(nullptr);
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
}

}  // namespace
