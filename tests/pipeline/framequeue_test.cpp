/*
 * Drives a FrameQueue as the hand-over between a decoding thread and a showing one, and checks its
 * two separate kinds of state: the ring of waiting records and the in-use flag of each picture.
 * Enqueueing sets the flag, only releasePicture clears it again, and dequeueing leaves it alone.
 * The threaded tests first wait until a waiter count shows the other thread blocked, then do the
 * one thing that should wake it. Joins come after that wake, since a blocked thread would never
 * end.
 */
#include "framequeue.h"

#include "assert_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The top field flag follows the low bit of the index (3 gives 1, 4 gives 0), so a record put
// together from two others can be noticed.
CUVIDPARSERDISPINFO record(int index, long long timestamp) {
    CUVIDPARSERDISPINFO r = {};
    r.picture_index = index;
    r.progressive_frame = 1;
    r.top_field_first = index & 1;
    r.repeat_first_field = 0;
    r.timestamp = timestamp;
    return r;
}

TEST(FrameQueue, NewQueueIsEmptyAndEveryPictureFree) {
    FrameQueue q;
    CUVIDPARSERDISPINFO out = record(7, 1234);
    EXPECT_FALSE(q.dequeue(&out));
    EXPECT_EQ(-1, out.picture_index);
    EXPECT_EQ(1234, out.timestamp);  // the other fields stay as they were
    EXPECT_TRUE(q.isEmpty());
    EXPECT_FALSE(q.isDecodeEnded());
    for (int i = 0; i < (int)FrameQueue::cnMaximumSize; ++i) EXPECT_FALSE(q.isPictureInUse(i)) << i;
}

TEST(FrameQueue, RecordsComeOutInOrderAcrossTheWrap) {
    FrameQueue q;
    long long next = 0, expected = 0;
    // Three rounds of uneven fills make the read position wrap at different
    // points; every record must come out whole and in order.
    const int fills[] = {20, 7, 20, 13, 20};
    // No fill exceeds 20, as a 21st record would block this only thread. After 20 and 7 records
    // the third fill starts at position 27 % 20 = 7 and so wraps after 13 records.
    for (int n : fills) {
        for (int i = 0; i < n; ++i, ++next) q.enqueue(record((int)(next % 20), next * 10000));
        for (int i = 0; i < n; ++i, ++expected) {
            CUVIDPARSERDISPINFO out;
            ASSERT_TRUE(q.dequeue(&out));
            EXPECT_EQ((int)(expected % 20), out.picture_index);
            EXPECT_EQ(expected * 10000, out.timestamp);
            EXPECT_EQ((int)(expected % 20) & 1, out.top_field_first);
        }
        EXPECT_TRUE(q.isEmpty());
    }
}

TEST(FrameQueue, EnqueueMarksInUseAndReleaseFrees) {
    FrameQueue q;
    q.enqueue(record(3, 0));
    EXPECT_TRUE(q.isPictureInUse(3));
    EXPECT_FALSE(q.isPictureInUse(4));
    // Releasing a queued picture frees its surface although the record is
    // still waiting to be shown.
    q.releasePicture(record(3, 0));
    EXPECT_FALSE(q.isPictureInUse(3));
    EXPECT_FALSE(q.isEmpty());
}

TEST(FrameQueue, FullRingBlocksTheProducerUntilASlotFrees) {
    FrameQueue q;
    for (int i = 0; i < 20; ++i) q.enqueue(record(i, i));
    std::atomic<bool> placed{false};
    std::thread producer([&] {
        // Shares picture 0 with the oldest record; only the timestamps, 0 and 20, tell them apart.
        q.enqueue(record(0, 20));
        placed = true;
        // The flag is not part of the queue, so the waiting test thread has to be woken to look at
        // it again.
        q.wakeWaiters();
    });
    // Only once the producer is really held up does its record mean anything:
    // one that did not wait would have overwritten the oldest record.
    q.waitUntil([&] { return q.enqueueWaiters() == 1 || placed.load(); });
    CUVIDPARSERDISPINFO out;
    EXPECT_FALSE(placed.load());
    EXPECT_EQ(1, q.enqueueWaiters());
    ASSERT_TRUE(q.dequeue(&out));
    EXPECT_EQ(0, out.timestamp);
    producer.join();
    EXPECT_TRUE(placed.load());
    for (long long t = 1; t <= 20; ++t) {
        ASSERT_TRUE(q.dequeue(&out));
        EXPECT_EQ(t, out.timestamp);
    }
    EXPECT_FALSE(q.dequeue(&out));
}

TEST(FrameQueue, EndOfDecodeDropsABlockedRecordButKeepsItsSurfaceMarked) {
    FrameQueue q;
    for (int i = 0; i < 20; ++i) q.enqueue(record(i, i));
    // With all flags cleared while the ring stays full, a mark on picture 7 can only come from the
    // blocked enqueue.
    for (int i = 0; i < 20; ++i) q.releasePicture(record(i, i));
    std::thread producer([&] { q.enqueue(record(7, 99)); });
    q.waitUntil([&] { return q.enqueueWaiters() == 1; });
    q.signalEndOfDecode();
    producer.join();
    EXPECT_TRUE(q.isDecodeEnded());
    EXPECT_TRUE(q.isPictureInUse(7));
    // What was queued is still handed out; the dropped record is not.
    CUVIDPARSERDISPINFO out;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(q.dequeue(&out));
        EXPECT_EQ(i, out.timestamp);
    }
    EXPECT_FALSE(q.dequeue(&out));
}

