// The sample host's H.264 plumbing: Annex B splitting, access-unit grouping,
// what it takes of Quillon's SPS reader, and the packagings it converts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "h264.h"
#include "hevc.h"
#include "nalwriter.h"

#if defined(QUILLON_DECODE_AVFORMAT)
extern "C" {
#include <libavformat/avformat.h>
}
#endif

using h264::Bytes;
using h264::Nal;

namespace {

// Takes two digits per byte and stops at the first incomplete pair, so an odd last digit is
// dropped. A pair that does not start with a hex digit makes std::stoi throw, which fails the
// test.
Bytes hex(const char *s) {
    Bytes b;
    for (; s[0] && s[1]; s += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
    return b;
}

// A unit of the given type; firstMbZero chooses the first bit of the slice
// header (first_mb_in_slice 0 when set). The body bytes make units distinct.
Nal unit(int type, bool firstMbZero = true, uint8_t body = 0x42) {
    // 0x60 sets nal_ref_idc to 3 and leaves the low five bits for the type, so unit(5) starts with
    // 0x65. The next byte opens with an Exp-Golomb code: 0x88 begins with bit 1, which reads as 0,
    // and 0x48 begins with 010, which reads as 1. Every unit is four bytes long, which the
    // packaging tests count on.
    Nal n;
    n.bytes = {static_cast<uint8_t>(0x60 | type), static_cast<uint8_t>(firstMbZero ? 0x88 : 0x48), body, 0x11};
    return n;
}

// Runs the units through one assembler and collects the groups. A boundary shows only when the
// next group's first unit arrives, so add() returns true one unit late: done then holds the
// finished group, and the unit just given is kept for the next one. The last group has no
// successor and comes out of finish().
std::vector<std::vector<Nal>> assemble(const std::vector<Nal> &units) {
    h264::AccessUnitAssembler a;
    std::vector<std::vector<Nal>> aus;
    std::vector<Nal> done;
    // Taken by value so that the unit can be moved into the assembler while the caller's list
    // stays intact for comparison.
    for (Nal n : units) {
        if (a.add(std::move(n), done)) aus.push_back(done);
    }
    if (a.finish(done)) aus.push_back(done);
    return aus;
}

// ---- Access units --------------------------------------------------------

struct GroupCase {
    const char *name;
    std::vector<Nal> units;
    std::vector<size_t> sizes;  // units in each access unit
};

// Each case gives a run of unit types and the group sizes expected. A slice, an SEI and a slice
// give {1, 2}: the SEI after a picture already belongs to the next one. Types 10, 11, 12, 19 and
// 20 instead stay with the picture before them. In the delimited case the first group holds six
// units, both IDR slices included, because the second does not start at macroblock 0.
TEST(AccessUnits, GroupByTheStandardsBoundaries) {
    const int P = h264::kNalSlice, I = h264::kNalIdr;
    const bool more = false;  // first_mb_in_slice != 0
    const GroupCase cases[] = {
        {"delimited", {unit(9), unit(7), unit(8), unit(6), unit(I), unit(I, more), unit(9), unit(P), unit(9), unit(P)},
         {6, 2, 2}},
        {"no delimiters", {unit(7), unit(8), unit(I), unit(P), unit(P), unit(P, more), unit(P, more), unit(6), unit(P)},
         {3, 1, 3, 2}},
        {"slices of one picture", {unit(I), unit(I, more), unit(I, more)}, {3}},
        {"SEI after a picture", {unit(P), unit(6), unit(P)}, {1, 2}},
        {"PPS after a picture", {unit(P), unit(8), unit(P)}, {1, 2}},
        {"SPS after a picture", {unit(P), unit(7), unit(8), unit(I)}, {1, 3}},
        {"end of sequence stays", {unit(P), unit(10), unit(I)}, {2, 1}},
        {"end of stream stays", {unit(P), unit(11)}, {2}},
        {"filler stays", {unit(P), unit(12), unit(P)}, {2, 1}},
        {"prefix unit begins", {unit(P), unit(14), unit(P)}, {1, 2}},
        {"types 15 to 18 begin", {unit(P), unit(15), unit(P), unit(18), unit(P)}, {1, 2, 2}},
        {"slice extension stays", {unit(P), unit(20), unit(P)}, {2, 1}},
        {"auxiliary slice stays", {unit(P), unit(19), unit(P, more)}, {3}},
        {"non-VCL before the first picture", {unit(6), unit(6), unit(P)}, {3}},
        {"delimiter ends an orphan SEI", {unit(6), unit(9), unit(P)}, {1, 2}},
        {"data partitions", {unit(2), unit(3), unit(4), unit(2), unit(3), unit(4)}, {3, 3}},
        {"partition B with first bit set stays", {unit(2), unit(3, true), unit(4, true)}, {3}},
    };
    for (const GroupCase &c : cases) {
        std::vector<std::vector<Nal>> aus = assemble(c.units);
        std::vector<size_t> sizes;
        size_t total = 0;
        for (const auto &au : aus) {
            sizes.push_back(au.size());
            total += au.size();
        }
        EXPECT_EQ(sizes, c.sizes) << c.name;
        // An assertion rather than an expectation, because the loop below indexes c.units with a
        // running counter and would read past its end if the assembler had produced extra units.
        ASSERT_EQ(total, c.units.size()) << c.name;
        // Order and content survive the grouping.
        size_t k = 0;
        for (const auto &au : aus) {
            for (const Nal &n : au) EXPECT_EQ(n.bytes, c.units[k++].bytes) << c.name;
        }
    }
}

// With nothing added, finish() must report no group, or assemble() would append an empty access
// unit.
TEST(AccessUnits, EmptyStreamHasNone) {
    h264::AccessUnitAssembler a;
    std::vector<Nal> done;
    EXPECT_FALSE(a.finish(done));
}

// ---- Annex B -------------------------------------------------------------

struct SplitCase {
    const char *name;
    Bytes stream;
    std::vector<Bytes> units;
    // Bytes before the first start code. The zeros of the start code itself do not count:
    // ffee00000001419a has 2, not 3. Without a start code the whole stream counts.
    size_t garbage;
};

// Feeds the stream in pieces and drains the splitter after each push. The splitter belongs to the
// caller, who asks it about garbage and start codes afterwards.
std::vector<Bytes> splitInChunks(const Bytes &s, size_t chunk, h264::AnnexBSplitter &sp) {
    std::vector<Bytes> out;
    Nal n;
    for (size_t pos = 0; pos < s.size(); pos += chunk) {
        sp.push(s.data() + pos, std::min(chunk, s.size() - pos));
        while (sp.pop(n)) out.push_back(n.bytes);
    }
    // The last unit has no start code after it to mark its end, so finish() must come before the
    // final round of pop().
    sp.finish();
    while (sp.pop(n)) out.push_back(n.bytes);
    return out;
}

TEST(AnnexB, SplitsAtStartCodesInChunksOfAnySize) {
    const SplitCase cases[] = {
        {"three- and four-byte start codes", hex("0000000167aa000001689900000165b0b1"),
         {hex("67aa"), hex("6899"), hex("65b0b1")}, 0},
        {"leading zero bytes", hex("000000000000016742"), {hex("6742")}, 0},
        {"trailing zeros belong to the stream", hex("00000165aa000000000000000141bb0000"),
         {hex("65aa"), hex("41bb")}, 0},
        {"emulation prevention and cabac_zero_word kept", hex("00000165000003010000030000000001419a"),
         {hex("6500000301000003"), hex("419a")}, 0},
        {"empty unit between start codes", hex("000001000001000001419a"), {hex("419a")}, 0},
        {"garbage before the first start code", hex("ffee00000001419a"), {hex("419a")}, 2},
        {"no start code at all", hex("12345678"), {}, 4},
        {"last unit ends with the stream", hex("00000106050401020304"), {hex("06050401020304")}, 0},
    };
    for (const SplitCase &c : cases) {
        // One-byte chunks cut every start code apart, and the odd sizes shift the cuts along the
        // stream; the last size pushes everything at once. The result must not depend on where the
        // cuts fall.
        for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(7), c.stream.size()}) {
            h264::AnnexBSplitter sp;
            std::vector<Bytes> got = splitInChunks(c.stream, chunk, sp);
            EXPECT_EQ(got, c.units) << c.name << ", chunks of " << chunk;
            EXPECT_EQ(sp.leadingGarbage(), c.garbage) << c.name << ", chunks of " << chunk;
            // A case has a start code if it yields units or has no garbage. Only the stream
            // without one has neither: no units, and 4 bytes of garbage.
            EXPECT_EQ(sp.sawStartCode(), !c.units.empty() || c.garbage == 0) << c.name;
        }
        // The quick check wants a start code at the very beginning, leading zeros allowed. The
        // stream that opens with ffee fails it although the splitter still finds a unit there.
        EXPECT_EQ(h264::looksLikeAnnexB(c.stream.data(), c.stream.size()), c.garbage == 0) << c.name;
    }
}

