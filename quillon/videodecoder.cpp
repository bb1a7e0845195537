/*
 * Makes, remakes and drives the NVCUVID decoder of one stream. The constructor and recreate turn a
 * video format into a creation record through fill and keep that record; fits fills a copy of it
 * to tell whether the present decoder can take another format. Pictures are then handled by
 * surface index: decodePicture submits one, decodeFailed tells whether it went wrong, mapFrame
 * gives its device address and unmapFrame gives it back. These share a failure flag per surface
 * and the address of a frame whose unmapping failed. A failed creation throws nothing: it leaves a
 * null handle and a stored result code.
 */
#include "videodecoder.h"

#include "framequeue.h"
#include "qassert.h"
#include "cudaloader.h"
#include "cuvidloader.h"
#include "devicecontexts.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

// The strings end in a newline and the constructor prints another after them, so a blank line
// follows on the output.
static const char *createFlagsText(unsigned int nFlags) {
    switch (nFlags) {
    case cudaVideoCreate_Default: return "Default (VP)\n";
    case cudaVideoCreate_PreferCUDA: return "Use CUDA decoder\n";
    case cudaVideoCreate_PreferDXVA: return "Use DXVA decoder\n";
    case cudaVideoCreate_PreferCUVID: return "Use CUVID decoder\n";
    default: return "Unknown value\n";
    }
}

// Starts at the frame queue's limit and drops one surface at a time until the luma samples of all
// surfaces together are at most 0x1000000 (16777216), but never goes below 6. For 1920x1088, 9
// surfaces make 18800640 and 8 make 16711680, so the result is 8 when the queue's limit allows
// that many. For 3840x2160 even 6 are over the budget, and the floor of 6 stands.
unsigned long VideoDecoder::surfaceCountFor(unsigned int nCodedWidth, unsigned int nCodedHeight) {
    unsigned int nSurfaces = FrameQueue::cnMaximumSize;
    // Unsigned 32-bit arithmetic on every target, so that both builds ask the
    // driver for the same count.
    while (nSurfaces > 6 && nSurfaces * nCodedWidth * nCodedHeight > 0x1000000u) --nSurfaces;
    return nSurfaces;
}

// The size-based count is a minimum that nNeeded can only raise: at 1920x1088, with a base of 8, a
// need of 4 still gives 8 and a need of 10 gives 10. The queue's limit is applied last and wins
// over both, so the result can be smaller than nNeeded.
unsigned long VideoDecoder::surfaceCountFor(unsigned int nCodedWidth, unsigned int nCodedHeight,
                                            unsigned long nNeeded) {
    unsigned long nSurfaces = surfaceCountFor(nCodedWidth, nCodedHeight);
    if (nNeeded > nSurfaces) nSurfaces = nNeeded;
    // The frame queue marks at most this many surfaces in use.
    if (nSurfaces > FrameQueue::cnMaximumSize) nSurfaces = FrameQueue::cnMaximumSize;
    return nSurfaces;
}

namespace {
// The displayed part of the coded picture, when the format names one that
// lies inside it and is not the whole picture.
bool croppedArea(const CUVIDEOFORMAT &rFormat) {
    const int nLeft = rFormat.display_area.left, nTop = rFormat.display_area.top;
    const int nRight = rFormat.display_area.right, nBottom = rFormat.display_area.bottom;
    // Negative, empty or inverted rectangles count as no cropping. Testing the signs first also
    // means that right and bottom are positive when they are cast to unsigned below.
    if (nLeft < 0 || nTop < 0 || nRight <= nLeft || nBottom <= nTop) return false;
    if ((unsigned)nRight > rFormat.coded_width || (unsigned)nBottom > rFormat.coded_height) return false;
    // A 1920x1088 picture with the area 0,0 to 1920,1080 is cropped; with 0,0 to 1920,1088 it is
    // not, and fill then leaves the display area zero.
    return !(nLeft == 0 && nTop == 0 && (unsigned)nRight == rFormat.coded_width &&
             (unsigned)nBottom == rFormat.coded_height);
}
}  // namespace