TEST(FrameQueue, WaitUntilPictureFree) {
    FrameQueue q;
    EXPECT_TRUE(q.waitUntilPictureFree(5));

    q.enqueue(record(5, 0));
    // -1 means the wait has not returned, 1 that the picture became free, 0 that decoding ended
    // first.
    std::atomic<int> result{-1};
    std::thread decoder([&] {
        result = q.waitUntilPictureFree(5) ? 1 : 0;
        q.wakeWaiters();
    });
    q.waitUntil([&] { return q.surfaceWaiters() == 1 || result.load() != -1; });
    EXPECT_EQ(-1, result.load()) << "the wait returned while its surface was held";
    q.releasePicture(record(5, 0));
    decoder.join();
    EXPECT_EQ(1, result.load());

    q.enqueue(record(6, 0));
    result = -1;
    std::thread ending([&] {
        result = q.waitUntilPictureFree(6) ? 1 : 0;
        q.wakeWaiters();
    });
    q.waitUntil([&] { return q.surfaceWaiters() == 1 || result.load() != -1; });
    EXPECT_EQ(-1, result.load());
    // Picture 6 is never released, so the end of decoding alone ends this wait, and it yields
    // false.
    q.signalEndOfDecode();
    ending.join();
    EXPECT_EQ(0, result.load());
    // A free picture is free, whatever the end says.
    EXPECT_TRUE(q.waitUntilPictureFree(5));
}

TEST(FrameQueue, IndexOutsideTheFlagsIsReportedAndTouchesNoFlag) {
    FrameQueue q;
    struct {
        int index;
        const char *text;
    } cases[] = {{-1, "nPictureIndex >= 0"}, {-20, "nPictureIndex >= 0"},
                 {20, "nPictureIndex < (int)cnMaximumSize"}, {25, "nPictureIndex < (int)cnMaximumSize"}};
    for (auto &c : cases) {
        // Made anew for each index, so that a message from an earlier one cannot satisfy the
        // check.
        AssertCapture local;
        EXPECT_FALSE(q.isPictureInUse(c.index)) << c.index;
        EXPECT_TRUE(local.saw(c.text)) << c.index;
        // An index without a flag counts as free: the wait returns true at once instead of
        // blocking.
        EXPECT_TRUE(q.waitUntilPictureFree(c.index)) << c.index;
        q.enqueue(record(c.index, c.index));
        q.releasePicture(record(c.index, c.index));
    }
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(q.isPictureInUse(i)) << i;
    // The records themselves still pass through.
    CUVIDPARSERDISPINFO out;
    for (auto &c : cases) {
        // The first record carries index -1, the value an empty queue also leaves, so only the
        // return value tells the two apart.
        ASSERT_TRUE(q.dequeue(&out));
        EXPECT_EQ(c.index, out.picture_index);
    }
}

TEST(FrameQueue, WaitForPictureWakesOnEnqueueAndOnWake) {
    FrameQueue q;
    std::thread producer([&] { q.enqueue(record(1, 1)); });
    // The condition never holds, so the record's arrival has to end the wait, even if it came
    // before the wait began.
    q.waitForPicture([] { return false; });
    EXPECT_FALSE(q.isEmpty());
    producer.join();

    FrameQueue r;
    std::atomic<bool> done{false};
    std::thread other([&] {
        done = true;
        r.wakeWaiters();
    });
    r.waitForPicture([&] { return done.load(); });
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(r.isEmpty());
    other.join();

    FrameQueue s;
    std::thread ender([&] { s.signalEndOfDecode(); });
    s.waitForPicture([] { return false; });
    EXPECT_TRUE(s.isDecodeEnded());
    ender.join();
}

TEST(FrameQueue, ProducerAndConsumerThreadsKeepOrderAndSurfaces) {
    FrameQueue q;
    const int kPictures = 500;
    std::thread producer([&] {
        for (int i = 0; i < kPictures; ++i) {
            // Eight pictures for 20 slots: picture 8 reuses index 0 and must wait until picture 0
            // is released. At most 8 records are therefore queued, and the flags, not a full ring,
            // hold the producer back.
            int index = i % 8;
            ASSERT_TRUE(q.waitUntilPictureFree(index));
            q.enqueue(record(index, i));
        }
    });
    for (int i = 0; i < kPictures; ++i) {
        CUVIDPARSERDISPINFO out;
        while (!q.dequeue(&out)) q.waitForPicture([] { return false; });
        ASSERT_EQ(i, out.timestamp);
        ASSERT_EQ(i % 8, out.picture_index);
        ASSERT_TRUE(q.isPictureInUse(out.picture_index));
        // Comes after the check of the flag, because from here on the producer may mark the same
        // index again.
        q.releasePicture(out);
    }
    producer.join();
    EXPECT_TRUE(q.isEmpty());
}

}  // namespace
