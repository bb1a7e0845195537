// The stream's set-up and release: the host's parameters, the device choice,
// the CUDA context with the pipeline made in it, the decoding thread's start,
// and everything given back at close or after a failed init.
#include "videostream.h"

#include "cudaloader.h"
#include "cuvidloader.h"
#include "framequeue.h"
#include "codecsyntax.h"
#include "devicecontexts.h"
#include "helper_cuda_drvapi.h"
#include "platform.h"
#include "qassert.h"
#include "videodecoder.h"
#include "videoparser.h"
#include "videostream_internal.h"

#include <memory>
#include <new>
#include <stdint.h>
#include <string.h>
#include <vector>

using videostream::freeNode;

namespace {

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

}  // namespace

VideoStream::VideoStream()
    : m_hParser(nullptr), m_nWidth(0), m_nHeight(0), m_nSequenceHeaderLength(0), m_pFrameQueue(nullptr),
      m_pSyntax(&codec::h264()), m_bPictureQueued(false), m_bPictureDelivered(false), m_bLowDelay(false), m_bDelimitPictures(false),
      m_bStreamParameterSets(false),
      m_nDeviceId(0), m_oContext(nullptr), m_oCopyStream(nullptr), m_nDeviceNeed(0), m_oDevice(0), m_nCreateFlags(cudaVideoCreate_PreferCUVID),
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

    int nResult;
    try {
        nResult = setUp(pParams);
    } catch (const std::bad_alloc &) {
        // A set-up that ran out of host memory (a table of the devices, the
        // device choice's own records) fails like any other, and gives back
        // what it took below: no exception may reach the host.
        nResult = kCudaSetupFailed;
    }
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

    int nCuda = initCudaResources();
    if (nCuda != kOk) return nCuda;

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
    std::vector<int64_t> aScores;
    int nChosen = gpuGetMaxGflopsGLDeviceIdDRV(bProbe ? nullptr : &aScores);
    // Of several devices that can take the stream, the one where it fits
    // best; the fastest is only the last word. One device is the fastest.
    size_t nCompeting = 0;
    for (int64_t nScore : aScores) nCompeting += nScore >= 0 ? 1 : 0;
    std::vector<devicecontexts::Candidate> aCandidates;
    for (size_t i = 0; nChosen >= 0 && nCompeting > 1 && i < aScores.size(); ++i) {
        CUdevice oDevice = 0;
        if (aScores[i] >= 0 && drv::cuDeviceGet(&oDevice, (int)i) == CUDA_SUCCESS)
            aCandidates.push_back(devicecontexts::Candidate{(int)i, oDevice, aScores[i]});
    }
    if (aCandidates.size() > 1) nChosen = devicecontexts::reserve(aCandidates, m_nDeviceNeed, &m_oLease);
    CUdevice oChosenDevice = 0;
    if (drv::cuDeviceGet(&oChosenDevice, nChosen) != CUDA_SUCCESS && bProbe) return kProbeDeviceGet;
    char szDeviceName[100] = {0};
    drv::cuDeviceGetName(szDeviceName, (int)sizeof szDeviceName, oChosenDevice);
    szDeviceName[sizeof szDeviceName - 1] = '\0';
    printf("> Using CUDA/GL Device [%d]: %s\n", nChosen, szDeviceName);
    if (bProbe) logf(false, "Using CUDA/GL Device [%d]: %s\r\n", nChosen, szDeviceName);

    if (drv::cuDeviceGet(&m_oDevice, nChosen) != CUDA_SUCCESS && bProbe) return kProbeStreamDeviceGet;
    if (!bProbe && !m_oLease.reserved)
        devicecontexts::reserve({devicecontexts::Candidate{nChosen >= 0 ? nChosen : (int)m_oDevice, m_oDevice, 0}},
                                m_nDeviceNeed, &m_oLease);
    if (!bProbe) videostream::testPoint(this, kDeviceReserved);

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

