// NVCUVID parsers on real H.264 streams (tests/fixtures), with the pattern
// backend so that every byte shown can be predicted on every platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "driver.h"
#include "backends/pattern.h"
#include "decoder/records.h"
#include "session.h"
#include "nalwriter.h"

using namespace drvtest;

namespace {

const char *const kFixtures[] = {"progressive-352x288", "progressive-1280x720", "progressive-1920x1080",
                                 "interlaced-352x288-tff", "slices-aud-sei-352x288"};

using Parsing = PatternBackendTest;

// The picture a display shows, as the pattern formula paints it from the
// slices of the coded picture with that decode number.
std::vector<uint8_t> predicted(const CodedPicture &coded, unsigned pitch, unsigned width, unsigned height) {
    uint64_t seed = SOFTGPU_PATTERN_SEED_INIT;
    for (const auto &slice : coded.slices) seed = softgpu_pattern_seed_add(seed, slice.data(), slice.size());
    std::vector<uint8_t> out((size_t)pitch * height * 3 / 2, 0);
    softgpu_pattern_paint(seed, out.data(), pitch, width, height, -1);
    return out;
}

TEST_F(Parsing, EveryFixtureShowsItsPicturesInDisplayOrderAsPredicted) {
    for (const char *name : kFixtures) {
        std::vector<uint8_t> stream = fixture(std::string(name) + ".h264");
        std::vector<int> order = fixtureOrder(name);
        ASSERT_FALSE(stream.empty()) << name;
        ASSERT_FALSE(order.empty()) << name;
        std::vector<CodedPicture> coded = codedPictures(stream);
        Session s;
        // Odd pieces: units and pictures cross packet boundaries.
        ASSERT_EQ(CUDA_SUCCESS, s.feed(stream, 1000 + 333));
        ASSERT_EQ(CUDA_SUCCESS, s.end());
        ASSERT_EQ(coded.size(), s.decoded.size()) << name;
        ASSERT_EQ(order.size(), s.shown.size()) << name;
        const unsigned w = (unsigned)s.createInfo.ulTargetWidth, h = (unsigned)s.createInfo.ulTargetHeight;
        for (size_t i = 0; i < s.shown.size(); ++i) {
            const Session::Shown &shown = s.shown[i];
            EXPECT_EQ(order[i], shown.decodeNumber) << name << " picture " << i;
            ASSERT_EQ(CUDA_SUCCESS, shown.mapResult) << name;
            ASSERT_GE(shown.decodeNumber, 0);
            EXPECT_TRUE(predicted(coded[shown.decodeNumber], shown.pitch, w, h) == shown.nv12)
                << name << " picture " << i << " differs from its prediction";
        }
        for (const Session::Decoded &d : s.decoded) EXPECT_EQ(CUDA_SUCCESS, d.result) << name;
    }
}

TEST_F(Parsing, SequenceCallbackDescribesTheStream) {
    struct {
        const char *name;
        unsigned codedWidth, codedHeight;
        int right, bottom, progressive;
        int minSurfaces;  // reference frames (at least 1) + reordered frames + the current picture
        unsigned fps;
    } cases[] = {
        {"progressive-352x288", 352, 288, 352, 288, 1, 4 + 2 + 1, 25},
        {"progressive-1920x1080", 1920, 1088, 1920, 1080, 1, 4 + 2 + 1, 25},
        {"progressive-1280x720", 1280, 720, 1280, 720, 1, 2 + 0 + 1, 30},
        {"interlaced-352x288-tff", 352, 288, 352, 288, 0, 4 + 2 + 1, 25},
    };
    for (auto &c : cases) {
        Session s;
        ASSERT_EQ(CUDA_SUCCESS, s.feed(fixture(std::string(c.name) + ".h264"), 4096));
        ASSERT_EQ(CUDA_SUCCESS, s.end());
        // Once, although the parameter sets come again with the second IDR picture.
        ASSERT_EQ(1u, s.formats.size()) << c.name;
        const CUVIDEOFORMAT &f = s.formats[0];
        EXPECT_EQ(cudaVideoCodec_H264, f.codec) << c.name;
        EXPECT_EQ(c.codedWidth, f.coded_width) << c.name;
        EXPECT_EQ(c.codedHeight, f.coded_height) << c.name;
        EXPECT_EQ(0, f.display_area.left) << c.name;
        EXPECT_EQ(0, f.display_area.top) << c.name;
        EXPECT_EQ(c.right, f.display_area.right) << c.name;
        EXPECT_EQ(c.bottom, f.display_area.bottom) << c.name;
        EXPECT_EQ(cudaVideoChromaFormat_420, f.chroma_format) << c.name;
        // As later drivers fill it: progressive_sequence in its low byte, then
        // the bit depths (8 bits: 0) and the fewest decode surfaces.
        unsigned char later[4];
        std::memcpy(later, &f.progressive_sequence, 4);
        EXPECT_EQ(c.progressive, later[0]) << c.name;
        EXPECT_EQ(0, later[1]) << c.name;
        EXPECT_EQ(0, later[2]) << c.name;
        EXPECT_EQ(c.minSurfaces, later[3]) << c.name;
        EXPECT_EQ(c.fps, f.frame_rate.numerator / std::max(1u, f.frame_rate.denominator)) << c.name;
    }
}

TEST_F(Parsing, DecodeCallbacksCarryThePictureAndRotateSurfaces) {
    std::vector<uint8_t> stream = fixture("slices-aud-sei-352x288.h264");
    std::vector<CodedPicture> coded = codedPictures(stream);
    Session::Options o;
    o.parserSurfaces = o.decoderSurfaces = 6;
    Session s(o);
    ASSERT_EQ(CUDA_SUCCESS, s.feed(stream, 512));
    ASSERT_EQ(CUDA_SUCCESS, s.end());
    ASSERT_EQ(coded.size(), s.decoded.size());
    std::set<int> used;
    for (size_t i = 0; i < s.decoded.size(); ++i) {
        const CUVIDPICPARAMS &p = s.decoded[i].params;
        uint64_t seed = SOFTGPU_PATTERN_SEED_INIT;
        for (const auto &slice : coded[i].slices) seed = softgpu_pattern_seed_add(seed, slice.data(), slice.size());
        EXPECT_EQ(seed, s.decoded[i].seed) << i;  // exactly this picture's slices
        EXPECT_EQ(4u, p.nNumSlices) << i;
        EXPECT_EQ(22, p.PicWidthInMbs);
        EXPECT_EQ(18, p.FrameHeightInMbs);
        EXPECT_EQ(0, p.field_pic_flag);
        EXPECT_EQ(i == 0, p.intra_pic_flag != 0) << i;
        ASSERT_GE(p.CurrPicIdx, 0);
        ASSERT_LT(p.CurrPicIdx, 6);
        used.insert(p.CurrPicIdx);
        if (i > 0) {
            EXPECT_NE(s.decoded[i - 1].params.CurrPicIdx, p.CurrPicIdx) << i;
        }
    }
    EXPECT_EQ(6u, used.size());  // round-robin reaches every surface
}

// The H.264 part of the picture record, as the decoder reads it: every
// reference it names is a surface an earlier reference picture was decoded
// into, with that picture's frame number and order counts; an IDR picture has
// none; a B picture that is no reference has two at least; the scaling lists
// are flat without matrices.
TEST_F(Parsing, TheH264RecordNamesTheReferencesByTheirSurfaces) {
    std::vector<uint8_t> stream = fixture("progressive-352x288.h264");
    Session::Options o;
    o.parserSurfaces = o.decoderSurfaces = 8;
    Session s(o);
    ASSERT_EQ(CUDA_SUCCESS, s.feed(stream, 4096));
    ASSERT_EQ(CUDA_SUCCESS, s.end());
    ASSERT_EQ(24u, s.decoded.size());
    struct Known {
        int frameNum, top, bottom;
    };
    std::map<int, Known> refs;  // surface -> the reference picture last decoded into it
    for (size_t i = 0; i < s.decoded.size(); ++i) {
        SCOPED_TRACE(i);
        const CUVIDPICPARAMS &p = s.decoded[i].params;
        const sg::H264PicParams &r = sg::h264Params(p);
        EXPECT_EQ(1, r.frame_mbs_only_flag);
        EXPECT_EQ(1, r.entropy_coding_mode_flag);
        EXPECT_EQ(1, r.transform_8x8_mode_flag);
        EXPECT_EQ(p.ref_pic_flag, r.ref_pic_flag);
        for (int l = 0; l < 6; ++l)
            for (int k = 0; k < 16; ++k) ASSERT_EQ(16, r.WeightScale4x4[l][k]);
        int named = 0;
        for (const sg::H264DpbEntry &e : r.dpb) {
            if (e.PicIdx < 0) continue;
            ++named;
            ASSERT_NE(p.CurrPicIdx, e.PicIdx);
            ASSERT_EQ(1u, refs.count(e.PicIdx)) << "surface " << e.PicIdx << " holds no reference";
            const Known &k = refs[e.PicIdx];
            EXPECT_EQ(k.frameNum, e.FrameIdx);
            EXPECT_EQ(k.top, e.FieldOrderCnt[0]);
            EXPECT_EQ(k.bottom, e.FieldOrderCnt[1]);
            EXPECT_EQ(3, e.used_for_reference);
            EXPECT_EQ(0, e.is_long_term);
        }
        if (p.intra_pic_flag && i % 12 == 0) {
            EXPECT_EQ(0, named) << "an IDR picture refers to nothing";
            refs.clear();
        }
        if (!p.ref_pic_flag && !p.intra_pic_flag) {
            EXPECT_GE(named, 2) << "a B picture";
        }
        refs.erase(p.CurrPicIdx);
        if (p.ref_pic_flag) refs[p.CurrPicIdx] = Known{r.frame_num, r.CurrFieldOrderCnt[0], r.CurrFieldOrderCnt[1]};
    }
}

// Scaling lists go into the record in raster order: a stream with the JVT
// matrices (given as default lists) shows the default 4x4 and 8x8 ones, each
// zig-zag position at its raster place; CAVLC shows as such.
TEST_F(Parsing, TheH264RecordCarriesTheScalingListsInRasterOrder) {
    std::vector<uint8_t> stream = fixture("tools/cavlc-jvt-temporal-352x288.h264");
    Session s;
    ASSERT_EQ(CUDA_SUCCESS, s.feed(stream, 4096));
    ASSERT_EQ(CUDA_SUCCESS, s.end());
    ASSERT_FALSE(s.decoded.empty());
    const CUVIDPICPARAMS &first = s.decoded[0].params;
    const sg::H264PicParams &r = sg::h264Params(first);
    EXPECT_EQ(0, r.entropy_coding_mode_flag);
    // Default_4x4_Intra in zig-zag order is 6 13 13 20 20 20 28 ...: zig-zag
    // position 2 is raster index 4, position 5 raster index 2, 15 is 15.
    const unsigned char intra[16] = {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
    const unsigned char inter[16] = {10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34};
    for (int l = 0; l < 6; ++l)
        EXPECT_EQ(0, std::memcmp(l < 3 ? intra : inter, r.WeightScale4x4[l], 16)) << "list " << l;
    EXPECT_EQ(6, r.WeightScale8x8[0][0]);
    EXPECT_EQ(10, r.WeightScale8x8[0][1]);   // zig-zag position 1
    EXPECT_EQ(10, r.WeightScale8x8[0][8]);   // zig-zag position 2
    EXPECT_EQ(13, r.WeightScale8x8[0][16]);  // zig-zag position 3
    EXPECT_EQ(42, r.WeightScale8x8[0][63]);
    EXPECT_EQ(9, r.WeightScale8x8[1][0]);
    EXPECT_EQ(35, r.WeightScale8x8[1][63]);
}

// ulMaxDisplayDelay is the most pictures the parser holds back of those it
// was given, the one whose slices it still collects among them (so decoded
// pictures wait for display up to one fewer), unless reordering needs more:
// a client keeps room for that many to come at once, at the end of the
// stream.
TEST_F(Parsing, DisplayDelayHoldsPicturesUntilTheEndFlushesThem) {
    std::vector<uint8_t> stream = fixture("progressive-352x288.h264");
    const size_t total = fixtureOrder("progressive-352x288").size();
    std::vector<int> firstOrder;
    size_t reorderHeld = 0;
    for (unsigned delay : {0u, 1u, 2u, 4u, 6u, 9u}) {
        Session::Options o;
        o.displayDelay = delay;
        o.copyPictures = false;
        Session s(o);
        ASSERT_EQ(CUDA_SUCCESS, s.feed(stream, stream.size()));
        const size_t held = s.decoded.size() - s.shown.size(), most = std::max<size_t>(reorderHeld, delay ? delay - 1 : 0);
        if (delay == 0) reorderHeld = held;
        // What reordering holds back, or the delay when that is more...
        EXPECT_EQ(delay == 0 ? held : most, held) << "delay " << delay;
        // ...and all of them come with the end of the stream, in the same order.
        ASSERT_EQ(CUDA_SUCCESS, s.end());
        ASSERT_EQ(total, s.shown.size()) << "delay " << delay;
        std::vector<int> order;
        for (auto &sh : s.shown) order.push_back(sh.decodeNumber);
        if (delay == 0) {
            firstOrder = order;
        } else {
            EXPECT_EQ(firstOrder, order) << "delay " << delay;
        }
        // While decoding, never more decoded and not shown than that.
        for (auto &dec : s.decoded) {
            const size_t decodedBefore = (size_t)(&dec - &s.decoded[0]);
            EXPECT_LE(decodedBefore - (size_t)dec.displaysBefore, std::max<size_t>(reorderHeld, delay ? delay - 1 : 0))
                << "delay " << delay << ", decode " << decodedBefore;
        }
    }
    EXPECT_GT(reorderHeld, 0u);  // the reordering itself holds some back
    EXPECT_LT(reorderHeld, 5u);
}

TEST_F(Parsing, PicturesBeforeTheParameterSetsAreDropped) {
    std::vector<uint8_t> stream = fixture("progressive-352x288.h264");
    std::vector<CodedPicture> coded = codedPictures(stream);
    // The slices of the first two pictures without any parameter set, then
    // the whole stream.
    std::vector<uint8_t> orphan;
    for (int p = 0; p < 2; ++p)
        for (auto &slice : coded[p].slices) {
            orphan.insert(orphan.end(), {0, 0, 0, 1});
            orphan.insert(orphan.end(), slice.begin(), slice.end());
        }
    Session s;
    ASSERT_EQ(CUDA_SUCCESS, s.feed(orphan, orphan.size()));
    ASSERT_EQ(CUDA_SUCCESS, s.feed(stream, stream.size()));
    ASSERT_EQ(CUDA_SUCCESS, s.end());
    EXPECT_EQ(coded.size(), s.decoded.size());
    EXPECT_EQ(fixtureOrder("progressive-352x288").size(), s.shown.size());
    EXPECT_EQ(1u, s.formats.size());
}

// An SPS whose values lie outside what H.264 allows is not taken, however
// large they are: the pictures after it are dropped as pictures without
// parameter sets, and the stream's own SPS then decodes every picture.
TEST_F(Parsing, AnSpsOutsideTheStandardIsNotTaken) {
    std::vector<uint8_t> stream = fixture("progressive-352x288.h264");
    std::vector<CodedPicture> coded = codedPictures(stream);
    // The stream without its SPS units.
    std::vector<uint8_t> withoutSps;
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) starts.push_back(i + 3);
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        if ((stream[starts[k]] & 0x1f) == 7) continue;
        withoutSps.insert(withoutSps.end(), {0, 0, 0, 1});
        withoutSps.insert(withoutSps.end(), stream.begin() + (long)starts[k], stream.begin() + (long)end);
    }
    using S = nalwriter::Sps;
    struct {
        const char *what;
        void (*change)(S &);
        size_t padding = 0;  // bytes of 0x55 behind the unit's stop bit
    } cases[] = {
        // Longer than H.264's syntax can make an SPS: no parameter set a
        // decoder keeps (a stream could send 16 MB of one an id).
        {"an SPS of 9000 bytes", [](S &) {}, 9000},
        {"crop offsets whose sum wraps in 32 bits", [](S &s) { s.crop = true, s.cropLeft = s.cropRight = 1ull << 31; }},
        {"a huge crop offset", [](S &s) { s.crop = true, s.cropBottom = 0xFFFFFFFEull; }},
        {"a huge scaling delta", [](S &s) { s.profile = 100, s.scalingDelta = 0x7FFFFFFF; }},
        {"scaling delta -129", [](S &s) { s.profile = 100, s.scalingDelta = -129; }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        S sps;
        c.change(sps);
        std::vector<uint8_t> bad = {0, 0, 0, 1};
        std::vector<unsigned char> unit = nalwriter::unit(sps);
        unit.resize(unit.size() + c.padding, 0x55);
        bad.insert(bad.end(), unit.begin(), unit.end());
        bad.insert(bad.end(), withoutSps.begin(), withoutSps.end());
        Session s;
        ASSERT_EQ(CUDA_SUCCESS, s.feed(bad, bad.size()));
        EXPECT_EQ(0u, s.formats.size());
        EXPECT_EQ(0u, s.decoded.size());
        ASSERT_EQ(CUDA_SUCCESS, s.feed(stream, stream.size()));
        ASSERT_EQ(CUDA_SUCCESS, s.end());
        EXPECT_EQ(1u, s.formats.size());
        EXPECT_EQ(coded.size(), s.decoded.size());
    }
}

TEST_F(Parsing, DecodingStartsAtAnIdrPicture) {
    // The parameter sets, then from the second picture on (no IDR until the
    // second GOP): the pictures up to that IDR are dropped.
    std::vector<uint8_t> stream = fixture("progressive-352x288.h264");
    std::vector<CodedPicture> coded = codedPictures(stream);
    size_t firstSlice = 0;
    for (size_t i = 0; i + 4 < stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1f) == 5) {
            firstSlice = i;
            break;
        }
    ASSERT_GT(firstSlice, 0u);
    std::vector<uint8_t> cut(stream.begin(), stream.begin() + (long)firstSlice);  // SPS, PPS, SEI
    size_t secondIdr = 0;
    int idrs = 0;
    for (size_t i = 0; i + 4 < stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1f) == 5 && ++idrs == 2) {
            secondIdr = i;
            break;
        }
    ASSERT_GT(secondIdr, 0u);
    size_t secondPicture = firstSlice + 3 + coded[0].slices[0].size();
    cut.insert(cut.end(), stream.begin() + (long)secondPicture, stream.end());
    Session s;
    ASSERT_EQ(CUDA_SUCCESS, s.feed(cut, 700));
    ASSERT_EQ(CUDA_SUCCESS, s.end());
    size_t fromSecondIdr = codedPictures(std::vector<uint8_t>(stream.begin() + (long)secondIdr, stream.end())).size();
    EXPECT_EQ(fromSecondIdr, s.decoded.size());
    EXPECT_EQ(fromSecondIdr, s.shown.size());
}

