// The stream behind one decoder handle: its parameters, its CUDA context and
// NVCUVID pipeline, the packet list between the host's thread and the
// stream's decoding thread, the frame output, and the support probe.
// One class for its callers; its work lies in files named for it:
// videostream_setup.cpp (set-up with the CUDA side, device choice, release),
// videostream_conversion.cpp (packets into start codes, the parameter-set
// table), videostream_packetlist.cpp (the packet list and the decoding
// thread), videostream_output.cpp (frame output and its copies) and
// videostream_probe.cpp (the support probe and its log).
#ifndef QUILLON_VIDEOSTREAM_H
#define QUILLON_VIDEOSTREAM_H

#include "codecsyntax.h"
#include "cuvidtypes.h"
#include "devicecontexts.h"
#include "quillon.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdio.h>
#include <thread>
#include <vector>

class FrameQueue;
class VideoDecoder;
class VideoParser;

// One queued packet, on the C heap, zero-filled when made.
struct PacketNode {
    unsigned char *data;
    int length;     // the buffer's capacity when made, then the valid bytes
    int submitted;  // nonzero once handed to the parser
    int sequence;   // the packet counter after this packet was counted
    PacketNode *next;
};

class VideoStream {
public:
    // Results of the stream's operations.
    enum {
        kOk = 1,
        kCudaLoadFailed = -557,
        kCuvidLoadFailed = -560,
        kBadCodec = -583,
        kNoParams = -588,            // init without a parameter record
        kAlreadyInitialised = -590,  // a second init: the running stream stays as it was
        kBadSequenceHeaderLength = -593,  // sequenceHeaderLength outside 0..1024
        kCudaSetupFailed = -620,
        kThreadStartFailed = -625,
        kNotH264 = -901,
        kStreamEnded = -911,      // a packet after decoding has finished
        kNoSequenceHeader = -903,
        kNoOutputRecord = -905,   // decode with a null output record
        kNoPacketData = -907,     // a null packet with a nonzero size
        kBadPacketSize = -909,    // a negative size, or one too large for a packet buffer
        kFirstNodeAllocFailed = -919,
        kNodeAllocFailed = -936,
        kPushFailed = -980,
        kLockDestroyFailed = -1001,
        kContextDestroyFailed = -1008,
        kThreadWithoutStream = -845,
        kParseFailed = -884,      // also what decode answers once the failure is out
        kUnsupportedFormat = -886,  // a sequence the decoder cannot take; answered like kParseFailed
        kOutOfDeviceMemory = -890,  // the context, decoder or buffers did not fit: from init, or
                                    // answered like kParseFailed for a decoder made again later
        kNoPicture = -888,        // the end of a stream that brought slices and gave not one picture
        // copyDecodedFrame
        kNoDecoder = -721,
        kNoFrameQueue = -724,
        kPushFrameFailed = -761,  // the stream's context could not be made current
        kHostAllocFailed = -765,
        kHostAllocEmpty = -767,
        kMapFailed = -771,        // the mapping gave no address or no pitch
        kCopyFailed = -773,
        kPopFailed = -806,
        // OnSupportDecode
        kProbeCudaLoad = -451,
        kProbeCuvidLoad = -467,
        kProbeDeviceScan = -481,
        kProbeDeviceGet = -489,
        kProbeStreamDeviceGet = -496,
        kProbeCapability = -503,
        kProbeName = -509,
        kProbeTotalMem = -520,
        kProbeContext = -535
    };

    VideoStream();
    ~VideoStream();  // runs onClose

    int init(const DecoderInitParams *pParams);
    int decode(const unsigned char *pPacket, int nPacketSize, DecoderOutputFrame *pOutput);
    // The first half of decode: checks, then queues the packet (or marks the
    // end of the stream) without running the frame output. 1 or a code.
    int queuePacket(const unsigned char *pPacket, int nPacketSize);
    int onClose();
    int OnSupportDecode();
    void writeLog(const char *pText, size_t nLength, bool bTruncate);

