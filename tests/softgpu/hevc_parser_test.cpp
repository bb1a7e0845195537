// NVCUVID parsers on HEVC streams (tests/fixtures/hevc, made by libx265):
// what a client sees of the parser's callbacks -- the sequences, the picture
// records in decode order, the pictures in display order. (The pictures
// themselves are checked through ffmpeg's hevc_cuvid in the ffmpeg suite.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "driver.h"
#include "hevc/syntax.h"
#include "hevc/record.h"
#include "session.h"

using namespace drvtest;

namespace {

using HevcParsing = PatternBackendTest;

// A client that only listens: every callback in the order it came, each
// record kept, and the order count of the picture each surface holds.
struct Recorder {
    struct Options {
        unsigned surfaces = 20;
        unsigned displayDelay = 2;
        bool refuseSequence = false;
    };
    struct Decoded {
        CUVIDPICPARAMS pic;  // pointers cleared
        std::vector<uint8_t> bits;
        std::vector<unsigned> offsets;
        int format;  // index of the sequence it belongs to
        const sg::HevcPicParams &record() const { return sg::hevcParams(pic); }
    };
    struct Shown {
        CUVIDPARSERDISPINFO info;
        int poc;       // of the picture its surface held when it was shown
        int sequence;  // sequence callbacks before it
    };

    explicit Recorder(const Options &o) : options(o) {
        CUVIDPARSERPARAMS p = parserParams(cudaVideoCodec_HEVC, o.surfaces, o.displayDelay, this,
            onSequence, onDecode, onDisplay);
        p.ulErrorThreshold = 0;
        createResult = driver().cuvidCreateVideoParser(&parser, &p);
    }
    Recorder() : Recorder(Options()) {}
    ~Recorder() {
        if (parser) driver().cuvidDestroyVideoParser(parser);
    }

    CUresult feed(const uint8_t *data, size_t size, unsigned long flags = 0) {
        CUVIDSOURCEDATAPACKET packet;
        std::memset(&packet, 0, sizeof packet);
        packet.flags = flags;
        packet.payload_size = size;
        packet.payload = data;
        return driver().cuvidParseVideoData(parser, &packet);
    }
    // In packets of chunk bytes, then the end of the stream.
    CUresult feedAll(const std::vector<uint8_t> &stream, size_t chunk = 4096, bool end = true) {
        for (size_t at = 0; at < stream.size(); at += chunk) {
            CUresult r = feed(stream.data() + at, std::min(chunk, stream.size() - at));
            if (r != CUDA_SUCCESS) return r;
        }
        return end ? feed(nullptr, 0, CUVID_PKT_ENDOFSTREAM) : CUDA_SUCCESS;
    }

    static int CUDAAPI onSequence(void *self, CUVIDEOFORMAT *f) {
        Recorder &r = *static_cast<Recorder *>(self);
        r.formats.push_back(*f);
        r.events += 'S';
        return r.options.refuseSequence ? 0 : 1;
    }
    static int CUDAAPI onDecode(void *self, CUVIDPICPARAMS *p) {
        Recorder &r = *static_cast<Recorder *>(self);
        Decoded d;
        d.pic = *p;
        d.bits.assign(p->pBitstreamData, p->pBitstreamData + p->nBitstreamDataLen);
        d.offsets.assign(p->pSliceDataOffsets, p->pSliceDataOffsets + p->nNumSlices);
        d.pic.pBitstreamData = nullptr;
        d.pic.pSliceDataOffsets = nullptr;
        d.format = (int)r.formats.size() - 1;
        r.surfacePoc[p->CurrPicIdx] = sg::hevcParams(*p)->CurrPicOrderCntVal;
        r.decoded.push_back(std::move(d));
        r.events += 'D';
        return 1;
    }
    static int CUDAAPI onDisplay(void *self, CUVIDPARSERDISPINFO *info) {
        Recorder &r = *static_cast<Recorder *>(self);
        const auto at = r.surfacePoc.find(info->picture_index);
        r.shown.push_back(Shown{*info, at == r.surfacePoc.end() ? -1000000 : at->second, (int)r.formats.size()});
        r.events += 'P';
        return 1;
    }

