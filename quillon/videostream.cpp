#include "videostream.h"

#include "cudaloader.h"
#include "cuvidloader.h"
#include "framequeue.h"
#include "codecsyntax.h"
#include "helper_cuda_drvapi.h"
#include "platform.h"
#include "qassert.h"
#include "videodecoder.h"
#include "videoparser.h"

#include <limits.h>
#include <memory>
#include <new>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

namespace {

std::atomic<void *(*)(size_t, size_t)> g_pfnAllocate{nullptr};

void *allocateZeroed(size_t nCount, size_t nSize) {
    void *(*pfn)(size_t, size_t) = g_pfnAllocate.load();
    return pfn ? pfn(nCount, nSize) : calloc(nCount, nSize);
}

void freeNode(PacketNode *pNode) {
    free(pNode->data);
    free(pNode);
}

// A parser that could not be made has no handle: the call is not made, and
// its failure is what a driver would answer.
CUresult parse(CUvideoparser hParser, CUVIDSOURCEDATAPACKET *pPacket) {
    return hParser ? drv::cuvidParseVideoData(hParser, pPacket) : CUDA_ERROR_INVALID_HANDLE;
}

// A parser with a display delay, or pictures to reorder, holds its last
// pictures until it is told that the stream has ended.
CUresult flush(CUvideoparser hParser) {
    CUVIDSOURCEDATAPACKET oEndOfStream;
    memset(&oEndOfStream, 0, sizeof oEndOfStream);
    oEndOfStream.flags = CUVID_PKT_ENDOFSTREAM;
    return parse(hParser, &oEndOfStream);
}

// Calls fn(unit, length) for each NAL unit of a start-code buffer (00 00 01,
// with or without a fourth leading zero), header byte first.
template <typename F> void forEachStartCodeUnit(const unsigned char *p, size_t n, F fn) {
    size_t i = 0;
    while (i + 3 <= n) {
        if (!(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)) {
            ++i;
            continue;
        }
        size_t nStart = i + 3, j = nStart;
        while (j + 3 <= n && !(p[j] == 0 && p[j + 1] == 0 && (p[j + 2] == 1 || (p[j + 2] == 0 && j + 3 < n && p[j + 3] == 1))))
            ++j;
        size_t nEnd = j + 3 <= n ? j : n;
        if (nEnd > nStart) fn(p + nStart, nEnd - nStart);
        i = nEnd;
    }
}

bool isSlice(codec::UnitKind eKind) {
    return eKind == codec::UnitKind::kSlice || eKind == codec::UnitKind::kRandomAccessSlice;
}

// Whether a length-prefixed packet holds a slice (before its first
// malformed prefix).
bool containsSlice(const codec::Syntax &rSyntax, const unsigned char *pPacket, size_t nSize) {
    const size_t nShortest = 4 + rSyntax.headerBytes();
    size_t nPosition = 0;
    while (nSize - nPosition >= nShortest && pPacket[nPosition] == 0) {
        const unsigned char *p = pPacket + nPosition;
        size_t nUnitLength = ((size_t)p[1] << 16) | ((size_t)p[2] << 8) | (size_t)p[3];
        if (nUnitLength > nSize - nPosition - 4) return false;
        if (nUnitLength >= rSyntax.headerBytes() && isSlice(rSyntax.kindOf(p + 4, nUnitLength))) return true;
        nPosition += 4 + nUnitLength;
    }
    return false;
}

}  // namespace

void VideoStream::setAllocatorForTesting(void *(*pfnAllocate)(size_t, size_t)) { g_pfnAllocate.store(pfnAllocate); }

namespace {
std::atomic<void (*)(VideoStream *, VideoStream::TestPoint)> g_pfnTestHook{nullptr};

inline void testPoint(VideoStream *pStream, VideoStream::TestPoint ePoint) {
    void (*pfn)(VideoStream *, VideoStream::TestPoint) = g_pfnTestHook.load(std::memory_order_acquire);
    if (pfn) pfn(pStream, ePoint);
}
}  // namespace

void VideoStream::setTestHook(void (*pfnHook)(VideoStream *, TestPoint)) { g_pfnTestHook.store(pfnHook); }

// The packet list is shared by the host's thread and the decoding thread.
// The context lock is taken around it, as the driver expects of a stream
// that shares its context; its results are not looked at. A lock that
// failed has not excluded anything, though, so the list also has a mutex of
// its own: a failed driver call can never let both threads into the list.
// The unlock is made once, whatever the lock answered: a second unlock by a
// thread that no longer holds the lock would be undefined.
void VideoStream::lockPacketList() {
    drv::cuvidCtxLock(m_oVidCtxLock, 0);
    m_oListMutex.lock();
    testPoint(this, kPacketListHeld);
}

void VideoStream::unlockPacketList() {
    m_oListMutex.unlock();
    drv::cuvidCtxUnlock(m_oVidCtxLock, 0);
}

VideoStream::VideoStream()
    : m_hParser(nullptr), m_nWidth(0), m_nHeight(0), m_nSequenceHeaderLength(0), m_pFrameQueue(nullptr),
      m_pSyntax(&codec::h264()), m_bPictureQueued(false), m_bPictureDelivered(false), m_bStreamParameterSets(false),
      m_nDeviceId(0), m_oContext(nullptr), m_oDevice(0), m_nCreateFlags(cudaVideoCreate_PreferCUVID),
      m_oVidCtxLock(nullptr), m_pVideoParser(nullptr), m_pVideoDecoder(nullptr), m_nPacketCount(0),
      m_pPacketList(nullptr), m_nWaitingBytes(0), m_nRoomWaiters(0), m_pPacketTail(nullptr), m_pHostFrame(nullptr), m_nHostFrameSize(0), m_nCopySize(0), m_nDecodeFrameCount(0),
      m_nParsedSequence(0), m_bEndOfStream(false), m_bListClosed(false),
      m_pLogFile(nullptr), m_bClosing(false), m_bThreadEnded(false), m_nThreadExitCode(0) {
    memset(m_aSequenceHeader, 0, sizeof m_aSequenceHeader);
    memset(&m_oVideoFormat, 0, sizeof m_oVideoFormat);
    memset(&m_oSourcePacket, 0, sizeof m_oSourcePacket);
    memset(m_szLogPath, 0, sizeof m_szLogPath);
}

VideoStream::~VideoStream() { onClose(); }

