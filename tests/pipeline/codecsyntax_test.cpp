// What the stream (and quillon-decode, which reads through the same code)
// reads of each codec's units: kinds, access unit boundaries, parameter set
// ids and a sequence's facts. The sets are x264's and libx265's (their
// fields as ffmpeg's trace_headers filter reads them) and some written
// field by field.
#include "codecsyntax.h"
#include "h264sps.h"
#include "hevcsps.h"
#include "nalbits.h"

#include "nalwriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

// Takes two digits per byte, so "4a01" gives 4a 01. The bound i + 1 < size() cannot underflow on
// an empty string and drops an odd last digit; a pair that does not start with a hex digit makes
// std::stoi throw, which fails the test.
Bytes fromHex(const std::string &hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return b;
}

// libx265, 426x240 (coded 432x240, conformance window 3 chroma samples at
// the right), Main; and 352x288 Main10.
const char *const kX265Sps426 =
    "42010101600000030090000003000003003ca00d880f1c9e5959a4932bc05a020000030002000003003210";
const char *const kX265Sps352Main10 =
    "42010102200000030090000003000003003ca00b080484d96566924caf016808000003000800000300c840";
const char *const kX265Vps = "40010c01ffff01600000030090000003000003003c959809";
const char *const kX265Pps = "4401c172b46240";
// libx265, 200x120 at 30000/1001, full range BT.709.
const char *const kX265Sps200FullRange709 =
    "42010101600000030090000003000003003ca019207965959a4932bc05b80808082000007d20000ea601";

// An HEVC SPS with three sub-layers, each with its profile and level, and
// ordering information per sub-layer: the facts are the highest one's.
struct HevcSps {
    // One less than the number of sub-layers. It must stay at 2 or below, because unit() indexes
    // the three entries of bufferingMinus1 and reorder up to and including this value.
    unsigned subLayersMinus1 = 2;
    // An id of 3 can be told from a field left at zero. Chroma format 1 is 4:2:0, so a window
    // offset counts two luma samples.
    uint64_t id = 3, chroma = 1, width = 1920, height = 1088;
    bool window = true;
    uint64_t windowBottom = 4;  // chroma rows: 8 luma rows
    uint64_t depthMinus8 = 0;
    // One entry per sub-layer, lowest first. With three sub-layers a reader has to take the last:
    // 5 + 1 = 6 pictures of buffer and 2 reordered, where the first entry would give 3 and 0.
    uint64_t bufferingMinus1[3] = {2, 3, 5}, reorder[3] = {0, 1, 2};
    // Unless set, the unit ends inside the coding tools that follow.
    bool tools = false;
    uint64_t negativePictures = 1;  // of the one short-term reference picture set
    uint64_t longTermPictures = 0;  // not 0: long-term pictures present, this many
};

// Writes the fields in the order of HEVC's SPS syntax. Nothing in the bits marks where a field
// begins, so one field too many, too few or of another width shifts all that follow. Values are
// written without a range check, which is how the refused cases come about.
Bytes unit(const HevcSps &s) {
    nalwriter::Bits w;
    w.u(8, 0x01);  // the header's second byte
    // The VPS id in 4 bits, the sub-layer count less one in 3, the temporal nesting flag in 1.
    w.u(4, 0).u(3, s.subLayersMinus1).u(1, 1);
    // The general profile and level, 96 bits in all: profile 1 with its space and tier in 8, the
    // compatibility flags in 32, then 4 + 43 + 1 bits of constraints, and the level in 8. A level
    // is thirty times its number, so 120 is level 4.
    w.u(2, 0).u(1, 0).u(5, 1).u(32, 0x60000000).u(4, 0x9).u(32, 0).u(11, 0).u(1, 0).u(8, 120);
    for (unsigned i = 0; i < s.subLayersMinus1; ++i) w.u(1, 1).u(1, 1);
    // Padding that exists only when there are lower sub-layers: the pairs of flags are filled up
    // to eight. For two of them that is 2 * 2 + 6 * 2 = 16 bits; with a single sub-layer neither
    // the flags nor the padding are written.
    if (s.subLayersMinus1 > 0)
        for (unsigned i = s.subLayersMinus1; i < 8; ++i) w.u(2, 0);
    // Both flags above were set for each lower sub-layer, so each owes 88 bits of profile and 8 of
    // level. Their level of 90 differs from the general 120, which shows whether a reader took the
    // right one.
    for (unsigned i = 0; i < s.subLayersMinus1; ++i) w.u(32, 0).u(32, 0).u(24, 0).u(8, 90);
    w.ue(s.id).ue(s.chroma);
    // The separate colour plane flag is part of the syntax for format 3 alone; the invalid format
    // 4 goes without it.
    if (s.chroma == 3) w.u(1, 0);
    w.ue(s.width).ue(s.height).u(1, s.window);
    // Left, right, top and bottom, in chroma units: a bottom of 4 in 4:2:0 takes 8 luma rows off,
    // leaving 1080 of 1088.
    if (s.window) w.ue(0).ue(0).ue(0).ue(s.windowBottom);
    // Luma and chroma get the same depth. The 4 makes the order count's low part 4 + 4 = 8 bits
    // wide, the width in which the long-term pictures below are written. The closing 1 announces
    // ordering information for each sub-layer; with 0 the loop that follows would write too many
    // entries.
    w.ue(s.depthMinus8).ue(s.depthMinus8).ue(4).u(1, 1);
    for (unsigned i = 0; i <= s.subLayersMinus1; ++i) w.ue(s.bufferingMinus1[i]).ue(s.reorder[i]).ue(0);
    w.ue(0).ue(0).ue(0).ue(0).ue(0).ue(0);  // block sizes and transform depths
    if (s.tools) {
        w.u(1, 0).u(1, 0).u(1, 0).u(1, 0);  // no scaling lists, AMP, SAO or PCM
        // One short-term set with its negative pictures and no positive ones. As the first set it
        // has no flag for prediction from an earlier set; a second one would need that flag before
        // its counts.
        w.ue(1).ue(s.negativePictures).ue(0);
        // Each picture lies one order count further back than the one before it and is used by the
        // current picture.
        for (uint64_t i = 0; i < s.negativePictures; ++i) w.ue(0).u(1, 1);
        w.u(1, s.longTermPictures != 0);
        if (s.longTermPictures) {
            w.ue(s.longTermPictures);
            for (uint64_t i = 0; i < s.longTermPictures; ++i) w.u(8, i).u(1, 0);
        }
        w.u(1, 1).u(1, 1).u(1, 0);  // temporal MVP, strong intra smoothing, no VUI
    }
    // The type sits above the lowest bit of the header's first byte, so 33 << 1 is 0x42, the byte
    // libx265's sets begin with too. The second header byte was already written at the top.
    return w.unit(33 << 1);
}