VideoDecoder::VideoDecoder(const CUVIDEOFORMAT &rVideoFormat, const CUcontext &rContext,
                           cudaVideoCreateFlags eCreateFlags, const CUvideoctxlock &rVidCtxLock,
                           unsigned long nMinSurfaces)
    : m_oDecoder(nullptr), m_oCreateResult(CUDA_SUCCESS), m_nDeviceOrdinal(0), m_pLeftMapped(0) {
    for (int i = 0; i < cnMaxSurfaces; ++i) m_aDecodeFailed[i].store(0);
    (void)rContext;  // the driver reaches the context through the lock
    printf("> VideoDecoder::cudaVideoCreateFlags = <%d>", (int)eCreateFlags);
    printf("%s", createFlagsText((unsigned int)eCreateFlags));
    printf("\n");

    // The record comes from outside: its enum words may hold any 32-bit
    // value, so they are read as plain numbers.
    uint32_t nCodec, nChroma;
    memcpy(&nCodec, &rVideoFormat.codec, sizeof nCodec);
    memcpy(&nChroma, &rVideoFormat.chroma_format, sizeof nChroma);
    // An unknown codec or chroma format is only reported. The number still goes into the record
    // unchanged, and the driver's answer to the creation decides.
    QASSERT_TEXT(nCodec == cudaVideoCodec_MPEG1 || nCodec == cudaVideoCodec_MPEG2 || nCodec == cudaVideoCodec_MPEG4 ||
                     nCodec == cudaVideoCodec_VC1 || nCodec == cudaVideoCodec_H264 || nCodec == cudaVideoCodec_JPEG ||
                     nCodec == cudaVideoCodec_H264_SVC || nCodec == cudaVideoCodec_H264_MVC ||
                     nCodec == cudaVideoCodec_HEVC || nCodec == cudaVideoCodec_YUV420 ||
                     nCodec == cudaVideoCodec_YV12 || nCodec == cudaVideoCodec_NV12 ||
                     nCodec == cudaVideoCodec_YUYV || nCodec == cudaVideoCodec_UYVY,
                 "cudaVideoCodec_MPEG1 == rVideoFormat.codec || cudaVideoCodec_MPEG2 == rVideoFormat.codec || "
                 "cudaVideoCodec_MPEG4 == rVideoFormat.codec || cudaVideoCodec_VC1 == rVideoFormat.codec || "
                 "cudaVideoCodec_H264 == rVideoFormat.codec || cudaVideoCodec_JPEG == rVideoFormat.codec || "
                 "cudaVideoCodec_H264_SVC == rVideoFormat.codec || cudaVideoCodec_H264_MVC == rVideoFormat.codec || "
                 "cudaVideoCodec_HEVC == rVideoFormat.codec || cudaVideoCodec_YUV420 == rVideoFormat.codec || "
                 "cudaVideoCodec_YV12 == rVideoFormat.codec || cudaVideoCodec_NV12 == rVideoFormat.codec || "
                 "cudaVideoCodec_YUYV == rVideoFormat.codec || cudaVideoCodec_UYVY == rVideoFormat.codec");
    QASSERT_TEXT(nChroma == cudaVideoChromaFormat_Monochrome || nChroma == cudaVideoChromaFormat_420 ||
                     nChroma == cudaVideoChromaFormat_422 || nChroma == cudaVideoChromaFormat_444,
                 "cudaVideoChromaFormat_Monochrome == rVideoFormat.chroma_format || "
                 "cudaVideoChromaFormat_420 == rVideoFormat.chroma_format || "
                 "cudaVideoChromaFormat_422 == rVideoFormat.chroma_format || "
                 "cudaVideoChromaFormat_444 == rVideoFormat.chroma_format");

    // Later drivers read some reserved words: the record is zeroed whole.
    memset(&m_oVideoDecoderCreateInfo, 0, sizeof m_oVideoDecoderCreateInfo);
    // Flags and lock must be in the record before fill runs, because fill takes them from there
    // and carries them over its own clearing.
    m_oVideoDecoderCreateInfo.ulCreationFlags = (unsigned long)eCreateFlags;
    m_oVideoDecoderCreateInfo.vidLock = rVidCtxLock;
    fill(&m_oVideoDecoderCreateInfo, nCodec, nChroma, rVideoFormat, nMinSurfaces);

    CUresult oResult = drv::cuvidCreateDecoder(&m_oDecoder, &m_oVideoDecoderCreateInfo);
    // A device without room for it is no fault of Quillon's: the set-up
    // tells the host so.
    if (oResult != CUDA_ERROR_OUT_OF_MEMORY) QASSERT(CUDA_SUCCESS == oResult);
    // The result is kept because a constructor has no return value; out of memory is recorded here
    // without any report of its own.
    m_oCreateResult = oResult;
    // The handle is forced to null whatever the driver wrote to it, since the other methods and
    // the destructor test it to decide whether there is a decoder to call.
    if (oResult != CUDA_SUCCESS) m_oDecoder = nullptr;
}