int VideoStream::init(const DecoderInitParams *pParams) {
    if (!pParams) return kNoParams;
    // A stream is set up once: a second set-up would replace the pipeline
    // under a running decoding thread. Only a stream that runs has a frame
    // queue; a failed set-up gives everything back below.
    if (m_pFrameQueue) return kAlreadyInitialised;
    // A length outside the record's 1024 bytes is a host's mistake: a longer
    // header cut to fit, or a negative one taken as none, would start a
    // stream on parameter sets the host never meant.
    if (pParams->sequenceHeaderLength < 0 || pParams->sequenceHeaderLength > (int)sizeof m_aSequenceHeader)
        return kBadSequenceHeaderLength;

    int nResult = setUp(pParams);
    if (nResult != kOk) {
        // A handle whose set-up failed must not look like a stream: decode
        // calls answer "not initialised", and the host may try again.
        releaseResources();
        m_hParser = nullptr;
        m_nWidth = 0;
        m_nHeight = 0;
        m_nSequenceHeaderLength = 0;
        m_aParameterSets.clear();
        m_aStreamHeader.clear();
        m_bStreamParameterSets = false;
        memset(&m_oVideoFormat, 0, sizeof m_oVideoFormat);
        m_nDeviceId = 0;
        m_oDevice = 0;
        m_nCreateFlags = cudaVideoCreate_PreferCUVID;
    }
    return nResult;
}

int VideoStream::setUp(const DecoderInitParams *pParams) {
    if (loadCudaDriver(0, 4000, nullptr) != CUDA_SUCCESS) return kCudaLoadFailed;
    if (loadCuvidDriver(0) != CUDA_SUCCESS) return kCuvidLoadFailed;

    std::unique_ptr<FrameQueue> pFrameQueue(new (std::nothrow) FrameQueue);
    if (!pFrameQueue) return kCudaSetupFailed;

    m_hParser = nullptr;
    m_nWidth = pParams->width;
    m_nHeight = pParams->height;
    // init has checked the length against the record.
    memcpy(m_aSequenceHeader, pParams->sequenceHeader, (size_t)pParams->sequenceHeaderLength);
    m_nSequenceHeaderLength = pParams->sequenceHeaderLength;
    m_aParameterSets.clear();
    m_aStreamHeader.clear();
    m_bStreamParameterSets = false;
    // The codec's NAL syntax; MPEG-2, which initialises but never decodes,
    // has none here, and H.264's stands in.
    const codec::Syntax *pSyntax = codec::forCodec(pParams->codecId);
    m_pSyntax = pSyntax ? pSyntax : &codec::h264();
    try {
        forEachStartCodeUnit(m_aSequenceHeader, (size_t)m_nSequenceHeaderLength,
                             [this](const unsigned char *pUnit, size_t nLength) {
                                 if (nLength < m_pSyntax->headerBytes()) return;
                                 ParameterSet oSet;
                                 oSet.type = m_pSyntax->unitType(pUnit);
                                 oSet.id = m_pSyntax->kindOf(pUnit, nLength) == codec::UnitKind::kParameterSet
                                               ? m_pSyntax->parameterSetId(pUnit, nLength)
                                               : -1;
                                 oSet.unit.assign(pUnit, pUnit + nLength);
                                 m_aParameterSets.push_back(oSet);
                             });
    } catch (...) {
        // Without the table the host's header is used for every IDR picture,
        // as it would be for a host whose packets bring no parameter sets.
        m_aParameterSets.clear();
    }
    m_pFrameQueue = pFrameQueue.release();

    if (pParams->codecId == cudaVideoCodec_MPEG2)
        m_oVideoFormat.codec = cudaVideoCodec_MPEG2;
    else if (pParams->codecId == cudaVideoCodec_H264)
        m_oVideoFormat.codec = cudaVideoCodec_H264;
    else if (pParams->codecId == cudaVideoCodec_HEVC)
        m_oVideoFormat.codec = cudaVideoCodec_HEVC;
    else
        return kBadCodec;

    double dFrameRate = pParams->frameRate;
    // Truncation of a value outside the range of the field is undefined.
    if (!(dFrameRate >= 0.0)) dFrameRate = 0.0;
    if (dFrameRate > 4294967295.0) dFrameRate = 4294967295.0;
    m_oVideoFormat.frame_rate.numerator = (unsigned int)dFrameRate;
    m_oVideoFormat.frame_rate.denominator = 1;
    m_oVideoFormat.progressive_sequence = 1;
    m_oVideoFormat.coded_width = (unsigned int)pParams->width;
    m_oVideoFormat.coded_height = (unsigned int)pParams->height;
    m_oVideoFormat.display_area.left = 0;
    m_oVideoFormat.display_area.top = 0;
    m_oVideoFormat.display_area.right = pParams->width;
    m_oVideoFormat.display_area.bottom = pParams->height;
    m_oVideoFormat.chroma_format = cudaVideoChromaFormat_420;
    m_oVideoFormat.bitrate = (unsigned int)pParams->bitrate;
    m_oVideoFormat.display_aspect_ratio.x = 16;
    m_oVideoFormat.display_aspect_ratio.y = 9;
    m_oVideoFormat.video_signal_description.video_format = 5;
    m_oVideoFormat.video_signal_description.color_primaries = 2;
    m_oVideoFormat.video_signal_description.transfer_characteristics = 2;
    m_oVideoFormat.video_signal_description.matrix_coefficients = 2;
    m_oVideoFormat.seqhdr_data_length = 0;

    if (m_oVideoFormat.codec == cudaVideoCodec_JPEG || m_oVideoFormat.codec == cudaVideoCodec_MPEG2)
        m_nCreateFlags = cudaVideoCreate_PreferCUDA;

    if (!initCudaResources()) return kCudaSetupFailed;

    if (!m_oDecodingThread.joinable()) {
        try {
            m_oDecodingThread = std::thread(decodingThread, this);
        } catch (...) {
            return kThreadStartFailed;
        }
    }
    return kOk;
}

bool VideoStream::selectWddmDevice(int *pTccFlag) { return selectWddmDeviceId(m_nDeviceId, pTccFlag); }

