// A picture the engine cannot decode comes out as a card gives it: decode
// status Error, on every backend alike. Records (and the parameter sets
// they come from) with values no decoder decodes from -- slice groups, QPs
// and offsets out of their ranges, coding and transform blocks that do not
// fit each other, tiles beyond the picture, more bits than the decoder has
// -- leave their surface all 0 with status Error on the pattern backend
// and on libavcodec's; the same records at the ends of their ranges are
// decoded, with status Success. A frame whose first field failed is Error
// after its second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "h264/syntax.h"
#include "hevc/record.h"
#include "nalwriter.h"
#include "decoder/records.h"
#include "session.h"

using namespace drvtest;

namespace {

using H264 = sg::H264PicParams;
using Hevc = sg::HevcPicParams;

const uint32_t kSuccess = cuvidDecodeStatus_Success, kError = cuvidDecodeStatus_Error;

// An Annex B stream with every PPS in it replaced by `pps`.
std::vector<uint8_t> withPps(const std::vector<uint8_t> &stream, const std::vector<unsigned char> &pps) {
    std::vector<size_t> codes;  // where each 00 00 01 begins
    for (size_t i = 0; i + 3 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) codes.push_back(i);
    std::vector<uint8_t> out(stream.begin(), stream.begin() + (long)(codes.empty() ? stream.size() : codes[0]));
    for (size_t k = 0; k < codes.size(); ++k) {
        const size_t at = codes[k], next = k + 1 < codes.size() ? codes[k + 1] : stream.size();
        size_t end = next;  // the zeros before the next start code are its own
        while (end > at + 3 && stream[end - 1] == 0) --end;
        if (at + 3 < end && (stream[at + 3] & 0x1f) == 8) {
            out.insert(out.end(), {0, 0, 1});
            out.insert(out.end(), pps.begin(), pps.end());
        } else {
            out.insert(out.end(), stream.begin() + (long)at, stream.begin() + (long)end);
        }
        out.insert(out.end(), stream.begin() + (long)end, stream.begin() + (long)next);
    }
    return out;
}

bool allZero(const Session::Shown &s, unsigned codedHeight) {
    return std::all_of(s.nv12.begin(), s.nv12.begin() + (long)((size_t)s.pitch * codedHeight * 3 / 2),
                       [](uint8_t v) { return v == 0; });
}

// Each backend the driver has here: pattern everywhere, avcodec where built.
class FailedDecodes : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        ASSERT_TRUE(ok()) << "unbound: " << missing();
        const std::string config = std::string("{\"backend\": \"") + GetParam() + "\"}";
        testing::internal::CaptureStderr();  // a backend not built says so
        ASSERT_EQ(0, driver().sg.configure(config.c_str()));
        testing::internal::GetCapturedStderr();
        if (std::string(driver().sg.backend()) != GetParam()) GTEST_SKIP() << GetParam() << " is not built here";
    }
    void TearDown() override {
        driver().sg.configure(nullptr);
        EXPECT_EQ(0, accounts().decoders);
        EXPECT_EQ(0, accounts().mappedFrames);
    }
};

// For each picture of an H.264 stream, in decode order: whether a P or B
// slice of it takes the count of one of these lists (bit 0: list 0, bit 1:
// list 1, B slices only) from the PPS, read with the stream's own sets.
std::vector<bool> countsFromThePps(const std::vector<uint8_t> &stream, unsigned lists) {
    sg::h264::Sps sps;
    sg::h264::Pps pps;
    for (size_t i = 0; i + 4 < stream.size(); ++i) {
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
        size_t end = i + 3;
        while (end + 3 <= stream.size() && !(stream[end] == 0 && stream[end + 1] == 0 && stream[end + 2] <= 1)) ++end;
        if (end + 3 > stream.size()) end = stream.size();
        const int type = stream[i + 3] & 0x1f;
        if (type == sg::h264::kNalSps) {
            EXPECT_TRUE(sg::h264::parseSps(&stream[i + 3], end - i - 3, &sps));
        } else if (type == sg::h264::kNalPps) {
            EXPECT_TRUE(sg::h264::parsePps(&stream[i + 3], end - i - 3, &pps));
        }
    }
    const sg::h264::Sps *spsById[32];
    const sg::h264::Pps *ppsById[256];
    std::fill(std::begin(spsById), std::end(spsById), &sps);
    std::fill(std::begin(ppsById), std::end(ppsById), &pps);
    std::vector<bool> out;
    for (const CodedPicture &picture : codedPictures(stream)) {
        bool counts = false;
        for (const std::vector<uint8_t> &slice : picture.slices) {
            sg::h264::SliceHeader h;
            EXPECT_TRUE(sg::h264::parseSliceHeader(slice.data(), slice.size(), spsById, ppsById, &h));
            const bool p = h.sliceType == sg::h264::kSliceP || h.sliceType == sg::h264::kSliceSP;
            const bool b = h.sliceType == sg::h264::kSliceB;
            counts = counts || (!h.numRefIdxOverride && (((lists & 1) && (p || b)) || ((lists & 2) && b)));
        }
        out.push_back(counts);
    }
    return out;
}

