// HEVC syntax for the software driver: NAL units with their two header
// bytes, video, sequence and picture parameter sets, short-term reference
// picture sets (with prediction from another set), scaling lists, and slice
// segment headers read to their end, with the bit positions of the part that
// describes the reference picture set (the decode engine writes that part
// anew). Every read is bounds-checked: a truncated or hostile unit makes the
// parse fail, never read outside it.
#ifndef SOFTGPU_HEVCBITS_H
#define SOFTGPU_HEVCBITS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cuvidtypes.h"
#include "h264/syntax.h"

namespace sg {

struct HevcPicParams;

namespace hevc {

using h264::BitReader;

enum NalType {
    kNalTrailN = 0,
    kNalRaslR = 9,
    kNalRadlN = 6,
    kNalRadlR = 7,
    kNalRaslN = 8,
    kNalBlaWLp = 16,
    kNalBlaWRadl = 17,
    kNalBlaNLp = 18,
    kNalIdrWRadl = 19,
    kNalIdrNLp = 20,
    kNalCra = 21,
    kNalIrapLast = 23,
    kNalVps = 32,
    kNalSps = 33,
    kNalPps = 34,
    kNalAud = 35,
    kNalEos = 36,
    kNalEob = 37,
    kNalSeiPrefix = 39,
    kNalSeiSuffix = 40,
};

enum SliceType { kSliceB = 0, kSliceP = 1, kSliceI = 2 };

inline bool isIrap(int t) { return t >= kNalBlaWLp && t <= kNalIrapLast; }
inline bool isIdr(int t) { return t == kNalIdrWRadl || t == kNalIdrNLp; }
inline bool isBla(int t) { return t >= kNalBlaWLp && t <= kNalBlaNLp; }
inline bool isRasl(int t) { return t == kNalRaslN || t == kNalRaslR; }
inline bool isRadl(int t) { return t == kNalRadlN || t == kNalRadlR; }
// A sub-layer non-reference picture (TRAIL_N, TSA_N, STSA_N, RADL_N, RASL_N, RSV_VCL_N10/12/14).
inline bool isSubLayerNonRef(int t) { return t <= 14 && (t % 2) == 0; }

// The unit's payload after its two header bytes, emulation-prevention bytes
// removed; *removed (if given) gets the position in the unit of each
// removed byte, in order.
std::vector<uint8_t> rbsp(const uint8_t *nal, size_t size, std::vector<size_t> *removed = nullptr);
// Emulation-prevention bytes put into an RBSP (for units written anew).
std::vector<uint8_t> escape(const std::vector<uint8_t> &rbsp);

// Writes bits of a unit's payload.
class BitWriter {
public:
    void u(int bits, uint32_t v);
    void ue(uint32_t v);
    void se(int v);
    void flag(bool b) { u(1, b ? 1 : 0); }
    // rbsp_trailing_bits (also byte_alignment of a slice segment header).
    void trailing();
    size_t bits() const { return count_; }
    const std::vector<uint8_t> &bytes() const { return bytes_; }
    // Copies bits [from, to) of an RBSP.
    void copy(const uint8_t *data, size_t from, size_t to);

private:
    std::vector<uint8_t> bytes_;
    size_t count_ = 0;
};

// A short-term reference picture set: the deltas of its pictures before
// the current one (decreasing order counts), then of those after it.
struct StRps {
    int numNegative = 0, numPositive = 0;
    int deltaPoc[32] = {};
    bool used[32] = {};
    // False for a set whose deltas are not known (a sequence's set that
    // only a picture record describes, which counts but does not carry
    // them), and for a set predicted from such a one.
    bool known = true;
    int numDelta() const { return numNegative + numPositive; }
};

// Scaling lists in the coded (up-right diagonal) order; [3] has matrices 0 and 3 at [0] and [3].
struct ScalingLists {
    uint8_t list[4][6][64] = {};
    uint8_t dc[4][6] = {};  // 16x16 and 32x32 DC values
    void setDefault();
};

struct ProfileTierLevel {
    int profileSpace = 0, tier = 0, profileIdc = 0, levelIdc = 0;
    uint32_t compatibility = 0;
};

struct Vps {
    int id = 0;
    int maxSubLayersMinus1 = 0;
};

struct Sps {
    int id = 0, vpsId = 0;
    int maxSubLayersMinus1 = 0;
    ProfileTierLevel ptl;
    int chromaFormatIdc = 1;
    bool separateColourPlane = false;
    int width = 0, height = 0;
    bool conformanceWindow = false;
    int confLeft = 0, confRight = 0, confTop = 0, confBottom = 0;  // in chroma units
    int bitDepthLuma = 8, bitDepthChroma = 8;
    int log2MaxPocLsb = 4;
    int maxDecPicBufferingMinus1[8] = {}, maxNumReorder[8] = {}, maxLatencyIncreasePlus1[8] = {};
    int log2MinCb = 3, log2DiffMaxMinCb = 0, log2MinTb = 2, log2DiffMaxMinTb = 0;
    int maxTransformHierarchyDepthInter = 0, maxTransformHierarchyDepthIntra = 0;
    bool scalingListEnabled = false, scalingListDataPresent = false;
    ScalingLists scaling;
    bool amp = false, sao = false, pcm = false;
    int pcmBitDepthLumaMinus1 = 0, pcmBitDepthChromaMinus1 = 0, log2MinPcmCbMinus3 = 0, log2DiffMaxMinPcmCb = 0;
    bool pcmLoopFilterDisabled = false;
    std::vector<StRps> stRps;
    bool longTermRefsPresent = false;
    int numLongTermRefPicsSps = 0;
    int ltRefPicPocLsbSps[32] = {};
    bool usedByCurrPicLtSps[32] = {};
    bool temporalMvp = false, strongIntraSmoothing = false;
    // VUI
    bool vui = false;
    int aspectIdc = 0, sarWidth = 0, sarHeight = 0;
    bool videoSignal = false, fullRange = false, colourDescription = false;
    int videoFormat = 5, colourPrimaries = 2, transfer = 2, matrix = 2;
    bool timing = false;
    uint32_t numUnitsInTick = 0, timeScale = 0;
    // range extension
    bool rangeExtension = false, transformSkipRotation = false, transformSkipContext = false, implicitRdpcm = false,
         explicitRdpcm = false, extendedPrecision = false, intraSmoothingDisabled = false, highPrecisionOffsets = false,
         persistentRice = false, cabacBypassAlignment = false;

