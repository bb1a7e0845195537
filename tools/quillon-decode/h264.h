// What a host must know of H.264 to feed Quillon: NAL units in an Annex B
// byte stream, their grouping into access units, the few sequence parameter
// set fields that size the picture, and the conversions between the three
// packagings a host meets (start codes, length prefixes of 1 to 4 bytes, and
// the avcC record of MP4/MKV/FLV). The units' syntax is Quillon's own
// (quillon_syntax: codecsyntax.h, h264sps.h, hevcsps.h): the host reads
// parameter sets and boundaries as the library does.
#ifndef QUILLON_DECODE_H264_H
#define QUILLON_DECODE_H264_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codecsyntax.h"

namespace h264 {

typedef std::vector<uint8_t> Bytes;

enum NalType {
    kNalSlice = 1,
    kNalPartitionA = 2,
    kNalPartitionB = 3,
    kNalPartitionC = 4,
    kNalIdr = 5,
    kNalSei = 6,
    kNalSps = 7,
    kNalPps = 8,
    kNalAud = 9,
    kNalEndOfSequence = 10,
    kNalEndOfStream = 11,
    kNalFiller = 12,
    kNalSpsExtension = 13,
    kNalPrefix = 14,
    kNalSubsetSps = 15,
    kNalAuxSlice = 19,
    kNalSliceExtension = 20,
};

// One NAL unit: header byte first, without start code or length prefix, and
// without the stream's trailing zero bytes.
struct Nal {
    Bytes bytes;
    bool hevc = false;  // an HEVC unit: two header bytes, the type in bits 1..6 of the first
    int type() const {
        if (hevc) return bytes.size() < 2 ? -1 : (bytes[0] >> 1) & 63;
        return bytes.empty() ? -1 : bytes[0] & 0x1f;
    }
};

// Most Quillon accepts in DecoderInitParams::sequenceHeader.
const size_t kMaxSequenceHeader = 1024;

// Whether the unit holds coded picture data, of either codec.
bool isVcl(const Nal &nal);

// Splits an Annex B byte stream into NAL units, fed in chunks of any size.
// A NAL unit is complete once the next start code (or the end) is seen.
class AnnexBSplitter {
public:
    void push(const uint8_t *data, size_t size);
    // The end of the stream: whatever follows the last start code is a unit.
    void finish();
    // Takes the oldest complete unit; false when none is ready.
    bool pop(Nal &nal);
    // True once a start code has been found (the stream looked like Annex B).
    bool sawStartCode() const { return sawStartCode_; }
    // Bytes before the first start code that were not zero (garbage).
    size_t leadingGarbage() const { return leadingGarbage_; }

private:
    void emit(size_t end);
    Bytes buf_;
    size_t scan_ = 0;       // next position to look for a start code
    long unitStart_ = -1;   // first byte of the current unit in buf_, -1 before any start code
    bool sawStartCode_ = false;
    size_t leadingGarbage_ = 0;
    std::vector<Nal> ready_;
    size_t readyHead_ = 0;
};

// Groups NAL units into access units by the rules of the standard: an access
// unit delimiter, SPS, PPS, SEI or type 14..18 after a picture's slices, or a
// slice with first_mb_in_slice 0, begins the next access unit (HEVC's rules
// for HEVC units, hevc.h).
class AccessUnitAssembler {
public:
    // Adds a unit; returns true and fills done when it completed the previous
    // access unit (the new unit then starts the next one).
    bool add(Nal &&nal, std::vector<Nal> &done);
    // The end of the stream: hands out the last access unit, if any.
    bool finish(std::vector<Nal> &done);

private:
    std::vector<Nal> current_;
    bool hasVcl_ = false;
};

// The fields of a sequence parameter set a host needs, as Quillon's reader
// gives them (codecsyntax.h); the cropping, colour and timing are its
// presentation.
struct SpsInfo : nal::Presentation {
    SpsInfo() = default;
    // What the reader found in an SPS of a stream of that codec.
    SpsInfo(int codecId, const codec::SequenceFacts &f);
    int codec = 4;                   // 4 H.264, 8 HEVC (DecoderInitParams::codecId)
    int profile = 0;
    int level = 0;
    int id = 0;
    int chromaFormat = 1;            // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    int bitDepth = 8;                // of luma
    int codedWidth = 0;              // macroblock-aligned size
    int codedHeight = 0;
    bool frameMbsOnly = true;
    int displayWidth() const { return codedWidth - cropLeft - cropRight; }
    int displayHeight() const { return codedHeight - cropTop - cropBottom; }
    int ticksPerFrame = 2;           // frame rate = timeScale / (ticksPerFrame * numUnitsInTick)
};

// Parses an SPS NAL unit (header byte included). False when it is not an SPS
// or is cut short or out of range.
bool parseSps(const Bytes &nal, SpsInfo &info);
// The same for an SPS of either codec, by its syntax. Quillon's reader
// decides what is readable; what it reads but finds not well formed is
// refused here too, since the picture is shown by it.
bool parseSequence(const codec::Syntax &syntax, const Bytes &nal, SpsInfo &info);

// The access unit as Quillon takes it: each unit behind its length as a
// 4-byte big-endian number.
Bytes lengthPrefixed(const std::vector<Nal> &units);

// Parameter sets in start-code form (00 00 00 01 before each): HEVC's VPS
// first, then SPS, then PPS, each distinct unit once.
class ParameterSets {
public:
    // Remembers the unit when it is a VPS (HEVC), SPS or PPS; true when it was one.
    bool offer(const Nal &nal);
    bool complete() const { return !sps_.empty() && !pps_.empty() && (!hevc_ || !vps_.empty()); }
    const std::vector<Bytes> &sps() const { return sps_; }
    const std::vector<Bytes> &pps() const { return pps_; }
    Bytes startCodeForm() const;

private:
    bool hevc_ = false;
    std::vector<Bytes> vps_, sps_, pps_;
};

// The avcC record (ISO/IEC 14496-15) of MP4, MKV and FLV.
struct AvcConfig {
    int lengthSize = 4;    // bytes of each NAL unit's length prefix in the packets
    std::vector<Bytes> sps, pps;
};
// False, with a reason, when the record is malformed.
bool parseAvcConfig(const uint8_t *data, size_t size, AvcConfig &config, std::string &why);

// Splits a packet of NAL units behind big-endian lengths of lengthSize bytes
// (1..4). False, with a reason, when a length runs past the end.
bool splitLengthPrefixed(const uint8_t *data, size_t size, int lengthSize, std::vector<Nal> &units, std::string &why);

// Splits a buffer that holds a whole Annex B access unit (an MPEG-TS packet).
std::vector<Nal> splitAnnexB(const uint8_t *data, size_t size);

// True when the buffer starts like an Annex B stream: zero bytes, then 00 00 01.
bool looksLikeAnnexB(const uint8_t *data, size_t size);

}  // namespace h264

#endif
