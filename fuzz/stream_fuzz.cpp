// A whole stream through the five exports on the software driver's pattern
// backend: the initialisation record and a sequence of decode calls, all
// taken from the fuzz input.
//
// Input layout (little-endian):
//   0      codec selector: low two bits 0 or 1 -> H.264 (4), 2 -> MPEG-2 (1),
//          3 -> (byte >> 2) - 32, any codec number
//   1      flags: 1 drain with end-of-stream calls at the end; 2 a second
//          initialisation after the first call; 4 no initialisation at all
//   2..5   width (int32), 6..9 height (int32)
//   10..11 sequenceHeaderLength (int16, copied into the record as is); the
//          header's bytes follow, as many as the length says (0..1024) and
//          the input holds
//   then   calls: a 16-bit size and that many packet bytes (fewer when the
//          input ends); sizes from 0xFFF0 are calls without a packet:
//          0xFFFF end of stream, 0xFFFE null packet with size 1, 0xFFFD a
//          negative size, 0xFFFC a null output record, others end of stream.
//
// Checks: every call returns (libFuzzer's -timeout catches a hang), results
// are documented codes, a stream that has stopped (QUILLON_E_DECODING_STOPPED
// or QUILLON_E_UNSUPPORTED_FORMAT) refuses every packet with that code and,
// once the pictures before the stop are out, answers every call with it, a
// stream whose slices gave no picture (QUILLON_E_NO_PICTURE where the end
// would be) gives no picture before it and says it at every later end call,
// every picture's record describes its buffer and the whole buffer is
// readable, and after the destroy the driver holds nothing.
#include "quillon.h"
#include "cuda/softgpu.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

SoftgpuApi g_driver;

[[noreturn]] void fail(const char *what, long long value) {
    fprintf(stderr, "stream: %s (%lld)\n", what, value);
    abort();
}

