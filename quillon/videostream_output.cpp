// The frame output: a decoded picture from the frame queue into the host's
// record, field by field, through the page-locked buffer that the record
// points to; a picture the driver failed to decode is counted, not copied.
#include "videostream.h"

#include "cudaloader.h"
#include "devicecontexts.h"
#include "framequeue.h"
#include "videodecoder.h"
#include "videostream_internal.h"

#include <string.h>

using videostream::testPoint;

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
            // Before the first picture a stream that may reorder has none
            // to wait for; one that cannot has the picture of the packet
            // before (or of this one) coming in this packet's parse.
            if ((m_nDecodeFrameCount.load() == 0 && !m_bLowDelay) || caughtUp()) break;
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
        if (drv::cuMemcpyDtoHAsync(m_pHostFrame, pMapped, m_nCopySize, m_oCopyStream) != CUDA_SUCCESS) {
            failDelivery(rDisplayInfo, pMapped, false, nCountBefore, pOutput);
            return kCopyFailed;
        }
        // The host buffer is only complete once the copy has finished. Only
        // this handle's stream is waited for: the context is shared, and
        // the other handles' copies are theirs to wait for.
        if (devicecontexts::synchronizeStream(m_oCopyStream) != CUDA_SUCCESS) {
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
