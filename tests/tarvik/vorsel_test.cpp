// Vorsel's answer on the software driver set up each way a computer can
// fail it, each in a fresh process: the code of the first check that fails,
// and which driver libraries the process keeps.
#include <gtest/gtest.h>

#include <string>

#include "child.h"
#include "vorsel.h"

namespace {

struct VorselCase {
    const char *title;
    const char *variant;  // software driver folder; null: no driver at all
    const char *config;   // SOFTGPU_CONFIG text, or null
    int answer;
    bool cudaHeld;  // nvcuda.dll is still loaded afterwards
};

void PrintTo(const VorselCase &c, std::ostream *os) { *os << c.title; }

// The encoder library is asked for first, so without any driver the answer
// is that of the encoder library. The CUDA driver stays once it was asked to
// initialise; it goes again when it lacks an entry.
const VorselCase kCases[] = {
    {"FullDriver", "default", nullptr, 1, true},
    {"NoDriverAtAll", nullptr, nullptr, VORSEL_E_NO_ENCODER_LIBRARY, false},
    {"NoEncoderLibrary", "no-encode", nullptr, VORSEL_E_NO_ENCODER_LIBRARY, false},
    {"DriverWithoutCuInit", "no-init", nullptr, VORSEL_E_NO_CUDA_ENTRY, false},
    {"CuInitFails", "default", R"({"init_result":100})", VORSEL_E_CUDA_INIT, true},
    {"DeviceCountFails", "default", R"({"faults":[{"entry":"cuDeviceGetCount","result":999,"after":0,"count":-1}]})",
     VORSEL_E_DEVICE_COUNT, true},
    {"NoDevice", "default", R"({"devices":[]})", VORSEL_E_NO_DEVICE, true},
};

class VorselAnswer : public ::testing::TestWithParam<VorselCase> {};

TEST_P(VorselAnswer, IsTheCodeOfTheFirstFailedCheck) {
    const VorselCase &c = GetParam();
    testchild::Options options;
    if (c.variant) options.driverDir = testchild::driverDir(c.variant);
    if (c.config)
        options.env.emplace_back("SOFTGPU_CONFIG",
                                 testchild::writeFile(testchild::scratchDir(c.title) + "\\softgpu.json", c.config));
    testchild::Result r = testchild::run("vorsel-answer", {}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    char expected[96];
    snprintf(expected, sizeof expected, "answer=%d encoder_held=0 cuda_held=%d\n", c.answer, c.cudaHeld ? 1 : 0);
    EXPECT_EQ(r.out, expected) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Setups, VorselAnswer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<VorselCase> &info) { return std::string(info.param.title); });

}  // namespace