int VideoStream::chooseDevice(bool bProbe) {
    int nChosen = gpuGetMaxGflopsGLDeviceIdDRV();
    CUdevice oChosenDevice = 0;
    if (drv::cuDeviceGet(&oChosenDevice, nChosen) != CUDA_SUCCESS && bProbe) return kProbeDeviceGet;
    char szDeviceName[100] = {0};
    drv::cuDeviceGetName(szDeviceName, (int)sizeof szDeviceName, oChosenDevice);
    szDeviceName[sizeof szDeviceName - 1] = '\0';
    printf("> Using CUDA/GL Device [%d]: %s\n", nChosen, szDeviceName);
    if (bProbe) logf(false, "Using CUDA/GL Device [%d]: %s\r\n", nChosen, szDeviceName);

    if (drv::cuDeviceGet(&m_oDevice, nChosen) != CUDA_SUCCESS && bProbe) return kProbeStreamDeviceGet;

    int nMajor = 0, nMinor = 0;
    if (drv::cuDeviceComputeCapability(&nMajor, &nMinor, m_nDeviceId) != CUDA_SUCCESS) {
        if (bProbe) logf(false, "cuda get compute capabilities fail!\r\n");
        return kProbeCapability;
    }
    char szName[256] = {0};
    if (drv::cuDeviceGetName(szName, (int)sizeof szName, m_nDeviceId) != CUDA_SUCCESS) {
        if (bProbe) logf(false, "cuda get deviceName fail!\r\n");
        return kProbeName;
    }
    szName[sizeof szName - 1] = '\0';
    if (bProbe) logf(false, "Using GPU Device %d: %s has SM %d.%d compute capability \r\n", nChosen, szName, nMajor, nMinor);
    printf("> Using GPU Device %d: %s has SM %d.%d compute capability\n", nChosen, szName, nMajor, nMinor);

    size_t nTotalMemory = 0;
    if (drv::cuDeviceTotalMem(&nTotalMemory, m_oDevice) != CUDA_SUCCESS) {
        if (bProbe) logf(false, "cuda get DeviceTotalMem fail!\r\n");
        return kProbeTotalMem;
    }
    double dMegabytes = (double)((float)nTotalMemory * (1.0f / 1048576.0f));
    if (bProbe) logf(false, "Total amount of global memory:     %4.4f MB \r\n", dMegabytes);
    printf("  Total amount of global memory:     %4.4f MB\n", dMegabytes);
    return kOk;
}

bool VideoStream::initCudaResources() {
    int nTccFlag = 0;
    selectWddmDevice(&nTccFlag);
    if (chooseDevice(false) != kOk) return false;

    if (drv::cuCtxCreate(&m_oContext, CU_CTX_SCHED_BLOCKING_SYNC, m_oDevice) != CUDA_SUCCESS) {
        m_oContext = nullptr;
        return false;
    }

    createPipeline();

    CUresult oResult = drv::cuCtxPopCurrent(nullptr);
    if (oResult != CUDA_SUCCESS) {
        printf("cuCtxPopCurrent: %d\n", (int)oResult);
        return false;
    }
    // The lock is all that keeps the host's thread and the decoding thread
    // apart over the packet list: without it the stream must not run; nor
    // without the pipeline objects, when there was no memory for them.
    if (!m_oVidCtxLock || !m_pVideoDecoder || !m_pVideoParser) return false;
    return true;
}

void VideoStream::createPipeline() {
    CUresult oResult = drv::cuvidCtxLockCreate(&m_oVidCtxLock, m_oContext);
    if (oResult != CUDA_SUCCESS) {
        m_oVidCtxLock = nullptr;
        printf("cuvidCtxLockCreate failed: %d\n", (int)oResult);
        QASSERT(0);
        // The decoder would be handed a null lock; the set-up fails on it.
        return;
    }
    // The surfaces the host's SPS of this size needs, so that the parser is
    // made with enough of them: drivers before NVDEC 9.0 keep the parser's
    // count whatever a later sequence callback answers.
    unsigned long nNeeded = 0;
    forEachStartCodeUnit(m_aSequenceHeader, (size_t)m_nSequenceHeaderLength,
                         [&](const unsigned char *pUnit, size_t nLength) {
                             codec::SequenceFacts oSequence;
                             if (nLength < m_pSyntax->headerBytes() ||
                                 !m_pSyntax->readSequence(pUnit, nLength, &oSequence))
                                 return;
                             unsigned long n = (unsigned long)oSequence.dpbPictures + VideoParser::cnDisplayDelay;
                             if (n > nNeeded) nNeeded = n;
                         });
    // No exception may leave the library: without memory the set-up fails.
    VideoDecoder *pVideoDecoder = new (std::nothrow)
        VideoDecoder(m_oVideoFormat, m_oContext, (cudaVideoCreateFlags)m_nCreateFlags, m_oVidCtxLock, nNeeded);
    if (!pVideoDecoder) return;
    VideoParser *pVideoParser = new (std::nothrow) VideoParser(pVideoDecoder, m_pFrameQueue, &m_oContext);
    if (!pVideoParser) {
        delete pVideoDecoder;
        return;
    }
    m_hParser = pVideoParser->parserHandle();
    m_pVideoParser = pVideoParser;
    m_pVideoDecoder = pVideoDecoder;
}

int VideoStream::convertPacket(const unsigned char *pPacket, int nPacketSize, const unsigned char *pHeader,
                               int nHeaderLength, unsigned char *pOut, bool bFirstPicture,
                               const codec::Syntax &rSyntax) {
    enum { kNone, kIdr, kSlice } eOutcome = kNone;
    size_t nSize = nPacketSize > 0 ? (size_t)nPacketSize : 0;
    size_t nPosition = 0;
    const size_t nShortest = 4 + rSyntax.headerBytes();
    // Find the first slice: it decides whether the stored header goes in.
    while (pPacket && nSize - nPosition >= nShortest) {
        const unsigned char *p = pPacket + nPosition;
        if (p[0] != 0) break;
        size_t nUnitLength = ((size_t)p[1] << 16) | ((size_t)p[2] << 8) | (size_t)p[3];
        // The header bytes are there; the unit may still run past the packet.
        codec::UnitKind eKind = rSyntax.kindOf(p + 4, nSize - nPosition - 4);
        if (eKind == codec::UnitKind::kRandomAccessSlice) {
            eOutcome = kIdr;
            break;
        }
        if (eKind == codec::UnitKind::kSlice) {
            eOutcome = kSlice;
            break;
        }
        if (nUnitLength > nSize - nPosition - 4) break;
        nPosition += 4 + nUnitLength;
    }

    // Every unit of the packet goes to the parser: parameter sets and SEI
    // that come in-band (a new PPS in a P picture, the sets and recovery
    // point of a stream joined mid-way) are what the pictures behind them
    // are decoded with. The stored header goes in front of every IDR
    // picture, as hosts that send their parameter sets only at init rely
    // on, and in front of the stream's first picture whatever it is; behind
    // an access unit delimiter, which must stay the first unit.
    const bool bHeader = (eOutcome != kSlice || bFirstPicture) && nHeaderLength > 0;
    size_t nLead = 0;
    if (pPacket && nSize >= nShortest && pPacket[0] == 0 &&
        rSyntax.kindOf(pPacket + 4, nSize - 4) == codec::UnitKind::kDelimiter) {
        size_t nUnitLength = ((size_t)pPacket[1] << 16) | ((size_t)pPacket[2] << 8) | (size_t)pPacket[3];
        if (nUnitLength <= nSize - 4) nLead = 4 + nUnitLength;
    }
    if (!bHeader) nLead = 0;

    size_t nWritten = 0;
    if (nLead > 0) {
        memcpy(pOut, pPacket, nLead);
        pOut[1] = 0;
        pOut[2] = 0;
        pOut[3] = 1;
        nWritten = nLead;
    }
    if (bHeader) {
        memcpy(pOut + nWritten, pHeader, (size_t)nHeaderLength);
        nWritten += (size_t)nHeaderLength;
    }
    size_t nRewriteFrom = nWritten;
    size_t nRest = nSize - nLead;
    if (nRest > 0) memcpy(pOut + nWritten, pPacket + nLead, nRest);
    nWritten += nRest;

    // Length prefixes into start codes, in place; stop at the first prefix
    // that is malformed or does not fit.
    size_t q = nRewriteFrom;
    while (nWritten - q >= 4 && pOut[q] == 0) {
        size_t nUnitLength = ((size_t)pOut[q + 1] << 16) | ((size_t)pOut[q + 2] << 8) | (size_t)pOut[q + 3];
        pOut[q + 1] = 0;
        pOut[q + 2] = 0;
        pOut[q + 3] = 1;
        if (nUnitLength > nWritten - q - 4) break;
        q += 4 + nUnitLength;
    }
    return (int)nWritten;
}

