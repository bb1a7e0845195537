// The parser's ulErrorThreshold: a picture whose damage (the share of its
// macroblocks that no cleanly read slice covers) is above the threshold does
// not reach the decode callback, and is not displayed; 100 lets every
// picture through. The damage is made here, in one picture of a fixture of
// four slices a picture (of 110, 88, 110 and 88 of its 396 macroblocks):
// slice headers that name no slice type, and a slice cut short before its
// first macroblock can be read.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver.h"
#include "session.h"

using namespace drvtest;

namespace {

struct Unit {
    size_t start, end;  // the unit's bytes, after its start code
};

std::vector<Unit> units(const std::vector<uint8_t> &s) {
    std::vector<Unit> out;
    size_t start = (size_t)-1;
    for (size_t i = 0; i + 3 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != (size_t)-1) out.push_back({start, i});
            start = i + 3;
            i += 2;
        }
    if (start != (size_t)-1) out.push_back({start, s.size()});
    for (Unit &u : out)
        while (u.end > u.start && s[u.end - 1] == 0) --u.end;
    return out;
}

// first_mb_in_slice, the first code of a slice's header (the few bytes it
// takes hold no emulation-prevention byte in this fixture).
unsigned firstMb(const uint8_t *rbsp) {
    size_t bit = 0;
    auto next = [&] { return (rbsp[bit / 8] >> (7 - bit % 8)) & 1u; };
    int zeros = 0;
    while (next() == 0) {
        ++zeros;
        ++bit;
    }
    ++bit;
    unsigned v = 1;
    for (int i = 0; i < zeros; ++i, ++bit) v = v << 1 | next();
    return v - 1;
}

// A slice unit with the same header byte and first macroblock, whose
// slice_type (12) is none: its header cannot be read past it.
std::vector<uint8_t> withoutSliceType(uint8_t header, unsigned mb) {
    std::vector<bool> bits;
    auto ue = [&](unsigned v) {
        unsigned x = v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        for (int i = 0; i < len; ++i) bits.push_back(false);
        for (int i = len; i >= 0; --i) bits.push_back((x >> i) & 1u);
    };
    ue(mb);
    ue(12);
    bits.push_back(true);  // the stop bit
    std::vector<uint8_t> out = {header};
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t b = 0;
        for (size_t k = 0; k < 8; ++k) b = (uint8_t)(b << 1 | (i + k < bits.size() && bits[i + k] ? 1 : 0));
        out.push_back(b);
    }
    return out;
}

enum Damage { kNone, kNoSliceType, kCutShort, kHeaderByteOnly };

using ErrorThreshold = PatternBackendTest;

TEST_F(ErrorThreshold, APictureMoreDamagedThanTheThresholdIsNotDecoded) {
    const std::vector<uint8_t> stream = fixture("slices-aud-sei-352x288.h264");
    ASSERT_FALSE(stream.empty());
    const std::vector<Unit> all = units(stream);
    // The slices of each picture in decode order, by unit number.
    std::vector<std::vector<size_t>> pictures;
    for (size_t i = 0; i < all.size(); ++i) {
        const int type = stream[all[i].start] & 0x1f;
        if (type != 1 && type != 5) continue;
        if (firstMb(&stream[all[i].start + 1]) == 0 || pictures.empty()) pictures.emplace_back();
        pictures.back().push_back(i);
    }
    ASSERT_EQ(12u, pictures.size());
    // A picture that is no reference: its damage stays its own.
    size_t target = 0;
    while (target < pictures.size() && (stream[all[pictures[target][0]].start] & 0x60) != 0) ++target;
    ASSERT_LT(target, pictures.size());
    ASSERT_EQ(4u, pictures[target].size());
    unsigned starts[5] = {0, 0, 0, 0, 396};
    for (size_t k = 0; k < 4; ++k) starts[k] = firstMb(&stream[all[pictures[target][k]].start + 1]);
    ASSERT_EQ(0u, starts[0]);
    for (size_t k = 0; k < 4; ++k) ASSERT_LT(starts[k], starts[k + 1]);

    struct {
        const char *what;
        Damage slices[4];
        bool lost[4];  // the slices whose macroblocks count as damaged
    } damages[] = {
        {"no damage", {kNone, kNone, kNone, kNone}, {false, false, false, false}},                         // 0 %
        {"the third slice names no type", {kNone, kNone, kNoSliceType, kNone}, {false, false, true, false}},  // 28 %
        {"the first slice names no type", {kNoSliceType, kNone, kNone, kNone}, {true, false, false, false}},  // 28 %
        {"three slices name no type", {kNone, kNoSliceType, kNoSliceType, kNoSliceType},
         {false, true, true, true}},  // 73 %
        // Where the cut slice began is lost with its header: it and the
        // slice before it share their macroblocks, none of them known clean.
        {"the third slice is cut short", {kNone, kNone, kCutShort, kNone}, {false, true, true, false}},  // 50 %
        {"the last two slices are cut short", {kNone, kNone, kCutShort, kCutShort}, {false, true, true, true}},  // 73 %
        // Nothing of the first slice but its header byte: where it began is
        // lost, but no known slice comes before it; what it held lies before
        // the first slice that is known.
        {"the first slice is its header byte alone", {kHeaderByteOnly, kNone, kNone, kNone},
         {true, false, false, false}},  // 28 %
    };
    for (auto &dmg : damages) {
        unsigned lostMbs = 0;
        for (size_t k = 0; k < 4; ++k) lostMbs += dmg.lost[k] ? starts[k + 1] - starts[k] : 0;
        const int percent = (int)((lostMbs * 100 + 395) / 396);  // rounded up: any damage counts
        // The stream again, the target picture's slices damaged.
        std::vector<uint8_t> damaged;
        unsigned clean = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            std::vector<uint8_t> unit(stream.begin() + (long)all[i].start, stream.begin() + (long)all[i].end);
            for (size_t k = 0; k < 4; ++k) {
                if (pictures[target][k] != i) continue;
                if (dmg.slices[k] == kNoSliceType)
                    unit = withoutSliceType(unit[0], starts[k]);
                else if (dmg.slices[k] == kCutShort)
                    unit.resize(2);  // the header byte and 8 bits: not enough for its first_mb_in_slice
                else if (dmg.slices[k] == kHeaderByteOnly)
                    unit.resize(1);
                else
                    ++clean;
            }
            damaged.insert(damaged.end(), {0, 0, 0, 1});
            damaged.insert(damaged.end(), unit.begin(), unit.end());
        }
        for (unsigned threshold : {0u, 50u, 100u}) {
            SCOPED_TRACE(std::string(dmg.what) + ", threshold " + std::to_string(threshold));
            const bool decoded = percent <= (int)threshold;
            Session::Options o;
            o.errorThreshold = threshold;
            Session s(o);
            ASSERT_EQ(CUDA_SUCCESS, s.feed(damaged.data(), damaged.size()));
            ASSERT_EQ(CUDA_SUCCESS, s.end());
            EXPECT_EQ(decoded ? 12u : 11u, s.decoded.size());
            EXPECT_EQ(decoded ? 12u : 11u, s.shown.size());
            for (const Session::Decoded &d : s.decoded) EXPECT_EQ(CUDA_SUCCESS, d.result);
            // The pictures before it are all there, so it is the decode
            // callback of its number when it comes; only its clean slices
            // reach the decoder.
            ASSERT_GT(s.decoded.size(), target);
            if (decoded) {
                EXPECT_EQ(clean, s.decoded[target].params.nNumSlices);
            }
        }
    }
}

}  // namespace
