// Our own declarations of NVCUVID, the driver's video decoding interface, at
// API version 4000: enums, records, parser callbacks and the types of the
// entry points that Quillon calls. Every record is pinned below by size and by
// the offsets we rely on, for the ABI being built (32-bit Windows, 64-bit
// Windows, 64-bit Linux).
#ifndef QUILLON_CUVIDTYPES_H
#define QUILLON_CUVIDTYPES_H

#include "cudatypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Decoder and parser handles are both plain void pointers, so the compiler does not notice when
// one is passed for the other.
typedef void *CUvideodecoder;
typedef void *CUvideoparser;
typedef struct _CUcontextlock_st *CUvideoctxlock;
// long long is 64 bits on all three ABIs, where long is 32 bits on Windows and 64 on 64-bit Linux.
typedef long long CUvideotimestamp;

// Values 0 to 8 are coded formats, the large ones raw pixel layouts: 0x4E563132 is the ASCII text
// NV12, high byte first. All of them fit a signed 32-bit int, which keeps the enum at four bytes.
typedef enum cudaVideoCodec_enum {
    cudaVideoCodec_MPEG1 = 0,
    cudaVideoCodec_MPEG2 = 1,
    cudaVideoCodec_MPEG4 = 2,
    cudaVideoCodec_VC1 = 3,
    cudaVideoCodec_H264 = 4,
    cudaVideoCodec_JPEG = 5,
    cudaVideoCodec_H264_SVC = 6,
    cudaVideoCodec_H264_MVC = 7,
    cudaVideoCodec_HEVC = 8,
    cudaVideoCodec_YUV420 = 0x49595556,
    cudaVideoCodec_YV12 = 0x59563132,
    cudaVideoCodec_NV12 = 0x4E563132,
    cudaVideoCodec_YUYV = 0x59555956,
    cudaVideoCodec_UYVY = 0x55595659
} cudaVideoCodec;

// NV12 is a full luma plane followed by interleaved chroma at half the height, so a picture of
// 1080 lines takes 1080 + 540 = 1620 rows of the pitch.
typedef enum cudaVideoSurfaceFormat_enum { cudaVideoSurfaceFormat_NV12 = 0 } cudaVideoSurfaceFormat;

typedef enum cudaVideoDeinterlaceMode_enum {
    cudaVideoDeinterlaceMode_Weave = 0,
    cudaVideoDeinterlaceMode_Bob = 1,
    cudaVideoDeinterlaceMode_Adaptive = 2
} cudaVideoDeinterlaceMode;

// The numbers are those of chroma_format_idc in H.264 and HEVC sequence parameter sets, so the
// default of 1 in SequenceFacts means 4:2:0.
typedef enum cudaVideoChromaFormat_enum {
    cudaVideoChromaFormat_Monochrome = 0,
    cudaVideoChromaFormat_420 = 1,
    cudaVideoChromaFormat_422 = 2,
    cudaVideoChromaFormat_444 = 3
} cudaVideoChromaFormat;

typedef enum cudaVideoCreateFlags_enum {
    cudaVideoCreate_Default = 0,
    cudaVideoCreate_PreferCUDA = 1,
    cudaVideoCreate_PreferDXVA = 2,
    cudaVideoCreate_PreferCUVID = 4
} cudaVideoCreateFlags;

// Separate bits that may be combined: an end-of-stream packet that also carries a timestamp has
// flags 0x03. The timestamp field counts only when its bit is set.
typedef enum CUvideopacketflags_enum {
    CUVID_PKT_ENDOFSTREAM = 0x01,
    CUVID_PKT_TIMESTAMP = 0x02,
    CUVID_PKT_DISCONTINUITY = 0x04
} CUvideopacketflags;