    Options options;
    CUvideoparser parser = nullptr;
    CUresult createResult = CUDA_ERROR_UNKNOWN;
    std::vector<CUVIDEOFORMAT> formats;
    std::vector<Decoded> decoded;
    std::vector<Shown> shown;
    std::map<int, int> surfacePoc;
    std::string events;  // S sequence, D decode, P display, in order
};

// The number of pictures of a fixture's committed checksums.
size_t pictureCount(const std::string &name) {
    std::istringstream in(std::string(reinterpret_cast<const char *>(fixture(name + ".framemd5").data()),
                                      fixture(name + ".framemd5").size()));
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') ++n;
    return n;
}

unsigned char laterByte(const CUVIDEOFORMAT &f, int i) {
    return reinterpret_cast<const unsigned char *>(&f.progressive_sequence)[i];
}

const char *const kStreams[] = {"bla-320x240", "bpyramid-352x288", "eos-320x240", "least-144x144",
                                "main10-352x288", "odd-418x306",
                                "opengop-320x240", "scaling-320x240", "sizechange-176x144-320x180",
                                "slices-wpp-352x288", "startcra-320x240", "uhd-3840x2160", "wide-4608x256"};

// Every stream: each picture decoded once and shown once, in order; each
// record's references name surfaces that hold those pictures.
TEST_F(HevcParsing, EveryFixtureIsDecodedAndShownInOutputOrder) {
    for (const char *stream : kStreams) {
        SCOPED_TRACE(stream);
        const std::string name = std::string("hevc/") + stream;
        Recorder r;
        ASSERT_EQ(CUDA_SUCCESS, r.createResult);
        std::vector<uint8_t> bytes = fixture(name + ".hevc");
        ASSERT_FALSE(bytes.empty());
        std::map<int, int> held;  // surface -> order count, as decoded so far
        ASSERT_EQ(CUDA_SUCCESS, r.feedAll(bytes, 1000));
        const size_t pictures = pictureCount(name);
        ASSERT_GT(pictures, 0u);
        EXPECT_EQ(pictures, r.decoded.size());
        ASSERT_EQ(pictures, r.shown.size());
        int starts = 0;
        for (const Recorder::Decoded &d : r.decoded) {
            const sg::HevcPicParams &rec = d.record();
            if (rec.IdrPicFlag || (rec.IrapPicFlag && &d == &r.decoded.front())) ++starts;
            const int cur = rec.CurrPicOrderCntVal;
            EXPECT_EQ(rec.NumPocTotalCurr, rec.NumPocStCurrBefore + rec.NumPocStCurrAfter + rec.NumPocLtCurr);
            if (!d.pic.intra_pic_flag) {
                EXPECT_GT(rec.NumPocTotalCurr, 0) << "POC " << cur;
            }
            if (rec.IdrPicFlag) {
                EXPECT_EQ(-1, rec.RefPicIdx[0]) << "an IDR picture has no references";
            }
            for (int i = 0; i < 16; ++i) {
                if (rec.RefPicIdx[i] < 0) continue;
                EXPECT_NE(d.pic.CurrPicIdx, rec.RefPicIdx[i]) << "POC " << cur;
                ASSERT_TRUE(held.count(rec.RefPicIdx[i])) << "POC " << cur << " names an empty surface";
                EXPECT_EQ(held[rec.RefPicIdx[i]], rec.PicOrderCntVal[i]) << "POC " << cur << " entry " << i;
                // (libx265 names no long-term picture in these streams; the
                // written ones below do, and their entries say so)
                EXPECT_EQ(0, rec.IsLongTerm[i]) << "POC " << cur << " entry " << i;
            }
            // Each list's entries of its term.
            for (int i = 0; i < rec.NumPocStCurrBefore; ++i) EXPECT_EQ(0, rec.IsLongTerm[rec.RefPicSetStCurrBefore[i]]);
            for (int i = 0; i < rec.NumPocStCurrAfter; ++i) EXPECT_EQ(0, rec.IsLongTerm[rec.RefPicSetStCurrAfter[i]]);
            for (int i = 0; i < rec.NumPocLtCurr; ++i) EXPECT_EQ(1, rec.IsLongTerm[rec.RefPicSetLtCurr[i]]);
            for (int i = 0; i < rec.NumPocStCurrBefore; ++i)
                EXPECT_LT(rec.PicOrderCntVal[rec.RefPicSetStCurrBefore[i]], cur);
            for (int i = 0; i < rec.NumPocStCurrAfter; ++i)
                EXPECT_GT(rec.PicOrderCntVal[rec.RefPicSetStCurrAfter[i]], cur);
            for (int i = 1; i < rec.NumPocStCurrBefore; ++i)  // nearest first
                EXPECT_GT(rec.PicOrderCntVal[rec.RefPicSetStCurrBefore[i - 1]],
                          rec.PicOrderCntVal[rec.RefPicSetStCurrBefore[i]]);
            ASSERT_GE(d.format, 0);
            EXPECT_EQ(r.formats[d.format].coded_width, (unsigned)rec.pic_width_in_luma_samples);
            EXPECT_EQ(r.formats[d.format].coded_height, (unsigned)rec.pic_height_in_luma_samples);
            held[d.pic.CurrPicIdx] = cur;
        }
        // Output order: the order counts rise, and fall back only where a
        // coded video sequence begins.
        int falls = 0;
        for (size_t i = 1; i < r.shown.size(); ++i)
            if (r.shown[i].poc <= r.shown[i - 1].poc) ++falls;
        EXPECT_EQ(starts - 1, falls);
        for (const Recorder::Shown &s : r.shown) {
            EXPECT_EQ(1, s.info.progressive_frame);
            EXPECT_EQ(0, s.info.repeat_first_field);
        }
    }
}

TEST_F(HevcParsing, TheSequenceCallbackDescribesTheStream) {
    struct {
        const char *name;
        unsigned codedWidth, codedHeight;
        int right, bottom;  // of the display area (left and top 0)
        int bitDepthMinus8;
    } cases[] = {
        {"bpyramid-352x288", 352, 288, 352, 288, 0},
        // The conformance window takes 6 columns and 6 rows of 424 x 312.
        {"odd-418x306", 424, 312, 418, 306, 0},
        {"main10-352x288", 352, 288, 352, 288, 2},
        {"uhd-3840x2160", 3840, 2160, 3840, 2160, 0},
        {"wide-4608x256", 4608, 256, 4608, 256, 0},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder r;
        ASSERT_EQ(CUDA_SUCCESS, r.feedAll(fixture(std::string("hevc/") + k.name + ".hevc")));
        ASSERT_EQ(1u, r.formats.size());
        const CUVIDEOFORMAT &f = r.formats[0];
        EXPECT_EQ(cudaVideoCodec_HEVC, f.codec);
        EXPECT_EQ(k.codedWidth, f.coded_width);
        EXPECT_EQ(k.codedHeight, f.coded_height);
        EXPECT_EQ(0, f.display_area.left);
        EXPECT_EQ(0, f.display_area.top);
        EXPECT_EQ(k.right, f.display_area.right);
        EXPECT_EQ(k.bottom, f.display_area.bottom);
        EXPECT_EQ(cudaVideoChromaFormat_420, f.chroma_format);
        EXPECT_EQ(1, laterByte(f, 0)) << "progressive";
        EXPECT_EQ(k.bitDepthMinus8, laterByte(f, 1)) << "luma bit depth";
        EXPECT_EQ(k.bitDepthMinus8, laterByte(f, 2)) << "chroma bit depth";
        // The fewest surfaces: the stream's picture buffer, the display
        // delay and the picture being decoded.
        EXPECT_GE(laterByte(f, 3), 2 + r.options.displayDelay);
        EXPECT_LE(laterByte(f, 3), 32);
        EXPECT_EQ(25u, f.frame_rate.numerator / std::max(1u, f.frame_rate.denominator));
        ASSERT_FALSE(r.decoded.empty());
        EXPECT_EQ((int)k.codedWidth, r.decoded[0].record().pic_width_in_luma_samples);
        EXPECT_EQ((int)k.codedHeight, r.decoded[0].record().pic_height_in_luma_samples);
        EXPECT_EQ(k.bitDepthMinus8, r.decoded[0].record().bit_depth_luma_minus8);
        EXPECT_EQ('S', r.events[0]);
    }
}

// A new size at an IDR picture: every picture of the old sequence is shown
// before the new one is announced.
TEST_F(HevcParsing, ASizeChangeShowsTheOldSequenceBeforeAnnouncingTheNew) {
    Recorder r;
    ASSERT_EQ(CUDA_SUCCESS, r.feedAll(fixture("hevc/sizechange-176x144-320x180.hevc")));
    ASSERT_EQ(3u, r.formats.size());
    const unsigned sizes[3][2] = {{176, 144}, {320, 184}, {176, 144}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sizes[i][0], r.formats[i].coded_width) << i;
        EXPECT_EQ(sizes[i][1], r.formats[i].coded_height) << i;
    }
    EXPECT_EQ(180, r.formats[1].display_area.bottom);
    ASSERT_EQ(24u, r.shown.size());
    for (size_t i = 0; i < r.shown.size(); ++i) EXPECT_EQ((int)(i / 8) + 1, r.shown[i].sequence) << i;
}