    int chromaArrayType() const { return separateColourPlane ? 0 : chromaFormatIdc; }
    int log2Ctb() const { return log2MinCb + log2DiffMaxMinCb; }
    int widthInCtbs() const { return (width + (1 << log2Ctb()) - 1) >> log2Ctb(); }
    int heightInCtbs() const { return (height + (1 << log2Ctb()) - 1) >> log2Ctb(); }
};

struct Pps {
    int id = 0, spsId = 0;
    bool dependentSliceSegments = false, outputFlagPresent = false;
    int numExtraSliceHeaderBits = 0;
    bool signDataHiding = false, cabacInitPresent = false;
    int numRefIdxL0DefaultMinus1 = 0, numRefIdxL1DefaultMinus1 = 0;
    int initQpMinus26 = 0;
    bool constrainedIntraPred = false, transformSkip = false, cuQpDelta = false;
    int diffCuQpDeltaDepth = 0, cbQpOffset = 0, crQpOffset = 0;
    bool sliceChromaQpOffsetsPresent = false, weightedPred = false, weightedBipred = false, transquantBypass = false;
    bool tiles = false, entropyCodingSync = false;
    int numTileColumnsMinus1 = 0, numTileRowsMinus1 = 0;
    bool uniformSpacing = true;
    int columnWidthMinus1[21] = {}, rowHeightMinus1[21] = {};
    bool loopFilterAcrossTiles = true, loopFilterAcrossSlices = false;
    bool deblockingControlPresent = false, deblockingOverrideEnabled = false, deblockingDisabled = false;
    int betaOffsetDiv2 = 0, tcOffsetDiv2 = 0;
    bool scalingListDataPresent = false;
    ScalingLists scaling;
    bool listsModificationPresent = false;
    int log2ParallelMergeLevelMinus2 = 0;
    bool sliceHeaderExtensionPresent = false;
    // range extension
    bool rangeExtension = false;
    int log2MaxTransformSkipBlockSizeMinus2 = 0;
    bool crossComponentPrediction = false, chromaQpOffsetListEnabled = false;
    int diffCuChromaQpOffsetDepth = 0, chromaQpOffsetListLenMinus1 = 0;
    int cbQpOffsetList[6] = {}, crQpOffsetList[6] = {};
    int log2SaoOffsetScaleLuma = 0, log2SaoOffsetScaleChroma = 0;
};

// Each reads the payload of its unit (rbsp() of it). False when the unit
// cannot be read or holds values outside what HEVC allows.
bool parseVps(const uint8_t *data, size_t size, Vps *out);
bool parseSps(const uint8_t *data, size_t size, Sps *out);
bool parsePps(const uint8_t *data, size_t size, const Sps *const *spsById, Pps *out);

struct LongTermEntry {
    int pocLsb = 0;
    bool used = false;
    bool msbPresent = false;
    int msbCycle = 0;  // DeltaPocMsbCycleLt, accumulated
};

struct SliceHeader {
    int nalType = 0, temporalId = 0;
    bool firstSliceInPic = false, noOutputOfPriorPics = false, dependent = false;
    int ppsId = 0;
    unsigned address = 0;
    int sliceType = kSliceI;
    bool picOutput = true;
    int colourPlaneId = 0;
    int pocLsb = 0;
    bool stRpsSpsFlag = false;
    int stRpsIdx = 0;
    StRps stRps;            // the set in force (the slice's own or the sequence's)
    int stRpsBits = 0;      // bits the header spends on its own set (0 when it names the sequence's)
    int numDeltaPocsOfRef = 0;  // deltas of the set its own set is predicted from (0 when not predicted)
    int numLtSps = 0;
    std::vector<LongTermEntry> lt;
    bool temporalMvp = false;
    bool saoLuma = false, saoChroma = false;
    int numRefIdxL0Minus1 = 0, numRefIdxL1Minus1 = 0;
    int numPicTotalCurr = 0;
    int sliceQpDelta = 0;
    // Bit positions in the payload: the reference picture set's part (from
    // short_term_ref_pic_set_sps_flag up to slice_temporal_mvp_enabled_flag),
    // and the end of the header (where byte_alignment() begins; the slice
    // data begins at the byte after it).
    size_t rpsBegin = 0, rpsEnd = 0, alignmentBegin = 0, dataByte = 0;
};

// pps id of a slice segment (its payload), -1 when unreadable.
int slicePpsId(const uint8_t *data, size_t size, int nalType);

// Reads a slice segment header to its end. When skipOwnRpsBits >= 0 the
// slice's own short-term set is skipped by that many bits (its content
// unknown), and numPicTotalCurr (>= 0) is taken as given; else both come
// from the sets read. For a dependent slice segment only its first fields
// are read (the rest is the independent segment's).
bool parseSliceHeader(const uint8_t *data, size_t size, int nalType, int temporalId, const Sps &sps, const Pps &pps,
                      SliceHeader *out, int skipOwnRpsBits = -1, int numPicTotalCurr = -1);

// A slice segment of a picture as the decoder gets it: the unit (its two
// header bytes first), its type and temporal id.
struct SliceUnit {
    const uint8_t *nal;
    size_t size;
    int type, temporalId;
};
// The picture's slice segments, each behind its start code in the
// bitstream; what is no slice segment of a picture is left out.
std::vector<SliceUnit> sliceUnits(const CUVIDPICPARAMS &pic);

// The fields of a picture record as the parameter sets that the slice
// header reader needs. The record counts the sequence's short-term sets but
// does not carry them: the SPS has that many sets of unknown deltas, each of
// the size of the set that the record's slice-header set is predicted from.
Sps recordSps(const HevcPicParams &r);
Pps recordPps(const HevcPicParams &r);
// Whether the record's parameter-set fields that reading a slice header
// computes with are within what HEVC allows (a hostile record's may not be).
bool recordReadable(const HevcPicParams &r);

// Writes a short-term set as a slice header's own (stRpsIdx 0: never predicted).
void writeStRps(BitWriter &w, const StRps &s);
// Writes scaling_list_data() with every list coded explicitly.
void writeScalingLists(BitWriter &w, const ScalingLists &s);

// Writes the reference part of a slice segment header (from
// short_term_ref_pic_set_sps_flag to the long-term pictures) for the
// reference picture set a picture record describes, for a sequence with no
// short-term sets and no long-term candidates: a short-term set of the
// slice's own (the pictures before and after the current one, those in the
// current lists marked used), then, when the record's sequence has
// long-term pictures, those of RefPicSetLtCurr in its order and the others,
// with their order counts' most significant bits where they can be given.
void writeRecordRps(BitWriter &w, const HevcPicParams &r);

}  // namespace hevc
}  // namespace sg

#endif
