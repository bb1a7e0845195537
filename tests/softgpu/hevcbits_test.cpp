// HEVC syntax of the software driver (softgpu/hevc/syntax.*), on parameter
// sets and slice headers written here field by field: what libx265's
// fixtures do not use -- sub-layers, ordering per sub-layer, a short-term
// set predicted from another (in the SPS and in a slice header), long-term
// candidates and long-term pictures, scaling lists copied from another list
// or left at their defaults, tiles of explicit widths, the range extension,
// an HRD in the VUI -- each with the values the standard derives from it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hevc/syntax.h"
#include "hevc/record.h"

namespace {

using namespace sg::hevc;

// The default 8x8 intra list, in coded order.
const uint8_t kIntra[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18, 17, 18, 18, 17, 18, 21,
                            19, 20, 21, 20, 19, 21, 24, 22, 22, 24, 24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29,
                            31, 35, 35, 31, 29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115};

// Writes a list explicitly (scaling_list_pred_mode_flag 1).
void explicitList(BitWriter &w, int sizeId, const uint8_t *values, int dc) {
    w.u(1, 1);
    int next = 8;
    if (sizeId > 1) {
        w.se(dc - 8);
        next = dc;
    }
    for (int i = 0; i < (sizeId == 0 ? 16 : 64); ++i) {
        w.se(((values[i] - next + 128) & 255) - 128);
        next = values[i];
    }
}

struct Written {
    std::vector<uint8_t> sps, pps;
    uint8_t list4x4[16], list32x32[64];
};

Written writeSets() {
    Written out;
    for (int i = 0; i < 16; ++i) out.list4x4[i] = (uint8_t)(4 + 3 * i);
    for (int i = 0; i < 64; ++i) out.list32x32[i] = (uint8_t)(200 - 2 * i);
    BitWriter w;
    w.u(4, 0);  // vps id
    w.u(3, 1);  // two sub-layers
    w.u(1, 1);
    // profile_tier_level: general, then sub-layer 0 with its profile and level
    w.u(2, 0);
    w.u(1, 0);
    w.u(5, 1);
    w.u(32, 0x60000000);
    w.u(4, 9);
    w.u(32, 0);
    w.u(12, 0);
    w.u(8, 93);
    w.u(1, 1);
    w.u(1, 1);
    for (int i = 1; i < 8; ++i) w.u(2, 0);
    w.u(32, 0x12345678);
    w.u(32, 0x9abcdef0);
    w.u(24, 0x123456);
    w.u(8, 90);
    w.ue(3);  // sps id
    w.ue(1);  // 4:2:0
    w.ue(200);
    w.ue(120);
    w.u(1, 1);  // conformance window, in chroma units
    w.ue(1);
    w.ue(2);
    w.ue(0);
    w.ue(3);
    w.ue(0);
    w.ue(0);
    w.ue(4);    // log2_max_pic_order_cnt_lsb_minus4: 256
    w.u(1, 1);  // ordering for each sub-layer
    w.ue(3);
    w.ue(1);
    w.ue(0);
    w.ue(4);
    w.ue(2);
    w.ue(5);
    w.ue(0);  // min coding block 8
    w.ue(2);  // coding tree block 32
    w.ue(0);
    w.ue(3);
    w.ue(1);
    w.ue(2);
    w.u(1, 1);  // scaling lists
    w.u(1, 1);  // signalled
    for (int sizeId = 0; sizeId < 4; ++sizeId)
        for (int m = 0; m < 6; m += sizeId == 3 ? 3 : 1) {
            if (sizeId == 0 && m == 1) {
                explicitList(w, 0, out.list4x4, 0);
            } else if (sizeId == 0 && m == 2) {
                w.u(1, 0);  // a copy of the list before it
                w.ue(1);
            } else if (sizeId == 3 && m == 0) {
                explicitList(w, 3, out.list32x32, 20);
            } else if (sizeId == 3 && m == 3) {
                w.u(1, 0);  // a copy of matrix 0, its DC value with it
                w.ue(1);
            } else {
                w.u(1, 0);  // the default
                w.ue(0);
            }
        }
    w.u(1, 1);  // amp
    w.u(1, 1);  // sao
    w.u(1, 0);  // pcm
    w.ue(2);    // two short-term sets
    // set 0: -1 and -3 used, +2 kept for later pictures
    w.ue(2);
    w.ue(1);
    w.ue(0);
    w.u(1, 1);
    w.ue(1);
    w.u(1, 1);
    w.ue(1);
    w.u(1, 0);
    // set 1: predicted from set 0 with deltaRps -1
    w.u(1, 1);
    w.u(1, 1);
    w.ue(0);
    w.u(1, 1);  // j 0: used
    w.u(1, 0);  // j 1: not used, but kept
    w.u(1, 1);
    w.u(1, 1);  // j 2: used
    w.u(1, 1);  // j 3 (set 0's own picture): used
    w.u(1, 1);  // long-term pictures, two candidates
    w.ue(2);
    w.u(8, 5);
    w.u(1, 1);
    w.u(8, 200);
    w.u(1, 0);
    w.u(1, 1);  // temporal MVP
    w.u(1, 1);  // strong intra smoothing
    w.u(1, 1);  // VUI
    w.u(1, 1);
    w.u(8, 255);
    w.u(16, 4);
    w.u(16, 3);
    w.u(1, 0);
    w.u(1, 1);
    w.u(3, 5);
    w.u(1, 1);
    w.u(1, 1);
    w.u(8, 1);
    w.u(8, 1);
    w.u(8, 1);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, 1);  // timing
    w.u(32, 1);
    w.u(32, 50);
    w.u(1, 0);
    w.u(1, 1);  // HRD
    w.u(1, 1);  // nal
    w.u(1, 0);  // vcl
    w.u(1, 0);  // no sub-picture parameters
    w.u(4, 1);
    w.u(4, 2);
    w.u(5, 23);
    w.u(5, 23);
    w.u(5, 23);
    w.u(1, 1);  // sub-layer 0: fixed rate
    w.ue(0);
    w.ue(0);  // one CPB
    w.ue(1000);
    w.ue(2000);
    w.u(1, 0);
    w.u(1, 0);  // sub-layer 1: neither fixed, not low delay
    w.u(1, 0);
    w.u(1, 0);
    w.ue(1);  // two CPBs
    for (int i = 0; i < 2; ++i) {
        w.ue(7);
        w.ue(8);
        w.u(1, 1);
    }
    w.u(1, 0);  // bitstream restriction
    w.u(1, 1);  // extensions: range
    w.u(1, 1);
    w.u(7, 0);
    const int range[9] = {1, 0, 1, 0, 0, 0, 1, 0, 0};
    for (int f : range) w.u(1, (uint32_t)f);
    w.trailing();
    out.sps = w.bytes();