void VideoStream::wakeDecodingThread() {
    { std::lock_guard<std::mutex> lock(m_oListMutex); }
    m_oListChanged.notify_all();
}

const unsigned char *VideoStream::idrHeader() const {
    return m_bStreamParameterSets ? m_aStreamHeader.data() : m_aSequenceHeader;
}

size_t VideoStream::idrHeaderLength() const {
    return m_bStreamParameterSets ? m_aStreamHeader.size() : (size_t)m_nSequenceHeaderLength;
}

bool VideoStream::stageParameterSets(const unsigned char *pPacket, size_t nSize,
                                     std::vector<ParameterSet> *pTable, std::vector<unsigned char> *pHeader) const {
    const std::vector<ParameterSet> *pCurrent = &m_aParameterSets;
    bool bChanged = false;
    size_t nPosition = 0;
    // Every SPS and PPS of the packet, wherever it stands: the table must
    // hold what the parser has been given last, since the header made of it
    // goes in front of the next IDR picture.
    while (pPacket && nSize - nPosition >= 5) {
        const unsigned char *p = pPacket + nPosition;
        if (p[0] != 0) break;
        size_t nUnitLength = ((size_t)p[1] << 16) | ((size_t)p[2] << 8) | (size_t)p[3];
        if (nUnitLength > nSize - nPosition - 4 || nUnitLength == 0) break;
        nPosition += 4 + nUnitLength;
        const unsigned char *pUnit = p + 4;
        if (nUnitLength < m_pSyntax->headerBytes()) continue;
        if (m_pSyntax->kindOf(pUnit, nUnitLength) != codec::UnitKind::kParameterSet) continue;
        int nType = m_pSyntax->unitType(pUnit);
        // A unit longer than the standard's syntax can make a set is not
        // kept for the header: the parser still gets it in its packet, and
        // may make of it what a decoder makes of such a set.
        if (nUnitLength > m_pSyntax->longestParameterSet(nType)) continue;
        int nId = m_pSyntax->parameterSetId(pUnit, nUnitLength);
        if (nId < 0) continue;

        const ParameterSet *pSame = nullptr;
        for (const ParameterSet &r : *pCurrent)
            if (r.type == nType && r.id == nId) pSame = &r;
        if (pSame && pSame->unit.size() == nUnitLength && memcmp(pSame->unit.data(), pUnit, nUnitLength) == 0)
            continue;
        if (!bChanged) {
            *pTable = m_aParameterSets;
            pCurrent = pTable;
            bChanged = true;
        }
        std::vector<ParameterSet> &rTable = *pTable;
        bool bReplaced = false;
        for (ParameterSet &r : rTable)
            if (r.type == nType && r.id == nId) {
                r.unit.assign(pUnit, pUnit + nUnitLength);
                bReplaced = true;
            }
        if (bReplaced) continue;
        ParameterSet oSet;
        oSet.type = nType;
        oSet.id = nId;
        oSet.unit.assign(pUnit, pUnit + nUnitLength);
        // In the order a parser needs them: by rank, so that the sets a set
        // refers to come before it (every PPS behind the SPS it names), and
        // by id within a rank. A new set goes behind every set of a lower
        // rank and every one of its own rank with a lower id; the host's
        // other units (id -1) stay where they came.
        const int nRank = m_pSyntax->headerRank(nType);
        size_t nAt = 0;
        for (size_t i = 0; i < rTable.size(); ++i) {
            if (rTable[i].id < 0) continue;
            const int nOtherRank = m_pSyntax->headerRank(rTable[i].type);
            if (nOtherRank < nRank || (nOtherRank == nRank && rTable[i].id < nId)) nAt = i + 1;
        }
        rTable.insert(rTable.begin() + (long)nAt, oSet);
    }
    if (!bChanged) return false;

    std::vector<unsigned char> aHeader;
    for (const ParameterSet &r : *pTable) {
        static const unsigned char acStartCode[4] = {0, 0, 0, 1};
        aHeader.insert(aHeader.end(), acStartCode, acStartCode + 4);
        aHeader.insert(aHeader.end(), r.unit.begin(), r.unit.end());
    }
    pHeader->swap(aHeader);
    return true;
}

int VideoStream::checkStarted() const {
    if (m_oVideoFormat.codec != cudaVideoCodec_H264 && m_oVideoFormat.codec != cudaVideoCodec_HEVC) return kNotH264;
    if (m_nSequenceHeaderLength == 0) return kNoSequenceHeader;
    return kOk;
}

