// The byte stream a parser is fed, in packets of any size, cut into NAL
// units at their 00 00 01 start codes, with the time stamps of the packets
// that came with one. The H.264 and the HEVC parser each own one.
#ifndef SOFTGPU_UNITSTREAM_H
#define SOFTGPU_UNITSTREAM_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <utility>
#include <vector>

namespace sg {

class UnitStream {
public:
    void append(const uint8_t *data, size_t size, bool stamped, long long timestamp) {
        if (stamped) stamps_.push_back({base_ + (long long)buffer_.size(), timestamp});
        buffer_.insert(buffer_.end(), data, data + size);
    }

    // Hands every unit that is complete (the next start code seen) to
    // onUnit(nal, size, stream offset); stop() is asked before the scan and
    // after each unit, and ends it when true.
    template <typename OnUnit, typename Stop> void scan(OnUnit onUnit, Stop stop) {
        if (stop()) return;
        size_t i = scanPos_;
        const size_t n = buffer_.size();
        while (i + 3 <= n) {
            const uint8_t *b = buffer_.data();
            if (b[i + 2] > 1) {
                i += 3;
            } else if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
                if (nalStart_ != kNone) unit(nalStart_, i, onUnit);
                nalStart_ = i + 3;
                i += 3;
                if (stop()) break;
            } else {
                ++i;
            }
        }
        scanPos_ = i;
    }
    template <typename OnUnit> void scan(OnUnit onUnit) {
        scan(onUnit, [] { return false; });
    }

    // The rest of the buffer is the last unit.
    template <typename OnUnit> void endOfData(OnUnit onUnit) {
        if (nalStart_ != kNone) unit(nalStart_, buffer_.size(), onUnit);
        base_ += (long long)buffer_.size();
        buffer_.clear();
        nalStart_ = kNone;
        scanPos_ = 0;
    }

    // Drops the bytes that are done with: everything before the unit still
    // open (or, with none open, before the scan position, which leaves the
    // bytes of a start code that may be cut in two).
    void compact() {
        size_t keep = nalStart_ != kNone ? nalStart_ : scanPos_;
        if (keep == 0) return;
        buffer_.erase(buffer_.begin(), buffer_.begin() + (long)keep);
        base_ += (long long)keep;
        if (nalStart_ != kNone) nalStart_ -= keep;
        scanPos_ = scanPos_ > keep ? scanPos_ - keep : 0;
    }

    // The time stamp of the packet in which a picture beginning at that
    // stream offset begins, for the first picture that begins in it only.
    bool takeStamp(long long offset, long long *timestamp) {
        while (stamps_.size() > 1 && stamps_[1].first <= offset) stamps_.pop_front();
        if (stamps_.empty() || stamps_.front().first > offset) return false;
        *timestamp = stamps_.front().second;
        stamps_.pop_front();
        return true;
    }
    void clearStamps() { stamps_.clear(); }

private:
    static const size_t kNone = (size_t)-1;

    template <typename OnUnit> void unit(size_t start, size_t end, OnUnit &onUnit) {
        while (end > start && buffer_[end - 1] == 0) --end;  // zero bytes before a start code
        if (end > start) onUnit(buffer_.data() + start, end - start, base_ + (long long)start);
    }

    std::vector<uint8_t> buffer_;
    long long base_ = 0;  // stream offset of buffer_[0]
    size_t nalStart_ = kNone, scanPos_ = 0;
    std::deque<std::pair<long long, long long>> stamps_;  // (stream offset, time stamp)
};

}  // namespace sg

#endif