    BitWriter p;
    p.ue(2);  // pps id
    p.ue(3);
    p.u(1, 1);  // dependent slice segments
    p.u(1, 1);  // output flag present
    p.u(3, 2);  // extra slice header bits
    p.u(1, 0);
    p.u(1, 1);  // cabac_init_present_flag
    p.ue(1);
    p.ue(0);
    p.se(-3);
    p.u(1, 0);
    p.u(1, 1);  // transform skip
    p.u(1, 1);  // cu qp delta
    p.ue(1);
    p.se(2);
    p.se(-2);
    p.u(1, 1);  // slice chroma qp offsets
    p.u(1, 1);  // weighted prediction
    p.u(1, 0);
    p.u(1, 0);
    p.u(1, 1);  // tiles
    p.u(1, 1);  // wavefronts
    p.ue(1);    // two columns
    p.ue(0);
    p.u(1, 0);  // of explicit widths
    p.ue(2);
    p.u(1, 0);  // loop filter across tiles: no
    p.u(1, 1);
    p.u(1, 1);  // deblocking control
    p.u(1, 1);
    p.u(1, 0);
    p.se(1);
    p.se(-1);
    p.u(1, 0);  // no lists of its own
    p.u(1, 1);  // lists modification
    p.ue(0);
    p.u(1, 1);  // slice header extension
    p.u(1, 0);
    p.trailing();
    out.pps = p.bytes();
    return out;
}

