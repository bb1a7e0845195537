#include "h264.h"
#include "bitreader.h"
#include "hevc.h"

#include <cstring>

namespace h264 {

bool isVcl(int type) { return type >= kNalSlice && type <= kNalIdr; }

bool isVcl(const Nal &nal) { return nal.hevc ? hevc::isVcl(nal.type()) : isVcl(nal.type()); }

// ---- Annex B byte stream -------------------------------------------------

void AnnexBSplitter::push(const uint8_t *data, size_t size) {
    if (size == 0) return;
    buf_.insert(buf_.end(), data, data + size);
    // A start code is 00 00 01; inside a NAL unit that sequence cannot occur
    // (emulation prevention), so every one found is a boundary. Look for the
    // 01 and check the two bytes before it.
    size_t n = buf_.size();
    size_t pos = scan_ < 2 ? 2 : scan_;
    while (pos < n) {
        const void *hit = memchr(buf_.data() + pos, 1, n - pos);
        if (!hit) {
            pos = n;
            break;
        }
        size_t one = static_cast<const uint8_t *>(hit) - buf_.data();
        if (buf_[one - 1] == 0 && buf_[one - 2] == 0) {
            size_t codeStart = one - 2;
            if (unitStart_ < 0) {
                for (size_t i = 0; i < codeStart; ++i) {
                    if (buf_[i] != 0) ++leadingGarbage_;
                }
                sawStartCode_ = true;
            } else {
                emit(codeStart);
            }
            unitStart_ = static_cast<long>(one + 1);
        }
        pos = one + 1;
    }
    // Keep the last two bytes in view: a start code may straddle chunks.
    scan_ = pos;
    size_t drop = 0;
    if (unitStart_ >= 0) {
        drop = static_cast<size_t>(unitStart_);
    } else if (n > 2) {
        drop = n - 2;
        for (size_t i = 0; i < drop; ++i) {
            if (buf_[i] != 0) ++leadingGarbage_;
        }
    }
    if (drop > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(drop));
        scan_ -= drop;
        if (unitStart_ >= 0) unitStart_ -= static_cast<long>(drop);
    }
}

void AnnexBSplitter::emit(size_t end) {
    size_t begin = static_cast<size_t>(unitStart_);
    // Zero bytes before a start code belong to the byte stream
    // (trailing_zero_8bits or the long form of the start code), not the unit.
    while (end > begin && buf_[end - 1] == 0) --end;
    if (end == begin) return;
    Nal nal;
    nal.bytes.assign(buf_.begin() + static_cast<long>(begin), buf_.begin() + static_cast<long>(end));
    ready_.push_back(std::move(nal));
}

void AnnexBSplitter::finish() {
    if (unitStart_ >= 0) {
        emit(buf_.size());
        unitStart_ = -1;
    } else {
        for (uint8_t b : buf_) {
            if (b != 0) ++leadingGarbage_;
        }
    }
    buf_.clear();
    scan_ = 0;
}

bool AnnexBSplitter::pop(Nal &nal) {
    if (readyHead_ >= ready_.size()) {
        ready_.clear();
        readyHead_ = 0;
        return false;
    }
    nal = std::move(ready_[readyHead_++]);
    return true;
}

std::vector<Nal> splitAnnexB(const uint8_t *data, size_t size) {
    AnnexBSplitter splitter;
    splitter.push(data, size);
    splitter.finish();
    std::vector<Nal> units;
    Nal nal;
    while (splitter.pop(nal)) units.push_back(std::move(nal));
    return units;
}

bool looksLikeAnnexB(const uint8_t *data, size_t size) {
    size_t zeros = 0;
    while (zeros < size && data[zeros] == 0) ++zeros;
    return zeros >= 2 && zeros < size && data[zeros] == 1;
}

// ---- Access units --------------------------------------------------------