// Streams joined mid-way, without an IDR picture: at an open GOP's intra
// picture (its recovery point SEI at that picture), and in a stream of
// periodic intra refresh, at a recovery point SEI before a P picture, the
// recovery point 12 frames later. Every picture from the start is decoded,
// and shown from the recovery point on in display order, as ffmpeg's
// software decode shows them (the fixtures' order).
TEST_F(Parsing, AStreamJoinedMidWayIsShownFromItsRecoveryPoint) {
    struct {
        const char *name;
        size_t shown;
    } cases[] = {{"midstream/opengop-cut-352x288", 24}, {"midstream/intrarefresh-cut-176x144", 39}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> stream = fixture(std::string(c.name) + ".h264");
        const std::vector<int> order = fixtureOrder(c.name);
        ASSERT_FALSE(stream.empty());
        ASSERT_EQ(c.shown, order.size());
        const std::vector<CodedPicture> coded = codedPictures(stream);
        Session s;
        ASSERT_EQ(CUDA_SUCCESS, s.feed(stream, 1000 + 333));
        ASSERT_EQ(CUDA_SUCCESS, s.end());
        EXPECT_EQ(coded.size(), s.decoded.size());
        ASSERT_EQ(order.size(), s.shown.size());
        const unsigned w = (unsigned)s.createInfo.ulTargetWidth, h = (unsigned)s.createInfo.ulTargetHeight;
        for (size_t i = 0; i < s.shown.size(); ++i) {
            const Session::Shown &shown = s.shown[i];
            EXPECT_EQ(order[i], shown.decodeNumber) << "picture " << i;
            ASSERT_GE(shown.decodeNumber, 0);
            EXPECT_TRUE(predicted(coded[(size_t)shown.decodeNumber], shown.pitch, w, h) == shown.nv12)
                << "picture " << i << " differs from its prediction";
        }
    }
}