TEST(HevcSyntax, AnSpsReadsAsWritten) {
    Written sets = writeSets();
    Sps s;
    ASSERT_TRUE(parseSps(sets.sps.data(), sets.sps.size(), &s));
    EXPECT_EQ(3, s.id);
    EXPECT_EQ(1, s.maxSubLayersMinus1);
    EXPECT_EQ(1, s.ptl.profileIdc);
    EXPECT_EQ(93, s.ptl.levelIdc);
    EXPECT_EQ(200, s.width);
    EXPECT_EQ(120, s.height);
    EXPECT_EQ(1, s.confLeft);
    EXPECT_EQ(2, s.confRight);
    EXPECT_EQ(3, s.confBottom);
    EXPECT_EQ(8, s.log2MaxPocLsb);
    EXPECT_EQ(3, s.maxDecPicBufferingMinus1[0]);
    EXPECT_EQ(4, s.maxDecPicBufferingMinus1[1]);
    EXPECT_EQ(2, s.maxNumReorder[1]);
    EXPECT_EQ(5, s.maxLatencyIncreasePlus1[1]);
    EXPECT_EQ(5, s.log2Ctb());
    EXPECT_EQ(7, s.widthInCtbs());
    EXPECT_EQ(4, s.heightInCtbs());
    // Scaling lists: the defaults, an explicit one and its copy.
    ASSERT_TRUE(s.scalingListEnabled);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(16, s.scaling.list[0][0][i]);
        EXPECT_EQ(sets.list4x4[i], s.scaling.list[0][1][i]);
        EXPECT_EQ(sets.list4x4[i], s.scaling.list[0][2][i]);
    }
    EXPECT_EQ(0, std::memcmp(kIntra, s.scaling.list[1][0], 64));
    EXPECT_EQ(0, std::memcmp(kIntra, s.scaling.list[2][1], 64));
    EXPECT_EQ(16, s.scaling.dc[2][4]);
    EXPECT_EQ(0, std::memcmp(sets.list32x32, s.scaling.list[3][0], 64));
    EXPECT_EQ(0, std::memcmp(sets.list32x32, s.scaling.list[3][3], 64));
    EXPECT_EQ(20, s.scaling.dc[3][0]);
    EXPECT_EQ(20, s.scaling.dc[3][3]);
    // Short-term sets; the second derived from the first with deltaRps -1.
    ASSERT_EQ(2u, s.stRps.size());
    const StRps &a = s.stRps[0], &b = s.stRps[1];
    EXPECT_EQ(2, a.numNegative);
    EXPECT_EQ(1, a.numPositive);
    EXPECT_EQ(-1, a.deltaPoc[0]);
    EXPECT_EQ(-3, a.deltaPoc[1]);
    EXPECT_EQ(2, a.deltaPoc[2]);
    EXPECT_FALSE(a.used[2]);
    ASSERT_EQ(3, b.numNegative);
    ASSERT_EQ(1, b.numPositive);
    const int deltas[4] = {-1, -2, -4, 1};
    const bool used[4] = {true, true, false, true};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(deltas[i], b.deltaPoc[i]) << i;
        EXPECT_EQ(used[i], b.used[i]) << i;
    }
    ASSERT_TRUE(s.longTermRefsPresent);
    EXPECT_EQ(2, s.numLongTermRefPicsSps);
    EXPECT_EQ(200, s.ltRefPicPocLsbSps[1]);
    EXPECT_FALSE(s.usedByCurrPicLtSps[1]);
    EXPECT_TRUE(s.temporalMvp);
    EXPECT_EQ(4, s.sarWidth);
    EXPECT_EQ(3, s.sarHeight);
    EXPECT_TRUE(s.fullRange);
    EXPECT_EQ(1, s.matrix);
    EXPECT_EQ(50u, s.timeScale);
    ASSERT_TRUE(s.rangeExtension);
    EXPECT_TRUE(s.transformSkipRotation);
    EXPECT_FALSE(s.transformSkipContext);
    EXPECT_TRUE(s.implicitRdpcm);
    EXPECT_TRUE(s.highPrecisionOffsets);
    EXPECT_FALSE(s.persistentRice);

    // Cut anywhere, it is unreadable, never read past its end.
    for (size_t n = 0; n + 1 < sets.sps.size(); ++n) {
        Sps cut;
        EXPECT_FALSE(parseSps(sets.sps.data(), n, &cut)) << n;
    }
}