// The pictures with status Error. kSomeWrong: some, as kSome, and besides
// them pictures whose records name a refused picture that the reference
// model could not read either (its slices make no sense with the record's
// fields), so that it cannot tell what they predict from: those come out
// as a disagreeing record does, the right picture inverted.
enum Want { kAll, kSome, kSomeWrong, kNone };

// Every sample of the coded picture, luma and chroma, is 255 less that of
// `right`.
bool inverted(const Session::Shown &s, const Session::Shown &right, unsigned codedWidth, unsigned codedHeight) {
    const size_t rows = (size_t)codedHeight * 3 / 2;
    if (s.pitch != right.pitch || s.pitch < codedWidth || s.nv12.size() < s.pitch * rows ||
        right.nv12.size() < s.pitch * rows)
        return false;
    for (size_t y = 0; y < rows; ++y)
        for (size_t x = 0; x < codedWidth; ++x)
            if (s.nv12[y * s.pitch + x] != 255 - right.nv12[y * s.pitch + x]) return false;
    return true;
}

TEST_P(FailedDecodes, ARecordNoDecoderDecodesFromIsDecodeStatusErrorAndItsSurface0) {
    struct {
        const char *what;
        const char *fixture;
        std::function<void(nalwriter::Pps &)> pps;  // the stream's PPS, when it is changed
        std::function<void(CUVIDPICPARAMS &)> record;  // every record, when they are changed
        Want want;
        // Lists (bit 0: list 0, bit 1: list 1) whose count the record makes
        // too many: the pictures refused are exactly those with a slice that
        // uses the PPS's count for one of them (no override of its own).
        unsigned countedLists;
    } cases[] = {
        // H.264 (progressive-352x288: slice_qp_delta 1 to 11 on a PPS QP of 32).
        {"the stream as it is", "progressive-352x288.h264", [](nalwriter::Pps &) {}, nullptr, kNone, 0},
        {"slice groups", "progressive-352x288.h264", [](nalwriter::Pps &p) { p.sliceGroupsMinus1 = 1; }, nullptr,
         kAll, 0},
        // The driver's parser refuses a PPS with chroma QP offsets outside
        // -12 to 12; a client that fills the record itself can still send one.
        {"second_chroma_qp_index_offset 1000", "progressive-352x288.h264", nullptr,
         [](CUVIDPICPARAMS &p) { sg::h264Params(p)->second_chroma_qp_index_offset = 1000; }, kAll, 0},
        {"second_chroma_qp_index_offset -12", "progressive-352x288.h264",
         [](nalwriter::Pps &p) { p.secondChromaQpOffset = -12; }, nullptr, kNone, 0},
        {"chroma_qp_index_offset 13", "progressive-352x288.h264", nullptr,
         [](CUVIDPICPARAMS &p) { sg::h264Params(p)->chroma_qp_index_offset = 13; }, kAll, 0},
        {"chroma_qp_index_offset 12", "progressive-352x288.h264", [](nalwriter::Pps &p) { p.chromaQpOffset = 12; },
         nullptr, kNone, 0},
        {"slice QPs up to 52", "progressive-352x288.h264", [](nalwriter::Pps &p) { p.qpMinus26 = 15; }, nullptr,
         kSome, 0},
        {"slice QPs up to 51", "progressive-352x288.h264", [](nalwriter::Pps &p) { p.qpMinus26 = 14; }, nullptr,
         kNone, 0},
        // pic_init_qp_minus26 below -26 in an 8-bit stream: the parser
        // refuses its slices, so these come from the record alone.
        {"slice QPs from -1", "progressive-352x288.h264", nullptr,
         [](CUVIDPICPARAMS &p) { sg::h264Params(p)->pic_init_qp_minus26 = -28; }, kSome, 0},
        {"slice QPs from 0", "progressive-352x288.h264", nullptr,
         [](CUVIDPICPARAMS &p) { sg::h264Params(p)->pic_init_qp_minus26 = -27; }, kNone, 0},
        {"33 references in list 0", "progressive-352x288.h264", nullptr,
         [](CUVIDPICPARAMS &p) { sg::h264Params(p)->num_ref_idx_l0_active_minus1 = 32; }, kAll, 0},
        // The fixture's P slices carry weights, one a reference of list 0:
        // read with 17 in place of 2 they make no sense, so the refused P
        // frames are unknown to the reference model too.
        {"17 active references in a frame's list 0", "progressive-352x288.h264", nullptr,
         [](CUVIDPICPARAMS &p) { sg::h264Params(p)->num_ref_idx_l0_active_minus1 = 16; }, kSomeWrong,
         1},
        // Implicit weights in B slices: no table, the rest of the header reads.
        {"17 active references in a frame's list 1", "progressive-352x288.h264", nullptr,
         [](CUVIDPICPARAMS &p) { sg::h264Params(p)->num_ref_idx_l1_active_minus1 = 16; }, kSome, 2},
        {"9 bits into an 8-bit decoder", "progressive-352x288.h264", nullptr,
         [](CUVIDPICPARAMS &p) { sg::h264Params(p)->bit_depth_luma_minus8 = 1; }, kAll, 0},
        {"17 reference frames", "progressive-352x288.h264", nullptr,
         [](CUVIDPICPARAMS &p) { sg::h264Params(p)->num_ref_frames = 17; }, kAll, 0},
        {"16 reference frames", "progressive-352x288.h264", nullptr,
         [](CUVIDPICPARAMS &p) { sg::h264Params(p)->num_ref_frames = 16; }, kNone, 0},
        {"frame numbers of 17 bits", "progressive-352x288.h264", nullptr,
         [](CUVIDPICPARAMS &p) { sg::h264Params(p)->log2_max_frame_num_minus4 = 13; }, kAll, 0},
        {"order count type 3", "progressive-352x288.h264", nullptr,
         [](CUVIDPICPARAMS &p) { sg::h264Params(p)->pic_order_cnt_type = 3; }, kAll, 0},
        {"order counts of 17 bits", "progressive-352x288.h264", nullptr,
         [](CUVIDPICPARAMS &p) { sg::h264Params(p)->log2_max_pic_order_cnt_lsb_minus4 = 13; }, kAll, 0},

        // HEVC (bpyramid-352x288: coding tree blocks of 64, coding blocks from
        // 8, transform blocks 4 to 32, slice_qp_delta 10 to 14 on 26).
        {"the records as they are", "hevc/bpyramid-352x288.hevc", nullptr, [](CUVIDPICPARAMS &) {}, kNone, 0},
        {"coding tree blocks of 8", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) {
             Hevc &r = *sg::hevcParams(p);
             r.log2_diff_max_min_luma_coding_block_size = 0;
             r.log2_diff_max_min_transform_block_size = 1;
             r.diff_cu_qp_delta_depth = 0;
         },
         kAll, 0},
        {"transform blocks of 32 in coding tree blocks of 16", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->log2_diff_max_min_luma_coding_block_size = 1; }, kAll, 0},
        {"transform blocks of 64", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->log2_diff_max_min_transform_block_size = 4; }, kAll, 0},
        {"transform blocks as large as the least coding block", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) {
             Hevc &r = *sg::hevcParams(p);
             r.log2_min_transform_block_size_minus2 = 1;
             r.log2_diff_max_min_transform_block_size = 2;
         },
         kAll, 0},
        {"a transform hierarchy 5 deep", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->max_transform_hierarchy_depth_inter = 5; }, kAll, 0},
        {"a transform hierarchy 4 deep", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->max_transform_hierarchy_depth_intra = 4; }, kNone, 0},
        {"10 bits into an 8-bit decoder", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->bit_depth_chroma_minus8 = 2; }, kAll, 0},
        {"slice QPs up to 52", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->init_qp_minus26 = 12; }, kSome, 0},
        {"slice QPs up to 51", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->init_qp_minus26 = 11; }, kNone, 0},
        {"slice QPs from -1", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->init_qp_minus26 = -37; }, kSome, 0},
        {"slice QPs from 0", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->init_qp_minus26 = -36; }, kNone, 0},
        {"pps_cb_qp_offset 13", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->pps_cb_qp_offset = 13; }, kAll, 0},
        {"pps_cr_qp_offset -12", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->pps_cr_qp_offset = -12; }, kNone, 0},
        {"QP deltas 4 deep in coding tree blocks 3 deep", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->diff_cu_qp_delta_depth = 4; }, kAll, 0},
        {"QP deltas 3 deep", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->diff_cu_qp_delta_depth = 3; }, kNone, 0},
        {"beta offset 7", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->pps_beta_offset_div2 = 7; }, kAll, 0},
        {"tc offset -6", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->pps_tc_offset_div2 = -6; }, kNone, 0},
        {"7 tile columns in a picture 6 wide", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) {
             Hevc &r = *sg::hevcParams(p);
             r.tiles_enabled_flag = r.uniform_spacing_flag = 1;
             r.num_tile_columns_minus1 = 6;
         },
         kAll, 0},
        {"6 tile columns in a picture 6 wide", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) {
             Hevc &r = *sg::hevcParams(p);
             r.tiles_enabled_flag = r.uniform_spacing_flag = 1;
             r.num_tile_columns_minus1 = 5;
         },
         kNone, 0},
        {"6 tile rows in a picture 5 high", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) {
             Hevc &r = *sg::hevcParams(p);
             r.tiles_enabled_flag = r.uniform_spacing_flag = 1;
             r.num_tile_rows_minus1 = 5;
         },
         kAll, 0},
        {"5 tile rows in a picture 5 high", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) {
             Hevc &r = *sg::hevcParams(p);
             r.tiles_enabled_flag = r.uniform_spacing_flag = 1;
             r.num_tile_rows_minus1 = 4;
         },
         kNone, 0},
        {"PCM samples of 9 bits", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) {
             Hevc &r = *sg::hevcParams(p);
             r.pcm_enabled_flag = 1;
             r.pcm_sample_bit_depth_luma_minus1 = 8;
             r.pcm_sample_bit_depth_chroma_minus1 = 7;
             r.log2_diff_max_min_pcm_luma_coding_block_size = 2;
         },
         kAll, 0},
        {"PCM samples of 8 bits", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) {
             Hevc &r = *sg::hevcParams(p);
             r.pcm_enabled_flag = 1;
             r.pcm_sample_bit_depth_luma_minus1 = r.pcm_sample_bit_depth_chroma_minus1 = 7;
             r.log2_diff_max_min_pcm_luma_coding_block_size = 2;
         },
         kNone, 0},
        {"SAO offsets scaled at 8 bits", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) {
             Hevc &r = *sg::hevcParams(p);
             r.pps_range_extension_flag = 1;
             r.log2_sao_offset_scale_chroma = 1;
         },
         kAll, 0},
        {"SAO offsets unscaled", "hevc/bpyramid-352x288.hevc", nullptr,
         [](CUVIDPICPARAMS &p) { sg::hevcParams(p)->pps_range_extension_flag = 1; }, kNone, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bool hevc = std::string(c.fixture).find(".hevc") != std::string::npos;
        std::vector<uint8_t> stream = fixture(c.fixture);
        ASSERT_FALSE(stream.empty());
        if (c.pps) {
            nalwriter::Pps p = nalwriter::progressive352x288Pps();
            // The PPS as written is the fixture's own.
            const std::vector<uint8_t> same = withPps(stream, nalwriter::unit(p));
            ASSERT_EQ(stream, same);
            c.pps(p);
            stream = withPps(stream, nalwriter::unit(p));
        }
        Session::Options o;
        if (hevc) {
            o.codec = cudaVideoCodec_HEVC;
            o.parserSurfaces = o.decoderSurfaces = 16;
        }
        o.changeRecord = [&](int, CUVIDPICPARAMS &p) {
            if (c.record) c.record(p);
        };
        Session s(o);
        ASSERT_EQ(CUDA_SUCCESS, s.feed(stream, 4000));
        ASSERT_EQ(CUDA_SUCCESS, s.end());
        ASSERT_EQ(hevc ? 16u : 24u, s.shown.size());
        const unsigned codedHeight = s.formats.at(0).coded_height;
        // The stream as it is, for the pictures given out wrong.
        std::unique_ptr<Session> right;
        if (c.want == kSomeWrong) {
            Session::Options plain = o;
            plain.changeRecord = nullptr;
            right.reset(new Session(plain));
            ASSERT_EQ(CUDA_SUCCESS, right->feed(fixture(c.fixture), 4000));
            ASSERT_EQ(CUDA_SUCCESS, right->end());
            ASSERT_EQ(s.shown.size(), right->shown.size());
        }
        std::vector<bool> counting;  // by decode number: a slice counts a list of countedLists from the PPS
        if (c.countedLists) counting = countsFromThePps(stream, c.countedLists);
        int errors = 0, refused = 0;
        for (size_t i = 0; i < s.shown.size(); ++i) {
            const Session::Shown &sh = s.shown[i];
            ASSERT_EQ(CUDA_SUCCESS, sh.mapResult) << i;
            const bool error = sh.decodeStatus == kError;
            errors += error;
            if (!error) {
                EXPECT_EQ(kSuccess, sh.decodeStatus) << "shown picture " << i;
            }
            const bool zero = allZero(sh, codedHeight);
            refused += error && zero;
            if (c.countedLists) {
                ASSERT_LT((size_t)sh.decodeNumber, counting.size());
                EXPECT_EQ(counting[(size_t)sh.decodeNumber], error && zero) << "shown picture " << i;
            }
            // Not decoded: nothing of it is in its surface. Decoded: it is
            // (given out wrong: inverted).
            // On libavcodec the right picture is what it makes without the
            // refused ones, which the stream alone does not give; the
            // pattern backend keeps no references.
            if (c.want == kSomeWrong && error && !zero && std::string(GetParam()) == "pattern")
                EXPECT_TRUE(inverted(sh, right->shown[i], s.formats.at(0).coded_width, codedHeight))
                    << "shown picture " << i;
            else if (c.want == kSomeWrong && error && !zero)
                EXPECT_NE(right->shown[i].nv12, sh.nv12) << "shown picture " << i;
            else if (c.want != kNone)
                EXPECT_EQ(error, zero) << "shown picture " << i;
            else
                EXPECT_FALSE(zero) << "shown picture " << i;
        }
        if (c.want == kAll) {
            EXPECT_EQ((int)s.shown.size(), errors);
        } else if (c.want == kNone) {
            EXPECT_EQ(0, errors);
        } else {
            EXPECT_GT(refused, 0);
            EXPECT_LT(errors, (int)s.shown.size());
        }
    }
}