namespace {

// first_mb_in_slice is the first field of the slice header, ue(v): it is 0
// exactly when its first bit is 1. No emulation-prevention byte can stand
// right after the header byte.
bool startsPicture(const Nal &nal) {
    int t = nal.type();
    if (t != kNalSlice && t != kNalIdr && t != kNalPartitionA) return false;
    return nal.bytes.size() >= 2 && (nal.bytes[1] & 0x80) != 0;
}

bool beginsAccessUnit(int t) {
    return t == kNalAud || t == kNalSps || t == kNalPps || t == kNalSei || (t >= 14 && t <= 18);
}

}  // namespace

bool AccessUnitAssembler::add(Nal &&nal, std::vector<Nal> &done) {
    int t = nal.type();
    bool boundary = false;
    if (!current_.empty()) {
        if (t == (nal.hevc ? static_cast<int>(hevc::kAud) : static_cast<int>(kNalAud))) {
            boundary = true;
        } else if (hasVcl_) {
            boundary = nal.hevc ? hevc::beginsAccessUnit(t) || hevc::startsPicture(nal.bytes)
                                : beginsAccessUnit(t) || startsPicture(nal);
        }
    }
    if (boundary) {
        done = std::move(current_);
        current_.clear();
        hasVcl_ = false;
    }
    if (isVcl(nal)) hasVcl_ = true;
    current_.push_back(std::move(nal));
    return boundary;
}

bool AccessUnitAssembler::finish(std::vector<Nal> &done) {
    if (current_.empty()) return false;
    done = std::move(current_);
    current_.clear();
    hasVcl_ = false;
    return true;
}

// ---- Bit reading and the sequence parameter set --------------------------

Bytes unescapeRbsp(const uint8_t *data, size_t size) {
    Bytes out;
    out.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        uint8_t b = data[i];
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

namespace {

// False when a delta lies outside the -128..127 of the standard.
bool skipScalingList(BitReader &br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && br.ok(); ++j) {
        if (next != 0) {
            int delta = br.se();
            if (delta < -128 || delta > 127) return false;
            next = (last + delta + 256) % 256;
        }
        if (next != 0) last = next;
    }
    return true;
}

bool hasChromaFields(int profile) {
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool parseSps(const Bytes &nal, SpsInfo &info) {
    if (nal.size() < 4 || (nal[0] & 0x1f) != kNalSps) return false;
    Bytes rbsp = unescapeRbsp(nal.data() + 1, nal.size() - 1);
    BitReader br(rbsp.data(), rbsp.size());
    SpsInfo s;
    s.profile = static_cast<int>(br.u(8));
    br.u(8);  // constraint flags
    s.level = static_cast<int>(br.u(8));
    uint32_t id = br.ue();
    if (id > 31) return false;
    s.id = static_cast<int>(id);
    bool separatePlanes = false;
    if (hasChromaFields(s.profile)) {
        uint32_t cf = br.ue();
        if (cf > 3) return false;
        s.chromaFormat = static_cast<int>(cf);
        if (cf == 3) separatePlanes = br.u(1) != 0;
        uint32_t depth = br.ue();       // bit depth luma - 8
        if (depth > 6) return false;
        s.bitDepth = static_cast<int>(depth) + 8;
        if (br.ue() > 6) return false;  // bit depth chroma - 8
        br.u(1);                        // qpprime_y_zero_transform_bypass
        if (br.u(1)) {                  // seq_scaling_matrix_present
            int lists = cf != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                if (br.u(1) && !skipScalingList(br, i < 6 ? 16 : 64)) return false;
            }
        }
    }
    if (br.ue() > 12) return false;  // log2_max_frame_num - 4
    uint32_t pocType = br.ue();
    if (pocType == 0) {
        if (br.ue() > 12) return false;
    } else if (pocType == 1) {
        br.u(1);
        br.se();
        br.se();
        uint32_t cycle = br.ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && br.ok(); ++i) br.se();
    } else if (pocType != 2) {
        return false;
    }
    br.ue();  // max_num_ref_frames
    br.u(1);  // gaps_in_frame_num_allowed
    uint32_t mbsWide = br.ue() + 1;
    uint32_t mapUnitsHigh = br.ue() + 1;
    s.frameMbsOnly = br.u(1) != 0;
    if (!s.frameMbsOnly) br.u(1);  // mb_adaptive_frame_field
    br.u(1);                       // direct_8x8_inference
    if (!br.ok() || mbsWide > 1024 || mapUnitsHigh > 1024) return false;
    s.codedWidth = static_cast<int>(mbsWide * 16);
    s.codedHeight = static_cast<int>(mapUnitsHigh * 16 * (s.frameMbsOnly ? 1 : 2));
    if (br.u(1)) {  // frame_cropping
        int arrayType = separatePlanes ? 0 : s.chromaFormat;
        int unitX = (arrayType == 1 || arrayType == 2) ? 2 : 1;
        int unitY = (arrayType == 1 ? 2 : 1) * (s.frameMbsOnly ? 1 : 2);
        uint32_t l = br.ue(), r = br.ue(), t = br.ue(), b = br.ue();
        if (l > 8192 || r > 8192 || t > 8192 || b > 8192) return false;
        s.cropLeft = static_cast<int>(l) * unitX;
        s.cropRight = static_cast<int>(r) * unitX;
        s.cropTop = static_cast<int>(t) * unitY;
        s.cropBottom = static_cast<int>(b) * unitY;
        if (s.displayWidth() <= 0 || s.displayHeight() <= 0) return false;
    }
    if (br.ok() && br.u(1)) {  // vui_parameters_present
        readVuiSignal(br, s);
        if (br.u(1)) {  // timing
            uint32_t units = br.u(32);
            uint32_t scale = br.u(32);
            if (br.ok()) {
                s.numUnitsInTick = units;
                s.timeScale = scale;
            }
        }
        // A VUI cut short after the picture size still leaves a usable SPS:
        // keep what was read before the cut.
        if (!br.ok()) {
            SpsInfo keep = s;
            keep.numUnitsInTick = keep.timeScale = 0;
            info = keep;
            return true;
        }
    }
    if (!br.ok()) return false;
    info = s;
    return true;
}

