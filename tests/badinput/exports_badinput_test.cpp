// Bad input at the five exports: every argument a host can get wrong that is
// ours to check (a null or freed handle is the host's own duty). Each case
// gets its documented code or a safe decode, never a crash, and leaves
// nothing behind in the driver.
#include "support.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const char *const kFixture = "progressive-352x288.h264";

// ---- initialisation records ----

struct InitCase {
    const char *what;
    std::function<void(DecoderInitParams *)> change;
    int initResult;   // 1 or -48
    int decodeResult; // what decode calls then return: 1, -901 (not H.264) or -903 (no header)
    int endResult = 0; // what the calls of the end return, when not decodeResult
};

const double kNaN = nan("");

const InitCase kInitCases[] = {
    {"codec 0 (MPEG-1)", [](DecoderInitParams *p) { p->codecId = 0; }, QUILLON_E_INIT_FAILED, QUILLON_E_NOT_H264},
    {"codec 2 (MPEG-4)", [](DecoderInitParams *p) { p->codecId = 2; }, QUILLON_E_INIT_FAILED, QUILLON_E_NOT_H264},
    // HEVC initialises; its parser finds no picture in H.264 units, though
    // some of them read as HEVC slices (a non-reference slice's header byte
    // 0x01 is a TRAIL_N one's): the end says that nothing came of them.
    {"codec 8 (HEVC) with an H.264 stream", [](DecoderInitParams *p) { p->codecId = 8; }, 1, 1,
     QUILLON_E_NO_PICTURE},
    {"codec -1", [](DecoderInitParams *p) { p->codecId = -1; }, QUILLON_E_INIT_FAILED, QUILLON_E_NOT_H264},
    {"codec INT_MAX", [](DecoderInitParams *p) { p->codecId = INT_MAX; }, QUILLON_E_INIT_FAILED, QUILLON_E_NOT_H264},
    {"codec 1 (MPEG-2): initialises, never decodes", [](DecoderInitParams *p) { p->codecId = 1; }, 1,
     QUILLON_E_NOT_H264},
    {"header length 0", [](DecoderInitParams *p) { p->sequenceHeaderLength = 0; }, 1, QUILLON_E_NO_SEQUENCE_HEADER},
    // A length outside the record's 1024 bytes is refused, never clamped or
    // taken as none: the stream would start on a header the host never meant.
    {"header length -1", [](DecoderInitParams *p) { p->sequenceHeaderLength = -1; }, QUILLON_E_INIT_FAILED,
     QUILLON_E_NOT_H264},
    {"header length INT_MIN", [](DecoderInitParams *p) { p->sequenceHeaderLength = INT_MIN; }, QUILLON_E_INIT_FAILED,
     QUILLON_E_NOT_H264},
    {"header length 1024", [](DecoderInitParams *p) { p->sequenceHeaderLength = 1024; }, 1, 1},
    {"header length 1025", [](DecoderInitParams *p) { p->sequenceHeaderLength = 1025; }, QUILLON_E_INIT_FAILED,
     QUILLON_E_NOT_H264},
    {"header length 5000", [](DecoderInitParams *p) { p->sequenceHeaderLength = 5000; }, QUILLON_E_INIT_FAILED,
     QUILLON_E_NOT_H264},
    {"header length INT_MAX", [](DecoderInitParams *p) { p->sequenceHeaderLength = INT_MAX; }, QUILLON_E_INIT_FAILED,
     QUILLON_E_NOT_H264},
    {"header of garbage, no parameter sets",
     [](DecoderInitParams *p) {
         for (int i = 0; i < 1024; ++i) p->sequenceHeader[i] = (unsigned char)(i * 37 + 11);
         p->sequenceHeaderLength = 1024;
     },
     1, 1},
    {"header that is a slice",
     [](DecoderInitParams *p) {
         static const unsigned char slice[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
         memset(p->sequenceHeader, 0, sizeof p->sequenceHeader);
         memcpy(p->sequenceHeader, slice, sizeof slice);
         p->sequenceHeaderLength = (int32_t)sizeof slice;
     },
     1, 1},
    {"header of zeros", [](DecoderInitParams *p) { memset(p->sequenceHeader, 0, sizeof p->sequenceHeader); }, 1, 1},
    {"width 0", [](DecoderInitParams *p) { p->width = 0; }, 1, 1},
    {"height 0", [](DecoderInitParams *p) { p->height = 0; }, 1, 1},
    {"width and height 0", [](DecoderInitParams *p) { p->width = p->height = 0; }, 1, 1},
    {"width -352", [](DecoderInitParams *p) { p->width = -352; }, 1, 1},
    {"height -1", [](DecoderInitParams *p) { p->height = -1; }, 1, 1},
    {"width INT_MIN", [](DecoderInitParams *p) { p->width = INT_MIN; }, 1, 1},
    {"width 100000", [](DecoderInitParams *p) { p->width = 100000; }, 1, 1},
    {"height INT_MAX", [](DecoderInitParams *p) { p->height = INT_MAX; }, 1, 1},
    {"4096 x 2304", [](DecoderInitParams *p) { p->width = 4096; p->height = 2304; }, 1, 1},
    {"65536 x 65536", [](DecoderInitParams *p) { p->width = p->height = 65536; }, 1, 1},
    {"width 1, height 1", [](DecoderInitParams *p) { p->width = p->height = 1; }, 1, 1},
    {"odd size 351 x 287", [](DecoderInitParams *p) { p->width = 351; p->height = 287; }, 1, 1},
    {"smaller than the stream", [](DecoderInitParams *p) { p->width = 176; p->height = 144; }, 1, 1},
    {"larger than the stream", [](DecoderInitParams *p) { p->width = 1920; p->height = 1088; }, 1, 1},
    {"frame rate NaN", [](DecoderInitParams *p) { p->frameRate = kNaN; }, 1, 1},
    {"frame rate -25", [](DecoderInitParams *p) { p->frameRate = -25.0; }, 1, 1},
    {"frame rate 1e300", [](DecoderInitParams *p) { p->frameRate = 1e300; }, 1, 1},
    {"frame rate infinite", [](DecoderInitParams *p) { p->frameRate = HUGE_VAL; }, 1, 1},
    {"bit rate negative", [](DecoderInitParams *p) { p->bitrate = INT_MIN; }, 1, 1},
    {"reserved word set", [](DecoderInitParams *p) { p->reserved = -1; }, 1, 1},
    {"header length -5", [](DecoderInitParams *p) { p->sequenceHeaderLength = -5; }, QUILLON_E_INIT_FAILED,
     QUILLON_E_NOT_H264},
};

// A picture the host gets must be what its record says: the whole buffer
// readable (the sanitizer sees any shortfall), rows at least as wide as the
// picture.
void expectWellFormed(const DecoderOutputFrame &out, const std::string &what) {
    if (!out.data) return;
    EXPECT_EQ(0x4E563132u, out.fourcc) << what;
    EXPECT_GT(out.width, 0) << what;
    EXPECT_GT(out.height, 0) << what;
    EXPECT_GE(out.pitch, out.width) << what;
    EXPECT_EQ(out.pitch * out.height * 3 / 2, out.dataSize) << what;
    unsigned sum = 0;
    for (int32_t i = 0; i < out.dataSize; ++i) sum += out.data[i];
    EXPECT_NE(0u, sum + 1) << what;  // keeps the read
}

class InitRecord : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitRecord, DocumentedCodeOrSafeDecode) {
    const InitCase &c = GetParam();
    const hoststream::Stream &s = hoststream::fixture(kFixture);
    ASSERT_FALSE(s.accessUnits.empty());
    testdriver::configurePattern();
    SoftgpuAccounts before = testdriver::accounts();