    // The device, its shared context and the pipeline in it: kOk, or
    // kOutOfDeviceMemory, or kCudaSetupFailed.
    int initCudaResources();
    // The most bytes of queued packets that may wait to be parsed before a
    // call that brings another waits (QUILLON_PENDING_PACKET_BYTES).
    static const size_t cnWaitingBytesBound = QUILLON_PENDING_PACKET_BYTES;

    // Makes the stream's pipeline in its context: the context lock, the
    // decoder and the parser. What could not be made stays null, and the
    // set-up fails on it.
    void createPipeline();
    int copyDecodedFrame(DecoderOutputFrame *pOutput);
    bool selectWddmDevice(int *pTccFlag);

    // Length-prefixed NAL units into start-code form, every unit kept; the
    // sequence header in front (behind a leading access unit delimiter)
    // unless the first slice is a non-IDR one of a picture other than the
    // stream's first (bFirstPicture). pOut must hold nPacketSize +
    // nHeaderLength bytes. Returns the bytes written.
    static int convertPacket(const unsigned char *pPacket, int nPacketSize, const unsigned char *pHeader,
                             int nHeaderLength, unsigned char *pOut, bool bFirstPicture = false,
                             const codec::Syntax &rSyntax = codec::h264());

    // The codes with which the decoding thread stops the stream for good;
    // decode answers them once the pictures before are out.
    static bool isStopCode(int nCode) {
        return nCode == kParseFailed || nCode == kUnsupportedFormat || nCode == kOutOfDeviceMemory;
    }

    // The decoding thread's body; a null stream ends it with -845.
    static int decodingThread(VideoStream *pStream);

    // For tests: allocation of packet nodes and buffers goes through this
    // (calloc-like); null restores calloc.
    static void setAllocatorForTesting(void *(*pfnAllocate)(size_t count, size_t size));

    // For tests: the places where the two threads of a stream meet. A hook
    // installed here is called at each of them, on the thread that reaches
    // it, so that a test can hold one thread exactly there while the other
    // goes on. Null removes it.
    enum TestPoint {
        kListFoundEmpty,          // decoding thread: read an empty list, end-of-stream flag not yet read
        kBeforeParse,             // decoding thread: a packet is about to be parsed
        kBeforeEndOfStreamParse,  // decoding thread: the list is done, the parser is about to be flushed
        kAfterEmptyDequeue,       // frame output: the queue gave no picture, the end flags not yet read
        kEndCheck,                // frame output: the end of decoding read, emptiness not yet read
        kBeforeWait,              // frame output: about to wait for the decoding thread
        kPacketListHeld,          // either thread: the packet list has just been taken
        kBeforeRoomWait,          // host's thread: its packet is queued, the bytes waiting are over the bound
        kDeviceReserved           // set-up: the device is chosen and the handle recorded there, nothing made yet
    };
    static void setTestHook(void (*pfnHook)(VideoStream *pStream, TestPoint ePoint));

    // Read-only views for tests and the probe's callers.
    const CUVIDEOFORMAT &videoFormat() const { return m_oVideoFormat; }
    int deviceId() const { return m_nDeviceId; }
    int createFlags() const { return m_nCreateFlags; }
    int sequenceHeaderLength() const { return m_nSequenceHeaderLength; }
    const unsigned char *sequenceHeader() const { return m_aSequenceHeader; }
    const char *logPath() const { return m_szLogPath; }
    const VideoDecoder *videoDecoder() const { return m_pVideoDecoder; }
    const VideoParser *videoParser() const { return m_pVideoParser; }
    bool lowDelayForTesting() const { return m_bLowDelay; }
    CUcontext context() const { return m_oContext; }
    // The ordinal of the device whose context the stream uses (-1 before
    // the set-up has chosen one).
    int contextDevice() const { return m_oLease.ordinal; }
    // The stream of the handle's copies (null: the driver's default stream).
    CUstream copyStream() const { return m_oCopyStream; }
    int packetCount() const { return m_nPacketCount.load(); }
    // The bytes of the queued packets the decoding thread has not parsed
    // yet, and the calls now waiting for them to come within the bound.
    size_t waitingPacketBytes() const { return m_nWaitingBytes.load(); }
    int roomWaitersForTesting() const { return m_nRoomWaiters.load(); }
    int parsedSequence() const { return m_nParsedSequence.load(); }
    bool threadEnded() const { return m_bThreadEnded.load(); }
    int threadExitCode() const { return m_nThreadExitCode.load(); }
    FrameQueue *frameQueueForTesting() const { return m_pFrameQueue; }
    // The bytes of parameter sets that go in front of the next IDR picture.
    size_t idrHeaderLengthForTesting() const { return idrHeaderLength(); }
    // Calls fn(node) for every queued node, under the packet list's lock.
    void forEachPacket(const std::function<void(const PacketNode &)> &fn);
    // For tests: whether another thread could take the packet list now.
    // Call it from a thread that does not hold it.
    bool packetListFreeForTesting();

private:
    VideoStream(const VideoStream &);
    VideoStream &operator=(const VideoStream &);

