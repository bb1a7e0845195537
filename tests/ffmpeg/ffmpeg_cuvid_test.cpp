// Debian's ffmpeg as a witness of the software driver: a client we did not
// write, which loads libcuda.so.1 and libnvcuvid.so.1 by name as on a machine
// with an NVIDIA card. Every fixture is decoded by its h264_cuvid decoder on
// both of its paths -- to system memory, and to CUDA frames downloaded by the
// hwdownload filter (once more in the device's primary context) -- and every
// picture must equal ffmpeg's own software decode of the same file. A run
// that did not go through h264_cuvid (a fallback to the software decoder)
// fails, since it would prove nothing. The scratch folder keeps each run's
// log, and its pictures when the test failed.
//
// ffmpeg's native H.264 decoder with the cuda hwaccel is the other witness:
// it parses the stream itself, fills the H.264 picture record from its own
// parse and calls cuvidDecodePicture from its frame threads, so the driver
// must decode from the record alone. Its pictures too must equal the
// software decode, to CUDA frames and to system memory, and a run that fell
// back to software decoding fails.
//
// Those paths weave, as h264_cuvid does by default; told to deinterlace, it
// gets each field of a frame as a picture of its own, line-doubled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child.h"
#include "ffmpegrun.h"
#include "fixtures.h"

namespace {

using ffmpegrun::FfmpegRun;
using ffmpegrun::ffmpeg;
using ffmpegrun::quote;
using ffmpegrun::runFfmpeg;
using ffmpegrun::tail;

// The picture size of a fixture from its committed checksums ("#dimensions 0: WxH").
bool dimensions(const std::string &name, unsigned *w, unsigned *h) {
    std::ifstream f(fixtures::folder() + "/" + name.substr(0, name.size() - 5) + ".framemd5");
    std::string line;
    while (std::getline(f, line))
        if (std::sscanf(line.c_str(), "#dimensions 0: %ux%u", w, h) == 2) return true;
    return false;
}

// Planar 4:2:0 pictures as NV12 (chroma interleaved); empty when the bytes
// are not whole pictures.
std::string nv12FromPlanar(const std::string &planar, unsigned w, unsigned h) {
    const size_t luma = (size_t)w * h, quarter = luma / 4, picture = luma + 2 * quarter;
    if (planar.empty() || planar.size() % picture) return "";
    std::string out(planar.size(), '\0');
    for (size_t at = 0; at < planar.size(); at += picture) {
        out.replace(at, luma, planar, at, luma);
        for (size_t i = 0; i < quarter; ++i) {
            out[at + luma + 2 * i] = planar[at + luma + i];
            out[at + luma + 2 * i + 1] = planar[at + luma + quarter + i];
        }
    }
    return out;
}

// The pictures of a passed test go: they are megabytes, and only a failure
// needs a look at them.
void removePicturesIfPassed(const std::string &dir) {
    if (::testing::Test::HasFailure()) return;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string ext = e.path().extension().string();
        if (ext == ".nv12" || ext == ".yuv") std::filesystem::remove(e.path(), ec);
    }
}

// Every picture of `got` equals the one of `expected` at its place.
void expectSamePictures(const std::string &expected, const std::string &pictures, size_t pictureBytes) {
    EXPECT_EQ(expected.size() / pictureBytes, pictures.size() / pictureBytes) << "pictures";
    ASSERT_EQ(0u, pictures.size() % pictureBytes);
    size_t same = 0, n = std::min(expected.size(), pictures.size()) / pictureBytes;
    std::ostringstream differing;
    for (size_t i = 0; i < n; ++i) {
        if (expected.compare(i * pictureBytes, pictureBytes, pictures, i * pictureBytes, pictureBytes) == 0)
            ++same;
        else
            differing << " " << i;
    }
    EXPECT_EQ(n, same) << "pictures that differ from the software decode:" << differing.str();
}