// The unsigned long fields give this record a different layout on each ABI: they take 4 bytes on
// both Windows builds and 8 on 64-bit Linux. Changing one to unsigned int would still fit Windows
// but break Linux.
typedef struct _CUVIDDECODECREATEINFO {
    unsigned long ulWidth;
    unsigned long ulHeight;
    // Picture indexes from the parser select one of these surfaces, so the count must cover every
    // index the parser can hand out, as bounded by its ulMaxNumDecodeSurfaces.
    unsigned long ulNumDecodeSurfaces;
    cudaVideoCodec CodecType;
    cudaVideoChromaFormat ChromaFormat;
    unsigned long ulCreationFlags;
    unsigned long Reserved1[5];
    struct {
        // These are shorts while the display_area of CUVIDEOFORMAT holds ints, so copying from
        // there narrows each value; nothing above 32767 survives.
        short left, top, right, bottom;
    } display_area;
    cudaVideoSurfaceFormat OutputFormat;
    cudaVideoDeinterlaceMode DeinterlaceMode;
    // Size of the output frame, which may differ from the coded size; the decoder scales to it.
    unsigned long ulTargetWidth;
    unsigned long ulTargetHeight;
    // How many output frames may be mapped at the same time, separate from the number of decode
    // surfaces.
    unsigned long ulNumOutputSurfaces;
    CUvideoctxlock vidLock;
    struct {
        short left, top, right, bottom;
    } target_rect;
    unsigned long Reserved2[5];
} CUVIDDECODECREATEINFO;

// Coded size and shown size differ when the picture does not fill whole blocks. H.264 codes 1080
// progressive lines as 68 macroblock rows of 16, so coded_height is 1088 and display_area crops it
// back to 1080.
typedef struct _CUVIDEOFORMAT {
    cudaVideoCodec codec;
    // A ratio keeps rates such as 30000/1001 exact. Check the denominator for 0 before dividing.
    struct {
        unsigned int numerator;
        unsigned int denominator;
    } frame_rate;
    int progressive_sequence;
    unsigned int coded_width;
    unsigned int coded_height;
    struct {
        int left, top, right, bottom;
    } display_area;
    cudaVideoChromaFormat chroma_format;
    unsigned int bitrate;
    struct {
        int x, y;
    } display_aspect_ratio;
    struct {
        // One byte holds two values in later drivers, so mask before comparing: 0x0D is
        // video_format 5 (0x0D & 7) with the full-range bit (0x08) set.
        unsigned char video_format;  // later drivers: bits 0-2, bit 3 is the full-range flag
        unsigned char color_primaries;
        unsigned char transfer_characteristics;
        unsigned char matrix_coefficients;
    } video_signal_description;
    unsigned int seqhdr_data_length;
} CUVIDEOFORMAT;

// The plain format comes first, so a pointer to this record also addresses a CUVIDEOFORMAT. Going
// the other way is valid only when the memory really is the extended record. The header bytes in
// use are counted by seqhdr_data_length, and the array holds at most 1024.
typedef struct _CUVIDEOFORMATEX {
    CUVIDEOFORMAT format;
    unsigned char raw_seqhdr_data[1024];
} CUVIDEOFORMATEX;

// Holds pointers to the bitstream and to the slice offsets, so copying the record copies neither
// of them. pSliceDataOffsets has nNumSlices entries, each counted in bytes from pBitstreamData.
typedef struct _CUVIDPICPARAMS {
    int PicWidthInMbs;
    int FrameHeightInMbs;
    // Index of the decode surface being written; the display callback later names the same surface
    // as picture_index.
    int CurrPicIdx;
    int field_pic_flag;
    int bottom_field_flag;
    int second_field;
    unsigned int nBitstreamDataLen;
    const unsigned char *pBitstreamData;
    unsigned int nNumSlices;
    const unsigned int *pSliceDataOffsets;
    int ref_pic_flag;
    int intra_pic_flag;
    unsigned int Reserved[30];
    // The codec-specific part (H.264 picture parameters and others); Quillon
    // never looks inside, the software driver keeps its own data there.
    union {
        unsigned char raw[4096];
        // Forces 8-byte alignment on the union, which a byte array alone would not have, so that
        // 64-bit values can be kept in it.
        unsigned long long align;
    } CodecSpecific;
} CUVIDPICPARAMS;

