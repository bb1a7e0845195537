#include "videoparser.h"

#include "cuvidloader.h"
#include "framequeue.h"
#include "quillon.h"
#include "qassert.h"
#include "videodecoder.h"

#include <string.h>

VideoParser::VideoParser(VideoDecoder *pVideoDecoder, FrameQueue *pFrameQueue, CUcontext *pContext,
                         unsigned int nDisplayDelay)
    : m_pVideoDecoder(pVideoDecoder), m_pFrameQueue(pFrameQueue), m_pContext(pContext), m_hParser(nullptr),
      m_nCreatedSurfaces(0), m_nStopCode(0), m_pSyntax(&codec::h264()), m_nSliceSps(-1) {
    for (int &n : m_aPpsSps) n = -1;
    QASSERT(0 != pFrameQueue);
    QASSERT(0 != pVideoDecoder);

    memset(&m_oVideoParserParameters, 0, sizeof m_oVideoParserParameters);
    if (pVideoDecoder) {
        const codec::Syntax *pSyntax = codec::forCodec(pVideoDecoder->codec());
        if (pSyntax) m_pSyntax = pSyntax;
        m_oVideoParserParameters.CodecType = pVideoDecoder->codec();
        m_oVideoParserParameters.ulMaxNumDecodeSurfaces = (unsigned int)pVideoDecoder->decodeSurfaceCount();
        m_nCreatedSurfaces = pVideoDecoder->decodeSurfaceCount();
    }
    m_oVideoParserParameters.ulClockRate = 0;
    m_oVideoParserParameters.ulErrorThreshold = 0;
    m_oVideoParserParameters.ulMaxDisplayDelay = nDisplayDelay;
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

void VideoParser::notePacket(const unsigned char *pData, size_t nLength) {
    // Units behind 00 00 01 (a fourth leading zero belongs to the previous
    // unit, which only matters for its last byte).
    size_t i = 0;
    bool bSlice = false;
    while (i + 3 < nLength) {
        if (!(pData[i] == 0 && pData[i + 1] == 0 && pData[i + 2] == 1)) {
            ++i;
            continue;
        }
        size_t nStart = i + 3, j = nStart;
        while (j + 2 < nLength && !(pData[j] == 0 && pData[j + 1] == 0 && (pData[j + 2] == 1 || pData[j + 2] == 0)))
            ++j;
        size_t nEnd = j + 2 < nLength ? j : nLength;
        const unsigned char *pUnit = pData + nStart;
        const size_t nUnit = nEnd - nStart;
        if (nUnit >= m_pSyntax->headerBytes() + 1) {
            codec::SequenceFacts oSequence;
            int nPps = -1;
            const codec::UnitKind eKind = m_pSyntax->kindOf(pUnit, nUnit);
            if (eKind == codec::UnitKind::kParameterSet) {
                if (m_pSyntax->readSequence(pUnit, nUnit, &oSequence)) {
                    m_aSequences[oSequence.id] = oSequence;
                } else {
                    int nSps = m_pSyntax->pictureSetSequence(pUnit, nUnit, &nPps);
                    if (nPps >= 0) m_aPpsSps[nPps] = nSps;
                }
            } else if (!bSlice) {
                if (eKind == codec::UnitKind::kSlice || eKind == codec::UnitKind::kRandomAccessSlice) {
                    bSlice = true;
                    nPps = m_pSyntax->slicePictureSet(pUnit, nUnit);
                    m_nSliceSps = nPps >= 0 ? m_aPpsSps[nPps] : -1;
                }
            }
        }
        i = nEnd;
    }
}

const codec::SequenceFacts *VideoParser::sequenceFor(const CUVIDEOFORMAT &rFormat) const {
    auto sized = [&rFormat](const codec::SequenceFacts &r) {
        return r.id >= 0 && (unsigned)r.codedWidth == rFormat.coded_width &&
               (unsigned)r.codedHeight == rFormat.coded_height;
    };
    if (m_nSliceSps >= 0 && sized(m_aSequences[m_nSliceSps])) return &m_aSequences[m_nSliceSps];
    for (const codec::SequenceFacts &r : m_aSequences)
        if (sized(r)) return &r;
    return nullptr;
}

unsigned long VideoParser::surfacesFor(const CUVIDEOFORMAT &rFormat) const {
    // Later drivers put the fewest surfaces the sequence needs in byte 15;
    // older ones leave it 0 (the top byte of progressive_sequence).
    unsigned long nNeeded = reinterpret_cast<const unsigned char *>(&rFormat)[15];
    if (nNeeded == 0) {
        // The SPSs of this picture size that the stream brought: the most
        // any of them may need (its buffer and the picture being decoded),
        // or the most the codec allows when none is known.
        int nPictures = -1;
        for (const codec::SequenceFacts &r : m_aSequences) {
            if (r.id < 0 || (unsigned)r.codedWidth != rFormat.coded_width ||
                (unsigned)r.codedHeight != rFormat.coded_height)
                continue;
            if (r.dpbPictures > nPictures) nPictures = r.dpbPictures;
        }
        if (nPictures < 0) nPictures = codec::SequenceFacts().dpbPictures;
        nNeeded = (unsigned long)nPictures;
    }
    // Either count is what decoding needs; the parser also holds back up to
    // its display delay of decoded pictures, each in a surface of its own.
    nNeeded += cnDisplayDelay;
    if (nNeeded < m_nCreatedSurfaces) nNeeded = m_nCreatedSurfaces;
    return VideoDecoder::surfaceCountFor(rFormat.coded_width, rFormat.coded_height, nNeeded);
}

int CUDAAPI VideoParser::onSequence(void *pUserData, CUVIDEOFORMAT *pFormat) {
    VideoParser *pParser = static_cast<VideoParser *>(pUserData);
    if (!pParser || !pFormat || !pParser->m_pFrameQueue || !pParser->m_pVideoDecoder) return 0;
    // What this decoder cannot take: another codec, other than 4:2:0, more
    // than 8 bits (bytes 13 and 14 on later drivers, 0 on older ones). The
    // stream stops; the pictures before it are already queued.
    const unsigned char *pBytes = reinterpret_cast<const unsigned char *>(pFormat);
    uint32_t nCodec, nChroma;
    memcpy(&nCodec, &pFormat->codec, sizeof nCodec);
    memcpy(&nChroma, &pFormat->chroma_format, sizeof nChroma);
    if (nCodec != (uint32_t)pParser->m_pVideoDecoder->codec() || nChroma != cudaVideoChromaFormat_420 ||
        pBytes[13] != 0 || pBytes[14] != 0) {
        pParser->m_nStopCode.store(QUILLON_E_UNSUPPORTED_FORMAT);
        return 0;
    }
    // Lossless coding (H.264's High 4:4:4 Predictive) is no part of what
    // NVIDIA's decoder takes, whatever the chroma format and depth; the
    // format record cannot tell, the SPS can.
    const codec::SequenceFacts *pSequence = pParser->sequenceFor(*pFormat);
    if (pSequence && pSequence->lossless) {
        pParser->m_nStopCode.store(QUILLON_E_UNSUPPORTED_FORMAT);
        return 0;
    }
    unsigned long nSurfaces = pParser->surfacesFor(*pFormat);
    // A decoder that could not be made for the host's size (one the driver
    // refuses, say) is made for the stream's own sequence now; if that fails
    // too, the sequence cannot be decoded, and the host must hear it.
    if (!pParser->m_pVideoDecoder->handle() || !pParser->m_pVideoDecoder->fits(*pFormat, nSurfaces)) {
        // The pictures of the old decoder go to the host first: the parser
        // has handed them over, and the host's calls deliver them while
        // this thread waits. Only then may its surfaces go.
        if (!pParser->m_pFrameQueue->waitUntilIdle()) return 0;
        if (!pParser->m_pVideoDecoder->recreate(*pFormat, nSurfaces, pParser->m_pContext ? *pParser->m_pContext : nullptr)) {
            // A decoder the device has no room for is no fault of the
            // stream's: the host hears which it was.
            pParser->m_nStopCode.store(pParser->m_pVideoDecoder->createResult() == CUDA_ERROR_OUT_OF_MEMORY
                                           ? QUILLON_E_OUT_OF_DEVICE_MEMORY
                                           : QUILLON_E_UNSUPPORTED_FORMAT);
            return 0;
        }
    }
    // Drivers of NVDEC 9.0 and later make this the parser's surface count.
    return (int)pParser->m_pVideoDecoder->decodeSurfaceCount();
}

int CUDAAPI VideoParser::onDecodePicture(void *pUserData, CUVIDPICPARAMS *pPicParams) {
    VideoParser *pParser = static_cast<VideoParser *>(pUserData);
    if (!pParser || !pPicParams || !pParser->m_pFrameQueue || !pParser->m_pVideoDecoder) return 0;
    int nPictureIndex = pPicParams->CurrPicIdx;
    if (!pParser->m_pFrameQueue->waitUntilPictureFree(nPictureIndex)) return 0;
    pParser->m_pVideoDecoder->decodePicture(pPicParams);
    return 1;
}

int CUDAAPI VideoParser::onDisplayPicture(void *pUserData, CUVIDPARSERDISPINFO *pPicParams) {
    VideoParser *pParser = static_cast<VideoParser *>(pUserData);
    if (pParser && pParser->m_pFrameQueue && pPicParams) pParser->m_pFrameQueue->enqueue(*pPicParams);
    return 1;
}
