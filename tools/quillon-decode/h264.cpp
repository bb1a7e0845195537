/*
 * Turns H.264 and HEVC bytes into NAL units, groups the units into access units and packs them for
 * the decoder. A byte stream runs through AnnexBSplitter (push, pop until false, finish at the
 * end) and its units through AccessUnitAssembler; a container's packets go through
 * splitLengthPrefixed or splitAnnexB instead. ParameterSets gathers the sets that parseSequence
 * reads. Boundaries and picture data are judged by the codec::Syntax that Nal::hevc selects, and
 * the splitters leave that flag false, so the caller must set it on HEVC units before passing them
 * on.
 */
#include "h264.h"
#include "hevc.h"

#include "codecsyntax.h"

#include <cstring>

namespace h264 {

namespace {

const codec::Syntax &syntaxOf(const Nal &nal) { return nal.hevc ? codec::hevc() : codec::h264(); }

// A unit too short for its header has no type: neither picture data nor a boundary.
bool hasHeader(const Nal &nal) { return nal.bytes.size() >= syntaxOf(nal).headerBytes(); }

}  // namespace

// The header test stands first so that carriesPicture is not handed a unit shorter than its
// header.
bool isVcl(const Nal &nal) { return hasHeader(nal) && syntaxOf(nal).carriesPicture(nal.bytes.data(), nal.bytes.size()); }

// ---- Annex B byte stream -------------------------------------------------

void AnnexBSplitter::push(const uint8_t *data, size_t size) {
    if (size == 0) return;
    buf_.insert(buf_.end(), data, data + size);
    // A start code is 00 00 01; inside a NAL unit that sequence cannot occur
    // (emulation prevention), so every one found is a boundary. Look for the
    // 01 and check the two bytes before it.
    size_t n = buf_.size();
    // Index 2 is the earliest place where a 01 can end a start code, and beginning there keeps the
    // look back at one - 2 inside buf_.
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
                // Bytes before the first start code belong to no unit. Those dropped by earlier
                // pushes were counted then, so none is counted twice.
                for (size_t i = 0; i < codeStart; ++i) {
                    if (buf_[i] != 0) ++leadingGarbage_;
                }
                sawStartCode_ = true;
            } else {
                // This uses the old unitStart_ as the unit's beginning, so it must run before
                // unitStart_ moves on.
                emit(codeStart);
            }
            unitStart_ = static_cast<long>(one + 1);
        }
        pos = one + 1;
    }
    // Keep the last two bytes in view: a start code may straddle chunks.
    scan_ = pos;
    // With a unit open, everything before its first byte is finished with, and buf_ shrinks to the
    // unfinished unit. Without one, the last two bytes may be the zeros of a start code: FF 00 00
    // drops the FF, counts it as garbage and keeps 00 00, so a 01 in the next push is found at
    // index 2.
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
        // Both positions are indexes into buf_ and must shift with it. The scan has reached the
        // end of the data here, so drop cannot exceed scan_.
        scan_ -= drop;
        if (unitStart_ >= 0) unitStart_ -= static_cast<long>(drop);
    }
}

void AnnexBSplitter::emit(size_t end) {
    size_t begin = static_cast<size_t>(unitStart_);
    // Zero bytes before a start code belong to the byte stream
    // (trailing_zero_8bits or the long form of the start code), not the unit.
    while (end > begin && buf_[end - 1] == 0) --end;
    // Start codes with nothing but zeros between them yield no unit, so a unit made here has at
    // least one byte and does not end in zero. For 67 42 00 00 00 01 the code starts at index 3,
    // the zero at index 2 is trimmed, and the unit is 67 42.
    if (end == begin) return;
    Nal nal;
    nal.bytes.assign(buf_.begin() + static_cast<long>(begin), buf_.begin() + static_cast<long>(end));
    ready_.push_back(std::move(nal));
}

// No start code follows the last unit, so the end of the buffer closes it. That unit still has to
// be fetched with pop.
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

// Units leave by advancing readyHead_, which spares shifting the vector at each call. The spent
// entries are released when a call finds nothing left, so callers should pop until false.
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
    // 00 00 01 and 00 00 00 01 pass with two and three zeros; an avcC record begins with 01,
    // leaves zeros at 0 and fails.
    size_t zeros = 0;
    while (zeros < size && data[zeros] == 0) ++zeros;
    return zeros >= 2 && zeros < size && data[zeros] == 1;
}

// ---- Access units --------------------------------------------------------