// The RASL pictures of a CRA picture that starts the stream are neither
// decoded nor shown; those of a CRA in the middle of a stream are. After an
// end of sequence a CRA starts anew: its RASL pictures go, its order count
// starts from its own bits, and every picture before it is shown first.
TEST_F(HevcParsing, RaslPicturesGoWithTheCraThatStartsDecoding) {
    {
        Recorder r;
        ASSERT_EQ(CUDA_SUCCESS, r.feedAll(fixture("hevc/opengop-320x240.hevc")));
        EXPECT_EQ(24u, r.decoded.size());
        EXPECT_EQ(24u, r.shown.size());
    }
    // The same stream with its first CRA made a BLA, or with an end of
    // sequence in front of it: the 3 RASL pictures of that CRA go.
    for (const char *name : {"hevc/bla-320x240", "hevc/eos-320x240"}) {
        Recorder r;
        ASSERT_EQ(CUDA_SUCCESS, r.feedAll(fixture(std::string(name) + ".hevc")));
        EXPECT_EQ(21u, r.decoded.size()) << name;
        EXPECT_EQ(21u, r.shown.size()) << name;
        EXPECT_EQ(21u, pictureCount(name)) << name;
    }
    const std::vector<uint8_t> start = fixture("hevc/startcra-320x240.hevc");
    Recorder once;
    ASSERT_EQ(CUDA_SUCCESS, once.feedAll(start));
    const size_t pictures = pictureCount("hevc/startcra-320x240");
    ASSERT_EQ(pictures, once.decoded.size());
    EXPECT_EQ(pictures, once.shown.size());
    const sg::HevcPicParams &first = once.decoded[0].record();
    EXPECT_EQ(1, first.IrapPicFlag);
    EXPECT_EQ(0, first.IdrPicFlag);
    for (const Recorder::Decoded &d : once.decoded)
        EXPECT_GE(d.record().CurrPicOrderCntVal, first.CurrPicOrderCntVal) << "a leading picture was decoded";

    std::vector<uint8_t> twice = start;
    const uint8_t eos[5] = {0, 0, 1, 36 << 1, 1};
    twice.insert(twice.end(), eos, eos + 5);
    twice.insert(twice.end(), start.begin(), start.end());
    Recorder r;
    ASSERT_EQ(CUDA_SUCCESS, r.feedAll(twice, 700, false));
    // Before the end of the stream: the first half is out.
    EXPECT_GE(r.shown.size(), pictures);
    ASSERT_EQ(CUDA_SUCCESS, r.feed(nullptr, 0, CUVID_PKT_ENDOFSTREAM));
    ASSERT_EQ(2 * pictures, r.decoded.size());
    ASSERT_EQ(2 * pictures, r.shown.size());
    EXPECT_EQ(first.CurrPicOrderCntVal, r.decoded[pictures].record().CurrPicOrderCntVal);
    const size_t secondCra = r.events.find('D', [&] {
        size_t at = 0;
        for (size_t n = 0; n < pictures; ++n) at = r.events.find('D', at) + 1;
        return at;
    }());
    EXPECT_EQ(pictures, (size_t)std::count(r.events.begin(), r.events.begin() + (long)secondCra, 'P'))
        << r.events;
}