TEST(HevcSyntax, ASliceHeaderReadsToItsEndWithThePartOfItsReferences) {
    Written sets = writeSets();
    Sps s;
    ASSERT_TRUE(parseSps(sets.sps.data(), sets.sps.size(), &s));
    const Sps *byId[16] = {};
    byId[3] = &s;
    Pps p;
    ASSERT_TRUE(parsePps(sets.pps.data(), sets.pps.size(), byId, &p));
    EXPECT_EQ(2, p.id);
    EXPECT_EQ(2, p.numExtraSliceHeaderBits);
    EXPECT_EQ(-3, p.initQpMinus26);
    ASSERT_TRUE(p.tiles);
    EXPECT_FALSE(p.uniformSpacing);
    EXPECT_EQ(2, p.columnWidthMinus1[0]);
    EXPECT_FALSE(p.loopFilterAcrossTiles);
    EXPECT_EQ(1, p.betaOffsetDiv2);
    EXPECT_EQ(-1, p.tcOffsetDiv2);

    // A P slice of a TRAIL_R picture with a set of its own, predicted from
    // the sequence's second with deltaRps +2, and two long-term pictures.
    BitWriter w;
    w.u(1, 1);  // first slice segment
    w.ue(2);
    w.u(2, 0);  // the extra bits
    w.ue(kSliceP);
    w.u(1, 0);  // pic_output_flag
    w.u(8, 17);
    const size_t rpsBegin = w.bits();
    w.u(1, 0);  // a set of its own
    const size_t ownBegin = w.bits();
    w.u(1, 1);
    w.ue(0);  // from set 1
    w.u(1, 0);
    w.ue(1);
    w.u(1, 1);  // j 0
    w.u(1, 1);  // j 1
    w.u(1, 0);  // j 2: gone
    w.u(1, 0);
    w.u(1, 1);  // j 3
    w.u(1, 1);  // j 4 (set 1's own picture)
    const size_t ownBits = w.bits() - ownBegin;
    w.ue(1);    // one long-term picture from the candidates
    w.ue(1);    // and one of its own
    w.u(1, 1);  // candidate 1: 200, not used
    w.u(1, 1);
    w.ue(2);
    w.u(8, 9);
    w.u(1, 1);
    w.u(1, 0);
    const size_t rpsEnd = w.bits();
    w.u(1, 1);  // temporal MVP
    w.u(1, 1);  // sao luma
    w.u(1, 0);  // sao chroma
    w.u(1, 1);  // three references
    w.ue(2);
    w.u(1, 1);  // list modification: NumPicTotalCurr 4, two bits an entry
    w.u(2, 1);
    w.u(2, 2);
    w.u(2, 3);
    w.u(1, 0);  // cabac_init_flag
    w.ue(1);    // collocated_ref_idx
    w.ue(3);    // weights
    w.se(0);
    w.u(1, 1);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, 1);
    w.u(1, 0);
    w.se(3);
    w.se(-4);
    w.se(1);
    w.se(2);
    w.se(-1);
    w.se(0);
    w.ue(1);  // five_minus_max_num_merge_cand
    w.se(-2);
    w.se(1);
    w.se(-1);
    w.u(1, 1);  // deblocking override
    w.u(1, 0);
    w.se(0);
    w.se(0);
    w.u(1, 1);  // loop filter across slices
    w.ue(2);    // entry points
    w.ue(4);
    w.u(5, 17);
    w.u(5, 30);
    w.ue(2);  // header extension
    w.u(8, 0xff);
    w.u(8, 0x00);
    const size_t alignment = w.bits();
    w.trailing();
    const size_t dataByte = w.bytes().size();
    w.u(8, 0xab);
    w.u(8, 0xcd);
    const std::vector<uint8_t> payload = w.bytes();

    SliceHeader h;
    ASSERT_TRUE(parseSliceHeader(payload.data(), payload.size(), 1, 0, s, p, &h));
    EXPECT_TRUE(h.firstSliceInPic);
    EXPECT_EQ(kSliceP, h.sliceType);
    EXPECT_FALSE(h.picOutput);
    EXPECT_EQ(17, h.pocLsb);
    EXPECT_FALSE(h.stRpsSpsFlag);
    EXPECT_EQ((int)ownBits, h.stRpsBits);
    EXPECT_EQ(4, h.numDeltaPocsOfRef);
    EXPECT_EQ(0, h.stRps.numNegative);
    ASSERT_EQ(3, h.stRps.numPositive);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(i + 1, h.stRps.deltaPoc[i]) << i;
        EXPECT_TRUE(h.stRps.used[i]) << i;
    }
    EXPECT_EQ(1, h.numLtSps);
    ASSERT_EQ(2u, h.lt.size());
    EXPECT_EQ(200, h.lt[0].pocLsb);
    EXPECT_FALSE(h.lt[0].used);
    EXPECT_TRUE(h.lt[0].msbPresent);
    EXPECT_EQ(2, h.lt[0].msbCycle);
    EXPECT_EQ(9, h.lt[1].pocLsb);
    EXPECT_TRUE(h.lt[1].used);
    EXPECT_FALSE(h.lt[1].msbPresent);
    EXPECT_EQ(4, h.numPicTotalCurr);
    EXPECT_EQ(2, h.numRefIdxL0Minus1);
    EXPECT_EQ(rpsBegin, h.rpsBegin);
    EXPECT_EQ(rpsEnd, h.rpsEnd);
    EXPECT_EQ(alignment, h.alignmentBegin);
    EXPECT_EQ(dataByte, h.dataByte);
    EXPECT_EQ(2, slicePpsId(payload.data(), payload.size(), 1));

    // The same header read with the own set's size given instead (as the
    // decode engine reads it from a picture record) ends in the same place.
    Sps counted = s;
    SliceHeader k;
    ASSERT_TRUE(parseSliceHeader(payload.data(), payload.size(), 1, 0, counted, p, &k, (int)ownBits, 4));
    EXPECT_EQ(h.rpsEnd, k.rpsEnd);
    EXPECT_EQ(h.dataByte, k.dataByte);

    // A dependent segment: its address, and nothing more of its own.
    BitWriter d;
    d.u(1, 0);
    d.ue(2);
    d.u(1, 1);
    d.u(5, 9);  // 28 coding tree blocks: five bits
    d.trailing();
    SliceHeader dep;
    ASSERT_TRUE(parseSliceHeader(d.bytes().data(), d.bytes().size(), 1, 0, s, p, &dep));
    EXPECT_TRUE(dep.dependent);
    EXPECT_EQ(9u, dep.address);
}