// Takes its sizes from the creation record, so they are those of the last decoder asked for,
// including one that failed.
void VideoDecoder::reportOutOfMemory() const {
    const CUVIDDECODECREATEINFO &r = m_oVideoDecoderCreateInfo;
    devicecontexts::reportDecoderOutOfMemory(m_nDeviceOrdinal, r.ulWidth, r.ulHeight, r.ulNumDecodeSurfaces,
                                             r.ulNumOutputSurfaces);
}

// Builds the whole record from the format, keeping only the creation flags and the lock it already
// held. The constructor, recreate and fits all go through here, so that the comparison in fits is
// made against exactly what a creation would ask for. nSurfaces is the least number of decode
// surfaces wanted, not the final count.
void VideoDecoder::fill(CUVIDDECODECREATEINFO *pInfo, uint32_t nCodec, uint32_t nChroma,
                        const CUVIDEOFORMAT &rVideoFormat, unsigned long nSurfaces) {
    const unsigned long nFlags = pInfo->ulCreationFlags;
    const CUvideoctxlock oLock = pInfo->vidLock;
    memset(pInfo, 0, sizeof *pInfo);
    // Copied as bytes, so that a number outside the enumeration is never handled as an enum value.
    memcpy(&pInfo->CodecType, &nCodec, sizeof nCodec);
    pInfo->ulWidth = rVideoFormat.coded_width;
    pInfo->ulHeight = rVideoFormat.coded_height;
    memcpy(&pInfo->ChromaFormat, &nChroma, sizeof nChroma);
    pInfo->OutputFormat = cudaVideoSurfaceFormat_NV12;
    pInfo->DeinterlaceMode = cudaVideoDeinterlaceMode_Adaptive;
    // A cropped stream, as NVIDIA documents it: the decoder works on the
    // coded picture, and its output is the displayed area, unscaled. All
    // zeros (the whole coded picture) otherwise.
    if (croppedArea(rVideoFormat)) {
        pInfo->display_area.left = (short)rVideoFormat.display_area.left;
        pInfo->display_area.top = (short)rVideoFormat.display_area.top;
        pInfo->display_area.right = (short)rVideoFormat.display_area.right;
        pInfo->display_area.bottom = (short)rVideoFormat.display_area.bottom;
        // The target size equals the size of the cropped area, which is what keeps the output
        // unscaled: columns 8 to 1288 give a target width of 1280.
        pInfo->ulTargetWidth =
            (unsigned long)(rVideoFormat.display_area.right - rVideoFormat.display_area.left);
        pInfo->ulTargetHeight =
            (unsigned long)(rVideoFormat.display_area.bottom - rVideoFormat.display_area.top);
    } else {
        pInfo->ulTargetWidth = pInfo->ulWidth;
        pInfo->ulTargetHeight = pInfo->ulHeight;
    }
    // This bounds how many frames can be mapped at the same time, so a frame that stays mapped
    // uses up one of them.
    pInfo->ulNumOutputSurfaces = cnOutputSurfaces;
    pInfo->ulCreationFlags = nFlags;
    pInfo->vidLock = oLock;
    pInfo->ulNumDecodeSurfaces =
        surfaceCountFor(rVideoFormat.coded_width, rVideoFormat.coded_height, nSurfaces);
}