// The software decode of a fixture as NV12, in the decoder's own format
// (planar 4:2:0, limited or full range as the stream says), interleaved here:
// a conversion to NV12 by ffmpeg would also convert a full-range stream's
// range.
std::string softwareDecode(const std::string &stream, const std::string &dir, unsigned w, unsigned h) {
    const std::string refPath = dir + "/software.yuv";
    FfmpegRun ref = runFfmpeg("-v error -i " + quote(stream) + " -vsync passthrough -f rawvideo -y " + quote(refPath),
                              "", "", dir + "/software.log");
    EXPECT_EQ(0, ref.status) << tail(ref.log);
    return nv12FromPlanar(testchild::readFile(refPath), w, h);
}

struct Path {
    const char *name;
    const char *input;   // options before -i
    const char *output;  // options after it
    const char *logged;  // a line of ffmpeg's that shows the path was taken, or null
};

const Path kPaths[] = {
    {"system-memory", "-c:v h264_cuvid", "", nullptr},
    {"cuda-frames", "-hwaccel cuda -hwaccel_output_format cuda -c:v h264_cuvid", "-vf hwdownload,format=nv12",
     "Formats: Original: cuda | HW: cuda | SW: nv12"},
    // The CUDA frames again, in the device's primary context (retained, not created).
    {"cuda-frames-primary-context",
     "-init_hw_device cuda=gpu:0,primary_ctx=1 -hwaccel cuda -hwaccel_device gpu -hwaccel_output_format cuda "
     "-c:v h264_cuvid",
     "-vf hwdownload,format=nv12", "Using CUDA primary device context"},
};

// Every fixture: those of tests/fixtures and of its folders of field-pair
// streams, of coding tools and of streams joined mid-way (as "fields/<name>",
// "tools/<name>", "midstream/<name>"), and the interlaced streams of the
// driver's own folder: an interlace-capable 1080p of progressive frames,
// MBAFF 576i top field first and 1080i bottom field first.
std::vector<std::string> allFixtures() {
    std::vector<std::string> names = fixtures::list();
    for (const char *folder : {"fields", "tools", "midstream"}) {
        std::vector<std::string> more = fixtures::listIn(folder);
        names.insert(names.end(), more.begin(), more.end());
    }
    for (const char *name : {"driver/fake-interlaced-1920x1080.h264", "driver/mbaff-tff-720x576.h264",
                             "driver/mbaff-bff-1920x1080.h264"})
        names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// A fixture made ready for the ffmpeg runs: its scratch folder, the
// driver's configuration, and ffmpeg's own software decode to compare with.
struct Prepared {
    std::string stream, dir, config, expected;
    size_t pictureBytes = 0;
};

void prepare(const std::string &name, const std::string &prefix, Prepared *c) {
    ASSERT_FALSE(ffmpeg().empty()) << "no ffmpeg program: ./scripts/setup installs Debian's ffmpeg";
    c->stream = fixtures::folder() + "/" + name;
    unsigned w = 0, h = 0;
    ASSERT_TRUE(dimensions(name, &w, &h)) << "no #dimensions line in the checksums of " << name;
    c->pictureBytes = (size_t)w * h * 3 / 2;
    std::string flat = name;
    std::replace(flat.begin(), flat.end(), '/', '-');
    c->dir = testchild::scratchDir(prefix + flat);
    c->config = testchild::writeFile(c->dir + "/softgpu.json", R"({"backend": "avcodec"})");
    c->expected = softwareDecode(c->stream, c->dir, w, h);
    ASSERT_GT(c->expected.size(), 0u) << "the software decode is not whole " << w << "x" << h << " 4:2:0 pictures";
}

// One path of ffmpeg through the driver, its pictures as raw NV12 into
// <dir>/<path>.nv12 and its log beside them. Raw streams carry no time
// stamps: passthrough keeps every picture once.
FfmpegRun runPath(const Prepared &c, const Path &p, std::string *got) {
    *got = c.dir + "/" + p.name + ".nv12";
    return runFfmpeg(std::string("-v debug ") + p.input + " -i " + quote(c.stream) + " " + p.output +
                         " -vsync passthrough -f rawvideo -pix_fmt nv12 -y " + quote(*got),
                     testchild::driverDir("default"), c.config, c.dir + "/" + p.name + ".log");
}

class FfmpegCuvid : public ::testing::TestWithParam<std::string> {};

TEST(FfmpegFixtures, AreThere) {
    std::vector<std::string> names = allFixtures();
    EXPECT_GE(names.size(), 7u);
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "fields/fields-192x128.h264"));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "tools/weighted-cqm-320x240.h264"));
}

