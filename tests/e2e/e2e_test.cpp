// Real streams through the five exports on the software driver: every picture
// byte-exact, in display order, none lost, nothing left behind.
#include "quillon.h"

#include "cudatypes.h"
#include "drive.h"
#include "driver.h"
#include "fixtures.h"
#include "hoststream.h"
#include "nalwriter.h"
#include "picturehash.h"
#include "cuda/softgpu.h"
#if defined(QUILLON_HAVE_AVCODEC)
#include "avreference.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <ctype.h>
#include <functional>
#include <stdint.h>
#include <string.h>
#include <thread>
#include <vector>

namespace {

using testdriver::accounts;
using testdriver::softgpu;

struct Delivered {
    uint64_t hash;
    int frameCount, width, height, pitch, dataSize;
    int64_t timestamp;
    bool topRowBlack;  // every luma byte of the first row is 0
};

struct Decoding {
    std::vector<Delivered> pictures;
    int deliveredAtEnd = 0;       // pictures that came with the end-of-stream calls
    int emptyEndCalls = 0;        // end-of-stream calls that brought neither a picture nor the end
    bool reachedEnd = false;
};

void record(const DecoderOutputFrame &out, std::vector<Delivered> *into) {
    EXPECT_EQ(0x4E563132u, out.fourcc);
    EXPECT_EQ(0, out.endOfStream);
    EXPECT_EQ(out.pitch * out.height * 3 / 2, out.dataSize);
    EXPECT_GE(out.pitch, out.width);
    bool topRowBlack = out.width > 0;
    for (int x = 0; x < out.width; ++x) topRowBlack = topRowBlack && out.data[x] == 0;
    into->push_back(Delivered{picturehash::nv12(out.data, (size_t)out.pitch, out.width, out.height), out.frameCount,
                              out.width, out.height, out.pitch, out.dataSize, out.timestamp, topRowBlack});
}

// Feeds every access unit, then end-of-stream calls until the end is
// reported. Before each packet call, hook(i) may do more with the handle.
Decoding decodeThrough(DecoderHandle h, const hoststream::Stream &s,
                  const std::function<void(size_t)> &hook = std::function<void(size_t)>()) {
    Decoding run;
    hoststream::DriveHooks drive;
    drive.beforePacket = hook;
    drive.afterCall = [&](int result, const DecoderOutputFrame &out, bool endCall) {
        EXPECT_EQ(1, result);
        if (result != 1) return;
        if (!endCall) {
            if (out.data) {
                record(out, &run.pictures);
            } else {
                EXPECT_EQ(0, out.frameCount);
                EXPECT_EQ(0, out.dataSize);
            }
        } else if (out.endOfStream == 1) {
            EXPECT_EQ(nullptr, out.data);
            EXPECT_EQ(0, out.frameCount);
        } else if (out.data) {
            record(out, &run.pictures);
            ++run.deliveredAtEnd;
        } else {
            ++run.emptyEndCalls;
        }
    };
    // Generous bound: each end-of-stream call must bring a picture or the end.
    run.reachedEnd = hoststream::drive(h, s, drive, (int)s.accessUnits.size() * 2 + 4).endOfStream;
    return run;
}

Decoding decodeFixture(const hoststream::Stream &s) {
    DecoderHandle h = apiCudaCreateDecoder();
    EXPECT_NE(nullptr, h);
    DecoderInitParams params;
    hoststream::fillInitParams(s, &params);
    EXPECT_EQ(1, apiCudaInitDecoder(h, &params));
    Decoding run = decodeThrough(h, s);
    EXPECT_EQ(1, apiCudaDestroyDecoder(h));
    return run;
}

// Checks a run against the pictures it should have delivered.
void expectPictures(const Decoding &run, const std::vector<uint64_t> &expected, const hoststream::Stream &s,
                    bool interlaced) {
    EXPECT_TRUE(run.reachedEnd);
    EXPECT_EQ(0, run.emptyEndCalls) << "an end-of-stream call came back empty before the end";
    ASSERT_EQ(expected.size(), run.pictures.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Delivered &d = run.pictures[i];
        EXPECT_EQ(expected[i], d.hash) << "picture " << i << " in display order";
        EXPECT_EQ(s.width, d.width);
        EXPECT_EQ(s.height, d.height);
        // An interlaced picture is copied in two passes, each counted.
        EXPECT_EQ((int)(i + 1) * (interlaced ? 2 : 1), d.frameCount) << i;
        EXPECT_EQ(0, d.timestamp);
    }
}

// Quillon's decoders deinterlace (Adaptive), so the two passes of an
// interlaced picture are each a field line-doubled, and the host is left with
// the second in display order: the bottom field of a picture shown top field
// first ('t' in a field order), the top one of one shown bottom first ('b').
// -1: a progressive picture, as decoded.
int lastField(char fieldOrder) { return fieldOrder == 't' ? 1 : fieldOrder == 'b' ? 0 : -1; }

#if defined(QUILLON_HAVE_AVCODEC)
char fieldOrderOf(const avreference::Picture &p) { return !p.interlaced ? 'p' : p.topFieldFirst ? 't' : 'b'; }

// What the host is handed for a picture of the independent decode.
uint64_t hostHash(const avreference::Picture &p) {
    const int field = lastField(fieldOrderOf(p));
    return field < 0 ? p.hash : p.fieldHash[field];
}
#endif

// The pattern backend's pictures in display order, each as the host is
// handed it (fieldOrder as fixtures::fieldOrder gives it).
std::vector<uint64_t> patternPictures(const hoststream::Stream &s, const std::vector<int> &order,
                                      const std::string &fieldOrder = std::string()) {
    std::vector<uint64_t> hashes;
    for (size_t i = 0; i < order.size(); ++i) {
        const int index = order[i];
        EXPECT_GE(index, 0);
        EXPECT_LT(index, (int)s.seeds.size());
        if (index < 0 || index >= (int)s.seeds.size()) continue;
        const int field = lastField(i < fieldOrder.size() ? fieldOrder[i] : 'p');
        hashes.push_back(picturehash::pattern(s.seeds[(size_t)index], s.width, s.height, field));
    }
    return hashes;
}

class Fixture : public testing::TestWithParam<std::string> {};

TEST(Fixtures, ArePresent) { EXPECT_FALSE(fixtures::list().empty()) << "no *.h264 in " << fixtures::folder(); }

TEST_P(Fixture, DecodesByteExactWithTheDisplayOrder) {
    const std::string name = GetParam();
    const hoststream::Stream &s = hoststream::fixture(name);
    ASSERT_FALSE(s.accessUnits.empty());
    bool interlaced = !s.frameMbsOnly;
    std::vector<int> order = fixtures::displayOrder(name);
    std::string fieldOrder = fixtures::fieldOrder(name);
    SoftgpuAccounts before = accounts();

#if defined(QUILLON_HAVE_AVCODEC)
    // The independent decode gives the pictures, their display order and
    // the order of their fields; the committed orders (used where libavcodec
    // is not at hand) must agree.
    std::vector<avreference::Picture> reference;
    std::string error;
    ASSERT_TRUE(avreference::decode(s, &reference, &error)) << error;
    std::vector<int> referenceOrder;
    std::vector<uint64_t> referenceHashes;
    std::string referenceFields;
    for (const avreference::Picture &p : reference) {
        referenceOrder.push_back(p.codedIndex);
        referenceHashes.push_back(hostHash(p));
        referenceFields += fieldOrderOf(p);
    }
    EXPECT_EQ(referenceOrder, order) << "stale " << fixtures::displayOrderPath(name)
                                     << " (scripts/make-fixtures writes it)";
    order = referenceOrder;
    if (referenceFields.find_first_of("tb") == std::string::npos) referenceFields.clear();
    EXPECT_EQ(referenceFields, fieldOrder) << "stale " << fixtures::fieldOrderPath(name)
                                           << " (scripts/make-fixtures writes it)";
    fieldOrder = referenceFields;

    ASSERT_EQ(0, softgpu().configure("{\"backend\":\"avcodec\"}"));
    ASSERT_STREQ("avcodec", softgpu().backend());
    {
        SCOPED_TRACE("avcodec backend");
        expectPictures(decodeFixture(s), referenceHashes, s, interlaced);
    }
#endif
    ASSERT_FALSE(order.empty()) << "no display order for " << name;
    ASSERT_EQ(0, softgpu().configure("{\"backend\":\"pattern\"}"));
    {
        SCOPED_TRACE("pattern backend");
        expectPictures(decodeFixture(s), patternPictures(s, order, fieldOrder), s, interlaced);
    }
    softgpu().configure(nullptr);
    testdriver::expectNothingLeft(before);
}

std::string fixtureTestName(const testing::TestParamInfo<std::string> &info) {
    std::string n = info.param.substr(0, info.param.size() - 5);
    for (char &c : n)
        if (!isalnum((unsigned char)c)) c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(AllFixtures, Fixture, testing::ValuesIn(fixtures::list()), fixtureTestName);

// Streams as a host that joins mid-way gets them: no IDR picture at all (an
// open GOP cut at its second recovery point), or a PPS that first comes in a
// P picture. Every picture, as the independent decoder gives it.
INSTANTIATE_TEST_SUITE_P(MidStream, Fixture, testing::ValuesIn(fixtures::listIn("midstream")), fixtureTestName);

// HEVC (codec 8) through the same five functions: B-pyramids, open GOPs, a
// stream that starts at a CRA picture (its leading pictures are none of the
// host's), BLA pictures, an end of sequence, slices with wavefronts, odd
// cropping, scaling lists, 4K and wider than 4096. Main10 is refused (the
// decoder hands out 8-bit NV12 only, see the stream tests), and the stream
// whose size changes is a sequence below.
bool hevcSizeChanges(const std::string &name) { return name.find("sizechange") != std::string::npos; }
std::vector<std::string> hevcFixtures() {
    std::vector<std::string> names;
    for (const std::string &n : fixtures::listIn("hevc"))
        if (n.find("main10") == std::string::npos && !hevcSizeChanges(n)) names.push_back(n);
    return names;
}
INSTANTIATE_TEST_SUITE_P(Hevc, Fixture, testing::ValuesIn(hevcFixtures()), fixtureTestName);

// Streams whose sequence changes on the way (size, reference frames) or
// that need more decode surfaces than their size alone suggests: each
// picture at its own size, byte-exact, none lost, in display order.
std::vector<std::string> sequenceFixtures() { return fixtures::listIn("sequences"); }
std::vector<std::string> hevcSequenceFixtures() {
    std::vector<std::string> names;
    for (const std::string &n : fixtures::listIn("hevc"))
        if (hevcSizeChanges(n)) names.push_back(n);
    return names;
}

struct Sized {
    uint64_t hash;
    int width, height;
};

void expectSizedPictures(const Decoding &run, const std::vector<Sized> &expected) {
    EXPECT_TRUE(run.reachedEnd);
    EXPECT_EQ(0, run.emptyEndCalls) << "an end-of-stream call came back empty before the end";
    ASSERT_EQ(expected.size(), run.pictures.size());
    int wrong = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const Delivered &d = run.pictures[i];
        bool same = expected[i].hash == d.hash && expected[i].width == d.width && expected[i].height == d.height;
        if (!same && ++wrong <= 5)
            ADD_FAILURE() << "picture " << i << " in display order: " << d.width << "x" << d.height << " pitch "
                          << d.pitch << ", expected " << expected[i].width << "x" << expected[i].height
                          << (expected[i].hash == d.hash ? "" : ", other bytes");
        EXPECT_EQ((int)(i + 1), d.frameCount) << i;
    }
    EXPECT_EQ(0, wrong) << "pictures not as expected";
}

class Sequence : public testing::TestWithParam<std::string> {};

TEST(Sequences, ArePresent) { EXPECT_EQ(4u, sequenceFixtures().size()) << "in " << fixtures::folder(); }

TEST_P(Sequence, EveryPictureComesOutAtItsOwnSize) {
    const std::string name = GetParam();
    const hoststream::Stream &s = hoststream::fixture(name);
    ASSERT_FALSE(s.accessUnits.empty());
    ASSERT_EQ(s.accessUnits.size(), s.widths.size());
    std::vector<int> order = fixtures::displayOrder(name);
    SoftgpuAccounts before = accounts();

#if defined(QUILLON_HAVE_AVCODEC)
    std::vector<avreference::Picture> reference;
    std::string error;
    ASSERT_TRUE(avreference::decode(s, &reference, &error)) << error;
    std::vector<int> referenceOrder;
    std::vector<Sized> referencePictures;
    for (const avreference::Picture &p : reference) {
        referenceOrder.push_back(p.codedIndex);
        referencePictures.push_back(Sized{p.hash, p.width, p.height});
    }
    EXPECT_EQ(referenceOrder, order) << "stale " << fixtures::displayOrderPath(name)
                                     << " (scripts/make-fixtures writes it)";
    order = referenceOrder;
    ASSERT_EQ(0, softgpu().configure("{\"backend\":\"avcodec\"}"));
    {
        SCOPED_TRACE("avcodec backend");
        expectSizedPictures(decodeFixture(s), referencePictures);
    }
#endif
    ASSERT_FALSE(order.empty()) << "no display order for " << name;
    ASSERT_EQ(0, softgpu().configure("{\"backend\":\"pattern\"}"));
    {
        SCOPED_TRACE("pattern backend");
        std::vector<Sized> expected;
        for (int index : order) {
            ASSERT_GE(index, 0);
            ASSERT_LT(index, (int)s.seeds.size());
            const int w = s.widths[(size_t)index], h = s.heights[(size_t)index];
            expected.push_back(Sized{picturehash::pattern(s.seeds[(size_t)index], w, h), w, h});
        }
        expectSizedPictures(decodeFixture(s), expected);
    }
    softgpu().configure(nullptr);
    testdriver::expectNothingLeft(before);
}

INSTANTIATE_TEST_SUITE_P(AllSequences, Sequence, testing::ValuesIn(sequenceFixtures()), fixtureTestName);
INSTANTIATE_TEST_SUITE_P(Hevc, Sequence, testing::ValuesIn(hevcSequenceFixtures()), fixtureTestName);

// A stream of field pictures: each pair is one picture to the host, copied
// in two passes (the count rises by 2); a field without its pair, at the
// end, is one pass of its own. Natively each pair is compared with
// libavcodec's frame, as the host is left with it: the field shown second,
// line-doubled (one pair of the stream is bottom field first); the pattern
// backend knows frames only, so there the sizes and counts.
TEST(FieldPairs, EachPairIsOnePictureOfTwoPassesAndALoneFieldOnePass) {
    const hoststream::Stream &s = hoststream::fixture("fields/fields-192x128.h264");
    ASSERT_EQ(20u, s.accessUnits.size()) << "one access unit per field";
    ASSERT_FALSE(s.frameMbsOnly);
    SoftgpuAccounts before = accounts();
#if defined(QUILLON_HAVE_AVCODEC)
    {
        std::vector<avreference::Picture> reference;
        std::string error;
        ASSERT_TRUE(avreference::decode(s, &reference, &error)) << error;
        ASSERT_EQ(10u, reference.size());
        std::vector<uint64_t> hashes;
        for (const avreference::Picture &p : reference) hashes.push_back(hostHash(p));
        ASSERT_EQ(0, softgpu().configure("{\"backend\":\"avcodec\"}"));
        SCOPED_TRACE("avcodec backend");
        expectPictures(decodeFixture(s), hashes, s, true);
    }
#endif
    for (const char *backend : {"{\"backend\":\"pattern\"}", "{\"backend\":\"avcodec\"}"}) {
        SCOPED_TRACE(backend);
        if (softgpu().configure(backend) != 0) continue;  // no libavcodec in this build
        Decoding pairs = decodeFixture(s);
        EXPECT_TRUE(pairs.reachedEnd);
        ASSERT_EQ(10u, pairs.pictures.size());
        for (size_t i = 0; i < pairs.pictures.size(); ++i) {
            EXPECT_EQ((int)(i + 1) * 2, pairs.pictures[i].frameCount) << i;
            EXPECT_EQ(192, pairs.pictures[i].width);
            EXPECT_EQ(128, pairs.pictures[i].height);
        }
        // The last frame's second field left out: that frame is one field.
        hoststream::Stream lone = s;
        lone.accessUnits.pop_back();
        lone.annexB.pop_back();
        lone.seeds.pop_back();
        lone.widths.pop_back();
        lone.heights.pop_back();
        Decoding run = decodeFixture(lone);
        EXPECT_TRUE(run.reachedEnd);
        ASSERT_EQ(10u, run.pictures.size());
        // Nine pairs of two passes and, where it is shown, the lone field's one.
        int single = 0, previous = 0;
        for (const Delivered &d : run.pictures) {
            const int passes = d.frameCount - previous;
            EXPECT_TRUE(passes == 1 || passes == 2) << passes;
            single += passes == 1;
            previous = d.frameCount;
            EXPECT_EQ(192, d.width);
            EXPECT_EQ(128, d.height);
        }
        EXPECT_EQ(1, single) << "a lone field is one pass";
        EXPECT_EQ(19, previous);
    }
    softgpu().configure(nullptr);
    testdriver::expectNothingLeft(before);
}

// The smallest progressive fixture, for the tests that need any stream.
#if defined(QUILLON_HAVE_AVCODEC)
TEST(FullRange, PicturesThatBeginWithBlackAreAllDelivered) {
    // Camera video in full range: black is luma 0, and here every picture
    // begins with it. Each one reaches the host, with its bytes.
    const hoststream::Stream &s = hoststream::fixture("fullrange-black-320x240.h264");
    ASSERT_EQ(20u, s.accessUnits.size());
    ASSERT_EQ(0, softgpu().configure("{\"backend\":\"avcodec\"}"));
    testing::internal::CaptureStdout();
    Decoding run = decodeFixture(s);
    testing::internal::GetCapturedStdout();
    softgpu().configure(nullptr);
    EXPECT_TRUE(run.reachedEnd);
    ASSERT_EQ(20u, run.pictures.size());
    for (size_t i = 0; i < run.pictures.size(); ++i) EXPECT_TRUE(run.pictures[i].topRowBlack) << "picture " << i;
}
#endif

std::string smallFixture() {
    std::string best;
    size_t bestSize = (size_t)-1;
    for (const std::string &n : fixtures::list()) {
        const hoststream::Stream &s = hoststream::fixture(n);
        size_t size = (size_t)s.width * (size_t)s.height;
        if (s.frameMbsOnly && size < bestSize) {
            bestSize = size;
            best = n;
        }
    }
    return best;
}

TEST(Exports, AHandleWhoseSetUpFailedSaysSoAndMayTryAgain) {
    const std::string name = smallFixture();
    ASSERT_FALSE(name.empty());
    const hoststream::Stream &s = hoststream::fixture(name);
    SoftgpuAccounts before = accounts();
    DecoderInitParams params;
    hoststream::fillInitParams(s, &params);
    // The set-up stops at each of its stages in turn: the context, the lock,
    // the decoder, the step after the pipeline. No room on the device for the
    // context or the decoder is told as such.
    const struct {
        const char *entry;
        int result;
    } failing[] = {{"cuDevicePrimaryCtxRetain", QUILLON_E_OUT_OF_DEVICE_MEMORY},
                   {"cuvidCtxLockCreate", QUILLON_E_INIT_FAILED},
                   {"cuvidCreateDecoder", QUILLON_E_OUT_OF_DEVICE_MEMORY},
                   {"cuCtxPopCurrent_v2", QUILLON_E_INIT_FAILED}};
    for (const auto &f : failing) {
        const char *entry = f.entry;
        SCOPED_TRACE(entry);
        ASSERT_EQ(0, softgpu().set_fault(entry, CUDA_ERROR_OUT_OF_MEMORY, 0, 1));
        DecoderHandle h = apiCudaCreateDecoder();
        ASSERT_NE(nullptr, h);
        testing::internal::CaptureStdout();
        EXPECT_EQ(f.result, apiCudaInitDecoder(h, &params));
        testing::internal::GetCapturedStdout();
        softgpu().reset_faults();
        // Nothing of the failed attempt is kept...
        testdriver::expectNothingLeft(before);
        // ...and the handle says that it cannot decode, on every call: a host
        // that drains until the end must not call for ever.
        for (size_t i = 0; i < 3 && i < s.accessUnits.size(); ++i) {
            DecoderOutputFrame out;
            memset(&out, 0xcd, sizeof out);
            hoststream::Bytes au = s.accessUnits[i];
            EXPECT_EQ(QUILLON_E_NOT_H264, apiCudaVideoDecode(h, au.data(), (int32_t)au.size(), &out));
        }
        DecoderOutputFrame out;
        memset(&out, 0, sizeof out);
        EXPECT_EQ(QUILLON_E_NOT_H264, apiCudaVideoDecode(h, nullptr, 0, &out));
        EXPECT_EQ(0, out.endOfStream);

        // Once the driver can, the same handle starts and decodes the stream.
        testing::internal::CaptureStdout();
        EXPECT_EQ(QUILLON_OK, apiCudaInitDecoder(h, &params));
        testing::internal::GetCapturedStdout();
        Decoding run = decodeThrough(h, s);
        EXPECT_TRUE(run.reachedEnd);
        EXPECT_EQ(s.accessUnits.size(), run.pictures.size());
        EXPECT_EQ(QUILLON_OK, apiCudaDestroyDecoder(h));
        testdriver::expectNothingLeft(before);
    }
}

TEST(Exports, SeveralHandlesInSeveralThreads) {
    std::vector<std::string> names = fixtures::list();
    ASSERT_FALSE(names.empty());
    // Each fixture decoded alone first, then all at once, twice each.
    std::vector<std::string> jobs;
    std::vector<std::vector<uint64_t>> alone;
    for (const std::string &n : names) {
        const hoststream::Stream &s = hoststream::fixture(n);
        if (s.width * s.height > 1280 * 720) continue;  // keep the run short
        Decoding r = decodeFixture(s);
        std::vector<uint64_t> hashes;
        for (const Delivered &d : r.pictures) hashes.push_back(d.hash);
        for (int k = 0; k < 2; ++k) {
            jobs.push_back(n);
            alone.push_back(hashes);
        }
    }
    ASSERT_GE(jobs.size(), 2u);
    SoftgpuAccounts before = accounts();
    std::vector<Decoding> runs(jobs.size());
    std::vector<std::thread> threads;
    std::vector<const hoststream::Stream *> streams;
    for (const std::string &n : jobs) streams.push_back(&hoststream::fixture(n));
    for (size_t i = 0; i < jobs.size(); ++i)
        threads.emplace_back([&, i] { runs[i] = decodeFixture(*streams[i]); });
    for (std::thread &t : threads) t.join();
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(jobs[i]);
        EXPECT_TRUE(runs[i].reachedEnd);
        ASSERT_EQ(alone[i].size(), runs[i].pictures.size());
        for (size_t k = 0; k < alone[i].size(); ++k) EXPECT_EQ(alone[i][k], runs[i].pictures[k].hash) << k;
    }
    testdriver::expectNothingLeft(before);
}

