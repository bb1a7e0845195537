#include "hevc.h"

namespace hevc {

bool looksLikeHevc(const Bytes &u) {
    if (u.size() < 3 || u[1] != 0x01 || (u[0] & 0x81) != 0) return false;
    const int t = unitType(u.data());
    return t == kVps || t == kSps || t == kPps || t == kDelimiter || t == kPrefixSei;
}

bool parseSps(const Bytes &nal, h264::SpsInfo &info) {
    SpsFacts f;
    if (nal.size() < 4 || !readSps(nal.data(), nal.size(), &f) || !f.wellFormed) return false;
    h264::SpsInfo s;
    s.codec = 8;
    s.ticksPerFrame = 1;
    s.profile = f.profileIdc;
    s.level = f.levelIdc;
    s.id = f.id;
    s.chromaFormat = f.chromaFormatIdc;
    s.bitDepth = f.bitDepthLuma;
    s.codedWidth = f.width;
    s.codedHeight = f.height;
    s.cropLeft = f.cropLeft;
    s.cropRight = f.cropRight;
    s.cropTop = f.cropTop;
    s.cropBottom = f.cropBottom;
    s.matrixCoefficients = f.matrixCoefficients;
    s.fullRange = f.fullRange;
    s.numUnitsInTick = f.numUnitsInTick;
    s.timeScale = f.timeScale;
    info = s;
    return true;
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
