// The parser on streams that x264 does not make: field pictures, picture
// order count type 1, and memory management operation 5. The streams are
// written here bit by bit -- parameter sets and slice headers only, the
// pattern backend needs no macroblocks -- so every expectation follows from
// the syntax written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "nalwriter.h"
#include "backends/pattern.h"
#include "decoder/records.h"
#include "session.h"

using namespace drvtest;

namespace {

using Bits = nalwriter::Bits;

// The values of a slice header that any stream may write: delta_pic_order_cnt_bottom (type 0)
// or delta_pic_order_cnt[1] (type 1) where the PPS has them; the
// number of references of an override (with 1 more than that);
// idr_pic_id; first_mb_in_slice; luma_log2_weight_denom (where the PPS
// weighs P slices); the codes of an adaptive marking (its ops and their
// values, the ending 0 included) in place of mmco5.
struct SliceValues {
    int64_t deltaPocBottom = 0;
    uint64_t refsOverridePlus1 = 0;
    uint64_t idrPicId = 0;
    uint64_t firstMb = 0;
    uint64_t lumaLog2WeightDenom = 0;
    int64_t lumaWeight = 0;  // of the first reference, with offset 0 (0: none of its own)
    uint64_t redundantPicCnt = 0;  // where the PPS has it
    std::vector<uint64_t> marking;
};

// 64 x 64 pictures; the POC fields as the sequence's type needs them.
struct Stream {
    int pocType = 0;
    bool frameMbsOnly = true;
    std::vector<int64_t> refFrameOffsets;  // type 1
    int64_t offsetForNonRef = 0, offsetTopToBottom = 0;
    bool bottomPocPresent = false;  // bottom_field_pic_order_in_frame_present_flag
    // The PPS's values, as any stream may write them.
    int64_t picInitQpMinus26 = 0, picInitQsMinus26 = 0, chromaQpOffset = 0;
    bool weightedPred = false;
    uint32_t weightedBipredIdc = 0;
    bool secondChromaOffsetPresent = false;  // the High profile's tail of the PPS
    int64_t secondChromaQpOffset = 0;
    uint32_t numUnitsInTick = 0, timeScale = 0;  // a VUI of timing alone when set
    // A VUI of the bitstream restriction alone when set: max_num_reorder_frames, max_dec_frame_buffering.
    int64_t maxNumReorderFrames = -1;
    uint64_t maxDecFrameBuffering = 0;
    bool redundantPicCntPresent = false;
    int64_t sliceGroupChangeRateMinus1 = -1;  // two slice groups of map type 3 when set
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
            s.se(offsetTopToBottom);
            s.ue((uint32_t)refFrameOffsets.size());
            for (int64_t o : refFrameOffsets) s.se(o);
        }
        s.ue(2);     // reference frames
        s.u(1, 0);
        s.ue(3);     // 4 macroblocks wide
        s.ue(frameMbsOnly ? 3 : 1);  // 4 high (2 map units of field pairs)
        s.u(1, frameMbsOnly);
        if (!frameMbsOnly) s.u(1, 0);  // no MBAFF: field pictures
        s.u(1, 1);
        s.u(1, 0);   // no cropping
        s.u(1, numUnitsInTick != 0 || maxNumReorderFrames >= 0);
        if (numUnitsInTick) {
            s.u(4, 0);  // aspect, overscan, signal type, chroma location: none
            s.u(1, 1).u(32, numUnitsInTick).u(32, timeScale).u(1, 0);
            s.u(4, 0);  // HRDs, picture structure, restrictions: none
        } else if (maxNumReorderFrames >= 0) {
            s.u(5, 0);  // aspect, overscan, signal type, chroma location, timing: none
            s.u(3, 0);  // HRDs, picture structure: none
            s.u(1, 1).u(1, 1).ue(0).ue(0).ue(16).ue(16);  // the restriction; motion vectors of any length
            s.ue((uint64_t)maxNumReorderFrames).ue(maxDecFrameBuffering);
        }
        add(s.startCoded(3, 7));
        Bits p;
        p.ue(0);
        p.ue(0);
        p.u(1, 0);
        p.u(1, bottomPocPresent);
        p.ue(sliceGroupChangeRateMinus1 >= 0 ? 1 : 0);
        if (sliceGroupChangeRateMinus1 >= 0) p.ue(3).u(1, 0).ue((uint64_t)sliceGroupChangeRateMinus1);
        p.ue(0);
        p.ue(0);
        p.u(1, weightedPred);
        p.u(2, weightedBipredIdc);
        p.se(picInitQpMinus26);
        p.se(picInitQsMinus26);
        p.se(chromaQpOffset);
        p.u(1, 1);
        p.u(1, 0);
        p.u(1, redundantPicCntPresent);
        if (secondChromaOffsetPresent) {
            p.u(1, 0);  // no 8x8 transform
            p.u(1, 0);  // no scaling lists
            p.se(secondChromaQpOffset);
        }
        add(p.startCoded(3, 8));
    }

    struct Slice {
        char type;  // 'I', 'P', 'B'
        bool idr = false;
        int refIdc = 2;
        int frameNum = 0;
        int field = -1;  // -1 frame, 0 top, 1 bottom
        int pocLsb = 0;  // type 0
        int64_t deltaPoc = 0;  // type 1
        bool mmco5 = false;
        int tag = 0;     // makes the slice's bytes (and so its picture) unique
    };

    void slice(const Slice &c, const SliceValues &v = SliceValues()) {
        Bits b;
        b.ue(v.firstMb);
        b.ue(c.type == 'P' ? 5 : c.type == 'B' ? 6 : 7);
        b.ue(0);
        b.u(4, (uint32_t)c.frameNum);
        if (!frameMbsOnly) {
            b.u(1, c.field >= 0);
            if (c.field >= 0) b.u(1, (uint32_t)c.field);
        }
        if (c.idr) b.ue(v.idrPicId);
        const bool framePic = frameMbsOnly || c.field < 0;
        if (pocType == 0) b.u(4, (uint32_t)c.pocLsb);
        if (pocType == 0 && bottomPocPresent && framePic) b.se(v.deltaPocBottom);
        if (pocType == 1) b.se(c.deltaPoc);
        if (pocType == 1 && bottomPocPresent && framePic) b.se(v.deltaPocBottom);
        if (redundantPicCntPresent) b.ue(v.redundantPicCnt);
        if (c.type == 'B') b.u(1, 1);
        if (c.type != 'I') {
            b.u(1, v.refsOverridePlus1 != 0);
            if (v.refsOverridePlus1) b.ue(v.refsOverridePlus1 - 1);
            if (v.refsOverridePlus1 && c.type == 'B') b.ue(0);
        }
        if (c.type != 'I') b.u(1, 0);             // list 0 not modified
        if (c.type == 'B') b.u(1, 0);             // list 1 not modified
        if (weightedPred && c.type == 'P') {
            b.ue(v.lumaLog2WeightDenom);
            b.ue(0);  // chroma
            const uint64_t refs = v.refsOverridePlus1 ? v.refsOverridePlus1 : 1;
            for (uint64_t i = 0; i < refs && i < 32; ++i) {
                b.u(1, i == 0 && v.lumaWeight != 0);
                if (i == 0 && v.lumaWeight != 0) b.se(v.lumaWeight).se(0);
                b.u(1, 0);  // no chroma weights of its own
            }
        }
        if (c.refIdc) {
            if (c.idr) {
                b.u(1, 0);
                b.u(1, 0);
            } else if (!v.marking.empty()) {
                b.u(1, 1);
                for (uint64_t v : v.marking) b.ue(v);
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

    // An SEI unit of one recovery point message (exact match, no broken link).
    void recoveryPoint(uint64_t recoveryFrameCnt) {
        Bits payload;
        payload.ue(recoveryFrameCnt).u(1, 1).u(1, 0).u(2, 0);
        const std::vector<unsigned char> aligned = payload.unit(0);  // its header byte, then the payload
        Bits sei;
        sei.u(8, 6).u(8, aligned.size() - 1);
        for (size_t i = 1; i < aligned.size(); ++i) sei.u(8, aligned[i]);
        add(sei.startCoded(0, 6));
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

// Values at the ends of what H.264's parameter sets and slice headers may
// carry, and past them, on 24 pictures (an IDR one, then reference P
// pictures). A stream the standard allows is counted right: in 64 bits,
// where the counts go past 32 (the record takes them modulo 2^32, which
// keeps their differences), shown in order, each picture as decoded. A
// value the standard does not allow makes its parameter set or its slice
// unreadable: the pictures of that PPS, or that one picture, are not
// decoded. (Read into 32 bits as they were, each of these wrapped.)
TEST_F(Synthetic, ValuesAtTheEndsOfTheirRangesAreCountedRightOrRefused) {
    const int64_t kMax = 2147483647;             // se(v) at its largest, 2^31 - 1
    const uint64_t kMaxUe = 4294967294ull;        // ue(v) at its largest, 2^32 - 2
    const int kPictures = 24;
    const std::vector<int> kNone, kAll = {-1};
    using Slice = Stream::Slice;
    using Values = SliceValues;
    struct Case {
        const char *what;
        std::function<void(Stream &)> sets;
        std::function<void(int, Slice &, Values &)> slice;  // for picture k (0 the IDR one)
        std::function<long long(int)> top, bottom;  // counted: the counts of picture k
        std::vector<int> lost;                    // refused: the pictures not decoded ({-1}: all)
    };
    auto type1 = [](std::vector<int64_t> offsets) {
        return [offsets](Stream &st) {
            st.pocType = 1;
            st.refFrameOffsets = offsets;
        };
    };
    auto at = [](int picture, std::function<void(Values &)> change) {
        return [picture, change](int k, Slice &, Values &c) {
            if (k == picture) change(c);
        };
    };
    auto none = [](int, Slice &, Values &) {};
    const Case cases[] = {
        {"offset_for_ref_frame 10^9", type1({1000000000}), none,
         [](int k) { return k * 1000000000LL; }, nullptr, kNone},
        {"a cycle of 255 offsets of 2^31 - 1", type1(std::vector<int64_t>(255, kMax)), none,
         [=](int k) { return k * kMax; }, nullptr, kNone},
        {"cycles of 2 offsets of 2^31 - 1", type1({kMax, kMax}), none, [=](int k) { return k * kMax; }, nullptr, kNone},
        {"offset_for_top_to_bottom_field 2^31 - 1",
         [=](Stream &st) {
             st.pocType = 1;
             st.refFrameOffsets = {1000000000};
             st.offsetTopToBottom = kMax;
         },
         none, [](int k) { return k * 1000000000LL; }, [=](int k) { return k * 1000000000LL + kMax; }, kNone},
        {"delta_pic_order_cnt 2^31 - 1, both of them",
         [=](Stream &st) {
             st.pocType = 1;
             st.refFrameOffsets = {1000000000};
             st.bottomPocPresent = true;
         },
         [=](int k, Slice &sl, Values &c) {
             if (k) sl.deltaPoc = c.deltaPocBottom = kMax;
         },
         [=](int k) { return k ? k * 1000000000LL + kMax : 0; },
         [=](int k) { return k ? k * 1000000000LL + 2 * kMax : 0; }, kNone},
        {"delta_pic_order_cnt_bottom 2^31 - 1", [](Stream &st) { st.bottomPocPresent = true; },
         [=](int k, Slice &, Values &c) {
             if (k) c.deltaPocBottom = kMax;
         },
         [](int k) { return 2LL * k; }, [=](int k) { return k ? 2LL * k + kMax : 0; }, kNone},
        // The PPS: none of its pictures is decoded.
        {"pic_init_qp_minus26 26", [](Stream &st) { st.picInitQpMinus26 = 26; }, none, nullptr, nullptr, kAll},
        {"pic_init_qp_minus26 -27 at 8 bits", [](Stream &st) { st.picInitQpMinus26 = -27; }, none, nullptr, nullptr,
         kAll},
        {"pic_init_qs_minus26 26", [](Stream &st) { st.picInitQsMinus26 = 26; }, none, nullptr, nullptr, kAll},
        {"pic_init_qp_minus26 2^31 - 1", [=](Stream &st) { st.picInitQpMinus26 = kMax; }, none, nullptr, nullptr,
         kAll},
        {"chroma_qp_index_offset 13", [](Stream &st) { st.chromaQpOffset = 13; }, none, nullptr, nullptr, kAll},
        {"chroma_qp_index_offset -13", [](Stream &st) { st.chromaQpOffset = -13; }, none, nullptr, nullptr, kAll},
        {"second_chroma_qp_index_offset 1000",
         [](Stream &st) {
             st.secondChromaOffsetPresent = true;
             st.secondChromaQpOffset = 1000;
         },
         none, nullptr, nullptr, kAll},
        {"weighted_bipred_idc 3", [](Stream &st) { st.weightedBipredIdc = 3; }, none, nullptr, nullptr, kAll},
        {"slice_group_change_rate_minus1 of the largest picture",
         [](Stream &st) { st.sliceGroupChangeRateMinus1 = (1 << 20) - 1; }, none, nullptr, nullptr, kNone},
        {"slice_group_change_rate_minus1 2^32 - 2", [=](Stream &st) { st.sliceGroupChangeRateMinus1 = kMaxUe; }, none,
         nullptr, nullptr, kAll},
        // A slice: its picture is not decoded.
        {"idr_pic_id 65536", nullptr, at(0, [](Values &c) { c.idrPicId = 65536; }), nullptr, nullptr, kAll},
        {"first_mb_in_slice 2^32 - 2", nullptr, at(5, [=](Values &c) { c.firstMb = kMaxUe; }), nullptr, nullptr, {5}},
        {"17 references for a frame", nullptr, at(5, [](Values &c) { c.refsOverridePlus1 = 17; }), nullptr, nullptr,
         {5}},
        {"2^32 - 1 references", nullptr, at(5, [=](Values &c) { c.refsOverridePlus1 = kMaxUe + 1; }), nullptr, nullptr,
         {5}},
        {"difference_of_pic_nums_minus1 2^32 - 2", nullptr, at(5, [=](Values &c) { c.marking = {1, kMaxUe, 0}; }),
         nullptr, nullptr, {5}},
        {"long_term_frame_idx 2^32 - 2", nullptr, at(5, [=](Values &c) { c.marking = {6, kMaxUe, 0}; }), nullptr,
         nullptr, {5}},
        {"long_term_pic_num 32", nullptr, at(5, [](Values &c) { c.marking = {2, 32, 0}; }), nullptr, nullptr, {5}},
        {"max_long_term_frame_idx_plus1 2^32 - 2", nullptr, at(5, [=](Values &c) { c.marking = {4, kMaxUe, 0}; }),
         nullptr, nullptr, {5}},
        {"luma_log2_weight_denom 8", [](Stream &st) { st.weightedPred = true; },
         at(5, [](Values &c) { c.lumaLog2WeightDenom = 8; }), nullptr, nullptr, {5}},
        {"luma_weight_l0 127", [](Stream &st) { st.weightedPred = true; },
         at(5, [](Values &c) { c.lumaWeight = 127; }), nullptr, nullptr, kNone},
        {"luma_weight_l0 128", [](Stream &st) { st.weightedPred = true; },
         at(5, [](Values &c) { c.lumaWeight = 128; }), nullptr, nullptr, {5}},
        {"luma_weight_l0 -129", [](Stream &st) { st.weightedPred = true; },
         at(5, [](Values &c) { c.lumaWeight = -129; }), nullptr, nullptr, {5}},
        {"redundant_pic_cnt 2^32 - 2 (no primary picture)", [](Stream &st) { st.redundantPicCntPresent = true; },
         at(5, [=](Values &c) { c.redundantPicCnt = kMaxUe; }), nullptr, nullptr, {5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Stream st;
        if (c.sets) c.sets(st);
        st.parameterSets();
        for (int k = 0; k < kPictures; ++k) {
            Slice sl{k ? 'P' : 'I', k == 0, 2, k % 16, -1, (2 * k) % 16, 0, false, 40 + k};
            Values v;
            if (c.slice) c.slice(k, sl, v);
            st.slice(sl, v);
        }
        // Surfaces for the 16 frames the sequence may reorder, its 2 references and one more.
        Session::Options o;
        o.parserSurfaces = o.decoderSurfaces = 19;
        Session s(o);
        ASSERT_EQ(CUDA_SUCCESS, s.feed(st.bytes, 29));
        ASSERT_EQ(CUDA_SUCCESS, s.end());
        // Which pictures were decoded, by the tag in their slice.
        std::vector<std::pair<uint64_t, int>> seeds;
        for (int k = 0; k < kPictures; ++k) {
            Stream one = st;
            one.bytes.clear();
            Slice sl{k ? 'P' : 'I', k == 0, 2, k % 16, -1, (2 * k) % 16, 0, false, 40 + k};
            Values v;
            if (c.slice) c.slice(k, sl, v);
            one.slice(sl, v);
            seeds.push_back({softgpu_pattern_seed_annexb(one.bytes.data(), one.bytes.size()), k});
        }
        std::vector<int> decoded;
        for (const Session::Decoded &d : s.decoded)
            for (auto &kv : seeds)
                if (kv.first == d.seed) decoded.push_back(kv.second);
        ASSERT_EQ(s.decoded.size(), decoded.size()) << "a decoded picture that is none of the stream's";
        std::vector<int> want;
        if (c.lost != kAll)
            for (int k = 0; k < kPictures; ++k)
                if (std::find(c.lost.begin(), c.lost.end(), k) == c.lost.end()) want.push_back(k);
        EXPECT_EQ(want, decoded);
        if (!c.top) continue;
        // Counted right: shown in the order of the counts, each as decoded;
        // the record's counts are the counts modulo 2^32.
        ASSERT_EQ((size_t)kPictures, s.decoded.size());
        for (int k = 0; k < kPictures; ++k) {
            const CUVIDPICPARAMS &p = s.decoded[(size_t)k].params;
            const sg::H264PicParams &r = sg::h264Params(p);
            const long long top = c.top(k), bottom = c.bottom ? c.bottom(k) : top;
            EXPECT_EQ((int32_t)(uint32_t)top, r.CurrFieldOrderCnt[0]) << "picture " << k << ", count " << top;
            EXPECT_EQ((int32_t)(uint32_t)bottom, r.CurrFieldOrderCnt[1]) << "picture " << k << ", count " << bottom;
        }
        EXPECT_EQ(want, shownTags(s, seeds));
        for (const Session::Shown &sh : s.shown) {
            const Session::Decoded &dec = s.decoded[(size_t)sh.decodeNumber];
            std::vector<uint8_t> painted(sh.nv12.size(), 0);
            softgpu_pattern_paint(dec.seed, painted.data(), sh.pitch, 64, 64, -1);
            EXPECT_TRUE(painted == sh.nv12) << "picture " << sh.decodeNumber << " not as decoded";
        }
    }
}

// A stream joined where it has no intra picture (periodic intra refresh)
// starts at a recovery point SEI: its picture and every one after it are
// decoded, and they are shown from the recovery point on in display order
// -- from the reference picture whose frame_num is recovery_frame_cnt
// later -- as libavcodec's decoder shows such a stream. Written here:
// P/B pictures only, decode order P0 P1 B2 B3 B4 P5 B6 with order counts
// 2 10 6 4 8 14 12 and frame numbers 3 4 5 6 6 6 7 (B2 a reference,
// B3 B4 B6 none), so that B2 is the recovery point of a count of 2 from P0:
// P1, decoded before it, is shown after it; B3, decoded after it, comes
// before it and is not shown.
TEST_F(Synthetic, AStreamJoinedAtARecoveryPointIsShownFromThere) {
    const int frameNums[7] = {3, 4, 5, 6, 6, 6, 7}, lsbs[7] = {2, 10, 6, 4, 8, 14, 12};
    const char types[7] = {'P', 'P', 'B', 'B', 'B', 'P', 'B'};
    const int refs[7] = {2, 2, 2, 0, 0, 2, 0};
    struct {
        const char *what;
        int seiBefore;        // the picture the SEI comes before (-1: none)
        int recoveryFrameCnt;
        std::vector<int> decoded, shown;  // by picture number
    } cases[] = {
        {"recovery 2 frames after the first picture", 0, 2, {0, 1, 2, 3, 4, 5, 6}, {2, 4, 1, 6, 5}},
        {"recovery at the first picture", 0, 0, {0, 1, 2, 3, 4, 5, 6}, {0, 3, 2, 4, 1, 6, 5}},
        // Frame number 6 is B3's first, but the recovery point is the reference picture P5.
        {"recovery 3 frames after the first picture", 0, 3, {0, 1, 2, 3, 4, 5, 6}, {5}},
        {"recovery 1 frame after the second picture", 1, 1, {1, 2, 3, 4, 5, 6}, {2, 4, 1, 6, 5}},
        {"no recovery point", -1, 0, {}, {}},
        {"a recovery count of as many frames as there are frame numbers", 0, 16, {}, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Stream st;
        st.parameterSets();
        std::vector<std::pair<uint64_t, int>> seeds;
        for (int k = 0; k < 7; ++k) {
            if (k == c.seiBefore) st.recoveryPoint((uint64_t)c.recoveryFrameCnt);
            const size_t at = st.bytes.size();
            st.slice({types[k], false, refs[k], frameNums[k], -1, lsbs[k], 0, false, 60 + k});
            seeds.push_back({softgpu_pattern_seed_annexb(st.bytes.data() + at, st.bytes.size() - at), k});
        }
        // Twice, with the end of the stream between: the second time starts
        // afresh, at the recovery point again.
        Session s;
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(CUDA_SUCCESS, s.feed(st.bytes, 23));
            ASSERT_EQ(CUDA_SUCCESS, s.end());
        }
        std::vector<int> decoded, twice = c.decoded, shownTwice = c.shown;
        twice.insert(twice.end(), c.decoded.begin(), c.decoded.end());
        shownTwice.insert(shownTwice.end(), c.shown.begin(), c.shown.end());
        for (const Session::Decoded &d : s.decoded)
            for (auto &kv : seeds)
                if (kv.first == d.seed) decoded.push_back(kv.second);
        EXPECT_EQ(twice, decoded);
        EXPECT_EQ(shownTwice, shownTags(s, seeds));
        for (const Session::Shown &sh : s.shown) {
            std::vector<uint8_t> painted(sh.nv12.size(), 0);
            softgpu_pattern_paint(s.decoded[(size_t)sh.decodeNumber].seed, painted.data(), sh.pitch, 64, 64, -1);
            EXPECT_TRUE(painted == sh.nv12) << "picture " << sh.decodeNumber << " not as decoded";
        }
    }
}

// The frame rate is the VUI's time scale over two ticks, also where two
// ticks do not fit in 32 bits: then in lowest terms, or not given (0/0) when
// even those do not fit.
TEST_F(Synthetic, TheFrameRateOfTicksOf32Bits) {
    const struct {
        uint32_t numUnitsInTick, timeScale;
        unsigned numerator, denominator;
    } cases[] = {
        {1, 50, 50, 2},
        {1001, 60000, 60000, 2002},
        {2147483648u, 50, 25, 2147483648u},
        {4294967295u, 4294967295u, 1, 2},
        {4294967295u, 1, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.numUnitsInTick);
        Stream st;
        st.numUnitsInTick = c.numUnitsInTick;
        st.timeScale = c.timeScale;
        st.parameterSets();
        st.slice({'I', true, 3, 0, -1, 0, 0, false, 1});
        Session s;
        ASSERT_EQ(CUDA_SUCCESS, s.feed(st.bytes, st.bytes.size()));
        ASSERT_EQ(CUDA_SUCCESS, s.end());
        ASSERT_EQ(1u, s.formats.size());
        EXPECT_EQ(c.numerator, s.formats[0].frame_rate.numerator);
        EXPECT_EQ(c.denominator, s.formats[0].frame_rate.denominator);
    }
}

// The VUI's bitstream restriction decides how many frames wait for
// reordering (and so the fewest decode surfaces, byte 15 of the format: the
// 2 references, the reordered frames, the picture decoded), where its values
// are H.264's: no more reordered than the buffer holds, a buffer of 16 frames
// at most. Outside that the level's buffer decides: 16 frames of 64 x 64 at
// level 3.
TEST_F(Synthetic, TheReorderingOfTheBitstreamRestrictionWithinItsRange) {
    const struct {
        int64_t reorder;
        uint64_t buffering;
        int surfaces;
    } cases[] = {
        {0, 2, 2 + 0 + 1},           {1, 2, 2 + 1 + 1},   {16, 16, 2 + 16 + 1}, {3, 2, 2 + 16 + 1},
        {17, 17, 2 + 16 + 1},        {4294967294ll, 4294967294ull, 2 + 16 + 1},
        {-1, 0, 2 + 16 + 1},  // no restriction
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.reorder) + " of " + std::to_string(c.buffering));
        Stream st;
        st.maxNumReorderFrames = c.reorder;
        st.maxDecFrameBuffering = c.buffering;
        st.parameterSets();
        st.slice({'I', true, 3, 0, -1, 0, 0, false, 1});
        Session s;
        ASSERT_EQ(CUDA_SUCCESS, s.feed(st.bytes, st.bytes.size()));
        ASSERT_EQ(CUDA_SUCCESS, s.end());
        ASSERT_EQ(1u, s.formats.size());
        unsigned char later[4];
        std::memcpy(later, &s.formats[0].progressive_sequence, 4);
        EXPECT_EQ(c.surfaces, later[3]);
        EXPECT_EQ(1u, s.shown.size());
    }
}

}  // namespace
