#include "hevc.h"
#include "bitreader.h"

namespace hevc {

using h264::BitReader;

int typeOf(const Bytes &nal) { return nal.size() < 2 ? -1 : (nal[0] >> 1) & 63; }

bool isVcl(int type) { return (type >= 0 && type <= kRaslR) || (type >= kBlaWLp && type <= kIrapLast); }

bool beginsAccessUnit(int t) {
    return (t >= kVps && t <= kAud) || t == kPrefixSei || (t >= 41 && t <= 44) || (t >= 48 && t <= 55);
}

bool startsPicture(const Bytes &nal) { return isVcl(typeOf(nal)) && nal.size() >= 3 && (nal[2] & 0x80) != 0; }

bool looksLikeHevc(const Bytes &u) {
    if (u.size() < 3 || u[1] != 0x01 || (u[0] & 0x81) != 0) return false;
    const int t = typeOf(u);
    return t == kVps || t == kSps || t == kPps || t == kAud || t == kPrefixSei;
}

namespace {

bool skipProfileTierLevel(BitReader &br, uint32_t subLayersMinus1, int &profile, int &level) {
    br.u(3);
    profile = static_cast<int>(br.u(5));
    br.u(32);
    br.u(32);
    br.u(16);
    level = static_cast<int>(br.u(8));
    bool profilePresent[8] = {false}, levelPresent[8] = {false};
    for (uint32_t i = 0; i < subLayersMinus1; ++i) {
        profilePresent[i] = br.u(1) != 0;
        levelPresent[i] = br.u(1) != 0;
    }
    if (subLayersMinus1 > 0)
        for (uint32_t i = subLayersMinus1; i < 8; ++i) br.u(2);
    for (uint32_t i = 0; i < subLayersMinus1; ++i) {
        if (profilePresent[i]) {
            br.u(32);
            br.u(32);
            br.u(24);
        }
        if (levelPresent[i]) br.u(8);
    }
    return br.ok();
}

bool skipScalingListData(BitReader &br) {
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            if (!br.u(1)) {
                if (br.ue() > static_cast<uint32_t>(matrixId) / (sizeId == 3 ? 3 : 1)) return false;
                continue;
            }
            const int coefficients = sizeId == 0 ? 16 : 64;
            if (sizeId > 1 && br.se() + 8 > 255) return false;  // the DC coefficient, 1..255
            for (int i = 0; i < coefficients && br.ok(); ++i) {
                int32_t delta = br.se();
                if (delta < -128 || delta > 127) return false;
            }
        }
    }
    return br.ok();
}

// One short-term reference picture set of the SPS; deltas[i] is the number
// of pictures of set i, which a set predicted from it needs.
bool skipShortTermSet(BitReader &br, uint32_t index, std::vector<uint32_t> &deltas) {
    bool predicted = index != 0 && br.u(1) != 0;
    if (predicted) {
        br.u(1);                     // delta_rps_sign
        if (br.ue() > 32767) return false;  // abs_delta_rps_minus1
        uint32_t count = 0;
        for (uint32_t j = 0; j <= deltas[index - 1] && br.ok(); ++j) {
            bool used = br.u(1) != 0;
            bool useDelta = used || br.u(1) != 0;
            if (useDelta) ++count;
        }
        if (count > 16) return false;
        deltas.push_back(count);
    } else {
        uint32_t negative = br.ue(), positive = br.ue();
        if (negative > 16 || positive > 16 || negative + positive > 16) return false;
        for (uint32_t i = 0; i < negative + positive && br.ok(); ++i) {
            if (br.ue() > 32767) return false;
            br.u(1);
        }
        deltas.push_back(negative + positive);
    }
    return br.ok();
}

}  // namespace