TEST_P(FfmpegCuvid, BothPathsGiveTheSoftwareDecodeByteForByte) {
    const std::string name = GetParam();
    Prepared c;
    prepare(name, "ffmpeg-", &c);
    if (HasFatalFailure()) return;

    for (const Path &p : kPaths) {
        SCOPED_TRACE(p.name);
        std::string got;
        FfmpegRun r = runPath(c, p, &got);
        ASSERT_EQ(0, r.status) << tail(r.log);
        // Which decoder ran, in ffmpeg's words; and that it was this driver
        // it found (its capabilities as the software driver answers them).
        EXPECT_NE(std::string::npos, r.log.find("(h264 (h264_cuvid) -> rawvideo (native))"))
            << "ffmpeg did not decode with h264_cuvid:\n" << tail(r.log);
        EXPECT_NE(std::string::npos, r.log.find("Loaded lib: libnvcuvid.so.1")) << tail(r.log);
        EXPECT_NE(std::string::npos, r.log.find("8 bit: supported: 1, min_width: 48, max_width: 4096"))
            << tail(r.log);
        if (p.logged) {
            EXPECT_NE(std::string::npos, r.log.find(p.logged)) << p.logged << "\n" << tail(r.log);
        }
        expectSamePictures(c.expected, testchild::readFile(got), c.pictureBytes);
    }
    removePicturesIfPassed(c.dir);
}

// ffmpeg's native decoder through the driver: the cuda hwaccel to CUDA frames
// and to system memory, with ffmpeg's default frame threads.
const Path kNativePaths[] = {
    {"nvdec-cuda-frames", "-hwaccel cuda -hwaccel_output_format cuda", "-vf hwdownload,format=nv12", nullptr},
    {"nvdec-system-memory", "-hwaccel cuda", "", nullptr},
};

// A stream whose decoder may need more decode surfaces than the hardware has
// (32). The field-pair fixture keeps 16 reference frames, and ffmpeg adds
// one surface per frame thread, whose number follows the machine's cores:
// with many cores it asks for more than 32 and is refused as by the
// hardware; with few (2 on a CI machine) it asks for fewer and must decode
// like any other stream. Where it was refused, the path runs again with two
// frame threads, which fit, so that its pictures are compared on any machine.
const char *const kTooManySurfaces[] = {"fields/fields-192x128.h264"};

class FfmpegNvdec : public ::testing::TestWithParam<std::string> {};

TEST_P(FfmpegNvdec, BothPathsGiveTheSoftwareDecodeByteForByte) {
    const std::string name = GetParam();
    Prepared c;
    prepare(name, "ffmpeg-nvdec-", &c);
    if (HasFatalFailure()) return;
    const bool mayBeRefused = std::find_if(std::begin(kTooManySurfaces), std::end(kTooManySurfaces),
                                           [&](const char *n) { return name == n; }) != std::end(kTooManySurfaces);

    for (const Path &defaultThreads : kNativePaths) {
        SCOPED_TRACE(defaultThreads.name);
        std::string got;
        FfmpegRun r = runPath(c, defaultThreads, &got);
        // Refused: what ffmpeg makes of that is its own matter (to CUDA
        // frames it gives up); the same path with fewer threads must decode.
        std::string fewer = std::string("-threads 2 ") + defaultThreads.input;
        std::string fewerName = std::string(defaultThreads.name) + "-2-threads";
        Path p = defaultThreads;
        if (mayBeRefused && r.log.find("cuvidCreateDecoder(&decoder->decoder, params) failed -> "
                                       "CUDA_ERROR_INVALID_VALUE") != std::string::npos) {
            p.name = fewerName.c_str();
            p.input = fewer.c_str();
            r = runPath(c, p, &got);
        }
        SCOPED_TRACE(p.name);
        ASSERT_EQ(0, r.status) << tail(r.log);
        // The native decoder ran, with the cuda hwaccel set up on this
        // driver's capabilities, and never fell back to software.
        EXPECT_NE(std::string::npos, r.log.find("(h264 (native) -> rawvideo (native))")) << tail(r.log);
        EXPECT_NE(std::string::npos, r.log.find("Loaded lib: libnvcuvid.so.1")) << tail(r.log);
        EXPECT_NE(std::string::npos, r.log.find("format supported: yes, max_mb_count: 65536")) << tail(r.log);
        EXPECT_NE(std::string::npos, r.log.find("Format cuda chosen by get_format()")) << tail(r.log);
        EXPECT_EQ(std::string::npos, r.log.find("Failed setup for format cuda")) << tail(r.log);
        EXPECT_EQ(std::string::npos, r.log.find("retrying get_format() without it")) << tail(r.log);
        EXPECT_NE(std::string::npos, r.log.find(", pix_fmt: cuda")) << tail(r.log);
        expectSamePictures(c.expected, testchild::readFile(got), c.pictureBytes);
    }
    removePicturesIfPassed(c.dir);
}

