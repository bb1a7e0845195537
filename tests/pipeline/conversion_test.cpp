// The host hands length-prefixed access units; the parser wants start codes,
// every unit of the packet, and the stored parameter sets in front of every
// IDR picture and of the stream's first picture.
#include "videostream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

// A NAL unit of the given type with a few payload bytes.
Bytes unit(int type, size_t payload, unsigned char fill) {
    Bytes b(1 + payload, fill);
    b[0] = (unsigned char)(0x60 | type);
    return b;
}
Bytes prefixed(const Bytes &u) {
    Bytes b = {0, (unsigned char)(u.size() >> 16), (unsigned char)(u.size() >> 8), (unsigned char)u.size()};
    b.insert(b.end(), u.begin(), u.end());
    return b;
}
Bytes startCoded(const Bytes &u) {
    Bytes b = {0, 0, 0, 1};
    b.insert(b.end(), u.begin(), u.end());
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

const Bytes kSps = unit(7, 9, 0x42), kPps = unit(8, 3, 0xce);
const Bytes kHeader = cat({startCoded(kSps), startCoded(kPps)});
const Bytes kIdr = unit(5, 40, 0x88), kIdr2 = unit(5, 300, 0x89);
const Bytes kSlice = unit(1, 33, 0x9a), kSlice2 = unit(1, 70000, 0x9b);
const Bytes kSei = unit(6, 12, 0x05), kAud = unit(9, 1, 0xf0);

Bytes convert(const Bytes &packet, bool firstPicture = false, const Bytes &header = kHeader,
              const codec::Syntax &syntax = codec::h264()) {
    Bytes out(packet.size() + header.size() + 1, 0xee);
    int n = VideoStream::convertPacket(packet.data(), (int)packet.size(), header.data(), (int)header.size(),
                                       out.data(), firstPicture, syntax);
    EXPECT_GE(n, 0);
    EXPECT_LE((size_t)n, packet.size() + header.size());
    // Nothing past the valid bytes is written.
    for (size_t i = (size_t)n; i < out.size(); ++i) EXPECT_EQ(0xee, out[i]) << "byte " << i;
    out.resize((size_t)n);
    return out;
}

struct Case {
    const char *name;
    Bytes packet;
    Bytes expected;
    bool firstPicture = false;  // the stream's first picture
};

TEST(PacketConversion, Table) {
    Bytes truncatedTail = prefixed(kIdr);
    truncatedTail.resize(truncatedTail.size() - 5);  // the unit claims 5 bytes more than there are
    Bytes badPrefix = prefixed(kSlice);
    badPrefix[0] = 0x01;
    Bytes hugeSei = prefixed(kSei);
    hugeSei[1] = 0xff;  // skipping it would leave the packet
    Bytes threeSpare = {0, 0, 7};

    Bytes idrThenHuge = cat({prefixed(kIdr), hugeSei});
    // The claimed length is lost with the prefix; the walk stops behind it.
    Bytes idrThenHugeOut = cat({kHeader, startCoded(kIdr), startCoded(kSei)});

    Bytes truncatedOut = cat({kHeader, startCoded(kIdr)});
    truncatedOut.resize(truncatedOut.size() - 5);

    // A unit that claims more than the packet holds ends the rewriting: what
    // follows it stays as it came, inside the broken unit.
    Bytes hugeThenIdr = cat({hugeSei, prefixed(kIdr)});
    Bytes hugeThenIdrOut = hugeThenIdr;
    hugeThenIdrOut[1] = 0;
    hugeThenIdrOut[2] = 0;
    hugeThenIdrOut[3] = 1;

    // A new PPS in a P picture (its id may be one the header never had).
    const Bytes kPps2 = unit(8, 4, 0xcf);

    std::vector<Case> cases = {
        {"IDR first", prefixed(kIdr), cat({kHeader, startCoded(kIdr)})},
        {"in-band parameter sets and SEI before IDR slices: the header goes behind the delimiter",
         cat({prefixed(kAud), prefixed(kSps), prefixed(kPps), prefixed(kSei), prefixed(kIdr), prefixed(kIdr2)}),
         cat({startCoded(kAud), kHeader, startCoded(kSps), startCoded(kPps), startCoded(kSei), startCoded(kIdr),
              startCoded(kIdr2)})},
        {"SEI then non-IDR", cat({prefixed(kSei), prefixed(kSlice)}), cat({startCoded(kSei), startCoded(kSlice)})},
        {"a new PPS in a non-IDR picture reaches the parser", cat({prefixed(kAud), prefixed(kPps2), prefixed(kSlice)}),
         cat({startCoded(kAud), startCoded(kPps2), startCoded(kSlice)})},
        {"several non-IDR slices, one over 64 KiB", cat({prefixed(kAud), prefixed(kSlice), prefixed(kSlice2)}),
         cat({startCoded(kAud), startCoded(kSlice), startCoded(kSlice2)})},
        {"the stream's first picture, not an IDR one: header in front", cat({prefixed(kSei), prefixed(kSlice)}),
         cat({kHeader, startCoded(kSei), startCoded(kSlice)}), true},
        {"the stream's first picture with a delimiter and its own sets",
         cat({prefixed(kAud), prefixed(kSps), prefixed(kPps), prefixed(kSei), prefixed(kSlice)}),
         cat({startCoded(kAud), kHeader, startCoded(kSps), startCoded(kPps), startCoded(kSei), startCoded(kSlice)}),
         true},
        {"no slice", cat({prefixed(kSei), prefixed(kAud)}), cat({kHeader, startCoded(kSei), startCoded(kAud)})},
        {"empty packet", Bytes(), kHeader},
        {"first prefix malformed", badPrefix, cat({kHeader, badPrefix})},
        {"skipped unit runs past the packet", hugeThenIdr, cat({kHeader, hugeThenIdrOut})},
        {"last unit runs past the packet", truncatedTail, truncatedOut},
        {"unit after the slice runs past the packet", idrThenHuge, idrThenHugeOut},
        {"bytes too few for a prefix", cat({prefixed(kSlice), threeSpare}), cat({startCoded(kSlice), threeSpare})},
        {"malformed prefix after the slice", cat({prefixed(kIdr), badPrefix}),
         cat({kHeader, startCoded(kIdr), badPrefix})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out = convert(c.packet, c.firstPicture);
        EXPECT_EQ(c.expected.size(), out.size());
        EXPECT_TRUE(out == c.expected);
    }
}

// An HEVC unit of the given type: two header bytes, then a payload.
Bytes hevcUnit(int type, size_t payload, unsigned char fill) {
    Bytes b(2 + payload, fill);
    b[0] = (unsigned char)(type << 1);
    b[1] = 1;
    return b;
}

TEST(PacketConversion, HevcUnits) {
    const Bytes vps = hevcUnit(32, 20, 0x0c), sps = hevcUnit(33, 40, 0x42), pps = hevcUnit(34, 5, 0xc1);
    const Bytes header = cat({startCoded(vps), startCoded(sps), startCoded(pps)});
    const Bytes aud = hevcUnit(35, 1, 0x50), sei = hevcUnit(39, 10, 0x05), eos = hevcUnit(36, 0, 0);
    const Bytes trail = hevcUnit(1, 60, 0xa8), cra = hevcUnit(21, 80, 0xaf), idr = hevcUnit(19, 70, 0xa9);
    const Bytes bla = hevcUnit(16, 30, 0xad), rasl = hevcUnit(8, 30, 0xa7);
    std::vector<Case> cases = {
        {"IDR: the stored sets in front", prefixed(idr), cat({header, startCoded(idr)})},
        {"CRA behind a delimiter and its own sets: the header behind the delimiter",
         cat({prefixed(aud), prefixed(vps), prefixed(sps), prefixed(pps), prefixed(cra)}),
         cat({startCoded(aud), header, startCoded(vps), startCoded(sps), startCoded(pps), startCoded(cra)})},
        {"BLA", cat({prefixed(sei), prefixed(bla)}), cat({header, startCoded(sei), startCoded(bla)})},
        {"a trailing picture, every unit kept", cat({prefixed(aud), prefixed(sei), prefixed(trail)}),
         cat({startCoded(aud), startCoded(sei), startCoded(trail)})},
        {"a leading picture", prefixed(rasl), startCoded(rasl)},
        {"an end of sequence after the picture", cat({prefixed(trail), prefixed(eos)}),
         cat({startCoded(trail), startCoded(eos)})},
        {"the stream's first picture, a trailing one", cat({prefixed(sei), prefixed(trail)}),
         cat({header, startCoded(sei), startCoded(trail)}), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out = convert(c.packet, c.firstPicture, header, codec::hevc());
        EXPECT_TRUE(out == c.expected);
    }
}

TEST(PacketConversion, FewerThanFiveBytesEndTheScanWithoutASlice) {
    // Four bytes: a prefix with no unit type behind it.
    Bytes packet = {0, 0, 0, 0};
    Bytes out = convert(packet);
    EXPECT_TRUE(out == cat({kHeader, Bytes{0, 0, 0, 1}}));
}

}  // namespace
