#include "videodecoder.h"

#include "framequeue.h"
#include "qassert.h"
#include "cuvidloader.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

static const char *createFlagsText(unsigned int nFlags) {
    switch (nFlags) {
    case cudaVideoCreate_Default: return "Default (VP)\n";
    case cudaVideoCreate_PreferCUDA: return "Use CUDA decoder\n";
    case cudaVideoCreate_PreferDXVA: return "Use DXVA decoder\n";
    case cudaVideoCreate_PreferCUVID: return "Use CUVID decoder\n";
    default: return "Unknown value\n";
    }
}

unsigned long VideoDecoder::surfaceCountFor(unsigned int nCodedWidth, unsigned int nCodedHeight) {
    unsigned int nSurfaces = FrameQueue::cnMaximumSize;
    // Unsigned 32-bit arithmetic on every target, so that both builds ask the
    // driver for the same count.
    while (nSurfaces > 6 && nSurfaces * nCodedWidth * nCodedHeight > 0x1000000u) --nSurfaces;
    return nSurfaces;
}

VideoDecoder::VideoDecoder(const CUVIDEOFORMAT &rVideoFormat, const CUcontext &rContext,
                           cudaVideoCreateFlags eCreateFlags, const CUvideoctxlock &rVidCtxLock)
    : m_oDecoder(nullptr) {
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
    memcpy(&m_oVideoDecoderCreateInfo.CodecType, &nCodec, sizeof nCodec);
    m_oVideoDecoderCreateInfo.ulWidth = rVideoFormat.coded_width;
    m_oVideoDecoderCreateInfo.ulHeight = rVideoFormat.coded_height;
    m_oVideoDecoderCreateInfo.ulNumDecodeSurfaces = FrameQueue::cnMaximumSize;
    memcpy(&m_oVideoDecoderCreateInfo.ChromaFormat, &nChroma, sizeof nChroma);
    m_oVideoDecoderCreateInfo.OutputFormat = cudaVideoSurfaceFormat_NV12;
    m_oVideoDecoderCreateInfo.DeinterlaceMode = cudaVideoDeinterlaceMode_Adaptive;
    m_oVideoDecoderCreateInfo.ulTargetWidth = m_oVideoDecoderCreateInfo.ulWidth;
    m_oVideoDecoderCreateInfo.ulTargetHeight = m_oVideoDecoderCreateInfo.ulHeight;
    m_oVideoDecoderCreateInfo.ulNumOutputSurfaces = 2;
    m_oVideoDecoderCreateInfo.ulCreationFlags = (unsigned long)eCreateFlags;
    m_oVideoDecoderCreateInfo.vidLock = rVidCtxLock;
    m_oVideoDecoderCreateInfo.ulNumDecodeSurfaces =
        surfaceCountFor(rVideoFormat.coded_width, rVideoFormat.coded_height);

    CUresult oResult = drv::cuvidCreateDecoder(&m_oDecoder, &m_oVideoDecoderCreateInfo);
    QASSERT(CUDA_SUCCESS == oResult);
    if (oResult != CUDA_SUCCESS) m_oDecoder = nullptr;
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
    int nIndex = pPictureParameters ? pPictureParameters->CurrPicIdx : -1;
    if (nIndex >= 0 && nIndex < cnMaxSurfaces) m_aDecodeFailed[nIndex].store(oResult != CUDA_SUCCESS ? 1 : 0);
}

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
}
