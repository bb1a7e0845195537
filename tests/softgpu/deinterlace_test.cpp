// Mapping with the decoder's deinterlacing mode and the map's CUVIDPROCPARAMS:
// Weave hands out the surface as decoded; Bob and Adaptive hand out a whole
// frame made from one field by line doubling, the field that second_field
// names in display order (top_field_first says which parity is first), or
// the one field an unpaired field's surface holds; a progressive map is the
// surface unchanged in every mode. Adaptive weaves a frame picture that is
// not MBAFF (its fields coded as one frame: no motion between them to
// deinterlace), as 1080p25 sent with frame_mbs_only_flag 0 is coded. The pattern backend's fields paint only
// their own rows, so every row of a map shows where it came from.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver.h"
#include "drv.h"
#include "backends/pattern.h"
#include "decoder/records.h"
#include "session.h"

using namespace drvtest;

namespace {

const unsigned kWidth = 64, kHeight = 32;

class Deinterlacing : public PatternContextTest {
protected:
    CUvideodecoder make(cudaVideoDeinterlaceMode mode, unsigned targetHeight = kHeight) {
        CUVIDDECODECREATEINFO ci = decoderCreateInfo(kWidth, kHeight, 4, 1, mode, lock);
        ci.ulTargetHeight = targetHeight;
        CUvideodecoder dec = nullptr;
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidCreateDecoder(&dec, &ci));
        return dec;
    }
    // The coded size of every decoder here (what a picture record gives).
    const CUVIDDECODECREATEINFO coded =
        decoderCreateInfo(kWidth, kHeight, 4, 1, cudaVideoDeinterlaceMode_Weave, nullptr);
    // field: -1 a frame, 0 top, 1 bottom.
    void decode(CUvideodecoder dec, int index, const std::vector<uint8_t> &slice, int field, bool second) {
        ASSERT_EQ(CUDA_SUCCESS, decodeSlice(dec, coded, index, slice, field, second));
    }
    // A frame of macroblock pairs (MBAFF).
    void decodeMbaff(CUvideodecoder dec, int index, const std::vector<uint8_t> &slice) {
        CUVIDPICPARAMS pic = slicePicture(coded, index, slice);
        sg::h264Params(pic)->MbaffFrameFlag = 1;
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidDecodePicture(dec, &pic));
    }
    // The map of a surface as bytes (pitch x height x 3/2); empty when refused.
    std::vector<uint8_t> map(CUvideodecoder dec, int index, const CUVIDPROCPARAMS &params, unsigned height,
                             unsigned *pitch) {
        return mapSurface(ctx, dec, index, params, height, pitch);
    }

    const std::vector<uint8_t> topSlice = {0, 0, 1, 0x25, 0x11}, bottomSlice = {0, 0, 1, 0x01, 0x22};
    const std::vector<uint8_t> frameSlice = {0, 0, 1, 0x65, 0x88, 0x84}, loneSlice = {0, 0, 1, 0x01, 0x33};
};

uint64_t seedOf(const std::vector<uint8_t> &slice) { return softgpu_pattern_seed_annexb(slice.data(), slice.size()); }

// The surfaces of the table, as the pattern backend paints them at a pitch:
// 0 a field pair, bottom field first; 1 an MBAFF frame; 2 a lone bottom
// field in a surface never decoded into (its top rows are 0); 3 a frame
// picture that is not MBAFF.
enum { kPair = 0, kFrame = 1, kLone = 2, kFramePicture = 3 };

// What a map shows: the surface as decoded, or one of its fields doubled.
enum Rows { kWoven, kTopDoubled, kBottomDoubled };

std::vector<uint8_t> expected(const std::vector<uint8_t> &woven, unsigned pitch, Rows rows) {
    if (rows == kWoven) return woven;
    std::vector<uint8_t> out(woven.size(), 0);
    const unsigned parity = rows == kBottomDoubled ? 1 : 0;
    for (int plane = 0; plane < 2; ++plane) {
        const size_t base = plane == 0 ? 0 : (size_t)pitch * kHeight;
        const unsigned height = plane == 0 ? kHeight : kHeight / 2;
        for (unsigned y = 0; y < height; ++y)
            std::memcpy(&out[base + (size_t)y * pitch], &woven[base + (size_t)((y & ~1u) | parity) * pitch], pitch);
    }
    return out;
}