void readVuiSignal(BitReader &br, SpsInfo &s) {
    if (br.u(1) && br.u(8) == 255) br.u(32);  // aspect ratio, extended SAR
    if (br.u(1)) br.u(1);                      // overscan
    if (br.u(1)) {                             // video signal type
        br.u(3);
        s.fullRange = br.u(1) != 0;
        if (br.u(1)) {
            br.u(8);
            br.u(8);
            s.matrixCoefficients = static_cast<int>(br.u(8));
        }
    }
    if (br.u(1)) {  // chroma location
        br.ue();
        br.ue();
    }
}

// ---- Packagings ----------------------------------------------------------

Bytes lengthPrefixed(const std::vector<Nal> &units) {
    size_t total = 0;
    for (const Nal &n : units) total += 4 + n.bytes.size();
    Bytes out;
    out.reserve(total);
    for (const Nal &n : units) {
        uint32_t len = static_cast<uint32_t>(n.bytes.size());
        out.push_back(static_cast<uint8_t>(len >> 24));
        out.push_back(static_cast<uint8_t>(len >> 16));
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), n.bytes.begin(), n.bytes.end());
    }
    return out;
}

namespace {

// The parameter set id is the first ue(v) of both SPS (after three bytes)
// and PPS (right after the header).
long parameterSetId(const Bytes &nal) {
    int t = nal.empty() ? -1 : nal[0] & 0x1f;
    size_t skip = t == kNalSps ? 4 : 1;
    if (nal.size() <= skip) return -1;
    Bytes rbsp = unescapeRbsp(nal.data() + skip, nal.size() - skip);
    BitReader br(rbsp.data(), rbsp.size());
    uint32_t id = br.ue();
    if (!br.ok()) return -1;
    return static_cast<long>(id);
}

void remember(std::vector<Bytes> &list, const Bytes &nal, bool isHevc) {
    auto idOf = [isHevc](const Bytes &b) { return isHevc ? hevc::parameterSetId(b) : parameterSetId(b); };
    long id = idOf(nal);
    for (Bytes &have : list) {
        if (have == nal) return;
        if (id >= 0 && idOf(have) == id) {
            have = nal;  // a later set of the same id replaces the earlier one
            return;
        }
    }
    list.push_back(nal);
}

}  // namespace

