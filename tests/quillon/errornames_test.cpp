// Driver result names and the failed-call report; the capability table.
#include <gtest/gtest.h>

#include <string>

#include "helper_cuda_drvapi.h"

namespace {

// One driver result code and the whole text expected for it, description in parentheses included.
struct NameCase {
    int code;
    const char *name;
};

// The lookup goes by exact code: 203 lies between listed codes, -1 below them and 801 between 710
// and 999, and each gets the fallback text rather than a neighbour's name or a null pointer.
TEST(DriverErrorName, NamesFromTheTable) {
    const NameCase cases[] = {
        {0, "CUDA_SUCCESS"},
        {2, "CUDA_ERROR_OUT_OF_MEMORY"},
        {100, "CUDA_ERROR_NO_DEVICE (no CUDA-capable devices were detected)"},
        {101, "CUDA_ERROR_INVALID_DEVICE (device specified is not a valid CUDA device)"},
        {216, "CUDA_ERROR_CONTEXT_ALREADY_IN_USE"},
        {710, "CUDA_ERROR_ASSERT"},
        {999, "CUDA_ERROR_UNKNOWN"},
        {203, "CUDA_ERROR not found!"},
        {-1, "CUDA_ERROR not found!"},
        {801, "CUDA_ERROR not found!"},
    };
    for (const NameCase &c : cases) EXPECT_STREQ(c.name, cudaDriverErrorName(c.code)) << "code " << c.code;
}

// The return value is true for a failure, so a caller can branch on it; code 0 gives false and
// writes nothing.
TEST(CheckCudaErrors, SuccessIsSilentAndFailureIsReportedWithoutExiting) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(checkCudaErrors(0, "file.cpp", 12));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    // The code is padded with zeros to four digits: 2 prints as 0002, while 12345 keeps all five.
    // A code without a name is still reported, with the fallback text in the quotes.
    struct Case {
        int code;
        const char *expected;
    } cases[] = {
        {2, "checkCudaErrors() Driver API error = 0002 \"CUDA_ERROR_OUT_OF_MEMORY\" from file <a.cpp>, line 7.\n"},
        {999, "checkCudaErrors() Driver API error = 0999 \"CUDA_ERROR_UNKNOWN\" from file <a.cpp>, line 7.\n"},
        {100, "checkCudaErrors() Driver API error = 0100 \"CUDA_ERROR_NO_DEVICE (no CUDA-capable devices were "
              "detected)\" from file <a.cpp>, line 7.\n"},
        {12345, "checkCudaErrors() Driver API error = 12345 \"CUDA_ERROR not found!\" from file <a.cpp>, line 7.\n"},
    };
    for (const Case &c : cases) {
        // Google Test allows one stderr capture at a time, so each case starts its own and ends it
        // by reading the text.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(checkCudaErrors(c.code, "a.cpp", 7));
        EXPECT_EQ(c.expected, testing::internal::GetCapturedStderr());
    }
}

TEST(MapSMtoCores, KnownVersionsAndTheDefault) {
    struct Case {
        int major, minor, cores;
        const char *printed;
    } cases[] = {
        // Every version NVIDIA has shipped, silently.
        {1, 0, 8, ""},     {1, 1, 8, ""},     {1, 2, 8, ""},     {1, 3, 8, ""},     {2, 0, 32, ""},
        {2, 1, 48, ""},    {3, 0, 192, ""},   {3, 2, 192, ""},   {3, 5, 192, ""},   {3, 7, 192, ""},
        {5, 0, 128, ""},   {5, 2, 128, ""},   {5, 3, 128, ""},   {6, 0, 64, ""},    {6, 1, 128, ""},
        {6, 2, 128, ""},   {7, 0, 64, ""},    {7, 2, 64, ""},    {7, 5, 64, ""},    {8, 0, 64, ""},
        {8, 6, 128, ""},   {8, 7, 128, ""},   {8, 9, 128, ""},   {9, 0, 128, ""},   {10, 0, 128, ""},
        {10, 1, 128, ""},  {11, 0, 128, ""},  {12, 0, 128, ""},  {12, 1, 128, ""},
        // Versions never shipped keep the message and the default.
        {1, 4, 128, "MapSMtoCores for SM 1.4 is undefined.  Default to use 128 Cores/SM\n"},
        {4, 0, 128, "MapSMtoCores for SM 4.0 is undefined.  Default to use 128 Cores/SM\n"},
        {6, 3, 128, "MapSMtoCores for SM 6.3 is undefined.  Default to use 128 Cores/SM\n"},
        {7, 3, 128, "MapSMtoCores for SM 7.3 is undefined.  Default to use 128 Cores/SM\n"},
        {8, 8, 128, "MapSMtoCores for SM 8.8 is undefined.  Default to use 128 Cores/SM\n"},
        {9, 1, 128, "MapSMtoCores for SM 9.1 is undefined.  Default to use 128 Cores/SM\n"},
        {13, 0, 128, "MapSMtoCores for SM 13.0 is undefined.  Default to use 128 Cores/SM\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.cores, MapSMtoCores(c.major, c.minor)) << c.major << "." << c.minor;
        // This message goes to stdout, unlike the driver error report. The printed text is what
        // tells a table row from the default: 6.1 and 6.3 both give 128, but 6.1 must be silent.
        EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout()) << c.major << "." << c.minor;
    }
}

}  // namespace