TEST_F(Parsing, APictureNotDecodedIsNotShown) {
    std::vector<uint8_t> stream = fixture("progressive-1280x720.h264");
    Session::Options o;
    o.refuseDecodeAt = 3;
    Session s(o);
    ASSERT_EQ(CUDA_SUCCESS, s.feed(stream, stream.size()));
    ASSERT_EQ(CUDA_SUCCESS, s.end());
    const size_t total = fixtureOrder("progressive-1280x720").size();
    ASSERT_EQ(total, s.decoded.size());
    ASSERT_EQ(total - 1, s.shown.size());
    for (auto &sh : s.shown) EXPECT_NE(3, sh.decodeNumber);
}

// A client of the parser alone that takes only what NVIDIA's H.264 decoder
// takes (4:2:0, 8 bits), as ffmpeg's h264_cuvid does.
struct Choosy {
    std::vector<CUVIDEOFORMATEX> formats;  // every sequence callback, with what follows the record
    std::vector<CUVIDPICPARAMS> decoded;
    int shown = 0;
    std::vector<CUresult> results;  // of every parse

    static int CUDAAPI onSequence(void *self, CUVIDEOFORMAT *f) {
        CUVIDEOFORMATEX fx;
        std::memset(&fx, 0, sizeof fx);
        fx.format = *f;
        std::memcpy(fx.raw_seqhdr_data, reinterpret_cast<CUVIDEOFORMATEX *>(f)->raw_seqhdr_data,
                    std::min<unsigned>(f->seqhdr_data_length, sizeof fx.raw_seqhdr_data));
        static_cast<Choosy *>(self)->formats.push_back(fx);
        unsigned char later[4];
        std::memcpy(later, &f->progressive_sequence, 4);
        return f->chroma_format == cudaVideoChromaFormat_420 && later[1] == 0 && later[2] == 0 ? 1 : 0;
    }
    static int CUDAAPI onDecode(void *self, CUVIDPICPARAMS *p) {
        CUVIDPICPARAMS copy = *p;
        copy.pBitstreamData = nullptr;
        copy.pSliceDataOffsets = nullptr;
        static_cast<Choosy *>(self)->decoded.push_back(copy);
        return 1;
    }
    static int CUDAAPI onDisplay(void *self, CUVIDPARSERDISPINFO *) {
        ++static_cast<Choosy *>(self)->shown;
        return 1;
    }

