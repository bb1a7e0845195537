// Debian's ffmpeg as the witness of the software driver's HEVC: every HEVC
// fixture (tests/fixtures/hevc, made by libx265) is decoded through the
// driver and every picture, in display order, must have the checksum that
// ffmpeg's own software decode of the stream gave when the fixture was made
// (its .framemd5, in the decoder's own format: 4:2:0 planar, 8 or 10 bits).
//
// Two clients of the driver: ffmpeg's native hevc decoder with the cuda
// hwaccel, which parses the stream itself, fills the HEVC picture record and
// calls cuvidDecodePicture (the driver decodes from the record and the slice
// segments alone), and hevc_cuvid, which hands the byte stream to the
// driver's parser and decodes what its callbacks say. Each to CUDA frames
// (downloaded by hwdownload as NV12, or P010 for Main10, whose P016 surfaces
// hold 10-bit samples in their high bits) and to system memory. A run that
// fell back to software decoding fails. (hevc_cuvid cannot change its frame
// size within a stream: of the stream whose size changes, it shows the
// pictures of its first size.) A stream smaller than the hardware
// takes (144 x 144) is refused by the driver with an error on every path,
// and ffmpeg ends without a crash.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "child.h"
#include "ffmpegrun.h"
#include "fixtures.h"
#include "hevc/record.h"