int VideoStream::initCudaResources() {
    int nTccFlag = 0;
    selectWddmDevice(&nTccFlag);
    // What the decoder for the host's parameters takes of a device, for
    // the choice of one.
    const unsigned int nWidth = m_oVideoFormat.coded_width, nHeight = m_oVideoFormat.coded_height;
    m_nDeviceNeed = devicecontexts::decoderBytes(nWidth, nHeight,
                                                 VideoDecoder::surfaceCountFor(nWidth, nHeight, hostSurfaceNeed()),
                                                 VideoDecoder::cnOutputSurfaces);
    if (chooseDevice(false) != kOk) return kCudaSetupFailed;

    // The device's context is shared: the first handle on a device makes
    // it (or retains the driver's primary one), the others only take their
    // share of it.
    CUresult oTaken = devicecontexts::take(&m_oLease);
    if (oTaken != CUDA_SUCCESS) {
        m_oContext = nullptr;
        if (oTaken == CUDA_ERROR_OUT_OF_MEMORY) {
            devicecontexts::reportContextOutOfMemory(m_oLease.ordinal, m_oLease.device);
            return kOutOfDeviceMemory;
        }
        return kCudaSetupFailed;
    }
    m_oContext = m_oLease.context;
    if (drv::cuCtxPushCurrent(m_oContext) != CUDA_SUCCESS) return kCudaSetupFailed;
    // What a context of this driver costs, seen on the first one: the
    // devices without one are judged by it.
    size_t nFree = 0, nTotal = 0;
    if (m_oLease.first && devicecontexts::memoryInfo(&nFree, &nTotal) && nTotal >= nFree)
        devicecontexts::noteContextCost(nTotal - nFree);

    // The handle's own stream for its copies: waiting for them then waits
    // for no other handle's.
    m_oCopyStream = devicecontexts::createStream();
    createPipeline();
    // The decoder has taken its surfaces (or never will): the device's free
    // memory says so from now on.
    devicecontexts::settle(&m_oLease);

    CUresult oResult = drv::cuCtxPopCurrent(nullptr);
    if (oResult != CUDA_SUCCESS) {
        printf("cuCtxPopCurrent: %d\n", (int)oResult);
        return kCudaSetupFailed;
    }
    // The lock is all that keeps the host's thread and the decoding thread
    // apart over the packet list: without it the stream must not run; nor
    // without the pipeline objects, when there was no memory for them.
    if (!m_oVidCtxLock || !m_pVideoDecoder || !m_pVideoParser) return kCudaSetupFailed;
    // A decoder the driver refused for other reasons is made again for the
    // stream's own sequence; one that did not fit would not fit then either.
    if (m_pVideoDecoder->createResult() == CUDA_ERROR_OUT_OF_MEMORY) return kOutOfDeviceMemory;
    return kOk;
}

unsigned long VideoStream::hostSurfaceNeed() const {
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
    return nNeeded;
}

bool VideoStream::cannotReorder(const unsigned char *pHeader, size_t nLength) const {
    bool bSequence = false, bReorders = false;
    forEachStartCodeUnit(pHeader, nLength, [&](const unsigned char *pUnit, size_t nUnit) {
        codec::SequenceFacts oSequence;
        if (nUnit < m_pSyntax->headerBytes() || !m_pSyntax->readSequence(pUnit, nUnit, &oSequence)) return;
        bSequence = true;
        if (oSequence.canReorder) bReorders = true;
    });
    return bSequence && !bReorders;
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
    const unsigned long nNeeded = hostSurfaceNeed();
    // No exception may leave the library: without memory the set-up fails.
    VideoDecoder *pVideoDecoder = new (std::nothrow)
        VideoDecoder(m_oVideoFormat, m_oContext, (cudaVideoCreateFlags)m_nCreateFlags, m_oVidCtxLock, nNeeded);
    if (!pVideoDecoder) return;
    pVideoDecoder->setDeviceOrdinal(m_oLease.ordinal);
    if (pVideoDecoder->createResult() == CUDA_ERROR_OUT_OF_MEMORY) pVideoDecoder->reportOutOfMemory();
    // A live camera without B pictures: nothing waits for a later picture,
    // so the parser holds none back and each picture is the host's as soon
    // as it is decoded. A stream that may reorder keeps the delay, which
    // lets the decoder work ahead of the copies.
    const bool bLowDelay = cannotReorder(m_aSequenceHeader, (size_t)m_nSequenceHeaderLength);
    VideoParser *pVideoParser = new (std::nothrow)
        VideoParser(pVideoDecoder, m_pFrameQueue, &m_oContext, bLowDelay ? 0 : VideoParser::cnDisplayDelay);
    if (!pVideoParser) {
        delete pVideoDecoder;
        return;
    }
    m_bLowDelay = bLowDelay;
    m_bDelimitPictures = bLowDelay;
    m_hParser = pVideoParser->parserHandle();
    m_pVideoParser = pVideoParser;
    m_pVideoDecoder = pVideoDecoder;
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
        // this thread is the host's own. The copy stream goes either way:
        // the shared context outlives this handle.
        if (drv::cuCtxPushCurrent(m_oContext) != CUDA_SUCCESS) {
            nResult = kPushFailed;
            devicecontexts::destroyStream(m_oCopyStream);
        } else {
            devicecontexts::destroyStream(m_oCopyStream);
            drv::cuCtxPopCurrent(nullptr);
        }
    }
    m_oCopyStream = nullptr;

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

    // This handle's share of the device's context, and its place among the
    // device's handles, also when the set-up stopped before the context.
    if (devicecontexts::release(&m_oLease) != CUDA_SUCCESS && m_oContext) nResult = kContextDestroyFailed;
    m_oContext = nullptr;
    m_nDeviceNeed = 0;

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