    // Around every reading or change of the packet list, on both threads.
    void lockPacketList();
    void unlockPacketList();
    int deliverFrame(const CUVIDPARSERDISPINFO &rDisplayInfo, DecoderOutputFrame *pOutput);
    // A picture the driver failed to decode: no bytes for the host, but the
    // record says that a picture went by.
    int withholdFrame(const CUVIDPARSERDISPINFO &rDisplayInfo, DecoderOutputFrame *pOutput);
    // Gives back everything init took, so that a failed init leaves the
    // handle as it was made. Returns the code of the last release that failed.
    int releaseResources();
    void countPictures(int nCount);
    // Gives the picture back after a failed pass; bKeepOutput leaves the
    // record with the first field when its bytes are still in the buffer,
    // otherwise the count goes back to nCountBefore.
    void failDelivery(const CUVIDPARSERDISPINFO &rDisplayInfo, CUdeviceptr pMapped, bool bKeepOutput,
                      int nCountBefore, DecoderOutputFrame *pOutput);
    int setUp(const DecoderInitParams *pParams);
    // The device choice of the set-up and the probe, after the WDDM scan has
    // left m_nDeviceId: prints the fastest device, whose handle becomes
    // m_oDevice (the context is made on it), and the SM version, name and
    // memory of the two. kOk, or the probe's code of the step that failed.
    // The probe (bProbe) also logs each step, and a failed cuDeviceGet
    // fails it; the set-up goes on past one.
    // The set-up also records the handle on the device (see
    // devicecontexts::reserve): of several devices that can take the
    // stream, the one where its need fits best; the lines name that one.
    int chooseDevice(bool bProbe);
    // The decode surfaces the host's SPSs need (with the display delay), 0
    // when they tell nothing.
    unsigned long hostSurfaceNeed() const;
    // True when a header (start-code form) holds an SPS and none of its
    // SPSs can reorder.
    bool cannotReorder(const unsigned char *pHeader, size_t nLength) const;
    // kOk when a stream has been started for H.264 with parameter sets,
    // else the code that decode and queuePacket answer.
    int checkStarted() const;
    // The parameter sets in front of an IDR picture: the host's, until the
    // stream brings its own (see stageParameterSets).
    const unsigned char *idrHeader() const;
    size_t idrHeaderLength() const;
    void wakeDecodingThread();
    // After a packet is queued: waits while the bytes waiting to be parsed
    // are over the bound, unless the decoding thread waits for the
    // host itself (for a surface, a place in the display queue, or the old
    // pictures of a new sequence), or has ended.
    void waitForRoom();
    void logf(bool bTruncate, const char *pFormat, ...);