namespace {

using namespace ffmpegrun;

// The HEVC streams of the committed list in hevc/ (or one of its folders).
std::vector<std::string> hevcFixtures(const std::string &folder) {
    std::vector<std::string> names;
    std::ifstream f(fixtures::folder() + "/list.txt");
    const std::string prefix = folder + "/";
    std::string line;
    while (std::getline(f, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.size() <= 5 || line.compare(line.size() - 5, 5, ".hevc") != 0) continue;
        if (line.compare(0, prefix.size(), prefix) != 0 || line.find('/', prefix.size()) != std::string::npos)
            continue;
        names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct Checksums {
    unsigned width = 0, height = 0;
    bool tenBit = false;
    std::vector<std::string> pictures;  // "size, hash" of each picture in order
};

// A framemd5 file: its picture lines' last two columns, and the size.
Checksums readChecksums(const std::string &text) {
    Checksums c;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            std::sscanf(line.c_str(), "#dimensions 0: %ux%u", &c.width, &c.height);
            continue;
        }
        // stream, dts, pts, duration, size, hash
        size_t comma = 0;
        for (int i = 0; i < 4 && comma != std::string::npos; ++i) comma = line.find(',', comma + 1);
        if (comma == std::string::npos) continue;
        std::string rest = line.substr(comma + 1);
        rest.erase(0, rest.find_first_not_of(' '));
        c.pictures.push_back(rest);
    }
    if (!c.pictures.empty()) {
        const unsigned long size = std::strtoul(c.pictures[0].c_str(), nullptr, 10);
        c.tenBit = size == (unsigned long)c.width * c.height * 3;
    }
    return c;
}

std::string base(const std::string &name) { return name.substr(0, name.size() - 5); }

struct Path {
    const char *name;
    const char *input;         // options before -i
    bool download;             // CUDA frames: hwdownload to the surface format
    const char *decoderLine;   // ffmpeg's stream line that names the decoder
};

const Path kPaths[] = {
    {"nvdec-cuda-frames", "-hwaccel cuda -hwaccel_output_format cuda", true, "(hevc (native) -> rawvideo (native))"},
    {"nvdec-system-memory", "-hwaccel cuda", false, "(hevc (native) -> rawvideo (native))"},
    {"cuvid-system-memory", "-c:v hevc_cuvid", false, "(hevc (hevc_cuvid) -> rawvideo (native))"},
    {"cuvid-cuda-frames", "-hwaccel cuda -hwaccel_output_format cuda -c:v hevc_cuvid", true,
     "(hevc (hevc_cuvid) -> rawvideo (native))"},
};

// hevc_cuvid keeps the frame size it began with: at a new size its sequence
// callback destroys its decoder and then refuses the sequence
// ("AVHWFramesContext is already initialized with incompatible parameters"),
// so the pictures of the old size that were shown to it but not yet copied
// are lost with that decoder; the parser drops the pictures of the new size
// (asking again with each one), and once the first size is back the stream
// goes on with a new decoder. Of such a stream (three parts of 8 pictures in
// scripts/make-fixtures, the middle one larger) hevc_cuvid gives the first
// part's pictures it copied in time and the last part's, each byte for byte.
const char *const kIncompatible = "AVHWFramesContext is already initialized with incompatible parameters";
struct OtherSize {
    const char *name;
    size_t otherSize;  // pictures of the larger size
    size_t lastPart;   // pictures of the first size after it
};
const OtherSize kOtherSizes[] = {{"hevc/sizechange-176x144-320x180.hevc", 8, 8}};

bool isNvdec(const Path &p) { return std::string(p.name).compare(0, 6, "nvdec-") == 0; }

// ffmpeg's frame threads lose pictures at an end of sequence (its software
// decode of the stream with them shows 18 of its 21 pictures, and the
// checksums come from one thread's): its native decoder, whose parser fills
// the records, decodes such a stream with one thread.
const char *const kOneThread[] = {"hevc/eos-320x240.hevc"};

bool oneThread(const std::string &name) {
    return std::find_if(std::begin(kOneThread), std::end(kOneThread), [&](const char *n) { return name == n; }) !=
           std::end(kOneThread);
}

// ffmpeg through the driver, the pictures' checksums into <dir>/<path>.md5
// in the format of the committed ones.
FfmpegRun runPath(const std::string &stream, const Path &p, bool tenBit, const std::string &dir,
                  const std::string &config, bool singleThread = false) {
    const std::string filter = p.download ? std::string(" -vf hwdownload,format=") + (tenBit ? "p010le" : "nv12") : "";
    return runFfmpeg(std::string("-v debug ") + (singleThread ? "-threads 1 " : "") + p.input + " -i " + quote(stream) + filter +
                         " -vsync passthrough -pix_fmt " + (tenBit ? "yuv420p10le" : "yuv420p") + " -f framemd5 -y " +
                         quote(dir + "/" + p.name + ".md5"),
                     testchild::driverDir("default"), config, dir + "/" + p.name + ".log");
}

class FfmpegHevc : public ::testing::TestWithParam<std::string> {};

TEST(FfmpegHevcFixtures, AreThere) {
    std::vector<std::string> names = hevcFixtures("hevc");
    EXPECT_GE(names.size(), 11u);
    for (const char *n : {"hevc/main10-352x288.hevc", "hevc/uhd-3840x2160.hevc", "hevc/startcra-320x240.hevc"})
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), n)) << n;
    EXPECT_EQ(1u, hevcFixtures("hevc/unsupported").size());
    EXPECT_EQ(1u, hevcFixtures("hevc/joined").size());
    EXPECT_EQ(1u, hevcFixtures("hevc/tiles").size());
}