// Tells the driver how to process one frame as it is mapped. The progressive and field-order
// values correspond to those of CUVIDPARSERDISPINFO for the same picture.
typedef struct _CUVIDPROCPARAMS {
    int progressive_frame;
    int second_field;
    int top_field_first;
    int unpaired_field;
    unsigned int reserved_flags;
    unsigned int reserved_zero;
    // Raw addresses are 64 bits wide even on 32-bit Windows, which keeps the offsets equal on
    // every ABI up to Reserved3.
    unsigned long long raw_input_dptr;
    unsigned int raw_input_pitch;
    unsigned int raw_input_format;
    unsigned long long raw_output_dptr;
    unsigned int raw_output_pitch;
    unsigned int Reserved[48];
    void *Reserved3[3];
} CUVIDPROCPARAMS;

typedef struct _CUVIDPARSERDISPINFO {
    int picture_index;
    int progressive_frame;
    int top_field_first;
    // A count rather than a flag: -1 marks an unpaired field, so testing only for nonzero would
    // mix that up with repetition.
    int repeat_first_field;
    CUvideotimestamp timestamp;
} CUVIDPARSERDISPINFO;

// All three callbacks receive the parser's pUserData first, and returning 0 reports failure.
// CUDAAPI has to be on the functions too: on 32-bit Windows a __stdcall callee pops its own
// arguments, and a mismatch corrupts the stack.
typedef int(CUDAAPI *PFNVIDSEQUENCECALLBACK)(void *, CUVIDEOFORMAT *);
typedef int(CUDAAPI *PFNVIDDECODECALLBACK)(void *, CUVIDPICPARAMS *);
typedef int(CUDAAPI *PFNVIDDISPLAYCALLBACK)(void *, CUVIDPARSERDISPINFO *);

typedef struct _CUVIDPARSERPARAMS {
    cudaVideoCodec CodecType;
    unsigned int ulMaxNumDecodeSurfaces;
    unsigned int ulClockRate;
    unsigned int ulErrorThreshold;
    // How many pictures the parser may hold back before display. 0 suits a stream whose display
    // order is its decode order, the case canReorder in SequenceFacts tells apart.
    unsigned int ulMaxDisplayDelay;
    unsigned int uReserved1[5];
    void *pUserData;
    PFNVIDSEQUENCECALLBACK pfnSequenceCallback;
    PFNVIDDECODECALLBACK pfnDecodePicture;
    PFNVIDDISPLAYCALLBACK pfnDisplayPicture;
    void *pvReserved2[7];
    CUVIDEOFORMATEX *pExtVideoInfo;
} CUVIDPARSERPARAMS;

typedef struct _CUVIDSOURCEDATAPACKET {
    unsigned long flags;
    // Only 32 bits on Windows, 64-bit builds included, so a larger size_t would be cut off here.
    unsigned long payload_size;
    const unsigned char *payload;
    CUvideotimestamp timestamp;
} CUVIDSOURCEDATAPACKET;

// The device address of a mapped frame: 32 bits through cuvidMapVideoFrame on
// 32-bit Windows, 64 bits through cuvidMapVideoFrame64 on 64-bit builds.
#if defined(_WIN32) && !defined(_WIN64)
typedef unsigned int CUVIDMAPPTR;
#define QUILLON_CUVID_MAP_SUFFIX ""
#else
// On 64-bit Linux this is a different type from CUdeviceptr, commonly unsigned long there,
// although both have 8 bytes. Values convert freely, but a pointer to one does not convert to a
// pointer to the other.
typedef unsigned long long CUVIDMAPPTR;
// A string literal, so it joins a name written next to it. It must change together with
// CUVIDMAPPTR, since the 64-bit entry points write an 8-byte address.
#define QUILLON_CUVID_MAP_SUFFIX "64"
#endif

// What a driver knows of the decode into one surface (later drivers).
typedef enum cuvidDecodeStatus_enum {
    // Neither bits nor a scale: 3 to 7 are unused here and 9 is an error the decoder concealed.
    // Compare with the named values.
    cuvidDecodeStatus_Invalid = 0,
    cuvidDecodeStatus_InProgress = 1,
    cuvidDecodeStatus_Success = 2,
    cuvidDecodeStatus_Error = 8,
    cuvidDecodeStatus_Error_Concealed = 9
} cuvidDecodeStatus;

