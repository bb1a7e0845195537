// The bits of a NAL unit's payload as H.264 and HEVC code them (fixed-width
// fields and Exp-Golomb codes), read past the emulation prevention bytes,
// and what the two codecs' sequence parameter sets say alike.
#ifndef QUILLON_NALBITS_H
#define QUILLON_NALBITS_H

#include <stddef.h>
#include <stdint.h>

namespace nal {

// Reads the bits of a NAL unit's payload, skipping emulation prevention
// bytes (00 00 03). Reading past the end sets the failure flag.
class Bits {
public:
    Bits(const unsigned char *p, size_t n) : m_p(p), m_n(n) {}

    unsigned bit() {
        if (m_nBit == 8) {
            if (!nextByte()) return 0;
        }
        unsigned b = (m_nCurrent >> (7 - m_nBit)) & 1u;
        ++m_nBit;
        return b;
    }
    unsigned bits(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    void skip(int n) {
        for (int i = 0; i < n && !m_bFailed; ++i) bit();
    }
    unsigned ue() {
        int nZeros = 0;
        while (!m_bFailed && bit() == 0) {
            if (++nZeros > 31) {
                m_bFailed = true;
                return 0;
            }
        }
        if (nZeros == 0) return 0;
        return (unsigned)(((uint64_t)1 << nZeros) - 1 + bits(nZeros));
    }
    int se() {
        unsigned v = ue();
        return (v & 1) ? (int)((v + 1) / 2) : -(int)(v / 2);
    }
    bool failed() const { return m_bFailed; }

private:
    bool nextByte() {
        if (m_nPos >= m_n) {
            m_bFailed = true;
            m_nCurrent = 0;
            m_nBit = 0;
            return false;
        }
        unsigned char c = m_p[m_nPos];
        if (c == 3 && m_nZeros >= 2) {
            m_nZeros = 0;
            ++m_nPos;
            return nextByte();
        }
        m_nZeros = c == 0 ? m_nZeros + 1 : 0;
        m_nCurrent = c;
        ++m_nPos;
        m_nBit = 0;
        return true;
    }

    const unsigned char *m_p;
    size_t m_n;
    size_t m_nPos = 0;
    int m_nZeros = 0;
    unsigned m_nCurrent = 0;
    int m_nBit = 8;
    bool m_bFailed = false;
};

// What a sequence parameter set of either codec says of how its pictures
// are shown, beyond what sizes the decoder: the cropping, and of the video
// usability information the colour and the frame rate.
struct Presentation {
    int cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;  // in luma samples of the frame
    int matrixCoefficients = 2;                  // 2: unspecified
    bool fullRange = false;
    unsigned numUnitsInTick = 0, timeScale = 0;  // both 0 unless the timing was read in full
    // False when what stands between the decoder's facts and the VUI is out
    // of the codec's bounds or cut short (each codec's SpsFacts says what).
    // The decoder is left to judge that, and the SPS stays readable; a host
    // that shows the picture by it takes the SPS as unreadable.
    bool wellFormed = true;
};

// The start of the video usability information, alike in H.264 and HEVC:
// aspect ratio, overscan, the video signal type (of which the range and the
// matrix are kept) and the chroma sample location.
inline void readVideoSignal(Bits &b, Presentation *pOut) {
    if (b.bit() && b.bits(8) == 255) b.bits(32);  // aspect_ratio_idc, Extended_SAR
    if (b.bit()) b.bit();                          // overscan
    if (b.bit()) {                                 // video_signal_type_present_flag
        b.bits(3);                                 // video_format
        pOut->fullRange = b.bit() != 0;
        if (b.bit()) {                             // colour_description_present_flag
            b.bits(8);
            b.bits(8);
            pOut->matrixCoefficients = (int)b.bits(8);
        }
    }
    if (b.bit()) {  // chroma_loc_info_present_flag
        b.ue();
        b.ue();
    }
}

// The timing of the VUI, kept only when read in full.
inline void readTiming(Bits &b, Presentation *pOut) {
    unsigned nUnits = b.bits(32), nScale = b.bits(32);
    if (b.failed()) return;
    pOut->numUnitsInTick = nUnits;
    pOut->timeScale = nScale;
}

}  // namespace nal

#endif