int VideoStream::queuePacket(const unsigned char *pPacket, int nPacketSize) {
    int nStarted = checkStarted();
    if (nStarted != kOk) return nStarted;
    if (!pPacket && nPacketSize == 0) {
        m_bEndOfStream.store(true);
        wakeDecodingThread();
        return kOk;
    }
    if (!pPacket) return kNoPacketData;
    if (nPacketSize < 0) return kBadPacketSize;
    // Nobody would parse it: a host that goes on feeding must learn that at
    // once, not by memory that grows until the handle is destroyed.
    if (m_bThreadEnded.load()) {
        int nExit = m_nThreadExitCode.load();
        return isStopCode(nExit) ? nExit : kStreamEnded;
    }

    // The buffer holds the header, the packet and one spare byte; its size
    // must fit the node's length field. Checked against the header in use
    // before the packet is read at all (a size no buffer of the host's can
    // have is refused unread), and again below against the one it brings.
    const size_t nSize = (size_t)nPacketSize;
    if (idrHeaderLength() > (size_t)INT_MAX || nSize > (size_t)INT_MAX - 1 - idrHeaderLength()) return kBadPacketSize;

    // The packet's parameter sets change the table only once it is queued:
    // a packet refused below leaves the stream as it was.
    std::vector<ParameterSet> aStagedSets;
    std::vector<unsigned char> aStagedHeader;
    bool bStaged = false;
    try {
        bStaged = stageParameterSets(pPacket, nSize, &aStagedSets, &aStagedHeader);
    } catch (...) {
        // No memory for the new sets: the header stays what it was.
        bStaged = false;
    }
    const unsigned char *pHeader = bStaged ? aStagedHeader.data() : idrHeader();
    const size_t nHeaderLength = bStaged ? aStagedHeader.size() : idrHeaderLength();
    if (nHeaderLength > (size_t)INT_MAX || nSize > (size_t)INT_MAX - 1 - nHeaderLength) return kBadPacketSize;
    const size_t nCapacity = nSize + nHeaderLength + 1;

    lockPacketList();
    // The decoding thread has found the list empty after the end mark and
    // is flushing the parser: a packet linked now would never be parsed.
    if (m_bListClosed) {
        unlockPacketList();
        return kStreamEnded;
    }
    PacketNode *pTail = m_pPacketTail;
    int nFailure = pTail ? kNodeAllocFailed : kFirstNodeAllocFailed;
    PacketNode *pNode = static_cast<PacketNode *>(allocateZeroed(1, sizeof(PacketNode)));
    if (!pNode) {
        unlockPacketList();
        return nFailure;
    }
    pNode->data = static_cast<unsigned char *>(allocateZeroed(1, nCapacity));
    if (!pNode->data) {
        // Never linked: the decoding thread cannot have seen it.
        free(pNode);
        unlockPacketList();
        return nFailure;
    }
    // Counted only once it is sure to be queued: the caught-up test
    // compares the number of the newest parsed node with this counter.
    int nSequence = m_nPacketCount.load() + 1;
    m_nPacketCount.store(nSequence);
    pNode->length = (int)nCapacity;
    pNode->sequence = nSequence;
    pNode->next = nullptr;
    pNode->length = convertPacket(pPacket, nPacketSize, pHeader, (int)nHeaderLength, pNode->data, !m_bPictureQueued,
                                  *m_pSyntax);
    if (pTail)
        pTail->next = pNode;
    else
        m_pPacketList.store(pNode);
    m_pPacketTail = pNode;
    m_nWaitingBytes.fetch_add((size_t)pNode->length);
    unlockPacketList();

    if (!m_bPictureQueued && containsSlice(*m_pSyntax, pPacket, nSize)) m_bPictureQueued = true;
    if (bStaged) {
        m_aParameterSets.swap(aStagedSets);
        m_aStreamHeader.swap(aStagedHeader);
        m_bStreamParameterSets = true;
    }
    wakeDecodingThread();
    return kOk;
}

int VideoStream::decode(const unsigned char *pPacket, int nPacketSize, DecoderOutputFrame *pOutput) {
    int nStarted = checkStarted();
    if (nStarted != kOk) return nStarted;
    if (!pOutput) return kNoOutputRecord;
    int nResult = queuePacket(pPacket, nPacketSize);
    if (nResult != kOk) return nResult;
    if (pPacket) waitForRoom();

    // The frame output's own failures stay behind the record (it then says
    // "no picture"); a stream the driver could not parse, or that changed
    // to a format the decoder cannot take, has stopped for good, and the
    // host must hear it rather than wait for an end.
    int nFrame = copyDecodedFrame(pOutput);
    if (isStopCode(nFrame) || nFrame == kNoPicture) return nFrame;
    return kOk;
}

void VideoStream::waitForRoom() {
    if (m_nWaitingBytes.load() <= cnWaitingBytesBound) return;
    testPoint(this, kBeforeRoomWait);
    // The decoding thread wakes the frame queue's waiters after each packet
    // it parses and when it ends, and the queue's own waits (the decoder's
    // for a surface, the display callback's for room, a new sequence's for
    // the old pictures) wake them as they begin: no change that ends this
    // wait goes unseen. While the decoding thread waits for the host, the
    // host must not wait for it: this call goes on to hand out a picture,
    // which is what that thread waits for.
    FrameQueue *pQueue = m_pFrameQueue;
    m_nRoomWaiters.fetch_add(1);
    pQueue->wakeWaiters();
    pQueue->waitUntil([this, pQueue] {
        return m_nWaitingBytes.load() <= cnWaitingBytesBound || m_bThreadEnded.load() ||
               pQueue->surfaceWaiters() > 0 || pQueue->enqueueWaiters() > 0 || pQueue->idleWaiters() > 0;
    });
    m_nRoomWaiters.fetch_sub(1);
}

int VideoStream::decodingThread(VideoStream *pStream) {
    if (!pStream) return kThreadWithoutStream;
    int nExitCode = kOk;
    for (;;) {
        PacketNode *pHead = pStream->m_pPacketList.load();
        if (pStream->m_bClosing.load()) break;
        if (!pHead) {
            testPoint(pStream, kListFoundEmpty);
            if (pStream->m_bEndOfStream.load()) {
                // The host links its last packet before it marks the end, so
                // both may have come after the head was read: look again,
                // and close the list in the same hold, so that no packet can
                // come between this look and the flush and be left unparsed.
                pStream->lockPacketList();
                bool bEmpty = pStream->m_pPacketList.load() == nullptr;
                if (bEmpty) pStream->m_bListClosed = true;
                pStream->unlockPacketList();
                if (!bEmpty) continue;
                testPoint(pStream, kBeforeEndOfStreamParse);
                CUresult oResult = flush(pStream->m_hParser);
                if (pStream->m_pVideoParser->stopCode() != 0) {
                    nExitCode = pStream->m_pVideoParser->stopCode();
                    break;
                }
                if (oResult != CUDA_SUCCESS) {
                    nExitCode = kParseFailed;
                    break;
                }
                pStream->m_pFrameQueue->signalEndOfDecode();
                break;
            }
            std::unique_lock<std::mutex> lock(pStream->m_oListMutex);
            pStream->m_oListChanged.wait(lock, [pStream] {
                return pStream->m_pPacketList.load() != nullptr || pStream->m_bEndOfStream.load() ||
                       pStream->m_bClosing.load();
            });
            continue;
        }

        pStream->lockPacketList();
        pHead = pStream->m_pPacketList.load();
        if (pHead->submitted || pHead->length == 0) {
            // Parsed (or empty): its buffer has outlived the parse call.
            pStream->m_pPacketList.store(pHead->next);
            if (!pHead->next) pStream->m_pPacketTail = nullptr;
            pStream->unlockPacketList();
            freeNode(pHead);
            continue;
        }
        pStream->m_oSourcePacket.flags = CUVID_PKT_DISCONTINUITY;
        pStream->m_oSourcePacket.payload_size = (unsigned long)pHead->length;
        pStream->m_oSourcePacket.payload = pHead->data;
        pStream->m_oSourcePacket.timestamp = 0;
        pHead->submitted = 1;
        int nSequence = pHead->sequence;
        const size_t nLength = (size_t)pHead->length;
        pStream->unlockPacketList();

        testPoint(pStream, kBeforeParse);
        pStream->m_pVideoParser->notePacket(pHead->data, (size_t)pHead->length);
        CUresult oResult = parse(pStream->m_hParser, &pStream->m_oSourcePacket);
        // Both fall before the wake: a host's call may wait for either (its
        // packet parsed, or the bytes waiting within the bound).
        pStream->m_nWaitingBytes.fetch_sub(nLength);
        pStream->m_nParsedSequence.store(nSequence);
        pStream->m_pFrameQueue->wakeWaiters();
        // A sequence the decoder cannot take stops the stream whatever the
        // driver made of the refusal.
        if (pStream->m_pVideoParser->stopCode() != 0) {
            nExitCode = pStream->m_pVideoParser->stopCode();
            break;
        }
        if (oResult != CUDA_SUCCESS) {
            // The stream stops here, but the pictures the parser has decoded
            // and holds back for reordering are the host's: they come out
            // first, then the stop.
            flush(pStream->m_hParser);
            nExitCode = kParseFailed;
            break;
        }
    }
    pStream->m_nThreadExitCode.store(nExitCode);
    pStream->m_bThreadEnded.store(true);
    pStream->m_pFrameQueue->wakeWaiters();
    return nExitCode;
}

