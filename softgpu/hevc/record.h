// CUVIDHEVCPICPARAMS, the codec-specific part of CUVIDPICPARAMS for HEVC:
// the picture's sequence and picture parameter sets as fields, its order
// count, its reference picture set and the scaling lists in force. The
// decoder knows the picture from this record and its slice segments alone.
// The same 1484 bytes on every ABI (no pointers, no padding); pinned below.
#ifndef SOFTGPU_HEVCRECORD_H
#define SOFTGPU_HEVCRECORD_H

#include <cstddef>

#include "cuvidtypes.h"

namespace sg {

// Gives a field-by-field view of the codec-specific bytes inside a CUVIDPICPARAMS. Parameter-set
// values come first, then the picture's order count and reference tables, then the scaling lists.
// Both hevcParams overloads reinterpret those bytes in place, so a write through the pointer form
// changes the picture record itself. The HEVC reference model in references.cpp reads the record
// this way, and its amend puts a whole corrected record back. Field order and width are therefore
// a binary contract, which the assertions below the struct hold at compile time.
struct HevcPicParams {
    int pic_width_in_luma_samples;
    int pic_height_in_luma_samples;
    // Block sizes are stored as logarithms less a bias: 0 here means 1 << 3 = 8 samples, and a
    // difference of 3 in the next field makes the largest block 64.
    unsigned char log2_min_luma_coding_block_size_minus3;
    unsigned char log2_diff_max_min_luma_coding_block_size;
    unsigned char log2_min_transform_block_size_minus2;
    unsigned char log2_diff_max_min_transform_block_size;
    unsigned char pcm_enabled_flag;
    unsigned char log2_min_pcm_luma_coding_block_size_minus3;
    unsigned char log2_diff_max_min_pcm_luma_coding_block_size;
    unsigned char pcm_sample_bit_depth_luma_minus1;

    unsigned char pcm_sample_bit_depth_chroma_minus1;
    unsigned char pcm_loop_filter_disabled_flag;
    unsigned char strong_intra_smoothing_enabled_flag;
    unsigned char max_transform_hierarchy_depth_intra;
    unsigned char max_transform_hierarchy_depth_inter;
    unsigned char amp_enabled_flag;
    unsigned char separate_colour_plane_flag;
    // The reference model adds 4 and caps the sum at 16, so 4 here gives 1 << 8 = 256 and a slice
    // carries the low 8 bits of the order count.
    unsigned char log2_max_pic_order_cnt_lsb_minus4;

    unsigned char num_short_term_ref_pic_sets;
    unsigned char long_term_ref_pics_present_flag;
    unsigned char num_long_term_ref_pics_sps;
    unsigned char sps_temporal_mvp_enabled_flag;
    unsigned char sample_adaptive_offset_enabled_flag;
    unsigned char scaling_list_enable_flag;
    // The reference model tells IDR, BLA and CRA pictures apart by the first slice's NAL unit
    // type, not by these two flags.
    unsigned char IrapPicFlag;
    unsigned char IdrPicFlag;

    unsigned char bit_depth_luma_minus8;
    unsigned char bit_depth_chroma_minus8;
    // This and the next three fields belong to HEVC's range extensions, although the rest of that
    // group starts at sps_range_extension_flag.
    unsigned char log2_max_transform_skip_block_size_minus2;
    unsigned char log2_sao_offset_scale_luma;
    unsigned char log2_sao_offset_scale_chroma;
    unsigned char high_precision_offsets_enabled_flag;
    // Fills bytes 38 to 47, so that the next group starts at 48.
    unsigned char reserved1[10];

    unsigned char dependent_slice_segments_enabled_flag;
    unsigned char slice_segment_header_extension_present_flag;
    unsigned char sign_data_hiding_enabled_flag;
    unsigned char cu_qp_delta_enabled_flag;
    unsigned char diff_cu_qp_delta_depth;
    // Signed because the starting QP may lie below 26: -6 means 20, before the slice's own delta.
    signed char init_qp_minus26;
    signed char pps_cb_qp_offset;
    signed char pps_cr_qp_offset;

    unsigned char constrained_intra_pred_flag;
    unsigned char weighted_pred_flag;
    unsigned char weighted_bipred_flag;
    unsigned char transform_skip_enabled_flag;
    unsigned char transquant_bypass_enabled_flag;
    unsigned char entropy_coding_sync_enabled_flag;
    unsigned char log2_parallel_merge_level_minus2;
    unsigned char num_extra_slice_header_bits;