// The lines of a framemd5 file that describe pictures (time stamps and hash).
std::vector<std::string> pictureLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

// From a container the demuxer hands over packets in decode order, each with
// its picture's time stamp (in the clock rate ffmpeg gives the parser): each
// picture must come out with its own time stamp, in display order, with its
// bytes -- ffmpeg's frame checksums of both paths equal its software decode's.
TEST(FfmpegCuvidContainer, PicturesKeepTheirTimeStamps) {
    ASSERT_FALSE(ffmpeg().empty()) << "no ffmpeg program: ./scripts/setup installs Debian's ffmpeg";
    const std::string stream = fixtures::folder() + "/containers/bframes-352x288.mp4";
    const std::string dir = testchild::scratchDir("ffmpeg-container");
    const std::string config = testchild::writeFile(dir + "/softgpu.json", R"({"backend": "avcodec"})");
    const std::string out = " -f framemd5 -pix_fmt nv12 -y ";
    FfmpegRun ref = runFfmpeg("-v error -i " + quote(stream) + out + quote(dir + "/software.md5"), "", "",
                              dir + "/software.log");
    ASSERT_EQ(0, ref.status) << tail(ref.log);
    std::vector<std::string> expected = pictureLines(testchild::readFile(dir + "/software.md5"));
    ASSERT_EQ(20u, expected.size());
    for (const Path &p : kPaths) {
        SCOPED_TRACE(p.name);
        const std::string got = dir + "/" + p.name + ".md5";
        FfmpegRun r = runFfmpeg(std::string("-v debug ") + p.input + " -i " + quote(stream) + " " + p.output + out +
                                    quote(got),
                                testchild::driverDir("default"), config, dir + "/" + p.name + ".log");
        ASSERT_EQ(0, r.status) << tail(r.log);
        EXPECT_NE(std::string::npos, r.log.find("(h264 (h264_cuvid) -> rawvideo (native))")) << tail(r.log);
        std::vector<std::string> lines = pictureLines(testchild::readFile(got));
        EXPECT_EQ(expected, lines);
    }
}

// h264_cuvid's own cropping goes into the decoder's display area (offsets
// from the top and the left included) and its target size: the pictures must
// equal the software decode cut by ffmpeg's crop filter.
TEST(FfmpegCuvidCrop, TheDisplayAreaWithOffsetsGivesTheCutPicture) {
    ASSERT_FALSE(ffmpeg().empty()) << "no ffmpeg program: ./scripts/setup installs Debian's ffmpeg";
    const std::string stream = fixtures::folder() + "/progressive-352x288.h264";
    const std::string dir = testchild::scratchDir("ffmpeg-crop");
    const std::string config = testchild::writeFile(dir + "/softgpu.json", R"({"backend": "avcodec"})");
    const std::string out = " -vsync passthrough -f rawvideo -pix_fmt nv12 -y ";
    // Top 8, bottom 16, left 32, right 48: 272 x 264 from 352 x 288.
    FfmpegRun ref = runFfmpeg("-v error -i " + quote(stream) + " -vf crop=272:264:32:8" + out +
                                  quote(dir + "/software.nv12"),
                              "", "", dir + "/software.log");
    ASSERT_EQ(0, ref.status) << tail(ref.log);
    const std::string expected = testchild::readFile(dir + "/software.nv12");
    ASSERT_EQ(24u * 272 * 264 * 3 / 2, expected.size());
    for (const Path &p : kPaths) {
        SCOPED_TRACE(p.name);
        const std::string got = dir + "/" + p.name + ".nv12";
        FfmpegRun r = runFfmpeg(std::string("-v debug -crop 8x16x32x48 ") + p.input + " -i " + quote(stream) + " " +
                                    p.output + out + quote(got),
                                testchild::driverDir("default"), config, dir + "/" + p.name + ".log");
        ASSERT_EQ(0, r.status) << tail(r.log);
        EXPECT_NE(std::string::npos, r.log.find("(h264 (h264_cuvid) -> rawvideo (native))")) << tail(r.log);
        EXPECT_TRUE(expected == testchild::readFile(got)) << "the cut pictures differ";
    }
    removePicturesIfPassed(dir);
}