// What the decode engine writes reads back as written: a short-term set as
// a slice header's own, and scaling lists, every one explicit.
TEST(HevcSyntax, WrittenSetsAndListsReadBack) {
    StRps set;
    set.numNegative = 3;
    set.numPositive = 2;
    const int deltas[5] = {-1, -2, -7, 3, 9};
    for (int i = 0; i < 5; ++i) {
        set.deltaPoc[i] = deltas[i];
        set.used[i] = i % 2 == 0;
    }
    Sps s;
    s.width = s.height = 64;
    s.log2MaxPocLsb = 4;
    Pps p;
    BitWriter w;
    w.u(1, 1);
    w.ue(0);
    w.ue(kSliceB);
    w.u(4, 3);
    w.u(1, 0);
    writeStRps(w, set);
    w.u(1, 0);  // num_ref_idx_active_override_flag
    w.u(1, 0);  // mvd_l1_zero_flag
    w.ue(0);    // five_minus_max_num_merge_cand
    w.se(0);    // slice_qp_delta, then the end
    w.trailing();
    SliceHeader h;
    ASSERT_TRUE(parseSliceHeader(w.bytes().data(), w.bytes().size(), 1, 0, s, p, &h));
    EXPECT_EQ(3, h.stRps.numNegative);
    EXPECT_EQ(2, h.stRps.numPositive);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(deltas[i], h.stRps.deltaPoc[i]);
        EXPECT_EQ(i % 2 == 0, h.stRps.used[i]);
    }
    EXPECT_EQ(3, h.numPicTotalCurr);

    ScalingLists lists;
    for (int sizeId = 0; sizeId < 4; ++sizeId)
        for (int m = 0; m < 6; ++m) {
            for (int i = 0; i < 64; ++i) lists.list[sizeId][m][i] = (uint8_t)(1 + (sizeId * 61 + m * 17 + i * 7) % 255);
            lists.dc[sizeId][m] = (uint8_t)(1 + sizeId * 40 + m);
        }
    BitWriter pw;
    pw.ue(0);
    pw.ue(0);
    pw.u(7, 0);
    pw.ue(0);
    pw.ue(0);
    pw.se(0);
    pw.u(3, 0);
    pw.se(0);
    pw.se(0);
    pw.u(6, 0);
    pw.u(1, 0);  // loop filter across slices
    pw.u(1, 0);  // deblocking control
    pw.u(1, 1);  // lists
    writeScalingLists(pw, lists);
    pw.u(1, 0);
    pw.ue(0);
    pw.u(2, 0);
    pw.trailing();
    Pps read;
    ASSERT_TRUE(parsePps(pw.bytes().data(), pw.bytes().size(), nullptr, &read));
    ASSERT_TRUE(read.scalingListDataPresent);
    for (int sizeId = 0; sizeId < 4; ++sizeId)
        for (int m = 0; m < 6; m += sizeId == 3 ? 3 : 1) {
            EXPECT_EQ(0, std::memcmp(lists.list[sizeId][m], read.scaling.list[sizeId][m], sizeId == 0 ? 16 : 64))
                << sizeId << " " << m;
            if (sizeId > 1) {
                EXPECT_EQ(lists.dc[sizeId][m], read.scaling.dc[sizeId][m]) << sizeId << " " << m;
            }
        }
}

// The reference part the decode engine writes into a slice header from a
// picture record reads back as the record's pictures: short-term ones by
// their distance, long-term ones (those the picture uses first, in the
// record's order) by their whole order counts. The picture itself, which
// ffmpeg's parser lists among the references, is none of them.
TEST(HevcSyntax, TheRecordsReferencesWrittenIntoASliceHeaderReadBack) {
    sg::HevcPicParams r;
    std::memset(&r, 0, sizeof r);
    r.log2_max_pic_order_cnt_lsb_minus4 = 0;  // 16: the most significant bits matter
    r.long_term_ref_pics_present_flag = 1;
    r.CurrPicOrderCntVal = 37;
    const struct {
        int poc;
        bool longTerm;
    } entries[] = {{36, false}, {33, false}, {40, false}, {20, true}, {3, true}, {21, true}, {37, false}};
    for (int i = 0; i < 16; ++i) r.RefPicIdx[i] = -1;
    for (int i = 0; i < 7; ++i) {
        r.RefPicIdx[i] = i + 1;
        r.PicOrderCntVal[i] = entries[i].poc;
        r.IsLongTerm[i] = entries[i].longTerm;
    }
    r.NumPocStCurrBefore = 1;
    r.RefPicSetStCurrBefore[0] = 0;
    r.NumPocStCurrAfter = 1;
    r.RefPicSetStCurrAfter[0] = 2;
    r.NumPocLtCurr = 2;
    r.RefPicSetLtCurr[0] = 5;  // 21, then 20
    r.RefPicSetLtCurr[1] = 3;
    BitWriter w;
    w.u(1, 1);
    w.ue(0);
    w.ue(kSliceP);
    w.u(4, 37 & 15);
    writeRecordRps(w, r);
    w.u(1, 0);  // num_ref_idx_active_override_flag
    w.ue(0);
    w.se(0);
    w.trailing();
    Sps s;
    s.width = s.height = 64;
    s.log2MaxPocLsb = 4;
    s.longTermRefsPresent = true;
    Pps p;
    SliceHeader h;
    ASSERT_TRUE(parseSliceHeader(w.bytes().data(), w.bytes().size(), 1, 0, s, p, &h));
    ASSERT_EQ(2, h.stRps.numNegative);
    ASSERT_EQ(1, h.stRps.numPositive);
    EXPECT_EQ(-1, h.stRps.deltaPoc[0]);
    EXPECT_TRUE(h.stRps.used[0]);
    EXPECT_EQ(-4, h.stRps.deltaPoc[1]);
    EXPECT_FALSE(h.stRps.used[1]);
    EXPECT_EQ(3, h.stRps.deltaPoc[2]);
    EXPECT_TRUE(h.stRps.used[2]);
    ASSERT_EQ(3u, h.lt.size());
    const int want[3] = {21, 20, 3};
    const bool used[3] = {true, true, false};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(h.lt[i].msbPresent) << i;
        // PicOrderCntVal - DeltaPocMsbCycleLt * MaxLsb - (slice lsb - PocLsbLt)
        EXPECT_EQ(want[i], 37 - h.lt[i].msbCycle * 16 - ((37 & 15) - h.lt[i].pocLsb)) << i;
        EXPECT_EQ(used[i], h.lt[i].used) << i;
    }
    EXPECT_EQ(4, h.numPicTotalCurr);
}