struct Reader {
    const uint8_t *p;
    size_t left;
    bool take(void *out, size_t n) {
        if (left < n) return false;
        memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
};

void checkResult(int result) {
    switch (result) {
    case QUILLON_OK:
    case QUILLON_E_NOT_H264:
    case QUILLON_E_NO_SEQUENCE_HEADER:
    case QUILLON_E_NO_OUTPUT:
    case QUILLON_E_NO_PACKET_DATA:
    case QUILLON_E_BAD_PACKET_SIZE:
    case QUILLON_E_STREAM_ENDED:
    case QUILLON_E_FIRST_NODE_ALLOC:
    case QUILLON_E_NODE_ALLOC:
    case QUILLON_E_DECODING_STOPPED:
    case QUILLON_E_UNSUPPORTED_FORMAT:
    case QUILLON_E_NO_PICTURE:
        return;
    default:
        fail("undocumented decode result", result);
    }
}

// A handle that was never started for H.264 answers so before any argument
// check.
bool notStarted(int result) {
    return result == QUILLON_E_NOT_H264 || result == QUILLON_E_NO_SEQUENCE_HEADER;
}

bool isStop(int result) {
    return result == QUILLON_E_DECODING_STOPPED || result == QUILLON_E_UNSUPPORTED_FORMAT;
}

bool isArgumentRefusal(int result) {
    return result == QUILLON_E_NO_OUTPUT || result == QUILLON_E_NO_PACKET_DATA || result == QUILLON_E_BAD_PACKET_SIZE;
}

// What a stream that stopped may still answer. Once decoding has stopped,
// every packet is refused with the code it stopped with; calls without a
// packet still hand out the pictures decoded before the stop, until one of
// them gives that code too, and from then on every call does. Only the
// argument checks, which come first, may answer otherwise.
struct Stop {
    int code = 0;         // the stop code, once a call has given it
    bool drained = false; // a call without a packet has given it
};

void checkStop(int result, bool withPacket, Stop *stop) {
    if (isArgumentRefusal(result)) return;
    if (stop->code && result != stop->code && (withPacket || stop->drained || result != QUILLON_OK))
        fail("a stopped stream answered", result);
    if (isStop(result)) {
        stop->code = result;
        if (!withPacket) stop->drained = true;
    }
}

// The end of a stream whose slices gave no picture: it comes without a
// picture and without the end flag, after no picture at all, and from then
// on every call without a packet says it again, while a packet is refused
// as after any end.
void checkNothing(int result, bool withPacket, const DecoderOutputFrame &out, int lastCount, bool *said) {
    if (isArgumentRefusal(result)) return;
    if (result == QUILLON_E_NO_PICTURE) {
        if (out.data || out.endOfStream) fail("the end of a stream of nothing came with a picture or the end", 0);
        if (lastCount != 0) fail("a stream that gave pictures ended as one of nothing", lastCount);
        *said = true;
        return;
    }
    if (*said && !(withPacket && result == QUILLON_E_STREAM_ENDED)) fail("a stream of nothing answered", result);
}

volatile unsigned g_sink;

void checkPicture(const DecoderOutputFrame &out, int *lastCount) {
    if (!out.data) return;
    if (out.fourcc != 0x4E563132u) fail("picture without NV12 fourcc", out.fourcc);
    if (out.width <= 0 || out.height <= 0) fail("picture without a size", out.width);
    if (out.pitch < out.width) fail("pitch below the width", out.pitch);
    if ((long long)out.dataSize != (long long)out.pitch * out.height * 3 / 2) fail("dataSize", out.dataSize);
    if (out.frameCount <= *lastCount) fail("frameCount did not rise", out.frameCount);
    *lastCount = out.frameCount;
    unsigned sum = 0;
    for (int32_t i = 0; i < out.dataSize; ++i) sum += out.data[i];
    g_sink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!softgpu_bind(&g_driver)) {
        fprintf(stderr, "stream: the software driver is not on the library path\n");
        abort();
    }
    if (g_driver.configure("{\"backend\": \"pattern\"}") != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in{data, size};
    uint8_t codec = 0, flags = 0;
    int32_t width = 0, height = 0;
    int16_t headerLength = 0;
    if (!in.take(&codec, 1) || !in.take(&flags, 1) || !in.take(&width, 4) || !in.take(&height, 4) ||
        !in.take(&headerLength, 2))
        return 0;

    DecoderInitParams params;
    memset(&params, 0, sizeof params);
    params.width = width;
    params.height = height;
    params.frameRate = 25.0;
    params.bitrate = 1000000;
    int selector = codec & 3;
    params.codecId = selector < 2 ? 4 : selector == 2 ? 1 : (int)(codec >> 2) - 32;
    params.sequenceHeaderLength = headerLength;
    size_t headerBytes = headerLength < 0 ? 0 : headerLength > 1024 ? 1024 : (size_t)headerLength;
    if (headerBytes > in.left) headerBytes = in.left;
    in.take(params.sequenceHeader, headerBytes);

    DecoderHandle h = apiCudaCreateDecoder();
    if (!h) fail("no handle", 0);
    bool initialised = false;
    if (!(flags & 4)) {
        int r = apiCudaInitDecoder(h, &params);
        if (r != QUILLON_OK && r != QUILLON_E_INIT_FAILED) fail("undocumented init result", r);
        initialised = r == QUILLON_OK;
    }

    DecoderOutputFrame out;
    memset(&out, 0, sizeof out);
    int lastCount = 0, calls = 0;
    Stop stop;
    bool nothing = false;
    uint16_t n = 0;
    while (in.take(&n, 2)) {
        int result;
        bool withPacket = true;  // a packet, also a refused one: all but the end-of-stream calls
        if (n >= 0xFFF0) {
            if (n == 0xFFFE) {
                result = apiCudaVideoDecode(h, nullptr, 1, &out);
                if (result != QUILLON_E_NO_PACKET_DATA && !notStarted(result)) fail("null packet not refused", result);
            } else if (n == 0xFFFD) {
                uint8_t byte = 0;
                result = apiCudaVideoDecode(h, &byte, -1, &out);
                if (result != QUILLON_E_BAD_PACKET_SIZE && !notStarted(result)) fail("negative size not refused", result);
            } else if (n == 0xFFFC) {
                uint8_t byte = 0;
                result = apiCudaVideoDecode(h, &byte, 1, nullptr);
                if (result != QUILLON_E_NO_OUTPUT && !notStarted(result)) fail("null output not refused", result);
                continue;
            } else {
                withPacket = false;
                result = apiCudaVideoDecode(h, nullptr, 0, &out);
            }
        } else {
            size_t take = n < in.left ? n : in.left;
            // Exactly the packet's bytes, so that a read past them is seen.
            std::vector<uint8_t> packet(in.p, in.p + take);
            in.p += take;
            in.left -= take;
            result = apiCudaVideoDecode(h, packet.empty() ? &codec : packet.data(), (int32_t)take, &out);
        }
        checkResult(result);
        checkStop(result, withPacket, &stop);
        checkNothing(result, withPacket, out, lastCount, &nothing);
        if (result == QUILLON_OK) checkPicture(out, &lastCount);
        if (++calls == 1 && (flags & 2)) {
            int r = apiCudaInitDecoder(h, &params);
            if (initialised && r != QUILLON_E_INIT_FAILED) fail("a second init was not refused", r);
        }
    }
    if (flags & 1) {
        for (int i = 0; i < calls + 64 && !out.endOfStream; ++i) {
            int result = apiCudaVideoDecode(h, nullptr, 0, &out);
            checkResult(result);
            checkStop(result, false, &stop);
            checkNothing(result, false, out, lastCount, &nothing);
            if (result != QUILLON_OK) break;
            checkPicture(out, &lastCount);
        }
    }
    if (apiCudaDestroyDecoder(h) != QUILLON_OK) fail("destroy failed", 0);

    SoftgpuAccounts a;
    memset(&a, 0, sizeof a);
    g_driver.accounts(&a, sizeof a);
    if (a.contexts || a.hostAllocations || a.locks || a.locksHeld || a.decoders || a.parsers || a.mappedFrames ||
        a.pendingCopies) {
        fprintf(stderr, "stream: left in the driver: contexts %d host %d locks %d held %d decoders %d parsers %d "
                        "mapped %d copies %d\n",
                a.contexts, a.hostAllocations, a.locks, a.locksHeld, a.decoders, a.parsers, a.mappedFrames,
                a.pendingCopies);
        abort();
    }
    return 0;
}
