// Opening the sample host's input: what a file must hold to be decoded, and
// the failure each kind of unusable file gets.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "input.h"

using h264::Bytes;
using h264::Nal;

namespace {

// Takes two digits at a time, so "68eb" gives the bytes 0x68 and 0xEB. A single digit left at the
// end is dropped, and a pair that does not start with a hex digit makes std::stoi throw, which
// fails the test.
Bytes hex(const char *s) {
    Bytes b;
    for (; s[0] && s[1]; s += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
    return b;
}

const char *const kSps360 = "6764001eacd940a02ff97011000003000100000300320f162d96";  // 640x360 High, 25 fps
// This SPS and the next are meant to be read successfully and then refused for their sample
// format, unlike the cut-off one in the table of unusable files.
const char *const kSps422 = "677a000cbcd941419f8dc044000003000400000300c83c50a658";
const char *const kSps10bit = "676e000da6cd94141fb011000003000100000300320f142996";
const char *const kPps = "68ebe3cb22c0";
// libx265: 426x240 (coded 432x240) Main, and 352x288 Main10.
const char *const kHevcVps = "40010c01ffff01600000030090000003000003003c959809";
const char *const kHevcSps = "42010101600000030090000003000003003ca00d880f1c9e5959a4932bc05a020000030002000003003210";
const char *const kHevcSpsMain10 =
    "42010102200000030090000003000003003ca00b080484d96566924caf016808000003000800000300c840";
const char *const kHevcPps = "4401c172b46240";

// Puts a four-byte start code before each unit, so the result is 4 bytes per unit longer than the
// units together. The size limit on parameter sets is tested with these 4 bytes counted in.
Bytes annexB(const std::vector<Bytes> &units) {
    Bytes s;
    for (const Bytes &u : units) {
        s.insert(s.end(), {0, 0, 0, 1});
        s.insert(s.end(), u.begin(), u.end());
    }
    return s;
}

// A file in the test's working folder, removed again at the end of the test.
class TempFile {
public:
    // A failed fopen is only recorded, since a constructor cannot use the ASSERT macros; the test
    // then goes on and fails again when it opens the path.
    TempFile(const std::string &name, const Bytes &content) : path_("input_test_" + name) {
        FILE *f = fopen(path_.c_str(), "wb");
        EXPECT_NE(f, nullptr) << path_;
        if (f) {
            // The data pointer of an empty vector may be null, so the write is skipped. The file
            // still exists with length zero, which the "empty" case needs.
            if (!content.empty()) fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
    }
    ~TempFile() { remove(path_.c_str()); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

TEST(Input, AnnexBStreamBecomesLengthPrefixedAccessUnits) {
    const Bytes sps = hex(kSps360), pps = hex(kPps);
    // The low five bits of the first byte give the unit type: 0x41 is a non-IDR slice, 0x65 an IDR
    // slice, 0x06 an SEI. In the slices the next byte starts with a 1 bit, which codes first
    // macroblock 0, so each slice begins a new picture.
    const Bytes lead = hex("419a0011"), sei = hex("0605ff80"), idr = hex("65888400aa"), p1 = hex("419a2233"),
                p2 = hex("419a4455");
    TempFile f("good.h264", annexB({lead, sps, pps, sei, idr, p1, p2}));
    input::Error err;
    std::unique_ptr<input::Source> src = input::open(f.path(), err);
    ASSERT_TRUE(src) << err.message;
    const input::StreamInfo &info = src->info();
    EXPECT_EQ(info.skippedAccessUnits, 1);  // the picture before the parameter sets
    EXPECT_EQ(info.sps.codedWidth, 640);
    // Coded height counts whole 16-row macroblocks: 23 x 16 = 368, of which the crop leaves 360 to
    // show.
    EXPECT_EQ(info.sps.codedHeight, 368);
    EXPECT_EQ(info.sps.displayHeight(), 360);
    EXPECT_EQ(info.fpsNum, 25);
    EXPECT_EQ(info.fpsDen, 1);
    // The sequence header keeps its start codes, while the packets below carry length prefixes
    // instead.
    EXPECT_EQ(info.sequenceHeader, annexB({sps, pps}));

    std::vector<Bytes> packets;
    Bytes pkt;
    while (src->next(pkt)) packets.push_back(pkt);
    // next() returns false both at the end and on a failure; only the error kind tells the two
    // apart.
    EXPECT_EQ(src->error().kind, input::Failure::None);
    ASSERT_EQ(packets.size(), 3u);
    // Parameter sets and SEI belong to the picture that follows them, so four units make up the
    // first packet.
    EXPECT_EQ(packets[0], h264::lengthPrefixed({Nal{sps}, Nal{pps}, Nal{sei}, Nal{idr}}));
    EXPECT_EQ(packets[1], h264::lengthPrefixed({Nal{p1}}));
    EXPECT_EQ(packets[2], h264::lengthPrefixed({Nal{p2}}));
    EXPECT_DOUBLE_EQ(src->progress(), 1.0);
}

TEST(Input, HevcStreamsBecomeLengthPrefixedAccessUnits) {
    const Bytes vps = hex(kHevcVps), sps = hex(kHevcSps), pps = hex(kHevcPps);
    // An HEVC unit type is the first byte shifted right by one, without the top bit: 0x46 is 35
    // (delimiter), 0x28 is 20 (IDR), 0x02 is 1 (trailing picture), 0x50 is 40 (suffix SEI), 0x48
    // is 36 (end of sequence). The top bit of the third byte marks a picture's first slice
    // segment: set in 0xD0, clear in 0x60, so trailSecond continues the picture of trail.
    const Bytes aud = hex("460150"), idr = hex("2801af1d42"), trail = hex("0201d0aa"), trailSecond = hex("020160bb"),
                suffix = hex("500105ff80"), eos = hex("4801");
    // The last trail has no delimiter before it, so its first-segment bit alone must open the
    // third access unit.
    const std::vector<Bytes> units = {aud, vps, sps, pps, idr, aud, trail, trailSecond, suffix, trail, eos};
    // By its name, and by its first unit alone.
    for (const char *name : {"good.h265", "good.hevc", "good.bin"}) {
        SCOPED_TRACE(name);
        TempFile f(name, annexB(units));
        input::Error err;
        std::unique_ptr<input::Source> src = input::open(f.path(), err);
        ASSERT_TRUE(src) << err.message;
        const input::StreamInfo &info = src->info();
        EXPECT_EQ(info.format, "HEVC elementary stream");
        EXPECT_EQ(info.sps.codec, 8);
        EXPECT_EQ(info.sps.codedWidth, 432);
        EXPECT_EQ(info.sps.codedHeight, 240);
        EXPECT_EQ(info.sps.displayWidth(), 426);
        EXPECT_EQ(info.sps.displayHeight(), 240);
        EXPECT_EQ(info.sequenceHeader, annexB({vps, sps, pps}));

        std::vector<Bytes> packets;
        Bytes pkt;
        while (src->next(pkt)) packets.push_back(pkt);
        EXPECT_EQ(src->error().kind, input::Failure::None);
        // A picture's later slice segment and its suffix SEI stay with it;
        // the end of sequence ends the last access unit.
        ASSERT_EQ(packets.size(), 3u);
        auto prefixed = [](const std::vector<Bytes> &au) {
            std::vector<Nal> nals;
            for (const Bytes &b : au) nals.push_back(Nal{b, true});
            return h264::lengthPrefixed(nals);
        };
        EXPECT_EQ(packets[0], prefixed({aud, vps, sps, pps, idr}));
        EXPECT_EQ(packets[1], prefixed({aud, trail, trailSecond, suffix}));
        EXPECT_EQ(packets[2], prefixed({trail, eos}));
    }
}

TEST(Input, UnusableFilesFailWithTheirReason) {
    const Bytes sps = hex(kSps360), pps = hex(kPps), idr = hex("65888400aa");
    // With the 26-byte SPS and two start codes this comes to 4 + 26 + 4 + 1100 = 1134 bytes, past
    // the limit of 1024.
    Bytes bigPps = hex("6880");
    bigPps.resize(1100, 0x55);
    // NotH264 also covers streams that are well-formed but in a format the host does not take,
    // such as 4:2:2 or 10 bits; NoParameterSets is for sets that are absent, unreadable or too
    // large. In the "forbidden bit" case 0xE7 is 1110 0111 in binary, and its top bit must be 0 in
    // a unit header.
    struct {
        const char *name;
        Bytes content;
        input::Failure kind;
        const char *says;  // part of the message
    } cases[] = {
        {"empty", {}, input::Failure::NotH264, "empty"},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, input::Failure::NotH264, ""},
        {"HEVC with an SPS cut short", annexB({hex("40010c01ffff"), hex("420101"), hex("4401c0")}),
         input::Failure::NoParameterSets, "SPS"},
        {"HEVC Main10", annexB({hex(kHevcVps), hex(kHevcSpsMain10), hex(kHevcPps), hex("2801af1d42")}),
         input::Failure::NotH264, "HEVC 4:2:0 at 10 bits"},
        {"forbidden bit", annexB({hex("e7aa"), sps}), input::Failure::NotH264, "0xE7"},
        {"no parameter sets", annexB({idr, hex("419a")}), input::Failure::NoParameterSets, "SPS and PPS"},
        {"SPS without PPS", annexB({sps, idr}), input::Failure::NoParameterSets, "SPS and PPS"},
        {"unreadable SPS", annexB({hex("67640000"), pps, idr}), input::Failure::NoParameterSets, "SPS"},
        {"4:2:2", annexB({hex(kSps422), pps, idr}), input::Failure::NotH264, "4:2:2"},
        {"10 bits", annexB({hex(kSps10bit), pps, idr}), input::Failure::NotH264, "10 bits"},
        {"parameter sets too large", annexB({sps, bigPps, idr}), input::Failure::NoParameterSets, "1024"},
    };
    for (const auto &c : cases) {
        // The case name becomes the file name and has no video extension, so the content has to
        // decide.
        TempFile f(c.name, c.content);
        input::Error err;
        EXPECT_FALSE(input::open(f.path(), err)) << c.name;
        EXPECT_EQ(err.kind, c.kind) << c.name << ": " << err.message;
        EXPECT_NE(err.message.find(c.says), std::string::npos) << c.name << ": " << err.message;
    }
}

TEST(Input, MissingFileOrFolderIsUnreadable) {
    // The second path exists but is a folder. On some systems a folder can be opened and fails
    // only when read, so both steps have to end in the same failure.
    for (const char *path : {"no-such-folder/no-such-file.h264", "."}) {
        input::Error err;
        EXPECT_FALSE(input::open(path, err)) << path;
        EXPECT_EQ(err.kind, input::Failure::Unreadable) << path;
        EXPECT_FALSE(err.message.empty()) << path;
    }
}

TEST(Input, ParameterSetsOfExactly1024BytesAreAccepted) {
    const Bytes sps = hex(kSps360);
    // 4 + sps + 4 + pps == 1024
    Bytes pps = hex("6880");
    // The SPS has 26 bytes, so the PPS grows to 1024 - 8 - 26 = 990. The filler 0x55 holds no zero
    // bytes and so cannot form a start code inside the unit.
    pps.resize(1024 - 8 - sps.size(), 0x55);
    TempFile f("edge.h264", annexB({sps, pps, hex("65888400aa")}));
    input::Error err;
    std::unique_ptr<input::Source> src = input::open(f.path(), err);
    ASSERT_TRUE(src) << err.message;
    EXPECT_EQ(src->info().sequenceHeader.size(), 1024u);
}

}  // namespace
