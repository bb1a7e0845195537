// The avcodec backend decodes for real: every picture shown equals an
// independent decode of the same stream by ffmpeg (the fixture's framemd5,
// over the cropped picture in planar 4:2:0), in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

extern "C" {
#include <libavutil/md5.h>
}

#include "hevc/record.h"
#include "decoder/records.h"
#include "session.h"

using namespace drvtest;

namespace {

std::vector<std::string> framemd5(const std::string &name) {
    std::ifstream in(std::string(std::getenv("QUILLON_SOURCE_DIR")) + "/tests/fixtures/" + name + ".framemd5");
    std::vector<std::string> sums;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        sums.push_back(line.substr(line.rfind(' ') + 1));
    }
    return sums;
}

std::string md5(const std::vector<uint8_t> &bytes) {
    uint8_t sum[16];
    av_md5_sum(sum, bytes.data(), (int)bytes.size());
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

std::vector<std::string> decodeSums(Session &s) {
    const CUVIDEOFORMAT &f = s.formats.at(0);
    unsigned w = (unsigned)(f.display_area.right - f.display_area.left);
    unsigned h = (unsigned)(f.display_area.bottom - f.display_area.top);
    std::vector<std::string> sums;
    for (auto &sh : s.shown) sums.push_back(md5(croppedYuv420(sh.nv12, sh.pitch, f.coded_height, w, h)));
    return sums;
}

// An HEVC session with room for the fixtures' references.
Session::Options hevcOptions() {
    Session::Options o;
    o.codec = cudaVideoCodec_HEVC;
    o.parserSurfaces = o.decoderSurfaces = 16;
    return o;
}

// The HEVC fixture `name` (without .hevc) through the session, to its end.
void decodeWhole(Session &s, const char *name) {
    ASSERT_EQ(CUDA_SUCCESS, s.feed(fixture(std::string(name) + ".hevc"), 3000));
    ASSERT_EQ(CUDA_SUCCESS, s.end());
}

class Avcodec : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ok()) << "unbound: " << missing();
        ASSERT_EQ(0, driver().sg.configure(nullptr));
        ASSERT_STREQ("avcodec", driver().sg.backend());  // the default where it is built
    }
    void TearDown() override {
        driver().sg.configure(nullptr);
        EXPECT_EQ(0, accounts().decoders);
        EXPECT_EQ(0, accounts().mappedFrames);
    }
};

TEST_F(Avcodec, EveryPictureEqualsAnIndependentDecode) {
    for (const char *name : {"progressive-352x288", "progressive-1280x720", "progressive-1920x1080",
                             "interlaced-352x288-tff", "slices-aud-sei-352x288"}) {
        std::vector<std::string> want = framemd5(name);
        ASSERT_FALSE(want.empty()) << name;
        for (unsigned delay : {0u, 2u}) {
            Session::Options o;
            o.displayDelay = delay;
            Session s(o);
            ASSERT_EQ(CUDA_SUCCESS, s.feed(fixture(std::string(name) + ".h264"), 4000));
            ASSERT_EQ(CUDA_SUCCESS, s.end());
            EXPECT_EQ(want, decodeSums(s)) << name << ", display delay " << delay;
        }
    }
}