typedef struct _CUVIDGETDECODESTATUS {
    cuvidDecodeStatus decodeStatus;
    unsigned int reserved[31];
    void *pReserved[8];
} CUVIDGETDECODESTATUS;

// The types of the entry points called with their types (the CUVID_FN rows of
// api/cuvid_entries.inc).
#define CUVID_EP(name, lookup, bytes32, softgpu)
// params brings its own parentheses: a row named n with result CUresult and params (int a) becomes
// typedef CUresult(CUDAAPI *PFN_n)(int a). The loader casts slots to these types, so a wrong row
// means a call with the wrong arguments.
#define CUVID_FN(name, lookup, bytes32, softgpu, result, params, args) typedef result(CUDAAPI *PFN_##name) params;
#include "api/cuvid_entries.inc"
#undef CUVID_EP
#undef CUVID_FN

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Pin the layouts: W32 | W64 | L64.
#if defined(_WIN32) && !defined(_WIN64)
#define QUILLON_ABI(w32, w64, l64) (w32)
#elif defined(_WIN64)
#define QUILLON_ABI(w32, w64, l64) (w64)
#else
// Taken by everything that is not Windows. A 32-bit Linux build would therefore fail the
// pointer-dependent asserts below instead of running with wrong layouts.
#define QUILLON_ABI(w32, w64, l64) (l64)
#endif

// A compiler option that shrinks enums to their smallest type would move every field after them;
// this stops such a build.
static_assert(sizeof(cudaVideoCodec) == 4 && sizeof(cudaVideoChromaFormat) == 4 &&
                  sizeof(cudaVideoSurfaceFormat) == 4 && sizeof(cudaVideoDeinterlaceMode) == 4,
              "cudaVideo enums are 32-bit");
static_assert(sizeof(CUvideotimestamp) == 8, "CUvideotimestamp");

// The last array ends at 84 + 20 = 104 on 32-bit Windows and at 88 + 20 = 108 on 64-bit Windows,
// where pointer alignment pads the record to 112. On Linux it ends at 136 + 40 = 176.
static_assert(sizeof(CUVIDDECODECREATEINFO) == QUILLON_ABI(104, 112, 176), "CUVIDDECODECREATEINFO size");
static_assert(offsetof(CUVIDDECODECREATEINFO, ulHeight) == QUILLON_ABI(4, 4, 8), "ulHeight");
static_assert(offsetof(CUVIDDECODECREATEINFO, ulNumDecodeSurfaces) == QUILLON_ABI(8, 8, 16), "");
static_assert(offsetof(CUVIDDECODECREATEINFO, CodecType) == QUILLON_ABI(12, 12, 24), "CodecType");
static_assert(offsetof(CUVIDDECODECREATEINFO, ChromaFormat) == QUILLON_ABI(16, 16, 28), "ChromaFormat");
static_assert(offsetof(CUVIDDECODECREATEINFO, ulCreationFlags) == QUILLON_ABI(20, 20, 32), "ulCreationFlags");
static_assert(offsetof(CUVIDDECODECREATEINFO, Reserved1) == QUILLON_ABI(24, 24, 40), "Reserved1");
static_assert(offsetof(CUVIDDECODECREATEINFO, display_area) == QUILLON_ABI(44, 44, 80), "display_area");
static_assert(offsetof(CUVIDDECODECREATEINFO, OutputFormat) == QUILLON_ABI(52, 52, 88), "OutputFormat");
static_assert(offsetof(CUVIDDECODECREATEINFO, DeinterlaceMode) == QUILLON_ABI(56, 56, 92), "DeinterlaceMode");
static_assert(offsetof(CUVIDDECODECREATEINFO, ulTargetWidth) == QUILLON_ABI(60, 60, 96), "ulTargetWidth");
static_assert(offsetof(CUVIDDECODECREATEINFO, ulTargetHeight) == QUILLON_ABI(64, 64, 104), "ulTargetHeight");
static_assert(offsetof(CUVIDDECODECREATEINFO, ulNumOutputSurfaces) == QUILLON_ABI(68, 68, 112), "");
static_assert(offsetof(CUVIDDECODECREATEINFO, vidLock) == QUILLON_ABI(72, 72, 120), "vidLock");
static_assert(offsetof(CUVIDDECODECREATEINFO, target_rect) == QUILLON_ABI(76, 80, 128), "target_rect");
static_assert(offsetof(CUVIDDECODECREATEINFO, Reserved2) == QUILLON_ABI(84, 88, 136), "Reserved2");

