// quillon-decode end to end, as a person runs it: a child process on the
// software driver, its exit codes and messages, and the pictures it writes
// checked against what the driver painted (pattern backend) or against
// libavcodec's own decode of the same stream (avcodec backend, Linux).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shlobj.h>
#endif

#include "child.h"
#include "fixtures.h"
#include "input.h"
#include "softgpu/pattern.h"

#if defined(QUILLON_DECODE_AVFORMAT)
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}
#endif

using h264::Bytes;

namespace {

const char kSampleName[] = "mandelbrot-640x360.h264";

std::string sourcePath(const std::string &rel) {
    const char *src = getenv("QUILLON_SOURCE_DIR");
    return fixtures::hostPath(std::string(src ? src : ".") + "/" + rel);
}

std::string samplePath() { return sourcePath(std::string("samples/") + kSampleName); }

std::string join(const std::string &dir, const std::string &name) {
#if defined(_WIN32)
    return dir + "\\" + name;
#else
    return dir + "/" + name;
#endif
}

// Runs quillon-decode on the default software driver with the given
// configuration (empty: the driver's own defaults).
testchild::Result decodeTool(const std::vector<std::string> &args, const std::string &config,
                             const std::string &driver = "default") {
    testchild::Options o;
    if (!driver.empty()) o.driverDir = testchild::driverDir(driver);
#if !defined(_WIN32)
    // A probe writes its log to the desktop folder: never the user's.
    o.env.push_back({"XDG_DESKTOP_DIR", testchild::scratchDir("desktop")});
#endif
    if (!config.empty()) {
        std::string dir = testchild::scratchDir("config");
        o.env.push_back({"SOFTGPU_CONFIG", testchild::writeFile(join(dir, "softgpu.json"), config)});
    }
    return testchild::run("quillon-decode", args, o);
}

struct Y4m {
    int width = 0, height = 0;
    std::string header;
    std::vector<Bytes> frames;  // I420 each
};

bool readY4m(const std::string &bytes, Y4m &y) {
    size_t nl = bytes.find('\n');
    if (nl == std::string::npos || bytes.compare(0, 10, "YUV4MPEG2 ") != 0) return false;
    y.header = bytes.substr(0, nl);
    if (sscanf(y.header.c_str(), "YUV4MPEG2 W%d H%d", &y.width, &y.height) != 2) return false;
    const size_t frame = static_cast<size_t>(y.width) * y.height + 2 * size_t((y.width + 1) / 2) * ((y.height + 1) / 2);
    size_t pos = nl + 1;
    while (pos < bytes.size()) {
        if (bytes.compare(pos, 6, "FRAME\n") != 0 || pos + 6 + frame > bytes.size()) return false;
        y.frames.emplace_back(bytes.begin() + static_cast<long>(pos + 6), bytes.begin() + static_cast<long>(pos + 6 + frame));
        pos += 6 + frame;
    }
    return true;
}

std::vector<Bytes> sampleAccessUnits(input::StreamInfo *info = nullptr) {
    input::Error err;
    std::unique_ptr<input::Source> src = input::open(samplePath(), err);
    EXPECT_TRUE(src) << err.message;
    std::vector<Bytes> aus;
    if (!src) return aus;
    if (info) *info = src->info();
    Bytes p;
    while (src->next(p)) aus.push_back(p);
    return aus;
}

uint64_t seedOf(const Bytes &lengthPrefixed) {
    return softgpu_pattern_seed_length_prefixed(lengthPrefixed.data(), lengthPrefixed.size());
}

// The I420 picture that the pattern backend paints for a seed, cropped to
// w x h from the top left (the sample's crop is at the bottom).
Bytes patternI420(uint64_t seed, int w, int h) {
    Bytes out(static_cast<size_t>(w) * h + 2 * size_t(w / 2) * (h / 2));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out[size_t(y) * w + x] = softgpu_pattern_byte(seed, 0, x, y);
    uint8_t *u = out.data() + size_t(w) * h, *v = u + size_t(w / 2) * (h / 2);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            u[size_t(y) * (w / 2) + x] = softgpu_pattern_byte(seed, 1, 2 * x, y);
            v[size_t(y) * (w / 2) + x] = softgpu_pattern_byte(seed, 1, 2 * x + 1, y);
        }
    return out;
}

