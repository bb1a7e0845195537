// A live source fed one access unit a call: a stream that cannot reorder
// gets each picture as soon as the driver's parser can show it, one that
// may reorder keeps the display delay and calls it had.
#include "videostream.h"

#include "driver.h"
#include "fixtures.h"
#include "framequeue.h"
#include "hoststream.h"
#include "streamhooks.h"
#include "latch.h"
#include "videoparser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using testdriver::softgpu;

struct DriverScope {
    DriverScope() {
        EXPECT_EQ(0, softgpu().configure("{\"backend\":\"pattern\"}"));
        softgpu().reset_faults();
    }
    ~DriverScope() {
        softgpu().reset_faults();
        softgpu().configure(nullptr);
    }
};

using streamhooks::initialised;

using streamhooks::HookScope;

// Runs fn on a thread of its own; one that has not returned within the
// bound hangs, and the stuck thread cannot be taken back: the program ends.
void bounded(const char *what, const std::function<void()> &fn) {
    Latch done;
    std::thread t([&] {
        fn();
        done.set();
    });
    if (!done.wait(std::chrono::seconds(30))) {
        fprintf(stderr, "%s did not return: it hangs\n", what);
        abort();
    }
    t.join();
}

// An access unit delimiter in front of the access unit (length-prefixed):
// the first unit of a unit then ends within its own packet, as with a
// camera that sends delimiters or an SEI before each picture.
hoststream::Bytes withDelimiter(const hoststream::Bytes &au, bool hevc) {
    hoststream::Bytes out = hevc ? hoststream::Bytes{0, 0, 0, 3, 0x46, 0x01, 0x50} : hoststream::Bytes{0, 0, 0, 2, 0x09, 0xf0};
    out.insert(out.end(), au.begin(), au.end());
    return out;
}

