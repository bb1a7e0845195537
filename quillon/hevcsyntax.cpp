// HEVC's units: two header bytes, type in bits 1..6 of the first.
#include "codecsyntax.h"
#include "hevcsps.h"

namespace codec {

namespace {

// The longest VPS, SPS and PPS units HEVC's syntax can make for the single
// layer streams a decoder takes, emulation prevention included: a VPS with
// timing and HRD for every sub-layer, an SPS with every scaling list, 64
// short-term reference picture sets, 32 long-term candidates and a VUI with
// its HRD, a PPS with every scaling list and a tile grid of 20 by 22.
const size_t kLongestVps = 8192;
const size_t kLongestSps = 16384;
const size_t kLongestPps = 4096;

class HevcSyntax : public Syntax {
public:
    int codec() const override { return 8; }  // cudaVideoCodec_HEVC
    size_t headerBytes() const override { return 2; }
    int unitType(const unsigned char *pUnit) const override { return hevc::unitType(pUnit); }
    UnitKind kindOf(const unsigned char *pUnit, size_t nLength) const override {
        if (nLength < 2) return UnitKind::kOther;
        int nType = unitType(pUnit);
        if (nType <= hevc::kRaslR) return UnitKind::kSlice;
        if (nType >= hevc::kBlaWLp && nType <= hevc::kIrapLast) return UnitKind::kRandomAccessSlice;
        if (nType == hevc::kVps || nType == hevc::kSps || nType == hevc::kPps) return UnitKind::kParameterSet;
        if (nType == hevc::kDelimiter) return UnitKind::kDelimiter;
        return UnitKind::kOther;
    }
    bool carriesPicture(const unsigned char *pUnit, size_t nLength) const override {
        const UnitKind k = kindOf(pUnit, nLength);
        return k == UnitKind::kSlice || k == UnitKind::kRandomAccessSlice;
    }
    bool beginsAccessUnit(const unsigned char *pUnit, size_t nLength) const override {
        if (nLength < 2) return false;
        const int nType = unitType(pUnit);
        // The parameter sets and the delimiter (32..35), a prefix SEI, and
        // the types kept for units before a picture (41..44, 48..55).
        if ((nType >= hevc::kVps && nType <= hevc::kDelimiter) || nType == hevc::kPrefixSei) return true;
        if ((nType >= 41 && nType <= 44) || (nType >= 48 && nType <= 55)) return true;
        // first_slice_segment_in_pic_flag, the first bit behind the header.
        return carriesPicture(pUnit, nLength) && nLength >= 3 && (pUnit[2] & 0x80) != 0;
    }
    int parameterSetId(const unsigned char *pUnit, size_t nLength) const override {
        return hevc::readParameterSetId(pUnit, nLength);
    }
    size_t longestParameterSet(int nType) const override {
        return nType == hevc::kVps ? kLongestVps : nType == hevc::kSps ? kLongestSps : kLongestPps;
    }
    int headerRank(int nType) const override { return nType == hevc::kVps ? 0 : nType == hevc::kSps ? 1 : 2; }
    bool readSequence(const unsigned char *pUnit, size_t nLength, SequenceFacts *pOut) const override {
        hevc::SpsFacts s;
        if (!hevc::readSps(pUnit, nLength, &s)) return false;
        SequenceFacts f;
        f.id = s.id;
        f.codedWidth = s.width;
        f.codedHeight = s.height;
        f.chromaFormatIdc = s.chromaFormatIdc;
        f.bitDepthLuma = s.bitDepthLuma;
        f.bitDepthChroma = s.bitDepthChroma;
        f.dpbPictures = s.maxDecPicBuffering;
        f.canReorder = s.maxNumReorder != 0;  // of the highest sub-layer
        f.profileIdc = s.profileIdc;
        f.levelIdc = s.levelIdc;
        f.presentation = s;
        *pOut = f;
        return true;
    }
    int pictureSetSequence(const unsigned char *pUnit, size_t nLength, int *pPictureSetId) const override {
        if (nLength < 3 || unitType(pUnit) != hevc::kPps) return -1;
        int nPps = hevc::readParameterSetId(pUnit, nLength);
        if (nPps < 0) return -1;
        *pPictureSetId = nPps;
        return hevc::readPpsSpsId(pUnit, nLength);
    }
    int slicePictureSet(const unsigned char *pUnit, size_t nLength) const override {
        return hevc::readSlicePpsId(pUnit, nLength);
    }
    size_t delimiterFor(const unsigned char *pSlice, unsigned char *pOut) const override {
        // A delimiter's layer and TemporalId are those of its access unit.
        pOut[0] = (unsigned char)((hevc::kDelimiter << 1) | (pSlice[0] & 1));
        pOut[1] = pSlice[1];
        pOut[2] = 0x50;  // pic_type 2: any slice type; the stop bit
        return 3;
    }
};

}  // namespace

const Syntax &hevc() {
    static const HevcSyntax s;
    return s;
}

}  // namespace codec