void VideoStream::forEachPacket(const std::function<void(const PacketNode &)> &fn) {
    lockPacketList();
    for (PacketNode *p = m_pPacketList.load(); p; p = p->next) fn(*p);
    unlockPacketList();
}

bool VideoStream::packetListFreeForTesting() {
    if (!m_oListMutex.try_lock()) return false;
    m_oListMutex.unlock();
    return true;
}

// Passes of a display record: two for a field pair, one for a frame and for
// an unpaired field.
static int passesOf(const CUVIDPARSERDISPINFO &rDisplayInfo) {
    // A frame shown twice or three times (repeat_first_field 2 or 4) is one
    // picture whatever its interlace flag says; -1 is an unpaired field.
    const int nRepeat = rDisplayInfo.repeat_first_field;
    return (rDisplayInfo.progressive_frame == 0 && nRepeat >= 0 && nRepeat <= 1) ? 2 : 1;
}

static void noPicture(DecoderOutputFrame *pOutput) {
    pOutput->frameCount = 0;
    pOutput->data = nullptr;
    pOutput->timestamp = 0;
    pOutput->dataSize = 0;
    pOutput->width = 0;
    pOutput->height = 0;
    pOutput->pitch = 0;
}

int VideoStream::copyDecodedFrame(DecoderOutputFrame *pOutput) {
    // A stream whose set-up stopped part-way has no pipeline; the host's
    // record must still say "no picture", not keep whatever it held.
    if (!m_pVideoDecoder) {
        noPicture(pOutput);
        return kNoDecoder;
    }
    if (!m_pFrameQueue) {
        noPicture(pOutput);
        return kNoFrameQueue;
    }

    bool bThreadStarted = m_oDecodingThread.joinable() || m_bThreadEnded.load();
    for (;;) {
        CUVIDPARSERDISPINFO oDisplayInfo;
        memset(&oDisplayInfo, 0, sizeof oDisplayInfo);
        if (m_pFrameQueue->dequeue(&oDisplayInfo)) {
            // What the host is handed, also a first field whose second
            // failed; not a picture withheld, nor one whose copy failed.
            int nDelivered = deliverFrame(oDisplayInfo, pOutput);
            if (pOutput->data) m_bPictureDelivered = true;
            return nDelivered;
        }
        testPoint(this, kAfterEmptyDequeue);

        bool bEndOfStream = m_bEndOfStream.load();
        // The decoding thread queues its last picture before it signals the
        // end of decoding and before it marks itself ended. So the end is
        // read first and emptiness after it: an empty queue seen then holds
        // every picture there will ever be. The other way round, the last
        // pictures could arrive between the two reads and be lost.
        bool bThreadEnded = !bThreadStarted || m_bThreadEnded.load();
        bool bDecodeEnded = bThreadEnded || m_pFrameQueue->isDecodeEnded();
        testPoint(this, kEndCheck);
        if (!m_pFrameQueue->isEmpty()) continue;

        // A stream the driver failed to parse is cut short: once its last
        // pictures are out, that is what every call says, never "the end".
        if (bThreadStarted && bThreadEnded && isStopCode(m_nThreadExitCode.load())) {
            noPicture(pOutput);
            return m_nThreadExitCode.load();
        }
        if (bEndOfStream && bDecodeEnded) {
            if (m_oDecodingThread.joinable()) m_oDecodingThread.join();
            // Slices went in and not one picture came out (every one too
            // damaged to decode, or withheld): an end that said "done" would
            // look like the end of an empty stream, so the end says so.
            if (m_bPictureQueued && !m_bPictureDelivered) {
                noPicture(pOutput);
                pOutput->endOfStream = 0;
                return kNoPicture;
            }
            pOutput->endOfStream = 1;
            break;
        }
        if (bThreadEnded) break;
        if (bEndOfStream) {
            // After the end has been marked, a stale caught-up flag says
            // nothing: the parser's last pictures come with its flush, so
            // wait for a picture or the end of decoding.
            testPoint(this, kBeforeWait);
            m_pFrameQueue->waitForPicture([this] { return m_bThreadEnded.load(); });
        } else {
            if (m_nDecodeFrameCount.load() == 0 || caughtUp()) break;
            if (m_pFrameQueue->isDecodeEnded()) break;
            testPoint(this, kBeforeWait);
            m_pFrameQueue->waitForPicture([this] { return m_bThreadEnded.load() || caughtUp(); });
        }
    }

    noPicture(pOutput);
    return 0;
}

void VideoStream::countPictures(int nCount) {
    m_nDecodeFrameCount.store(nCount);
    if (nCount % 10 == 0) printf("g_DecodeFrameCount = %d \n", nCount);
}

int VideoStream::withholdFrame(const CUVIDPARSERDISPINFO &rDisplayInfo, DecoderOutputFrame *pOutput) {
    // Nothing of it is worth copying. The count goes on as for a picture
    // delivered, and the record keeps its fourcc and count, so the host can
    // tell a picture that went by from a call that had none.
    int nPasses = passesOf(rDisplayInfo);
    for (int nPass = 0; nPass < nPasses; ++nPass) countPictures(m_nDecodeFrameCount.load() + 1);
    noPicture(pOutput);
    pOutput->frameCount = m_nDecodeFrameCount.load();
    pOutput->fourcc = (uint32_t)cudaVideoCodec_NV12;
    pOutput->endOfStream = 0;
    m_pFrameQueue->releasePicture(rDisplayInfo);
    if (drv::cuCtxPopCurrent(nullptr) != CUDA_SUCCESS) return kPopFailed;
    return 0;
}

