// What the sample host does with a decoded NV12 picture: crop it to the
// visible rectangle, turn it into planar 4:2:0 (Y4M) or RGB, and write PNG.
#ifndef QUILLON_DECODE_PICTURE_H
#define QUILLON_DECODE_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace picture {

// An NV12 picture as Quillon hands it out: `height` rows of `pitch` bytes of
// luma, then height / 2 rows of interleaved U and V.
struct Nv12View {
    const uint8_t *data = nullptr;
    int width = 0;
    int height = 0;
    int pitch = 0;
};

struct Rect {
    int left = 0, top = 0, width = 0, height = 0;
};

// Clips the visible rectangle to the picture; chroma needs even left and top.
Rect clipCrop(const Rect &want, int pictureWidth, int pictureHeight);

// Planar Y, U, V of the rectangle (U and V of (w+1)/2 x (h+1)/2 samples).
void toI420(const Nv12View &src, const Rect &r, std::vector<uint8_t> &out);
// Tight NV12 of the rectangle: w x h luma, then (h+1)/2 rows of 2*((w+1)/2) bytes.
void toNv12(const Nv12View &src, const Rect &r, std::vector<uint8_t> &out);

enum class Matrix { Bt601, Bt709 };
// Matrix of the stream's VUI matrix_coefficients, else by picture height.
Matrix matrixFor(int matrixCoefficients, int height);
// RGB, 3 bytes a pixel, of the rectangle.
void toRgb(const Nv12View &src, const Rect &r, Matrix m, bool fullRange, std::vector<uint8_t> &out);

// CRC-32 of PNG and zlib (polynomial 0xEDB88320), continued from crc.
uint32_t crc32(uint32_t crc, const uint8_t *data, size_t size);
uint32_t adler32(uint32_t adler, const uint8_t *data, size_t size);

// An 8-bit RGB PNG whose image data is zlib in stored (uncompressed) blocks:
// needs nothing beyond this file.
std::vector<uint8_t> encodePngStored(const uint8_t *rgb, int width, int height);

// Writes an RGB picture as PNG (compressed with libpng where the build has
// it, stored blocks otherwise). False, with errno-style reason, on failure.
bool writePng(const std::string &path, const uint8_t *rgb, int width, int height, std::string &why);

}  // namespace picture

#endif