    unsigned char loop_filter_across_tiles_enabled_flag;
    unsigned char loop_filter_across_slices_enabled_flag;
    unsigned char output_flag_present_flag;
    unsigned char num_ref_idx_l0_default_active_minus1;
    unsigned char num_ref_idx_l1_default_active_minus1;
    unsigned char lists_modification_present_flag;
    unsigned char cabac_init_present_flag;
    unsigned char pps_slice_chroma_qp_offsets_present_flag;

    unsigned char deblocking_filter_override_enabled_flag;
    unsigned char pps_deblocking_filter_disabled_flag;
    signed char pps_beta_offset_div2;
    signed char pps_tc_offset_div2;
    unsigned char tiles_enabled_flag;
    unsigned char uniform_spacing_flag;
    unsigned char num_tile_columns_minus1;
    unsigned char num_tile_rows_minus1;

    // The last column and the last row take what is left of the picture and need no entry, so 21
    // entries can describe 22.
    unsigned short column_width_minus1[21];
    unsigned short row_height_minus1[21];

    unsigned char sps_range_extension_flag;
    unsigned char transform_skip_rotation_enabled_flag;
    unsigned char transform_skip_context_enabled_flag;
    unsigned char implicit_rdpcm_enabled_flag;
    unsigned char explicit_rdpcm_enabled_flag;
    unsigned char extended_precision_processing_flag;
    unsigned char intra_smoothing_disabled_flag;
    unsigned char persistent_rice_adaptation_enabled_flag;
    unsigned char cabac_bypass_alignment_enabled_flag;
    unsigned char pps_range_extension_flag;
    unsigned char cross_component_prediction_enabled_flag;
    unsigned char chroma_qp_offset_list_enabled_flag;
    unsigned char diff_cu_chroma_qp_offset_depth;
    unsigned char chroma_qp_offset_list_len_minus1;
    signed char cb_qp_offset_list[6];
    signed char cr_qp_offset_list[6];
    // Brings the offset from 190 to 192, a multiple of four; without it the compiler would pad
    // before the ints that follow.
    unsigned char reserved2[2];

    unsigned int reserved3[8];

    // Compared with the slice only when its header carries its own short-term set; an amended
    // record holds 0 here otherwise.
    int NumBitsForShortTermRPSInSlice;
    int NumDeltaPocsOfRefRpsIdx;
    // Must equal the sum of the next three counts, each from 0 to 8: 2 before, 1 after and 1
    // long-term make 4.
    int NumPocTotalCurr;
    int NumPocStCurrBefore;
    int NumPocStCurrAfter;
    int NumPocLtCurr;
    // For a picture other than IDR, the model keeps the high bits from here and takes the low ones
    // from the slice. With 256 as the modulus, 515 here and 4 in the slice give 512 + 4 = 516, and
    // the record is then refused.
    int CurrPicOrderCntVal;
    // An entry that names the picture's own surface counts as unused, and two entries naming the
    // same other surface make the record disagree.
    int RefPicIdx[16];        // the surface of each entry, -1 unused
    // Must equal the order count the model holds for the surface in the same entry.
    int PicOrderCntVal[16];
    // Any nonzero value means long-term; entries reached through RefPicSetLtCurr need it, and
    // those reached through the two short-term lists must have zero.
    unsigned char IsLongTerm[16];
    // Only the first NumPocStCurrBefore values count, and their order must be the slice's. A value
    // of 2 leads to RefPicIdx[2], and if that holds 5, to surface 5; values of 16 or more are
    // refused.
    unsigned char RefPicSetStCurrBefore[8];  // indices into the three arrays above
    unsigned char RefPicSetStCurrAfter[8];
    unsigned char RefPicSetLtCurr[8];
    unsigned char RefPicSetInterLayer0[8];
    unsigned char RefPicSetInterLayer1[8];
    unsigned int reserved4[12];