TEST(AnnexB, LargeUnitsAcrossChunkBoundaries) {
    // Units far larger than a chunk, with start codes falling on every
    // position of a chunk boundary.
    Bytes s;
    std::vector<Bytes> want;
    // Seed of a small linear congruential generator. Unsigned arithmetic wraps modulo 2^32, so
    // each run builds the same bytes and a failure can be repeated.
    uint32_t x = 12345;
    for (int u = 0; u < 9; ++u) {
        s.insert(s.end(), {0, 0, 0, 1});
        Bytes b;
        // Header bytes alternate between 0x41 and 0x45, that is types 1 and 5.
        b.push_back(static_cast<uint8_t>(0x41 + u % 2 * 4));
        for (int i = 0; i < 5000 + u * 333; ++i) {
            x = x * 1103515245u + 12345u;
            uint8_t v = static_cast<uint8_t>(x >> 24);
            // keep the unit free of start-code-like runs, as a real one is
            if (b.size() >= 2 && b[b.size() - 1] == 0 && b[b.size() - 2] == 0 && v <= 3) v = 0x80;
            b.push_back(v);
        }
        // Zeros at the end of a unit are taken as padding of the stream, so a unit ending in 0
        // would come back shorter than the one stored in want.
        if (b.back() == 0) b.back() = 0x80;
        s.insert(s.end(), b.begin(), b.end());
        want.push_back(b);
    }
    // The nine units and their four-byte start codes make 57033 bytes, so the largest chunk takes
    // the whole stream in one push, while the other two cut it many times at different offsets.
    for (size_t chunk : {size_t(4093), size_t(4096), size_t(65536)}) {
        h264::AnnexBSplitter sp;
        EXPECT_EQ(splitInChunks(s, chunk, sp), want) << "chunks of " << chunk;
    }
}

