/*
 * Cuts a rectangle out of a pitched NV12 surface, repacks it as planar 4:2:0, tight NV12 or RGB
 * bytes, and stores RGB as a PNG. The three converters check no bounds, so a rectangle goes
 * through clipCrop first, which also gives the even left and top their chroma addressing relies
 * on. matrixFor picks the matrix that toRgb takes, and the RGB bytes then go to writePng, which
 * hands rows to libpng or writes the result of encodePngStored in one piece.
 */
#include "picture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(QUILLON_DECODE_LIBPNG)
#include <png.h>
#endif

namespace picture {

Rect clipCrop(const Rect &want, int pictureWidth, int pictureHeight) {
    Rect r = want;
    // An empty or negative size means no crop: the whole picture is taken.
    if (r.width <= 0 || r.height <= 0) {
        r.left = r.top = 0;
        r.width = pictureWidth;
        r.height = pictureHeight;
    }
    // Rounding comes before the range checks and moves only the origin: left 7 with width 100
    // becomes columns 6 to 105. A negative value stays negative and is caught below.
    r.left &= ~1;
    r.top &= ~1;
    if (r.left < 0 || r.left >= pictureWidth) r.left = 0;
    if (r.top < 0 || r.top >= pictureHeight) r.top = 0;
    // Uses the corrected left: in a picture 1920 wide, left 1900 and width 100 give width 20.
    if (r.left + r.width > pictureWidth) r.width = pictureWidth - r.left;
    if (r.top + r.height > pictureHeight) r.height = pictureHeight - r.top;
    return r;
}

void toI420(const Nv12View &src, const Rect &r, std::vector<uint8_t> &out) {
    // Odd sizes round up so the last column and row keep their chroma: 5 x 3 gives 3 x 2 samples a
    // plane, 15 + 2 * 6 = 27 bytes in all.
    const int cw = (r.width + 1) / 2, ch = (r.height + 1) / 2;
    out.resize(static_cast<size_t>(r.width) * r.height + 2 * static_cast<size_t>(cw) * ch);
    uint8_t *y = out.data();
    for (int row = 0; row < r.height; ++row) {
        memcpy(y + static_cast<size_t>(row) * r.width,
               src.data + static_cast<size_t>(r.top + row) * src.pitch + r.left, static_cast<size_t>(r.width));
    }
    uint8_t *u = y + static_cast<size_t>(r.width) * r.height;
    uint8_t *v = u + static_cast<size_t>(cw) * ch;
    // Chroma starts after all src.height luma rows of the surface, not after the rows of the crop.
    const uint8_t *chroma = src.data + static_cast<size_t>(src.height) * src.pitch;
    for (int row = 0; row < ch; ++row) {
        // The row is halved but left is not: a U,V pair takes two bytes and spans two pixels, so
        // an even pixel column is also the byte offset of its pair. An odd left would start on a V
        // and swap the planes.
        const uint8_t *s = chroma + static_cast<size_t>(r.top / 2 + row) * src.pitch + r.left;
        for (int x = 0; x < cw; ++x) {
            u[static_cast<size_t>(row) * cw + x] = s[2 * x];
            v[static_cast<size_t>(row) * cw + x] = s[2 * x + 1];
        }
    }
}

void toNv12(const Nv12View &src, const Rect &r, std::vector<uint8_t> &out) {
    const int cw = (r.width + 1) / 2, ch = (r.height + 1) / 2;
    // With an odd width a chroma row is one byte longer than a luma row: width 5 gives 6 bytes.
    const size_t crow = 2 * static_cast<size_t>(cw);
    out.resize(static_cast<size_t>(r.width) * r.height + crow * ch);
    for (int row = 0; row < r.height; ++row) {
        memcpy(out.data() + static_cast<size_t>(row) * r.width,
               src.data + static_cast<size_t>(r.top + row) * src.pitch + r.left, static_cast<size_t>(r.width));
    }
    uint8_t *c = out.data() + static_cast<size_t>(r.width) * r.height;
    const uint8_t *chroma = src.data + static_cast<size_t>(src.height) * src.pitch;
    for (int row = 0; row < ch; ++row) {
        memcpy(c + row * crow, chroma + static_cast<size_t>(r.top / 2 + row) * src.pitch + r.left, crow);
    }
}

Matrix matrixFor(int matrixCoefficients, int height) {
    switch (matrixCoefficients) {
    case 1: return Matrix::Bt709;
    case 5: case 6: return Matrix::Bt601;
    // Any other code goes by height: 2 gives Bt709 at 1080 rows and Bt601 at 576.
    default: return height >= 720 ? Matrix::Bt709 : Matrix::Bt601;
    }
}

namespace {

uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

void toRgb(const Nv12View &src, const Rect &r, Matrix m, bool fullRange, std::vector<uint8_t> &out) {
    // Fixed point, 16 fractional bits. Limited range scales luma by 255/219
    // and chroma by 255/224 around their offsets.
    const double kr = m == Matrix::Bt709 ? 0.2126 : 0.299;
    const double kb = m == Matrix::Bt709 ? 0.0722 : 0.114;
    const double kg = 1.0 - kr - kb;
    const double ys = fullRange ? 1.0 : 255.0 / 219.0;
    const double cs = fullRange ? 1.0 : 255.0 / 224.0;
    const int yOff = fullRange ? 0 : 16;
    // Limited range gives 76309, so luma 235 becomes (219 * 76309 + 32768) >> 16 = 255 and luma 16
    // becomes 0. The sums below stay far inside a 32-bit int.
    const int cy = static_cast<int>(ys * 65536 + 0.5);
    const int crv = static_cast<int>(2 * (1 - kr) * cs * 65536 + 0.5);
    const int cbu = static_cast<int>(2 * (1 - kb) * cs * 65536 + 0.5);
    // The green weights follow from solving Y = kr*R + kg*G + kb*B for G. They are kept positive
    // and subtracted in the pixel loop.
    const int cgu = static_cast<int>(2 * (1 - kb) * kb / kg * cs * 65536 + 0.5);
    const int cgv = static_cast<int>(2 * (1 - kr) * kr / kg * cs * 65536 + 0.5);
    out.resize(static_cast<size_t>(r.width) * r.height * 3);
    const uint8_t *chroma = src.data + static_cast<size_t>(src.height) * src.pitch;
    for (int row = 0; row < r.height; ++row) {
        const uint8_t *ys_ = src.data + static_cast<size_t>(r.top + row) * src.pitch + r.left;
        // Two luma rows share one chroma row, and x & ~1 below makes two pixels share a pair:
        // pixels 4 and 5 both read bytes 4 and 5. Chroma is repeated, not interpolated.
        const uint8_t *cs_ = chroma + static_cast<size_t>((r.top + row) / 2) * src.pitch + r.left;
        uint8_t *o = out.data() + static_cast<size_t>(row) * r.width * 3;
        for (int x = 0; x < r.width; ++x) {
            int yv = (ys_[x] - yOff) * cy;
            int u = cs_[x & ~1] - 128;
            int v = cs_[(x & ~1) + 1] - 128;
            // 32768 is one half in this fixed point, so the shift rounds to nearest. Strong
            // colours can land below 0 or above 255, hence the clamp before narrowing.
            o[3 * x] = clamp8((yv + crv * v + 32768) >> 16);
            o[3 * x + 1] = clamp8((yv - cgu * u - cgv * v + 32768) >> 16);
            o[3 * x + 2] = clamp8((yv + cbu * u + 32768) >> 16);
        }
    }
}

// Start with 0 and pass the previous result to continue. The inversions on entry and exit cancel
// between calls, so data fed in pieces gives the same value as in one call.
uint32_t crc32(uint32_t crc, const uint8_t *data, size_t size) {
    struct Table {
        uint32_t t[256];
        Table() {
            for (uint32_t n = 0; n < 256; ++n) {
                uint32_t c = n;
                for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                t[n] = c;
            }
        }
    };
    static const Table tab;  // built once, thread-safely
    const uint32_t *table = tab.t;
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// A fresh checksum starts from 1, not 0: the single byte 97 then gives a = 98, b = 98, or
// 0x00620062. Reducing at each byte keeps both sums from overflowing.
uint32_t adler32(uint32_t adler, const uint8_t *data, size_t size) {
    uint32_t a = adler & 0xffff, b = adler >> 16;
    for (size_t i = 0; i < size; ++i) {
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

namespace {

// Most significant byte first, the order PNG fields and the zlib trailer use.
void put32(std::vector<uint8_t> &o, uint32_t v) {
    o.push_back(static_cast<uint8_t>(v >> 24));
    o.push_back(static_cast<uint8_t>(v >> 16));
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v));
}

void chunk(std::vector<uint8_t> &png, const char *type, const std::vector<uint8_t> &body) {
    put32(png, static_cast<uint32_t>(body.size()));
    // Kept as an offset because the inserts may reallocate the vector. The CRC covers type and
    // body but not the length, while the length counts the body alone.
    size_t typeAt = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), body.begin(), body.end());
    put32(png, crc32(0, png.data() + typeAt, 4 + body.size()));
}

}  // namespace

std::vector<uint8_t> encodePngStored(const uint8_t *rgb, int width, int height) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> png(kSignature, kSignature + 8);

