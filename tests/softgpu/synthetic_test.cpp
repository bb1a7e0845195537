// The parser on streams that x264 does not make: field pictures, picture
// order count type 1, and memory management operation 5. The streams are
// written here bit by bit -- parameter sets and slice headers only, the
// pattern backend needs no macroblocks -- so every expectation follows from
// the syntax written.
#include <gtest/gtest.h>

#include <cstring>

#include "nalwriter.h"
#include "pattern.h"
#include "session.h"

using namespace drvtest;

namespace {

using Bits = nalwriter::Bits;

// 64 x 64 pictures; the POC fields as the sequence's type needs them.
struct Stream {
    int pocType = 0;
    bool frameMbsOnly = true;
    std::vector<int> refFrameOffsets;  // type 1
    int offsetForNonRef = 0;
    std::vector<uint8_t> bytes;

    void parameterSets() {
        Bits s;
        s.u(8, 77);  // Main
        s.u(8, 0);
        s.u(8, 30);
        s.ue(0);     // sps id
        s.ue(0);     // log2_max_frame_num - 4: 16 frame numbers
        s.ue((uint32_t)pocType);
        if (pocType == 0) s.ue(0);  // 16 POC LSB values
        if (pocType == 1) {
            s.u(1, 0);
            s.se(offsetForNonRef);
            s.se(0);  // top to bottom
            s.ue((uint32_t)refFrameOffsets.size());
            for (int o : refFrameOffsets) s.se(o);
        }
        s.ue(2);     // reference frames
        s.u(1, 0);
        s.ue(3);     // 4 macroblocks wide
        s.ue(frameMbsOnly ? 3 : 1);  // 4 high (2 map units of field pairs)
        s.u(1, frameMbsOnly);
        if (!frameMbsOnly) s.u(1, 0);  // no MBAFF: field pictures
        s.u(1, 1);
        s.u(1, 0);   // no cropping
        s.u(1, 0);   // no VUI
        add(s.startCoded(3, 7));
        Bits p;
        p.ue(0);
        p.ue(0);
        p.u(1, 0);
        p.u(1, 0);
        p.ue(0);
        p.ue(0);
        p.ue(0);
        p.u(1, 0);
        p.u(2, 0);
        p.se(0);
        p.se(0);
        p.se(0);
        p.u(1, 1);
        p.u(1, 0);
        p.u(1, 0);
        add(p.startCoded(3, 8));
    }

    struct Slice {
        char type;  // 'I', 'P', 'B'
        bool idr = false;
        int refIdc = 2;
        int frameNum = 0;
        int field = -1;  // -1 frame, 0 top, 1 bottom
        int pocLsb = 0;  // type 0
        int deltaPoc = 0;  // type 1
        bool mmco5 = false;
        int tag = 0;     // makes the slice's bytes (and so its picture) unique
    };

    void slice(const Slice &c) {
        Bits b;
        b.ue(0);  // first macroblock
        b.ue(c.type == 'P' ? 5 : c.type == 'B' ? 6 : 7);
        b.ue(0);
        b.u(4, (uint32_t)c.frameNum);
        if (!frameMbsOnly) {
            b.u(1, c.field >= 0);
            if (c.field >= 0) b.u(1, (uint32_t)c.field);
        }
        if (c.idr) b.ue(0);
        if (pocType == 0) b.u(4, (uint32_t)c.pocLsb);
        if (pocType == 1) b.se(c.deltaPoc);
        if (c.type == 'B') b.u(1, 1);
        if (c.type != 'I') b.u(1, 0);             // no override
        if (c.type != 'I') b.u(1, 0);             // list 0 not modified
        if (c.type == 'B') b.u(1, 0);             // list 1 not modified
        if (c.refIdc) {
            if (c.idr) {
                b.u(1, 0);
                b.u(1, 0);
            } else if (c.mmco5) {
                b.u(1, 1);
                b.ue(5);
                b.ue(0);
            } else {
                b.u(1, 0);
            }
        }
        b.se(0);  // slice_qp_delta
        b.u(8, (uint32_t)c.tag);
        add(b.startCoded(c.refIdc, c.idr ? 5 : 1));
    }

