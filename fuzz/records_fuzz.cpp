// Picture records as a careless or hostile client hands them to the software
// driver's decoder: the records and slices that the driver's own parser makes
// of a small stream (HEVC, or H.264 in field pairs), changed where the fuzz
// input says, decoded in order into a decoder of the stream's format, each
// surface then asked for its status and mapped.
//
// Input layout: byte 0 flags (bit 0: the avcodec backend where it is built,
// else the pattern backend; bit 1: the H.264 stream); then changes of 4
// bytes each: the picture (its number in decode order, modulo the stream's),
// a 16-bit little-endian place and a byte. Places below the size of the
// codec's record (CUVIDHEVCPICPARAMS 1484, CUVIDH264PICPARAMS 840) are bytes
// of the picture's record, XORed with the byte; 0xFF00 to 0xFF17 bytes of
// the six ints that begin CUVIDPICPARAMS (sizes, surface, field flags),
// XORed; 0xFFFF sets the picture's surface to the byte modulo 24 (more than
// the decoder has); 0xFFFE its slice count to the byte modulo 4; other
// places are bytes of its slices, counted from the record's size (XORed; a
// place beyond them wraps round).
//
// Checks: every call returns with a code of the driver's list for it, no
// sanitizer finding, and nothing of the driver is left once the decoder is
// destroyed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "drv.h"
#include "hevc/record.h"
#include "decoder/records.h"

using namespace drvtest;

namespace {

const unsigned kSurfaces = 16;

[[noreturn]] void fail(const char *what, long long value) {
    fprintf(stderr, "records: %s (%lld)\n", what, value);
    abort();
}

struct Stream {
    cudaVideoCodec codec;
    size_t recordBytes;
    Recording recording;
};

Stream g_streams[2] = {{cudaVideoCodec_HEVC, sizeof(sg::HevcPicParams), {}},
                       {cudaVideoCodec_H264, sizeof(sg::H264PicParams), {}}};
CUcontext g_ctx = nullptr;
CUvideoctxlock g_lock = nullptr;

std::vector<uint8_t> readFile(const std::string &path) {
    std::vector<uint8_t> bytes;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        uint8_t buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        fclose(f);
    }
    return bytes;
}

// The stream's pictures as the driver's parser hands them out.
void record(Stream *stream, const std::string &name) {
    const std::vector<uint8_t> bytes = readFile(std::string(QUILLON_FIXTURES) + "/" + name);
    if (!recordStream(bytes, stream->codec, kSurfaces, &stream->recording)) fail("the stream did not parse", 0);
    if (stream->recording.pictures.empty()) fail("no pictures in the stream", 0);
}