TEST(HevcSyntax, EscapingRoundTrips) {
    const std::vector<uint8_t> raw = {0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0};
    std::vector<uint8_t> unit = {0x40, 0x01};
    const std::vector<uint8_t> escaped = escape(raw);
    unit.insert(unit.end(), escaped.begin(), escaped.end());
    for (size_t i = 2; i + 2 < unit.size(); ++i)
        EXPECT_FALSE(unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] <= 2) << i;
    std::vector<size_t> removed;
    EXPECT_EQ(raw, rbsp(unit.data(), unit.size(), &removed));
    EXPECT_EQ(unit.size() - 2 - raw.size(), removed.size());
    for (size_t at : removed) EXPECT_EQ(3, unit[at]);
}

// A small SPS (64 x 64, 4:2:0) from the fields that the range checks
// below vary; the others fixed. One short-term set (a picture 1 before).
struct SpsFields {
    uint32_t confLeft = 0, confRight = 0, confTop = 0, confBottom = 0;  // a window when any is set
    uint32_t bitDepthMinus8 = 0;
    std::vector<std::pair<uint32_t, uint32_t>> ordering = {{4, 2}};  // (dpb - 1, reorder) for each sub-layer
    uint32_t minCbMinus3 = 0, diffCb = 1, minTbMinus2 = 0, diffTb = 1;  // CTB 16, transform blocks 4 to 8
    uint32_t depthInter = 0, depthIntra = 0;
    bool pcm = false;
    uint32_t pcmDepthLumaMinus1 = 7, minPcmMinus3 = 0, diffPcm = 0;
};

std::vector<uint8_t> writeSps(const SpsFields &f) {
    BitWriter w;
    const uint32_t subLayersMinus1 = (uint32_t)f.ordering.size() - 1;
    w.u(4, 0);
    w.u(3, subLayersMinus1);
    w.u(1, 1);
    w.u(8, 1);  // space, tier, Main
    w.u(32, 0x60000000);
    w.u(4, 9);
    w.u(32, 0);
    w.u(12, 0);
    w.u(8, 93);
    for (uint32_t i = 0; i < subLayersMinus1; ++i) w.u(2, 0);  // no profile or level of their own
    if (subLayersMinus1 > 0)
        for (uint32_t i = subLayersMinus1; i < 8; ++i) w.u(2, 0);
    w.ue(0);  // sps id
    w.ue(1);  // 4:2:0
    w.ue(64);
    w.ue(64);
    const bool window = f.confLeft || f.confRight || f.confTop || f.confBottom;
    w.flag(window);
    if (window) {
        w.ue(f.confLeft);
        w.ue(f.confRight);
        w.ue(f.confTop);
        w.ue(f.confBottom);
    }
    w.ue(f.bitDepthMinus8);
    w.ue(f.bitDepthMinus8);
    w.ue(4);     // 8 bits of order count
    w.u(1, 1);   // ordering for each sub-layer
    for (const auto &o : f.ordering) {
        w.ue(o.first);
        w.ue(o.second);
        w.ue(0);
    }
    w.ue(f.minCbMinus3);
    w.ue(f.diffCb);
    w.ue(f.minTbMinus2);
    w.ue(f.diffTb);
    w.ue(f.depthInter);
    w.ue(f.depthIntra);
    w.u(3, 0);  // scaling lists, amp, sao
    w.flag(f.pcm);
    if (f.pcm) {
        w.u(4, f.pcmDepthLumaMinus1);
        w.u(4, 7);
        w.ue(f.minPcmMinus3);
        w.ue(f.diffPcm);
        w.u(1, 0);
    }
    w.ue(1);  // one short-term set: -1, used
    w.ue(1);
    w.ue(0);
    w.ue(0);
    w.u(1, 1);
    w.u(5, 0);  // long-term, temporal MVP, strong smoothing, VUI, extensions
    w.trailing();
    return w.bytes();
}