TEST_F(Deinterlacing, EachModeMapsTheRowsItsRecordNames) {
    struct {
        const char *what;
        cudaVideoDeinterlaceMode mode;
        int surface;
        int progressive, second, topFirst, unpaired;
        Rows rows;
    } cases[] = {
        {"weave, pair, first field", cudaVideoDeinterlaceMode_Weave, kPair, 0, 0, 0, 0, kWoven},
        {"weave, pair, second field", cudaVideoDeinterlaceMode_Weave, kPair, 0, 1, 0, 0, kWoven},
        {"weave, interlaced frame", cudaVideoDeinterlaceMode_Weave, kFrame, 0, 1, 1, 0, kWoven},
        {"weave, progressive frame", cudaVideoDeinterlaceMode_Weave, kFrame, 1, 0, 0, 0, kWoven},
        {"weave, unpaired field", cudaVideoDeinterlaceMode_Weave, kLone, 0, 0, 0, 1, kWoven},
        {"bob, pair, first of top-first", cudaVideoDeinterlaceMode_Bob, kPair, 0, 0, 1, 0, kTopDoubled},
        {"bob, pair, second of top-first", cudaVideoDeinterlaceMode_Bob, kPair, 0, 1, 1, 0, kBottomDoubled},
        {"bob, pair, first of bottom-first", cudaVideoDeinterlaceMode_Bob, kPair, 0, 0, 0, 0, kBottomDoubled},
        {"bob, pair, second of bottom-first", cudaVideoDeinterlaceMode_Bob, kPair, 0, 1, 0, 0, kTopDoubled},
        {"bob, pair mapped as progressive", cudaVideoDeinterlaceMode_Bob, kPair, 1, 1, 0, 0, kWoven},
        {"bob, interlaced frame, first of top-first", cudaVideoDeinterlaceMode_Bob, kFrame, 0, 0, 1, 0, kTopDoubled},
        {"bob, interlaced frame, second of top-first", cudaVideoDeinterlaceMode_Bob, kFrame, 0, 1, 1, 0,
         kBottomDoubled},
        {"bob, progressive frame", cudaVideoDeinterlaceMode_Bob, kFrame, 1, 0, 1, 0, kWoven},
        {"bob, unpaired bottom field", cudaVideoDeinterlaceMode_Bob, kLone, 0, 0, 0, 1, kBottomDoubled},
        // The record's order cannot make the one field another.
        {"bob, unpaired bottom field, record says top first", cudaVideoDeinterlaceMode_Bob, kLone, 0, 0, 1, 1,
         kBottomDoubled},
        {"adaptive, pair, first of top-first", cudaVideoDeinterlaceMode_Adaptive, kPair, 0, 0, 1, 0, kTopDoubled},
        {"adaptive, pair, second of top-first", cudaVideoDeinterlaceMode_Adaptive, kPair, 0, 1, 1, 0,
         kBottomDoubled},
        {"adaptive, pair, first of bottom-first", cudaVideoDeinterlaceMode_Adaptive, kPair, 0, 0, 0, 0,
         kBottomDoubled},
        {"adaptive, interlaced frame, second of bottom-first", cudaVideoDeinterlaceMode_Adaptive, kFrame, 0, 1, 0, 0,
         kTopDoubled},
        {"adaptive, progressive frame", cudaVideoDeinterlaceMode_Adaptive, kFrame, 1, 1, 0, 0, kWoven},
        {"adaptive, unpaired bottom field", cudaVideoDeinterlaceMode_Adaptive, kLone, 0, 0, 0, 1, kBottomDoubled},
        {"adaptive, frame picture, first of top-first", cudaVideoDeinterlaceMode_Adaptive, kFramePicture, 0, 0, 1, 0,
         kWoven},
        {"adaptive, frame picture, second of top-first", cudaVideoDeinterlaceMode_Adaptive, kFramePicture, 0, 1, 1, 0,
         kWoven},
        {"bob, frame picture, second of top-first", cudaVideoDeinterlaceMode_Bob, kFramePicture, 0, 1, 1, 0,
         kBottomDoubled},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        CUvideodecoder dec = make(c.mode);
        ASSERT_NE(nullptr, dec);
        decode(dec, kPair, bottomSlice, 1, false);
        decode(dec, kPair, topSlice, 0, true);
        decodeMbaff(dec, kFrame, frameSlice);
        decode(dec, kLone, loneSlice, 1, false);
        decode(dec, kFramePicture, frameSlice, -1, false);
        CUVIDPROCPARAMS vpp;
        std::memset(&vpp, 0, sizeof vpp);
        vpp.progressive_frame = c.progressive;
        vpp.second_field = c.second;
        vpp.top_field_first = c.topFirst;
        vpp.unpaired_field = c.unpaired;
        unsigned pitch = 0;
        std::vector<uint8_t> got = map(dec, c.surface, vpp, kHeight, &pitch);
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
        ASSERT_EQ((size_t)pitch * kHeight * 3 / 2, got.size()) << "refused";
        std::vector<uint8_t> woven(got.size(), 0);
        if (c.surface == kPair) {
            softgpu_pattern_paint(seedOf(topSlice), woven.data(), pitch, kWidth, kHeight, 0);
            softgpu_pattern_paint(seedOf(bottomSlice), woven.data(), pitch, kWidth, kHeight, 1);
        } else if (c.surface == kFrame || c.surface == kFramePicture) {
            softgpu_pattern_paint(seedOf(frameSlice), woven.data(), pitch, kWidth, kHeight, -1);
        } else {
            softgpu_pattern_paint(seedOf(loneSlice), woven.data(), pitch, kWidth, kHeight, 1);
        }
        std::vector<uint8_t> want = expected(woven, pitch, c.rows);
        size_t at = 0;
        while (at < got.size() && want[at] == got[at]) ++at;
        EXPECT_EQ(got.size(), at) << "first differing byte: row " << at / pitch << ", column " << at % pitch;
    }
}

