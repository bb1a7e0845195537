// Reads the bits of an RBSP (emulation prevention already removed):
// fixed-width fields and Exp-Golomb codes. Reading past the end clears ok().
#ifndef QUILLON_DECODE_BITREADER_H
#define QUILLON_DECODE_BITREADER_H

#include <cstddef>
#include <cstdint>

namespace h264 {

class BitReader {
public:
    BitReader(const uint8_t *data, size_t size) : data_(data), bits_(size * 8) {}
    bool ok() const { return ok_; }
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (ok_ && bit() == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        return ((1u << zeros) - 1) + u(zeros);
    }
    int32_t se() {
        uint32_t k = ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }

private:
    uint32_t bit() {
        if (pos_ >= bits_) {
            ok_ = false;
            return 0;
        }
        uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    const uint8_t *data_;
    size_t bits_;
    size_t pos_ = 0;
    bool ok_ = true;
};

struct SpsInfo;
// The start of the video usability information, alike in H.264 and HEVC:
// aspect ratio, overscan, the video signal type (range and matrix into s),
// chroma location.
void readVuiSignal(BitReader &br, SpsInfo &s);

}  // namespace h264

#endif