bool parseSps(const Bytes &nal, h264::SpsInfo &info) {
    if (typeOf(nal) != kSps || nal.size() < 4) return false;
    Bytes rbsp = h264::unescapeRbsp(nal.data() + 2, nal.size() - 2);
    BitReader br(rbsp.data(), rbsp.size());
    h264::SpsInfo s;
    s.codec = 8;
    s.ticksPerFrame = 1;
    br.u(4);  // sps_video_parameter_set_id
    uint32_t subLayersMinus1 = br.u(3);
    if (subLayersMinus1 > 6) return false;
    br.u(1);
    if (!skipProfileTierLevel(br, subLayersMinus1, s.profile, s.level)) return false;
    uint32_t id = br.ue();
    if (id > 15) return false;
    s.id = static_cast<int>(id);
    uint32_t cf = br.ue();
    if (cf > 3) return false;
    s.chromaFormat = static_cast<int>(cf);
    bool separatePlanes = cf == 3 && br.u(1) != 0;
    uint32_t width = br.ue(), height = br.ue();
    if (!br.ok() || width == 0 || height == 0 || width > 16888 || height > 16888) return false;
    s.codedWidth = static_cast<int>(width);
    s.codedHeight = static_cast<int>(height);
    if (br.u(1)) {  // conformance window, in chroma samples
        int unitX = !separatePlanes && (cf == 1 || cf == 2) ? 2 : 1;
        int unitY = !separatePlanes && cf == 1 ? 2 : 1;
        uint32_t l = br.ue(), r = br.ue(), t = br.ue(), b = br.ue();
        if (l > 16888 || r > 16888 || t > 16888 || b > 16888) return false;
        s.cropLeft = static_cast<int>(l) * unitX;
        s.cropRight = static_cast<int>(r) * unitX;
        s.cropTop = static_cast<int>(t) * unitY;
        s.cropBottom = static_cast<int>(b) * unitY;
        if (s.displayWidth() <= 0 || s.displayHeight() <= 0) return false;
    }
    uint32_t depth = br.ue();
    if (depth > 8 || br.ue() > 8) return false;
    s.bitDepth = static_cast<int>(depth) + 8;
    uint32_t pocBits = br.ue() + 4;
    if (pocBits > 16) return false;
    bool allSubLayers = br.u(1) != 0;
    for (uint32_t i = allSubLayers ? 0 : subLayersMinus1; i <= subLayersMinus1 && br.ok(); ++i) {
        br.ue();
        br.ue();
        br.ue();
    }
    // The coding tools, up to the VUI: only their sizes matter here.
    for (int i = 0; i < 6; ++i) br.ue();  // block sizes and transform depths
    if (br.u(1) && br.u(1) && !skipScalingListData(br)) return false;
    br.u(1);  // amp
    br.u(1);  // sample adaptive offset
    if (br.u(1)) {  // PCM
        br.u(4);
        br.u(4);
        br.ue();
        br.ue();
        br.u(1);
    }
    uint32_t sets = br.ue();
    if (sets > 64) return false;
    std::vector<uint32_t> deltas;
    for (uint32_t i = 0; i < sets; ++i)
        if (!skipShortTermSet(br, i, deltas)) return false;
    if (br.u(1)) {  // long-term reference pictures
        uint32_t count = br.ue();
        if (count > 32) return false;
        for (uint32_t i = 0; i < count && br.ok(); ++i) {
            br.u(static_cast<int>(pocBits));
            br.u(1);
        }
    }
    br.u(1);  // temporal motion vector prediction
    br.u(1);  // strong intra smoothing
    if (!br.ok()) return false;
    if (br.u(1)) {  // VUI
        readVuiSignal(br, s);
        br.u(3);        // neutral chroma, field sequence, frame field info
        if (br.u(1)) {  // default display window
            br.ue();
            br.ue();
            br.ue();
            br.ue();
        }
        if (br.u(1)) {  // timing
            uint32_t units = br.u(32);
            uint32_t scale = br.u(32);
            if (br.ok()) {
                s.numUnitsInTick = units;
                s.timeScale = scale;
            }
        }
        // A VUI cut short still leaves the picture's size, read in full.
        if (!br.ok()) s.numUnitsInTick = s.timeScale = 0;
    }
    info = s;
    return true;
}

long parameterSetId(const Bytes &nal) {
    const int t = typeOf(nal);
    if (t == kVps && nal.size() >= 3) return nal[2] >> 4;
    if (t == kSps) {
        h264::SpsInfo s;
        return hevc::parseSps(nal, s) ? s.id : -1;
    }
    if (t == kPps && nal.size() >= 3) {
        Bytes rbsp = h264::unescapeRbsp(nal.data() + 2, nal.size() - 2);
        BitReader br(rbsp.data(), rbsp.size());
        uint32_t id = br.ue();
        return br.ok() && id <= 63 ? static_cast<long>(id) : -1;
    }
    return -1;
}

bool parseHvcConfig(const uint8_t *data, size_t size, HvcConfig &config, std::string &why) {
    if (size < 23 || data[0] != 1) {
        why = "the hvcC record is too short or of an unknown version";
        return false;
    }
    config.lengthSize = (data[21] & 3) + 1;
    size_t arrays = data[22], pos = 23;
    config.units.clear();
    for (size_t a = 0; a < arrays; ++a) {
        if (size - pos < 3) {
            why = "the hvcC record ends inside its list of parameter sets";
            return false;
        }
        size_t count = (size_t(data[pos + 1]) << 8) | data[pos + 2];
        pos += 3;
        for (size_t i = 0; i < count; ++i) {
            if (size - pos < 2) {
                why = "the hvcC record ends inside a parameter set's length";
                return false;
            }
            size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
            pos += 2;
            if (n > size - pos) {
                why = "a parameter set of the hvcC record runs past its end";
                return false;
            }
            if (n > 0) config.units.push_back(Bytes(data + pos, data + pos + n));
            pos += n;
        }
    }
    return true;
}

}  // namespace hevc