// Compares creation records only and changes nothing; whether the last creation succeeded is not
// looked at. Codec, chroma format, coded size, target size and display area must be equal, while
// spare decode surfaces do no harm: a decoder made with 10 serves a format that needs 8, but not
// one that needs 12.
bool VideoDecoder::fits(const CUVIDEOFORMAT &rVideoFormat, unsigned long nSurfaces) const {
    // What this decoder would be made with for that format.
    CUVIDDECODECREATEINFO b = m_oVideoDecoderCreateInfo;
    uint32_t nCodec, nChroma;
    memcpy(&nCodec, &rVideoFormat.codec, sizeof nCodec);
    memcpy(&nChroma, &rVideoFormat.chroma_format, sizeof nChroma);
    fill(&b, nCodec, nChroma, rVideoFormat, nSurfaces);
    const CUVIDDECODECREATEINFO &a = m_oVideoDecoderCreateInfo;
    return a.CodecType == b.CodecType && a.ChromaFormat == b.ChromaFormat && a.ulWidth == b.ulWidth &&
           a.ulHeight == b.ulHeight && a.ulTargetWidth == b.ulTargetWidth && a.ulTargetHeight == b.ulTargetHeight &&
           a.display_area.left == b.display_area.left && a.display_area.top == b.display_area.top &&
           a.display_area.right == b.display_area.right && a.display_area.bottom == b.display_area.bottom &&
           a.ulNumDecodeSurfaces >= b.ulNumDecodeSurfaces;
}

// Replaces the decoder in place, keeping its flags and lock. The old one is destroyed before the
// new one is asked for, so the device need not hold both at once. On failure the old decoder is
// gone too: the handle stays null, the result code is stored and false is returned.
bool VideoDecoder::recreate(const CUVIDEOFORMAT &rVideoFormat, unsigned long nSurfaces, CUcontext oContext) {
    CUvideoctxlock oLock = m_oVideoDecoderCreateInfo.vidLock;
    // The lock is taken before the context is pushed and released after it is popped, so the whole
    // exchange happens under it.
    drv::cuvidCtxLock(oLock, 0);
    // A failed push does not stop the exchange, but it is remembered so that the pop below never
    // removes a context that was not pushed here.
    bool bPushed = drv::cuCtxPushCurrent(oContext) == CUDA_SUCCESS;
    if (m_oDecoder) drv::cuvidDestroyDecoder(m_oDecoder);
    m_oDecoder = nullptr;
    // A frame left mapped went with the old decoder.
    m_pLeftMapped = 0;
    uint32_t nCodec, nChroma;
    memcpy(&nCodec, &rVideoFormat.codec, sizeof nCodec);
    memcpy(&nChroma, &rVideoFormat.chroma_format, sizeof nChroma);
    fill(&m_oVideoDecoderCreateInfo, nCodec, nChroma, rVideoFormat, nSurfaces);
    // Surface indices start afresh with the new decoder, so a failure noted for an old picture
    // must not withhold a new one with the same index.
    for (int i = 0; i < cnMaxSurfaces; ++i) m_aDecodeFailed[i].store(0);
    CUresult oResult = drv::cuvidCreateDecoder(&m_oDecoder, &m_oVideoDecoderCreateInfo);
    m_oCreateResult = oResult;
    if (oResult != CUDA_SUCCESS) m_oDecoder = nullptr;
    // Reported before the pop, while the device's context is still current, and not at all when
    // the push failed.
    if (oResult == CUDA_ERROR_OUT_OF_MEMORY && bPushed) reportOutOfMemory();
    if (bPushed) drv::cuCtxPopCurrent(nullptr);
    drv::cuvidCtxUnlock(oLock, 0);
    return oResult == CUDA_SUCCESS;
}

