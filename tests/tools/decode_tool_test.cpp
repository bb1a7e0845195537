// quillon-decode end to end, as a person runs it: a child process on the
// software driver, its exit codes and messages, and the pictures it writes
// checked against what the driver painted (pattern backend) or against
// libavcodec's own decode of the same stream (avcodec backend, Linux).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shlobj.h>
#endif

#include "child.h"
#include "scratch.h"
#include "fixtures.h"
#include "input.h"
#include "softgpu/backends/pattern.h"

#if defined(QUILLON_DECODE_AVFORMAT)
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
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

#if defined(_WIN32)
#define SEP "\\"
#else
#define SEP "/"
#endif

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
    // The configuration and the desktop live as long as the run; without a
    // driver its folder is the child's library search path too.
    ScratchFolder run("run");
    testchild::Options o;
    o.driverDir = driver.empty() ? run.path() : testchild::driverDir(driver);
#if !defined(_WIN32)
    // A probe writes its log to the desktop folder: never the user's.
    o.env.push_back({"XDG_DESKTOP_DIR", run.path()});
#endif
    if (!config.empty())
        o.env.push_back({"SOFTGPU_CONFIG", testchild::writeFile(join(run, "softgpu.json"), config)});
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

std::vector<Bytes> accessUnitsOf(const std::string &path, input::StreamInfo *info = nullptr) {
    input::Error err;
    std::unique_ptr<input::Source> src = input::open(path, err);
    EXPECT_TRUE(src) << err.message;
    std::vector<Bytes> aus;
    if (!src) return aus;
    if (info) *info = src->info();
    Bytes p;
    while (src->next(p)) aus.push_back(p);
    return aus;
}

std::vector<Bytes> sampleAccessUnits(input::StreamInfo *info = nullptr) { return accessUnitsOf(samplePath(), info); }

uint64_t seedOf(const Bytes &lengthPrefixed) {
    return softgpu_pattern_seed_length_prefixed(lengthPrefixed.data(), lengthPrefixed.size());
}

// The I420 picture that the pattern backend paints for a seed, cropped to
// w x h from column left and row top of the coded picture (the sample's crop
// is at the bottom: from the top left).
Bytes patternI420(uint64_t seed, int w, int h, int left = 0, int top = 0) {
    Bytes out(static_cast<size_t>(w) * h + 2 * size_t(w / 2) * (h / 2));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out[size_t(y) * w + x] = softgpu_pattern_byte(seed, 0, left + x, top + y);
    uint8_t *u = out.data() + size_t(w) * h, *v = u + size_t(w / 2) * (h / 2);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            u[size_t(y) * (w / 2) + x] = softgpu_pattern_byte(seed, 1, left + 2 * x, top / 2 + y);
            v[size_t(y) * (w / 2) + x] = softgpu_pattern_byte(seed, 1, left + 2 * x + 1, top / 2 + y);
        }
    return out;
}

const char kPattern[] = "{\"backend\":\"pattern\"}";

// ---- Exit codes ------------------------------------------------------------