    // The stream in packets of 512 bytes, then the end.
    void run(const std::vector<uint8_t> &stream) {
        const Driver &d = driver();
        CUVIDPARSERPARAMS p = parserParams(cudaVideoCodec_H264, 20, 1, this, onSequence, onDecode, onDisplay);
        CUvideoparser parser = nullptr;
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateVideoParser(&parser, &p));
        CUVIDSOURCEDATAPACKET packet;
        for (size_t at = 0; at < stream.size(); at += 512) {
            std::memset(&packet, 0, sizeof packet);
            packet.payload = stream.data() + at;
            packet.payload_size = std::min<size_t>(512, stream.size() - at);
            results.push_back(d.cuvidParseVideoData(parser, &packet));
        }
        std::memset(&packet, 0, sizeof packet);
        packet.flags = CUVID_PKT_ENDOFSTREAM;
        results.push_back(d.cuvidParseVideoData(parser, &packet));
        d.cuvidDestroyVideoParser(parser);
    }
};

// A sequence the client refused is not offered again, and none of its
// pictures reaches the decode callback; each parse that drops one fails, as
// the one that was refused did. A sequence the client takes ends that.
TEST_F(Parsing, ARefusedSequenceIsSkippedUntilOneTheClientTakes) {
    std::vector<uint8_t> back = fixture("driver/chroma422-176x144.h264");
    const std::vector<uint8_t> after = fixture("progressive-352x288.h264");
    back.insert(back.end(), after.begin(), after.end());
    struct {
        const char *name;
        std::vector<uint8_t> stream;
        size_t formats;   // sequence callbacks
        size_t decoded;   // pictures that reached the decode callback, all of the formats taken
        bool refusedLast;  // the refused sequence runs to the end of the stream
    } cases[] = {
        {"4:2:2 throughout", fixture("driver/chroma422-176x144.h264"), 1, 0, true},
        {"8 bits, then 10", fixture("driver/depth8to10-176x144.h264"), 2, 8, true},
        {"4:2:0, then 4:2:2", fixture("unsupported/chroma422-176x144.h264"), 2, 12, true},
        {"4:2:2, then 4:2:0 again", back, 2, fixtureOrder("progressive-352x288").size(), false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.stream.empty());
        Choosy client;
        client.run(c.stream);
        EXPECT_EQ(c.formats, client.formats.size());
        EXPECT_EQ(c.decoded, client.decoded.size());
        EXPECT_EQ((int)c.decoded, client.shown);
        // The parse of the refusal fails, and every later one that drops a
        // picture; none before it.
        const auto firstFailure = std::find(client.results.begin(), client.results.end(), CUDA_ERROR_UNKNOWN);
        ASSERT_NE(client.results.end(), firstFailure);
        EXPECT_TRUE(std::all_of(client.results.begin(), firstFailure, [](CUresult r) { return r == CUDA_SUCCESS; }));
        const size_t failures = (size_t)std::count(client.results.begin(), client.results.end(), CUDA_ERROR_UNKNOWN);
        EXPECT_GT(failures, 1u);
        EXPECT_EQ(c.refusedLast, client.results.back() == CUDA_ERROR_UNKNOWN);
        for (CUresult r : client.results) EXPECT_TRUE(r == CUDA_SUCCESS || r == CUDA_ERROR_UNKNOWN) << r;
    }
}