// No unsigned long is used here, so both 64-bit ABIs agree. Five ints and five reserved ones put
// pUserData at 40, already 8-aligned; from there only pointer width separates the ABIs.
static_assert(sizeof(CUVIDPARSERPARAMS) == QUILLON_ABI(88, 136, 136), "CUVIDPARSERPARAMS size");
static_assert(offsetof(CUVIDPARSERPARAMS, ulMaxNumDecodeSurfaces) == 4, "");
static_assert(offsetof(CUVIDPARSERPARAMS, ulClockRate) == 8, "");
static_assert(offsetof(CUVIDPARSERPARAMS, ulErrorThreshold) == 12, "");
static_assert(offsetof(CUVIDPARSERPARAMS, ulMaxDisplayDelay) == 16, "");
static_assert(offsetof(CUVIDPARSERPARAMS, pUserData) == 40, "");
static_assert(offsetof(CUVIDPARSERPARAMS, pfnSequenceCallback) == QUILLON_ABI(44, 48, 48), "");
static_assert(offsetof(CUVIDPARSERPARAMS, pfnDecodePicture) == QUILLON_ABI(48, 56, 56), "");
static_assert(offsetof(CUVIDPARSERPARAMS, pfnDisplayPicture) == QUILLON_ABI(52, 64, 64), "");
static_assert(offsetof(CUVIDPARSERPARAMS, pvReserved2) == QUILLON_ABI(56, 72, 72), "");
static_assert(offsetof(CUVIDPARSERPARAMS, pExtVideoInfo) == QUILLON_ABI(84, 128, 128), "");

static_assert(sizeof(CUVIDSOURCEDATAPACKET) == QUILLON_ABI(24, 24, 32), "CUVIDSOURCEDATAPACKET size");
static_assert(alignof(CUVIDSOURCEDATAPACKET) == 8, "CUVIDSOURCEDATAPACKET is 8-aligned");
static_assert(offsetof(CUVIDSOURCEDATAPACKET, payload_size) == QUILLON_ABI(4, 4, 8), "");
static_assert(offsetof(CUVIDSOURCEDATAPACKET, payload) == QUILLON_ABI(8, 8, 16), "");
// On 32-bit Windows the first three fields end at 12 and the 8-aligned timestamp moves to 16.
// Packing the record to 4 bytes would put it at 12.
static_assert(offsetof(CUVIDSOURCEDATAPACKET, timestamp) == QUILLON_ABI(16, 16, 24), "timestamp packing");

static_assert(sizeof(CUVIDPARSERDISPINFO) == 24, "CUVIDPARSERDISPINFO size");
static_assert(offsetof(CUVIDPARSERDISPINFO, progressive_frame) == 4, "");
static_assert(offsetof(CUVIDPARSERDISPINFO, top_field_first) == 8, "");
static_assert(offsetof(CUVIDPARSERDISPINFO, repeat_first_field) == 12, "");
static_assert(offsetof(CUVIDPARSERDISPINFO, timestamp) == 16, "");

static_assert(sizeof(CUVIDPROCPARAMS) == QUILLON_ABI(256, 272, 272), "CUVIDPROCPARAMS size");
static_assert(offsetof(CUVIDPROCPARAMS, top_field_first) == 8, "");
static_assert(offsetof(CUVIDPROCPARAMS, unpaired_field) == 12, "");
static_assert(offsetof(CUVIDPROCPARAMS, reserved_flags) == 16, "");
static_assert(offsetof(CUVIDPROCPARAMS, raw_input_dptr) == 24, "");
static_assert(offsetof(CUVIDPROCPARAMS, raw_input_pitch) == 32, "");
static_assert(offsetof(CUVIDPROCPARAMS, raw_output_dptr) == 40, "");
static_assert(offsetof(CUVIDPROCPARAMS, raw_output_pitch) == 48, "");
static_assert(offsetof(CUVIDPROCPARAMS, Reserved) == 52, "");
// Reserved ends at 52 + 48 * 4 = 244. Pointers of 4 bytes can start there, while 8-byte ones need
// 4 bytes of padding and start at 248.
static_assert(offsetof(CUVIDPROCPARAMS, Reserved3) == QUILLON_ABI(244, 248, 248), "");

