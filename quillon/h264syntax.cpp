// H.264's units: one header byte, type in its low five bits.
#include "codecsyntax.h"
#include "h264sps.h"

namespace codec {

namespace {

const int kSlice = 1, kPartitionA = 2, kIdrSlice = 5, kSei = 6, kSps = 7, kPps = 8, kDelimiter = 9;
// The types 14..18 (a prefix unit, a subset SPS, the depth parameter set
// and two kept free) stand before the picture they belong to.
const int kFirstBeforePicture = 14, kLastBeforePicture = 18;

// The longest SPS and PPS units that H.264's syntax can make, emulation
// prevention included (an SPS with every scaling list, a full cycle of
// reference frame offsets and two HRDs of 32 entries; a PPS with every
// scaling list and any slice group layout but an explicit map, a tool the
// decoder does not take).
const size_t kLongestSps = 8192;
const size_t kLongestPps = 2048;

class H264Syntax : public Syntax {
public:
    int codec() const override { return 4; }  // cudaVideoCodec_H264
    size_t headerBytes() const override { return 1; }
    int unitType(const unsigned char *pUnit) const override { return pUnit[0] & 0x1f; }
    UnitKind kindOf(const unsigned char *pUnit, size_t) const override {
        switch (unitType(pUnit)) {
        case kSlice: return UnitKind::kSlice;
        case kIdrSlice: return UnitKind::kRandomAccessSlice;
        case kSps: case kPps: return UnitKind::kParameterSet;
        case kDelimiter: return UnitKind::kDelimiter;
        default: return UnitKind::kOther;
        }
    }
    bool carriesPicture(const unsigned char *pUnit, size_t) const override {
        const int nType = unitType(pUnit);
        return nType >= kSlice && nType <= kIdrSlice;  // slices and slice data partitions
    }
    bool beginsAccessUnit(const unsigned char *pUnit, size_t nLength) const override {
        const int nType = unitType(pUnit);
        if (nType == kDelimiter || nType == kSps || nType == kPps || nType == kSei) return true;
        if (nType >= kFirstBeforePicture && nType <= kLastBeforePicture) return true;
        // first_mb_in_slice, the first field of the header, is 0 exactly
        // when its first bit is 1; no emulation prevention byte can stand
        // right after the header byte. Partitions B and C carry no header.
        if (nType != kSlice && nType != kIdrSlice && nType != kPartitionA) return false;
        return nLength >= 2 && (pUnit[1] & 0x80) != 0;
    }
    int parameterSetId(const unsigned char *pUnit, size_t nLength) const override {
        int nType = unitType(pUnit);
        if (nType == kSps) return h264::readSpsId(pUnit, nLength);
        if (nType == kPps) return h264::readPpsId(pUnit, nLength);
        return -1;
    }
    size_t longestParameterSet(int nType) const override { return nType == kSps ? kLongestSps : kLongestPps; }
    int headerRank(int nType) const override { return nType == kSps ? 0 : 1; }
    bool readSequence(const unsigned char *pUnit, size_t nLength, SequenceFacts *pOut) const override {
        h264::SpsFacts s;
        if (!h264::readSps(pUnit, nLength, &s)) return false;
        SequenceFacts f;
        f.id = s.id;
        f.codedWidth = s.widthInMbs * 16;
        f.codedHeight = s.heightInMbs * 16;
        f.chromaFormatIdc = s.chromaFormatIdc;
        f.bitDepthLuma = f.bitDepthChroma = s.bitDepthLuma;
        // Lossless macroblocks (High 4:4:4 Predictive) are no part of what
        // NVIDIA's decoder takes, whatever the chroma format and depth.
        f.lossless = s.transformBypass;
        f.dpbPictures = h264::dpbFrames(s) + 1;  // and the picture being decoded
        f.profileIdc = s.profileIdc;
        f.levelIdc = s.levelIdc;
        f.frameMbsOnly = s.frameMbsOnly;
        f.canReorder = s.pocType != 2 && s.maxNumReorderFrames != 0;
        f.ticksPerFrame = 2;
        f.presentation = s;
        *pOut = f;
        return true;
    }
    int pictureSetSequence(const unsigned char *pUnit, size_t nLength, int *pPictureSetId) const override {
        if (unitType(pUnit) != kPps) return -1;
        int nPps = h264::readPpsId(pUnit, nLength);
        if (nPps < 0) return -1;
        *pPictureSetId = nPps;
        return h264::readPpsSpsId(pUnit, nLength);
    }
    size_t delimiterFor(const unsigned char *, unsigned char *pOut) const override {
        pOut[0] = kDelimiter;
        pOut[1] = 0xf0;  // primary_pic_type 7: any slice type; the stop bit
        return 2;
    }
    int slicePictureSet(const unsigned char *pUnit, size_t nLength) const override {
        int nType = unitType(pUnit);
        if (nType != kSlice && nType != kIdrSlice) return -1;
        return h264::readSlicePpsId(pUnit, nLength);
    }
};

}  // namespace

const Syntax &h264() {
    static const H264Syntax s;
    return s;
}

}  // namespace codec