TEST(DecodeTool, EachFailureHasItsExitCodeAndAOneLineMessage) {
    const ScratchFolder dir("exitcodes");
    const std::string text = testchild::writeFile(join(dir, "notes.txt"), "not a video\n");
    // An IDR slice and nothing else: H.264, but without parameter sets.
    const std::string bare =
        testchild::writeFile(join(dir, "bare.h264"), std::string("\0\0\0\1\x65\x88\x84\x00\xaa", 9));
    const std::string sample = samplePath();
    // The sample's parameter sets, then IDR slices cut behind their first
    // byte: slices, and not one picture.
    std::string cut;
    {
        const std::string all = testchild::readFile(sample);
        const size_t idr = all.find(std::string("\0\0\1\x65", 4));
        ASSERT_NE(std::string::npos, idr);
        cut = all.substr(0, idr);
        for (int i = 0; i < 4; ++i) cut += std::string("\0\0\0\1\x65\x88", 6);
    }
    const std::string damaged = testchild::writeFile(join(dir, "damaged.h264"), cut);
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
        {"slices without a picture", {damaged}, "default", kPattern, 6, "4 access units gave no picture (-888)"},
        {"no room for the decoder", {sample}, "default",
         "{\"backend\":\"pattern\",\"faults\":[{\"entry\":\"cuvidCreateDecoder\",\"result\":2,\"after\":0}]}", 5,
         "apiCudaInitDecoder failed with -890: the device has no room for the stream's decoder"},
        {"no room for the new sequence", {fixtures::folder() + SEP + "sequences/sizechange-176x144-320x180.h264"}, "default",
         "{\"backend\":\"pattern\",\"faults\":[{\"entry\":\"cuvidCreateDecoder\",\"result\":2,\"after\":1}]}", 6,
         "the device has no room for the decoder of the stream's new sequence at access unit "},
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
    // Without a driver the message says how to run on the build's own
    // software driver.
    testchild::Result r = decodeTool({sample}, "", "");
#if defined(_WIN32)
    EXPECT_NE(r.err.find("nvcuda.dll cannot be loaded"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nvcuvid.dll of "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("softgpu\\default"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("beside this program"), std::string::npos) << r.err;
#else
    EXPECT_NE(r.err.find("libcuda.so.1 cannot be loaded"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("LD_LIBRARY_PATH=" + testchild::driverDir("default") + " "), std::string::npos) << r.err;
#endif
}

TEST(DecodeTool, ProbeReportsSupportAndShowsTheLog) {
    testchild::Options o;
    o.driverDir = testchild::driverDir("default");
#if !defined(_WIN32)
    // The probe writes its log to the desktop folder; give it one.
    const ScratchFolder desktop("desktop");
    o.env.push_back({"XDG_DESKTOP_DIR", desktop.path()});
#endif
    testchild::Result r = testchild::run("quillon-decode", {"--probe"}, o);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("apiCudaSupportHardwareDecode: 1 (hardware decoding works)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Drovel.log:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Init and Load nvcuda.dll:success!\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Create CUDA Device Context Success! Support CUDA decode !\n"), std::string::npos) << r.out;
}

// Every case takes its scratch folders away (each run of the suite left
// about 128 MB of pictures behind when they stayed).
class NothingLeftInScratch : public testing::Environment {
public:
    void TearDown() override {
        for (const std::string &name : scratchLeftBehind()) ADD_FAILURE() << "left in the scratch folder: " << name;
    }
};
testing::Environment *const kNothingLeftInScratch = testing::AddGlobalTestEnvironment(new NothingLeftInScratch);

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

    const ScratchFolder dir("pictures");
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
}

TEST(DecodeTool, FramesLimitAndEveryNthPng) {
    const ScratchFolder dir("limits");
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

std::string fixturePath(const std::string &name) { return fixtures::folder() + SEP + name; }

// Width and height in a PNG's header; 0 x 0 when the file is none.
std::pair<int, int> pngSize(const std::string &bytes) {
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
    const uint8_t *ih = reinterpret_cast<const uint8_t *>(bytes.data()) + 16;
    return {(ih[0] << 24) | (ih[1] << 16) | (ih[2] << 8) | ih[3], (ih[4] << 24) | (ih[5] << 16) | (ih[6] << 8) | ih[7]};
}

// ---- Cropping ------------------------------------------------------------

// Streams whose window starts at the left and top of the coded picture (the
// HEVC one cut on every side), from scripts/make-fixtures. The library hands
// each picture at its displayed size, the window already cut out: the files
// hold it as it is, never cut again by the SPS's window.
struct CropCase {
    const char *fixture;
    int left, top;      // where the window starts in the coded picture
    int width, height;  // its size, as shown
};
const CropCase kCropCases[] = {
    {"crop/lefttop-160x136.h264", 16, 8, 160, 136},  // coded 176x144
    {"crop/sides-184x144.hevc", 16, 8, 184, 144},    // coded 208x160
};

// The driver's pattern (every platform): each picture is the window of what
// it painted for one access unit, at the window's size, in Y4M and PNG.
TEST(DecodeTool, ACroppedStreamIsWrittenAtItsShownSizeNotCutAgain) {
    for (const CropCase &c : kCropCases) {
        SCOPED_TRACE(c.fixture);
        const std::string stream = fixturePath(c.fixture);
        input::StreamInfo info;
        std::vector<Bytes> aus = accessUnitsOf(stream, &info);
        ASSERT_EQ(aus.size(), 6u);
        ASSERT_EQ(info.sps.cropLeft, c.left);
        ASSERT_EQ(info.sps.cropTop, c.top);
        ASSERT_EQ(info.sps.displayWidth(), c.width);
        ASSERT_EQ(info.sps.displayHeight(), c.height);
        const int hevc = fixtures::isHevc(c.fixture) ? 1 : 0;
        std::map<Bytes, size_t> expected;  // picture -> access unit
        for (size_t i = 0; i < aus.size(); ++i)
            expected[patternI420(softgpu_pattern_seed_length_prefixed_of(aus[i].data(), aus[i].size(), hevc), c.width,
                                 c.height, c.left, c.top)] = i;
        ASSERT_EQ(expected.size(), aus.size());

        const ScratchFolder dir("cropped");
        const std::string y4mPath = join(dir, "out.y4m"), png = join(dir, "png");
        testchild::Result r = decodeTool({stream, "-o", y4mPath, "--png", png, "--quiet"}, kPattern);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        Y4m y;
        ASSERT_TRUE(readY4m(testchild::readFile(y4mPath), y));
        EXPECT_EQ(y.width, c.width);
        EXPECT_EQ(y.height, c.height);
        ASSERT_EQ(y.frames.size(), aus.size());
        std::vector<int> seen(aus.size(), 0);
        for (size_t f = 0; f < y.frames.size(); ++f) {
            auto it = expected.find(y.frames[f]);
            ASSERT_NE(it, expected.end()) << "picture " << f << " is not the window of any painted one";
            ++seen[it->second];
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(aus.size()));
        EXPECT_EQ(pngSize(testchild::readFile(join(png, "frame-000001.png"))), std::make_pair(c.width, c.height));
    }
}

// ---- Standard output -------------------------------------------------------

// -o - writes exactly the Y4M file's bytes on standard output, and the
// library's lines and the summary go to standard error; --quiet prints
// nothing on either stream.
TEST(DecodeTool, StandardOutputHoldsOnlyTheY4mAndQuietPrintsNothing) {
    const ScratchFolder dir("stdout");
    const std::string file = join(dir, "out.y4m");
    testchild::Result r = decodeTool({samplePath(), "-o", file}, kPattern);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The library speaks on standard output when nothing moves it.
    EXPECT_NE(r.out.find("> Using CUDA/GL Device [0]"), std::string::npos) << r.out;
    const std::string y4m = testchild::readFile(file);
    ASSERT_EQ(y4m.compare(0, 10, "YUV4MPEG2 "), 0);

    r = decodeTool({samplePath(), "-o", "-"}, kPattern);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out == y4m) << "standard output holds " << r.out.size() << " bytes, the file " << y4m.size();
    EXPECT_NE(r.err.find("> Using CUDA/GL Device [0]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("75 pictures written to standard output"), std::string::npos) << r.err;

    struct {
        const char *name;
        std::vector<std::string> args;
        const std::string *wantOut;
    } quiet[] = {
        {"to a file", {samplePath(), "-o", file, "--quiet"}, nullptr},
        {"to standard output", {samplePath(), "-o", "-", "--quiet"}, &y4m},
        {"to PNG", {samplePath(), "--png", join(dir, "png"), "--every", "25", "--quiet"}, nullptr},
    };
    for (const auto &c : quiet) {
        r = decodeTool(c.args, kPattern);
        EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.err;
        EXPECT_TRUE(r.out == (c.wantOut ? *c.wantOut : std::string()))
            << c.name << ": " << r.out.size() << " bytes on standard output";
        EXPECT_EQ(r.err, "") << c.name;
    }
    EXPECT_EQ(testchild::readFile(file), y4m);
}

// ---- What a person is told -------------------------------------------------

// A stream whose size changes fills PNG files of each size, and stops a Y4M
// or NV12 file (of one size) at the change, saying that --png takes it; the
// summary counts the pictures the file holds.
TEST(DecodeTool, ASizeChangeStopsY4mAndNv12AndPngTakesEverySize) {
    const ScratchFolder dir("sizechange");
    const std::string stream = fixturePath("sequences/sizechange-176x144-320x180.h264");
    const char *const kinds[] = {"out.y4m", "out.nv12"};
    for (const char *kind : kinds) {
        const std::string file = join(dir, kind);
        testchild::Result r = decodeTool({stream, "-o", file}, kPattern);
        EXPECT_EQ(r.exitCode, 7) << kind << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("picture 25 is 320x180, the pictures before it 176x144"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--png DIR takes every size"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("24 pictures written to '" + file + "'"), std::string::npos) << r.out;
        const std::string bytes = testchild::readFile(file);
        if (std::string(kind) == "out.y4m") {
            Y4m y;
            ASSERT_TRUE(readY4m(bytes, y));
            EXPECT_EQ(y.frames.size(), 24u);
        } else {
            EXPECT_EQ(bytes.size(), 24u * 176 * 144 * 3 / 2);
        }
    }
    const std::string png = join(dir, "png");
    testchild::Result r = decodeTool({stream, "--png", png, "--quiet"}, kPattern);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const struct {
        int picture, width, height;
    } sizes[] = {{1, 176, 144}, {24, 176, 144}, {25, 320, 180}, {48, 320, 180}, {49, 176, 144}, {72, 176, 144}};
    for (const auto &s : sizes) {
        char name[32];
        snprintf(name, sizeof name, "frame-%06d.png", s.picture);
        EXPECT_EQ(pngSize(testchild::readFile(join(png, name))), std::make_pair(s.width, s.height)) << name;
    }
}

// The access units of a fixture, numbered from 1, with the chroma format of
// each SPS they carry.
std::vector<std::pair<long, int>> spsChromaByUnit(const std::string &path) {
    input::Error err;
    std::unique_ptr<input::Source> src = input::open(path, err);
    std::vector<std::pair<long, int>> found;
    if (!src) return found;
    Bytes p;
    for (long unit = 1; src->next(p); ++unit) {
        for (size_t pos = 0; p.size() - pos >= 4;) {
            size_t n = (size_t(p[pos]) << 24) | (size_t(p[pos + 1]) << 16) | (size_t(p[pos + 2]) << 8) | p[pos + 3];
            pos += 4;
            h264::SpsInfo sps;
            if (n <= p.size() - pos && n > 0 && (p[pos] & 0x1f) == 7 &&
                h264::parseSps(Bytes(p.begin() + long(pos), p.begin() + long(pos + n)), sps))
                found.push_back({unit, sps.chromaFormat});
            pos += n;
        }
    }
    return found;
}

// The stream stops where it changes to 4:2:2; the host hears of it calls
// later (after every access unit was fed), and the message names the change.
TEST(DecodeTool, AStopNamesTheAccessUnitWhereTheStreamChanged) {
    const std::string stream = fixturePath("unsupported/chroma422-176x144.h264");
    long change = 0, units = 0;
    for (const auto &u : spsChromaByUnit(stream))
        if (u.second == 2 && change == 0) change = u.first;
    ASSERT_GT(change, 1);
    {
        input::Error err;
        std::unique_ptr<input::Source> src = input::open(stream, err);
        Bytes p;
        while (src && src->next(p)) ++units;
    }
    ASSERT_GT(units, change);
    testchild::Result r = decodeTool({stream}, kPattern);
    EXPECT_EQ(r.exitCode, 6) << r.out << r.err;
    EXPECT_NE(r.err.find("changes at access unit " + std::to_string(change) + " to 4:2:2"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(-886)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("access unit " + std::to_string(units)), std::string::npos) << r.err;
    // No output asked for: nothing said about one.
    EXPECT_EQ(r.out.find("written"), std::string::npos) << r.out;
}

// Two software cards: the faster one by multiprocessors x cores x clock
// decodes, though it is of an older architecture.
TEST(DecodeTool, OfTwoCardsTheFasterDecodes) {
    const std::string card = ", \"tcc\": 0, \"compute_mode\": 0, \"total_mem\": 8589934592}";
    const std::string turingCard = "{\"name\": \"RTX 2070 SUPER\", \"major\": 7, \"minor\": 5, \"multiprocessors\": 40, "
                               "\"clock_khz\": 1770000" + card;
    const std::string pascalCard = "{\"name\": \"GTX 1080 Ti\", \"major\": 6, \"minor\": 1, \"multiprocessors\": 28, "
                               "\"clock_khz\": 1582000" + card;
    for (int pascalFirst = 0; pascalFirst < 2; ++pascalFirst) {
        const std::string config = "{\"backend\": \"pattern\", \"devices\": [" +
                                   (pascalFirst ? pascalCard + ", " + turingCard : turingCard + ", " + pascalCard) + "]}";
        testchild::Result r = decodeTool({samplePath()}, config);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("> Using CUDA/GL Device [" + std::to_string(pascalFirst ? 0 : 1) + "]: GTX 1080 Ti\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("MapSMtoCores"), std::string::npos) << r.out;
    }
}

#if !defined(_WIN32)
// Why the probe left no log, for each way a desktop folder can be missing.
TEST(DecodeTool, ProbeSaysWhyThereIsNoLog) {
    const ScratchFolder dir("nolog");
    const std::string home = join(dir, "home");
    testchild::writeFile(join(dir, "plain"), "");
    ASSERT_EQ(system(("mkdir -p '" + home + "'").c_str()), 0);
    struct {
        const char *name;
        std::string xdg, home, says;
    } cases[] = {
        {"desktop missing", join(dir, "none"), home,
         join(join(dir, "none"), "Drovel.log") + " was not written: the desktop folder " + join(dir, "none") +
             " does not exist"},
        {"home without Desktop", "", home,
         join(home, "Desktop") + " is not a folder and XDG_DESKTOP_DIR is not set"},
        {"no home", "", "", "neither XDG_DESKTOP_DIR nor HOME is set"},
    };
    for (const auto &c : cases) {
        testchild::Options o;
        o.driverDir = testchild::driverDir("default");
        o.env.push_back({"XDG_DESKTOP_DIR", c.xdg});
        o.env.push_back({"HOME", c.home});
        testchild::Result r = testchild::run("quillon-decode", {"--probe"}, o);
        EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("\nno log: " + c.says), std::string::npos) << c.name << "\n" << r.out;
    }
}
#endif

#if defined(QUILLON_DECODE_AVFORMAT)
// A stream smaller than the driver takes (made here by ffmpeg's libx264):
// the message names its size and the driver's limits, and an output that got
// no picture is not said to hold any.
TEST(DecodeTool, AStreamOutsideTheDriversSizesNamesTheLimits) {
    const ScratchFolder dir("sizes");
    const std::string stream = join(dir, "tiny-32x32.h264"), out = join(dir, "out.y4m");
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=s=32x32:r=25 -frames:v 3 "
                            "-pix_fmt yuv420p -c:v libx264 -preset ultrafast '" + stream + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    testchild::Result r = decodeTool({stream, "-o", out}, kPattern);
    EXPECT_NE(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("32x32"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the driver decodes H.264 pictures of 48x16 to 4096x4096 pixels"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("pictures written"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no picture written to '" + out + "'"), std::string::npos) << r.out;
}
#endif

#if defined(QUILLON_DECODE_AVFORMAT)
// libavcodec decoding the sample on its own, in display order, as I420;
// the size of its pictures in width and height when given.
std::vector<Bytes> referenceDecode(const std::string &path, int *width = nullptr, int *height = nullptr) {
    std::vector<Bytes> frames;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return frames;
    avformat_find_stream_info(fmt, nullptr);
    int si = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec *codec = avcodec_find_decoder(fmt->streams[si]->codecpar->codec_id);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[si]->codecpar);
    // Without it libavcodec keeps a left crop that would leave its rows
    // unaligned, and hands a picture wider than the stream's window.
    ctx->flags |= AV_CODEC_FLAG_UNALIGNED;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *fr = av_frame_alloc();
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx, fr) == 0) {
            if (width) *width = fr->width;
            if (height) *height = fr->height;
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

// An HEVC stream cut before its last CRA picture, an end of sequence, then
// the stream again from its first CRA picture (tests/fixtures/hevc/joined):
// every picture as the two parts decoded apart give it (the fixture's
// checksums), none of them blank where the second part's CRA picture has
// the order count of a reference of the first part.
TEST(DecodeTool, AnHevcStreamJoinedAtAnEndOfSequenceGivesBothParts) {
    const std::string name = "hevc/joined/opengop-eos-320x240";
    std::vector<std::string> want;
    {
        std::istringstream in(testchild::readFile(fixturePath(name + ".framemd5")));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line[0] != '#') want.push_back(line.substr(line.rfind(' ') + 1));
    }
    ASSERT_EQ(29u, want.size());
    const ScratchFolder dir("joined");
    const std::string out = join(dir, "joined.y4m");
    testchild::Result r = decodeTool({fixturePath(name + ".hevc"), "-o", out}, "{\"backend\":\"avcodec\"}");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    Y4m y;
    ASSERT_TRUE(readY4m(testchild::readFile(out), y));
    EXPECT_EQ(320, y.width);
    EXPECT_EQ(240, y.height);
    std::vector<std::string> got;
    for (const Bytes &f : y.frames) {
        uint8_t sum[16];
        av_md5_sum(sum, f.data(), (int)f.size());
        char hex[33];
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", sum[i]);
        got.push_back(hex);
    }
    EXPECT_EQ(want, got);
}

// Real decoding: the pictures are libavcodec's own, whatever container the
// stream comes in.
TEST(DecodeTool, RealDecodeMatchesLibavcodecInEveryContainer) {
    // ffmpeg repackages each stream without touching its bits: into MP4
    // first (the elementary stream has no time stamps, MP4 makes them), from
    // MP4 into the others (FLV carries no HEVC).
    struct {
        std::string stream, ext;  // the elementary stream and its extension
        int width, height;
        size_t pictures;
        std::vector<std::string> containers;
    } samples[] = {
        {samplePath(), "h264", 640, 360, 75, {"mp4", "mkv", "flv", "ts"}},
        {fixturePath("hevc/bpyramid-352x288.hevc"), "hevc", 352, 288, 16, {"mp4", "mkv", "ts"}},
    };
    const ScratchFolder dir("containers");
    for (const auto &sample : samples) {
        SCOPED_TRACE(sample.stream);
        std::vector<Bytes> want = referenceDecode(sample.stream);
        ASSERT_EQ(want.size(), sample.pictures);
        std::vector<std::string> kinds = {sample.ext};
        kinds.insert(kinds.end(), sample.containers.begin(), sample.containers.end());
        for (const std::string &kind : kinds) {
            std::string in = sample.stream;
            if (kind != sample.ext) {
                in = join(dir, "sample." + kind);
                const std::string src = kind == "mp4" ? sample.stream : join(dir, "sample.mp4");
                std::string cmd = "ffmpeg -nostdin -loglevel error -y -r 25 -i '" + src + "' -c copy '" + in + "'";
                ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
            }
            const std::string out = join(dir, "from-" + kind + ".y4m");
            testchild::Result r = decodeTool({in, "-o", out}, "{\"backend\":\"avcodec\"}");
            ASSERT_EQ(r.exitCode, 0) << kind << "\n" << r.out << r.err;
            Y4m y;
            ASSERT_TRUE(readY4m(testchild::readFile(out), y)) << kind;
            EXPECT_EQ(y.width, sample.width) << kind;
            EXPECT_EQ(y.height, sample.height) << kind;
            ASSERT_EQ(y.frames.size(), want.size()) << kind;
            for (size_t f = 0; f < want.size(); ++f) ASSERT_EQ(y.frames[f], want[f]) << kind << ", picture " << f;
            // 25 MB of pictures a container: each goes once it is checked, not
            // only with the folder at the end.
            remove(out.c_str());
        }
    }
}

// Real decoding of the cropped streams: libavcodec's own pictures, of its
// size, which is the window's.
TEST(DecodeTool, ACroppedStreamMatchesLibavcodecInSizeAndBytes) {
    const ScratchFolder dir("cropped-real");
    for (const CropCase &c : kCropCases) {
        SCOPED_TRACE(c.fixture);
        const std::string stream = fixturePath(c.fixture), out = join(dir, "out.y4m");
        int width = 0, height = 0;
        std::vector<Bytes> want = referenceDecode(stream, &width, &height);
        ASSERT_EQ(want.size(), 6u);
        ASSERT_EQ(std::make_pair(width, height), std::make_pair(c.width, c.height));
        testchild::Result r = decodeTool({stream, "-o", out}, "{\"backend\":\"avcodec\"}");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(", " + std::to_string(c.width) + "x" + std::to_string(c.height) + ", 6 access units"),
                  std::string::npos)
            << r.out;
        Y4m y;
        ASSERT_TRUE(readY4m(testchild::readFile(out), y));
        EXPECT_EQ(std::make_pair(y.width, y.height), std::make_pair(width, height));
        ASSERT_EQ(y.frames.size(), want.size());
        for (size_t f = 0; f < want.size(); ++f) EXPECT_EQ(y.frames[f], want[f]) << "picture " << f;
    }
}

// Streams joined mid-way (no IDR picture; the periodic intra refresh one
// has no intra picture at all): the pictures from the recovery point on,
// each as libavcodec decodes the same stream, and a clean exit.
TEST(DecodeTool, AStreamJoinedMidWayGivesThePicturesFromItsRecoveryPoint) {
    const ScratchFolder dir("midstream");
    for (const char *name : {"midstream/intrarefresh-cut-176x144.h264", "midstream/opengop-cut-352x288.h264"}) {
        SCOPED_TRACE(name);
        const std::vector<Bytes> want = referenceDecode(fixturePath(name));
        ASSERT_FALSE(want.empty());
        const std::string out = join(dir, "out.y4m");
        testchild::Result r = decodeTool({fixturePath(name), "-o", out}, "{\"backend\":\"avcodec\"}");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        Y4m y;
        ASSERT_TRUE(readY4m(testchild::readFile(out), y));
        ASSERT_EQ(y.frames.size(), want.size());
        for (size_t f = 0; f < want.size(); ++f) ASSERT_EQ(y.frames[f], want[f]) << "picture " << f;
    }
}
#endif

}  // namespace