// A field pair whose first field failed -- its record named other
// references than the engine predicts it from, or the engine could not
// decode it -- is Error after its right second field, and a pair whose
// second field failed too; the other pairs are Success.
TEST_P(FailedDecodes, AFrameWhoseEitherFieldFailedIsError) {
    const std::vector<uint8_t> stream = fixture("fields/fields-192x128.h264");
    ASSERT_FALSE(stream.empty());
    // The pairs in decode order: the decode numbers of their first fields.
    Session plain;
    ASSERT_EQ(CUDA_SUCCESS, plain.feed(stream, 4000));
    ASSERT_EQ(CUDA_SUCCESS, plain.end());
    int pair = -1;  // the last pair whose first field has references
    for (size_t i = 0; i + 1 < plain.decoded.size(); ++i) {
        const CUVIDPICPARAMS &a = plain.decoded[i].params, &b = plain.decoded[i + 1].params;
        int refs = 0;
        for (const sg::H264DpbEntry &e : sg::h264Params(a).dpb) refs += e.PicIdx >= 0 && e.used_for_reference;
        if (a.field_pic_flag && !a.second_field && b.second_field && a.CurrPicIdx == b.CurrPicIdx && refs > 0)
            pair = (int)i;
    }
    ASSERT_GE(pair, 0);
    for (const Session::Shown &sh : plain.shown) EXPECT_EQ(kSuccess, sh.decodeStatus);

    struct {
        const char *what;
        int field;  // 0 the first, 1 the second
        std::function<void(H264 &)> change;
    } cases[] = {
        {"the first field's references left out", 0,
         [](H264 &r) {
             for (sg::H264DpbEntry &e : r.dpb) e.PicIdx = -1;
         }},
        {"the first field of the transform bypass", 0, [](H264 &r) { r.qpprime_y_zero_transform_bypass_flag = 1; }},
        {"the first field of slice groups", 0, [](H264 &r) { r.num_slice_groups_minus1 = 1; }},
        {"the second field of slice groups", 1, [](H264 &r) { r.num_slice_groups_minus1 = 1; }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Session::Options o;
        o.changeRecord = [&](int number, CUVIDPICPARAMS &p) {
            if (number == pair + c.field) c.change(*sg::h264Params(p));
        };
        Session s(o);
        ASSERT_EQ(CUDA_SUCCESS, s.feed(stream, 4000));
        ASSERT_EQ(CUDA_SUCCESS, s.end());
        ASSERT_EQ(plain.shown.size(), s.shown.size());
        int failed = 0;
        for (const Session::Shown &sh : s.shown) {
            const bool changed = sh.decodeNumber == pair + 1;
            failed += changed;
            EXPECT_EQ(changed ? kError : kSuccess, sh.decodeStatus) << "the pair of decode number " << sh.decodeNumber;
        }
        EXPECT_EQ(1, failed) << "the changed pair is shown once";
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, FailedDecodes, ::testing::Values("pattern", "avcodec"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

}  // namespace