void VideoStream::failDelivery(const CUVIDPARSERDISPINFO &rDisplayInfo, CUdeviceptr pMapped, bool bKeepOutput,
                               int nCountBefore, DecoderOutputFrame *pOutput) {
    // Give everything back so the decoder does not wait for this surface and
    // the host's thread keeps no context current.
    if (pMapped) m_pVideoDecoder->unmapFrame(pMapped);
    m_pFrameQueue->releasePicture(rDisplayInfo);
    drv::cuCtxPopCurrent(nullptr);
    // The record must not go on describing the previous picture: the host
    // would take it for a new one. A first field already delivered stays,
    // as long as its bytes are still what the record says; otherwise the
    // count forgets it too, since the host never got it.
    if (!bKeepOutput) {
        m_nDecodeFrameCount.store(nCountBefore);
        noPicture(pOutput);
    }
}

int VideoStream::deliverFrame(const CUVIDPARSERDISPINFO &rDisplayInfo, DecoderOutputFrame *pOutput) {
    // Without the stream's context nothing below can work, and the pop at the
    // end would take the host's own context off its thread.
    if (drv::cuCtxPushCurrent(m_oContext) != CUDA_SUCCESS) {
        m_pFrameQueue->releasePicture(rDisplayInfo);
        noPicture(pOutput);
        return kPushFrameFailed;
    }

    // Only the driver can say that a picture is bad; its bytes cannot (a
    // black top-left pixel is a picture like any other).
    if (m_pVideoDecoder->decodeFailed(rDisplayInfo.picture_index)) return withholdFrame(rDisplayInfo, pOutput);

    const int nCountBefore = m_nDecodeFrameCount.load();
    const int nPasses = passesOf(rDisplayInfo);
    // An unpaired field (repeat_first_field -1) is one pass that says so; a
    // field pair is two, the first field in display order, then the second;
    // a frame, also one shown for more than two fields, is one.
    const bool bUnpaired = rDisplayInfo.progressive_frame == 0 && rDisplayInfo.repeat_first_field < 0;
    for (int nPass = 0; nPass < nPasses; ++nPass) {
        CUVIDPROCPARAMS oVideoProcessingParameters;
        memset(&oVideoProcessingParameters, 0, sizeof oVideoProcessingParameters);
        oVideoProcessingParameters.progressive_frame = rDisplayInfo.progressive_frame;
        oVideoProcessingParameters.second_field = nPass;
        oVideoProcessingParameters.top_field_first = rDisplayInfo.top_field_first;
        oVideoProcessingParameters.unpaired_field = bUnpaired ? 1 : 0;

        CUdeviceptr pMapped = 0;
        unsigned int nPitch = 0;
        m_pVideoDecoder->mapFrame(rDisplayInfo.picture_index, &pMapped, &nPitch, &oVideoProcessingParameters);
        unsigned int nWidth = (unsigned int)m_pVideoDecoder->targetWidth();
        unsigned int nHeight = (unsigned int)m_pVideoDecoder->targetHeight();
        // A mapping that gave no picture has nothing to copy: a copy of size
        // 0 would hand the host an empty buffer under a picture's size.
        if (!pMapped || !nPitch) {
            failDelivery(rDisplayInfo, pMapped, nPass > 0, nCountBefore, pOutput);
            return kMapFailed;
        }
        // The driver's decode engine may still have been at work on the
        // picture when it was asked above; a mapping waits until it is done,
        // so its status is final now.
        if (nPass == 0 && m_pVideoDecoder->decodeFailed(rDisplayInfo.picture_index)) {
            m_pVideoDecoder->unmapFrame(pMapped);
            return withholdFrame(rDisplayInfo, pOutput);
        }

        // One NV12 picture of this mapping; the buffer grows if a later
        // picture is larger than the first.
        m_nCopySize = (size_t)nPitch * nHeight * 3 / 2;
        if (!m_pHostFrame || m_nCopySize > m_nHostFrameSize) {
            // Whatever the record described lived in the old buffer: from here
            // on a failure leaves no picture, whichever pass it is.
            if (m_pHostFrame) {
                drv::cuMemFreeHost(m_pHostFrame);
                m_pHostFrame = nullptr;
                m_nHostFrameSize = 0;
            }
            void *pHost = nullptr;
            if (drv::cuMemAllocHost(&pHost, m_nCopySize) != CUDA_SUCCESS) {
                failDelivery(rDisplayInfo, pMapped, false, nCountBefore, pOutput);
                return kHostAllocFailed;
            }
            if (!pHost) {
                failDelivery(rDisplayInfo, pMapped, false, nCountBefore, pOutput);
                return kHostAllocEmpty;
            }
            m_pHostFrame = pHost;
            m_nHostFrameSize = m_nCopySize;
        }

        // The host is handed the page-locked buffer itself: a second copy
        // into a heap buffer would cost as much again as the copy from the
        // device and buy nothing, since the buffer stays the library's and
        // is only written again by the next delivery on this handle. A copy
        // that failed may have written part of it, so a first field already
        // in the record is no longer what the buffer holds.
        if (drv::cuMemcpyDtoHAsync(m_pHostFrame, pMapped, m_nCopySize, nullptr) != CUDA_SUCCESS) {
            failDelivery(rDisplayInfo, pMapped, false, nCountBefore, pOutput);
            return kCopyFailed;
        }
        // The host buffer is only complete once the copy has finished.
        if (drv::cuCtxSynchronize() != CUDA_SUCCESS) {
            failDelivery(rDisplayInfo, pMapped, false, nCountBefore, pOutput);
            return kCopyFailed;
        }

        int nCount = m_nDecodeFrameCount.load() + 1;

        pOutput->data = static_cast<unsigned char *>(m_pHostFrame);
        pOutput->frameCount = nCount;
        pOutput->endOfStream = 0;
        pOutput->height = (int32_t)nHeight;
        pOutput->pitch = (int32_t)nPitch;
        pOutput->width = (int32_t)nWidth;
        pOutput->timestamp = rDisplayInfo.timestamp / 10000;
        pOutput->fourcc = (uint32_t)cudaVideoCodec_NV12;
        pOutput->dataSize = (int32_t)((size_t)nHeight * nPitch * 3 / 2);

        m_pVideoDecoder->unmapFrame(pMapped);
        countPictures(nCount);
    }

    m_pFrameQueue->releasePicture(rDisplayInfo);
    if (drv::cuCtxPopCurrent(nullptr) != CUDA_SUCCESS) return kPopFailed;
    return 1;
}

int VideoStream::onClose() {
    platform::debugTrace("VideoStream::onClose IN\n");
    int nResult = releaseResources();
    platform::debugTrace("VideoStream::onClose OUT\n");
    return nResult;
}

