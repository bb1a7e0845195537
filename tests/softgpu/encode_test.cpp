// The NVENC library of the software driver: it is there, says which
// interface version it speaks, and hands out an instance for a record that
// carries a version -- counted, and open to failure injection, like every
// other entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "drv.h"

using namespace drvtest;

namespace {

typedef int(CUDAAPI *PFN_create)(void *);
typedef int(CUDAAPI *PFN_maxVersion)(uint32_t *);

TEST(Encode, AnswersAsAnEncoderLibraryDoes) {
    ASSERT_TRUE(ok()) << missing();
    void *lib = openLibrary(kEncodeName);
    ASSERT_NE(nullptr, lib);
    auto create = reinterpret_cast<PFN_create>(symbol(lib, "NvEncodeAPICreateInstance"));
    auto maxVersion = reinterpret_cast<PFN_maxVersion>(symbol(lib, "NvEncodeAPIGetMaxSupportedVersion"));
    ASSERT_TRUE(create && maxVersion);
    const SoftgpuApi &sg = driver().sg;
    sg.reset_calls();

    uint32_t version = 0;
    EXPECT_EQ(0, maxVersion(&version));
    EXPECT_EQ((12u << 4) | 1u, version);
    EXPECT_EQ(6, maxVersion(nullptr));  // an invalid pointer

    // A function list: its version word first, then what the library would fill.
    uint32_t list[64];
    std::memset(list, 0, sizeof list);
    EXPECT_EQ(15, create(list));  // no version: an invalid version
    list[0] = 2u | (12u << 16) | (7u << 28);
    std::vector<uint32_t> before(list, list + 64);
    EXPECT_EQ(0, create(list));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), list));  // nothing written
    EXPECT_EQ(6, create(nullptr));

    EXPECT_EQ(3, sg.calls("NvEncodeAPICreateInstance"));
    EXPECT_EQ(2, sg.calls("NvEncodeAPIGetMaxSupportedVersion"));
    ASSERT_EQ(0, sg.set_fault("NvEncodeAPICreateInstance", 1, 0, 1));
    EXPECT_EQ(1, create(list));
    EXPECT_EQ(0, create(list));
    sg.reset_faults();
}

}  // namespace
