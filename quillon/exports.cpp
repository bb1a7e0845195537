// The five exported functions and the handles they give out.
//
// A handle is a number that names a live stream in the table below, never an
// address the library hands out and later frees: a host that passes a handle
// it destroyed, one it never had, or one twice to the destroy, gets the
// function's null-handle code instead of a freed stream. Numbers are not given
// out again while the table holds them, and a destroyed one comes back only
// after every other number has had its turn.
//
// One call at a time on a handle: each call holds its handle from its first
// look at the stream to its return, and a second call on the same handle
// waits for it. The destroy takes the handle out of the table first,
// so that no new call finds it, then waits for the call in progress (and any
// that found the handle before it went) and frees the stream once they are
// done; the waiting calls then find no stream and return their null-handle
// code.
#include "exports.h"

#include "videostream.h"

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <unordered_map>

namespace {

// What the stream answers is what the host is told: one number each.
static_assert(VideoStream::kNotH264 == QUILLON_E_NOT_H264 && VideoStream::kNoSequenceHeader == QUILLON_E_NO_SEQUENCE_HEADER &&
                  VideoStream::kNoOutputRecord == QUILLON_E_NO_OUTPUT &&
                  VideoStream::kNoPacketData == QUILLON_E_NO_PACKET_DATA &&
                  VideoStream::kBadPacketSize == QUILLON_E_BAD_PACKET_SIZE &&
                  VideoStream::kStreamEnded == QUILLON_E_STREAM_ENDED &&
                  VideoStream::kFirstNodeAllocFailed == QUILLON_E_FIRST_NODE_ALLOC &&
                  VideoStream::kNodeAllocFailed == QUILLON_E_NODE_ALLOC &&
                  VideoStream::kParseFailed == QUILLON_E_DECODING_STOPPED &&
                  VideoStream::kUnsupportedFormat == QUILLON_E_UNSUPPORTED_FORMAT &&
                  VideoStream::kOutOfDeviceMemory == QUILLON_E_OUT_OF_DEVICE_MEMORY &&
                  VideoStream::kNoPicture == QUILLON_E_NO_PICTURE,
              "decode results");
static_assert(VideoStream::kProbeCudaLoad == QUILLON_E_PROBE_CUDA_LOAD &&
                  VideoStream::kProbeCuvidLoad == QUILLON_E_PROBE_CUVID_LOAD &&
                  VideoStream::kProbeDeviceScan == QUILLON_E_PROBE_DEVICE_SCAN &&
                  VideoStream::kProbeDeviceGet == QUILLON_E_PROBE_DEVICE_GET &&
                  VideoStream::kProbeStreamDeviceGet == QUILLON_E_PROBE_STREAM_DEVICE &&
                  VideoStream::kProbeCapability == QUILLON_E_PROBE_CAPABILITY &&
                  VideoStream::kProbeName == QUILLON_E_PROBE_NAME &&
                  VideoStream::kProbeTotalMem == QUILLON_E_PROBE_TOTAL_MEM &&
                  VideoStream::kProbeContext == QUILLON_E_PROBE_CONTEXT,
              "probe results");

std::atomic<void (*)(DecoderHandle, exports::TestPoint)> g_pfnTestHook{nullptr};

void testPoint(DecoderHandle handle, exports::TestPoint ePoint) {
    void (*pfn)(DecoderHandle, exports::TestPoint) = g_pfnTestHook.load(std::memory_order_acquire);
    if (pfn) pfn(handle, ePoint);
}

// One live handle. Shared between the table and the calls that found it, so
// that a destroy can never free it under a call.
struct HandleEntry {
    std::mutex oMutex;              // guards bInCall
    std::condition_variable oIdle;  // signalled when the call in progress returns
    bool bInCall = false;           // a call (or the destroy) holds the handle
    VideoStream *pStream = nullptr;  // null once the handle is destroyed; read and changed only by the holder
};

class HandleTable {
public:
    // A new number for pStream; 0 when the table cannot grow.
    uintptr_t add(VideoStream *pStream) {
        // No exception crosses the exports: out of memory is a null handle.
        try {
            std::shared_ptr<HandleEntry> pEntry = std::make_shared<HandleEntry>();
            pEntry->pStream = pStream;
            std::lock_guard<std::mutex> lock(m_oMutex);
            // Small numbers and 0 are never handles: a host that passes a
            // result code or a count as its handle meets no stream.
            uintptr_t nHandle;
            do {
                m_nNext += kStep;
                if (m_nNext < kFirst) m_nNext = kFirst;
                nHandle = m_nNext;
            } while (m_oLive.count(nHandle));
            m_oLive.emplace(nHandle, pEntry);
            return nHandle;
        } catch (const std::bad_alloc &) {
            return 0;
        }
    }

    std::shared_ptr<HandleEntry> find(DecoderHandle handle) {
        std::lock_guard<std::mutex> lock(m_oMutex);
        auto it = m_oLive.find(reinterpret_cast<uintptr_t>(handle));
        return it == m_oLive.end() ? nullptr : it->second;
    }