bool ParameterSets::offer(const Nal &nal) {
    int t = nal.type();
    if (nal.hevc) {
        hevc_ = true;
        std::vector<Bytes> *list = t == hevc::kVps ? &vps_ : t == hevc::kSps ? &sps_ : t == hevc::kPps ? &pps_ : nullptr;
        if (!list || nal.bytes.size() < 3) return false;
        remember(*list, nal.bytes, true);
        return true;
    }
    if (t == kNalSps && nal.bytes.size() >= 4) {
        remember(sps_, nal.bytes, false);
        return true;
    }
    if (t == kNalPps && nal.bytes.size() >= 2) {
        remember(pps_, nal.bytes, false);
        return true;
    }
    return false;
}

Bytes ParameterSets::startCodeForm() const {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    Bytes out;
    for (const std::vector<Bytes> *list : {&vps_, &sps_, &pps_}) {
        for (const Bytes &b : *list) {
            out.insert(out.end(), kStart, kStart + 4);
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    return out;
}

bool parseAvcConfig(const uint8_t *data, size_t size, AvcConfig &config, std::string &why) {
    if (size < 7) {
        why = "avcC record shorter than 7 bytes";
        return false;
    }
    if (data[0] != 1) {
        why = "avcC record of unknown version " + std::to_string(data[0]);
        return false;
    }
    AvcConfig c;
    c.lengthSize = (data[4] & 3) + 1;
    if (c.lengthSize == 3) {
        why = "avcC record with 3-byte NAL lengths";
        return false;
    }
    size_t pos = 5;
    for (int list = 0; list < 2; ++list) {
        if (pos >= size) {
            why = "avcC record cut short";
            return false;
        }
        unsigned count = list == 0 ? (data[pos] & 0x1f) : data[pos];
        ++pos;
        for (unsigned i = 0; i < count; ++i) {
            if (pos + 2 > size) {
                why = "avcC record cut short";
                return false;
            }
            size_t len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
            pos += 2;
            if (len == 0 || pos + len > size) {
                why = "avcC parameter set runs past the record";
                return false;
            }
            Bytes b(data + pos, data + pos + len);
            int type = b[0] & 0x1f;
            if (type != (list == 0 ? kNalSps : kNalPps)) {
                why = "avcC record lists a NAL unit of type " + std::to_string(type) + " among its " +
                      (list == 0 ? "SPS" : "PPS");
                return false;
            }
            (list == 0 ? c.sps : c.pps).push_back(std::move(b));
            pos += len;
        }
    }
    config = std::move(c);
    return true;
}

bool splitLengthPrefixed(const uint8_t *data, size_t size, int lengthSize, std::vector<Nal> &units,
                         std::string &why) {
    if (lengthSize < 1 || lengthSize > 4) {
        why = "NAL length size " + std::to_string(lengthSize) + " is not 1 to 4";
        return false;
    }
    std::vector<Nal> out;
    size_t pos = 0;
    while (pos < size) {
        if (size - pos < static_cast<size_t>(lengthSize)) {
            why = "packet ends inside a NAL length";
            return false;
        }
        size_t len = 0;
        for (int i = 0; i < lengthSize; ++i) len = (len << 8) | data[pos + static_cast<size_t>(i)];
        pos += static_cast<size_t>(lengthSize);
        if (len > size - pos) {
            why = "NAL unit of " + std::to_string(len) + " bytes runs past the packet";
            return false;
        }
        if (len > 0) {
            Nal nal;
            nal.bytes.assign(data + pos, data + pos + len);
            out.push_back(std::move(nal));
        }
        pos += len;
    }
    units = std::move(out);
    return true;
}

}  // namespace h264
