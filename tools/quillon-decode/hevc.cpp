/*
 * Recognises HEVC by a stream's first unit, reads its SPS through the parser shared with H.264,
 * and unpacks the hvcC record into a flat list of units.
 */
#include "hevc.h"

namespace hevc {

bool looksLikeHevc(const Bytes &u) {
    // 0x42 0x01 passes and gives type 33, an SPS; the mask 0x81 also rejects a set high bit of the
    // layer id.
    if (u.size() < 3 || u[1] != 0x01 || (u[0] & 0x81) != 0) return false;
    const int t = unitType(u.data());
    return t == kVps || t == kSps || t == kPps || t == kDelimiter || t == kPrefixSei;
}

bool parseSps(const Bytes &nal, h264::SpsInfo &info) { return h264::parseSequence(codec::hevc(), nal, info); }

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
        // The array's own type byte is passed over; each unit's header tells its type.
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
            // Units go straight into config, so after a false return it may hold part of the list.
            if (n > 0) config.units.push_back(Bytes(data + pos, data + pos + n));
            pos += n;
        }
    }
    return true;
}

}  // namespace hevc