// Every code of the SPS read whole: a value HEVC does not allow is refused,
// also where a sum of two codes would wrap in 32 bits; the values at the
// ends of the ranges are taken.
TEST(HevcSyntax, AnSpsWithValuesOutsideTheirRangesIsRefused) {
    const struct {
        const char *what;
        void (*change)(SpsFields &);
        bool taken;
    } cases[] = {
        {"as written", [](SpsFields &) {}, true},
        {"log2_diff_max_min_luma_transform_block_size 2^32 - 2", [](SpsFields &f) { f.diffTb = 4294967294u; }, false},
        {"log2_diff_max_min_luma_transform_block_size 4", [](SpsFields &f) { f.diffTb = 4; }, false},
        {"log2_diff_max_min_luma_coding_block_size 2^32 - 2", [](SpsFields &f) { f.diffCb = 4294967294u; }, false},
        {"log2_min_luma_coding_block_size_minus3 2^32 - 2", [](SpsFields &f) { f.minCbMinus3 = 4294967294u; }, false},
        {"coding tree blocks of 64", [](SpsFields &f) { f.diffCb = 3; }, true},
        {"coding tree blocks of 128", [](SpsFields &f) { f.diffCb = 4; }, false},
        {"transform blocks as large as the least coding block",
         [](SpsFields &f) {
             f.minTbMinus2 = 1;
             f.diffTb = 0;
         },
         false},
        {"transform blocks larger than the coding tree block",
         [](SpsFields &f) {
             f.diffCb = 0;
             f.diffTb = 2;
         },
         false},
        {"transform blocks of 64", [](SpsFields &f) { f.diffCb = 3, f.diffTb = 4; }, false},
        {"transform blocks of 32 in blocks of 64", [](SpsFields &f) { f.diffCb = 3, f.diffTb = 3; }, true},
        {"a transform hierarchy as deep as the blocks allow", [](SpsFields &f) { f.depthInter = f.depthIntra = 2; },
         true},
        {"a transform hierarchy one deeper", [](SpsFields &f) { f.depthIntra = 3; }, false},
        {"max_transform_hierarchy_depth_inter 2^32 - 2", [](SpsFields &f) { f.depthInter = 4294967294u; }, false},
        {"a conformance window as wide as the picture", [](SpsFields &f) { f.confLeft = f.confRight = 16; }, false},
        {"a conformance window one row short of the picture",
         [](SpsFields &f) {
             f.confTop = 15;
             f.confBottom = 16;
         },
         true},
        {"conformance window offsets whose sum wraps in 32 bits",
         [](SpsFields &f) { f.confLeft = f.confRight = 2147483648u; }, false},
        {"a conformance offset of 2^32 - 2", [](SpsFields &f) { f.confBottom = 4294967294u; }, false},
        {"PCM blocks of 8 to 16", [](SpsFields &f) { f.pcm = true, f.diffPcm = 1; }, true},
        {"PCM blocks larger than the coding tree block", [](SpsFields &f) { f.pcm = true, f.diffPcm = 2; }, false},
        {"PCM samples deeper than the picture's", [](SpsFields &f) { f.pcm = true, f.pcmDepthLumaMinus1 = 8; }, false},
        {"log2_diff_max_min_pcm_luma_coding_block_size 2^32 - 2",
         [](SpsFields &f) { f.pcm = true, f.diffPcm = 4294967294u; }, false},
        {"sub-layers with growing buffers", [](SpsFields &f) { f.ordering = {{2, 1}, {4, 2}}; }, true},
        {"a higher sub-layer with a smaller buffer", [](SpsFields &f) { f.ordering = {{4, 2}, {3, 2}}; }, false},
        {"a higher sub-layer that reorders less", [](SpsFields &f) { f.ordering = {{4, 2}, {4, 1}}; }, false},
        {"sps_max_dec_pic_buffering_minus1 2^32 - 2", [](SpsFields &f) { f.ordering = {{4294967294u, 0}}; }, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        SpsFields f;
        c.change(f);
        const std::vector<uint8_t> bytes = writeSps(f);
        Sps s;
        const bool taken = parseSps(bytes.data(), bytes.size(), &s);
        EXPECT_EQ(c.taken, taken);
        if (!taken || !c.taken) continue;
        EXPECT_EQ((int)f.minCbMinus3 + 3, s.log2MinCb);
        EXPECT_EQ((int)f.diffCb, s.log2DiffMaxMinCb);
        EXPECT_EQ((int)f.minTbMinus2 + 2, s.log2MinTb);
        EXPECT_EQ((int)f.diffTb, s.log2DiffMaxMinTb);
        EXPECT_EQ((int)f.confTop, s.confTop);
        EXPECT_EQ((int)f.confBottom, s.confBottom);
        ASSERT_EQ(1u, s.stRps.size());
    }
}

// A slice's own short-term set predicted from a set before it:
// delta_idx_minus1 names one of the sequence's sets, however large the code
// (2^32 - 2, read into an int, named a set past the end of the sequence's).
TEST(HevcSyntax, ASliceSetPredictedFromASetThatIsNotThereIsRefused) {
    const std::vector<uint8_t> spsBytes = writeSps(SpsFields());
    Sps sps;
    ASSERT_TRUE(parseSps(spsBytes.data(), spsBytes.size(), &sps));
    const Pps pps;
    for (uint32_t deltaIdxMinus1 : {0u, 1u, 2u, 4294967294u, 4294967293u}) {
        SCOPED_TRACE(deltaIdxMinus1);
        BitWriter w;
        w.u(1, 1);  // first slice segment
        w.ue(0);
        w.ue(kSliceI);
        w.u(8, 9);  // order count lsb
        w.u(1, 0);  // a set of its own
        w.u(1, 1);  // predicted
        w.ue(deltaIdxMinus1);
        w.u(1, 1);  // deltaRps -1
        w.ue(0);
        w.u(1, 1);  // the set's picture (-2 now), used
        w.u(1, 1);  // the set's own picture (-1 now), used
        w.se(0);    // slice_qp_delta
        w.trailing();
        SliceHeader h;
        const bool read = parseSliceHeader(w.bytes().data(), w.bytes().size(), kNalTrailN + 1, 0, sps, pps, &h);
        EXPECT_EQ(deltaIdxMinus1 == 0, read);
        if (!read || deltaIdxMinus1 != 0) continue;
        ASSERT_EQ(2, h.stRps.numNegative);
        EXPECT_EQ(-1, h.stRps.deltaPoc[0]);
        EXPECT_EQ(-2, h.stRps.deltaPoc[1]);
    }
}

// The weights' denominators of a P slice: the chroma one is the luma one
// plus a delta, each within 0..7.
TEST(HevcSyntax, WeightDenominatorsOutsideTheirRangeAreRefused) {
    const std::vector<uint8_t> spsBytes = writeSps(SpsFields());
    Sps sps;
    ASSERT_TRUE(parseSps(spsBytes.data(), spsBytes.size(), &sps));
    Pps pps;
    pps.weightedPred = true;
    const struct {
        uint32_t luma;
        int chromaDelta;
        bool read;
    } cases[] = {{0, 0, true}, {7, 0, true}, {4, 3, true}, {7, 1, false}, {0, -1, false}, {8, -1, false},
                 {4294967294u, 0, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.luma) + " " + std::to_string(c.chromaDelta));
        BitWriter w;
        w.u(1, 1);  // first slice segment
        w.ue(0);
        w.ue(kSliceP);
        w.u(8, 9);  // order count lsb
        w.u(1, 1);  // the sequence's set (its only one: no index)
        w.u(1, 0);  // no override of the references
        w.ue(c.luma);
        w.se(c.chromaDelta);
        w.u(1, 0);  // no luma weights of its own
        w.u(1, 0);  // nor chroma ones
        w.ue(0);    // five_minus_max_num_merge_cand
        w.se(0);    // slice_qp_delta
        w.trailing();
        SliceHeader h;
        EXPECT_EQ(c.read, parseSliceHeader(w.bytes().data(), w.bytes().size(), kNalTrailN + 1, 0, sps, pps, &h));
    }
}

