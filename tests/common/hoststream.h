// What a host hands Quillon, made from an H.264 Annex B file: the parameter
// sets in start-code form for the initialisation, and one length-prefixed
// access unit per decode call, as a demuxer of MP4 or FLV delivers them; and
// what the software driver's pattern backend paints for each. The one stream
// model (and SPS reader) of the test suites.
#ifndef QUILLON_TESTS_HOSTSTREAM_H
#define QUILLON_TESTS_HOSTSTREAM_H

#include <stdint.h>
#include <string>
#include <vector>

struct DecoderInitParams;
struct DecoderOutputFrame;

namespace hoststream {

typedef std::vector<uint8_t> Bytes;

struct Stream {
    int codecId = 4;                    // 4 H.264, 8 HEVC (cudaVideoCodec)
    int width = 0, height = 0;          // the picture size of the first SPS, after cropping
    int codedWidth = 0, codedHeight = 0;
    bool frameMbsOnly = true;
    Bytes sequenceHeader;               // first (VPS,) SPS and PPS, each behind 00 00 00 01
    std::vector<Bytes> accessUnits;     // every NAL unit behind its 4-byte big-endian length
    std::vector<Bytes> annexB;          // the same access units in start-code form
    std::vector<uint64_t> seeds;        // the pattern backend's seed of each access unit's picture
    std::vector<int> widths, heights;   // each access unit's picture size (of the last SPS before it)
    std::vector<uint64_t> pictures;     // picturehash::pattern of each access unit's seed, at its picture size
};

// Splits the NAL units of an Annex B buffer (start codes of 3 or 4 bytes;
// trailing zero bytes dropped).
std::vector<Bytes> splitNalUnits(const Bytes &annexB);

// Groups NAL units into access units: a delimiter, parameter set or SEI
// after a slice, or a slice whose first_mb_in_slice is 0, starts a new one.
std::vector<std::vector<Bytes>> groupAccessUnits(const std::vector<Bytes> &units);

// Picture size of an SPS NAL unit (header byte included). False when it
// cannot be read.
bool parseSps(const Bytes &sps, Stream *out);

// Reads a fixture: HEVC for a name ending in .hevc, else H.264. False (with
// a message in *error) when it is no usable stream.
bool load(const std::string &path, Stream *out, std::string *error);

// A fixture by its name under tests/fixtures ("sequences/x.h264"), read
// once per program; safe from any thread. Fails the test (and gives a stream
// without access units) when it cannot be read.
const Stream &fixture(const std::string &name);

// The initialisation record for a stream (its codecId), with its displayed
// size.
void fillInitParams(const Stream &s, DecoderInitParams *params);

// picturehash::nv12 of a delivered picture.
uint64_t pictureHash(const DecoderOutputFrame &out);

Bytes readFile(const std::string &path);

}  // namespace hoststream

#endif  // QUILLON_TESTS_HOSTSTREAM_H