TEST_P(FfmpegHevc, EveryPathGivesTheSoftwareDecodesChecksums) {
    ASSERT_FALSE(ffmpeg().empty()) << "no ffmpeg program: ./scripts/setup installs Debian's ffmpeg";
    const std::string name = GetParam();
    const std::string stream = fixtures::folder() + "/" + name;
    const Checksums expected = readChecksums(testchild::readFile(fixtures::folder() + "/" + base(name) + ".framemd5"));
    ASSERT_GT(expected.pictures.size(), 0u) << "no checksums beside " << name;
    std::string flat = base(name);
    std::replace(flat.begin(), flat.end(), '/', '-');
    const std::string dir = testchild::scratchDir("ffmpeg-" + flat);
    const std::string config = testchild::writeFile(dir + "/softgpu.json", R"({"backend": "avcodec"})");
    for (const Path &p : kPaths) {
        SCOPED_TRACE(p.name);
        FfmpegRun r = runPath(stream, p, expected.tenBit, dir, config, isNvdec(p) && oneThread(name));
        ASSERT_EQ(0, r.status) << tail(r.log);
        EXPECT_NE(std::string::npos, r.log.find(p.decoderLine)) << tail(r.log);
        EXPECT_NE(std::string::npos, r.log.find("Loaded lib: libnvcuvid.so.1")) << tail(r.log);
        std::vector<std::string> want = expected.pictures;
        if (isNvdec(p)) {
            // Set up on this driver's HEVC capabilities, never falling back.
            EXPECT_NE(std::string::npos, r.log.find("format supported: yes, max_mb_count: 262144")) << tail(r.log);
            EXPECT_NE(std::string::npos, r.log.find("Format cuda chosen by get_format()")) << tail(r.log);
            EXPECT_EQ(std::string::npos, r.log.find("Failed setup for format cuda")) << tail(r.log);
        } else {
            EXPECT_NE(std::string::npos, r.log.find("8 bit: supported: 1, min_width: 144, max_width: 8192"))
                << tail(r.log);
            EXPECT_NE(std::string::npos, r.log.find("10 bit: supported: 1, min_width: 144, max_width: 8192"))
                << tail(r.log);
            for (const OtherSize &o : kOtherSizes)
                if (name == o.name) {
                    EXPECT_NE(std::string::npos, r.log.find(kIncompatible)) << tail(r.log);
                    const Checksums got = readChecksums(testchild::readFile(dir + "/" + p.name + ".md5"));
                    // The pictures of the first part that it copied before its
                    // decoder went come first, as decoded; those it had not
                    // copied are gone (the new decoder's surfaces hold no
                    // picture, and the driver maps none of them); then the
                    // last part, byte for byte.
                    ASSERT_GE(got.pictures.size(), o.lastPart);
                    ASSERT_LE(got.pictures.size(), want.size() - o.otherSize);
                    const size_t firstPart = got.pictures.size() - o.lastPart;
                    EXPECT_TRUE(std::equal(want.begin(), want.begin() + (long)firstPart, got.pictures.begin()));
                    EXPECT_TRUE(std::equal(want.end() - (long)o.lastPart, want.end(),
                                           got.pictures.end() - (long)o.lastPart));
                    want.clear();
                }
            if (want.empty()) continue;
        }
        const Checksums got = readChecksums(testchild::readFile(dir + "/" + p.name + ".md5"));
        EXPECT_EQ(expected.width, got.width);
        EXPECT_EQ(expected.height, got.height);
        ASSERT_EQ(want.size(), got.pictures.size()) << "pictures";
        std::ostringstream differing;
        for (size_t i = 0; i < want.size(); ++i)
            if (want[i] != got.pictures[i]) differing << " " << i;
        EXPECT_EQ("", differing.str()) << "pictures that differ from the software decode";
    }
}

// Streams joined at an end of sequence (hevc/joined): the parts one after
// the other, a CRA picture after the end of sequence that starts anew. Its
// checksums are those of the parts decoded apart: hevc_cuvid, whose
// pictures the driver's parser picks and the driver decodes from their
// records and slices alone, gives them byte for byte. ffmpeg's native
// decoder picks the pictures itself, and loses some of the first part at
// the end of sequence whether it decodes them in software or through the
// driver: through the driver it gives what it gives in software.
class FfmpegHevcJoined : public ::testing::TestWithParam<std::string> {};