const char kPattern[] = "{\"backend\":\"pattern\"}";

// ---- Exit codes ------------------------------------------------------------

TEST(DecodeTool, EachFailureHasItsExitCodeAndAOneLineMessage) {
    const std::string dir = testchild::scratchDir("exitcodes");
    const std::string text = testchild::writeFile(join(dir, "notes.txt"), "not a video\n");
    // An IDR slice and nothing else: H.264, but without parameter sets.
    const std::string bare =
        testchild::writeFile(join(dir, "bare.h264"), std::string("\0\0\0\1\x65\x88\x84\x00\xaa", 9));
    const std::string sample = samplePath();
    struct {
        const char *name;
        std::vector<std::string> args;
        std::string driver;
        std::string config;
        int exit;
        const char *says;
    } cases[] = {
        {"missing file", {join(dir, "none.h264")}, "default", "", 2, "cannot read"},
        {"a folder", {dir}, "default", "", 2, "folder"},
        {"not a video", {text}, "default", "", 3, "H.264"},
        {"no parameter sets", {bare}, "default", "", 4, "SPS and PPS"},
        {"no driver", {sample}, "", "", 5, "apiCudaInitDecoder failed with -48"},
        {"parse fails", {sample}, "default",
         "{\"backend\":\"pattern\",\"faults\":[{\"entry\":\"cuvidParseVideoData\",\"result\":999,\"after\":0}]}", 6,
         "could not be decoded"},
        {"output folder missing", {sample, "-o", join(join(dir, "none"), "x.y4m")}, "default", kPattern, 7,
         "cannot write"},
        {"unknown output kind", {sample, "-o", join(dir, "x.avi")}, "default", "", 1, ".y4m"},
        {"unknown option", {sample, "--fast"}, "default", "", 1, "--fast"},
        {"bad count", {sample, "--frames", "0"}, "default", "", 1, "--frames"},
        {"probe without driver", {"--probe"}, "", "", 8, ""},
    };
    for (const auto &c : cases) {
        testchild::Result r = decodeTool(c.args, c.config, c.driver);
        EXPECT_EQ(r.exitCode, c.exit) << c.name << "\n" << r.out << r.err;
        if (c.exit == 8) {
            EXPECT_NE(r.out.find("apiCudaSupportHardwareDecode: -451"), std::string::npos) << r.out;
            continue;
        }
        // One line, beginning with the program's name.
        EXPECT_EQ(r.err.rfind("quillon-decode: ", 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    }
}

TEST(DecodeTool, ProbeReportsSupportAndShowsTheLog) {
    testchild::Options o;
    o.driverDir = testchild::driverDir("default");
#if !defined(_WIN32)
    // The probe writes its log to the desktop folder; give it one.
    o.env.push_back({"XDG_DESKTOP_DIR", testchild::scratchDir("desktop")});
#endif
    testchild::Result r = testchild::run("quillon-decode", {"--probe"}, o);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("apiCudaSupportHardwareDecode: 1 (hardware decoding works)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Drovel.log:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Init and Load nvcuda.dll:success!\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Create CUDA Device Context Success! Support CUDA decode !\n"), std::string::npos) << r.out;
}

#if defined(_WIN32)
// Probes under Wine write the prefix's desktop log, and the prefix's desktop
// may be the user's own: take the log away again at the end.
class RemoveDesktopLog : public testing::Environment {
public:
    void TearDown() override {
        char desktop[MAX_PATH + 1] = {0};
        if (SHGetSpecialFolderPathA(nullptr, desktop, CSIDL_DESKTOPDIRECTORY, FALSE))
            DeleteFileA((std::string(desktop) + "\\Drovel.log").c_str());
    }
};
testing::Environment *const kRemoveDesktopLog = testing::AddGlobalTestEnvironment(new RemoveDesktopLog);
#endif

// ---- Pictures ----------------------------------------------------------------

// Every picture of the sample comes out once, cropped to 640 x 360, and is
// exactly what the driver painted for one access unit; raw NV12 holds the
// same pictures as Y4M.
TEST(DecodeTool, WritesEveryPictureCroppedAsY4mAndNv12) {
    input::StreamInfo info;
    std::vector<Bytes> aus = sampleAccessUnits(&info);
    ASSERT_FALSE(aus.empty());
    const int w = info.sps.displayWidth(), h = info.sps.displayHeight();
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 360);
    std::map<Bytes, size_t> expected;  // picture -> access unit
    for (size_t i = 0; i < aus.size(); ++i) expected[patternI420(seedOf(aus[i]), w, h)] = i;
    ASSERT_EQ(expected.size(), aus.size());

    const std::string dir = testchild::scratchDir("pictures");
    const std::string y4mPath = join(dir, "out.y4m"), nv12Path = join(dir, "out.nv12");
    testchild::Result r = decodeTool({samplePath(), "-o", y4mPath, "--quiet"}, kPattern);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    Y4m y;
    ASSERT_TRUE(readY4m(testchild::readFile(y4mPath), y));
    EXPECT_EQ(y.header, "YUV4MPEG2 W640 H360 F25:1 Ip A1:1 C420mpeg2");
    ASSERT_EQ(y.frames.size(), aus.size());
    std::vector<int> seen(aus.size(), 0);
    for (size_t f = 0; f < y.frames.size(); ++f) {
        auto it = expected.find(y.frames[f]);
        ASSERT_NE(it, expected.end()) << "picture " << f << " is none of the painted ones";
        ++seen[it->second];
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(aus.size()));

    r = decodeTool({samplePath(), "-o", nv12Path, "--quiet"}, kPattern);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string nv12 = testchild::readFile(nv12Path);
    const size_t frame = size_t(w) * h * 3 / 2;
    ASSERT_EQ(nv12.size(), frame * y.frames.size());
    for (size_t f = 0; f < y.frames.size(); ++f) {
        const uint8_t *n = reinterpret_cast<const uint8_t *>(nv12.data()) + f * frame;
        const Bytes &i420 = y.frames[f];
        ASSERT_TRUE(std::equal(i420.begin(), i420.begin() + w * h, n)) << "luma of picture " << f;
        const uint8_t *u = i420.data() + w * h, *v = u + (w / 2) * (h / 2);
        int bad = 0;
        for (int k = 0; k < (w / 2) * (h / 2); ++k) bad += n[w * h + 2 * k] != u[k] || n[w * h + 2 * k + 1] != v[k];
        ASSERT_EQ(bad, 0) << "chroma of picture " << f;
    }
    // Checked: the two outputs (50 MB) do not stay behind.
    remove(y4mPath.c_str());
    remove(nv12Path.c_str());
}