// HEVC through the driver's parser and decoder: every picture equals
// ffmpeg's software decode (the fixture's framemd5, planar, 16-bit samples
// for Main10, whose P016 surfaces hold them in their high bits). Among them
// a stream whose CRA picture after an end of sequence has the order count
// of a reference of the sequence before it (the decoder sees slices only,
// and must start a sequence there all the same), and one of 22 tile rows,
// HEVC's most, which the record carries and the engine writes in full.
TEST_F(Avcodec, EveryHevcPictureEqualsAnIndependentDecode) {
    for (const char *name : {"hevc/bpyramid-352x288", "hevc/odd-418x306", "hevc/opengop-320x240", "hevc/bla-320x240",
                             "hevc/scaling-320x240", "hevc/scalinglists-320x240", "hevc/slices-wpp-352x288",
                             "hevc/main10-352x288", "hevc/joined/opengop-eos-320x240",
                             "hevc/tiles/tilerows-144x352"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> want = framemd5(name);
        ASSERT_FALSE(want.empty());
        Session s(hevcOptions());
        decodeWhole(s, name);
        ASSERT_EQ(1u, s.formats.size());
        const CUVIDEOFORMAT &f = s.formats[0];
        const bool tenBit = reinterpret_cast<const unsigned char *>(&f.progressive_sequence)[1] == 2;
        const unsigned w = (unsigned)(f.display_area.right - f.display_area.left);
        const unsigned h = (unsigned)(f.display_area.bottom - f.display_area.top);
        std::vector<std::string> got;
        for (auto &sh : s.shown) {
            if (!tenBit) {
                got.push_back(md5(croppedYuv420(sh.nv12, sh.pitch, f.coded_height, w, h)));
                continue;
            }
            // P016 into planar little-endian 16-bit samples of 10 bits.
            std::vector<uint8_t> planar;
            auto sample = [&](size_t at) {
                const unsigned v = (unsigned)(sh.nv12[at] | (sh.nv12[at + 1] << 8)) >> 6;
                planar.push_back((uint8_t)(v & 0xff));
                planar.push_back((uint8_t)(v >> 8));
            };
            for (unsigned y = 0; y < h; ++y)
                for (unsigned x = 0; x < w; ++x) sample((size_t)y * sh.pitch + 2 * x);
            const size_t chroma = (size_t)sh.pitch * f.coded_height;
            for (int plane = 0; plane < 2; ++plane)
                for (unsigned y = 0; y < h / 2; ++y)
                    for (unsigned x = 0; x < w / 2; ++x) sample(chroma + (size_t)y * sh.pitch + 4 * x + 2 * plane);
            got.push_back(md5(planar));
        }
        EXPECT_EQ(want, got);
        for (const Session::Decoded &d : s.decoded) EXPECT_EQ(CUDA_SUCCESS, d.result);
    }
}

// A wrong HEVC record (the reference check's cases) gives the right decode
// inverted, decode status Error, and leaves every other picture as
// ffmpeg decodes it: the engine decodes such a picture from the record
// made right, since it decodes from the record.
TEST_F(Avcodec, AWrongHevcRecordGivesTheRightPictureInverted) {
    using R = sg::HevcPicParams;
    struct {
        const char *what;
        std::function<void(R &)> change;
    } cases[] = {
        {"a reference left out of its list",
         [](R &r) {
             r.RefPicSetStCurrBefore[0] = r.RefPicSetStCurrBefore[r.NumPocStCurrBefore - 1];
             --r.NumPocStCurrBefore, --r.NumPocTotalCurr;
         }},
        {"two surfaces swapped",
         [](R &r) { std::swap(r.RefPicIdx[r.RefPicSetStCurrBefore[0]], r.RefPicIdx[r.RefPicSetStCurrAfter[0]]); }},
        {"a reference's order count off", [](R &r) { r.PicOrderCntVal[r.RefPicSetStCurrAfter[0]] += 2; }},
        {"the picture's order count off", [](R &r) { r.CurrPicOrderCntVal += 1; }},
    };
    for (const char *name : {"hevc/bpyramid-352x288", "hevc/main10-352x288"}) {
        SCOPED_TRACE(name);
        Session right(hevcOptions());
        decodeWhole(right, name);
        // The first picture that uses references before and after it.
        int at = -1;
        for (size_t i = 0; i < right.decoded.size() && at < 0; ++i) {
            const R &r = *sg::hevcParams(right.decoded[i].params);
            if (r.NumPocStCurrBefore >= 1 && r.NumPocStCurrAfter >= 1) at = (int)i;
        }
        ASSERT_GE(at, 0);
        const CUVIDEOFORMAT &f = right.formats.at(0);
        const unsigned rowBytes = f.coded_width * (name[5] == 'm' ? 2 : 1);
        for (auto &c : cases) {
            SCOPED_TRACE(c.what);
            Session::Options wrong = hevcOptions();
            wrong.changeRecord = [&](int number, CUVIDPICPARAMS &p) {
                if (number == at) c.change(*sg::hevcParams(p));
            };
            Session got(wrong);
            decodeWhole(got, name);
            ASSERT_EQ(right.shown.size(), got.shown.size());
            for (size_t k = 0; k < got.shown.size(); ++k) {
                std::vector<uint8_t> want = right.shown[k].nv12;
                if (got.shown[k].decodeNumber == at) {
                    const unsigned pitch = right.shown[k].pitch;
                    for (unsigned y = 0; y < f.coded_height * 3 / 2; ++y)
                        for (unsigned x = 0; x < rowBytes; ++x) want[(size_t)y * pitch + x] ^= 0xff;
                }
                EXPECT_TRUE(want == got.shown[k].nv12) << "shown picture " << k << " (decoded "
                                                       << got.shown[k].decodeNumber << ")";
            }
        }
    }
}

// Records whose fields lie at the ends of their types, as a hostile client
// may hand them: the engine rebuilds its parameter sets from them without
// overflow, and the pictures before the changed one are as ffmpeg decodes
// them.
TEST_F(Avcodec, RecordsAtTheEndsOfTheirFieldsAreReadSafely) {
    std::vector<std::string> want = framemd5("progressive-352x288");
    Session::Options o;
    o.changeRecord = [](int number, CUVIDPICPARAMS &p) {
        if (number != 3) return;
        sg::H264PicParams &r = *sg::h264Params(p);
        r.pic_init_qp_minus26 = 0x7fffffff;
        r.chroma_qp_index_offset = 0x7fffffff;
        r.second_chroma_qp_index_offset = (int)0x80000000u;
    };
    Session s(o);
    ASSERT_EQ(CUDA_SUCCESS, s.feed(fixture("progressive-352x288.h264"), 4000));
    ASSERT_EQ(CUDA_SUCCESS, s.end());
    std::vector<std::string> got = decodeSums(s);
    ASSERT_GE(got.size(), 3u);
    for (size_t i = 0; i < s.shown.size(); ++i) {
        if (s.shown[i].decodeNumber >= 3) continue;
        EXPECT_EQ(want[i], got[i]) << i;
    }
    for (const Session::Decoded &d : s.decoded) EXPECT_EQ(CUDA_SUCCESS, d.result);
}

TEST_F(Avcodec, SliceThreadsAndADecodeTimeChangeNoPicture) {
    std::vector<std::string> want = framemd5("slices-aud-sei-352x288");
    ASSERT_EQ(0, driver().sg.configure(R"({"avcodec_threads": 4, "decode_time_us": 300})"));
    Session s;
    ASSERT_EQ(CUDA_SUCCESS, s.feed(fixture("slices-aud-sei-352x288.h264"), 1500));
    ASSERT_EQ(CUDA_SUCCESS, s.end());
    EXPECT_EQ(want, decodeSums(s));
}

TEST_F(Avcodec, ACorruptedPictureShowsAsAWrongPicture) {
    std::vector<uint8_t> stream = fixture("progressive-1280x720.h264");
    std::vector<std::string> want = framemd5("progressive-1280x720");
    // Damage the middle of the fifth picture's slice data.
    std::vector<CodedPicture> coded = codedPictures(stream);
    const std::vector<uint8_t> &slice = coded[4].slices[0];
    auto at = std::search(stream.begin(), stream.end(), slice.begin(), slice.end());
    ASSERT_NE(stream.end(), at);
    for (size_t i = slice.size() / 2; i < slice.size() / 2 + 8; ++i) at[(long)i] ^= 0x5a;
    Session s;
    ASSERT_EQ(CUDA_SUCCESS, s.feed(stream, stream.size()));
    ASSERT_EQ(CUDA_SUCCESS, s.end());
    std::vector<std::string> got = decodeSums(s);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(want[i], got[i]) << i;  // before the damage: untouched
    EXPECT_NE(want[4], got[4]);
}

// A picture that libavcodec gives nothing for -- its slices made-up bytes
// that no decoder reads -- has decode status Error and its surface all 0
// (the record itself is one the engine takes, so only the backend knows);
// the pictures around it, none predicted from it, are as ffmpeg decodes
// them.
TEST_F(Avcodec, APictureLibavcodecGivesNothingForIsDecodeStatusError) {
    struct {
        const char *name;
        std::vector<uint8_t> slice;  // behind its start code
    } cases[] = {
        {"progressive-352x288", {0, 0, 1, 0x01, 0xff, 0xff, 0xff, 0xff}},  // a header of ones
        {"hevc/bpyramid-352x288", {0, 0, 1, 0x02, 0x01, 0xc8, 0xff, 0xff, 0xff}},  // slice_type 3
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool hevc = std::string(c.name).find("hevc") == 0;
        const std::string file = std::string(c.name) + (hevc ? ".hevc" : ".h264");
        Session::Options o = hevc ? hevcOptions() : Session::Options();
        Session right(o);
        ASSERT_EQ(CUDA_SUCCESS, right.feed(fixture(file), 4000));
        ASSERT_EQ(CUDA_SUCCESS, right.end());
        // The last picture in decode order that no other is predicted from.
        int at = -1;
        for (size_t i = 0; i < right.decoded.size(); ++i) {
            const CUVIDPICPARAMS &p = right.decoded[i].params;
            if (!p.ref_pic_flag && !p.intra_pic_flag) at = (int)i;
        }
        ASSERT_GT(at, 0);
        static const unsigned kAtZero = 0;
        o.changeRecord = [&](int number, CUVIDPICPARAMS &p) {
            if (number != at) return;
            p.pBitstreamData = c.slice.data();
            p.nBitstreamDataLen = (unsigned)c.slice.size();
            p.nNumSlices = 1;
            p.pSliceDataOffsets = &kAtZero;
        };
        Session got(o);
        testing::internal::CaptureStderr();  // libavcodec's complaints
        ASSERT_EQ(CUDA_SUCCESS, got.feed(fixture(file), 4000));
        ASSERT_EQ(CUDA_SUCCESS, got.end());
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(right.shown.size(), got.shown.size());
        int failed = 0;
        for (size_t k = 0; k < got.shown.size(); ++k) {
            const Session::Shown &sh = got.shown[k];
            if (sh.decodeNumber != at) {
                EXPECT_EQ((uint32_t)cuvidDecodeStatus_Success, sh.decodeStatus) << "shown picture " << k;
                EXPECT_TRUE(right.shown[k].nv12 == sh.nv12) << "shown picture " << k;
                continue;
            }
            ++failed;
            EXPECT_EQ((uint32_t)cuvidDecodeStatus_Error, sh.decodeStatus);
            EXPECT_TRUE(std::all_of(sh.nv12.begin(), sh.nv12.end(), [](uint8_t v) { return v == 0; }));
        }
        EXPECT_EQ(1, failed);
    }
}

}  // namespace