// A picture made from one field of an NV12 frame by line doubling (parity 0
// top, 1 bottom): each row of the field twice, luma and chroma.
std::string doubledField(const std::string &frame, unsigned w, unsigned h, int parity) {
    std::string out(frame.size(), '\0');
    const size_t luma = (size_t)w * h;
    for (unsigned y = 0; y < h; ++y) out.replace((size_t)y * w, w, frame, (size_t)((y & ~1u) | parity) * w, w);
    for (unsigned y = 0; y < h / 2; ++y)
        out.replace(luma + (size_t)y * w, w, frame, luma + (size_t)((y & ~1u) | parity) * w, w);
    return out;
}

// h264_cuvid told to deinterlace (-deint bob, -deint adaptive) makes its
// decoder so and maps each interlaced frame twice, its first field in display
// order and then its second: two pictures a frame, at twice the frame rate.
// Each must be that field of ffmpeg's software decode, line-doubled (the
// software driver's Bob, and its Adaptive); the field order of each frame is
// the software decode's own, from its showinfo filter. The field-pair
// fixture has a pair shown bottom field first. h264_cuvid deinterlaces
// every picture of a sequence that may have fields (frame_mbs_only_flag 0),
// so a progressive frame of such a stream comes out twice: whole with
// Adaptive (nothing moves between the fields of a frame coded as one), its
// fields line-doubled with Bob.
TEST(FfmpegCuvidDeinterlace, EachFieldComesOutAsAPictureOfItsOwnLineDoubled) {
    ASSERT_FALSE(ffmpeg().empty()) << "no ffmpeg program: ./scripts/setup installs Debian's ffmpeg";
    for (const char *name : {"interlaced-352x288-tff.h264", "fields/fields-192x128.h264",
                             "driver/mbaff-tff-720x576.h264", "driver/mbaff-bff-1920x1080.h264",
                             "driver/fake-interlaced-1920x1080.h264"}) {
        SCOPED_TRACE(name);
        const std::string stream = fixtures::folder() + "/" + name;
        unsigned w = 0, h = 0;
        ASSERT_TRUE(dimensions(name, &w, &h));
        const size_t pictureBytes = (size_t)w * h * 3 / 2;
        std::string flat = name;
        std::replace(flat.begin(), flat.end(), '/', '-');
        const std::string dir = testchild::scratchDir("ffmpeg-deint-" + flat);
        const std::string config = testchild::writeFile(dir + "/softgpu.json", R"({"backend": "avcodec"})");
        const std::string frames = softwareDecode(stream, dir, w, h);
        ASSERT_GT(frames.size(), 0u);
        // The software decode's fields: " i:T" top first, " i:B" bottom first.
        FfmpegRun info = runFfmpeg("-v info -i " + quote(stream) + " -vf showinfo -f null -", "", "",
                                   dir + "/showinfo.log");
        ASSERT_EQ(0, info.status) << tail(info.log);
        std::string order;
        for (size_t at = info.log.find(" i:"); at != std::string::npos; at = info.log.find(" i:", at + 1))
            order += info.log[at + 3];
        ASSERT_EQ(frames.size() / pictureBytes, order.size()) << "a field order for every picture";
        // To system memory and to CUDA frames.
        for (const char *mode : {"bob", "adaptive"}) {
            std::string expected;
            for (size_t i = 0; i < order.size(); ++i) {
                ASSERT_TRUE(order[i] == 'T' || order[i] == 'B' || order[i] == 'P') << "picture " << i << ": " << order[i];
                const std::string frame = frames.substr(i * pictureBytes, pictureBytes);
                const int first = order[i] == 'B' ? 1 : 0;
                if (order[i] == 'P' && std::string(mode) == "adaptive")
                    expected += frame + frame;
                else
                    expected += doubledField(frame, w, h, first) + doubledField(frame, w, h, 1 - first);
            }
            for (const Path &p : {kPaths[0], kPaths[1]}) {
                SCOPED_TRACE(std::string(mode) + ", " + p.name);
                const std::string run = std::string(mode) + "-" + p.name, got = dir + "/" + run + ".nv12";
                FfmpegRun r = runFfmpeg(std::string("-v debug -deint ") + mode + " " + p.input + " -i " + quote(stream) +
                                            " " + p.output + " -vsync passthrough -f rawvideo -pix_fmt nv12 -y " +
                                            quote(got),
                                        testchild::driverDir("default"), config, dir + "/" + run + ".log");
                ASSERT_EQ(0, r.status) << tail(r.log);
                EXPECT_NE(std::string::npos, r.log.find("(h264 (h264_cuvid) -> rawvideo (native))")) << tail(r.log);
                // ffmpeg counts the pictures it made: twice the frames.
                EXPECT_NE(std::string::npos, r.log.find(std::to_string(2 * order.size()) + " frames decoded"))
                    << tail(r.log);
                expectSamePictures(expected, testchild::readFile(got), pictureBytes);
            }
        }
        removePicturesIfPassed(dir);
    }
}