    // Up-right diagonal scan order.
    unsigned char ScalingList4x4[6][16];
    unsigned char ScalingList8x8[6][64];
    // Still 64 coefficients, as for 32x32: HEVC repeats each one over a square of the larger
    // block.
    unsigned char ScalingList16x16[6][64];
    unsigned char ScalingList32x32[2][64];
    // Replaces the repeated coefficient at the top left corner of the larger matrix, which has a
    // value of its own.
    unsigned char ScalingListDCCoeff16x16[6];
    unsigned char ScalingListDCCoeff32x32[2];
};

// The last array ends at 1482 + 2 = 1484, a multiple of four, so the ints' alignment adds no tail.
static_assert(sizeof(HevcPicParams) == 1484, "CUVIDHEVCPICPARAMS size (on all three ABIs)");
// The offsets are pinned at group starts and arrays, so a field added, dropped or resized breaks
// the build near the place of the change.
static_assert(offsetof(HevcPicParams, log2_min_luma_coding_block_size_minus3) == 8, "");
static_assert(offsetof(HevcPicParams, pcm_sample_bit_depth_chroma_minus1) == 16, "");
static_assert(offsetof(HevcPicParams, num_short_term_ref_pic_sets) == 24, "");
static_assert(offsetof(HevcPicParams, IdrPicFlag) == 31, "");
static_assert(offsetof(HevcPicParams, bit_depth_luma_minus8) == 32, "");
static_assert(offsetof(HevcPicParams, high_precision_offsets_enabled_flag) == 37, "");
static_assert(offsetof(HevcPicParams, dependent_slice_segments_enabled_flag) == 48, "");
static_assert(offsetof(HevcPicParams, constrained_intra_pred_flag) == 56, "");
static_assert(offsetof(HevcPicParams, loop_filter_across_tiles_enabled_flag) == 64, "");
static_assert(offsetof(HevcPicParams, deblocking_filter_override_enabled_flag) == 72, "");
static_assert(offsetof(HevcPicParams, num_tile_rows_minus1) == 79, "");
static_assert(offsetof(HevcPicParams, column_width_minus1) == 80, "");
static_assert(offsetof(HevcPicParams, row_height_minus1) == 122, "");
static_assert(offsetof(HevcPicParams, sps_range_extension_flag) == 164, "");
static_assert(offsetof(HevcPicParams, chroma_qp_offset_list_len_minus1) == 177, "");
static_assert(offsetof(HevcPicParams, cb_qp_offset_list) == 178, "");
static_assert(offsetof(HevcPicParams, cr_qp_offset_list) == 184, "");
static_assert(offsetof(HevcPicParams, reserved3) == 192, "");
static_assert(offsetof(HevcPicParams, NumBitsForShortTermRPSInSlice) == 224, "");
static_assert(offsetof(HevcPicParams, CurrPicOrderCntVal) == 248, "");
static_assert(offsetof(HevcPicParams, RefPicIdx) == 252, "");
static_assert(offsetof(HevcPicParams, PicOrderCntVal) == 316, "");
static_assert(offsetof(HevcPicParams, IsLongTerm) == 380, "");
static_assert(offsetof(HevcPicParams, RefPicSetStCurrBefore) == 396, "");
static_assert(offsetof(HevcPicParams, RefPicSetStCurrAfter) == 404, "");
static_assert(offsetof(HevcPicParams, RefPicSetLtCurr) == 412, "");
static_assert(offsetof(HevcPicParams, RefPicSetInterLayer0) == 420, "");
static_assert(offsetof(HevcPicParams, RefPicSetInterLayer1) == 428, "");
static_assert(offsetof(HevcPicParams, reserved4) == 436, "");
static_assert(offsetof(HevcPicParams, ScalingList4x4) == 484, "");
static_assert(offsetof(HevcPicParams, ScalingList8x8) == 580, "");
static_assert(offsetof(HevcPicParams, ScalingList16x16) == 964, "");
static_assert(offsetof(HevcPicParams, ScalingList32x32) == 1348, "");
static_assert(offsetof(HevcPicParams, ScalingListDCCoeff16x16) == 1476, "");
static_assert(offsetof(HevcPicParams, ScalingListDCCoeff32x32) == 1482, "");
// The null pointer is never followed, since sizeof does not evaluate its operand. A larger struct
// would let a write through hevcParams run past the union.
static_assert(sizeof(HevcPicParams) <= sizeof(((CUVIDPICPARAMS *)nullptr)->CodecSpecific), "fits the record");

// Neither overload checks the codec: the caller must already know that the picture is HEVC, as the
// same bytes serve other codecs too.
inline HevcPicParams *hevcParams(CUVIDPICPARAMS &pic) { return reinterpret_cast<HevcPicParams *>(pic.CodecSpecific.raw); }
inline const HevcPicParams &hevcParams(const CUVIDPICPARAMS &pic) {
    return *reinterpret_cast<const HevcPicParams *>(pic.CodecSpecific.raw);
}

}  // namespace sg

#endif