// What the format record cannot say goes with it: the parameter sets the
// picture activates follow it (CUVIDEOFORMATEX), each behind 00 00 00 01, so
// that a client sees the profile (High 4:4:4 Predictive, 244, where
// NVIDIA's decoder takes up to High) and the lossless flag; the picture
// record carries qpprime_y_zero_transform_bypass_flag as the stream sets it.
TEST_F(Parsing, TheFormatCarriesTheParameterSetsAndTheRecordTheLosslessFlag) {
    struct {
        const char *name;
        int profile;
        int bypass;
    } cases[] = {{"driver/lossless-176x144.h264", 244, 1}, {"progressive-352x288.h264", 100, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Choosy client;
        client.run(fixture(c.name));
        ASSERT_EQ(1u, client.formats.size());
        const CUVIDEOFORMATEX &f = client.formats[0];
        ASSERT_GT(f.format.seqhdr_data_length, 8u);
        ASSERT_LE(f.format.seqhdr_data_length, sizeof f.raw_seqhdr_data);
        const uint8_t *b = f.raw_seqhdr_data;
        EXPECT_EQ(0, b[0] | b[1] | b[2]);
        EXPECT_EQ(1, b[3]);
        EXPECT_EQ(7, b[4] & 0x1f);  // the sequence parameter set first
        EXPECT_EQ(c.profile, b[5]);
        // ...and the picture parameter set after it.
        const std::string bytes(reinterpret_cast<const char *>(b), f.format.seqhdr_data_length);
        const size_t pps = bytes.find(std::string("\0\0\0\1", 4), 4);
        ASSERT_NE(std::string::npos, pps);
        EXPECT_EQ(8, bytes[pps + 4] & 0x1f);
        ASSERT_FALSE(client.decoded.empty());
        for (const CUVIDPICPARAMS &p : client.decoded)
            EXPECT_EQ(c.bypass, sg::h264Params(p).qpprime_y_zero_transform_bypass_flag);
    }
}

TEST_F(Parsing, InterlacedFramesAreShownAsTopFieldFirstFieldPairs) {
    Session s;
    ASSERT_EQ(CUDA_SUCCESS, s.feed(fixture("interlaced-352x288-tff.h264"), 2000));
    ASSERT_EQ(CUDA_SUCCESS, s.end());
    ASSERT_FALSE(s.shown.empty());
    for (auto &sh : s.shown) {
        EXPECT_EQ(0, sh.info.progressive_frame);
        EXPECT_EQ(1, sh.info.top_field_first);
        EXPECT_EQ(0, sh.info.repeat_first_field);
    }
    // A progressive stream is shown as frames.
    Session p;
    ASSERT_EQ(CUDA_SUCCESS, p.feed(fixture("progressive-352x288.h264"), 2000));
    ASSERT_EQ(CUDA_SUCCESS, p.end());
    for (auto &sh : p.shown) EXPECT_EQ(1, sh.info.progressive_frame);
}

TEST_F(Parsing, TimestampsGoWithThePictureThatBeginsInTheirPacket) {
    std::vector<uint8_t> stream = fixture("progressive-1280x720.h264");  // no B-frames: display = decode order
    std::vector<CodedPicture> coded = codedPictures(stream);
    Session::Options o;
    o.copyPictures = false;
    Session s(o);
    // One packet per picture, cut right before each picture's first slice.
    std::vector<size_t> cuts;
    for (size_t i = 0; i + 4 < stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && ((stream[i + 3] & 0x1f) == 1 || (stream[i + 3] & 0x1f) == 5) &&
            (stream[i + 4] & 0x80))
            cuts.push_back(i);
    ASSERT_EQ(coded.size(), cuts.size());
    cuts[0] = 0;
    cuts.push_back(stream.size());
    for (size_t k = 0; k + 1 < cuts.size(); ++k)
        ASSERT_EQ(CUDA_SUCCESS, s.feed(stream.data() + cuts[k], cuts[k + 1] - cuts[k], CUVID_PKT_TIMESTAMP,
                                      (long long)(1000 + 40 * k)));
    ASSERT_EQ(CUDA_SUCCESS, s.end());
    ASSERT_EQ(coded.size(), s.shown.size());
    for (size_t i = 0; i < s.shown.size(); ++i) EXPECT_EQ((long long)(1000 + 40 * i), s.shown[i].info.timestamp) << i;
}

// A picture begins where its first slice's unit begins, behind the start
// code: a packet that ends with a start code, or with a part of one, holds
// no byte of that picture, which takes the stamp of the packet after it.
// Each packet here ends at the same place in front of a picture's first
// slice (the first packet holds the parameter sets alone), so every picture
// carries the stamp of the packet after the one of its decode number.
TEST_F(Parsing, APictureTakesTheStampOfThePacketItsFirstSliceBeginsIn) {
    struct {
        cudaVideoCodec codec;
        const char *stream;
    } codecs[] = {{cudaVideoCodec_H264, "progressive-352x288.h264"}, {cudaVideoCodec_HEVC, "hevc/bpyramid-352x288.hevc"}};
    for (auto &c : codecs) {
        const std::vector<uint8_t> stream = fixture(c.stream);
        ASSERT_FALSE(stream.empty()) << c.stream;
        // Where the start code of each picture's first slice begins.
        std::vector<size_t> firstSlices;
        for (size_t i = 0; i + 5 < stream.size(); ++i) {
            if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
            const uint8_t b = stream[i + 3];
            const bool first = c.codec == cudaVideoCodec_H264
                                   ? ((b & 0x1f) == 1 || (b & 0x1f) == 5) && (stream[i + 4] & 0x80)
                                   : ((b >> 1) & 63) <= 21 && (stream[i + 5] & 0x80);
            if (first) firstSlices.push_back(i);
        }
        ASSERT_GT(firstSlices.size(), 4u) << c.stream;
        // The packets end behind 0, 1, 2 or all 3 bytes of the start code.
        for (size_t into = 0; into <= 3; ++into) {
            SCOPED_TRACE(std::string(c.stream) + ", packets end " + std::to_string(into) + " bytes into the start code");
            Session::Options o;
            o.codec = c.codec;
            o.copyPictures = false;
            Session s(o);
            size_t from = 0;
            for (size_t k = 0; k <= firstSlices.size(); ++k) {
                const size_t to = k < firstSlices.size() ? firstSlices[k] + into : stream.size();
                ASSERT_EQ(CUDA_SUCCESS,
                          s.feed(stream.data() + from, to - from, CUVID_PKT_TIMESTAMP, (long long)(1000 + 40 * k)));
                from = to;
            }
            ASSERT_EQ(CUDA_SUCCESS, s.end());
            ASSERT_EQ(firstSlices.size(), s.shown.size());
            for (const Session::Shown &sh : s.shown)
                EXPECT_EQ((long long)(1000 + 40 * (sh.decodeNumber + 1)), sh.info.timestamp)
                    << "decode number " << sh.decodeNumber;
        }
    }
}

TEST_F(Parsing, SessionsInSeveralThreadsDoNotMeet) {
    // With a decode time, mapping waits for each picture on its own timer.
    ASSERT_EQ(0, driver().sg.configure(R"({"backend": "pattern", "decode_time_us": 200})"));
    std::vector<uint8_t> stream = fixture("progressive-352x288.h264");
    std::vector<std::vector<uint8_t>> firsts(4), lasts(4);
    std::vector<size_t> counts(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            Session s;
            s.feed(stream, 997 + 100 * t);
            s.end();
            counts[t] = s.shown.size();
            if (!s.shown.empty()) {
                firsts[t] = s.shown.front().nv12;
                lasts[t] = s.shown.back().nv12;
            }
        });
    for (auto &t : threads) t.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(fixtureOrder("progressive-352x288").size(), counts[t]);
        EXPECT_TRUE(firsts[t] == firsts[0]);
        EXPECT_TRUE(lasts[t] == lasts[0]);
    }
}

