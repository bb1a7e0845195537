// The parts of H.264 syntax that a parser needs to cut a byte stream into
// pictures and order them: sequence and picture parameter sets, slice
// headers up to the reference marking, and the picture structure of the
// picture timing SEI.
#ifndef SOFTGPU_H264BITS_H
#define SOFTGPU_H264BITS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sg {
namespace h264 {

enum NalType {
    kNalSlice = 1,
    kNalIdr = 5,
    kNalSei = 6,
    kNalSps = 7,
    kNalPps = 8,
    kNalAud = 9,
    kNalEndOfSequence = 10,
    kNalEndOfStream = 11,
};

enum SliceType { kSliceP = 0, kSliceB = 1, kSliceI = 2, kSliceSP = 3, kSliceSI = 4 };

// Reads the bits of an RBSP (emulation-prevention bytes already removed).
class BitReader {
public:
    BitReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint32_t u(int bits);
    bool flag() { return u(1) != 0; }
    uint32_t ue();
    int32_t se();
    bool failed() const { return failed_; }
    bool moreRbspData() const;
    size_t bitsLeft() const { return pos_ >= size_ * 8 ? 0 : size_ * 8 - pos_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// The NAL unit's payload without its header byte and without
// emulation-prevention bytes.
std::vector<uint8_t> rbsp(const uint8_t *nal, size_t size);

struct Hrd {
    bool present = false;
    int cpbRemovalDelayLength = 24;
    int dpbOutputDelayLength = 24;
    int timeOffsetLength = 24;
};

// Scaling lists as a parameter set carries them, in zig-zag order: which are
// there, which ask for the default, and their values.
struct ScalingLists {
    bool present = false;  // seq_/pic_scaling_matrix_present_flag
    bool listPresent[8] = {};
    bool useDefault[8] = {};
    uint8_t list4x4[6][16] = {};
    uint8_t list8x8[2][64] = {};
};

struct Sps {
    int profileIdc = 0, constraintFlags = 0, levelIdc = 0, id = 0;
    int chromaFormatIdc = 1;
    bool separateColourPlane = false;
    int bitDepthLuma = 8, bitDepthChroma = 8;
    bool qpprimeBypass = false;
    ScalingLists scaling;
    int log2MaxFrameNum = 4;
    int pocType = 0;
    int log2MaxPocLsb = 4;
    bool deltaPicOrderAlwaysZero = false;
    int offsetForNonRefPic = 0, offsetForTopToBottomField = 0;
    std::vector<int> offsetForRefFrame;
    int maxNumRefFrames = 0;
    bool gapsInFrameNumAllowed = false;
    int picWidthInMbs = 0, picHeightInMapUnits = 0;
    bool frameMbsOnly = true, mbAdaptiveFrameField = false, direct8x8Inference = false;
    int cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;  // in luma samples
    // VUI
    int sarWidth = 0, sarHeight = 0;
    bool videoSignalPresent = false;
    int videoFormat = 5, videoFullRange = 0, colourPrimaries = 2, transferCharacteristics = 2, matrixCoefficients = 2;
    uint32_t numUnitsInTick = 0, timeScale = 0;
    Hrd nalHrd, vclHrd;
    bool picStructPresent = false;
    bool bitstreamRestriction = false;
    int maxNumReorderFrames = -1, maxDecFrameBuffering = -1;

    std::vector<uint8_t> nal;  // the unit as it came, header byte included

    int frameHeightInMbs() const { return (frameMbsOnly ? 1 : 2) * picHeightInMapUnits; }
    int codedWidth() const { return picWidthInMbs * 16; }
    int codedHeight() const { return frameHeightInMbs() * 16; }
    int chromaArrayType() const { return separateColourPlane ? 0 : chromaFormatIdc; }
    int maxFrameNum() const { return 1 << log2MaxFrameNum; }
    // Frames the decoder may hold back for reordering.
    int reorderDepth() const;
};

struct Pps {
    int id = 0, spsId = 0;
    bool entropyCodingMode = false;
    bool bottomFieldPicOrderInFramePresent = false;
    int numSliceGroups = 1, sliceGroupMapType = 0;
    int sliceGroupChangeRateMinus1 = 0;
    int numRefIdxL0Default = 1, numRefIdxL1Default = 1;
    bool weightedPred = false;
    int weightedBipredIdc = 0;
    int picInitQpMinus26 = 0, picInitQsMinus26 = 0;
    int chromaQpIndexOffset = 0, secondChromaQpIndexOffset = 0;
    bool deblockingFilterControlPresent = false, constrainedIntraPred = false;
    bool redundantPicCntPresent = false;
    bool transform8x8Mode = false;
    ScalingLists scaling;
    std::vector<uint8_t> nal;
};

struct Mmco {
    int op = 0;
    int differenceOfPicNums = 0;  // minus 1 already added back: the difference itself
    int longTermPicNum = 0;
    int longTermFrameIdx = 0;
    int maxLongTermFrameIdxPlus1 = 0;
};

struct SliceHeader {
    int nalRefIdc = 0, nalUnitType = 0;
    int firstMb = 0;
    int sliceType = 0;  // 0..4 (the value modulo 5)
    int ppsId = 0;
    int frameNum = 0;
    bool fieldPic = false, bottomField = false;
    int idrPicId = 0;
    int pocLsb = 0, deltaPocBottom = 0;
    int deltaPoc[2] = {0, 0};
    int redundantPicCnt = 0;
    bool noOutputOfPriorPics = false, longTermReference = false, adaptiveMarking = false;
    std::vector<Mmco> mmcos;
    int numRefIdxActive[2] = {0, 0};  // of a P or B slice (list 1: B only), override or default
    bool numRefIdxOverride = false;   // the counts are the slice's own
    // slice_qp_delta, where the unit holds it (a header may end before: the
    // tests' made-up slices do).
    bool qpKnown = false;
    int sliceQpDelta = 0;

    bool idr() const { return nalUnitType == kNalIdr; }
    bool hasMmco5() const {
        for (const Mmco &m : mmcos)
            if (m.op == 5) return true;
        return false;
    }
};

// Each parse returns false when the unit is malformed or refers to
// parameter sets that are not there; *out is then unspecified.
bool parseSps(const uint8_t *nal, size_t size, Sps *out);
bool parsePps(const uint8_t *nal, size_t size, Pps *out);
// sps/pps: tables by id (null entries for ids not seen).
bool parseSliceHeader(const uint8_t *nal, size_t size, const Sps *const *spsById, const Pps *const *ppsById,
                      SliceHeader *out);
// The header as far as its active reference counts (up to 32 a list,
// whether a frame or a field), the rest of *out left as constructed: what a
// decoder knows of a slice before the weights and the marking, which read
// with other counts than the slice was written with make no sense.
bool parseSliceHeaderStart(const uint8_t *nal, size_t size, const Sps *const *spsById, const Pps *const *ppsById,
                           SliceHeader *out);
// The scaling lists in force for a picture of this SPS and PPS (the fall-back
// rules applied), in raster order, as the H.264 picture record carries them.
void effectiveScaling(const Sps &sps, const Pps &pps, uint8_t w4x4[6][16], uint8_t w8x8[2][64]);
// The zig-zag (frame) scan: position i of a list is raster index kZigzag*[i].
extern const uint8_t kZigzag4x4[16];
extern const uint8_t kZigzag8x8[64];

// The pic_struct of a picture timing message in this SEI unit, or -1.
int picStructOfSei(const uint8_t *nal, size_t size, const Sps *active);
// The recovery_frame_cnt of a recovery point message in this SEI unit, or
// -1 (also for a count of as many frames as there are frame numbers).
int recoveryFrameCntOfSei(const uint8_t *nal, size_t size, const Sps *active);

}  // namespace h264
}  // namespace sg

#endif