// The host's parameter sets as one packet of their own, length-prefixed.
hoststream::Bytes parameterSetPacket(const hoststream::Stream &s) {
    hoststream::Bytes out;
    for (const hoststream::Bytes &unit : hoststream::splitNalUnits(s.sequenceHeader)) {
        out.push_back((uint8_t)(unit.size() >> 24));
        out.push_back((uint8_t)(unit.size() >> 16));
        out.push_back((uint8_t)(unit.size() >> 8));
        out.push_back((uint8_t)unit.size());
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

struct LiveCase {
    const char *fixture;
    bool delimiters;
    bool parameterSetsFirst;  // a packet of parameter sets alone before the first picture
    int firstCall;            // the packet call (from 1) that brings the first picture
};

// The driver's parser knows a picture complete once a unit of the next
// access unit is complete, that is once the start code behind that unit
// has come: in the next packet when it begins with a delimiter of its own
// or one the stream puts in front of its slice; without that only in the
// one after it, as ffmpeg's low-delay decoder on the same driver has it.
const LiveCase kLiveCases[] = {
    {"progressive-1280x720.h264", true, false, 2},
    {"progressive-1280x720.h264", false, false, 2},
    {"progressive-1280x720.h264", true, true, 2},
    {"hevc/nobframes-176x144.hevc", true, false, 2},
    {"hevc/nobframes-176x144.hevc", false, false, 2},
    {"hevc/nobframes-176x144.hevc", true, true, 2},
};

TEST(Live, AStreamThatCannotReorderGivesOnePictureACallFromTheFirstItCanHave) {
    for (const LiveCase &c : kLiveCases) {
        SCOPED_TRACE(std::string(c.fixture) + (c.delimiters ? " with delimiters" : "") +
                     (c.parameterSetsFirst ? ", parameter sets alone first" : ""));
        DriverScope driver;
        const hoststream::Stream &s = hoststream::fixture(c.fixture);
        ASSERT_GT(s.accessUnits.size(), 4u);
        const bool hevc = fixtures::isHevc(c.fixture);
        std::unique_ptr<VideoStream> v = initialised(s);
        ASSERT_NE(nullptr, v->videoParser());
        EXPECT_EQ(0u, v->videoParser()->createParams().ulMaxDisplayDelay);
        EXPECT_TRUE(v->lowDelayForTesting());

        DecoderOutputFrame out;
        std::vector<uint64_t> got;
        if (c.parameterSetsFirst) {
            // Brings no picture: the call must not wait for one.
            const hoststream::Bytes sets = parameterSetPacket(s);
            int r = 0;
            bounded("a call with parameter sets alone", [&] {
                memset(&out, 0, sizeof out);
                r = v->decode(sets.data(), (int)sets.size(), &out);
            });
            EXPECT_EQ(1, r);
            EXPECT_EQ(nullptr, out.data);
        }
        int firstCall = 0;
        for (size_t i = 0; i < s.accessUnits.size(); ++i) {
            const hoststream::Bytes au = c.delimiters ? withDelimiter(s.accessUnits[i], hevc) : s.accessUnits[i];
            memset(&out, 0, sizeof out);
            ASSERT_EQ(1, v->decode(au.data(), (int)au.size(), &out)) << "call " << i + 1;
            if (!out.data) {
                EXPECT_EQ(0, firstCall) << "call " << i + 1 << " after the first picture brought none";
                continue;
            }
            if (!firstCall) firstCall = (int)i + 1;
            got.push_back(hoststream::pictureHash(out));
        }
        EXPECT_EQ(c.firstCall, firstCall);
        for (int i = 0; i < 8 && !out.endOfStream; ++i) {
            memset(&out, 0, sizeof out);
            ASSERT_EQ(1, v->decode(nullptr, 0, &out));
            if (out.data) got.push_back(hoststream::pictureHash(out));
        }
        EXPECT_EQ(1, out.endOfStream);
        // Every picture, in the order it was coded, byte for byte.
        EXPECT_EQ(s.pictures, got);
    }
}

struct FirstCallCase {
    const char *fixture;
    bool waits;  // the first packet call waits for the decoding thread
};

// Before the first picture only a stream that cannot reorder waits: one
// with B pictures keeps the calls it had, and its parser its delay.
const FirstCallCase kFirstCallCases[] = {
    {"progressive-1280x720.h264", true},
    {"hevc/nobframes-176x144.hevc", true},
    {"progressive-352x288.h264", false},
    {"hevc/least-144x144.hevc", false},
};

TEST(Live, OnlyAStreamThatCannotReorderWaitsBeforeItsFirstPicture) {
    for (const FirstCallCase &c : kFirstCallCases) {
        SCOPED_TRACE(c.fixture);
        DriverScope driver;
        const hoststream::Stream &s = hoststream::fixture(c.fixture);
        ASSERT_FALSE(s.accessUnits.empty());
        // The first packet is not parsed until the host's call has either
        // begun to wait or returned: a call that waits can only be woken by
        // the parse, one that does not comes back with the parse still held.
        Latch released;
        std::atomic<bool> armed{true};
        std::atomic<int> waits{0};
        HookScope hook([&](VideoStream *, VideoStream::TestPoint p) {
            if (p == VideoStream::kBeforeParse && armed.load()) {
                armed = false;
                released.wait();
            }
            if (p == VideoStream::kBeforeWait && !released.isSet()) {
                ++waits;
                released.set();
            }
        });
        {
            std::unique_ptr<VideoStream> v = initialised(s);
            EXPECT_EQ(c.waits ? 0u : VideoParser::cnDisplayDelay, v->videoParser()->createParams().ulMaxDisplayDelay);
            EXPECT_EQ(c.waits, v->lowDelayForTesting());
            DecoderOutputFrame out;
            memset(&out, 0, sizeof out);
            ASSERT_EQ(1, v->decode(s.accessUnits[0].data(), (int)s.accessUnits[0].size(), &out));
            const bool waited = released.isSet();
            released.set();
            EXPECT_EQ(c.waits, waited);
            EXPECT_EQ(c.waits ? 1 : 0, waits.load());
            EXPECT_EQ(nullptr, out.data);
        }
    }
}

TEST(Live, APictureWhoseSlicesComeInCallsOfTheirOwnStaysOnePicture) {
    // A host that hands each slice of a P picture over in a call of its
    // own (the units before a picture's first slice with it; the IDR
    // picture whole, since the host's parameter sets go in front of each
    // IDR slice): no delimiter may come between two slices of a picture,
    // or the parser would take each for a picture of its own.
    DriverScope driver;
    const hoststream::Stream &s = hoststream::fixture("live/slices-nob-176x144.h264");
    std::unique_ptr<VideoStream> v = initialised(s);
    EXPECT_TRUE(v->lowDelayForTesting());
    std::vector<uint64_t> got;
    DecoderOutputFrame out;
    size_t calls = 0;
    for (const hoststream::Bytes &au : s.accessUnits) {
        size_t begin = 0, at = 0;
        int slices = 0;
        while (at + 5 <= au.size()) {
            const size_t n = ((size_t)au[at] << 24) | ((size_t)au[at + 1] << 16) | ((size_t)au[at + 2] << 8) | au[at + 3];
            const int type = au[at + 4] & 0x1f;
            at += 4 + n;
            if (type != 1 && type != 5) continue;
            if (type == 5 && ++slices < 2) continue;
            if (type == 1) ++slices;
            memset(&out, 0, sizeof out);
            ASSERT_EQ(1, v->decode(au.data() + begin, (int)(at - begin), &out));
            ++calls;
            if (out.data) got.push_back(hoststream::pictureHash(out));
            begin = at;
        }
        ASSERT_EQ(2, slices);
    }
    for (size_t i = 0; i < calls + 4 && !out.endOfStream; ++i) {
        memset(&out, 0, sizeof out);
        ASSERT_EQ(1, v->decode(nullptr, 0, &out));
        if (out.data) got.push_back(hoststream::pictureHash(out));
    }
    EXPECT_EQ(1, out.endOfStream);
    EXPECT_EQ(s.pictures, got);
}

TEST(Live, ANewSequenceThatReordersKeepsEveryPictureInItsOrder) {
    // A camera without B pictures, then a stream with them on the same SPS
    // id and another size: the parser made without delay goes on, and the
    // pictures of the second come in its display order.
    DriverScope driver;
    const hoststream::Stream &first = hoststream::fixture("progressive-1280x720.h264");
    const std::string secondName = "progressive-352x288.h264";
    const hoststream::Stream &second = hoststream::fixture(secondName);
    const std::vector<int> order = fixtures::displayOrder(secondName);
    ASSERT_EQ(second.accessUnits.size(), order.size());
    std::vector<uint64_t> want = first.pictures;
    for (int index : order) want.push_back(second.pictures[(size_t)index]);

    std::unique_ptr<VideoStream> v = initialised(first);
    EXPECT_TRUE(v->lowDelayForTesting());
    std::vector<uint64_t> got;
    DecoderOutputFrame out;
    std::vector<const hoststream::Bytes *> packets;
    for (const hoststream::Bytes &au : first.accessUnits) packets.push_back(&au);
    for (const hoststream::Bytes &au : second.accessUnits) packets.push_back(&au);
    for (size_t i = 0; i < packets.size(); ++i) {
        memset(&out, 0, sizeof out);
        ASSERT_EQ(1, v->decode(packets[i]->data(), (int)packets[i]->size(), &out)) << "call " << i + 1;
        if (out.data) got.push_back(hoststream::pictureHash(out));
        if (i == first.accessUnits.size()) {
            EXPECT_FALSE(v->lowDelayForTesting());
        }
    }
    for (size_t i = 0; i < packets.size() + 4 && !out.endOfStream; ++i) {
        memset(&out, 0, sizeof out);
        ASSERT_EQ(1, v->decode(nullptr, 0, &out));
        if (out.data) got.push_back(hoststream::pictureHash(out));
    }
    EXPECT_EQ(1, out.endOfStream);
    EXPECT_EQ(want, got);
}

}  // namespace
