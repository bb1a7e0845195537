// The hand-over point between a stream's decoding thread and the host's
// thread: a ring of display records in display order, one in-use flag per
// decode surface, and the end-of-decode flag that releases every wait.
//
// Every wait here is a condition wait: the producer waits for room, the
// decoder for a surface, the frame output for a picture; each is woken by the
// operation on the other side (dequeue, releasePicture, enqueue) or by
// signalEndOfDecode.
#ifndef QUILLON_FRAMEQUEUE_H
#define QUILLON_FRAMEQUEUE_H

#include "cuvidtypes.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

class FrameQueue {
public:
    static const unsigned int cnMaximumSize = 20;

    FrameQueue();
    virtual ~FrameQueue();

    // Marks the record's surface in use, then appends a copy; waits while the
    // ring is full. At the end of decoding a record that still finds no room
    // is dropped (its surface stays marked).
    void enqueue(const CUVIDPARSERDISPINFO &rPicParams);
    // Removes the oldest record. The caller's picture_index reads -1 after a
    // false result.
    bool dequeue(CUVIDPARSERDISPINFO *pDisplayInfo);
    void releasePicture(const CUVIDPARSERDISPINFO &rPicParams);
    bool isPictureInUse(int nPictureIndex) const;
    // True once the surface is free, false when decoding ends while it is not.
    bool waitUntilPictureFree(int nPictureIndex);
    // For a decoder about to be made anew: waits until no record is queued
    // and no surface is held (every picture of the old decoder has been
    // delivered and given back). False when decoding ends first.
    bool waitUntilIdle();
    void signalEndOfDecode();
    bool isDecodeEnded() const;
    bool isEmpty() const;

    // For the frame output: waits until a record is queued, decoding has
    // ended, or stopWaiting() holds. stopWaiting is evaluated under the
    // queue's lock; whoever changes what it reads calls wakeWaiters()
    // afterwards, so that no change goes unnoticed.
    void waitForPicture(const std::function<bool()> &stopWaiting);
    void wakeWaiters();

    // Threads now waiting in waitUntilPictureFree, and in enqueue for room.
    // A waiter coming in wakes every wait here, so a test can wait (with
    // waitUntil) until a thread is really held up.
    int surfaceWaiters() const { return m_nSurfaceWaiters.load(); }
    int enqueueWaiters() const { return m_nEnqueueWaiters.load(); }
    int idleWaiters() const { return m_nIdleWaiters.load(); }
    // Waits on the queue's changes until condition() holds (evaluated under
    // the queue's lock, like waitForPicture's stopWaiting).
    void waitUntil(const std::function<bool()> &condition);

private:
    static bool validIndex(int nPictureIndex) { return nPictureIndex >= 0 && nPictureIndex < (int)cnMaximumSize; }

    mutable std::mutex m_oMutex;        // guards the read position, the count and the ring
    std::condition_variable m_oChanged;  // any change a waiter may be waiting for
    int m_nReadPosition;
    std::atomic<int> m_nCount;
    CUVIDPARSERDISPINFO m_aDisplayQueue[cnMaximumSize];
    std::atomic<int> m_aIsFrameInUse[cnMaximumSize];
    std::atomic<int> m_bEndOfDecode;
    std::atomic<int> m_nSurfaceWaiters;
    std::atomic<int> m_nEnqueueWaiters;
    std::atomic<int> m_nIdleWaiters;
};

#endif
