// The records of the later entry points that independent clients call and
// Quillon does not: decoder capabilities, reconfiguring a decoder, and the
// two-dimensional copy. (A surface's decode status, which Quillon reads too,
// is declared with Quillon's own records.) Pinned below by size
// and offset for the ABI being built, like Quillon's own declarations.
#ifndef SOFTGPU_RECORDS_H
#define SOFTGPU_RECORDS_H

#include <cstddef>

#include "cuvidtypes.h"

namespace sg {

// CUVIDDECODECAPS: the client fills the first three fields, the driver the rest.
struct DecodeCaps {
    uint32_t codecType;
    uint32_t chromaFormat;
    unsigned int bitDepthMinus8;
    unsigned int reserved1[3];
    unsigned char isSupported;
    unsigned char numDecoders;
    unsigned short outputFormatMask;  // bit n: surface format n
    unsigned int maxWidth, maxHeight, maxMbCount;
    unsigned short minWidth, minHeight;
    unsigned int reserved3[11];
};

// CUVIDRECONFIGUREDECODERINFO.
struct ReconfigureInfo {
    unsigned int width, height, targetWidth, targetHeight, numDecodeSurfaces;
    unsigned int reserved1[12];
    struct {
        short left, top, right, bottom;
    } displayArea, targetRect;
    unsigned int reserved2[11];
};

// CUVIDH264PICPARAMS, the codec-specific part of CUVIDPICPARAMS for H.264:
// what the parser knows of the picture's parameter sets, its order and its
// references, from which the decoder decodes its slices (the bitstream of
// the picture record holds nothing else). Scaling lists in raster order.
struct H264DpbEntry {
    int PicIdx;    // the surface, -1 for an unused entry
    int FrameIdx;  // frame_num, or LongTermFrameIdx for a long-term reference
    int is_long_term;
    int not_existing;
    int used_for_reference;  // 0 none, 1 top field, 2 bottom field, 3 both
    int FieldOrderCnt[2];
};

struct H264PicParams {
    int log2_max_frame_num_minus4;
    int pic_order_cnt_type;
    int log2_max_pic_order_cnt_lsb_minus4;
    int delta_pic_order_always_zero_flag;
    int frame_mbs_only_flag;
    int direct_8x8_inference_flag;
    int num_ref_frames;
    unsigned char residual_colour_transform_flag;
    unsigned char bit_depth_luma_minus8;
    unsigned char bit_depth_chroma_minus8;
    unsigned char qpprime_y_zero_transform_bypass_flag;
    int entropy_coding_mode_flag;
    int pic_order_present_flag;
    int num_ref_idx_l0_active_minus1;
    int num_ref_idx_l1_active_minus1;
    int weighted_pred_flag;
    int weighted_bipred_idc;
    int pic_init_qp_minus26;
    int deblocking_filter_control_present_flag;
    int redundant_pic_cnt_present_flag;
    int transform_8x8_mode_flag;
    int MbaffFrameFlag;
    int constrained_intra_pred_flag;
    int chroma_qp_index_offset;
    int second_chroma_qp_index_offset;
    int ref_pic_flag;
    int frame_num;
    int CurrFieldOrderCnt[2];
    H264DpbEntry dpb[16];
    unsigned char WeightScale4x4[6][16];
    unsigned char WeightScale8x8[2][64];
    unsigned char fmo_aso_enable;
    unsigned char num_slice_groups_minus1;
    unsigned char slice_group_map_type;
    signed char pic_init_qs_minus26;
    unsigned int slice_group_change_rate_minus1;
    union {
        unsigned long long slice_group_map_addr;
        const unsigned char *pMb2SliceGroupMap;
    } fmo;
    unsigned int Reserved[12];
};

enum MemoryType { kMemoryHost = 1, kMemoryDevice = 2, kMemoryArray = 3, kMemoryUnified = 4 };

// CUDA_MEMCPY2D.
struct Memcpy2D {
    size_t srcXInBytes, srcY;
    uint32_t srcMemoryType;
    const void *srcHost;
    CUdeviceptr srcDevice;
    void *srcArray;
    size_t srcPitch;
    size_t dstXInBytes, dstY;
    uint32_t dstMemoryType;
    void *dstHost;
    CUdeviceptr dstDevice;
    void *dstArray;
    size_t dstPitch;
    size_t WidthInBytes, Height;
};

#if defined(_WIN32) && !defined(_WIN64)
#define SOFTGPU_ABI(w32, w64, l64) (w32)
#elif defined(_WIN64)
#define SOFTGPU_ABI(w32, w64, l64) (w64)
#else
#define SOFTGPU_ABI(w32, w64, l64) (l64)
#endif

static_assert(sizeof(DecodeCaps) == 88, "CUVIDDECODECAPS size");
static_assert(offsetof(DecodeCaps, bitDepthMinus8) == 8 && offsetof(DecodeCaps, isSupported) == 24, "");
static_assert(offsetof(DecodeCaps, outputFormatMask) == 26 && offsetof(DecodeCaps, maxWidth) == 28, "");
static_assert(offsetof(DecodeCaps, maxMbCount) == 36 && offsetof(DecodeCaps, minWidth) == 40, "");
static_assert(offsetof(DecodeCaps, minHeight) == 42 && offsetof(DecodeCaps, reserved3) == 44, "");

static_assert(sizeof(ReconfigureInfo) == 128, "CUVIDRECONFIGUREDECODERINFO size");
static_assert(offsetof(ReconfigureInfo, numDecodeSurfaces) == 16 && offsetof(ReconfigureInfo, displayArea) == 68, "");
static_assert(offsetof(ReconfigureInfo, targetRect) == 76 && offsetof(ReconfigureInfo, reserved2) == 84, "");

static_assert(sizeof(H264DpbEntry) == 28, "H.264 DPB entry size");
static_assert(offsetof(H264PicParams, residual_colour_transform_flag) == 28, "");
static_assert(offsetof(H264PicParams, entropy_coding_mode_flag) == 32, "");
static_assert(offsetof(H264PicParams, CurrFieldOrderCnt) == 96, "");
static_assert(offsetof(H264PicParams, dpb) == 104, "");
static_assert(offsetof(H264PicParams, WeightScale4x4) == 552, "");
static_assert(offsetof(H264PicParams, WeightScale8x8) == 648, "");
static_assert(offsetof(H264PicParams, fmo_aso_enable) == 776, "");
static_assert(offsetof(H264PicParams, pic_init_qs_minus26) == 779, "");
static_assert(offsetof(H264PicParams, slice_group_change_rate_minus1) == 780, "");
static_assert(offsetof(H264PicParams, fmo) == 784, "");
static_assert(offsetof(H264PicParams, Reserved) == 792, "");
static_assert(sizeof(H264PicParams) == 840, "CUVIDH264PICPARAMS size (on all three ABIs)");
static_assert(sizeof(H264PicParams) <= sizeof(((CUVIDPICPARAMS *)nullptr)->CodecSpecific), "fits the record");

inline H264PicParams *h264Params(CUVIDPICPARAMS &pic) { return reinterpret_cast<H264PicParams *>(pic.CodecSpecific.raw); }
inline const H264PicParams &h264Params(const CUVIDPICPARAMS &pic) {
    return *reinterpret_cast<const H264PicParams *>(pic.CodecSpecific.raw);
}

static_assert(sizeof(Memcpy2D) == SOFTGPU_ABI(64, 128, 128), "CUDA_MEMCPY2D size");
static_assert(offsetof(Memcpy2D, srcMemoryType) == SOFTGPU_ABI(8, 16, 16), "");
static_assert(offsetof(Memcpy2D, srcDevice) == SOFTGPU_ABI(16, 32, 32), "");
static_assert(offsetof(Memcpy2D, srcPitch) == SOFTGPU_ABI(24, 48, 48), "");
static_assert(offsetof(Memcpy2D, dstXInBytes) == SOFTGPU_ABI(28, 56, 56), "");
static_assert(offsetof(Memcpy2D, dstMemoryType) == SOFTGPU_ABI(36, 72, 72), "");
static_assert(offsetof(Memcpy2D, dstDevice) == SOFTGPU_ABI(44, 88, 88), "");
static_assert(offsetof(Memcpy2D, dstPitch) == SOFTGPU_ABI(52, 104, 104), "");
static_assert(offsetof(Memcpy2D, WidthInBytes) == SOFTGPU_ABI(56, 112, 112), "");
static_assert(offsetof(Memcpy2D, Height) == SOFTGPU_ABI(60, 120, 120), "");

}  // namespace sg

#endif