    CUvideoparser m_hParser;
    int m_nWidth;
    int m_nHeight;
    unsigned char m_aSequenceHeader[1024];
    int m_nSequenceHeaderLength;
    FrameQueue *m_pFrameQueue;
    // The parameter sets by kind and id, in the order of the host's header;
    // other units of that header are kept as they came (id -1).
    struct ParameterSet {
        int type;
        int id;
        std::vector<unsigned char> unit;
    };
    std::vector<ParameterSet> m_aParameterSets;
    // The table and the header after a packet's SPS and PPS units, wherever
    // they stand in it: one that differs from the table's of the same id
    // replaces it. False (and both left alone) when the packet changes
    // nothing. The stream takes them once the packet is queued. Host's
    // thread only.
    bool stageParameterSets(const unsigned char *pPacket, size_t nSize, std::vector<ParameterSet> *pTable,
                            std::vector<unsigned char> *pHeader) const;
    const codec::Syntax *m_pSyntax;          // the codec's units, ids and sequence facts
    bool m_bPictureQueued;                   // a packet with a slice has been queued (host's thread)
    bool m_bPictureDelivered;                // a picture has reached the host with its bytes (host's thread)
    // The parser was made without display delay (the host's SPSs cannot
    // reorder) and no SPS the stream brought since can: a call waits for
    // the picture of the packet it fed, also before the first picture.
    // Host's thread only.
    bool m_bLowDelay;
    // The parser of such a stream is handed a packet that begins with a
    // slice behind an access unit delimiter (m_aDelimited): it knows the
    // picture before complete as soon as that delimiter ends, in this
    // packet's parse, instead of once the slice has ended, in the next
    // one's. Set at init; read by the decoding thread only after.
    bool m_bDelimitPictures;
    std::vector<unsigned char> m_aDelimited;
    // The packet as the parser is to be handed it: m_aDelimited, or the
    // node's own bytes. Decoding thread only.
    void payloadFor(const PacketNode &rNode, const unsigned char **ppPayload, size_t *pLength);
    bool m_bStreamParameterSets;             // a packet brought one that differs: m_aStreamHeader is used
    std::vector<unsigned char> m_aStreamHeader;
    CUVIDEOFORMAT m_oVideoFormat;
    int m_nDeviceId;
    CUcontext m_oContext;  // the device's shared context, held through m_oLease
    devicecontexts::Lease m_oLease;
    CUstream m_oCopyStream;
    size_t m_nDeviceNeed;  // the device memory the decoder for the host's parameters takes
    CUdevice m_oDevice;
    int m_nCreateFlags;
    CUvideoctxlock m_oVidCtxLock;
    VideoParser *m_pVideoParser;
    VideoDecoder *m_pVideoDecoder;
    std::atomic<int> m_nPacketCount;
    CUVIDSOURCEDATAPACKET m_oSourcePacket;
    std::thread m_oDecodingThread;
    std::atomic<PacketNode *> m_pPacketList;
    // Bytes of the nodes linked and not yet parsed: each rises as its node
    // is linked and falls once the parse call for it has returned, before
    // the wake of the frame queue's waiters, where the host's thread waits
    // for room.
    std::atomic<size_t> m_nWaitingBytes;
    std::atomic<int> m_nRoomWaiters;
    PacketNode *m_pPacketTail;  // the last node, under the packet list's lock; null when the list is empty
    void *m_pHostFrame;       // page-locked; also the buffer that a delivered picture's data points to
    size_t m_nHostFrameSize;  // capacity of the page-locked buffer
    size_t m_nCopySize;
    std::atomic<int> m_nDecodeFrameCount;
    // Sequence number of the newest packet the parser has been handed. The
    // decoding thread has caught up when it reaches the packet counter; kept
    // as a number, not a flag, so that a packet queued after the parse call
    // cannot leave a stale "caught up" behind.
    std::atomic<int> m_nParsedSequence;
    bool caughtUp() const { return m_nParsedSequence.load() >= m_nPacketCount.load(); }
    std::atomic<bool> m_bEndOfStream;
    // Set by the decoding thread, under the packet list's lock, once it has
    // found the list empty after the end mark: from then on no packet is
    // taken, since none would be parsed.
    bool m_bListClosed;
    char m_szLogPath[1024];
    FILE *m_pLogFile;

    // Held with the context lock around the packet list. The decoding thread
    // also sleeps on it while its list is empty; the host's thread wakes it
    // for every packet, the end of the stream and the close.
    std::mutex m_oListMutex;
    std::condition_variable m_oListChanged;
    std::atomic<bool> m_bClosing;
    std::atomic<bool> m_bThreadEnded;
    std::atomic<int> m_nThreadExitCode;
};

#endif