// For each codec the parser takes (H.264, HEVC).
TEST_F(Parsing, WrongUseGetsCodes) {
    const Driver &d = driver();
    struct {
        cudaVideoCodec codec;
        const char *stream;
    } codecs[] = {{cudaVideoCodec_H264, "progressive-352x288.h264"}, {cudaVideoCodec_HEVC, "hevc/opengop-320x240.hevc"}};
    for (auto &c : codecs) {
        SCOPED_TRACE(c.stream);
        CUVIDPARSERPARAMS p;
        std::memset(&p, 0, sizeof p);
        p.CodecType = c.codec;
        p.ulMaxNumDecodeSurfaces = 8;
        CUvideoparser parser = nullptr;
        EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidCreateVideoParser(nullptr, &p));
        EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidCreateVideoParser(&parser, nullptr));
        p.CodecType = cudaVideoCodec_MPEG2;
        EXPECT_EQ(801, d.cuvidCreateVideoParser(&parser, &p));
        p.CodecType = c.codec;
        p.ulMaxNumDecodeSurfaces = 0;
        EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidCreateVideoParser(&parser, &p));
        p.ulMaxNumDecodeSurfaces = 8;
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateVideoParser(&parser, &p));
        EXPECT_EQ(1, accounts().parsers);
        CUVIDSOURCEDATAPACKET packet;
        std::memset(&packet, 0, sizeof packet);
        packet.payload_size = 16;  // and no payload
        EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidParseVideoData(parser, &packet));
        EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidParseVideoData(parser, nullptr));
        // Bytes that are no video at all, and a stream cut anywhere: nothing
        // happens, and nothing breaks.
        std::vector<uint8_t> noise(5000);
        for (size_t i = 0; i < noise.size(); ++i) noise[i] = (uint8_t)(i * 131 + (i >> 3));
        packet.payload_size = noise.size();
        packet.payload = noise.data();
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidParseVideoData(parser, &packet));
        const std::vector<uint8_t> stream = fixture(c.stream);
        ASSERT_FALSE(stream.empty());
        packet.payload_size = stream.size() / 3;
        packet.payload = stream.data() + stream.size() / 3;
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidParseVideoData(parser, &packet));
        packet.flags = CUVID_PKT_ENDOFSTREAM;
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidParseVideoData(parser, &packet));
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyVideoParser(parser));
        EXPECT_EQ(0, accounts().parsers);
        EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, d.cuvidDestroyVideoParser(parser));
        EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, d.cuvidParseVideoData(parser, &packet));
    }
}

}  // namespace