// The field is chosen on the coded picture, before the display area is
// scaled into the target: a halved target of a doubled field takes its
// rows 0, 2, 4, ... of the doubled field, all of them the field's own.
TEST_F(Deinterlacing, TheFieldIsDoubledBeforeTheTargetIsScaled) {
    CUvideodecoder dec = make(cudaVideoDeinterlaceMode_Bob, kHeight / 2);
    ASSERT_NE(nullptr, dec);
    decode(dec, 0, topSlice, 0, false);
    decode(dec, 0, bottomSlice, 1, true);
    CUVIDPROCPARAMS vpp;
    std::memset(&vpp, 0, sizeof vpp);
    vpp.top_field_first = 1;
    vpp.second_field = 1;  // the bottom field
    unsigned pitch = 0;
    std::vector<uint8_t> got = map(dec, 0, vpp, kHeight / 2, &pitch);
    ASSERT_EQ(CUDA_SUCCESS, d.cuvidDestroyDecoder(dec));
    ASSERT_EQ((size_t)pitch * kHeight / 2 * 3 / 2, got.size());
    const uint64_t bottom = seedOf(bottomSlice);
    size_t wrong = 0;
    for (unsigned y = 0; y < kHeight / 2; ++y)
        for (unsigned x = 0; x < kWidth; ++x)
            wrong += got[(size_t)y * pitch + x] != softgpu_pattern_byte(bottom, 0, x, 2 * y + 1);
    for (unsigned y = 0; y < kHeight / 4; ++y)
        for (unsigned x = 0; x < kWidth; ++x)
            wrong += got[(size_t)pitch * (kHeight / 2) + (size_t)y * pitch + x] !=
                     softgpu_pattern_byte(bottom, 1, x, 2 * y + 1);
    EXPECT_EQ(0u, wrong);
}

}  // namespace
