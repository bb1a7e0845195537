#include "videoparser.h"

#include "cuvidloader.h"
#include "framequeue.h"
#include "qassert.h"
#include "videodecoder.h"

#include <string.h>

VideoParser::VideoParser(VideoDecoder *pVideoDecoder, FrameQueue *pFrameQueue, CUcontext *pContext)
    : m_hParser(nullptr) {
    QASSERT(0 != pFrameQueue);
    this->pFrameQueue = pFrameQueue;
    QASSERT(0 != pVideoDecoder);
    this->pVideoDecoder = pVideoDecoder;
    this->pContext = pContext;

    memset(&m_oVideoParserParameters, 0, sizeof m_oVideoParserParameters);
    if (pVideoDecoder) {
        m_oVideoParserParameters.CodecType = pVideoDecoder->codec();
        m_oVideoParserParameters.ulMaxNumDecodeSurfaces = (unsigned int)pVideoDecoder->decodeSurfaceCount();
    }
    m_oVideoParserParameters.ulClockRate = 0;
    m_oVideoParserParameters.ulErrorThreshold = 0;
    m_oVideoParserParameters.ulMaxDisplayDelay = 1;
    m_oVideoParserParameters.pUserData = this;
    m_oVideoParserParameters.pfnSequenceCallback = onSequence;
    m_oVideoParserParameters.pfnDecodePicture = onDecodePicture;
    m_oVideoParserParameters.pfnDisplayPicture = onDisplayPicture;

    CUresult oResult = drv::cuvidCreateVideoParser(&m_hParser, &m_oVideoParserParameters);
    QASSERT(CUDA_SUCCESS == oResult);
    if (oResult != CUDA_SUCCESS) m_hParser = nullptr;
}

// The stream deletes its parser after its decoding thread has ended, so no
// parse call can be running: the driver's parser is released here rather
// than left to the process's end.
VideoParser::~VideoParser() {
    if (m_hParser) drv::cuvidDestroyVideoParser(m_hParser);
}

int CUDAAPI VideoParser::onSequence(void *pUserData, CUVIDEOFORMAT *pFormat) {
    (void)pUserData;
    (void)pFormat;
    return 1;
}

int CUDAAPI VideoParser::onDecodePicture(void *pUserData, CUVIDPICPARAMS *pPicParams) {
    VideoParser *pParser = static_cast<VideoParser *>(pUserData);
    if (!pParser || !pPicParams || !pParser->pFrameQueue || !pParser->pVideoDecoder) return 0;
    int nPictureIndex = pPicParams->CurrPicIdx;
    if (!pParser->pFrameQueue->waitUntilPictureFree(nPictureIndex)) return 0;
    pParser->pVideoDecoder->decodePicture(pPicParams);
    return 1;
}

int CUDAAPI VideoParser::onDisplayPicture(void *pUserData, CUVIDPARSERDISPINFO *pPicParams) {
    VideoParser *pParser = static_cast<VideoParser *>(pUserData);
    if (pParser && pParser->pFrameQueue && pPicParams) pParser->pFrameQueue->enqueue(*pPicParams);
    return 1;
}