int VideoStream::releaseResources() {
    int nResult = kOk;

    if (m_oDecodingThread.joinable()) {
        m_bEndOfStream.store(true);
        m_bClosing.store(true);
        if (m_pFrameQueue) m_pFrameQueue->signalEndOfDecode();
        wakeDecodingThread();
        m_oDecodingThread.join();
    }

    if (m_oContext) {
        // Pop only what was pushed: after a failed push the context on top of
        // this thread is the host's own.
        if (drv::cuCtxPushCurrent(m_oContext) != CUDA_SUCCESS)
            nResult = kPushFailed;
        else
            drv::cuCtxPopCurrent(nullptr);
    }

    delete m_pVideoParser;
    m_pVideoParser = nullptr;
    m_hParser = nullptr;
    delete m_pVideoDecoder;
    m_pVideoDecoder = nullptr;

    if (m_oVidCtxLock) {
        if (drv::cuvidCtxLockDestroy(m_oVidCtxLock) != CUDA_SUCCESS) nResult = kLockDestroyFailed;
        m_oVidCtxLock = nullptr;
    }

    if (m_pHostFrame) {
        drv::cuMemFreeHost(m_pHostFrame);
        m_pHostFrame = nullptr;
        m_nHostFrameSize = 0;
    }
    m_nCopySize = 0;

    if (m_oContext) {
        if (drv::cuCtxDestroy(m_oContext) != CUDA_SUCCESS) nResult = kContextDestroyFailed;
        m_oContext = nullptr;
    }

    if (m_pFrameQueue) {
        m_pFrameQueue->signalEndOfDecode();
        delete m_pFrameQueue;
        m_pFrameQueue = nullptr;
    }

    PacketNode *pNode = m_pPacketList.exchange(nullptr);
    m_pPacketTail = nullptr;
    m_nWaitingBytes.store(0);
    while (pNode) {
        PacketNode *pNext = pNode->next;
        freeNode(pNode);
        pNode = pNext;
    }
    return nResult;
}

// ---------------------------------------------------------------------------
// Support probe

void VideoStream::writeLog(const char *pText, size_t nLength, bool bTruncate) {
    if (m_szLogPath[0] == '\0') return;
    m_pLogFile = platform::openLogFile(m_szLogPath, bTruncate);
    if (!m_pLogFile) return;
    if (!bTruncate) fseek(m_pLogFile, 0, SEEK_END);
    if (nLength) fwrite(pText, 1, nLength, m_pLogFile);
    fclose(m_pLogFile);
    m_pLogFile = nullptr;
}

void VideoStream::logf(bool bTruncate, const char *pFormat, ...) {
    char szLine[1024];
    va_list args;
    va_start(args, pFormat);
    int n = vsnprintf(szLine, sizeof szLine, pFormat, args);
    va_end(args);
    if (n < 0) return;
    // A line longer than the buffer is written as far as it fits.
    size_t nLength = (size_t)n < sizeof szLine ? (size_t)n : sizeof szLine - 1;
    writeLog(szLine, nLength, bTruncate);
}

int VideoStream::OnSupportDecode() {
    platform::debugTrace("CUDA OnSupportDecode IN\n");
    platform::LocalTime oTime = platform::localTime();

    memset(m_szLogPath, 0, sizeof m_szLogPath);
    char szDesktop[sizeof m_szLogPath];
    if (platform::desktopFolder(szDesktop, sizeof szDesktop)) {
        int n = snprintf(m_szLogPath, sizeof m_szLogPath, "%s%cDrovel.log", szDesktop, platform::kPathSeparator);
        // A path that does not fit is no path: no log rather than a wrong file.
        if (n < 0 || (size_t)n >= sizeof m_szLogPath) memset(m_szLogPath, 0, sizeof m_szLogPath);
    }

    logf(true, "\r\n[ %d - %d - %d - %d]\r\n", oTime.month, oTime.day, oTime.hour, oTime.minute);
    logf(false, "Whether to support cuda decode:\r\n");
    logf(false, "Init and Load nvcuda.dll:");
    platform::debugTrace("CUDA OnSupportDecode 440\n");

    if (loadCudaDriver(0, 4000, nullptr) != CUDA_SUCCESS) {
        logf(false, "fail!\r\n");
        return kProbeCudaLoad;
    }
    logf(false, "success!\r\n");

    logf(false, "Init and Load nvcuvid.dll:");
    if (loadCuvidDriver(0) != CUDA_SUCCESS) {
        logf(false, "fail!\r\n");
        return kProbeCuvidLoad;
    }
    logf(false, "success!\r\n");
    platform::debugTrace("CUDA OnSupportDecode 470\n");

    int nTccFlag = 0;
    if (!selectWddmDevice(&nTccFlag)) {
        logf(false, "Init OpenGL ,use Graphics Interop fail !\r\n");
        return kProbeDeviceScan;
    }
    logf(false, "Init opengl ,use Graphics Interop success !\r\n");

    int nChoice = chooseDevice(true);
    if (nChoice != kOk) return nChoice;
    platform::debugTrace("CUDA OnSupportDecode 523\n");

    if (drv::cuCtxCreate(&m_oContext, CU_CTX_SCHED_BLOCKING_SYNC, m_oDevice) != CUDA_SUCCESS) {
        m_oContext = nullptr;
        logf(false, "Create CUDA Device Context fail! Do not  support CUDA decode !\r\n");
        return kProbeContext;
    }
    logf(false, "Create CUDA Device Context Success! Support CUDA decode !\r\n");
    platform::debugTrace("CUDA OnSupportDecode 539\n");

    drv::cuCtxDestroy(m_oContext);
    m_oContext = nullptr;
    platform::debugTrace("CUDA OnSupportDecode OUT\n");
    return 1;
}

// ---------------------------------------------------------------------------
// The module object. The class library the module object is written against
// is not part of this build; this is the least of it that the module needs:
// an application base whose InitInstance the loading of the module runs once.
// It is Quillon's own, named for Quillon and kept in this file's anonymous
// namespace: Tarvik's framework declares the real CWinApp, and a class of
// that name here could meet it in one binary (a static link, a test) as two
// layouts under one name.

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif

namespace {

class QuillonModuleApp {
public:
    QuillonModuleApp() {}
    virtual ~QuillonModuleApp() {}
    virtual BOOL InitInstance() { return TRUE; }
};

class CQuillonApp : public QuillonModuleApp {
public:
    CQuillonApp() {}
    BOOL InitInstance() override {
        QuillonModuleApp::InitInstance();
        return TRUE;
    }
};

CQuillonApp theApp;
// The class library runs InitInstance when the module attaches.
const BOOL g_bInitialised = theApp.InitInstance();
}  // namespace