    void add(const std::vector<uint8_t> &u) { bytes.insert(bytes.end(), u.begin(), u.end()); }
};

class Synthetic : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ok()) << "unbound: " << missing();
        ASSERT_EQ(0, driver().sg.configure(R"({"backend": "pattern"})"));
    }
    void TearDown() override { driver().sg.configure(nullptr); }

    // The tag of the picture each display shows (by its seed).
    static std::vector<int> shownTags(const Session &s, const std::vector<std::pair<uint64_t, int>> &seeds) {
        std::vector<int> tags;
        for (auto &sh : s.shown) {
            uint64_t seed = s.decoded[sh.decodeNumber].seed;
            int tag = -1;
            for (auto &kv : seeds)
                if (kv.first == seed) tag = kv.second;
            tags.push_back(tag);
        }
        return tags;
    }
};

TEST_F(Synthetic, FieldPairsShareASurfaceAndAreShownOnce) {
    Stream st;
    st.frameMbsOnly = false;
    st.parameterSets();
    // IDR frame as two fields, a non-reference B pair (bottom first), a P pair,
    // then a lone top field.
    std::vector<Stream::Slice> slices = {
        {'I', true, 3, 0, 0, 0, 0, false, 1},  {'P', false, 3, 0, 1, 1, 0, false, 2},
        {'P', false, 3, 1, 0, 8, 0, false, 3}, {'P', false, 3, 1, 1, 9, 0, false, 4},
        {'B', false, 0, 2, 1, 5, 0, false, 5}, {'B', false, 0, 2, 0, 4, 0, false, 6},
        {'P', false, 3, 2, 0, 12, 0, false, 7},
    };
    for (auto &c : slices) st.slice(c);
    Session s;
    ASSERT_EQ(CUDA_SUCCESS, s.feed(st.bytes, 37));
    ASSERT_EQ(CUDA_SUCCESS, s.end());
    ASSERT_EQ(7u, s.decoded.size());
    const int secondField[] = {0, 1, 0, 1, 0, 1, 0};
    for (int i = 0; i < 7; ++i) {
        const CUVIDPICPARAMS &p = s.decoded[i].params;
        EXPECT_EQ(1, p.field_pic_flag) << i;
        EXPECT_EQ(slices[i].field, p.bottom_field_flag) << i;
        EXPECT_EQ(secondField[i], p.second_field) << i;
        EXPECT_EQ(4, p.FrameHeightInMbs) << i;
        if (secondField[i]) {
            EXPECT_EQ(s.decoded[i - 1].params.CurrPicIdx, p.CurrPicIdx) << i;
        }
    }
    // Display order: the IDR frame (POC 0), the B pair (4), the P pair (8), the lone field (12).
    ASSERT_EQ(4u, s.shown.size());
    const int firstDecode[] = {0, 4, 2, 6};
    const int tff[] = {1, 0, 1, 1};
    for (int i = 0; i < 4; ++i) {
        const Session::Shown &sh = s.shown[i];
        EXPECT_EQ(s.decoded[firstDecode[i]].params.CurrPicIdx, sh.info.picture_index) << i;
        EXPECT_EQ(0, sh.info.progressive_frame) << i;
        EXPECT_EQ(tff[i], sh.info.top_field_first) << i;
        EXPECT_EQ(i == 3 ? -1 : 0, sh.info.repeat_first_field) << i;  // the lone field is unpaired
    }
    // A pair's surface shows both fields interleaved: top rows from the top
    // field, bottom rows from the bottom field.
    const Session::Shown &b = s.shown[1];
    std::vector<uint8_t> want(b.nv12.size(), 0);
    softgpu_pattern_paint(s.decoded[5].seed, want.data(), b.pitch, 64, 64, 0);
    softgpu_pattern_paint(s.decoded[4].seed, want.data(), b.pitch, 64, 64, 1);
    EXPECT_TRUE(want == b.nv12);
}

TEST_F(Synthetic, PictureOrderCountType1) {
    Stream st;
    st.pocType = 1;
    st.refFrameOffsets = {2};
    st.offsetForNonRef = -1;
    st.parameterSets();
    // Decode order I P B P B: expected counts I 0, P 2, B 1, P 4, B 3.
    std::vector<Stream::Slice> slices = {
        {'I', true, 3, 0, -1, 0, 0, false, 10}, {'P', false, 2, 1, -1, 0, 0, false, 11},
        {'B', false, 0, 2, -1, 0, 0, false, 12}, {'P', false, 2, 2, -1, 0, 0, false, 13},
        {'B', false, 0, 3, -1, 0, 0, false, 14},
    };
    for (auto &c : slices) st.slice(c);
    Session s;
    ASSERT_EQ(CUDA_SUCCESS, s.feed(st.bytes, st.bytes.size()));
    ASSERT_EQ(CUDA_SUCCESS, s.end());
    ASSERT_EQ(5u, s.decoded.size());
    std::vector<int> order;
    for (auto &sh : s.shown) order.push_back(sh.decodeNumber);
    EXPECT_EQ((std::vector<int>{0, 2, 1, 4, 3}), order);
}

