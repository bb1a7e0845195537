// The packet list between the host's thread and the decoding thread: the
// host's packets queued (and the wait for room), the decoding thread that
// parses them, and the test seams of the places where the two threads meet.
#include "videostream.h"

#include "cuvidloader.h"
#include "framequeue.h"
#include "codecsyntax.h"
#include "videoparser.h"
#include "videostream_internal.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

using videostream::freeNode;
using videostream::g_pfnTestHook;
using videostream::testPoint;

namespace {

std::atomic<void *(*)(size_t, size_t)> g_pfnAllocate{nullptr};

void *allocateZeroed(size_t nCount, size_t nSize) {
    void *(*pfn)(size_t, size_t) = g_pfnAllocate.load();
    return pfn ? pfn(nCount, nSize) : calloc(nCount, nSize);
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

std::atomic<void (*)(VideoStream *, VideoStream::TestPoint)> videostream::g_pfnTestHook{nullptr};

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

void VideoStream::wakeDecodingThread() {
    { std::lock_guard<std::mutex> lock(m_oListMutex); }
    m_oListChanged.notify_all();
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
        // A new SPS that may reorder: the parser keeps its delay of 0 (the
        // order it shows pictures in is the stream's whatever the delay),
        // but a call no longer counts on its packet's picture coming in it.
        if (m_bLowDelay && !cannotReorder(aStagedHeader.data(), aStagedHeader.size())) m_bLowDelay = false;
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
        pHead->submitted = 1;
        int nSequence = pHead->sequence;
        const size_t nLength = (size_t)pHead->length;
        pStream->unlockPacketList();
        // Linked and marked: only this thread reads or frees the node now.
        const unsigned char *pPayload = pHead->data;
        size_t nPayload = nLength;
        pStream->payloadFor(*pHead, &pPayload, &nPayload);
        pStream->m_oSourcePacket.flags = CUVID_PKT_DISCONTINUITY;
        pStream->m_oSourcePacket.payload_size = (unsigned long)nPayload;
        pStream->m_oSourcePacket.payload = pPayload;
        pStream->m_oSourcePacket.timestamp = 0;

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

void VideoStream::payloadFor(const PacketNode &rNode, const unsigned char **ppPayload, size_t *pLength) {
    if (!m_bDelimitPictures) return;
    const size_t nLength = (size_t)rNode.length;
    const unsigned char *pData = rNode.data;
    // Converted packets begin with a four-byte start code; one whose first
    // unit is anything but a slice (a delimiter, an SEI, parameter sets)
    // already ends the picture before within its own parse.
    if (nLength < 4 + m_pSyntax->headerBytes() || pData[0] != 0 || pData[1] != 0 || pData[2] != 0 || pData[3] != 1)
        return;
    const codec::UnitKind eKind = m_pSyntax->kindOf(pData + 4, nLength - 4);
    if (eKind != codec::UnitKind::kSlice && eKind != codec::UnitKind::kRandomAccessSlice) return;
    // A host that hands a picture's slices over several calls: a delimiter
    // goes only in front of a picture's first slice, never between two.
    if (!m_pSyntax->beginsAccessUnit(pData + 4, nLength - 4)) return;
    unsigned char aDelimiter[4 + codec::kLongestDelimiter] = {0, 0, 0, 1};
    const size_t nDelimiter = 4 + m_pSyntax->delimiterFor(pData + 4, aDelimiter + 4);
    try {
        m_aDelimited.assign(aDelimiter, aDelimiter + nDelimiter);
        m_aDelimited.insert(m_aDelimited.end(), pData, pData + nLength);
    } catch (...) {
        // Without memory for the copy the picture comes a parse later.
        return;
    }
    *ppPayload = m_aDelimited.data();
    *pLength = m_aDelimited.size();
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