VideoDecoder::~VideoDecoder() {
    if (m_oDecoder) drv::cuvidDestroyDecoder(m_oDecoder);
}

// Where the driver decoder could not be made its handle is null: no call is
// made with it, and each operation reports the failure a driver would give.
void VideoDecoder::decodePicture(CUVIDPICPARAMS *pPictureParameters) {
    CUresult oResult =
        m_oDecoder ? drv::cuvidDecodePicture(m_oDecoder, pPictureParameters) : CUDA_ERROR_INVALID_HANDLE;
    QASSERT(CUDA_SUCCESS == oResult);
    // The result is noted under the picture's surface index. Success writes 0, which clears a
    // failure left by an earlier picture in the same surface; null parameters give -1 and note
    // nothing.
    int nIndex = pPictureParameters ? pPictureParameters->CurrPicIdx : -1;
    if (nIndex >= 0 && nIndex < cnMaxSurfaces) m_aDecodeFailed[nIndex].store(oResult != CUDA_SUCCESS ? 1 : 0);
}

// Checks the flag set by decodePicture first, since a picture the driver refused has no decode
// status worth asking for. An index outside the table, a missing decoder or a failed status query
// all answer false, so the picture is not withheld. Only the plain error status counts as failure;
// one where the driver concealed the error does not.
bool VideoDecoder::decodeFailed(int nPictureIndex) {
    if (nPictureIndex < 0 || nPictureIndex >= cnMaxSurfaces) return false;
    if (m_aDecodeFailed[nPictureIndex].load()) return true;
    if (!m_oDecoder) return false;
    // Drivers without the status report leave the slot empty; then the call
    // fails and only a failed decode call withholds a picture.
    CUVIDGETDECODESTATUS oStatus;
    memset(&oStatus, 0, sizeof oStatus);
    if (drv::cuvidGetDecodeStatus(m_oDecoder, nPictureIndex, &oStatus) != CUDA_SUCCESS) return false;
    return oStatus.decodeStatus == cuvidDecodeStatus_Error;
}

void VideoDecoder::mapFrame(int nPictureIndex, CUdeviceptr *ppDevice, unsigned int *pPitch,
                            CUVIDPROCPARAMS *pVideoProcessingParameters) {
    // Tries again to release a frame that unmapFrame could not, so that it does not keep an output
    // surface from the new mapping. If this fails too, the address is kept for the next call and
    // the mapping is attempted anyway.
    if (m_pLeftMapped && m_oDecoder &&
        drv::cuvidUnmapVideoFrame(m_oDecoder, (CUVIDMAPPTR)m_pLeftMapped) == CUDA_SUCCESS)
        m_pLeftMapped = 0;
    // Stays 0 when there is no decoder, so the caller gets a null device address. The pitch is
    // written only by the driver, yet it is read by the last assertion, so the caller must set it
    // beforehand.
    CUVIDMAPPTR oDevice = 0;
    CUresult oResult =
        m_oDecoder ? drv::cuvidMapVideoFrame(m_oDecoder, nPictureIndex, &oDevice, pPitch, pVideoProcessingParameters)
                   : CUDA_ERROR_INVALID_HANDLE;
    *ppDevice = (CUdeviceptr)oDevice;
    QASSERT(CUDA_SUCCESS == oResult);
    QASSERT(0 != *ppDevice);
    QASSERT(0 != *pPitch);
}

void VideoDecoder::unmapFrame(CUdeviceptr pDevice) {
    CUresult oResult =
        m_oDecoder ? drv::cuvidUnmapVideoFrame(m_oDecoder, (CUVIDMAPPTR)pDevice) : CUDA_ERROR_INVALID_HANDLE;
    QASSERT(CUDA_SUCCESS == oResult);
    // Remembered for mapFrame to retry. Without a decoder nothing is noted, as there is no mapping
    // left to release.
    if (oResult != CUDA_SUCCESS && m_oDecoder) m_pLeftMapped = pDevice;
}
