#include "framequeue.h"

#include "qassert.h"

#include <string.h>

FrameQueue::FrameQueue() : m_nReadPosition(0), m_nCount(0), m_bEndOfDecode(0), m_nSurfaceWaiters(0), m_nEnqueueWaiters(0),
      m_nIdleWaiters(0) {
    memset(m_aDisplayQueue, 0, sizeof m_aDisplayQueue);
    for (unsigned int i = 0; i < cnMaximumSize; ++i) m_aIsFrameInUse[i].store(0);
}

FrameQueue::~FrameQueue() {}

void FrameQueue::enqueue(const CUVIDPARSERDISPINFO &rPicParams) {
    // The surface counts as held from here on, even before the record has a
    // slot: the decoder must not reuse it while the record waits for room.
    if (validIndex(rPicParams.picture_index)) m_aIsFrameInUse[rPicParams.picture_index].store(1);

    std::unique_lock<std::mutex> lock(m_oMutex);
    auto bRoom = [this] { return m_nCount.load() < (int)cnMaximumSize || m_bEndOfDecode.load() != 0; };
    if (!bRoom()) {
        m_nEnqueueWaiters.fetch_add(1);
        m_oChanged.notify_all();
        m_oChanged.wait(lock, bRoom);
        m_nEnqueueWaiters.fetch_sub(1);
    }
    if (m_nCount.load() >= (int)cnMaximumSize) return;  // decoding ended with the ring still full: dropped
    int nWritePosition = (m_nReadPosition + m_nCount.load()) % (int)cnMaximumSize;
    m_aDisplayQueue[nWritePosition] = rPicParams;
    m_nCount.store(m_nCount.load() + 1);
    lock.unlock();
    m_oChanged.notify_all();
}

bool FrameQueue::dequeue(CUVIDPARSERDISPINFO *pDisplayInfo) {
    pDisplayInfo->picture_index = -1;
    bool bHaveNext = false;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        if (m_nCount.load() > 0) {
            *pDisplayInfo = m_aDisplayQueue[m_nReadPosition];
            m_nReadPosition = (m_nReadPosition + 1) % (int)cnMaximumSize;
            m_nCount.store(m_nCount.load() - 1);
            bHaveNext = true;
        }
    }
    if (bHaveNext) m_oChanged.notify_all();
    return bHaveNext;
}

void FrameQueue::releasePicture(const CUVIDPARSERDISPINFO &rPicParams) {
    if (!validIndex(rPicParams.picture_index)) return;
    m_aIsFrameInUse[rPicParams.picture_index].store(0);
    // The flag is no part of the ring, but a decoder waiting for this surface
    // checks it under the lock: pass through the lock so the wake-up cannot
    // fall between its check and its wait.
    { std::lock_guard<std::mutex> lock(m_oMutex); }
    m_oChanged.notify_all();
}

bool FrameQueue::isPictureInUse(int nPictureIndex) const {
    QASSERT(nPictureIndex >= 0);
    QASSERT(nPictureIndex < (int)cnMaximumSize);
    // An index outside the flags has no surface of ours to hold: it reads free.
    if (!validIndex(nPictureIndex)) return false;
    return m_aIsFrameInUse[nPictureIndex].load() != 0;
}

bool FrameQueue::waitUntilPictureFree(int nPictureIndex) {
    if (!isPictureInUse(nPictureIndex)) return true;
    std::unique_lock<std::mutex> lock(m_oMutex);
    m_nSurfaceWaiters.fetch_add(1);
    m_oChanged.notify_all();
    m_oChanged.wait(lock, [&] {
        return m_aIsFrameInUse[nPictureIndex].load() == 0 || m_bEndOfDecode.load() != 0;
    });
    m_nSurfaceWaiters.fetch_sub(1);
    return m_aIsFrameInUse[nPictureIndex].load() == 0;
}

bool FrameQueue::waitUntilIdle() {
    auto bIdle = [this] {
        if (m_nCount.load() != 0) return false;
        for (unsigned int i = 0; i < cnMaximumSize; ++i)
            if (m_aIsFrameInUse[i].load() != 0) return false;
        return true;
    };
    std::unique_lock<std::mutex> lock(m_oMutex);
    m_nIdleWaiters.fetch_add(1);
    m_oChanged.notify_all();
    m_oChanged.wait(lock, [&] { return bIdle() || m_bEndOfDecode.load() != 0; });
    m_nIdleWaiters.fetch_sub(1);
    return m_bEndOfDecode.load() == 0;
}

void FrameQueue::signalEndOfDecode() {
    m_bEndOfDecode.store(1);
    { std::lock_guard<std::mutex> lock(m_oMutex); }
    m_oChanged.notify_all();
}

bool FrameQueue::isDecodeEnded() const { return m_bEndOfDecode.load() != 0; }

bool FrameQueue::isEmpty() const { return m_nCount.load() == 0; }

void FrameQueue::waitForPicture(const std::function<bool()> &stopWaiting) {
    std::unique_lock<std::mutex> lock(m_oMutex);
    m_oChanged.wait(lock, [&] { return m_nCount.load() > 0 || m_bEndOfDecode.load() != 0 || stopWaiting(); });
}

void FrameQueue::waitUntil(const std::function<bool()> &condition) {
    std::unique_lock<std::mutex> lock(m_oMutex);
    m_oChanged.wait(lock, condition);
}

void FrameQueue::wakeWaiters() {
    { std::lock_guard<std::mutex> lock(m_oMutex); }
    m_oChanged.notify_all();
}