// ---- Sequence parameter sets ---------------------------------------------
// Quillon's reader (tests/pipeline/codecsyntax_test.cpp) reads the fields;
// here, what the host makes of them.

Bytes spsWith(void (*change)(nalwriter::Sps &)) {
    nalwriter::Sps s;
    change(s);
    std::vector<unsigned char> unit = nalwriter::unit(s);
    return Bytes(unit.begin(), unit.end());
}

TEST(Sps, TheHostTakesQuillonsReading) {
    h264::SpsInfo s;
    // 640 by 368 is 40 by 23 macroblocks; cropping takes the display height down to 360. H.264
    // states the level times ten, so 30 is level 3.
    ASSERT_TRUE(h264::parseSps(hex("6764001eacd940a02ff97011000003000100000300320f162d96"), s));
    EXPECT_EQ(s.codec, 4);
    EXPECT_EQ(s.profile, 100);
    EXPECT_EQ(s.level, 30);
    EXPECT_EQ(s.codedWidth, 640);
    EXPECT_EQ(s.codedHeight, 368);
    EXPECT_EQ(s.displayHeight(), 360);
    // Asserted first because the next line divides by it, and an integer division by zero would
    // end the whole test program.
    ASSERT_GT(s.numUnitsInTick, 0u);
    EXPECT_EQ(s.timeScale / (s.ticksPerFrame * s.numUnitsInTick), 25u);

    h264::SpsInfo h;
    // The HEVC reader fills the same SpsInfo type, and codec tells the two apart. HEVC states the
    // level times thirty, so 60 is level 2. The frame rate formula is the same as above, since
    // ticksPerFrame carries any difference in how ticks are counted.
    ASSERT_TRUE(hevc::parseSps(hex("42010101600000030090000003000003003ca00d880f1c9e5959a4932bc05a020000030002000003003210"),
                               h));
    EXPECT_EQ(h.codec, 8);
    EXPECT_EQ(h.profile, 1);
    EXPECT_EQ(h.level, 60);
    EXPECT_EQ(h.codedWidth, 432);
    EXPECT_EQ(h.displayWidth(), 426);
    EXPECT_EQ(h.displayHeight(), 240);
    ASSERT_GT(h.numUnitsInTick, 0u);
    EXPECT_EQ(h.timeScale / (h.ticksPerFrame * h.numUnitsInTick), 25u);
}