// A stream whose PPS holds values no decoder decodes from (its pictures
// have decode status Error, as on a card) is withheld picture by picture:
// data null, frameCount counted, as any picture the driver failed to
// decode; never a picture of zeros. The stream is the fixture with its PPS
// written anew, field by field, as x264 wrote it but for one field, then
// the fixture again from its IDR picture as it is. A PPS that the driver's
// parser refuses gives no picture at all: the stream as it is comes first.
TEST(FailedDecodes, PicturesOfAParameterSetNoDecoderTakesAreWithheldAndCounted) {
    const hoststream::Stream &plain = hoststream::fixture("progressive-352x288.h264");
    ASSERT_EQ(24u, plain.accessUnits.size());
    const nalwriter::Pps x264 = nalwriter::progressive352x288Pps();
    struct {
        const char *what;
        std::function<void(nalwriter::Pps &)> change;
        bool parsed;  // the driver's parser takes the PPS; else its pictures never reach a decoder
    } cases[] = {
        // Outside -12 to 12: the parser refuses the PPS itself, as it does a
        // pic_init_qp above 51.
        {"second_chroma_qp_index_offset 1000", [](nalwriter::Pps &p) { p.secondChromaQpOffset = 1000; }, false},
        {"slice groups", [](nalwriter::Pps &p) { p.sliceGroupsMinus1 = 1; }, true},
        // pic_init_qp 51, every slice_qp_delta of the fixture at least 1.
        {"slice QPs above 51", [](nalwriter::Pps &p) { p.qpMinus26 = 25; }, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        nalwriter::Pps hostile = x264;
        c.change(hostile);
        const std::vector<unsigned char> pps = nalwriter::unit(hostile), same = nalwriter::unit(x264);
        hoststream::Stream s = plain;
        s.accessUnits.clear();
        bool replaced = false;
        for (const hoststream::Bytes &au : plain.accessUnits) {
            hoststream::Bytes changed;
            for (size_t at = 0; at + 4 <= au.size();) {
                const size_t length =
                    (size_t)au[at] << 24 | (size_t)au[at + 1] << 16 | (size_t)au[at + 2] << 8 | au[at + 3];
                hoststream::Bytes unit(au.begin() + (long)at + 4, au.begin() + (long)(at + 4 + length));
                if ((unit[0] & 0x1f) == 8) {
                    EXPECT_EQ(same, unit) << "the PPS as written is x264's";
                    unit.assign(pps.begin(), pps.end());
                    replaced = true;
                }
                const uint8_t size[] = {(uint8_t)(unit.size() >> 24), (uint8_t)(unit.size() >> 16),
                                        (uint8_t)(unit.size() >> 8), (uint8_t)unit.size()};
                changed.insert(changed.end(), size, size + 4);
                changed.insert(changed.end(), unit.begin(), unit.end());
                at += 4 + length;
            }
            s.accessUnits.push_back(changed);
        }
        ASSERT_TRUE(replaced);
        s.accessUnits.insert(s.accessUnits.end(), plain.accessUnits.begin(), plain.accessUnits.end());
        SoftgpuAccounts before = accounts();
        DecoderHandle h = apiCudaCreateDecoder();
        ASSERT_NE(nullptr, h);
        DecoderInitParams params;
        hoststream::fillInitParams(s, &params);
        ASSERT_EQ(1, apiCudaInitDecoder(h, &params));
        std::vector<DecoderOutputFrame> records;  // every call that brought a picture or withheld one
        hoststream::DriveHooks drive;
        drive.afterCall = [&](int result, const DecoderOutputFrame &out, bool) {
            EXPECT_EQ(1, result);
            if (result != 1 || !out.frameCount || out.endOfStream) return;
            records.push_back(out);
            bool zeros = out.data != nullptr;
            for (int y = 0; zeros && y < out.height; ++y)
                for (int x = 0; zeros && x < out.width; ++x) zeros = out.data[(size_t)y * out.pitch + x] == 0;
            EXPECT_FALSE(zeros) << "a picture of zeros, frame " << out.frameCount;
            records.back().data = nullptr;  // the buffer is the handle's until the next call
        };
        testing::internal::CaptureStdout();
        const bool ended = hoststream::drive(h, s, drive, (int)s.accessUnits.size() + 4).endOfStream;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(1, apiCudaDestroyDecoder(h));
        EXPECT_TRUE(ended);
        const size_t withheld = c.parsed ? 24 : 0;
        ASSERT_EQ(withheld + 24, records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            const DecoderOutputFrame &r = records[i];
            EXPECT_EQ((int)i + 1, r.frameCount) << i;
            if (i < withheld) {
                EXPECT_EQ(0, r.dataSize) << "picture " << i << " of the hostile PPS";
                EXPECT_EQ(0, r.width);
                EXPECT_EQ(0, r.height);
            } else {
                EXPECT_NE(0, r.dataSize) << "picture " << i - withheld << " of the stream as it is";
            }
        }
        testdriver::expectNothingLeft(before);
    }
}

}  // namespace