TEST(DecodeTool, FramesLimitAndEveryNthPng) {
    const std::string dir = testchild::scratchDir("limits");
    const std::string y4mPath = join(dir, "ten.y4m");
    testchild::Result r = decodeTool({samplePath(), "-o", y4mPath, "--frames", "10"}, kPattern);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    Y4m y;
    ASSERT_TRUE(readY4m(testchild::readFile(y4mPath), y));
    EXPECT_EQ(y.frames.size(), 10u);
    EXPECT_NE(r.out.find("10 pictures in"), std::string::npos) << r.out;

    const std::string png = join(dir, "png");
    r = decodeTool({samplePath(), "--png", png, "--every", "30", "--quiet"}, kPattern);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("pictures in"), std::string::npos) << "--quiet prints no summary: " << r.out;
    // 75 pictures: the 1st, 31st and 61st.
    for (int n = 1; n <= 75; ++n) {
        char name[32];
        snprintf(name, sizeof name, "frame-%06d.png", n);
        std::string bytes = testchild::readFile(join(png, name));
        if ((n - 1) % 30 != 0) {
            EXPECT_TRUE(bytes.empty()) << name << " should not exist";
            continue;
        }
        ASSERT_GT(bytes.size(), 33u) << name;
        EXPECT_EQ(bytes.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << name;
        EXPECT_EQ(bytes.compare(12, 4, "IHDR"), 0) << name;
        const uint8_t *ih = reinterpret_cast<const uint8_t *>(bytes.data()) + 16;
        EXPECT_EQ((ih[0] << 24) | (ih[1] << 16) | (ih[2] << 8) | ih[3], 640) << name;
        EXPECT_EQ((ih[4] << 24) | (ih[5] << 16) | (ih[6] << 8) | ih[7], 360) << name;
    }
}