// Tiles of uniform spacing as many as the standard allows, 22 rows of a
// picture 22 coding tree blocks tall: each row one block, and the sizes kept
// are the 21 that a record can name (the last row is what the others leave).
TEST(HevcSyntax, TwentyTwoUniformTileRowsFitTheirRecord) {
    Sps sps;
    sps.id = 0;
    sps.width = 64;
    sps.height = 352;
    sps.log2MinCb = 4;
    const Sps *byId[16] = {};
    byId[0] = &sps;
    BitWriter p;
    p.ue(0);    // pps id
    p.ue(0);    // sps id
    p.u(1, 0);  // dependent slice segments
    p.u(1, 0);  // output flag present
    p.u(3, 0);  // extra slice header bits
    p.u(1, 0);  // sign data hiding
    p.u(1, 0);  // cabac_init_present_flag
    p.ue(0);
    p.ue(0);
    p.se(0);    // init_qp_minus26
    p.u(1, 0);  // constrained intra prediction
    p.u(1, 0);  // transform skip
    p.u(1, 0);  // cu qp delta
    p.se(0);
    p.se(0);
    p.u(1, 0);  // slice chroma qp offsets
    p.u(1, 0);  // weighted prediction
    p.u(1, 0);
    p.u(1, 0);  // transquant bypass
    p.u(1, 1);  // tiles
    p.u(1, 0);  // wavefronts
    p.ue(0);    // one column
    p.ue(21);   // 22 rows
    p.u(1, 1);  // of uniform spacing
    p.u(1, 1);  // loop filter across tiles
    p.u(1, 1);  // loop filter across slices
    p.u(1, 0);  // deblocking control
    p.u(1, 0);  // no lists of its own
    p.u(1, 0);  // lists modification
    p.ue(0);
    p.u(1, 0);  // slice header extension
    p.u(1, 0);  // pps extension
    p.trailing();
    const std::vector<uint8_t> bytes = p.bytes();
    Pps pps;
    ASSERT_TRUE(parsePps(bytes.data(), bytes.size(), byId, &pps));
    EXPECT_EQ(21, pps.numTileRowsMinus1);
    EXPECT_TRUE(pps.uniformSpacing);
    for (int i = 0; i < 21; ++i) EXPECT_EQ(0, pps.rowHeightMinus1[i]) << i;
    EXPECT_EQ(3, pps.columnWidthMinus1[0]);
}

}  // namespace