// What Quillon's reader reads but finds not well formed, and sides beyond
// 1024 macroblocks, the host takes as unreadable.
TEST(Sps, RefusesWhatItCannotShow) {
    using S = nalwriter::Sps;
    // The cases come in pairs around the limit: 1024 macroblocks are 16384 samples and pass, 1025
    // are 16400 and fail. With frameMbsOnly off, a map unit covers two macroblock rows of the
    // frame, so the limit applies to the height of a field. A log2MaxFrameNumMinus4 of 13 means 17
    // bits, where the standard stops at 16.
    struct {
        const char *name;
        Bytes nal;
        bool hevc, usable;
    } cases[] = {
        {"1024 macroblocks wide", spsWith([](S &s) { s.widthMinus1 = 1023; }), false, true},
        {"1025 macroblocks wide", spsWith([](S &s) { s.widthMinus1 = 1024; }), false, false},
        {"fields of 1024 map units", spsWith([](S &s) { s.mapUnitsMinus1 = 1023, s.frameMbsOnly = false; }), false,
         true},
        {"fields of 1025 map units", spsWith([](S &s) { s.mapUnitsMinus1 = 1024, s.frameMbsOnly = false; }), false,
         false},
        {"cropped to nothing", spsWith([](S &s) { s.crop = true, s.cropBottom = 144; }), false, false},
        {"frame_num of 17 bits", spsWith([](S &s) { s.log2MaxFrameNumMinus4 = 13; }), false, false},
        // libx265's, cut inside the coding tools before its VUI.
        {"HEVC cut before its VUI", hex("42010101600000030090000003000003003ca00d880f1c9e5959"), true, false},
    };
    for (const auto &c : cases) {
        h264::SpsInfo s;
        EXPECT_EQ(c.usable, c.hevc ? hevc::parseSps(c.nal, s) : h264::parseSps(c.nal, s)) << c.name;
    }
}

// ---- Packagings ----------------------------------------------------------

TEST(Packaging, LengthPrefixRoundTripsForEveryWidth) {
    std::vector<Nal> units = {unit(7), unit(8), unit(5)};
    // 70000 does not fit in 16 bits, so this unit needs more than the two low bytes of its length
    // prefix.
    Nal big;
    big.bytes.assign(70000, 0x5a);
    big.bytes[0] = 0x65;
    units.push_back(big);
    Bytes p = h264::lengthPrefixed(units);
    // Four prefixes of 4 bytes, three units of 4 bytes and the big one: 70028 in all.
    ASSERT_EQ(p.size(), 4 * 4 + 3 * 4 + 70000u);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 8), hex("0000000467884211"));
    std::vector<Nal> back;
    std::string why;
    ASSERT_TRUE(h264::splitLengthPrefixed(p.data(), p.size(), 4, back, why)) << why;
    ASSERT_EQ(back.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(back[i].bytes, units[i].bytes);

    // 1- and 2-byte prefixes, as an avcC record may declare.
    for (int width : {1, 2}) {
        // The packet is built by hand, as lengthPrefixed() above writes 4-byte lengths. Both units
        // are 4 bytes long, so the high byte of a 2-byte length is 0. back still holds earlier
        // units here, and the size check below shows that a split replaces them.
        Bytes q;
        for (const Nal &n : {unit(6), unit(1)}) {
            if (width == 2) q.push_back(0);
            q.push_back(static_cast<uint8_t>(n.bytes.size()));
            q.insert(q.end(), n.bytes.begin(), n.bytes.end());
        }
        ASSERT_TRUE(h264::splitLengthPrefixed(q.data(), q.size(), width, back, why)) << why;
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[1].bytes, unit(1).bytes);
    }
}