TEST_F(Synthetic, MemoryManagementFiveStartsANewCount) {
    Stream st;
    st.parameterSets();
    // I 0, P 4, P 8 with operation 5 (its count becomes 0), then P 4 and B 2
    // counted from there: all of them after the first two in display order.
    std::vector<Stream::Slice> slices = {
        {'I', true, 3, 0, -1, 0, 0, false, 20},  {'P', false, 2, 1, -1, 4, 0, false, 21},
        {'P', false, 2, 2, -1, 8, 0, true, 22},  {'P', false, 2, 1, -1, 4, 0, false, 23},
        {'B', false, 0, 2, -1, 2, 0, false, 24},
    };
    for (auto &c : slices) st.slice(c);
    Session s;
    ASSERT_EQ(CUDA_SUCCESS, s.feed(st.bytes, 11));
    ASSERT_EQ(CUDA_SUCCESS, s.end());
    ASSERT_EQ(5u, s.decoded.size());
    std::vector<int> order;
    for (auto &sh : s.shown) order.push_back(sh.decodeNumber);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 4, 3}), order);
    // The pictures after it name it by frame number 0, as the record must:
    // each comes out as decoded, none inverted for a wrong reference.
    for (const auto &sh : s.shown) {
        const Session::Decoded &dec = s.decoded[(size_t)sh.decodeNumber];
        const unsigned w = (unsigned)dec.params.PicWidthInMbs * 16, h = (unsigned)dec.params.FrameHeightInMbs * 16;
        std::vector<uint8_t> want(sh.nv12.size(), 0);
        softgpu_pattern_paint(dec.seed, want.data(), sh.pitch, w, h, -1);
        EXPECT_TRUE(want == sh.nv12) << "picture " << sh.decodeNumber;
    }
}

TEST_F(Synthetic, TooFewSurfacesAreOverwrittenInTurnNotPushedOut) {
    // Eight I/P frames with large reordering allowed (no VUI), two surfaces:
    // as on hardware, the parser cycles through the two, each frame
    // overwriting the one before the last, and still holds every frame back
    // for reordering. At the end all eight are displayed, in order, each
    // from its surface, which holds the last frame decoded into it. That
    // frame, as every one after the second, was decoded into the surface of
    // one of its own references, which the hardware would read as it
    // overwrites it: the driver gives it out wrong, every sample inverted.
    Stream st;
    st.parameterSets();
    for (int i = 0; i < 8; ++i) st.slice({i ? 'P' : 'I', i == 0, 2, i, -1, (2 * i) % 16, 0, false, 30 + i});
    Session::Options o;
    o.parserSurfaces = o.decoderSurfaces = 2;
    o.displayDelay = 0;
    Session s(o);
    ASSERT_EQ(CUDA_SUCCESS, s.feed(st.bytes, st.bytes.size()));
    EXPECT_GE(s.decoded.size(), 6u);
    EXPECT_TRUE(s.shown.empty()) << "nothing is forced out before the end";
    ASSERT_EQ(CUDA_SUCCESS, s.end());
    ASSERT_EQ(8u, s.decoded.size());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(i % 2, s.decoded[i].params.CurrPicIdx) << i;
    ASSERT_EQ(8u, s.shown.size());
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(i % 2, s.shown[i].info.picture_index) << i;
        EXPECT_EQ(6 + i % 2, s.shown[i].decodeNumber) << i;
        EXPECT_TRUE(s.shown[i].mapResult == CUDA_SUCCESS);
        std::vector<uint8_t> want(s.shown[i].nv12.size(), 0);
        softgpu_pattern_paint(s.decoded[6 + i % 2].seed, want.data(), s.shown[i].pitch, 64, 64, -1);
        for (unsigned y = 0; y < 64 * 3 / 2; ++y)
            for (unsigned x = 0; x < 64; ++x) {
                uint8_t &v = want[(size_t)y * s.shown[i].pitch + x];
                v = (uint8_t)(255 - v);
            }
        EXPECT_TRUE(want == s.shown[i].nv12) << i;
    }
}

}  // namespace