TEST_P(FfmpegHevcJoined, HevcCuvidGivesThePartsAsDecodedApart) {
    ASSERT_FALSE(ffmpeg().empty()) << "no ffmpeg program: ./scripts/setup installs Debian's ffmpeg";
    const std::string name = GetParam();
    const std::string stream = fixtures::folder() + "/" + name;
    const Checksums parts = readChecksums(testchild::readFile(fixtures::folder() + "/" + base(name) + ".framemd5"));
    ASSERT_GT(parts.pictures.size(), 0u) << "no checksums beside " << name;
    std::string flat = base(name);
    std::replace(flat.begin(), flat.end(), '/', '-');
    const std::string dir = testchild::scratchDir("ffmpeg-" + flat);
    const std::string config = testchild::writeFile(dir + "/softgpu.json", R"({"backend": "avcodec"})");
    FfmpegRun software = runFfmpeg("-threads 1 -i " + quote(stream) + " -pix_fmt yuv420p -f framemd5 -y " +
                                       quote(dir + "/software.md5"),
                                   "", "", dir + "/software.log");
    ASSERT_EQ(0, software.status) << tail(software.log);
    const Checksums whole = readChecksums(testchild::readFile(dir + "/software.md5"));
    ASSERT_GT(whole.pictures.size(), 0u);
    for (const Path &p : kPaths) {
        SCOPED_TRACE(p.name);
        FfmpegRun r = runPath(stream, p, false, dir, config, isNvdec(p));
        ASSERT_EQ(0, r.status) << tail(r.log);
        EXPECT_NE(std::string::npos, r.log.find(p.decoderLine)) << tail(r.log);
        EXPECT_EQ(std::string::npos, r.log.find("Failed setup for format cuda")) << tail(r.log);
        const std::vector<std::string> &want = isNvdec(p) ? whole.pictures : parts.pictures;
        const Checksums got = readChecksums(testchild::readFile(dir + "/" + p.name + ".md5"));
        ASSERT_EQ(want.size(), got.pictures.size()) << "pictures";
        std::ostringstream differing;
        for (size_t i = 0; i < want.size(); ++i)
            if (want[i] != got.pictures[i]) differing << " " << i;
        EXPECT_EQ("", differing.str()) << "pictures that differ";
    }
}

// Streams of tiles that ffmpeg's native decoder does not put into NVIDIA's
// picture record (hevc/tiles: 22 tile rows, where the record has room for
// the 21 that are not the rest, and ffmpeg refuses more than 21 with "Too
// many tiles"): hevc_cuvid, through the driver's parser, gives ffmpeg's
// software decode byte for byte.
class FfmpegHevcTiles : public ::testing::TestWithParam<std::string> {};

TEST_P(FfmpegHevcTiles, HevcCuvidGivesTheSoftwareDecodesChecksums) {
    ASSERT_FALSE(ffmpeg().empty()) << "no ffmpeg program: ./scripts/setup installs Debian's ffmpeg";
    const std::string name = GetParam();
    const std::string stream = fixtures::folder() + "/" + name;
    const Checksums want = readChecksums(testchild::readFile(fixtures::folder() + "/" + base(name) + ".framemd5"));
    ASSERT_GT(want.pictures.size(), 0u) << "no checksums beside " << name;
    std::string flat = base(name);
    std::replace(flat.begin(), flat.end(), '/', '-');
    const std::string dir = testchild::scratchDir("ffmpeg-" + flat);
    const std::string config = testchild::writeFile(dir + "/softgpu.json", R"({"backend": "avcodec"})");
    for (const Path &p : kPaths) {
        if (isNvdec(p)) continue;
        SCOPED_TRACE(p.name);
        FfmpegRun r = runPath(stream, p, false, dir, config);
        ASSERT_EQ(0, r.status) << tail(r.log);
        EXPECT_NE(std::string::npos, r.log.find(p.decoderLine)) << tail(r.log);
        const Checksums got = readChecksums(testchild::readFile(dir + "/" + p.name + ".md5"));
        EXPECT_EQ(want.width, got.width);
        EXPECT_EQ(want.height, got.height);
        EXPECT_EQ(want.pictures, got.pictures);
    }
}

