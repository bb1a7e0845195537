// What the stream reads of each codec's units: kinds, parameter set ids and
// a sequence's facts. The HEVC sets are libx265's (their fields as ffmpeg's
// trace_headers filter reads them) and some written field by field.
#include "codecsyntax.h"
#include "hevcsps.h"

#include "nalwriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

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

// An HEVC SPS with three sub-layers, each with its profile and level, and
// ordering information per sub-layer: the facts are the highest one's.
struct HevcSps {
    unsigned subLayersMinus1 = 2;
    uint64_t id = 3, chroma = 1, width = 1920, height = 1088;
    bool window = true;
    uint64_t windowBottom = 4;  // chroma rows: 8 luma rows
    uint64_t depthMinus8 = 0;
    uint64_t bufferingMinus1[3] = {2, 3, 5}, reorder[3] = {0, 1, 2};
};

Bytes unit(const HevcSps &s) {
    nalwriter::Bits w;
    w.u(8, 0x01);  // the header's second byte
    w.u(4, 0).u(3, s.subLayersMinus1).u(1, 1);
    w.u(2, 0).u(1, 0).u(5, 1).u(32, 0x60000000).u(4, 0x9).u(32, 0).u(11, 0).u(1, 0).u(8, 120);
    for (unsigned i = 0; i < s.subLayersMinus1; ++i) w.u(1, 1).u(1, 1);
    if (s.subLayersMinus1 > 0)
        for (unsigned i = s.subLayersMinus1; i < 8; ++i) w.u(2, 0);
    for (unsigned i = 0; i < s.subLayersMinus1; ++i) w.u(32, 0).u(32, 0).u(24, 0).u(8, 90);
    w.ue(s.id).ue(s.chroma);
    if (s.chroma == 3) w.u(1, 0);
    w.ue(s.width).ue(s.height).u(1, s.window);
    if (s.window) w.ue(0).ue(0).ue(0).ue(s.windowBottom);
    w.ue(s.depthMinus8).ue(s.depthMinus8).ue(4).u(1, 1);
    for (unsigned i = 0; i <= s.subLayersMinus1; ++i) w.ue(s.bufferingMinus1[i]).ue(s.reorder[i]).ue(0);
    w.ue(0).ue(0).ue(0).ue(0).ue(0).ue(0);  // what follows is not read
    return w.unit(33 << 1);
}

TEST(HevcSps, WhatSizesTheDecoder) {
    HevcSps odd;
    odd.chroma = 4;
    HevcSps noWidth;
    noWidth.width = 0;
    HevcSps windowAll;
    windowAll.windowBottom = 544;  // the whole height
    HevcSps tooMany;
    tooMany.bufferingMinus1[2] = 16;
    HevcSps deep;
    deep.depthMinus8 = 9;
    HevcSps wide;
    wide.width = 20000;
    HevcSps badId;
    badId.id = 16;
    const Bytes x265 = fromHex(kX265Sps426);
    HevcSps oneLayer;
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
        EXPECT_EQ(c.cropRight, s.cropRight);
        EXPECT_EQ(c.cropBottom, s.cropBottom);
        EXPECT_EQ(c.depth, s.bitDepthLuma);
        EXPECT_EQ(c.buffering, s.maxDecPicBuffering);
        EXPECT_EQ(c.reorder, s.maxNumReorder);
        codec::SequenceFacts f;
        ASSERT_TRUE(codec::hevc().readSequence(c.unit.data(), c.unit.size(), &f));
        EXPECT_EQ(c.width, f.codedWidth);
        EXPECT_EQ(c.height, f.codedHeight);
        // The buffer holds the picture being decoded already.
        EXPECT_EQ(c.buffering, f.dpbPictures);
        EXPECT_FALSE(f.lossless);
        EXPECT_EQ(c.id, codec::hevc().parameterSetId(c.unit.data(), c.unit.size()));
    }
}

TEST(CodecSyntax, UnitKindsAndIds) {
    using codec::UnitKind;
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
        EXPECT_EQ(c.id, c.syntax.parameterSetId(c.unit.data(), c.unit.size()));
        EXPECT_EQ(c.pictureSet, c.syntax.slicePictureSet(c.unit.data(), c.unit.size()));
    }
    int pps = -1;
    Bytes x265Pps = fromHex(kX265Pps);
    EXPECT_EQ(0, codec::hevc().pictureSetSequence(x265Pps.data(), x265Pps.size(), &pps));
    EXPECT_EQ(0, pps);
    EXPECT_EQ(codec::hevc().headerRank(32) < codec::hevc().headerRank(33), true);
    EXPECT_EQ(codec::hevc().headerRank(33) < codec::hevc().headerRank(34), true);
    EXPECT_EQ(&codec::h264(), codec::forCodec(4));
    EXPECT_EQ(&codec::hevc(), codec::forCodec(8));
    EXPECT_EQ(nullptr, codec::forCodec(1));
}

}  // namespace