// A length must fit in what is left of the packet: 0000000a announces 10 bytes where 2 follow. In
// the second case a good first unit leaves 3 bytes, too few for the next 4-byte length. Each
// refusal must also give a reason.
TEST(Packaging, RefusesLengthsThatRunPastThePacket) {
    struct {
        const char *name;
        Bytes packet;
        int width;
    } cases[] = {
        {"length past the end", hex("0000000a6588"), 4},
        {"cut inside a length", hex("000000026588000001"), 4},
        {"two-byte length past the end", hex("00056588"), 2},
        {"width 3 is no avcC width but 5 is none at all", hex("00"), 5},
    };
    for (const auto &c : cases) {
        std::vector<Nal> out;
        std::string why;
        EXPECT_FALSE(h264::splitLengthPrefixed(c.packet.data(), c.packet.size(), c.width, out, why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

// Writes an avcC record: version 1, profile, compatibility and level, then the length size less
// one in the low two bits, so 4 gives 0xff. The SPS count has only the low five bits of its byte,
// which limits it to 31, while the PPS count has a whole byte. Each set follows a 16-bit
// big-endian length.
Bytes avcC(int lengthSize, const std::vector<Bytes> &sps, const std::vector<Bytes> &pps) {
    Bytes r = {1, 0x64, 0, 0x1e, static_cast<uint8_t>(0xfc | (lengthSize - 1)),
               static_cast<uint8_t>(0xe0 | sps.size())};
    for (const Bytes &s : sps) {
        r.push_back(static_cast<uint8_t>(s.size() >> 8));
        r.push_back(static_cast<uint8_t>(s.size()));
        r.insert(r.end(), s.begin(), s.end());
    }
    r.push_back(static_cast<uint8_t>(pps.size()));
    for (const Bytes &p : pps) {
        r.push_back(static_cast<uint8_t>(p.size() >> 8));
        r.push_back(static_cast<uint8_t>(p.size()));
        r.insert(r.end(), p.begin(), p.end());
    }
    return r;
}

TEST(Packaging, AvcConfigGivesParameterSetsAndLengthSize) {
    const Bytes sps = hex("6764001eacd940a02ff97011000003000100000300320f162d96");
    const Bytes pps1 = hex("68ebe3cb22c0"), pps2 = hex("6853e3cb22c0");
    for (int ls : {1, 2, 4}) {
        Bytes rec = avcC(ls, {sps}, {pps1, pps2});
        rec.insert(rec.end(), {0xfd, 0xf8, 0xf8, 0});  // high-profile trailer, ignored
        h264::AvcConfig c;
        std::string why;
        ASSERT_TRUE(h264::parseAvcConfig(rec.data(), rec.size(), c, why)) << why;
        EXPECT_EQ(c.lengthSize, ls);
        ASSERT_EQ(c.sps.size(), 1u);
        EXPECT_EQ(c.sps[0], sps);
        ASSERT_EQ(c.pps.size(), 2u);
        EXPECT_EQ(c.pps[1], pps2);
    }
}

// Each bad record is a small departure from a good one, so that one rule at a time is broken.
// Offsets count from the record's start: version at 0, SPS length at 6 and 7, SPS from 8. With a
// 6-byte SPS, keeping 8 + 6 = 14 bytes ends the record right before the PPS count.
TEST(Packaging, AvcConfigRefusesMalformedRecords) {
    const Bytes sps = hex("6764001eacd9");
    const Bytes pps = hex("68ebe3cb22c0");
    Bytes good = avcC(4, {sps}, {pps});
    Bytes version2 = good;
    version2[0] = 2;
    Bytes swapped = avcC(4, {pps}, {sps});
    Bytes threeByte = avcC(3, {sps}, {pps});
    Bytes longSps = good;
    longSps[7] = 0x40;  // SPS length 64, past the record
    struct {
        const char *name;
        Bytes rec;
    } cases[] = {
        {"short", Bytes(good.begin(), good.begin() + 6)},
        {"version 2", version2},
        {"PPS among the SPS", swapped},
        {"3-byte lengths", threeByte},
        {"SPS past the end", longSps},
        {"cut before the PPS count", Bytes(good.begin(), good.begin() + 8 + static_cast<long>(sps.size()))},
    };
    for (const auto &c : cases) {
        h264::AvcConfig cfg;
        std::string why;
        EXPECT_FALSE(h264::parseAvcConfig(c.rec.data(), c.rec.size(), cfg, why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

// offer() returns true for a parameter set and false for another unit, here a slice. complete()
// needs both an SPS and a PPS, in whichever order they come.
TEST(Packaging, ParameterSetsInStartCodeFormOnceEach) {
    const Bytes sps0 = hex("6764001eacd940a02ff97011000003000100000300320f162d96");
    const Bytes pps0 = hex("68ebe3cb22c0");   // id 0 (first bit 1)
    const Bytes pps1 = hex("684be3cb22c0");   // id 1 (010)
    const Bytes pps0b = hex("68eeeeeeeeee");  // id 0 again, other content
    h264::ParameterSets ps;
    EXPECT_FALSE(ps.complete());
    EXPECT_FALSE(ps.offer(unit(5)));
    EXPECT_TRUE(ps.offer(Nal{pps0}));
    EXPECT_FALSE(ps.complete());
    EXPECT_TRUE(ps.offer(Nal{sps0}));
    EXPECT_TRUE(ps.complete());
    ps.offer(Nal{sps0});  // a repeat changes nothing
    ps.offer(Nal{pps1});
    ps.offer(Nal{pps0b});  // replaces pps0 in its place
    // The SPS leads although a PPS was offered first, because a PPS refers to an SPS. The repeated
    // SPS appears once, and pps0b stands where pps0 was, ahead of pps1.
    Bytes want;
    for (const Bytes *b : {&sps0, &pps0b, &pps1}) {
        want.insert(want.end(), {0, 0, 0, 1});
        want.insert(want.end(), b->begin(), b->end());
    }
    EXPECT_EQ(ps.startCodeForm(), want);
}

#if defined(QUILLON_DECODE_AVFORMAT)
// Our grouping against libavformat's own H.264 parser, on the bundled sample:
// the same access units with the same units in each.
TEST(AnnexB, AgreesWithLibavformatOnTheSample) {
    const char *src = getenv("QUILLON_SOURCE_DIR");
    // Must come before the path is built, since constructing a std::string from a null pointer is
    // undefined.
    ASSERT_NE(src, nullptr);
    std::string path = std::string(src) + "/samples/mandelbrot-640x360.h264";

    std::vector<std::vector<Bytes>> theirs;
    AVFormatContext *fmt = nullptr;
    // Naming the format skips probing and selects the raw H.264 demuxer, whose packets are access
    // units put together by the library's parser.
    ASSERT_EQ(avformat_open_input(&fmt, path.c_str(), av_find_input_format("h264"), nullptr), 0) << path;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        std::vector<Bytes> units;
        // The packets are still in start-code form, so they are split the same way as ours. The
        // bytes are copied out before av_packet_unref() releases the packet's data.
        for (const Nal &n : h264::splitAnnexB(pkt->data, static_cast<size_t>(pkt->size))) units.push_back(n.bytes);
        theirs.push_back(units);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);

    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    h264::AnnexBSplitter sp;
    h264::AccessUnitAssembler as;
    std::vector<std::vector<Bytes>> ours;
    std::vector<Nal> done;
    // Captures by reference, so each call copies whatever done holds at that moment; done is
    // refilled for the next access unit.
    auto keep = [&]() {
        std::vector<Bytes> units;
        for (const Nal &n : done) units.push_back(n.bytes);
        ours.push_back(units);
    };
    uint8_t buf[8192];
    size_t n;
    Nal nal;
    // Reads in blocks that ignore unit boundaries, so splitter and assembler both carry state from
    // one block to the next.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        sp.push(buf, n);
        while (sp.pop(nal)) {
            if (as.add(std::move(nal), done)) keep();
        }
    }
    fclose(f);
    // Two stages are flushed in order: the splitter first, since its last unit may still close an
    // access unit, then the assembler for the final group.
    sp.finish();
    while (sp.pop(nal)) {
        if (as.add(std::move(nal), done)) keep();
    }
    if (as.finish(done)) keep();

    // Keeps the comparison from passing on nothing, as it would if both sides came out empty.
    ASSERT_GT(theirs.size(), 10u);
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i]) << "access unit " << i;
}
#endif

}  // namespace