// The records the driver's parser hands the decoder (hevc_cuvid) against
// those ffmpeg's own parser fills (its native decoder, one thread, so that
// they come in decode order): field for field the same, in the same order.
// The references are compared as pictures, by order count and long-term
// flag, since the surfaces are each client's own choice, and without the
// picture itself, which ffmpeg lists among its references; the scaling lists
// where they are on (off, ffmpeg leaves them zero where NVIDIA's parser puts
// 16 everywhere).
struct Record {
    int surface;
    sg::HevcPicParams r;
};

std::vector<Record> readRecords(const std::string &path) {
    const std::string bytes = testchild::readFile(path);
    std::vector<Record> out;
    const size_t size = sizeof(int) + sizeof(sg::HevcPicParams);
    for (size_t at = 0; at + size <= bytes.size(); at += size) {
        Record rec;
        std::memcpy(&rec.surface, bytes.data() + at, sizeof(int));
        std::memcpy(&rec.r, bytes.data() + at + sizeof(int), sizeof rec.r);
        out.push_back(rec);
    }
    return out;
}

// The reference pictures of a record and its three lists, as order counts.
std::string references(const sg::HevcPicParams &r) {
    std::vector<std::pair<int, int>> all;
    for (int i = 0; i < 16; ++i)
        if (r.RefPicIdx[i] >= 0 && r.PicOrderCntVal[i] != r.CurrPicOrderCntVal)
            all.push_back({r.PicOrderCntVal[i], r.IsLongTerm[i]});
    std::sort(all.begin(), all.end());
    std::ostringstream o;
    for (auto &e : all) o << e.first << (e.second ? "L " : " ");
    auto list = [&](const char *name, int n, const unsigned char *idx) {
        o << name;
        for (int i = 0; i < n && i < 8; ++i) o << " " << (idx[i] < 16 ? r.PicOrderCntVal[idx[i]] : -999);
    };
    list("| before", r.NumPocStCurrBefore, r.RefPicSetStCurrBefore);
    list("| after", r.NumPocStCurrAfter, r.RefPicSetStCurrAfter);
    list("| lt", r.NumPocLtCurr, r.RefPicSetLtCurr);
    return o.str();
}

class FfmpegHevcRecords : public ::testing::TestWithParam<std::string> {};

TEST_P(FfmpegHevcRecords, TheDriversParserFillsThemAsFfmpegsParserDoes) {
    ASSERT_FALSE(ffmpeg().empty()) << "no ffmpeg program: ./scripts/setup installs Debian's ffmpeg";
    const std::string name = GetParam();
    for (const OtherSize &o : kOtherSizes)
        if (name == o.name) GTEST_SKIP() << "hevc_cuvid refuses its second size (above)";
    const std::string stream = fixtures::folder() + "/" + name;
    std::string flat = base(name);
    std::replace(flat.begin(), flat.end(), '/', '-');
    const std::string dir = testchild::scratchDir("ffmpeg-records-" + flat);
    std::vector<Record> got[2];
    const char *const inputs[2] = {"-threads 1 -hwaccel cuda", "-c:v hevc_cuvid"};
    for (int k = 0; k < 2; ++k) {
        const std::string log = dir + (k ? "/cuvid.records" : "/nvdec.records");
        const std::string config =
            testchild::writeFile(dir + "/softgpu" + std::to_string(k) + ".json",
                                 std::string(R"({"backend": "pattern", "hevc_record_log": ")") + log + "\"}");
        FfmpegRun r = runFfmpeg(std::string("-v debug ") + inputs[k] + " -i " + quote(stream) + " -f null -",
                                testchild::driverDir("default"), config, dir + "/run" + std::to_string(k) + ".log");
        ASSERT_EQ(0, r.status) << tail(r.log);
        got[k] = readRecords(log);
    }
    ASSERT_GT(got[0].size(), 0u);
    ASSERT_EQ(got[0].size(), got[1].size()) << "pictures decoded";
    const size_t refsBegin = offsetof(sg::HevcPicParams, RefPicIdx), refsEnd = offsetof(sg::HevcPicParams, RefPicSetInterLayer0);
    const size_t lists = offsetof(sg::HevcPicParams, ScalingList4x4);
    for (size_t i = 0; i < got[0].size(); ++i) {
        const sg::HevcPicParams &a = got[0][i].r, &b = got[1][i].r;
        const uint8_t *x = reinterpret_cast<const uint8_t *>(&a), *y = reinterpret_cast<const uint8_t *>(&b);
        const size_t end = a.scaling_list_enable_flag ? sizeof a : lists;
        for (size_t at = 0; at < end; ++at) {
            if (at >= refsBegin && at < refsEnd) continue;
            if (x[at] != y[at]) {
                ADD_FAILURE() << "picture " << i << " (order count " << a.CurrPicOrderCntVal << "): byte " << at
                              << " is " << (int)y[at] << ", ffmpeg's parser puts " << (int)x[at];
                break;
            }
        }
        EXPECT_EQ(references(a), references(b)) << "picture " << i;
    }
}

