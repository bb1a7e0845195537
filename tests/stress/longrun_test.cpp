// One handle decoding the 1920x1080 fixture over and over for a few thousand
// pictures: the process's resident memory stays where it was after the first
// pictures, and the driver holds the same buffers throughout.
#include "support.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory in quarantine and shadow everything, so
// resident memory says nothing there; their leak checker watches instead.
const bool kMeasureMemory = false;
const int kPictures = 240;
#else
const bool kMeasureMemory = true;
const int kPictures = 2400;
#endif

long long residentBytes() {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS pmc;
    memset(&pmc, 0, sizeof pmc);
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
    return (long long)pmc.WorkingSetSize;
#else
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long long pages = 0, resident = -1;
    if (fscanf(f, "%lld %lld", &pages, &resident) != 2) resident = -1;
    fclose(f);
    return resident < 0 ? -1 : resident * (long long)sysconf(_SC_PAGESIZE);
#endif
}

TEST(LongRun, ResidentMemoryIsFlatAfterTheFirstPictures) {
    const hoststream::Stream &s = hoststream::fixture("progressive-1920x1080.h264");
    ASSERT_FALSE(s.accessUnits.empty());
    testdriver::configurePattern();
    SoftgpuAccounts before = testdriver::accounts();

    DecoderHandle h = apiCudaCreateDecoder();
    ASSERT_NE(nullptr, h);
    DecoderInitParams params = rel::initParams(s);
    ASSERT_EQ(1, apiCudaInitDecoder(h, &params));
    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);

    // Until the first picture, a call does not wait for the decoding thread,
    // so a slow machine (a sanitizer build under load) may feed a few hundred
    // packets first; from then on pictures must keep coming, one per call.
    int delivered = 0, fed = 0, fedBeforeFirst = -1;
    long long settled = -1, highest = 0;
    long long hostBytes = -1;
    const int settleAfter = 3 * (int)s.accessUnits.size();
    while (delivered < kPictures) {
        // The stream again from its IDR picture: each loop is a whole stream.
        const hoststream::Bytes &au = s.accessUnits[(size_t)fed % s.accessUnits.size()];
        ASSERT_EQ(1, apiCudaVideoDecode(h, const_cast<uint8_t *>(au.data()), (int32_t)au.size(), &out));
        ++fed;
        if (out.data && out.frameCount) {
            if (fedBeforeFirst < 0) fedBeforeFirst = fed;
            ++delivered;
            // Every picture is one of the stream's: the loop does not drift.
            uint64_t hash = hoststream::pictureHash(out);
            bool known = false;
            for (uint64_t p : s.pictures) known = known || p == hash;
            ASSERT_TRUE(known) << "picture " << delivered;
        }
        if (delivered == settleAfter && settled < 0) {
            settled = residentBytes();
            hostBytes = testdriver::accounts().hostBytes;
        }
        if (settled >= 0) {
            long long now = residentBytes();
            if (now > highest) highest = now;
        }
        if (fedBeforeFirst >= 0) {
            ASSERT_LT(fed - fedBeforeFirst, 2 * kPictures + 64)
                << "pictures stopped coming (" << delivered << " after " << fed << " packets)";
        }
        ASSERT_LT(fed, 20 * kPictures) << "no picture came";
    }
    EXPECT_EQ(hostBytes, testdriver::accounts().hostBytes) << "the driver's host buffers grew";
    if (kMeasureMemory) {
        ASSERT_GT(settled, 0);
        // A picture is 3 MB: a buffer kept per picture, or a packet node per
        // packet (tens of kilobytes), would add far more than this.
        const long long slack = 16ll << 20;
        EXPECT_LE(highest - settled, slack) << "resident memory grew from " << settled << " to " << highest;
        printf("long run: %d pictures (%d packets), resident %lld -> highest %lld bytes\n", delivered, fed, settled,
               highest);
    } else {
        printf("long run: %d pictures (%d packets), memory left to the sanitizer\n", delivered, fed);
    }
    EXPECT_EQ(1, apiCudaDestroyDecoder(h));
    EXPECT_EQ("", testdriver::leftBehind(before, testdriver::accounts()));
}

}  // namespace
