// Debian's ffmpeg opens its nvenc encoder on the software driver, run as a
// user runs it. Its -v debug log shows how far it got: the driver's NVENC
// version, the session on a CUDA context and the H.264 codec check, then
// the stand-in's refusal at the encoder's initialisation. A board without an
// encoder, a driver that is too old and a failed codec query stop it where
// a real card would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child.h"

namespace {

struct Row {
    const char *title;
    const char *config;                 // SOFTGPU_CONFIG text, or null
    std::vector<std::string> inOrder;   // lines of the log, in this order
    std::vector<std::string> absent;    // lines that must not be there
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.title; }

const char kNoEngine[] =
    "InitializeEncoder failed: unimplemented (22): softgpu: the software driver has no encoder engine";

const Row kRows[] = {
    {"BoardWithEncoder",
     nullptr,
     {"Loaded lib: libnvidia-encode.so.1", "Loaded Nvenc version 12.1", "1 CUDA capable devices found",
      "[ GPU #0 - < NVIDIA GeForce GTX 1080 (softgpu) > has Compute SM 6.1 ]", "supports NVENC", kNoEngine},
     {"OpenEncodeSessionEx failed", "Codec not supported", "Cannot get the preset configuration", "exceeds"}},
    {"BoardWithoutEncoder",
     R"({"devices": [{"encoder": false}]})",
     {"Loaded Nvenc version 12.1", "OpenEncodeSessionEx failed: unsupported device (2)", "No capable devices found"},
     {"supports NVENC", "InitializeEncoder"}},
    {"DriverTooOld",
     R"({"nvenc_version": "11.0"})",
     {"Loaded Nvenc version 11.0", "Driver does not support the required nvenc API version"},
     {"OpenEncodeSessionEx", "supports NVENC"}},
    {"CodecQueryFails",
     R"({"faults": [{"entry": "nvEncGetEncodeGUIDs", "result": 20, "after": 0, "count": -1}]})",
     {"Loaded Nvenc version 12.1", "Codec not supported"},
     {"supports NVENC", "InitializeEncoder"}},
};

class FfmpegNvenc : public ::testing::TestWithParam<Row> {};

TEST_P(FfmpegNvenc, StopsWhereTheDriverSaysAndNoEarlier) {
    const Row &row = GetParam();
    const char *ffmpeg = std::getenv("QUILLON_FFMPEG");
    ASSERT_TRUE(ffmpeg && *ffmpeg) << "QUILLON_FFMPEG names no ffmpeg";
    testchild::Options options;
    options.driverDir = testchild::driverDir("default");
    if (row.config)
        options.env.emplace_back("SOFTGPU_CONFIG",
                                 testchild::writeFile(testchild::scratchDir(row.title) + "/softgpu.json", row.config));
    testchild::Result r = testchild::run(
        ffmpeg, {"-nostdin", "-hide_banner", "-v", "debug", "-f", "lavfi", "-i", "testsrc2", "-frames:v", "1", "-c:v",
                 "h264_nvenc", "-f", "null", "-"},
        options);
    // ffmpeg gives up with its own error status, not with a signal.
    EXPECT_GT(r.exitCode, 0) << r.err;
    EXPECT_LT(r.exitCode, 128) << r.err;
    size_t at = 0;
    for (const std::string &line : row.inOrder) {
        size_t found = r.err.find(line, at);
        ASSERT_NE(std::string::npos, found) << "missing (or out of order): " << line << "\n" << r.err;
        at = found + line.size();
    }
    for (const std::string &line : row.absent) EXPECT_EQ(std::string::npos, r.err.find(line)) << line << "\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(Setups, FfmpegNvenc, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.title); });

}  // namespace