// An IDR picture with no_output_of_prior_pics_flag: the pictures of the
// sequence before it that still wait in the picture buffer are never shown
// (those already out of it, in the display delay, are).
TEST_F(HevcParsing, NoOutputOfPriorPicturesDropsThoseStillWaiting) {
    for (unsigned delay : {0u, 3u}) {
        SCOPED_TRACE(delay);
        Recorder::Options o;
        o.displayDelay = delay;
        Recorder r(o);
        ASSERT_EQ(CUDA_SUCCESS, r.feedAll(fixture("hevc/nooutput-352x288.hevc")));
        EXPECT_EQ(16u, r.decoded.size());
        ASSERT_EQ(pictureCount("hevc/nooutput-352x288"), r.shown.size());
        EXPECT_EQ(14u, r.shown.size());
        // Shown: the first sequence's first six in order, then all of the second.
        for (size_t i = 0; i < r.shown.size(); ++i) EXPECT_EQ(i < 6 ? (int)i : (int)i - 6, r.shown[i].poc) << i;
    }
}

// A stream written here, field by field: 64 wide, coding tree blocks of 16,
// one sub-layer with the given ordering, pic_output_flag in every slice
// header, intra slices whose pictures refer to none (the parser does not
// look past the headers: the slice data is never read), or that keep the
// picture before them (order count one less) as a reference for later
// ones, or that name long-term pictures. The first picture is an IDR one.
struct Written {
    struct LongTerm {
        int lsb;
        bool used;
        int msbCycle;  // -1: the least significant bits alone
    };
    struct Picture {
        int poc = 0;
        bool output = true;
        int nalType = 1;  // TRAIL_R (the first: IDR_W_RADL)
        bool keepPrevious = false;
        std::vector<LongTerm> lt;
    };
    int maxDecMinus1 = 4, reorder = 0, latencyPlus1 = 0;
    int height = 64;
    int log2MaxPocLsb = 8;
    bool longTerm = false;  // long_term_ref_pics_present_flag
    // Tiles: one column, tileRows rows, of the explicit heights given (one
    // fewer than the rows) unless uniform; 0 rows: none.
    int tileRows = 0;
    bool uniform = false;
    std::vector<int> rowHeightsMinus1;
    std::vector<Picture> pictures;
};

Written::Picture picture(int poc) {
    Written::Picture p;
    p.poc = poc;
    return p;
}