// Below 144 x 144: the driver says it cannot (its capabilities, or its
// decoder refusing to be made), ffmpeg reports the failure, and nothing
// crashes.
TEST(FfmpegHevcUnsupported, ASmallerStreamIsRefusedWithAnError) {
    ASSERT_FALSE(ffmpeg().empty()) << "no ffmpeg program: ./scripts/setup installs Debian's ffmpeg";
    std::vector<std::string> names = hevcFixtures("hevc/unsupported");
    ASSERT_EQ(1u, names.size());
    const std::string stream = fixtures::folder() + "/" + names[0];
    const std::string dir = testchild::scratchDir("ffmpeg-hevc-unsupported");
    const std::string config = testchild::writeFile(dir + "/softgpu.json", R"({"backend": "avcodec"})");
    for (const Path &p : kPaths) {
        SCOPED_TRACE(p.name);
        FfmpegRun r = runPath(stream, p, false, dir, config);
        ASSERT_TRUE(WIFEXITED(r.status)) << tail(r.log);
        EXPECT_LT(WEXITSTATUS(r.status), 128) << "ffmpeg died of a signal:\n" << tail(r.log);
        EXPECT_NE(std::string::npos, r.log.find("Loaded lib: libnvcuvid.so.1")) << tail(r.log);
        if (isNvdec(p)) {
            EXPECT_NE(std::string::npos, r.log.find("min_width: 144, max_width: 8192")) << tail(r.log);
            EXPECT_NE(std::string::npos, r.log.find("Failed setup for format cuda")) << tail(r.log);
            EXPECT_EQ(std::string::npos, r.log.find(", pix_fmt: cuda")) << tail(r.log);
        } else {
            EXPECT_NE(0, r.status);
            EXPECT_NE(std::string::npos, r.log.find("Video width 128 not within range from 144 to 8192"))
                << tail(r.log);
        }
    }
}

std::string fixtureTestName(const ::testing::TestParamInfo<std::string> &info) {
    std::string n = base(info.param.substr(info.param.find('/') + 1));
    for (char &c : n)
        if (!isalnum((unsigned char)c)) c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FfmpegHevc, ::testing::ValuesIn(hevcFixtures("hevc")), fixtureTestName);
INSTANTIATE_TEST_SUITE_P(Fixtures, FfmpegHevcRecords, ::testing::ValuesIn(hevcFixtures("hevc")), fixtureTestName);
INSTANTIATE_TEST_SUITE_P(Joined, FfmpegHevcJoined, ::testing::ValuesIn(hevcFixtures("hevc/joined")), fixtureTestName);
INSTANTIATE_TEST_SUITE_P(Joined, FfmpegHevcRecords, ::testing::ValuesIn(hevcFixtures("hevc/joined")), fixtureTestName);
INSTANTIATE_TEST_SUITE_P(Tiles, FfmpegHevcTiles, ::testing::ValuesIn(hevcFixtures("hevc/tiles")), fixtureTestName);

}  // namespace
