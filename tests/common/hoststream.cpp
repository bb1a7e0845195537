/*
 * Turns an elementary stream file into the input of a decode test and the picture hashes to expect
 * from it. fixture caches what load builds: load reads the file, splits it into NAL units, takes
 * the picture size from the SPS, groups the units into access units and stores each in
 * length-prefixed and start-code form with its seed and hash. The H.264 and HEVC paths differ in
 * their unit types, SPS reader and grouping, and share the rest. fillInitParams then makes the
 * initialisation record, and pictureHash hashes a delivered picture for comparison with
 * Stream::pictures.
 */
#include "hoststream.h"

#include "fixtures.h"
#include "picturehash.h"
#include "quillon.h"
#include "backends/pattern.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>

namespace hoststream {

// A file that cannot be opened gives the same empty result as an empty file; load treats both as
// an error.
Bytes readFile(const std::string &path) {
    Bytes data;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return data;
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + n);
    fclose(f);
    return data;
}

// Searches for the three-byte code 00 00 01. The extra zero of a four-byte code first counts as
// the end of the unit before it, and finish strips it: 00 00 00 01 67 AA 00 00 00 01 68 gives the
// units 67 AA and 68. Stripping loses no payload, since a NAL unit never ends in a zero byte.
std::vector<Bytes> splitNalUnits(const Bytes &b) {
    std::vector<Bytes> units;
    // The value -1 means that no start code has been seen, so bytes before the first one are
    // dropped.
    size_t i = 0, start = (size_t)-1;
    auto finish = [&](size_t end) {
        if (start == (size_t)-1) return;
        while (end > start && b[end - 1] == 0) --end;
        if (end > start) units.push_back(Bytes(b.begin() + (long)start, b.begin() + (long)end));
    };
    while (i + 3 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            finish(i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // No start code follows the last unit, so the end of the buffer closes it.
    finish(b.size());
    return units;
}

namespace {

// The type is the low five bits of the header byte; -1 for an empty unit matches no type the
// callers test for.
int nalType(const Bytes &u) { return u.empty() ? -1 : (u[0] & 0x1f); }
bool isSlice(int type) { return type == 1 || type == 5; }

// HEVC: the type in bits 1..6 of the first of two header bytes.
int hevcType(const Bytes &u) { return u.size() < 2 ? -1 : (u[0] >> 1) & 63; }
bool isHevcSlice(int type) { return type >= 0 && type < 32; }
const int kHevcVps = 32, kHevcSps = 33, kHevcPps = 34;

// Reads bits of an RBSP (emulation prevention removed).
class BitReader {
public:
    // Skips the header, then drops each 03 that follows two zero bytes: 00 00 03 01 is stored as
    // 00 00 01. The zero count restarts after a dropped byte, as the encoder's did.
    explicit BitReader(const Bytes &nal, size_t headerBytes = 1) {
        int zeros = 0;
        for (size_t i = headerBytes; i < nal.size(); ++i) {
            if (zeros >= 2 && nal[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = nal[i] == 0 ? zeros + 1 : 0;
            rbsp_.push_back(nal[i]);
        }
    }
    // Reading past the end gives 0 and sets failed_, which is never cleared. Parsers can therefore
    // read a whole run of fields and check failed() once before they use the values.
    unsigned bit() {
        if (pos_ >= rbsp_.size() * 8) {
            failed_ = true;
            return 0;
        }
        unsigned v = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        ++pos_;
        return v;
    }
    unsigned bits(int n) {
        unsigned v = 0;
        while (n-- > 0) v = (v << 1) | bit();
        return v;
    }
    // Exp-Golomb code: count the zeros before the first 1, then read as many bits after it. For
    // 00101 there are two zeros and the rest is 01, so the value is 3 + 1 = 4.
    unsigned ue() {
        int zeros = 0;
        while (bit() == 0 && !failed_) ++zeros;
        // More than 31 zeros would shift a 32-bit value too far, so such a code counts as a
        // failure.
        if (zeros > 31) failed_ = true;
        return failed_ ? 0 : (1u << zeros) - 1 + bits(zeros);
    }
    // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 give 1, -1, 2, -2.
    int se() {
        unsigned k = ue();
        return (k & 1) ? (int)((k + 1) / 2) : -(int)(k / 2);
    }
    bool failed() const { return failed_; }

private:
    Bytes rbsp_;
    size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace

// Reads the fields in their coded order up to the cropping offsets. Values that are not needed
// must still be read, because each code's length decides where the next one starts. A unit that
// runs out of data leaves *out unchanged.
bool parseSps(const Bytes &sps, Stream *out) {
    if (nalType(sps) != 7) return false;
    BitReader r(sps);
    unsigned profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    unsigned chromaFormat = 1;
    const unsigned highProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    bool high = false;
    for (unsigned p : highProfiles) high = high || p == profile;
    // Only these profiles code the chroma format, bit depths and scaling lists. For the others the
    // format stays 1, which is 4:2:0.
    if (high) {
        chromaFormat = r.ue();
        if (chromaFormat == 3) r.bit();
        r.ue();
        r.ue();
        r.bit();
        if (r.bit()) {
            for (int i = 0; i < (chromaFormat == 3 ? 12 : 8); ++i) {
                if (!r.bit()) continue;
                int size = i < 6 ? 16 : 64, last = 8, next = 8;
                for (int j = 0; j < size; ++j) {
                    // Once next becomes 0 the list holds no more deltas, so nothing further may be
                    // read for it; the loop then just runs out.
                    if (next != 0) next = (last + r.se() + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    unsigned pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.bit();
        r.se();
        r.se();
        unsigned n = r.ue();
        // The count comes from the stream and can be huge, so the loop also stops when the data
        // ends.
        for (unsigned i = 0; i < n && !r.failed(); ++i) r.se();
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    unsigned widthMbs = r.ue() + 1, heightMapUnits = r.ue() + 1;
    bool frameMbsOnly = r.bit() != 0;
    if (!frameMbsOnly) r.bit();
    r.bit();  // direct_8x8_inference_flag
    unsigned cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.bit()) {
        cropLeft = r.ue();
        cropRight = r.ue();
        cropTop = r.ue();
        cropBottom = r.ue();
    }
    if (r.failed()) return false;
    // Crop offsets count chroma sample units, and rows double when the stream may hold fields. For
    // 1920x1080 in 4:2:0 with frames only, 68 map units give 1088 coded rows, and a bottom offset
    // of 4 takes off 2 * 4 = 8. With fields allowed, 34 map units and an offset of 2 give the same
    // size.
    unsigned cropX = chromaFormat == 0 || chromaFormat == 3 ? 1 : 2;
    unsigned cropY = (chromaFormat == 1 ? 2 : 1) * (frameMbsOnly ? 1 : 2);
    out->codedWidth = (int)(widthMbs * 16);
    out->codedHeight = (int)((frameMbsOnly ? 1 : 2) * heightMapUnits * 16);
    out->width = out->codedWidth - (int)(cropX * (cropLeft + cropRight));
    out->height = out->codedHeight - (int)(cropY * (cropTop + cropBottom));
    out->frameMbsOnly = frameMbsOnly;
    // Offsets that crop the whole picture away are refused here, after *out has been written.
    return out->width > 0 && out->height > 0;
}

// Units of types 7, 8, 5, 1, 1, with both type 1 slices starting at macroblock 0, give three
// groups: {7, 8, 5}, {1} and {1}. Further slices of one picture start at a later macroblock and
// stay in its group.
std::vector<std::vector<Bytes>> groupAccessUnits(const std::vector<Bytes> &units) {
    std::vector<std::vector<Bytes>> groups;
    bool sawSlice = false;
    for (const Bytes &u : units) {
        int type = nalType(u);
        bool starts = false;
        if (type == 9 || type == 7 || type == 8 || type == 6 || (type >= 14 && type <= 18)) {
            // Leading units start a group only after a slice, so a delimiter, SPS, PPS and SEI in
            // a row stay with the picture they precede.
            starts = sawSlice;
        } else if (isSlice(type)) {
            // first_mb_in_slice is the first ue(v) of the header: 0 is a lone '1' bit.
            bool firstMbZero = u.size() > 1 && (u[1] & 0x80) != 0;
            starts = sawSlice && firstMbZero;
        }
        if (starts || groups.empty()) {
            groups.push_back(std::vector<Bytes>());
            sawSlice = false;
        }
        groups.back().push_back(u);
        if (isSlice(type)) sawSlice = true;
    }
    return groups;
}

// Like parseSps, reads in coded order and checks for failure once, before *out is written. HEVC
// codes the size in luma samples, not in macroblocks.
bool parseHevcSps(const Bytes &sps, Stream *out) {
    if (hevcType(sps) != kHevcSps) return false;
    BitReader r(sps, 2);
    r.bits(4);
    unsigned subLayersMinus1 = r.bits(3);
    r.bit();
    // profile_tier_level: the general part, then the sub-layers' flags and
    // whatever they say is present.
    r.bits(8);
    r.bits(32);
    r.bits(32);
    r.bits(16);
    r.bits(8);
    // Three bits give at most 7 sub-layers here, so eight entries are enough.
    bool profile[8] = {false}, level[8] = {false};
    for (unsigned i = 0; i < subLayersMinus1; ++i) {
        profile[i] = r.bit() != 0;
        level[i] = r.bit() != 0;
    }
    // The flag pairs are padded to eight entries when there are sub-layers: with 2 of them, 2
    // pairs and 6 fillers make 16 bits.
    if (subLayersMinus1 > 0)
        for (unsigned i = subLayersMinus1; i < 8; ++i) r.bits(2);
    for (unsigned i = 0; i < subLayersMinus1; ++i) {
        if (profile[i]) {
            r.bits(32);
            r.bits(32);
            r.bits(24);
        }
        if (level[i]) r.bits(8);
    }
    r.ue();  // sps_seq_parameter_set_id
    unsigned chromaFormat = r.ue();
    // The plane flag is present only for format 3; the short circuit keeps its bit from being read
    // for the others.
    bool separatePlanes = chromaFormat == 3 && r.bit() != 0;
    unsigned width = r.ue(), height = r.ue();
    unsigned left = 0, right = 0, top = 0, bottom = 0;
    if (r.bit()) {
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    if (r.failed()) return false;
    unsigned cropX = !separatePlanes && (chromaFormat == 1 || chromaFormat == 2) ? 2 : 1;
    unsigned cropY = !separatePlanes && chromaFormat == 1 ? 2 : 1;
    out->codedWidth = (int)width;
    out->codedHeight = (int)height;
    out->width = (int)width - (int)(cropX * (left + right));
    out->height = (int)height - (int)(cropY * (top + bottom));
    // An HEVC SPS has no such flag, so it is fixed.
    out->frameMbsOnly = true;
    return out->width > 0 && out->height > 0;
}

// HEVC access units: a delimiter, parameter set, prefix SEI or reserved
// prefix unit after a slice, or a slice segment that starts a picture
// (first_slice_segment_in_pic_flag), starts a new one.
std::vector<std::vector<Bytes>> groupHevcAccessUnits(const std::vector<Bytes> &units) {
    std::vector<std::vector<Bytes>> groups;
    bool sawSlice = false;
    for (const Bytes &u : units) {
        int type = hevcType(u);
        bool starts = false;
        if ((type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55)) {
            starts = sawSlice;
        } else if (isHevcSlice(type)) {
            // The flag is the top bit of the byte after the two header bytes.
            starts = sawSlice && u.size() > 2 && (u[2] & 0x80) != 0;
        }
        if (starts || groups.empty()) {
            groups.push_back(std::vector<Bytes>());
            sawSlice = false;
        }
        groups.back().push_back(u);
        if (isHevcSlice(type)) sawSlice = true;
    }
    return groups;
}

bool load(const std::string &path, Stream *out, std::string *error) {
    Bytes data = readFile(path);
    if (data.empty()) {
        *error = "cannot read " + path;
        return false;
    }
    const bool hevc = fixtures::isHevc(path);
    out->codecId = hevc ? 8 : 4;
    // These helpers choose the codec's variant, so the code below is the same for both.
    auto typeOf = [hevc](const Bytes &u) { return hevc ? hevcType(u) : nalType(u); };
    auto slice = [hevc](int type) { return hevc ? isHevcSlice(type) : isSlice(type); };
    auto readSps = [hevc](const Bytes &u, Stream *s) { return hevc ? parseHevcSps(u, s) : parseSps(u, s); };
    const int spsType = hevc ? kHevcSps : 7;
    std::vector<int> headerTypes = hevc ? std::vector<int>{kHevcVps, kHevcSps, kHevcPps} : std::vector<int>{7, 8};

    std::vector<Bytes> units = splitNalUnits(data);
    std::vector<const Bytes *> header;
    // Takes the first unit of each type in the order of headerTypes, whatever their order in the
    // file. A missing type leaves header short, which fails the check below.
    for (int type : headerTypes) {
        const Bytes *first = nullptr;
        for (const Bytes &u : units)
            if (!first && typeOf(u) == type) first = &u;
        if (first) header.push_back(first);
    }
    const Bytes *sps = nullptr;
    for (const Bytes &u : units)
        if (!sps && typeOf(u) == spsType) sps = &u;
    if (header.size() != headerTypes.size() || !sps || !readSps(*sps, out)) {
        *error = "no usable parameter sets in " + path;
        return false;
    }
    for (const Bytes *p : header) {
        const uint8_t startCode[] = {0, 0, 0, 1};
        out->sequenceHeader.insert(out->sequenceHeader.end(), startCode, startCode + 4);
        out->sequenceHeader.insert(out->sequenceHeader.end(), p->begin(), p->end());
    }
    // Starts from the first SPS and changes as the loop meets others, so each picture is recorded
    // with the size in force at its access unit.
    int width = out->width, height = out->height;
    for (const std::vector<Bytes> &au : hevc ? groupHevcAccessUnits(units) : groupAccessUnits(units)) {
        bool hasSlice = false;
        for (const Bytes &u : au) {
            hasSlice = hasSlice || slice(typeOf(u));
            // A new SPS in the stream: its pictures have its size.
            Stream sized;
            if (typeOf(u) == spsType && readSps(u, &sized)) {
                width = sized.width;
                height = sized.height;
            }
        }
        // A group without a slice makes no picture and is dropped, but an SPS in it has already
        // set the size for those that follow.
        if (!hasSlice) continue;
        out->widths.push_back(width);
        out->heights.push_back(height);
        Bytes prefixed, annexB;
        uint64_t seed = SOFTGPU_PATTERN_SEED_INIT;
        for (const Bytes &u : au) {
            // The length is big-endian and leaves out its own four bytes: a unit of 0x1234 bytes
            // gets 00 00 12 34.
            uint8_t length[] = {(uint8_t)(u.size() >> 24), (uint8_t)(u.size() >> 16), (uint8_t)(u.size() >> 8),
                                (uint8_t)u.size()};
            prefixed.insert(prefixed.end(), length, length + 4);
            prefixed.insert(prefixed.end(), u.begin(), u.end());
            const uint8_t startCode[] = {0, 0, 0, 1};
            annexB.insert(annexB.end(), startCode, startCode + 4);
            annexB.insert(annexB.end(), u.begin(), u.end());
            // Only slices enter the seed, in stream order, so parameter sets and SEI do not change
            // the expected picture.
            if (slice(typeOf(u))) seed = softgpu_pattern_seed_add(seed, u.data(), u.size());
        }
        // These vectors grow together with widths and heights, so index i means the same access
        // unit in all of them.
        out->accessUnits.push_back(prefixed);
        out->annexB.push_back(annexB);
        out->seeds.push_back(seed);
        out->pictures.push_back(picturehash::pattern(seed, width, height));
    }
    if (out->accessUnits.empty()) {
        *error = "no pictures in " + path;
        return false;
    }
    return true;
}

const Stream &fixture(const std::string &name) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Stream>> cache;
    // Held while the file loads, so a second thread asking for the same name waits and does not
    // load it again. Entries are never removed, which keeps the returned reference valid.
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<Stream> &slot = cache[name];
    if (!slot) {
        slot.reset(new Stream);
        std::string error;
        if (!load(fixtures::folder() + "/" + name, slot.get(), &error)) {
            ADD_FAILURE() << error;
            *slot = Stream();
        }
    }
    return *slot;
}

uint64_t pictureHash(const DecoderOutputFrame &out) {
    // The pitch is passed apart from the width, since rows in memory can be longer than the
    // picture is wide.
    return picturehash::nv12(out.data, (size_t)out.pitch, out.width, out.height);
}

void fillInitParams(const Stream &s, DecoderInitParams *params) {
    memset(params, 0, sizeof *params);
    params->width = s.width;
    params->height = s.height;
    params->bitrate = 1000000;
    params->frameRate = 25.0;
    // A header longer than the record's array is cut to fit, and the length field gives the number
    // of bytes copied.
    size_t n = s.sequenceHeader.size() < sizeof params->sequenceHeader ? s.sequenceHeader.size()
                                                                       : sizeof params->sequenceHeader;
    memcpy(params->sequenceHeader, s.sequenceHeader.data(), n);
    params->sequenceHeaderLength = (int32_t)n;
    params->codecId = s.codecId;
}

}  // namespace hoststream