std::vector<uint8_t> writtenStream(const Written &s) {
    using sg::hevc::BitWriter;
    std::vector<uint8_t> out;
    auto unit = [&](int type, BitWriter &w) {
        w.trailing();
        const uint8_t head[5] = {0, 0, 1, (uint8_t)(type << 1), 1};
        out.insert(out.end(), head, head + 5);
        std::vector<uint8_t> e = sg::hevc::escape(w.bytes());
        out.insert(out.end(), e.begin(), e.end());
    };
    auto ptl = [&](BitWriter &w) {
        w.u(8, 1);  // space, tier, Main
        w.u(32, 0x60000000);
        w.u(4, 9);
        w.u(32, 0);
        w.u(12, 0);
        w.u(8, s.tileRows > 20 ? 180 : 93);  // level 6 for 22 tile rows, 3.1
    };
    BitWriter vps;
    vps.u(4, 0);
    vps.u(2, 3);
    vps.u(6, 0);
    vps.u(3, 0);
    vps.u(1, 1);
    vps.u(16, 0xffff);
    ptl(vps);
    vps.u(1, 0);
    vps.ue((uint32_t)s.maxDecMinus1);
    vps.ue((uint32_t)s.reorder);
    vps.ue((uint32_t)s.latencyPlus1);
    vps.u(6, 0);
    vps.ue(0);
    vps.u(2, 0);
    unit(32, vps);
    BitWriter sps;
    sps.u(4, 0);
    sps.u(3, 0);
    sps.u(1, 1);
    ptl(sps);
    sps.ue(0);
    sps.ue(1);
    sps.ue(64);
    sps.ue((uint32_t)s.height);
    sps.u(1, 0);
    sps.ue(0);
    sps.ue(0);
    sps.ue((uint32_t)s.log2MaxPocLsb - 4);
    sps.u(1, 0);
    sps.ue((uint32_t)s.maxDecMinus1);
    sps.ue((uint32_t)s.reorder);
    sps.ue((uint32_t)s.latencyPlus1);
    sps.ue(0);  // coding blocks of 8 to 16
    sps.ue(1);
    sps.ue(0);
    sps.ue(2);
    sps.ue(0);
    sps.ue(0);
    sps.u(4, 0);  // scaling lists, amp, sao, pcm
    sps.ue(0);    // no short-term sets
    sps.u(1, s.longTerm ? 1 : 0);
    if (s.longTerm) sps.ue(0);  // no candidates in the SPS
    sps.u(3, 0);  // temporal MVP, strong smoothing, VUI
    sps.u(1, 0);
    unit(33, sps);
    BitWriter pps;
    pps.ue(0);
    pps.ue(0);
    pps.u(1, 0);
    pps.u(1, 1);  // output_flag_present_flag
    pps.u(5, 0);
    pps.ue(0);
    pps.ue(0);
    pps.se(0);
    pps.u(3, 0);
    pps.se(0);
    pps.se(0);
    pps.u(4, 0);
    pps.u(1, s.tileRows > 0 ? 1 : 0);  // tiles_enabled_flag
    pps.u(1, 0);
    if (s.tileRows > 0) {
        pps.ue(0);
        pps.ue((uint32_t)s.tileRows - 1);
        pps.u(1, s.uniform ? 1 : 0);
        if (!s.uniform)
            for (int h : s.rowHeightsMinus1) pps.ue((uint32_t)h);
        pps.u(1, 1);  // loop_filter_across_tiles_enabled_flag
    }
    pps.u(3, 0);  // loop filter across slices, deblocking control, lists
    pps.u(1, 0);
    pps.ue(0);
    pps.u(2, 0);
    unit(34, pps);
    for (size_t i = 0; i < s.pictures.size(); ++i) {
        const Written::Picture &pic = s.pictures[i];
        BitWriter w;
        const bool idr = i == 0;
        w.u(1, 1);
        if (idr) w.u(1, 0);
        w.ue(0);
        w.ue(2);  // I
        w.u(1, pic.output ? 1 : 0);
        if (!idr) {
            w.u(s.log2MaxPocLsb, (uint32_t)pic.poc & ((1u << s.log2MaxPocLsb) - 1));
            w.u(1, 0);  // a set of its own
            w.ue(pic.keepPrevious ? 1 : 0);
            w.ue(0);
            if (pic.keepPrevious) {
                w.ue(0);    // -1
                w.u(1, 0);  // not used by this picture
            }
            if (s.longTerm) {
                w.ue((uint32_t)pic.lt.size());
                for (const Written::LongTerm &l : pic.lt) {
                    w.u(s.log2MaxPocLsb, (uint32_t)l.lsb);
                    w.u(1, l.used ? 1 : 0);
                    w.u(1, l.msbCycle >= 0 ? 1 : 0);
                    if (l.msbCycle >= 0) w.ue((uint32_t)l.msbCycle);
                }
            }
        }
        w.se(0);
        if (s.tileRows > 0) w.ue(0);  // num_entry_point_offsets
        w.trailing();
        w.u(8, 0x5a);  // slice data, never read
        w.u(8, 0xa5);
        const uint8_t head[5] = {0, 0, 1, (uint8_t)((idr ? 19 : pic.nalType) << 1), 1};
        out.insert(out.end(), head, head + 5);
        std::vector<uint8_t> e = sg::hevc::escape(w.bytes());
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// pic_output_flag 0: decoded, never shown. sps_max_latency_increase_plus1:
// a picture that has waited for SpsMaxLatencyPictures later pictures leaves
// the buffer even while fewer than sps_max_num_reorder_pics wait (pictures
// never shown count as later ones). sps_max_dec_pic_buffering: a full
// buffer lets the first waiting picture go before the next is decoded.
TEST_F(HevcParsing, OutputFlagLatencyAndAFullBufferDecideWhenPicturesAreShown) {
    const std::vector<std::pair<int, bool>> pictures = {{0, true}, {1, false}, {2, false}, {3, false}, {4, true}};
    auto stream = [&](int maxDecMinus1, int reorder, int latencyPlus1, bool keepPrevious) {
        Written w;
        w.maxDecMinus1 = maxDecMinus1;
        w.reorder = reorder;
        w.latencyPlus1 = latencyPlus1;
        for (const auto &p : pictures) {
            Written::Picture pic;
            pic.poc = p.first;
            pic.output = p.second;
            pic.keepPrevious = keepPrevious;
            w.pictures.push_back(pic);
        }
        return writtenStream(w);
    };
    struct {
        const char *what;
        int maxDecMinus1, reorder, latencyPlus1;
        bool keepPrevious;
        const char *events;
    } cases[] = {
        {"no latency limit", 4, 2, 0, false, "SDDDDDPP"},
        {"no latency limit, references kept", 4, 2, 0, true, "SDDDDDPP"},
        // SpsMaxLatencyPictures = 2 + 1 - 1: picture 0 goes when 2 came after it.
        {"latency 2", 4, 2, 1, false, "SDDDPDDP"},
        // A buffer of 2: before picture 2, picture 0 waits and picture 1 is
        // a reference, so picture 0 goes.
        {"a buffer of 2", 1, 1, 0, true, "SDDPDDDP"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        Recorder::Options o;
        o.displayDelay = 0;
        Recorder r(o);
        ASSERT_EQ(CUDA_SUCCESS, r.feedAll(stream(k.maxDecMinus1, k.reorder, k.latencyPlus1, k.keepPrevious)));
        EXPECT_EQ(k.events, r.events);
        ASSERT_EQ(2u, r.shown.size());
        EXPECT_EQ(0, r.shown[0].poc);
        EXPECT_EQ(4, r.shown[1].poc);
        EXPECT_EQ(5u, r.decoded.size());
    }
}

// The order count's most significant part from the previous picture of
// temporal id 0 that is no RASL, RADL or sub-layer non-reference picture,
// 8 bits of least significant ones: a distance of exactly half the range
// down counts on (the bits wrapped), exactly half up counts on too, more
// than half up counts back.
TEST_F(HevcParsing, OrderCountsFollowThePreviousPictureOfTemporalIdZero) {
    const int kTrailN = 0, kTrailR = 1;
    struct {
        const char *what;
        std::vector<std::pair<int, int>> pictures;  // order count, NAL unit type
        std::vector<int> recorded;
    } cases[] = {
        {"half the range down: wrapped", {{0, 19}, {100, kTrailR}, {200, kTrailR}, {328, kTrailR}}, {0, 100, 200, 328}},
        {"half the range up: on", {{0, 19}, {100, kTrailR}, {200, kTrailR}, {300, kTrailR}, {428, kTrailR}},
         {0, 100, 200, 300, 428}},
        {"more than half up: back", {{0, 19}, {100, kTrailR}, {200, kTrailR}, {300, kTrailR}, {173, kTrailR}},
         {0, 100, 200, 300, 173}},
        // 40 after 100 is 40; after 200 it would be 296.
        {"after a sub-layer non-reference picture", {{0, 19}, {100, kTrailR}, {200, kTrailN}, {40, kTrailR}},
         {0, 100, 200, 40}},
        {"after a reference picture", {{0, 19}, {100, kTrailR}, {200, kTrailR}, {296, kTrailR}}, {0, 100, 200, 296}},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        Written w;
        for (const auto &p : k.pictures) {
            Written::Picture pic;
            pic.poc = p.first;
            pic.nalType = p.second;
            w.pictures.push_back(pic);
        }
        Recorder r;
        ASSERT_EQ(CUDA_SUCCESS, r.feedAll(writtenStream(w)));
        std::vector<int> recorded;
        for (const Recorder::Decoded &d : r.decoded) recorded.push_back(d.record().CurrPicOrderCntVal);
        EXPECT_EQ(k.recorded, recorded);
    }
}

// A long-term picture: a chain of pictures of 4-bit order counts, each
// keeping the one before, to 17; then 18 names a long-term picture by its
// least significant bits (1) or with its most significant ones: 17 when
// they are 17's, none when they are those of 1, which is gone. The record
// lists 17 once, long-term, in RefPicSetLtCurr, and no short-term picture.
TEST_F(HevcParsing, ALongTermPictureIsFoundByItsOrderCountsBitsAndMarkedLongTerm) {
    struct {
        const char *what;
        Written::LongTerm lt;
        bool found;
    } cases[] = {
        {"least significant bits alone", {1, true, -1}, true},
        {"with the most significant bits of 17", {1, true, 0}, true},
        {"with those of 1", {1, true, 1}, false},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        Written w;
        w.log2MaxPocLsb = 4;
        w.longTerm = true;
        for (int poc = 0; poc <= 18; ++poc) {
            Written::Picture pic;
            pic.poc = poc;
            pic.keepPrevious = poc > 0 && poc < 18;
            if (poc == 18) pic.lt = {k.lt};
            w.pictures.push_back(pic);
        }
        Recorder r;
        ASSERT_EQ(CUDA_SUCCESS, r.feedAll(writtenStream(w)));
        ASSERT_EQ(19u, r.decoded.size());
        const sg::HevcPicParams &last = r.decoded.back().record();
        EXPECT_EQ(18, last.CurrPicOrderCntVal);
        EXPECT_EQ(0, last.NumPocStCurrBefore);
        EXPECT_EQ(0, last.NumPocStCurrAfter);
        const int surface17 = r.decoded[17].pic.CurrPicIdx;
        int entries = 0;
        for (int i = 0; i < 16; ++i) entries += last.RefPicIdx[i] >= 0;
        if (!k.found) {
            EXPECT_EQ(0, last.NumPocLtCurr);
            EXPECT_EQ(0, last.NumPocTotalCurr);
            EXPECT_EQ(0, entries);
            continue;
        }
        ASSERT_EQ(1, last.NumPocLtCurr);
        EXPECT_EQ(1, last.NumPocTotalCurr);
        EXPECT_EQ(1, entries);
        const int j = last.RefPicSetLtCurr[0];
        ASSERT_LT(j, 16);
        EXPECT_EQ(surface17, last.RefPicIdx[j]);
        EXPECT_EQ(17, last.PicOrderCntVal[j]);
        EXPECT_EQ(1, last.IsLongTerm[j]);
    }
}

// Tiles into the record: one column of the picture's 4 coding tree blocks;
// rows explicit or uniform, up to 22 (HEVC's most, level 6 and up), whose
// last, the rest, the record does not carry (it has room for 21).
TEST_F(HevcParsing, TheRecordCarriesTheTileSizes) {
    struct {
        const char *what;
        int height, rows;
        bool uniform;
        std::vector<int> explicitMinus1;
        std::vector<int> recordedMinus1;  // the record's 21, zeros after those given
    } cases[] = {
        {"no tiles: one, the picture", 352, 0, false, {}, {21}},
        {"22 explicit rows of one block", 352, 22, false, std::vector<int>(21, 0), std::vector<int>(21, 0)},
        {"22 uniform rows of two blocks", 704, 22, true, {}, std::vector<int>(21, 1)},
        {"22 uniform rows over 64 blocks", 1024, 22, true, {}, {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
        {"3 explicit rows", 352, 3, false, {4, 10}, {4, 10, 5}},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        Written w;
        w.height = k.height;
        w.tileRows = k.rows;
        w.uniform = k.uniform;
        w.rowHeightsMinus1 = k.explicitMinus1;
        w.pictures = {picture(0), picture(1)};
        Recorder r;
        ASSERT_EQ(CUDA_SUCCESS, r.feedAll(writtenStream(w)));
        ASSERT_EQ(2u, r.decoded.size());
        for (const Recorder::Decoded &d : r.decoded) {
            const sg::HevcPicParams &rec = d.record();
            EXPECT_EQ(k.rows > 0, rec.tiles_enabled_flag);
            EXPECT_EQ(k.uniform || k.rows == 0, rec.uniform_spacing_flag);
            EXPECT_EQ(0, rec.num_tile_columns_minus1);
            EXPECT_EQ(std::max(k.rows - 1, 0), rec.num_tile_rows_minus1);
            EXPECT_EQ(3, rec.column_width_minus1[0]);
            std::vector<int> rows(rec.row_height_minus1, rec.row_height_minus1 + 21), want = k.recordedMinus1;
            want.resize(21, 0);
            EXPECT_EQ(want, rows);
        }
    }
}

// Written streams in which one picture stays while the others go round
// every surface of a client that has no more than the format asks for: a
// long-term reference (order counts of 4 bits: 1, named by them until 16),
// and a picture that waits in the buffer for display (100, among pictures
// of lower order counts that a buffer of 5 lets go first).
std::vector<uint8_t> longTermThroughout() {
    Written w;
    w.log2MaxPocLsb = 4;
    w.longTerm = true;
    for (int poc = 0; poc <= 16; ++poc) {
        Written::Picture pic;
        pic.poc = poc;
        if (poc > 1) pic.lt = {{1, poc % 2 == 0, -1}};
        w.pictures.push_back(pic);
    }
    return writtenStream(w);
}
std::vector<uint8_t> waitingThroughout() {
    Written w;
    w.maxDecMinus1 = 4;
    w.reorder = 4;
    w.pictures = {picture(0), picture(100)};
    for (int poc = 1; poc <= 20; ++poc) w.pictures.push_back(picture(poc));
    return writtenStream(w);
}

// With exactly the surfaces that the format asks for (byte 15: the
// stream's picture buffer, the display delay and the picture being
// decoded) and a display delay of 3, no surface is taken while its picture
// is a reference, waits in the buffer or waits for display: each picture is
// shown as it was decoded, in the order it is with surfaces to spare, and
// each record's references are still in their surfaces. Besides the
// fixtures, two streams written here (below) in which one picture stays
// while the others go round every surface: a long-term reference, and a
// picture that waits in the buffer behind pictures of lower order counts.
TEST_F(HevcParsing, TheSurfacesTheFormatAsksForAreEnough) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> streams;
    for (const char *stream : kStreams) streams.push_back({stream, fixture(std::string("hevc/") + stream + ".hevc")});
    streams.push_back({"a long-term reference throughout", longTermThroughout()});
    streams.push_back({"a picture waiting throughout", waitingThroughout()});
    for (const auto &stream : streams) {
        SCOPED_TRACE(stream.first);
        const std::vector<uint8_t> &bytes = stream.second;
        ASSERT_FALSE(bytes.empty());
        Recorder::Options o;
        o.displayDelay = 3;
        Recorder spare(o);
        ASSERT_EQ(CUDA_SUCCESS, spare.feedAll(bytes, 1000));
        ASSERT_FALSE(spare.formats.empty());
        unsigned fewest = 0;
        for (const CUVIDEOFORMAT &f : spare.formats) fewest = std::max<unsigned>(fewest, laterByte(f, 3));
        ASSERT_LT(fewest, o.surfaces);
        o.surfaces = fewest;
        Recorder r(o);
        ASSERT_EQ(CUDA_SUCCESS, r.feedAll(bytes, 1000));
        std::vector<int> want, got;
        for (const Recorder::Shown &sh : spare.shown) want.push_back(sh.poc);
        for (const Recorder::Shown &sh : r.shown) got.push_back(sh.poc);
        EXPECT_EQ(want, got) << fewest << " surfaces";
        std::map<int, int> held;  // surface -> order count, as decoded so far
        for (const Recorder::Decoded &d : r.decoded) {
            const sg::HevcPicParams &rec = d.record();
            for (int i = 0; i < 16; ++i)
                if (rec.RefPicIdx[i] >= 0) {
                    EXPECT_EQ(held[rec.RefPicIdx[i]], rec.PicOrderCntVal[i])
                        << "POC " << rec.CurrPicOrderCntVal << " entry " << i;
                }
            held[d.pic.CurrPicIdx] = rec.CurrPicOrderCntVal;
        }
    }
}

// The display delay holds pictures back; the end of the stream flushes them.
TEST_F(HevcParsing, TheDisplayDelayHoldsPicturesUntilTheEndFlushesThem) {
    const std::vector<uint8_t> bytes = fixture("hevc/bpyramid-352x288.hevc");
    size_t before[2] = {};
    std::vector<int> order[2];
    const unsigned delays[2] = {0, 4};
    for (int k = 0; k < 2; ++k) {
        Recorder::Options o;
        o.displayDelay = delays[k];
        Recorder r(o);
        ASSERT_EQ(CUDA_SUCCESS, r.feedAll(bytes, 4096, false));
        before[k] = r.shown.size();
        ASSERT_EQ(CUDA_SUCCESS, r.feed(nullptr, 0, CUVID_PKT_ENDOFSTREAM));
        for (const Recorder::Shown &s : r.shown) order[k].push_back(s.poc);
    }
    EXPECT_EQ(before[0], before[1] + 4);
    EXPECT_EQ(order[0], order[1]);
    EXPECT_EQ(16u, order[0].size());
}

// The lists in force go into the record in their coded (up-right diagonal)
// order: with scaling lists on and none signalled, the standard's defaults;
// off, all 16.
TEST_F(HevcParsing, TheRecordCarriesTheScalingListsInForce) {
    static const uint8_t kIntra[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18,
                                       17, 18, 18, 17, 18, 21, 19, 20, 21, 20, 19, 21, 24, 22, 22, 24,
                                       24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29, 31, 35, 35, 31,
                                       29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115};
    static const uint8_t kInter[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18,
                                       18, 18, 18, 18, 18, 20, 20, 20, 20, 20, 20, 20, 24, 24, 24, 24,
                                       24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 28, 28, 28, 28, 28,
                                       28, 33, 33, 33, 33, 33, 41, 41, 41, 41, 54, 54, 54, 71, 71, 91};
    Recorder on, off;
    ASSERT_EQ(CUDA_SUCCESS, on.feedAll(fixture("hevc/scaling-320x240.hevc")));
    ASSERT_EQ(CUDA_SUCCESS, off.feedAll(fixture("hevc/bpyramid-352x288.hevc")));
    ASSERT_FALSE(on.decoded.empty());
    ASSERT_FALSE(off.decoded.empty());
    const sg::HevcPicParams &a = on.decoded[0].record(), &b = off.decoded[0].record();
    EXPECT_EQ(1, a.scaling_list_enable_flag);
    EXPECT_EQ(0, b.scaling_list_enable_flag);
    for (int m = 0; m < 6; ++m) {
        const uint8_t *def = m < 3 ? kIntra : kInter;
        for (int i = 0; i < 16; ++i) EXPECT_EQ(16, a.ScalingList4x4[m][i]);
        EXPECT_EQ(0, std::memcmp(def, a.ScalingList8x8[m], 64)) << m;
        EXPECT_EQ(0, std::memcmp(def, a.ScalingList16x16[m], 64)) << m;
        EXPECT_EQ(16, a.ScalingListDCCoeff16x16[m]);
        for (int i = 0; i < 64; ++i) EXPECT_EQ(16, b.ScalingList8x8[m][i]);
    }
    EXPECT_EQ(0, std::memcmp(kIntra, a.ScalingList32x32[0], 64));
    EXPECT_EQ(0, std::memcmp(kInter, a.ScalingList32x32[1], 64));
    EXPECT_EQ(16, a.ScalingListDCCoeff32x32[1]);
}

// Several slices a picture (and wavefront entry points): one decode callback
// with each slice segment behind its start code.
TEST_F(HevcParsing, ThePicturesSlicesGoToOneDecodeCallback) {
    Recorder r;
    ASSERT_EQ(CUDA_SUCCESS, r.feedAll(fixture("hevc/slices-wpp-352x288.hevc"), 333));
    ASSERT_EQ(10u, r.decoded.size());
    for (const Recorder::Decoded &d : r.decoded) {
        EXPECT_EQ(1, d.record().entropy_coding_sync_enabled_flag);
        ASSERT_EQ(4u, d.pic.nNumSlices);
        ASSERT_EQ(4u, d.offsets.size());
        for (unsigned at : d.offsets) {
            ASSERT_LT(at + 4, d.bits.size());
            EXPECT_EQ(0, d.bits[at]);
            EXPECT_EQ(0, d.bits[at + 1]);
            EXPECT_EQ(1, d.bits[at + 2]);
            const int type = (d.bits[at + 3] >> 1) & 63;
            EXPECT_TRUE(type <= 9 || (type >= 16 && type <= 21)) << type;
        }
        EXPECT_EQ(0u, d.offsets[0]);
    }
}

TEST_F(HevcParsing, ARefusedSequenceFailsTheParseAndDecodesNothing) {
    Recorder::Options o;
    o.refuseSequence = true;
    Recorder r(o);
    EXPECT_EQ(CUDA_ERROR_UNKNOWN, r.feedAll(fixture("hevc/bpyramid-352x288.hevc"), 1 << 20));
    EXPECT_GE(r.formats.size(), 1u);
    EXPECT_TRUE(r.decoded.empty());
    EXPECT_TRUE(r.shown.empty());
}

// Streams with bytes changed here and there (parameter sets, slice
// headers, anything), fed in pieces of changing sizes: the parser reads what
// it can, and every picture it shows is one it decoded (a run under the
// sanitizers makes this a check of its bounds too).
TEST_F(HevcParsing, DamagedStreamsNeverBreakTheParser) {
    const std::vector<uint8_t> clean[] = {fixture("hevc/opengop-320x240.hevc"), fixture("hevc/slices-wpp-352x288.hevc"),
                                          fixture("hevc/scaling-320x240.hevc")};
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    for (int round = 0; round < 150; ++round) {
        std::vector<uint8_t> bytes = clean[round % 3];
        // Damage in the first units (the parameter sets) more often than after.
        for (int k = 0; k < 1 + (int)(next() % 12); ++k) {
            const size_t at = next() % 4 == 0 ? next() % std::min<size_t>(bytes.size(), 200) : next() % bytes.size();
            bytes[at] = (uint8_t)next();
        }
        Recorder::Options o;
        o.surfaces = 1 + next() % 20;
        Recorder r(o);
        size_t at = 0;
        while (at < bytes.size()) {
            const size_t n = std::min<size_t>(bytes.size() - at, 1 + next() % 3000);
            r.feed(bytes.data() + at, n);
            at += n;
        }
        r.feed(nullptr, 0, CUVID_PKT_ENDOFSTREAM);
        EXPECT_LE(r.shown.size(), r.decoded.size()) << round;
        for (const Recorder::Decoded &d : r.decoded) {
            ASSERT_GE(d.pic.CurrPicIdx, 0);
            ASSERT_LT(d.pic.CurrPicIdx, (int)o.surfaces);
            EXPECT_LE(d.record().NumPocTotalCurr, 24);
        }
    }
}

}  // namespace
