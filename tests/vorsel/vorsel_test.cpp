// Vorsel's answer on the software driver set up each way a computer can
// fail it, each in a fresh process: the code of the step that fails, which
// driver libraries the process keeps, and the driver's accounts afterwards
// (contexts and encode sessions still open).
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
    bool cudaHeld;       // nvcuda.dll is still loaded afterwards
    int contexts = 0;    // still open in the driver, when it is held
    int sessions = 0;
};

void PrintTo(const VorselCase &c, std::ostream *os) { *os << c.title; }

#define FAULT(entry, result) R"({"faults":[{"entry":")" entry R"(","result":)" #result R"(,"after":0,"count":-1}]})"

// The encoder library is asked first, so without any driver the answer is
// that of the encoder library, and a too-old encoder never loads CUDA. The
// CUDA driver stays once it was asked to initialise; it goes again when it
// lacks an entry. A refused destroy leaves its object open, and says so.
const VorselCase kCases[] = {
    {"BoardWithEncoder", "default", nullptr, 1, true},
    {"BoardWithoutEncoder", "default", R"({"devices":[{"encoder":false}]})", VORSEL_E_OPEN_SESSION, true},
    {"SecondBoardEncodes", "default", R"({"devices":[{"encoder":false},{"name":"NVIDIA GeForce GTX 1080"}]})", 1,
     true},
    {"NoDriverAtAll", nullptr, nullptr, VORSEL_E_NO_ENCODER_LIBRARY, false},
    {"NoEncoderLibrary", "no-encode", nullptr, VORSEL_E_NO_ENCODER_LIBRARY, false},
    {"EncoderWithoutVersionQuery", "no-encode-version", nullptr, VORSEL_E_NO_ENCODER_ENTRY, false},
    {"VersionQueryFails", "default", FAULT("NvEncodeAPIGetMaxSupportedVersion", 20), VORSEL_E_ENCODER_VERSION, false},
    {"EncoderTooOld", "default", R"({"nvenc_version":"10.0"})", VORSEL_E_ENCODER_TOO_OLD, false},
    {"FunctionListFails", "default", FAULT("NvEncodeAPICreateInstance", 15), VORSEL_E_FUNCTION_LIST, false},
    {"DriverWithoutCuInit", "no-init", nullptr, VORSEL_E_NO_CUDA_ENTRY, false},
    {"CuInitFails", "default", R"({"init_result":100})", VORSEL_E_CUDA_INIT, true},
    {"DeviceCountFails", "default", FAULT("cuDeviceGetCount", 999), VORSEL_E_DEVICE_COUNT, true},
    {"NoDevice", "default", R"({"devices":[]})", VORSEL_E_NO_DEVICE, true},
    {"DeviceFails", "default", FAULT("cuDeviceGet", 101), VORSEL_E_DEVICE, true},
    {"ContextFails", "default", FAULT("cuCtxCreate_v2", 2), VORSEL_E_CONTEXT, true},
    {"ContextPopFails", "default", FAULT("cuCtxPopCurrent_v2", 201), VORSEL_E_CONTEXT, true},
    {"SessionFails", "default", FAULT("nvEncOpenEncodeSessionEx", 10), VORSEL_E_OPEN_SESSION, true},
    {"CodecCountFails", "default", FAULT("nvEncGetEncodeGUIDCount", 20), VORSEL_E_GUID_COUNT, true},
    {"CodecListFails", "default", FAULT("nvEncGetEncodeGUIDs", 20), VORSEL_E_GUIDS, true},
    // A fault with result 0 succeeds and does nothing: an empty codec list.
    {"CodecListWithoutH264", "default", FAULT("nvEncGetEncodeGUIDs", 0), VORSEL_E_NO_H264, true},
    {"SessionDestroyFails", "default", FAULT("nvEncDestroyEncoder", 8), VORSEL_E_DESTROY_SESSION, true, 0, 1},
    {"ContextDestroyFails", "default", FAULT("cuCtxDestroy_v2", 201), VORSEL_E_DESTROY_CONTEXT, true, 1, 0},
};

class VorselAnswer : public ::testing::TestWithParam<VorselCase> {};

TEST_P(VorselAnswer, IsTheCodeOfTheStepThatFailedAndNothingStaysOpen) {
    const VorselCase &c = GetParam();
    testchild::Options options;
    if (c.variant) options.driverDir = testchild::driverDir(c.variant);
    if (c.config)
        options.env.emplace_back("SOFTGPU_CONFIG",
                                 testchild::writeFile(testchild::scratchDir(c.title) + "\\softgpu.json", c.config));
    testchild::Result r = testchild::run("vorsel-answer", {}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string expected = "answer=" + std::to_string(c.answer) + " encoder_held=0 cuda_held=" +
                           (c.cudaHeld ? "1" : "0");
    if (c.cudaHeld) expected += " contexts=" + std::to_string(c.contexts) + " sessions=" + std::to_string(c.sessions);
    EXPECT_EQ(r.out, expected + "\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Setups, VorselAnswer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<VorselCase> &info) { return std::string(info.param.title); });

}  // namespace