#if defined(QUILLON_DECODE_AVFORMAT)
// libavcodec decoding the sample on its own, in display order, as I420.
std::vector<Bytes> referenceDecode(const std::string &path) {
    std::vector<Bytes> frames;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return frames;
    avformat_find_stream_info(fmt, nullptr);
    int si = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec *codec = avcodec_find_decoder(fmt->streams[si]->codecpar->codec_id);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[si]->codecpar);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *fr = av_frame_alloc();
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx, fr) == 0) {
            Bytes b;
            for (int p = 0; p < 3; ++p) {
                int rows = p ? (fr->height + 1) / 2 : fr->height, cols = p ? (fr->width + 1) / 2 : fr->width;
                for (int y = 0; y < rows; ++y)
                    b.insert(b.end(), fr->data[p] + size_t(y) * fr->linesize[p], fr->data[p] + size_t(y) * fr->linesize[p] + cols);
            }
            frames.push_back(b);
            av_frame_unref(fr);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == si) avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return frames;
}

// Real decoding: the pictures are libavcodec's own, whatever container the
// stream comes in.
TEST(DecodeTool, RealDecodeMatchesLibavcodecInEveryContainer) {
    std::vector<Bytes> want = referenceDecode(samplePath());
    ASSERT_EQ(want.size(), 75u);
    const std::string dir = testchild::scratchDir("containers");
    // ffmpeg repackages the stream without touching its bits: into MP4 first
    // (the elementary stream has no time stamps, MP4 makes them), from MP4
    // into the others.
    struct {
        const char *ext;
        const char *from;
    } kinds[] = {{"h264", nullptr}, {"mp4", "h264"}, {"mkv", "mp4"}, {"flv", "mp4"}, {"ts", "mp4"}};
    for (const auto &k : kinds) {
        std::string in = samplePath();
        if (k.from) {
            in = join(dir, std::string("sample.") + k.ext);
            std::string src = k.from == std::string("h264") ? samplePath() : join(dir, std::string("sample.") + k.from);
            std::string cmd = "ffmpeg -nostdin -loglevel error -y -r 25 -i '" + src + "' -c copy '" + in + "'";
            ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        }
        const std::string out = join(dir, std::string("from-") + k.ext + ".y4m");
        testchild::Result r = decodeTool({in, "-o", out}, "{\"backend\":\"avcodec\"}");
        ASSERT_EQ(r.exitCode, 0) << k.ext << "\n" << r.out << r.err;
        Y4m y;
        ASSERT_TRUE(readY4m(testchild::readFile(out), y)) << k.ext;
        EXPECT_EQ(y.width, 640) << k.ext;
        EXPECT_EQ(y.height, 360) << k.ext;
        ASSERT_EQ(y.frames.size(), want.size()) << k.ext;
        for (size_t f = 0; f < want.size(); ++f) ASSERT_EQ(y.frames[f], want[f]) << k.ext << ", picture " << f;
        // 25 MB of pictures a container: once they are checked, they go, or
        // every run would leave its own 125 MB behind.
        remove(out.c_str());
    }
}
#endif

}  // namespace