    DecoderHandle h = apiCudaCreateDecoder();
    ASSERT_NE(nullptr, h);
    DecoderInitParams params = rel::initParams(s);
    c.change(&params);
    DecoderInitParams copy = params;
    int init = 0;
    rel::bounded("apiCudaInitDecoder", rel::kPromptly, [&] { init = apiCudaInitDecoder(h, &params); });
    EXPECT_EQ(c.initResult, init) << c.what;
    EXPECT_EQ(0, memcmp(&copy, &params, sizeof params)) << c.what << ": the host's record was written";

    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    int pictures = 0;
    for (size_t i = 0; i < s.accessUnits.size(); ++i) {
        hoststream::Bytes packet = s.accessUnits[i];
        int result = 0;
        rel::bounded("apiCudaVideoDecode", rel::kPromptly,
                     [&] { result = apiCudaVideoDecode(h, packet.data(), (int32_t)packet.size(), &out); });
        EXPECT_EQ(c.decodeResult, result) << c.what << ", packet " << i;
        expectWellFormed(out, c.what);
        pictures += out.data != nullptr;
    }
    const int endResult = c.endResult ? c.endResult : c.decodeResult;
    for (int i = 0; i < 40 && !out.endOfStream; ++i) {
        int result = 0;
        rel::bounded("apiCudaVideoDecode", rel::kPromptly, [&] { result = apiCudaVideoDecode(h, nullptr, 0, &out); });
        EXPECT_EQ(endResult, result) << c.what << ", end-of-stream call " << i;
        expectWellFormed(out, c.what);
        pictures += out.data != nullptr;
    }
    // A stream that decodes at all ends; one that cannot decode says so at
    // every call.
    if (endResult == 1 && init == 1) {
        EXPECT_EQ(1, out.endOfStream) << c.what;
    }
    if (endResult != 1) {
        EXPECT_EQ(0, pictures) << c.what;
        EXPECT_EQ(0, out.endOfStream) << c.what;
    }
    int destroyed = 0;
    rel::bounded("apiCudaDestroyDecoder", rel::kPromptly, [&] { destroyed = apiCudaDestroyDecoder(h); });
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ("", testdriver::leftBehind(before, testdriver::accounts())) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, InitRecord, ::testing::ValuesIn(kInitCases),
                         [](const ::testing::TestParamInfo<InitCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

// ---- arguments of the decode call that are refused ----

struct RefusedCase {
    const char *what;
    bool nullPacket;
    int32_t size;
    bool nullOutput;
    int code;
};

const RefusedCase kRefused[] = {
    {"null output record", false, 100, true, QUILLON_E_NO_OUTPUT},
    {"null output record at the end of the stream", true, 0, true, QUILLON_E_NO_OUTPUT},
    {"null packet, size 1", true, 1, false, QUILLON_E_NO_PACKET_DATA},
    {"null packet, size INT_MAX", true, INT_MAX, false, QUILLON_E_NO_PACKET_DATA},
    {"size -1", false, -1, false, QUILLON_E_BAD_PACKET_SIZE},
    {"size INT_MIN", false, INT_MIN, false, QUILLON_E_BAD_PACKET_SIZE},
    {"size INT_MAX", false, INT_MAX, false, QUILLON_E_BAD_PACKET_SIZE},
    {"null packet, size 100", true, 100, false, QUILLON_E_NO_PACKET_DATA},
    {"null packet, size -1: the missing packet is named first", true, -1, false, QUILLON_E_NO_PACKET_DATA},
};

TEST(DecodeArguments, RefusedCallsQueueNothingAndTheHandleGoesOn) {
    const hoststream::Stream &s = hoststream::fixture(kFixture);
    ASSERT_FALSE(s.accessUnits.empty());
    testdriver::configurePattern();
    SoftgpuAccounts before = testdriver::accounts();
    DecoderHandle h = apiCudaCreateDecoder();
    DecoderInitParams params = rel::initParams(s);
    ASSERT_EQ(1, apiCudaInitDecoder(h, &params));

    std::vector<uint64_t> pictures;
    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    // The refused calls come between real packets, before the first and
    // after the last; none of them may add, drop or reorder a picture.
    auto refuseAll = [&](size_t at) {
        for (const RefusedCase &c : kRefused) {
            unsigned char small[8] = {0, 0, 0, 4, 0x65, 1, 2, 3};
            int result = 0;
            rel::bounded("apiCudaVideoDecode", rel::kPromptly, [&] {
                result = apiCudaVideoDecode(h, c.nullPacket ? nullptr : small, c.size, c.nullOutput ? nullptr : &out);
            });
            EXPECT_EQ(c.code, result) << c.what << " before packet " << at;
        }
    };
    for (size_t i = 0; i < s.accessUnits.size(); ++i) {
        if (i % 8 == 0) refuseAll(i);
        hoststream::Bytes packet = s.accessUnits[i];
        ASSERT_EQ(1, apiCudaVideoDecode(h, packet.data(), (int32_t)packet.size(), &out));
        if (out.data && out.frameCount) pictures.push_back(hoststream::pictureHash(out));
    }
    refuseAll(s.accessUnits.size());
    for (int i = 0; i < 40 && !out.endOfStream; ++i) {
        ASSERT_EQ(1, apiCudaVideoDecode(h, nullptr, 0, &out));
        if (out.data && out.frameCount) pictures.push_back(hoststream::pictureHash(out));
    }
    EXPECT_EQ(1, out.endOfStream);
    EXPECT_EQ(s.accessUnits.size(), pictures.size());
    EXPECT_EQ("", rel::inventedPictures(s, pictures));
    EXPECT_EQ(1, apiCudaDestroyDecoder(h));
    EXPECT_EQ("", testdriver::leftBehind(before, testdriver::accounts()));
}

// ---- packets of odd shape: queued and decoded safely ----

typedef std::vector<uint8_t> Bytes;
Bytes prefixed(std::initializer_list<Bytes> units) {
    Bytes b;
    for (const Bytes &u : units) {
        uint32_t n = (uint32_t)u.size();
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back((uint8_t)(n >> shift));
        for (uint8_t byte : u) b.push_back(byte);
    }
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

struct PacketCase {
    const char *what;
    std::function<Bytes(const hoststream::Stream &)> make;
};

// The stream's own first picture, as units without their prefixes.
Bytes firstSlice(const hoststream::Stream &s) {
    const Bytes &au = s.accessUnits[0];
    size_t at = 0;
    while (at + 5 <= au.size()) {
        size_t n = ((size_t)au[at] << 24) | ((size_t)au[at + 1] << 16) | ((size_t)au[at + 2] << 8) | au[at + 3];
        if ((au[at + 4] & 0x1f) == 5) return Bytes(au.begin() + (long)at + 4, au.begin() + (long)(at + 4 + n));
        at += 4 + n;
    }
    return Bytes();
}

const PacketCase kPackets[] = {
    {"size 0 with a packet", [](const hoststream::Stream &) { return Bytes(); }},
    {"1 byte", [](const hoststream::Stream &) { return Bytes{0}; }},
    {"2 bytes", [](const hoststream::Stream &) { return Bytes{0, 0}; }},
    {"3 bytes", [](const hoststream::Stream &) { return Bytes{0, 0, 0}; }},
    {"4 bytes of a prefix alone", [](const hoststream::Stream &) { return Bytes{0, 0, 0, 9}; }},
    {"4 bytes 0xff", [](const hoststream::Stream &) { return Bytes{0xff, 0xff, 0xff, 0xff}; }},
    {"prefix past the end", [](const hoststream::Stream &) { return Bytes{0, 0xff, 0xff, 0xff, 0x65, 0x88, 0x80}; }},
    {"IDR slice whose prefix runs past the end",
     [](const hoststream::Stream &s) {
         Bytes b = prefixed({firstSlice(s)});
         b[1] = 0x7f;
         return b;
     }},
    {"second prefix past the end",
     [](const hoststream::Stream &s) { return cat({prefixed({firstSlice(s)}), Bytes{0, 0x10, 0, 0, 0x41, 0x9a}}); }},
    {"zero-length units, then a slice",
     [](const hoststream::Stream &s) { return cat({Bytes{0, 0, 0, 0, 0, 0, 0, 0}, prefixed({firstSlice(s)})}); }},
    {"zero-length units only", [](const hoststream::Stream &) { return Bytes(64, 0); }},
    {"a slice, then zero-length units",
     [](const hoststream::Stream &s) { return cat({prefixed({firstSlice(s)}), Bytes(12, 0)}); }},
    {"start codes instead of prefixes",
     [](const hoststream::Stream &s) { return cat({Bytes{0, 0, 0, 1}, firstSlice(s)}); }},
    {"start codes inside a unit",
     [](const hoststream::Stream &s) {
         Bytes slice = firstSlice(s);
         for (size_t i = 8; i + 4 < slice.size(); i += 40) {
             slice[i] = 0;
             slice[i + 1] = 0;
             slice[i + 2] = 0;
             slice[i + 3] = 1;
         }
         return prefixed({slice});
     }},
    {"prefix with a nonzero first byte", [](const hoststream::Stream &s) {
         Bytes b = prefixed({firstSlice(s)});
         b[0] = 1;
         return b;
     }},
    {"the parameter sets alone, no slice",
     [](const hoststream::Stream &s) {
         const Bytes &au = s.accessUnits[0];
         size_t at = 0;
         Bytes out;
         while (at + 5 <= au.size()) {
             size_t n = ((size_t)au[at + 1] << 16) | ((size_t)au[at + 2] << 8) | au[at + 3];
             int type = au[at + 4] & 0x1f;
             if (type == 7 || type == 8) out.insert(out.end(), au.begin() + (long)at, au.begin() + (long)(at + 4 + n));
             at += 4 + n;
         }
         return out;
     }},
    {"SEI only", [](const hoststream::Stream &) { return prefixed({Bytes{0x06, 0x05, 0x01, 0x00, 0x80}}); }},
    {"non-IDR slice before any IDR",
     [](const hoststream::Stream &s) {
         Bytes slice = firstSlice(s);
         slice[0] = (uint8_t)((slice[0] & 0xe0) | 1);
         return prefixed({slice});
     }},
    {"truncated IDR slice",
     [](const hoststream::Stream &s) {
         Bytes slice = firstSlice(s);
         slice.resize(slice.size() / 3);
         return prefixed({slice});
     }},
    {"unit of every type 0..31",
     [](const hoststream::Stream &) {
         Bytes b;
         for (int t = 0; t < 32; ++t) b = cat({b, prefixed({Bytes{(uint8_t)(0x60 | t), 0x84, 0x21, 0x00, 0x80}})});
         return b;
     }},
    {"64 KiB of 0xff", [](const hoststream::Stream &) { return Bytes(65536, 0xff); }},
};

class OddPacket : public ::testing::TestWithParam<PacketCase> {};

TEST_P(OddPacket, DecodesSafelyAndTheStreamEnds) {
    const PacketCase &c = GetParam();
    const hoststream::Stream &s = hoststream::fixture(kFixture);
    ASSERT_FALSE(s.accessUnits.empty());
    testdriver::configurePattern();
    SoftgpuAccounts before = testdriver::accounts();
    DecoderHandle h = apiCudaCreateDecoder();
    DecoderInitParams params = rel::initParams(s);
    ASSERT_EQ(1, apiCudaInitDecoder(h, &params));

    Bytes odd = c.make(s);
    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    // Alone, as the first packet, and again after a few real pictures.
    std::vector<Bytes> packets = {odd, s.accessUnits[0], s.accessUnits[1], odd, s.accessUnits[2], odd};
    for (Bytes &p : packets) {
        // A copy of exactly its size, so that a read past it is seen.
        std::vector<uint8_t> exact(p.begin(), p.end());
        int result = 0;
        rel::bounded("apiCudaVideoDecode", rel::kPromptly, [&] {
            result = apiCudaVideoDecode(h, exact.empty() ? (unsigned char *)&out : exact.data(), (int32_t)exact.size(), &out);
        });
        EXPECT_EQ(1, result) << c.what;
        expectWellFormed(out, c.what);
    }
    int calls = 0;
    while (!out.endOfStream && calls++ < 40) {
        ASSERT_EQ(1, apiCudaVideoDecode(h, nullptr, 0, &out)) << c.what;
        expectWellFormed(out, c.what);
    }
    EXPECT_EQ(1, out.endOfStream) << c.what;
    rel::bounded("apiCudaDestroyDecoder", rel::kPromptly, [&] { EXPECT_EQ(1, apiCudaDestroyDecoder(h)); });
    EXPECT_EQ("", testdriver::leftBehind(before, testdriver::accounts())) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, OddPacket, ::testing::ValuesIn(kPackets),
                         [](const ::testing::TestParamInfo<PacketCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

// ---- streams that give no picture ----

// The stream's access units with each unit through keep, which may change
// its bytes (the header byte first) or drop it (false); an access unit
// left without units is dropped too.
std::vector<Bytes> eachUnit(const hoststream::Stream &s, const std::function<bool(Bytes &)> &keep) {
    std::vector<Bytes> packets;
    for (const Bytes &au : s.accessUnits) {
        Bytes packet;
        for (size_t at = 0; at + 4 <= au.size();) {
            const size_t n = ((size_t)au[at] << 24) | ((size_t)au[at + 1] << 16) | ((size_t)au[at + 2] << 8) | au[at + 3];
            Bytes unit(au.begin() + (long)at + 4, au.begin() + (long)(at + 4 + n));
            at += 4 + n;
            if (unit.empty() || !keep(unit)) continue;
            packet = cat({packet, prefixed({unit})});
        }
        if (!packet.empty()) packets.push_back(packet);
    }
    return packets;
}

bool isSliceUnit(const Bytes &unit) { return (unit[0] & 0x1f) == 1 || (unit[0] & 0x1f) == 5; }

struct NothingCase {
    const char *what;
    std::function<std::vector<Bytes>(const hoststream::Stream &)> packets;
    bool noHeaderSets;   // the initialisation's header holds no parameter set either
    std::string config;  // members of the driver's configuration beyond the pattern backend
    int end;             // what the calls of the end give once every picture is out: 1 (endOfStream), or a code
    int pictures;        // delivered with their bytes; -1: one for each access unit
    int withheld;        // records of pictures the driver failed to decode
};

// Streams that end without a picture, and two that end with some. Every
// call with a packet succeeds; the end tells a stream that brought no slice
// (an empty one's end) from one whose slices gave nothing.
const NothingCase kNothing[] = {
    // No slice ever came: an empty stream's end, whatever else came.
    {"no packet at all", [](const hoststream::Stream &) { return std::vector<Bytes>(); }, false, "", 1, 0, 0},
    {"the parameter sets alone, in every packet",
     [](const hoststream::Stream &s) { return eachUnit(s, [](Bytes &u) { return !isSliceUnit(u) && (u[0] & 0x1f) != 6; }); },
     false, "", 1, 0, 0},
    {"SEI and filler data alone",
     [](const hoststream::Stream &s) {
         return eachUnit(s, [](Bytes &u) {
             if (!isSliceUnit(u)) return (u[0] & 0x1f) == 6;
             u.assign({0x0c, 0xff, 0xff, 0x80});  // the slice becomes filler data
             return true;
         });
     },
     false, "", 1, 0, 0},
    // Slices came, and not one picture: the end says so.
    {"slices on parameter sets that the stream never brings",
     [](const hoststream::Stream &s) { return eachUnit(s, [](Bytes &u) { return isSliceUnit(u); }); }, true, "",
     QUILLON_E_NO_PICTURE, 0, 0},
    {"every slice cut behind its first byte after the header",
     [](const hoststream::Stream &s) {
         return eachUnit(s, [](Bytes &u) {
             if (isSliceUnit(u)) u.resize(2);
             return true;
         });
     },
     false, "", QUILLON_E_NO_PICTURE, 0, 0},
    {"every picture failed in the driver", [](const hoststream::Stream &s) { return s.accessUnits; }, false,
     "\"decode_errors\":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29]",
     QUILLON_E_NO_PICTURE, 0, -1},
    // One picture is enough for an end.
    {"the first two pictures, then slices cut",
     [](const hoststream::Stream &s) {
         std::vector<Bytes> packets = s.accessUnits;
         hoststream::Stream rest = s;
         rest.accessUnits.erase(rest.accessUnits.begin(), rest.accessUnits.begin() + 2);
         std::vector<Bytes> cut = eachUnit(rest, [](Bytes &u) {
             if (isSliceUnit(u)) u.resize(2);
             return true;
         });
         packets.resize(2);
         packets.insert(packets.end(), cut.begin(), cut.end());
         return packets;
     },
     false, "", 1, 2, 0},
    {"the stream as it is", [](const hoststream::Stream &s) { return s.accessUnits; }, false, "", 1, -1, 0},
};

class NothingStream : public ::testing::TestWithParam<NothingCase> {};

TEST_P(NothingStream, AnEndWithoutAPictureSaysWhetherSlicesCame) {
    const NothingCase &c = GetParam();
    const hoststream::Stream &s = hoststream::fixture(kFixture);
    ASSERT_FALSE(s.accessUnits.empty());
    ASSERT_LE(s.accessUnits.size(), 30u) << "decode_errors names 30 pictures";
    testdriver::configurePattern(c.config);
    SoftgpuAccounts before = testdriver::accounts();
    DecoderHandle h = apiCudaCreateDecoder();
    DecoderInitParams params = rel::initParams(s);
    if (c.noHeaderSets) {
        for (int i = 0; i < 64; ++i) params.sequenceHeader[i] = (unsigned char)(i * 37 + 11);
        params.sequenceHeaderLength = 64;
    }
    ASSERT_EQ(1, apiCudaInitDecoder(h, &params));

    const std::vector<Bytes> packets = c.packets(s);
    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    int pictures = 0, withheld = 0;
    auto count = [&] {
        if (out.data)
            ++pictures;
        else if (out.frameCount)
            ++withheld;
    };
    for (const Bytes &p : packets) {
        std::vector<uint8_t> exact(p.begin(), p.end());
        int result = 0;
        rel::bounded("apiCudaVideoDecode", rel::kPromptly,
                     [&] { result = apiCudaVideoDecode(h, exact.data(), (int32_t)exact.size(), &out); });
        EXPECT_EQ(1, result) << c.what;
        count();
    }
    int result = 1;
    for (int i = 0; i < 80 && result == 1 && !out.endOfStream; ++i) {
        rel::bounded("apiCudaVideoDecode", rel::kPromptly, [&] { result = apiCudaVideoDecode(h, nullptr, 0, &out); });
        if (result == 1) count();
    }
    EXPECT_EQ(c.end, result) << c.what;
    EXPECT_EQ(c.end == 1 ? 1 : 0, out.endOfStream) << c.what;
    EXPECT_EQ(nullptr, out.data) << c.what;
    EXPECT_EQ(c.pictures < 0 ? (int)s.accessUnits.size() : c.pictures, pictures) << c.what;
    EXPECT_EQ(c.withheld < 0 ? (int)s.accessUnits.size() : c.withheld, withheld) << c.what;
    // It stays so: the calls of the end say the same, and a packet is not
    // taken, since nobody is left to parse it.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(c.end, apiCudaVideoDecode(h, nullptr, 0, &out)) << c.what;
        EXPECT_EQ(c.end == 1 ? 1 : 0, out.endOfStream) << c.what;
    }
    Bytes late = s.accessUnits[0];
    EXPECT_EQ(QUILLON_E_STREAM_ENDED, apiCudaVideoDecode(h, late.data(), (int32_t)late.size(), &out)) << c.what;
    EXPECT_EQ(c.end, apiCudaVideoDecode(h, nullptr, 0, &out)) << c.what;
    EXPECT_EQ(1, apiCudaDestroyDecoder(h));
    EXPECT_EQ("", testdriver::leftBehind(before, testdriver::accounts())) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, NothingStream, ::testing::ValuesIn(kNothing),
                         [](const ::testing::TestParamInfo<NothingCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

// ---- calling order ----

TEST(CallingOrder, NullHandlesUninitialisedAndSecondInit) {
    const hoststream::Stream &s = hoststream::fixture(kFixture);
    ASSERT_FALSE(s.accessUnits.empty());
    testdriver::configurePattern();
    SoftgpuAccounts before = testdriver::accounts();
    DecoderInitParams params = rel::initParams(s);
    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    hoststream::Bytes packet = s.accessUnits[0];

    EXPECT_EQ(QUILLON_E_INIT_NULL_HANDLE, apiCudaInitDecoder(nullptr, &params));
    EXPECT_EQ(QUILLON_E_DECODE_NULL_HANDLE, apiCudaVideoDecode(nullptr, packet.data(), (int32_t)packet.size(), &out));
    EXPECT_EQ(QUILLON_E_DECODE_NULL_HANDLE, apiCudaVideoDecode(nullptr, nullptr, 0, &out));
    EXPECT_EQ(QUILLON_E_DESTROY_NULL_HANDLE, apiCudaDestroyDecoder(nullptr));

    DecoderHandle h = apiCudaCreateDecoder();
    EXPECT_EQ(QUILLON_E_NOT_H264, apiCudaVideoDecode(h, packet.data(), (int32_t)packet.size(), &out));
    EXPECT_EQ(QUILLON_E_NOT_H264, apiCudaVideoDecode(h, nullptr, 0, &out));
    EXPECT_EQ(QUILLON_E_INIT_FAILED, apiCudaInitDecoder(h, nullptr));
    ASSERT_EQ(1, apiCudaInitDecoder(h, &params));
    // A second initialisation is refused and the stream goes on as it was.
    SoftgpuAccounts running = testdriver::accounts();
    DecoderInitParams other = params;
    other.width = 1280;
    other.height = 720;
    EXPECT_EQ(QUILLON_E_INIT_FAILED, apiCudaInitDecoder(h, &other));
    EXPECT_EQ(QUILLON_E_INIT_FAILED, apiCudaInitDecoder(h, nullptr));
    EXPECT_EQ(testdriver::liveObjects(running), testdriver::liveObjects(testdriver::accounts()));
    std::vector<uint64_t> pictures;
    for (size_t i = 0; i < s.accessUnits.size(); ++i) {
        if (i == 2) {
            // ...and so is one in mid-stream, which changes nothing either.
            EXPECT_EQ(QUILLON_E_INIT_FAILED, apiCudaInitDecoder(h, &params));
            EXPECT_EQ(QUILLON_E_INIT_FAILED, apiCudaInitDecoder(h, nullptr));
        }
        hoststream::Bytes p = s.accessUnits[i];
        ASSERT_EQ(1, apiCudaVideoDecode(h, p.data(), (int32_t)p.size(), &out));
        if (out.data && out.frameCount) pictures.push_back(hoststream::pictureHash(out));
    }
    for (int i = 0; i < 40 && !out.endOfStream; ++i) {
        ASSERT_EQ(1, apiCudaVideoDecode(h, nullptr, 0, &out));
        if (out.data && out.frameCount) pictures.push_back(hoststream::pictureHash(out));
    }
    EXPECT_EQ(s.accessUnits.size(), pictures.size());
    EXPECT_EQ("", rel::inventedPictures(s, pictures));
    // After the end: more end calls keep saying so; a packet is refused, since
    // nobody is left to parse it, and the end stays as it was.
    EXPECT_EQ(1, apiCudaVideoDecode(h, nullptr, 0, &out));
    EXPECT_EQ(1, out.endOfStream);
    EXPECT_EQ(nullptr, out.data);
    EXPECT_EQ(QUILLON_E_STREAM_ENDED, apiCudaVideoDecode(h, packet.data(), (int32_t)packet.size(), &out));
    EXPECT_EQ(1, apiCudaVideoDecode(h, nullptr, 0, &out));
    EXPECT_EQ(1, out.endOfStream);
    EXPECT_EQ(1, apiCudaDestroyDecoder(h));
    EXPECT_EQ(1, apiCudaDestroyDecoder(apiCudaCreateDecoder()));
    EXPECT_EQ("", testdriver::leftBehind(before, testdriver::accounts()));
}

}  // namespace
