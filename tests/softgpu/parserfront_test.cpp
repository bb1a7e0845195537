// What NVIDIA's parser does alike for every codec, and clients count on:
// each rule checked on an H.264 and an HEVC stream by the same client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "hoststream.h"
#include "session.h"

using namespace drvtest;

namespace {

using ParserFront = PatternBackendTest;

struct Codec {
    const char *name;
    cudaVideoCodec codec;
    const char *fixture;
    size_t pictures;  // the frames the stream shows
};

const Codec kCodecs[] = {
    {"H.264", cudaVideoCodec_H264, "progressive-352x288.h264", 24},
    {"HEVC", cudaVideoCodec_HEVC, "hevc/bpyramid-352x288.hevc", 16},
};

// A client that answers the sequence callback with `answer` (0 refuses, above
// 1 is the surface count of its decoder) and counts the rest.
struct Client {
    explicit Client(const Codec &c, int answer, unsigned surfaces = 20) : answer(answer) {
        CUVIDPARSERPARAMS p = parserParams(c.codec, surfaces, 2, this, onSequence, onDecode, onDisplay);
        created = driver().cuvidCreateVideoParser(&parser, &p);
    }
    ~Client() {
        if (parser) driver().cuvidDestroyVideoParser(parser);
    }
    // In packets of 4096 bytes, then the end of the stream; each call's result.
    void run(const std::vector<uint8_t> &stream) {
        CUVIDSOURCEDATAPACKET packet;
        for (size_t at = 0; at < stream.size(); at += 4096) {
            std::memset(&packet, 0, sizeof packet);
            packet.payload = stream.data() + at;
            packet.payload_size = (unsigned long)std::min<size_t>(4096, stream.size() - at);
            results.push_back(driver().cuvidParseVideoData(parser, &packet));
        }
        std::memset(&packet, 0, sizeof packet);
        packet.flags = CUVID_PKT_ENDOFSTREAM;
        results.push_back(driver().cuvidParseVideoData(parser, &packet));
    }
    static int CUDAAPI onSequence(void *self, CUVIDEOFORMAT *) {
        Client &c = *static_cast<Client *>(self);
        ++c.sequences;
        return c.answer;
    }
    static int CUDAAPI onDecode(void *self, CUVIDPICPARAMS *p) {
        static_cast<Client *>(self)->decodedOn.push_back(p->CurrPicIdx);
        return 1;
    }
    static int CUDAAPI onDisplay(void *self, CUVIDPARSERDISPINFO *info) {
        static_cast<Client *>(self)->shownFrom.push_back(info->picture_index);
        return 1;
    }

    const int answer;
    CUvideoparser parser = nullptr;
    CUresult created = CUDA_ERROR_UNKNOWN;
    int sequences = 0;
    std::vector<int> decodedOn, shownFrom;  // surfaces
    std::vector<CUresult> results;
};

// A refused sequence is offered once: its pictures are dropped without
// asking again, and the parses that drop them fail (the first of them the
// one of the refusal).
TEST_F(ParserFront, ARefusedSequenceIsOfferedOnceWhateverTheCodec) {
    for (const Codec &c : kCodecs) {
        SCOPED_TRACE(c.name);
        Client client(c, 0);
        ASSERT_EQ(CUDA_SUCCESS, client.created);
        client.run(fixture(c.fixture));
        EXPECT_EQ(1, client.sequences);
        EXPECT_TRUE(client.decodedOn.empty());
        EXPECT_TRUE(client.shownFrom.empty());
        const auto failures = std::count(client.results.begin(), client.results.end(), CUDA_ERROR_UNKNOWN);
        EXPECT_GT(failures, 1);
        EXPECT_EQ(CUDA_ERROR_UNKNOWN, client.results.back());  // the last picture, dropped at the end
    }
}

// Above 1, the sequence callback's answer is the decoder's surface count:
// every picture goes into one of those, and every one is shown, though the
// parser was made with more.
TEST_F(ParserFront, TheSurfaceCountTheClientAnswersIsTheOneUsed) {
    for (const Codec &c : kCodecs) {
        for (int surfaces : {3, 9}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(surfaces) + " surfaces");
            Client client(c, surfaces);
            client.run(fixture(c.fixture));
            EXPECT_EQ(1, client.sequences);
            ASSERT_FALSE(client.decodedOn.empty());
            EXPECT_EQ(client.decodedOn.size(), client.shownFrom.size());
            EXPECT_EQ(c.pictures, client.shownFrom.size());
            for (int s : client.decodedOn) EXPECT_TRUE(s >= 0 && s < surfaces) << s;
            for (int s : client.shownFrom) EXPECT_TRUE(s >= 0 && s < surfaces) << s;
            // Round-robin: the first pictures take the surfaces in turn.
            for (int i = 0; i < std::min<int>(surfaces, (int)client.decodedOn.size()); ++i)
                EXPECT_EQ(i, client.decodedOn[i]);
        }
    }
}