bool AccessUnitAssembler::add(Nal &&nal, std::vector<Nal> &done) {
    // With nothing gathered there is nothing to close, and a unit without a full header joins the
    // current access unit. In SPS, PPS, IDR, SPS the second SPS closes the first three units;
    // before the IDR it would not, as hasVcl_ is still false.
    bool boundary = false;
    if (!current_.empty() && hasHeader(nal)) {
        const codec::Syntax &syntax = syntaxOf(nal);
        const uint8_t *p = nal.bytes.data();
        const size_t n = nal.bytes.size();
        // A delimiter begins an access unit wherever it stands; the other
        // boundaries only once the current one holds a picture.
        boundary = syntax.kindOf(p, n) == codec::UnitKind::kDelimiter || (hasVcl_ && syntax.beginsAccessUnit(p, n));
    }
    if (boundary) {
        done = std::move(current_);
        // A moved-from vector has unspecified contents, so it is cleared before new units go in.
        current_.clear();
        hasVcl_ = false;
    }
    // This has to be asked before the move below empties the unit.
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

// ---- The sequence parameter set -----------------------------------------

SpsInfo::SpsInfo(int codecId, const codec::SequenceFacts &f)
    : nal::Presentation(f.presentation), codec(codecId), profile(f.profileIdc), level(f.levelIdc), id(f.id),
      chromaFormat(f.chromaFormatIdc), bitDepth(f.bitDepthLuma), codedWidth(f.codedWidth), codedHeight(f.codedHeight),
      frameMbsOnly(f.frameMbsOnly), ticksPerFrame(f.ticksPerFrame) {}

// The facts go into a local first, so a refused set leaves the caller's info as it was.
bool parseSequence(const codec::Syntax &syntax, const Bytes &nal, SpsInfo &info) {
    codec::SequenceFacts f;
    if (nal.size() < 4 || !syntax.readSequence(nal.data(), nal.size(), &f) || !f.presentation.wellFormed) return false;
    info = SpsInfo(syntax.codec(), f);
    return true;
}

// Without frameMbsOnly, half the coded height is held to the limit: 20000 is refused for a
// frame-only stream but counts as 10000 otherwise.
bool parseSps(const Bytes &nal, SpsInfo &info) {
    SpsInfo s;
    if (!parseSequence(codec::h264(), nal, s)) return false;
    // Sides of more than 1024 macroblocks (16384 pixels, four times what
    // any driver decodes) the host takes as unreadable.
    if (s.codedWidth > 16384 || (s.frameMbsOnly ? s.codedHeight : s.codedHeight / 2) > 16384) return false;
    info = s;
    return true;
}

// ---- Packagings ----------------------------------------------------------

Bytes lengthPrefixed(const std::vector<Nal> &units) {
    size_t total = 0;
    for (const Nal &n : units) total += 4 + n.bytes.size();
    Bytes out;
    out.reserve(total);
    for (const Nal &n : units) {
        // The prefix is four bytes whatever length size the source used; a unit of 300 bytes gets
        // 00 00 01 2C.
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

// A later set of the same id replaces the earlier one in its place.
void remember(std::vector<Bytes> &list, const Nal &nal) {
    const codec::Syntax &syntax = syntaxOf(nal);
    auto idOf = [&syntax](const Bytes &b) { return syntax.parameterSetId(b.data(), b.size()); };
    const int id = idOf(nal.bytes);
    for (Bytes &have : list) {
        if (have == nal.bytes) return;
        // A negative id matches nothing, so such a unit is recognised as a repeat by its bytes
        // alone. Replacing in place keeps the order and stops the list from growing when a stream
        // changes a set.
        if (id >= 0 && idOf(have) == id) {
            have = nal.bytes;
            return;
        }
    }
    list.push_back(nal.bytes);
}

}  // namespace

bool ParameterSets::offer(const Nal &nal) {
    int t = nal.type();
    if (nal.hevc) {
        // Any HEVC unit sets this, parameter set or not, and from then on complete() also asks for
        // a VPS.
        hevc_ = true;
        std::vector<Bytes> *list = t == hevc::kVps ? &vps_ : t == hevc::kSps ? &sps_ : t == hevc::kPps ? &pps_ : nullptr;
        if (!list || nal.bytes.size() < 3) return false;
        remember(*list, nal);
        return true;
    }
    if (t == kNalSps && nal.bytes.size() >= 4) {
        remember(sps_, nal);
        return true;
    }
    if (t == kNalPps && nal.bytes.size() >= 2) {
        remember(pps_, nal);
        return true;
    }
    return false;
}

Bytes ParameterSets::startCodeForm() const {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    Bytes out;
    // A PPS refers to an SPS and an HEVC SPS to a VPS, so this order puts each set after the one
    // it depends on.
    for (const std::vector<Bytes> *list : {&vps_, &sps_, &pps_}) {
        for (const Bytes &b : *list) {
            out.insert(out.end(), kStart, kStart + 4);
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    return out;
}

bool parseAvcConfig(const uint8_t *data, size_t size, AvcConfig &config, std::string &why) {
    // Five fixed bytes, the SPS count and the PPS count make 7 even when both lists are empty.
    if (size < 7) {
        why = "avcC record shorter than 7 bytes";
        return false;
    }
    if (data[0] != 1) {
        why = "avcC record of unknown version " + std::to_string(data[0]);
        return false;
    }
    AvcConfig c;
    // The low two bits hold the size less one: 0xFF gives 4, while 0xFE gives 3 and is refused.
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
        // The SPS count shares its byte with three other bits, so 0xE1 means one SPS; the PPS
        // count has the whole byte.
        unsigned count = list == 0 ? (data[pos] & 0x1f) : data[pos];
        ++pos;
        for (unsigned i = 0; i < count; ++i) {
            if (pos + 2 > size) {
                why = "avcC record cut short";
                return false;
            }
            size_t len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
            pos += 2;
            // Refusing a zero length also guarantees that b[0] exists for the type check below.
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
    // Bytes after the PPS list are not examined. The caller's config changes only when the whole
    // record was accepted.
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
        // pos never passes size, so the subtraction cannot wrap, whereas pos + len could for a
        // huge length.
        if (len > size - pos) {
            why = "NAL unit of " + std::to_string(len) + " bytes runs past the packet";
            return false;
        }
        // A zero length is skipped rather than refused, so no empty unit reaches the list.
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