// A stream whose size changes: every picture comes out at its own part's
// size, with its bytes, on every path of both decoders (h264_cuvid makes its
// decoder anew at each new sequence, so a picture of the part before that
// it had not taken by then would come out of the new decoder at the new
// size). ffmpeg keeps each picture's size (-autoscale 0), so the pictures
// are compared as they come, sizes and all. h264_cuvid refuses a part
// larger than the first ("AVHWFramesContext is already initialized with
// incompatible parameters"): the stream that grows goes through the native
// decoder only.
TEST(FfmpegCuvidSizeChange, EachPartComesOutAtItsOwnSizeWithItsBytes) {
    ASSERT_FALSE(ffmpeg().empty()) << "no ffmpeg program: ./scripts/setup installs Debian's ffmpeg";
    const std::string out = " -autoscale 0 -vsync passthrough -f rawvideo -pix_fmt nv12 -y ";
    struct {
        const char *name;
        size_t bytes;  // of all pictures, each at its size
        bool cuvid;    // h264_cuvid takes it
    } cases[] = {
        {"driver/sizechange-1280x720-176x144-854x480.h264", 8 * (1280 * 720 + 176 * 144 + 854 * 480) * 3 / 2, true},
        {"sequences/sizechange-176x144-320x180.h264", 24 * (2 * 176 * 144 + 320 * 180) * 3 / 2, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = fixtures::folder() + "/" + c.name;
        std::string flat = c.name;
        std::replace(flat.begin(), flat.end(), '/', '-');
        const std::string dir = testchild::scratchDir("ffmpeg-sizes-" + flat);
        const std::string config = testchild::writeFile(dir + "/softgpu.json", R"({"backend": "avcodec"})");
        FfmpegRun ref = runFfmpeg("-v error -i " + quote(stream) + out + quote(dir + "/software.nv12"), "", "",
                                  dir + "/software.log");
        ASSERT_EQ(0, ref.status) << tail(ref.log);
        const std::string expected = testchild::readFile(dir + "/software.nv12");
        ASSERT_EQ(c.bytes, expected.size());
        // h264_cuvid told to deinterlace too: a progressive sequence is woven all the same.
        const Path deinterlacing = {"system-memory-deint-adaptive", "-deint adaptive -c:v h264_cuvid", "", nullptr};
        std::vector<Path> paths;
        if (c.cuvid) {
            paths.assign(std::begin(kPaths), std::end(kPaths));
            paths.push_back(deinterlacing);
        }
        paths.insert(paths.end(), std::begin(kNativePaths), std::end(kNativePaths));
        for (const Path &p : paths) {
            SCOPED_TRACE(p.name);
            const std::string got = dir + "/" + p.name + ".nv12";
            FfmpegRun r = runFfmpeg(std::string("-v debug ") + p.input + " -i " + quote(stream) + " " + p.output + out +
                                        quote(got),
                                    testchild::driverDir("default"), config, dir + "/" + p.name + ".log");
            ASSERT_EQ(0, r.status) << tail(r.log);
            EXPECT_TRUE(r.log.find("(h264 (h264_cuvid) -> rawvideo (native))") != std::string::npos ||
                        r.log.find("(h264 (native) -> rawvideo (native))") != std::string::npos)
                << tail(r.log);
            const std::string pictures = testchild::readFile(got);
            EXPECT_EQ(expected.size(), pictures.size());
            EXPECT_TRUE(expected == pictures) << "the pictures differ from the software decode";
        }
        removePicturesIfPassed(dir);
    }
}

// A format the client refuses ends the stream: h264_cuvid refuses 4:2:2
// and 10 bits (its decoder cannot be made, or its capabilities say no), the
// parser skips the sequence's pictures and fails the parse, and ffmpeg told
// to stop at an error (-xerror: without it, ffmpeg 5.1 keeps asking its
// decoder, which keeps its refusal) ends with one at once, having asked
// for the refused sequence once.
TEST(FfmpegCuvidRefused, AFormatTheClientRefusesEndsTheStreamWithAnError) {
    ASSERT_FALSE(ffmpeg().empty()) << "no ffmpeg program: ./scripts/setup installs Debian's ffmpeg";
    struct {
        const char *name;
        const char *refusal;  // what ffmpeg says of the format
        size_t sequences;     // sequence callbacks: the refused one, and one taken before it
    } cases[] = {
        {"driver/chroma422-176x144.h264", "cuvidCreateDecoder(&ctx->cudecoder, &cuinfo) failed", 1},
        {"driver/depth8to10-176x144.h264", "unsupported bit depth: 10", 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string flat = c.name;
        std::replace(flat.begin(), flat.end(), '/', '-');
        const std::string dir = testchild::scratchDir("ffmpeg-refused-" + flat);
        const std::string config = testchild::writeFile(dir + "/softgpu.json", R"({"backend": "avcodec"})");
        const std::string got = dir + "/cuvid.nv12";
        FfmpegRun r = runFfmpeg("-v trace -xerror -c:v h264_cuvid -i " + quote(fixtures::folder() + "/" + c.name) +
                                    " -vsync passthrough -f rawvideo -pix_fmt nv12 -y " + quote(got),
                                testchild::driverDir("default"), config, dir + "/cuvid.log");
        EXPECT_NE(0, r.status) << tail(r.log);
        EXPECT_NE(std::string::npos, r.log.find(c.refusal)) << tail(r.log);
        EXPECT_NE(std::string::npos,
                  r.log.find("cuvidParseVideoData(ctx->cuparser, &cupkt) failed -> CUDA_ERROR_UNKNOWN"))
            << tail(r.log);
        // The callback was asked once for the refused sequence.
        size_t asked = 0;
        for (size_t at = r.log.find("pfnSequenceCallback"); at != std::string::npos;
             at = r.log.find("pfnSequenceCallback", at + 1))
            ++asked;
        EXPECT_EQ(c.sequences, asked);
    }
}

std::string fixtureTestName(const ::testing::TestParamInfo<std::string> &info) {
    std::string n = info.param.substr(0, info.param.size() - 5);
    for (char &c : n)
        if (!isalnum((unsigned char)c)) c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FfmpegCuvid, ::testing::ValuesIn(allFixtures()), fixtureTestName);
INSTANTIATE_TEST_SUITE_P(Fixtures, FfmpegNvdec, ::testing::ValuesIn(allFixtures()), fixtureTestName);

}  // namespace