// Each refused set made here differs from the accepted default HevcSps in a single field, so the
// refusal can be pinned to that field. The refused rows leave their numbers out, as the loop goes
// on to the next row before comparing them.
TEST(HevcSps, WhatSizesTheDecoder) {
    HevcSps odd;
    odd.chroma = 4;
    HevcSps noWidth;
    noWidth.width = 0;
    HevcSps windowAll;
    // 544 chroma rows are 1088 luma rows, so no row is left to show.
    windowAll.windowBottom = 544;  // the whole height
    HevcSps tooMany;
    // Stands for 16 + 1 = 17 pictures, one more than HEVC's largest buffer; the entry changed is
    // the highest sub-layer's, the one that counts.
    tooMany.bufferingMinus1[2] = 16;
    HevcSps deep;
    deep.depthMinus8 = 9;
    HevcSps wide;
    wide.width = 20000;
    HevcSps badId;
    badId.id = 16;
    // The "cut short" row keeps 16 bytes of this set, which end inside the profile and level,
    // before the id and the picture size.
    const Bytes x265 = fromHex(kX265Sps426);
    HevcSps oneLayer;
    // With one sub-layer entry 0 is also the highest, so the two zeros set below mean a buffer of
    // 0 + 1 = 1 picture and no reordering.
    oneLayer.subLayersMinus1 = 0;
    oneLayer.window = false;
    oneLayer.bufferingMinus1[0] = 0;
    oneLayer.reorder[0] = 0;
    struct {
        const char *what;
        Bytes unit;
        bool readable;
        int id, width, height, cropRight, cropBottom, depth, buffering, reorder;
    } cases[] = {
        {"libx265 426x240", fromHex(kX265Sps426), true, 0, 432, 240, 6, 0, 8, 5, 2},
        {"libx265 Main10", fromHex(kX265Sps352Main10), true, 0, 352, 288, 0, 0, 10, 5, 2},
        {"three sub-layers, each with profile and level", unit(HevcSps()), true, 3, 1920, 1088, 0, 8, 8, 6, 2},
        {"one sub-layer, no window", unit(oneLayer), true, 3, 1920, 1088, 0, 0, 8, 1, 0},
        {"chroma format 4", unit(odd), false},
        {"width 0", unit(noWidth), false},
        {"a window as large as the picture", unit(windowAll), false},
        {"17 pictures of buffer", unit(tooMany), false},
        {"17 bits", unit(deep), false},
        {"wider than any level", unit(wide), false},
        {"SPS id 16", unit(badId), false},
        {"cut short", Bytes(x265.begin(), x265.begin() + 16), false},
        {"a PPS", fromHex(kX265Pps), false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        hevc::SpsFacts s;
        // The assertion leaves the whole test on a mismatch, so the facts are not compared after a
        // read that ended otherwise than the row says.
        ASSERT_EQ(c.readable, hevc::readSps(c.unit.data(), c.unit.size(), &s));
        if (!c.readable) {
            // An SPS no decoder could use is not kept by id either.
            if (hevc::unitType(c.unit.data()) == hevc::kSps)
                EXPECT_EQ(-1, codec::hevc().parameterSetId(c.unit.data(), c.unit.size()));
            continue;
        }
        EXPECT_EQ(c.id, s.id);
        EXPECT_EQ(c.width, s.width);
        EXPECT_EQ(c.height, s.height);
        // Cropping is expected in luma samples: 3 chroma samples at the right of the 426x240 set
        // are 6 luma columns, and 432 - 6 = 426.
        EXPECT_EQ(c.cropRight, s.cropRight);
        EXPECT_EQ(c.cropBottom, s.cropBottom);
        EXPECT_EQ(c.depth, s.bitDepthLuma);
        EXPECT_EQ(c.buffering, s.maxDecPicBuffering);
        EXPECT_EQ(c.reorder, s.maxNumReorder);
        codec::SequenceFacts f;
        // The codec-neutral reader gets the same bytes and has to agree with hevc::readSps, whose
        // values the lines above have checked.
        ASSERT_TRUE(codec::hevc().readSequence(c.unit.data(), c.unit.size(), &f));
        EXPECT_EQ(c.width, f.codedWidth);
        EXPECT_EQ(c.height, f.codedHeight);
        // The buffer holds the picture being decoded already.
        EXPECT_EQ(c.buffering, f.dpbPictures);
        // Of the highest sub-layer, which a decoder of the whole stream shows.
        EXPECT_EQ(c.reorder != 0, f.canReorder);
        EXPECT_FALSE(f.lossless);
        EXPECT_EQ(c.id, codec::hevc().parameterSetId(c.unit.data(), c.unit.size()));
    }
}

TEST(CodecSyntax, UnitKindsAndIds) {
    using codec::UnitKind;
    // The rows hold references, and the end of the test compares addresses, so codec::h264() and
    // codec::hevc() must each return one lasting object rather than a fresh one.
    struct {
        const char *what;
        const codec::Syntax &syntax;
        Bytes unit;
        UnitKind kind;
        int id;            // parameter set id, or -1
        int pictureSet;    // the PPS id a first slice names, or -1
    } cases[] = {
        {"H.264 non-IDR slice", codec::h264(), {0x41, 0x9a, 0x00}, UnitKind::kSlice, -1, 0},
        {"H.264 IDR slice", codec::h264(), {0x65, 0x88, 0x80}, UnitKind::kRandomAccessSlice, -1, 0},
        {"H.264 SPS id 1", codec::h264(), {0x67, 0x42, 0x00, 0x1e, 0x40}, UnitKind::kParameterSet, 1, -1},
        {"H.264 PPS id 2", codec::h264(), {0x68, 0x68, 0x80}, UnitKind::kParameterSet, 2, -1},
        {"H.264 delimiter", codec::h264(), {0x09, 0xf0}, UnitKind::kDelimiter, -1, -1},
        {"H.264 SEI", codec::h264(), {0x06, 0x05, 0x00}, UnitKind::kOther, -1, -1},
        {"HEVC TRAIL_R, first segment", codec::hevc(), {0x02, 0x01, 0xc0}, UnitKind::kSlice, -1, 0},
        {"HEVC TRAIL_R, a later segment", codec::hevc(), {0x02, 0x01, 0x60}, UnitKind::kSlice, -1, -1},
        {"HEVC RASL_R", codec::hevc(), {0x12, 0x01, 0xc0}, UnitKind::kSlice, -1, 0},
        {"libx265 IDR_N_LP", codec::hevc(), fromHex("2801af1d42eea462"), UnitKind::kRandomAccessSlice, -1, 0},
        {"HEVC CRA, PPS 2", codec::hevc(), {0x2a, 0x01, 0x98}, UnitKind::kRandomAccessSlice, -1, 2},
        {"HEVC BLA_W_LP", codec::hevc(), {0x20, 0x01, 0xa0}, UnitKind::kRandomAccessSlice, -1, 0},
        {"HEVC reserved VCL 10", codec::hevc(), {0x14, 0x01, 0xa0}, UnitKind::kOther, -1, -1},
        {"libx265 VPS", codec::hevc(), fromHex(kX265Vps), UnitKind::kParameterSet, 0, -1},
        {"libx265 SPS", codec::hevc(), fromHex(kX265Sps426), UnitKind::kParameterSet, 0, -1},
        {"libx265 PPS", codec::hevc(), fromHex(kX265Pps), UnitKind::kParameterSet, 0, -1},
        {"HEVC PPS id 63", codec::hevc(), {0x44, 0x01, 0x02, 0x04}, UnitKind::kParameterSet, 63, -1},
        {"HEVC PPS id 64: beyond HEVC's", codec::hevc(), {0x44, 0x01, 0x02, 0x0c}, UnitKind::kParameterSet, -1, -1},
        {"HEVC delimiter", codec::hevc(), {0x46, 0x01, 0x50}, UnitKind::kDelimiter, -1, -1},
        {"HEVC end of sequence", codec::hevc(), {0x48, 0x01}, UnitKind::kOther, -1, -1},
        {"HEVC prefix SEI", codec::hevc(), {0x4e, 0x01, 0x05}, UnitKind::kOther, -1, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.kind, c.syntax.kindOf(c.unit.data(), c.unit.size()));
        // Ids are Exp-Golomb codes. In the PPS bytes 02 04 six zeros and a 1 are followed by six
        // zero bits: 64 - 1 + 0 = 63, the last id HEVC allows. With 02 0c those six bits read 1,
        // giving 64, and the answer is -1.
        EXPECT_EQ(c.id, c.syntax.parameterSetId(c.unit.data(), c.unit.size()));
        // Only a picture's first slice names a set here. H.264's 88 80 reads as first macroblock
        // 0, slice type 7, PPS 0. HEVC's CRA byte 98 is 1 00 11 000 in part: the first-segment
        // flag 1, a flag 0 that random access pictures have in addition, then 011 for PPS 2.
        // Missing that extra flag would give a wrong id.
        EXPECT_EQ(c.pictureSet, c.syntax.slicePictureSet(c.unit.data(), c.unit.size()));
    }
    int pps = -1;
    Bytes x265Pps = fromHex(kX265Pps);
    // The return value is the id of the SPS the PPS refers to, and the PPS's own id goes to the
    // pointer. The first byte behind the header, c1, starts with two 1 bits, so both are 0; pps
    // starts at -1 to show that it was written.
    EXPECT_EQ(0, codec::hevc().pictureSetSequence(x265Pps.data(), x265Pps.size(), &pps));
    EXPECT_EQ(0, pps);
    // Types 32, 33 and 34 are VPS, SPS and PPS. Their ranks must rise in this order, because an
    // SPS refers to a VPS and a PPS to an SPS.
    EXPECT_EQ(codec::hevc().headerRank(32) < codec::hevc().headerRank(33), true);
    EXPECT_EQ(codec::hevc().headerRank(33) < codec::hevc().headerRank(34), true);
    // Codec numbers 4 and 8 select H.264 and HEVC; 1 has no syntax here and yields null, so a
    // caller has to check before using the result.
    EXPECT_EQ(&codec::h264(), codec::forCodec(4));
    EXPECT_EQ(&codec::hevc(), codec::forCodec(8));
    EXPECT_EQ(nullptr, codec::forCodec(1));
}

// The type is in the low five bits of H.264's first byte and in the six bits above the lowest of
// HEVC's: 0x65 is type 5, 0x2a is type 21. Slices need one more byte behind the header to tell a
// first from a later one.
TEST(CodecSyntax, AccessUnitBoundaries) {
    struct {
        const char *what;
        const codec::Syntax &syntax;
        Bytes unit;
        bool picture;  // holds coded picture data
        bool begins;   // begins an access unit after a picture's units
    } cases[] = {
        {"H.264 slice, first_mb_in_slice 0", codec::h264(), {0x41, 0x88, 0x42}, true, true},
        {"H.264 slice, a later one", codec::h264(), {0x41, 0x48, 0x42}, true, false},
        {"H.264 IDR slice, first", codec::h264(), {0x65, 0x88}, true, true},
        {"H.264 partition A, first", codec::h264(), {0x62, 0x88}, true, true},
        {"H.264 partition B with its first bit set", codec::h264(), {0x63, 0x88}, true, false},
        {"H.264 partition C", codec::h264(), {0x64, 0x88}, true, false},
        {"H.264 slice of one byte", codec::h264(), {0x41}, true, false},
        {"H.264 SEI", codec::h264(), {0x06, 0x05}, false, true},
        {"H.264 SPS", codec::h264(), {0x67, 0x42}, false, true},
        {"H.264 PPS", codec::h264(), {0x68, 0xeb}, false, true},
        {"H.264 delimiter", codec::h264(), {0x09, 0xf0}, false, true},
        {"H.264 end of sequence", codec::h264(), {0x0a}, false, false},
        {"H.264 end of stream", codec::h264(), {0x0b}, false, false},
        {"H.264 filler", codec::h264(), {0x0c, 0xff}, false, false},
        {"H.264 SPS extension", codec::h264(), {0x0d, 0x80}, false, false},
        {"H.264 prefix unit", codec::h264(), {0x0e, 0x80}, false, true},
        {"H.264 type 18", codec::h264(), {0x12, 0x80}, false, true},
        {"H.264 auxiliary slice", codec::h264(), {0x13, 0x88}, false, false},
        {"H.264 slice extension", codec::h264(), {0x14, 0x88}, false, false},
        {"HEVC TRAIL_N, first segment", codec::hevc(), {0x00, 0x01, 0x80}, true, true},
        {"HEVC TRAIL_R, a later segment", codec::hevc(), {0x02, 0x01, 0x60}, true, false},
        {"HEVC RASL_R, first", codec::hevc(), {0x12, 0x01, 0xc0}, true, true},
        {"HEVC reserved VCL 10", codec::hevc(), {0x14, 0x01, 0x80}, false, false},
        {"HEVC BLA_W_LP, first", codec::hevc(), {0x20, 0x01, 0xa0}, true, true},
        {"HEVC CRA, a later segment", codec::hevc(), {0x2a, 0x01, 0x18}, true, false},
        {"HEVC reserved IRAP 23, first", codec::hevc(), {0x2e, 0x01, 0x80}, true, true},
        {"HEVC reserved VCL 24", codec::hevc(), {0x30, 0x01, 0x80}, false, false},
        {"HEVC slice of two bytes", codec::hevc(), {0x02, 0x01}, true, false},
        {"HEVC VPS", codec::hevc(), fromHex(kX265Vps), false, true},
        {"HEVC SPS", codec::hevc(), fromHex(kX265Sps426), false, true},
        {"HEVC PPS", codec::hevc(), fromHex(kX265Pps), false, true},
        {"HEVC delimiter", codec::hevc(), {0x46, 0x01, 0x50}, false, true},
        {"HEVC end of sequence", codec::hevc(), {0x48, 0x01}, false, false},
        {"HEVC end of bitstream", codec::hevc(), {0x4a, 0x01}, false, false},
        {"HEVC filler", codec::hevc(), {0x4c, 0x01}, false, false},
        {"HEVC prefix SEI", codec::hevc(), {0x4e, 0x01, 0x05}, false, true},
        {"HEVC suffix SEI", codec::hevc(), {0x50, 0x01, 0x05}, false, false},
        {"HEVC reserved 41", codec::hevc(), {0x52, 0x01}, false, true},
        {"HEVC reserved 44", codec::hevc(), {0x58, 0x01}, false, true},
        {"HEVC reserved 45", codec::hevc(), {0x5a, 0x01}, false, false},
        {"HEVC unspecified 48", codec::hevc(), {0x60, 0x01}, false, true},
        {"HEVC unspecified 55", codec::hevc(), {0x6e, 0x01}, false, true},
        {"HEVC unspecified 56", codec::hevc(), {0x70, 0x01}, false, false},
        {"HEVC unit of one byte", codec::hevc(), {0x40}, false, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The two answers are independent: a later slice carries picture data but begins nothing,
        // an SEI before a picture begins a unit without such data, and filler does neither. A
        // slice too short to show its first bit still counts as picture data, but not as a
        // beginning.
        EXPECT_EQ(c.picture, c.syntax.carriesPicture(c.unit.data(), c.unit.size()));
        EXPECT_EQ(c.begins, c.syntax.beginsAccessUnit(c.unit.data(), c.unit.size()));
    }
}

// The bits are read past the emulation prevention bytes: 00 00 03 reads as
// 00 00, and a 03 after a single zero stays.
TEST(NalBits, SkipsEmulationPrevention) {
    // In the first row 00 00 03 01 loses its 03, and so does the later 00 00 03 00. In the second,
    // three zeros come before the 03, which is dropped all the same.
    struct {
        const char *bytes, *read;
    } cases[] = {
        {"0000030100000300", "000001000000"},
        {"00000003", "000000"},
        {"0003000003", "00030000"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes in = fromHex(c.bytes);
        nal::Bits b(in.data(), in.size());
        Bytes out;
        // failed() is asked after a read and before the push, so the value of the read that ran
        // past the end is not collected.
        for (unsigned char v = (unsigned char)b.bits(8); !b.failed(); v = (unsigned char)b.bits(8)) out.push_back(v);
        EXPECT_EQ(fromHex(c.read), out);
    }
}

// x264's sets, each read for what a host shows the picture by: its size and
// cropping, frame or field coding, frame rate and colour.
TEST(H264Sps, ReadsSizeCropAndTiming) {
    struct {
        const char *made;  // how x264 made it
        const char *sps;
        int profile, chroma, depth, codedW, codedH, dispW, dispH, cropLeft, cropTop;
        bool frameMbsOnly;
        double fps;
        int matrix;
        bool fullRange;
    } cases[] = {
        {"1920x1080 main 30", "674d4028eca03c0113f2e022000003000200000300781e30632c", 77, 1, 8, 1920, 1088, 1920,
         1080, 0, 0, true, 30, 2, false},
        {"352x288 baseline 25", "6742c00dd9016096c044000003000400000300c83c50a920", 66, 1, 8, 352, 288, 352, 288, 0, 0,
         true, 25, 2, false},
        {"640x360 high 25", "6764001eacd940a02ff97011000003000100000300320f162d96", 100, 1, 8, 640, 368, 640, 360, 0,
         0, true, 25, 2, false},
        {"1920x1080 interlaced", "67640028acd94078044fde0220000003002000000643e2c5b2c0", 100, 1, 8, 1920, 1088, 1920,
         1080, 0, 0, false, 25, 2, false},
        {"642x362 4:4:4", "67f4001e919b281485fc7cf808800000030080000019078b16cb", 244, 3, 8, 656, 368, 642, 362, 0, 0,
         true, 25, 2, false},
        {"320x240 scaling matrices 23.976", "6764000dacd94141fb011000003e90000bb800f1429960", 100, 1, 8, 320, 240, 320,
         240, 0, 0, true, 24000.0 / 1001, 2, false},
        {"320x240 10-bit", "676e000da6cd94141fb011000003000100000300320f142996", 110, 1, 10, 320, 240, 320, 240, 0, 0,
         true, 25, 2, false},
        {"320x180 4:2:2", "677a000cbcd941419f8dc044000003000400000300c83c50a658", 122, 2, 8, 320, 192, 320, 180, 0, 0,
         true, 25, 2, false},
        {"176x144 full range bt709", "6764000bacd942c4ec05b810100a000003000200000300641e28532c", 100, 1, 8, 176, 144,
         176, 144, 0, 0, true, 25, 1, true},
    };
    for (auto &c : cases) {
        const Bytes unit = fromHex(c.sps);
        h264::SpsFacts s;
        ASSERT_TRUE(h264::readSps(unit.data(), unit.size(), &s)) << c.made;
        EXPECT_TRUE(s.wellFormed) << c.made;
        EXPECT_EQ(s.profileIdc, c.profile) << c.made;
        EXPECT_EQ(s.chromaFormatIdc, c.chroma) << c.made;
        EXPECT_EQ(s.bitDepthLuma, c.depth) << c.made;
        // The coded size is in whole macroblocks of 16 and the shown size is what cropping leaves
        // of it: 1080 rows need 68 macroblocks, 1088 rows, of which 8 are cropped.
        EXPECT_EQ(s.widthInMbs * 16, c.codedW) << c.made;
        EXPECT_EQ(s.heightInMbs * 16, c.codedH) << c.made;
        EXPECT_EQ(s.widthInMbs * 16 - s.cropLeft - s.cropRight, c.dispW) << c.made;
        EXPECT_EQ(s.heightInMbs * 16 - s.cropTop - s.cropBottom, c.dispH) << c.made;
        EXPECT_EQ(s.cropLeft, c.cropLeft) << c.made;
        EXPECT_EQ(s.cropTop, c.cropTop) << c.made;
        EXPECT_EQ(s.frameMbsOnly, c.frameMbsOnly) << c.made;
        // The frame rate below divides by this value, so a set without timing has to stop the test
        // here.
        ASSERT_GT(s.numUnitsInTick, 0u) << c.made;
        // H.264's clock ticks once per field, hence the factor 2: one unit per tick at a time
        // scale of 50 is 25 frames per second.
        EXPECT_NEAR(s.timeScale / (2.0 * s.numUnitsInTick), c.fps, 1e-6) << c.made;
        // 2 is the standard's value for an unspecified matrix and 1 is BT.709.
        EXPECT_EQ(s.matrixCoefficients, c.matrix) << c.made;
        EXPECT_EQ(s.fullRange, c.fullRange) << c.made;
    }
}

// Starts from nalwriter's default set and lets the row alter it. The parameter is a plain function
// pointer, so a lambda passed here cannot capture anything.
Bytes h264Sps(void (*change)(nalwriter::Sps &)) {
    nalwriter::Sps s;
    change(s);
    return nalwriter::unit(s);
}

// A sequence cannot reorder when its order count is the decoding order
// (type 2) or its VUI says that no frame waits for a later one; without a
// word on it, it may.
TEST(H264Sps, WhetherTheSequenceCanReorder) {
    typedef nalwriter::Sps S;
    struct {
        const char *what;
        Bytes nal;
        int pocType, reorder;
        bool canReorder;
    } cases[] = {
        {"order count type 2, no VUI", h264Sps([](S &s) { s.pocType = 2; }), 2, -1, false},
        {"type 0, no VUI", h264Sps([](S &s) { s.pocType = 0; }), 0, -1, true},
        {"type 0, no reordering in the VUI", h264Sps([](S &s) { s.pocType = 0, s.vuiReorder = 0; }), 0, 0, false},
        {"type 0, two frames reordered", h264Sps([](S &s) { s.pocType = 0, s.vuiReorder = 2; }), 0, 2, true},
        {"type 2 with a VUI that allows one", h264Sps([](S &s) { s.pocType = 2, s.vuiReorder = 1; }), 2, 1, false},
        {"a High profile, type 0, none reordered",
         h264Sps([](S &s) { s.profile = 100, s.pocType = 0, s.vuiReorder = 0; }), 0, 0, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        h264::SpsFacts s;
        ASSERT_TRUE(h264::readSps(c.nal.data(), c.nal.size(), &s));
        EXPECT_EQ(c.pocType, s.pocType);
        // -1 stands for a VUI that is absent or silent, which must stay apart from 0: under order
        // count type 0 the first may reorder and the second cannot.
        EXPECT_EQ(c.reorder, s.maxNumReorderFrames);
        codec::SequenceFacts f;
        ASSERT_TRUE(codec::h264().readSequence(c.nal.data(), c.nal.size(), &f));
        // Type 2 wins over the VUI: the row that allows one reordered frame still expects false.
        EXPECT_EQ(c.canReorder, f.canReorder);
    }
}

TEST(H264Sps, RefusesWhatIsNoUsableSps) {
    // A readable 640x360 set to cut from. Its first 4 bytes end before the SPS id; its first 8
    // hold the width, coded 39 for 40 macroblocks, but just two bits of the height.
    const Bytes good = fromHex("6764001eacd940a02ff97011000003000100000300320f162d96");
    // The empty row may pass a null pointer with size 0, so the reader has to look at the size
    // before the first byte. The two huge deltas would overflow a 32-bit int when added to a
    // running scale of 8 or doubled, so the range check has to come before such arithmetic.
    struct {
        const char *name;
        Bytes nal;
    } cases[] = {
        {"a PPS", fromHex("68ebe3cb22c0")},
        {"cut after the level", Bytes(good.begin(), good.begin() + 4)},
        {"cut inside the picture size", Bytes(good.begin(), good.begin() + 8)},
        {"empty", Bytes()},
        // id 32 (ue 000001 00001) is beyond the 0..31 of the standard
        {"id out of range", fromHex("67640028041000")},
        // A scaling list's deltas are within -128..127.
        {"scaling delta 128", h264Sps([](nalwriter::Sps &s) { s.profile = 100, s.scalingDelta = 128; })},
        {"a huge scaling delta", h264Sps([](nalwriter::Sps &s) { s.profile = 100, s.scalingDelta = 0x7FFFFFFF; })},
        {"a huge negative one", h264Sps([](nalwriter::Sps &s) { s.profile = 100, s.scalingDelta = -0x7FFFFFFF; })},
    };
    for (const auto &c : cases) {
        h264::SpsFacts s;
        EXPECT_FALSE(h264::readSps(c.nal.data(), c.nal.size(), &s)) << c.name;
    }
}

// Fields the decoder is not sized by: outside H.264's ranges they leave the
// SPS readable, but not well formed. The cropping is in chroma samples,
// two lines to a unit more where the sequence may code fields.
TEST(H264Sps, CroppingAndTheFieldsBeyondTheDecodersSize) {
    using S = nalwriter::Sps;
    // The largest value a 32-bit Exp-Golomb field can hold; doubled into luma samples it no longer
    // fits 32 bits. It has to stay a constant, because the lambda below names it without a
    // capture.
    const uint64_t kHuge = 0xFFFFFFFEull;
    const Bytes x264 = fromHex("6742c00dd9016096c044000003000400000300c83c50a920");  // 352x288 Baseline
    // The default set is 352x288 in 4:2:0, where an offset counts 2 samples: 100 + 75 take 350
    // columns and leave 2, while 100 + 76 take all 352. Where fields may be coded a vertical unit
    // is 4 rows, so 1 and 3 become 4 and 12. Refused cropping is reported as zeros on all four
    // sides.
    struct {
        const char *what;
        Bytes unit;
        bool wellFormed;
        int cropLeft, cropRight, cropTop, cropBottom;
    } cases[] = {
        {"an ordinary one", h264Sps([](S &) {}), true, 0, 0, 0, 0},
        {"cropped on every side", h264Sps([](S &s) { s.crop = true, s.cropLeft = 8, s.cropRight = 1, s.cropTop = 4,
                                                     s.cropBottom = 2; }), true, 16, 2, 8, 4},
        {"cropped fields", h264Sps([](S &s) { s.frameMbsOnly = false, s.mapUnitsMinus1 = 8, s.crop = true, s.cropTop = 1,
                                               s.cropBottom = 3; }), true, 0, 0, 4, 12},
        {"4:4:4 cropped by luma samples", h264Sps([](S &s) { s.profile = 244, s.chroma = 3, s.crop = true,
                                                             s.cropLeft = 3, s.cropBottom = 5; }), true, 3, 0, 0, 5},
        {"monochrome cropped by luma samples", h264Sps([](S &s) { s.profile = 100, s.chroma = 0, s.crop = true,
                                                                  s.cropRight = 7; }), true, 0, 7, 0, 0},
        {"all but two columns cropped", h264Sps([](S &s) { s.crop = true, s.cropLeft = 100, s.cropRight = 75; }), true,
         200, 150, 0, 0},
        {"the whole width cropped", h264Sps([](S &s) { s.crop = true, s.cropLeft = 100, s.cropRight = 76; }), false,
         0, 0, 0, 0},
        {"the whole height cropped", h264Sps([](S &s) { s.crop = true, s.cropBottom = 144; }), false, 0, 0, 0, 0},
        {"an offset beyond any picture", h264Sps([](S &s) { s.crop = true, s.cropTop = 8193; }), false, 0, 0, 0, 0},
        {"a huge offset", h264Sps([](S &s) { s.crop = true, s.cropLeft = kHuge; }), false, 0, 0, 0, 0},
        {"14-bit chroma", h264Sps([](S &s) { s.profile = 100, s.chromaDepthMinus8 = 6; }), true, 0, 0, 0, 0},
        {"15-bit chroma", h264Sps([](S &s) { s.profile = 100, s.chromaDepthMinus8 = 7; }), false, 0, 0, 0, 0},
        {"frame_num of 16 bits", h264Sps([](S &s) { s.log2MaxFrameNumMinus4 = 12; }), true, 0, 0, 0, 0},
        {"frame_num of 17 bits", h264Sps([](S &s) { s.log2MaxFrameNumMinus4 = 13; }), false, 0, 0, 0, 0},
        {"an order count lsb of 16 bits", h264Sps([](S &s) { s.pocType = 0, s.log2MaxPocLsbMinus4 = 12; }), true, 0,
         0, 0, 0},
        {"an order count lsb of 17 bits", h264Sps([](S &s) { s.pocType = 0, s.log2MaxPocLsbMinus4 = 13; }), false, 0,
         0, 0, 0},
        {"x264's, cut right before its VUI flag", Bytes(x264.begin(), x264.begin() + 8), false, 0, 0, 0, 0},
        {"x264's, cut inside its VUI", Bytes(x264.begin(), x264.begin() + 9), true, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        h264::SpsFacts s;
        ASSERT_TRUE(h264::readSps(c.unit.data(), c.unit.size(), &s));
        // A set cut just before the VUI flag has lost a required bit and is not well formed. One
        // byte more holds the flag, and a cut after it, inside the VUI, is tolerated.
        EXPECT_EQ(c.wellFormed, s.wellFormed);
        EXPECT_EQ(c.cropLeft, s.cropLeft);
        EXPECT_EQ(c.cropRight, s.cropRight);
        EXPECT_EQ(c.cropTop, s.cropTop);
        EXPECT_EQ(c.cropBottom, s.cropBottom);
        // None of them changes what sizes the decoder.
        EXPECT_EQ(22, s.widthInMbs);
        // The field-coded row reaches 18 as well: its 8 stands for 9 map units, each two
        // macroblocks high.
        EXPECT_EQ(18, s.heightInMbs);
        codec::SequenceFacts f;
        // Succeeds for the rows that are not well formed too: a caller that needs the other fields
        // has to look at wellFormed itself.
        ASSERT_TRUE(codec::h264().readSequence(c.unit.data(), c.unit.size(), &f));
        EXPECT_EQ(352, f.codedWidth);
        EXPECT_EQ(288, f.codedHeight);
    }
}

// libx265's sets and some written field by field, read on past the
// decoder's facts to the usability information.
TEST(HevcSps, ReadsLevelTimingAndColour) {
    // With the tools written the unit runs on through the flag that says there is no VUI, so this
    // is the complete set the variants below start from.
    HevcSps plain;
    plain.tools = true;
    HevcSps manyPictures = plain;
    // One more than the 16 pictures a reference picture set can hold.
    manyPictures.negativePictures = 17;
    HevcSps longTerm = plain;
    longTerm.longTermPictures = 32;
    HevcSps tooManyLongTerm = plain;
    // HEVC allows 32 long-term pictures in an SPS, so this and the variant above lie on the two
    // sides of the limit.
    tooManyLongTerm.longTermPictures = 33;
    const Bytes x265 = fromHex(kX265Sps426);
    struct {
        const char *what;
        Bytes unit;
        bool wellFormed;
        int level;
        unsigned units, scale;
        int matrix;
        bool fullRange;
    } cases[] = {
        {"libx265 426x240 25", fromHex(kX265Sps426), true, 60, 1, 25, 2, false},
        {"libx265 Main10 25", fromHex(kX265Sps352Main10), true, 60, 1, 25, 2, false},
        {"libx265 200x120 29.97 full range bt709", fromHex(kX265Sps200FullRange709), true, 60, 1001, 30000, 1, true},
        {"no VUI", unit(plain), true, 120, 0, 0, 2, false},
        {"32 long-term pictures", unit(longTerm), true, 120, 0, 0, 2, false},
        {"33 long-term pictures", unit(tooManyLongTerm), false, 120, 0, 0, 2, false},
        {"a reference picture set of 17 pictures", unit(manyPictures), false, 120, 0, 0, 2, false},
        {"cut inside the coding tools", unit(HevcSps()), false, 120, 0, 0, 2, false},
        {"libx265's cut inside its VUI", Bytes(x265.begin(), x265.end() - 8), true, 60, 0, 0, 2, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        hevc::SpsFacts s;
        ASSERT_TRUE(hevc::readSps(c.unit.data(), c.unit.size(), &s));
        // As with H.264, a set that ends inside the coding tools or breaks a limit there is still
        // read, but marked; a cut inside the VUI leaves the mark good.
        EXPECT_EQ(c.wellFormed, s.wellFormed);
        // The general level is wanted, 120, and not the 90 that unit() gives the lower sub-layers.
        EXPECT_EQ(c.level, s.levelIdc);
        // Both stay 0 when there is no timing to read. HEVC's tick is a whole picture, so 25 / 1
        // is already 25 per second, without the halving H.264 needs; 30000 / 1001 is 29.97.
        EXPECT_EQ(c.units, s.numUnitsInTick);
        EXPECT_EQ(c.scale, s.timeScale);
        EXPECT_EQ(c.matrix, s.matrixCoefficients);
        EXPECT_EQ(c.fullRange, s.fullRange);
    }
}

}  // namespace