void expectOneOf(CUresult r, std::initializer_list<CUresult> allowed, const char *what) {
    for (CUresult a : allowed)
        if (r == a) return;
    fail(what, r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!ok()) {
        fprintf(stderr, "records: the software driver is not on the library path: %s\n", missing().c_str());
        abort();
    }
    const Driver &d = driver();
    if (d.sg.configure("{\"backend\": \"pattern\"}") != 0) abort();
    record(&g_streams[0], "hevc/least-144x144.hevc");
    record(&g_streams[1], "fields/fields-192x128.h264");
    if (d.cuCtxCreate(&g_ctx, 0, 0) != CUDA_SUCCESS) fail("no context", 0);
    d.cuCtxPopCurrent(nullptr);
    if (d.cuvidCtxLockCreate(&g_lock, g_ctx) != CUDA_SUCCESS) fail("no lock", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Driver &d = driver();
    if (size < 1) return 0;
    d.sg.configure((data[0] & 1) ? "{\"backend\": \"avcodec\"}" : "{\"backend\": \"pattern\"}");
    const Stream &stream = g_streams[(data[0] >> 1) & 1];
    std::vector<RecordedPicture> pictures = stream.recording.pictures;
    for (size_t at = 1; at + 4 <= size; at += 4) {
        RecordedPicture &p = pictures[data[at] % pictures.size()];
        const unsigned place = (unsigned)data[at + 1] | (unsigned)data[at + 2] << 8;
        const uint8_t value = data[at + 3];
        if (place == 0xFFFF) {
            p.pic.CurrPicIdx = value % 24;
        } else if (place == 0xFFFE) {
            p.pic.nNumSlices = value % 4;
        } else if (place >= 0xFF00 && place < 0xFF18) {
            reinterpret_cast<uint8_t *>(&p.pic)[place - 0xFF00] ^= value;
        } else if (place < stream.recordBytes) {
            p.pic.CodecSpecific.raw[place] ^= value;
        } else if (!p.bits.empty()) {
            p.bits[(place - stream.recordBytes) % p.bits.size()] ^= value;
        }
    }

    const CUVIDEOFORMAT &f = stream.recording.format;
    CUVIDDECODECREATEINFO ci =
        decoderCreateInfo(f.coded_width, f.coded_height, kSurfaces, 2, cudaVideoDeinterlaceMode_Weave, g_lock);
    ci.CodecType = stream.codec;
    CUvideodecoder dec = nullptr;
    if (d.cuvidCreateDecoder(&dec, &ci) != CUDA_SUCCESS) fail("no decoder", 0);

    std::vector<bool> decoded(kSurfaces, false);
    for (RecordedPicture &p : pictures) {
        // The slice offsets stay the parser's: a count above them points at
        // offsets of this buffer, as a client's own array would be.
        std::vector<unsigned int> offsets = p.offsets;
        offsets.resize(4, 0);
        p.pic.pBitstreamData = p.bits.data();
        p.pic.pSliceDataOffsets = offsets.data();
        p.pic.nBitstreamDataLen = (unsigned)p.bits.size();
        const CUresult r = d.cuvidDecodePicture(dec, &p.pic);
        expectOneOf(r, {CUDA_SUCCESS, CUDA_ERROR_INVALID_VALUE}, "decode");
        if (r == CUDA_SUCCESS) decoded[(size_t)p.pic.CurrPicIdx] = true;
    }
    typedef CUresult(CUDAAPI * PFN_status)(CUvideodecoder, int, CUVIDGETDECODESTATUS *);
    static PFN_status status = reinterpret_cast<PFN_status>(symbol(openLibrary(kCuvidName), "cuvidGetDecodeStatus"));
    CUVIDPROCPARAMS whole;
    memset(&whole, 0, sizeof whole);
    whole.progressive_frame = 1;
    if (d.cuCtxPushCurrent(g_ctx) != CUDA_SUCCESS) fail("push", 0);
    for (unsigned s = 0; s < kSurfaces; ++s) {
        CUVIDGETDECODESTATUS st;
        memset(&st, 0, sizeof st);
        if (status) expectOneOf(status(dec, (int)s, &st), {CUDA_SUCCESS}, "status");
        unsigned long long address = 0;
        unsigned pitch = 0;
        const CUresult m = d.cuvidMapVideoFrame64(dec, (int)s, &address, &pitch, &whole);
        if (decoded[s] && m != CUDA_SUCCESS) fail("a decoded surface did not map", m);
        if (!decoded[s] && m != CUDA_ERROR_INVALID_VALUE) fail("a surface never decoded mapped", m);
        if (m == CUDA_SUCCESS) {
            std::vector<uint8_t> bytes((size_t)pitch * f.coded_height * 3 / 2);
            expectOneOf(d.cuMemcpyDtoH(bytes.data(), (CUdeviceptr)address, bytes.size()), {CUDA_SUCCESS}, "copy");
            expectOneOf(d.cuvidUnmapVideoFrame64(dec, address), {CUDA_SUCCESS}, "unmap");
        }
    }
    d.cuCtxPopCurrent(nullptr);
    if (d.cuvidDestroyDecoder(dec) != CUDA_SUCCESS) fail("destroy", 0);
    const SoftgpuAccounts a = accounts();
    if (a.decoders != 0 || a.mappedFrames != 0) fail("the decoder left something behind", a.decoders);
    return 0;
}