    std::vector<uint8_t> ihdr;
    put32(ihdr, static_cast<uint32_t>(width));
    put32(ihdr, static_cast<uint32_t>(height));
    ihdr.push_back(8);  // bit depth
    ihdr.push_back(2);  // colour type: RGB
    ihdr.push_back(0);  // deflate
    ihdr.push_back(0);  // adaptive filtering
    ihdr.push_back(0);  // no interlace
    chunk(png, "IHDR", ihdr);

    // Scanlines with filter type 0, then zlib: header, stored blocks of at
    // most 65535 bytes, Adler-32 of the uncompressed bytes.
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    std::vector<uint8_t> raw;
    raw.reserve((rowBytes + 1) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), rgb + y * rowBytes, rgb + (y + 1) * rowBytes);
    }
    std::vector<uint8_t> z;
    // Five bytes of header per full block; the 16 covers the last block's header, the two zlib
    // bytes and the checksum.
    z.reserve(raw.size() + raw.size() / 65535 * 5 + 16);
    z.push_back(0x78);
    z.push_back(0x01);
    size_t pos = 0;
    // Runs at least once, so even empty data gets the final block a deflate stream must have. A
    // 1920 x 1080 picture is 6221880 raw bytes and takes 95 blocks.
    do {
        size_t n = raw.size() - pos;
        if (n > 65535) n = 65535;
        bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        // Length, then its complement, low byte first, unlike the big-endian fields around them.
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
        pos += n;
    } while (pos < raw.size());
    put32(z, adler32(1, raw.data(), raw.size()));
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

bool writePng(const std::string &path, const uint8_t *rgb, int width, int height, std::string &why) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        why = strerror(errno);
        return false;
    }
#if defined(QUILLON_DECODE_LIBPNG)
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this setjmp, so a failure in any later png_ call
    // ends in this one cleanup. The tests before it keep png_jmpbuf from being reached with a null
    // png.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        why = "libpng failed";
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 6);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        png_write_row(png, const_cast<png_bytep>(rgb + static_cast<size_t>(y) * width * 3));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Forces buffered bytes out so that a full disk shows up here, while errno still tells why.
    bool ok = fflush(f) == 0;
#else
    std::vector<uint8_t> bytes = encodePngStored(rgb, width, height);
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
#endif
    if (!ok) why = strerror(errno);
    // The file is closed on either outcome, but a close error is reported only if nothing failed
    // earlier, so the first reason survives. A failed write leaves the partial file in place.
    if (fclose(f) != 0 && ok) {
        why = strerror(errno);
        ok = false;
    }
    return ok;
}

}  // namespace picture