// A client that makes its decoder anew in each sequence callback and maps
// one displayed picture after each parse call, as ffmpeg's h264_cuvid and
// hevc_cuvid do: when a new sequence is announced, it must have mapped every
// picture of the one before (an old picture mapped from the new decoder
// comes out at the new size). At a parameter set of a new format the parser
// displays them all and gives the client a parse call for each before it
// announces the new sequence, whatever the codec. (The end of the stream
// waits for nothing: the HEVC stream's last part is shorter than the pause
// before it, and its sequence is announced in the end-of-stream call.)
TEST_F(ParserFront, AtANewSequenceTheClientGetsAParseCallForEveryOldPicture) {
    struct Paced {
        std::deque<int> queue;  // displayed, not yet mapped: the sequence each belongs to
        int sequence = -1;
        std::vector<int> mapped;
        size_t waitingAtAnnouncement = 0;
        bool ending = false;
        static int CUDAAPI onSequence(void *self, CUVIDEOFORMAT *) {
            Paced &c = *static_cast<Paced *>(self);
            if (!c.ending) c.waitingAtAnnouncement += c.queue.size();
            ++c.sequence;
            return 1;
        }
        static int CUDAAPI onDecode(void *, CUVIDPICPARAMS *) { return 1; }
        static int CUDAAPI onDisplay(void *self, CUVIDPARSERDISPINFO *) {
            Paced &c = *static_cast<Paced *>(self);
            c.queue.push_back(c.sequence);
            return 1;
        }
    };
    const struct {
        cudaVideoCodec codec;
        const char *name, *suffix;
        int announcedAtTheEnd;
    } cases[] = {
        {cudaVideoCodec_H264, "driver/sizechange-1280x720-176x144-854x480", ".h264", 0},
        {cudaVideoCodec_H264, "sequences/sizechange-176x144-320x180", ".h264", 0},
        {cudaVideoCodec_HEVC, "hevc/sizechange-176x144-320x180", ".hevc", 1},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        // An access unit a packet, as a demuxer gives them.
        const std::vector<hoststream::Bytes> &units = hoststream::fixture(std::string(k.name) + k.suffix).annexB;
        ASSERT_FALSE(units.empty());
        Paced c;
        CUVIDPARSERPARAMS p = parserParams(k.codec, 25, 4, &c, Paced::onSequence, Paced::onDecode, Paced::onDisplay);
        CUvideoparser parser = nullptr;
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateVideoParser(&parser, &p));
        CUVIDSOURCEDATAPACKET packet;
        for (const hoststream::Bytes &unit : units) {
            std::memset(&packet, 0, sizeof packet);
            packet.payload = unit.data();
            packet.payload_size = (unsigned long)unit.size();
            EXPECT_EQ(CUDA_SUCCESS, d.cuvidParseVideoData(parser, &packet));
            if (!c.queue.empty()) {
                c.mapped.push_back(c.queue.front());
                c.queue.pop_front();
            }
        }
        const int announcedBeforeTheEnd = c.sequence;
        c.ending = true;
        std::memset(&packet, 0, sizeof packet);
        packet.flags = CUVID_PKT_ENDOFSTREAM;
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidParseVideoData(parser, &packet));
        d.cuvidDestroyVideoParser(parser);
        EXPECT_EQ(2 - k.announcedAtTheEnd, announcedBeforeTheEnd);
        c.mapped.insert(c.mapped.end(), c.queue.begin(), c.queue.end());
        EXPECT_EQ(0u, c.waitingAtAnnouncement);
        // Every picture, each under its own sequence: three parts, in order.
        ASSERT_EQ(fixtureOrder(k.name).size(), c.mapped.size());
        EXPECT_EQ(2, c.sequence);
        EXPECT_TRUE(std::is_sorted(c.mapped.begin(), c.mapped.end()));
        EXPECT_EQ(0, c.mapped.front());
    }
}

// Every codec's parser is made, fed and destroyed alike: the same limits on
// its surfaces and delay, one kind of handle, each destroyed once, and a
// destroyed one refused by every call.
TEST_F(ParserFront, EveryCodecsParserIsMadeAndRefusedAlike) {
    for (const Codec &c : kCodecs) {
        SCOPED_TRACE(c.name);
        const struct {
            unsigned surfaces, delay;
            CUresult result;
        } limits[] = {{0, 0, CUDA_ERROR_INVALID_VALUE}, {65, 0, CUDA_ERROR_INVALID_VALUE},
                      {4, 65, CUDA_ERROR_INVALID_VALUE}, {64, 64, CUDA_SUCCESS}};
        for (auto &l : limits) {
            CUVIDPARSERPARAMS p = parserParams(c.codec, l.surfaces, l.delay, nullptr, nullptr, nullptr, nullptr);
            CUvideoparser parser = nullptr;
            EXPECT_EQ(l.result, d.cuvidCreateVideoParser(&parser, &p)) << l.surfaces << " surfaces, delay " << l.delay;
            if (parser) {
                EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyVideoParser(parser));
            }
        }
    }
    CUvideoparser parsers[2] = {};
    for (int i = 0; i < 2; ++i) {
        CUVIDPARSERPARAMS p = parserParams(kCodecs[i].codec, 4, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(CUDA_SUCCESS, d.cuvidCreateVideoParser(&parsers[i], &p));
    }
    EXPECT_EQ((uintptr_t)parsers[0] & 15, (uintptr_t)parsers[1] & 15);
    for (CUvideoparser parser : parsers) {
        CUVIDSOURCEDATAPACKET packet;
        std::memset(&packet, 0, sizeof packet);
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidParseVideoData(parser, &packet));
        EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidParseVideoData(parser, nullptr));
        packet.payload_size = 4;  // bytes without a pointer
        EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, d.cuvidParseVideoData(parser, &packet));
        packet.payload_size = 0;
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidDestroyVideoParser(parser));
        EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, d.cuvidParseVideoData(parser, &packet));
        EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, d.cuvidDestroyVideoParser(parser));
    }
}

}  // namespace
