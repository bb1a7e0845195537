// The packet conversion (length-prefixed NAL units into start codes, every
// unit kept, the stored sequence header in front unless the first slice is a
// non-IDR one of a later picture), fed arbitrary packets and sequence
// headers of 0 to 1024 bytes.
//
// Input: two bytes (little-endian; the top bit says whether the packet is
// the stream's first picture) choose the header length modulo 1025, that
// many bytes are the header (fewer when the input ends first), the rest is
// the packet. Both live in buffers of exactly their size and the output in a
// buffer of exactly packet + header bytes, so that the sanitizer sees any
// access outside them. Every result is compared with a model of the rules
// written apart from the library's code.
#include "videostream.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// The rules, step by step: scan for the first slice, skipping every other
// unit by its prefix; the header goes in unless the scan found a non-IDR
// slice of a picture other than the stream's first, and then behind a
// leading access unit delimiter that fits; the whole packet is copied; walk
// the copied packet's prefixes and turn each into 00 00 00 01.
Bytes model(const uint8_t *packet, size_t size, const uint8_t *header, size_t headerLength, bool firstPicture) {
    enum { kNone, kIdr, kSlice } outcome = kNone;
    size_t position = 0;
    while (position <= size && size - position >= 5) {
        const uint8_t *p = packet + position;
        if (p[0] != 0) break;
        size_t length = ((size_t)p[1] << 16) | ((size_t)p[2] << 8) | p[3];
        int type = p[4] & 0x1f;
        if (type == 5) {
            outcome = kIdr;
            break;
        }
        if (type == 1) {
            outcome = kSlice;
            break;
        }
        position += 4 + length;
    }
    const bool withHeader = (outcome != kSlice || firstPicture) && headerLength > 0;
    size_t lead = 0;
    if (withHeader && size >= 5 && packet[0] == 0 && (packet[4] & 0x1f) == 9) {
        size_t length = ((size_t)packet[1] << 16) | ((size_t)packet[2] << 8) | packet[3];
        if (length + 4 <= size) lead = 4 + length;
    }
    Bytes out(packet, packet + lead);
    if (lead) {
        out[1] = 0;
        out[2] = 0;
        out[3] = 1;
    }
    if (withHeader) out.insert(out.end(), header, header + headerLength);
    size_t from = out.size();
    out.insert(out.end(), packet + lead, packet + size);
    size_t q = from;
    while (q + 4 <= out.size() && out[q] == 0) {
        size_t length = ((size_t)out[q + 1] << 16) | ((size_t)out[q + 2] << 8) | out[q + 3];
        out[q + 1] = 0;
        out[q + 2] = 0;
        out[q + 3] = 1;
        q += 4 + length;
    }
    return out;
}

[[noreturn]] void fail(const char *what, size_t at) {
    fprintf(stderr, "conversion: %s (byte %zu)\n", what, at);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The top bit: whether the packet holds the stream's first picture.
    const bool firstPicture = (data[1] & 0x80) != 0;
    size_t headerLength = (size_t)(data[0] | ((data[1] & 0x7f) << 8)) % 1025;
    data += 2;
    size -= 2;
    if (headerLength > size) headerLength = size;

    uint8_t *header = static_cast<uint8_t *>(malloc(headerLength ? headerLength : 1));
    memcpy(header, data, headerLength);
    size_t packetSize = size - headerLength;
    uint8_t *packet = static_cast<uint8_t *>(malloc(packetSize ? packetSize : 1));
    memcpy(packet, data + headerLength, packetSize);
    size_t capacity = packetSize + headerLength;
    uint8_t *out = static_cast<uint8_t *>(malloc(capacity ? capacity : 1));

    int written =
        VideoStream::convertPacket(packet, (int)packetSize, header, (int)headerLength, out, firstPicture);
    Bytes expected = model(packet, packetSize, header, headerLength, firstPicture);
    if (written < 0 || (size_t)written > capacity) fail("length outside the buffer", (size_t)written);
    if ((size_t)written != expected.size()) fail("length differs from the rules", (size_t)written);
    for (size_t i = 0; i < expected.size(); ++i)
        if (out[i] != expected[i]) fail("byte differs from the rules", i);

    free(out);
    free(packet);
    free(header);
    return 0;
}
