// A client of the software driver's NVCUVID half, as a player is one: a
// context with its lock, a parser whose sequence callback creates the
// decoder, a decode callback that decodes, and a display callback that maps
// each picture, copies it out of device memory and unmaps it.
#ifndef SOFTGPU_TESTS_SESSION_H
#define SOFTGPU_TESTS_SESSION_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drv.h"

namespace drvtest {

// The driver on its pattern backend for the length of a test, and none of
// its objects alive at the end.
class PatternBackendTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const Driver &d = driver();
};

// The same with a context (not current) and its lock.
class PatternContextTest : public PatternBackendTest {
protected:
    void SetUp() override;
    void TearDown() override;
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
};

// Surface index of dec mapped under ctx with these parameters, through the
// 64-bit entry points, as bytes (pitch x height x 3/2); empty when the map
// is refused.
std::vector<uint8_t> mapSurface(CUcontext ctx, CUvideodecoder dec, int index, const CUVIDPROCPARAMS &params,
                                unsigned height, unsigned *pitch);
// The record of a picture of one slice (the bytes from offset 0) into
// surface index of a decoder made with ci (the picture of its coded size):
// field -1 a frame, 0 top, 1 bottom; second marks a pair's second. It
// points into slice, which must outlive it.
CUVIDPICPARAMS slicePicture(const CUVIDDECODECREATEINFO &ci, int index, const std::vector<uint8_t> &slice,
                            int field = -1, bool second = false);
// Decodes that picture.
CUresult decodeSlice(CUvideodecoder dec, const CUVIDDECODECREATEINFO &ci, int index, const std::vector<uint8_t> &slice,
                     int field = -1, bool second = false);

// The fixture's bytes (tests/fixtures/<name>); empty when missing.
std::vector<uint8_t> fixture(const std::string &name);
// For each picture of the fixture in display order, its number in decode order.
std::vector<int> fixtureOrder(const std::string &name);

// An Annex B stream's pictures, cut where a slice starts a picture again
// (first_mb_in_slice 0): the slice units of each, in decode order.
struct CodedPicture {
    std::vector<std::vector<uint8_t>> slices;
};
std::vector<CodedPicture> codedPictures(const std::vector<uint8_t> &stream);

struct Session {
    struct Options {
        unsigned parserSurfaces = 12;
        unsigned decoderSurfaces = 12;
        unsigned outputSurfaces = 2;
        unsigned displayDelay = 1;
        unsigned errorThreshold = 100;  // every picture reaches the decode callback, however damaged
        int refuseDecodeAt = -1;    // decode callback number that answers 0
        bool refuseSequence = false;
        bool copyPictures = true;
        cudaVideoCodec codec = cudaVideoCodec_H264;  // HEVC: P016 surfaces for more than 8 bits
        // Changes a record (by decode callback number) before it is decoded.
        std::function<void(int, CUVIDPICPARAMS &)> changeRecord;
    };
    struct Decoded {
        CUVIDPICPARAMS params;      // pointers cleared: they do not outlive the callback
        uint64_t seed;              // of the picture's slices, by backends/pattern.h
        CUresult result;
        int displaysBefore;         // display callbacks made before this one
    };
    struct Shown {
        CUVIDPARSERDISPINFO info;
        int decodeNumber;           // the last decode callback into its surface
        unsigned pitch;
        std::vector<uint8_t> nv12;  // pitch x height x 3/2, as mapped
        CUresult mapResult;
        uint32_t decodeStatus;      // cuvidGetDecodeStatus of its surface once mapped (0 when not asked)
    };

    explicit Session(const Options &o);
    Session() : Session(Options()) {}
    ~Session();

    CUresult feed(const uint8_t *data, size_t size, unsigned long flags = 0, long long timestamp = 0);
    CUresult feed(const std::vector<uint8_t> &data, size_t chunk);  // in pieces of chunk bytes
    CUresult end();

    Options options;
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
    CUvideodecoder decoder = nullptr;
    CUvideoparser parser = nullptr;
    CUresult createResult = CUDA_SUCCESS;
    CUVIDDECODECREATEINFO createInfo{};
    std::vector<CUVIDEOFORMAT> formats;
    std::vector<Decoded> decoded;
    std::vector<Shown> shown;
    std::vector<int> surfaceOwner;  // decode number last decoded into each surface

private:
    static int CUDAAPI onSequence(void *self, CUVIDEOFORMAT *f);
    static int CUDAAPI onDecode(void *self, CUVIDPICPARAMS *p);
    static int CUDAAPI onDisplay(void *self, CUVIDPARSERDISPINFO *d);
};

// The cropped planes of an NV12 picture as planar 4:2:0 (what a software
// decoder hands out).
std::vector<uint8_t> croppedYuv420(const std::vector<uint8_t> &nv12, unsigned pitch, unsigned codedHeight,
                                   unsigned width, unsigned height);

}  // namespace drvtest

#endif
