// The README's host example, built from docs/host-example.c, decodes the
// sample: fed what a demuxer gives a host, it returns every picture and ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child.h"
#include "scratch.h"
#include "fixtures.h"
#include "input.h"

namespace {

// Packs one record for the example program: a four-byte length, high byte first, then the bytes
// themselves. A 300-byte packet is preceded by 00 00 01 2C, and an empty one still gets its four
// length bytes.
void putRecord(std::string &out, const h264::Bytes &b) {
    uint32_t n = static_cast<uint32_t>(b.size());
    const char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out.append(len, 4);
    out.append(b.begin(), b.end());
}

TEST(HostExample, DecodesTheSampleToTheEnd) {
    const char *src = getenv("QUILLON_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    input::Error err;
    std::unique_ptr<input::Source> in = input::open(fixtures::hostPath(std::string(src) + "/samples/mandelbrot-640x360.h264"), err);
    ASSERT_TRUE(in) << err.message;
    std::string records;
    // The sequence header goes in as the first record and is not counted in packets, so that count
    // stays equal to the number of pictures expected back.
    putRecord(records, in->info().sequenceHeader);
    h264::Bytes p;
    long packets = 0;
    while (in->next(p)) {
        putRecord(records, p);
        ++packets;
    }
    const ScratchFolder dir("host-example");
#if defined(_WIN32)
    const std::string file = testchild::writeFile(dir.path() + "\\sample.packets", records);
#else
    const std::string file = testchild::writeFile(dir.path() + "/sample.packets", records);
#endif
    testchild::Options o;
    o.driverDir = testchild::driverDir("default");
    o.env.push_back({"SOFTGPU_CONFIG", testchild::writeFile(file + ".json", "{\"backend\":\"pattern\"}")});
    const int w = in->info().sps.codedWidth, h = in->info().sps.codedHeight;
    testchild::Result r = testchild::run("host-example", {file, std::to_string(w), std::to_string(h)}, o);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The leading newline pins the start of the number: with 30 packets, a line saying 130
    // pictures would otherwise match too.
    EXPECT_NE(r.out.find("\n" + std::to_string(packets) + " pictures\n"), std::string::npos) << r.out;
    // Every picture line names the displayed size (the host asked for the
    // coded one, rows the crop leaves out included), numbered 1, 2, ...
    long lines = 0;
    size_t pos = 0;
    const std::string size = ": " + std::to_string(in->info().sps.displayWidth()) + "x" +
                             std::to_string(in->info().sps.displayHeight()) + " pitch ";
    // The trailing space keeps the closing count line, which says "pictures", out of this search.
    while ((pos = r.out.find("picture ", pos)) != std::string::npos) {
        ++lines;
        // For the twelfth line this compares ten characters: 8 for the word and its space, 2 for
        // the digits. The size must follow at once with its colon, so 123 cannot pass for 12.
        EXPECT_EQ(r.out.compare(pos, 8 + std::to_string(lines).size(), "picture " + std::to_string(lines)), 0) << r.out;
        EXPECT_EQ(r.out.compare(pos + 8 + std::to_string(lines).size(), size.size(), size), 0) << r.out.substr(pos, 60);
        pos += 8;
    }
    EXPECT_EQ(lines, packets);
}

}  // namespace