static_assert(sizeof(CUVIDGETDECODESTATUS) == QUILLON_ABI(160, 192, 192), "CUVIDGETDECODESTATUS size");
// The status and its 31 reserved ints fill 4 + 124 = 128 bytes, so the pointers need no padding on
// any ABI.
static_assert(offsetof(CUVIDGETDECODESTATUS, pReserved) == 128, "");

static_assert(sizeof(CUVIDEOFORMAT) == 64, "CUVIDEOFORMAT size");
static_assert(offsetof(CUVIDEOFORMAT, frame_rate) == 4, "");
static_assert(offsetof(CUVIDEOFORMAT, progressive_sequence) == 12, "");
static_assert(offsetof(CUVIDEOFORMAT, coded_width) == 16, "");
static_assert(offsetof(CUVIDEOFORMAT, coded_height) == 20, "");
static_assert(offsetof(CUVIDEOFORMAT, display_area) == 24, "");
static_assert(offsetof(CUVIDEOFORMAT, chroma_format) == 40, "");
static_assert(offsetof(CUVIDEOFORMAT, bitrate) == 44, "");
static_assert(offsetof(CUVIDEOFORMAT, display_aspect_ratio) == 48, "");
static_assert(offsetof(CUVIDEOFORMAT, video_signal_description) == 56, "");
static_assert(offsetof(CUVIDEOFORMAT, seqhdr_data_length) == 60, "");
static_assert(sizeof(CUVIDEOFORMATEX) == 1088 && offsetof(CUVIDEOFORMATEX, raw_seqhdr_data) == 64, "");

static_assert(sizeof(CUVIDPICPARAMS) == QUILLON_ABI(4264, 4280, 4280), "CUVIDPICPARAMS size");
static_assert(offsetof(CUVIDPICPARAMS, CurrPicIdx) == 8, "");
static_assert(offsetof(CUVIDPICPARAMS, nBitstreamDataLen) == 24, "");
// The length ends at 28, so 64-bit builds pad to 32 before this pointer, and again from 44 to 48
// before pSliceDataOffsets.
static_assert(offsetof(CUVIDPICPARAMS, pBitstreamData) == QUILLON_ABI(28, 32, 32), "");
static_assert(offsetof(CUVIDPICPARAMS, nNumSlices) == QUILLON_ABI(32, 40, 40), "");
static_assert(offsetof(CUVIDPICPARAMS, pSliceDataOffsets) == QUILLON_ABI(36, 48, 48), "");
static_assert(offsetof(CUVIDPICPARAMS, ref_pic_flag) == QUILLON_ABI(40, 56, 56), "");
static_assert(offsetof(CUVIDPICPARAMS, intra_pic_flag) == QUILLON_ABI(44, 60, 60), "");
static_assert(offsetof(CUVIDPICPARAMS, Reserved) == QUILLON_ABI(48, 64, 64), "");
static_assert(offsetof(CUVIDPICPARAMS, CodecSpecific) == QUILLON_ABI(168, 184, 184), "");
#endif

#ifdef __cplusplus
#include "api/argbytes.h"
#define CUVID_EP(name, lookup, bytes32, softgpu)
// Reads the table a second time, now to check each typedef made above against the row's byte
// count. On 32-bit Windows a __stdcall function with three 4-byte arguments is decorated @12, so a
// wrong count would name another symbol.
#define CUVID_FN(name, lookup, bytes32, softgpu, result, params, args) QAPI_CHECK_ARG_BYTES(PFN_##name, bytes32);
#include "api/cuvid_entries.inc"
#undef CUVID_EP
#undef CUVID_FN
#endif

#endif