    // Takes the handle out: no call finds it from now on.
    std::shared_ptr<HandleEntry> remove(DecoderHandle handle) {
        std::lock_guard<std::mutex> lock(m_oMutex);
        auto it = m_oLive.find(reinterpret_cast<uintptr_t>(handle));
        if (it == m_oLive.end()) return nullptr;
        std::shared_ptr<HandleEntry> pEntry = it->second;
        m_oLive.erase(it);
        return pEntry;
    }

private:
    // Pointer-like numbers, 16 apart from 64 KiB up.
    static const uintptr_t kFirst = 0x10000;
    static const uintptr_t kStep = 16;
    std::mutex m_oMutex;
    std::unordered_map<uintptr_t, std::shared_ptr<HandleEntry>> m_oLive;
    uintptr_t m_nNext = kFirst - kStep;
};

// Made on first use and never destroyed: a host may destroy its handles from
// its own static destructors, after this file's would have run.
HandleTable &handles() {
    static HandleTable *pTable = new HandleTable;
    return *pTable;
}

// A call on one handle: holds the handle for its whole life. The holder is
// the only one to touch the stream; a second call waits for the holder to
// return. The points kHandleBusy, kHandleTaken and kHandleGiven are reached
// under the handle's mutex, so a test sees them in the order in which the
// handle really changed hands.
class HandleCall {
public:
    explicit HandleCall(DecoderHandle handle) : m_handle(handle), m_pEntry(handles().find(handle)) { enter(); }
    HandleCall(DecoderHandle handle, std::shared_ptr<HandleEntry> pEntry) : m_handle(handle), m_pEntry(std::move(pEntry)) {
        enter();
    }
    ~HandleCall() {
        if (!m_pEntry) return;
        std::lock_guard<std::mutex> oLock(m_pEntry->oMutex);
        testPoint(m_handle, exports::kHandleGiven);
        m_pEntry->bInCall = false;
        m_pEntry->oIdle.notify_one();
    }
    HandleCall(const HandleCall &) = delete;
    HandleCall &operator=(const HandleCall &) = delete;

    // The stream, or null for an unknown or destroyed handle.
    VideoStream *stream() const { return m_pEntry ? m_pEntry->pStream : nullptr; }
    HandleEntry *entry() const { return m_pEntry.get(); }

private:
    // Waits for the call in progress, then holds the handle.
    void enter() {
        if (!m_pEntry) return;
        {
            std::unique_lock<std::mutex> oLock(m_pEntry->oMutex);
            if (m_pEntry->bInCall) {
                testPoint(m_handle, exports::kHandleBusy);
                m_pEntry->oIdle.wait(oLock, [this] { return !m_pEntry->bInCall; });
            }
            m_pEntry->bInCall = true;
            testPoint(m_handle, exports::kHandleTaken);
        }
        testPoint(m_handle, exports::kCallEntered);
    }

    DecoderHandle m_handle;
    std::shared_ptr<HandleEntry> m_pEntry;
};

}  // namespace

void exports::setTestHook(void (*pfnHook)(DecoderHandle handle, TestPoint ePoint)) { g_pfnTestHook.store(pfnHook); }

extern "C" {

QUILLON_API DecoderHandle QUILLON_CALL apiCudaCreateDecoder(void) {
    VideoStream *pStream = new (std::nothrow) VideoStream;
    if (!pStream) return nullptr;
    uintptr_t nHandle = handles().add(pStream);
    if (!nHandle) {
        // A handle without a stream would be good for nothing but errors.
        delete pStream;
        return nullptr;
    }
    return reinterpret_cast<DecoderHandle>(nHandle);
}

QUILLON_API int32_t QUILLON_CALL apiCudaInitDecoder(DecoderHandle handle, DecoderInitParams *params) {
    HandleCall oCall(handle);
    VideoStream *pStream = oCall.stream();
    if (!pStream) return QUILLON_E_INIT_NULL_HANDLE;
    const int nResult = pStream->init(params);
    if (nResult == VideoStream::kOutOfDeviceMemory) return QUILLON_E_OUT_OF_DEVICE_MEMORY;
    return nResult > 0 ? QUILLON_OK : QUILLON_E_INIT_FAILED;
}

QUILLON_API int32_t QUILLON_CALL apiCudaVideoDecode(DecoderHandle handle, unsigned char *packet, int32_t packetSize,
                                                   DecoderOutputFrame *output) {
    HandleCall oCall(handle);
    VideoStream *pStream = oCall.stream();
    if (!pStream) return QUILLON_E_DECODE_NULL_HANDLE;
    return pStream->decode(packet, packetSize, output);
}

QUILLON_API int32_t QUILLON_CALL apiCudaDestroyDecoder(DecoderHandle handle) {
    std::shared_ptr<HandleEntry> pEntry = handles().remove(handle);
    if (!pEntry) return QUILLON_E_DESTROY_NULL_HANDLE;
    // No new call finds the handle now; the one in progress, and those that
    // found it before it went, are waited for.
    HandleCall oCall(handle, std::move(pEntry));
    VideoStream *pStream = oCall.entry()->pStream;
    oCall.entry()->pStream = nullptr;
    delete pStream;  // the destructor closes the stream
    return QUILLON_OK;
}

QUILLON_API int32_t QUILLON_CALL apiCudaSupportHardwareDecode(void) {
    VideoStream *pStream = new (std::nothrow) VideoStream;
    if (!pStream) return QUILLON_E_PROBE_NO_MEMORY;
    int nResult;
    try {
        nResult = pStream->OnSupportDecode();
    } catch (const std::bad_alloc &) {
        // The probe's device choice keeps small records of the devices;
        // without memory for them the probe fails as without memory for
        // its stream. The destructor gives back what it took.
        nResult = QUILLON_E_PROBE_NO_MEMORY;
    }
    delete pStream;
    return nResult;
}

}  // extern "C"
