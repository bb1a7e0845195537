// What the sample host makes of an NV12 picture: cropped planes, RGB, PNG.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "picture.h"

#if defined(QUILLON_DECODE_LIBPNG)
#include <png.h>
#include <zlib.h>
#endif

namespace {

// The sum wraps at 256: at (100, 50) it is 1350, stored as 70. One step sideways changes the value
// by 7 and one step down by 13, so a crop that is off by one column or row shows.
uint8_t lumaAt(int x, int y) { return static_cast<uint8_t>(x * 7 + y * 13); }
// Chroma positions count in half-resolution samples, not in pixels. At (0, 0) this gives 1 and vAt
// gives 255, so swapped planes show from the first sample.
uint8_t uAt(int cx, int cy) { return static_cast<uint8_t>(cx * 3 + cy * 5 + 1); }
uint8_t vAt(int cx, int cy) { return static_cast<uint8_t>(~(cx * 11 + cy * 2)); }

// An NV12 picture whose every sample says where it is; the bytes past the
// width of each row are 0xEE, which no output may contain by mistake.
std::vector<uint8_t> makeNv12(int w, int h, int pitch) {
    // The half-height chroma plane shares the luma pitch: 640x368 at pitch 768 takes 768 x 552 =
    // 423936 bytes.
    std::vector<uint8_t> b(static_cast<size_t>(pitch) * h * 3 / 2, 0xEE);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b[static_cast<size_t>(y) * pitch + x] = lumaAt(x, y);
    // Chroma starts after all coded rows, not after the displayed ones: at 768 x 368 for a picture
    // that shows 360 rows.
    uint8_t *c = b.data() + static_cast<size_t>(pitch) * h;
    for (int cy = 0; cy < h / 2; ++cy)
        for (int cx = 0; cx < w / 2; ++cx) {
            c[static_cast<size_t>(cy) * pitch + 2 * cx] = uAt(cx, cy);
            c[static_cast<size_t>(cy) * pitch + 2 * cx + 1] = vAt(cx, cy);
        }
    return b;
}

// w and h are the coded size in pixels, pitch is the bytes per row, and r is the part to keep.
struct CropCase {
    int w, h, pitch;
    picture::Rect r;
};

// Keep left and top even in new rows: the checks halve them to find the first chroma sample. Width
// and height may be odd.
const CropCase kCrops[] = {
    {640, 368, 768, {0, 0, 640, 360}},   // bottom crop of a 16-aligned picture
    {1920, 1088, 2048, {0, 0, 1920, 1080}},
    {64, 48, 64, {8, 4, 32, 20}},         // crop on all sides
    {32, 32, 64, {2, 2, 17, 13}},         // odd width and height
    {16, 16, 16, {0, 0, 16, 16}},         // nothing to crop, pitch == width
};

TEST(Picture, I420HoldsTheCroppedPlanes) {
    for (const CropCase &c : kCrops) {
        std::vector<uint8_t> src = makeNv12(c.w, c.h, c.pitch);
        picture::Nv12View v{src.data(), c.w, c.h, c.pitch};
        std::vector<uint8_t> out;
        picture::toI420(v, c.r, out);
        // Chroma rounds up so that the last odd column and row keep their colour. A 17x13 crop has
        // 9x7 samples in each chroma plane, 221 + 2 x 63 = 347 bytes in all.
        const int cw = (c.r.width + 1) / 2, ch = (c.r.height + 1) / 2;
        ASSERT_EQ(out.size(), static_cast<size_t>(c.r.width * c.r.height + 2 * cw * ch)) << c.w << "x" << c.h;
        // Mismatches are counted and checked once; an EXPECT per sample could print millions of
        // lines for one wrong 1920x1080 picture.
        int bad = 0;
        for (int y = 0; y < c.r.height; ++y)
            for (int x = 0; x < c.r.width; ++x)
                bad += out[static_cast<size_t>(y) * c.r.width + x] != lumaAt(c.r.left + x, c.r.top + y);
        // The U plane follows the luma directly and V follows U, with no padding between rows or
        // planes.
        const uint8_t *u = out.data() + c.r.width * c.r.height;
        const uint8_t *vv = u + cw * ch;
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                bad += u[y * cw + x] != uAt(c.r.left / 2 + x, c.r.top / 2 + y);
                bad += vv[y * cw + x] != vAt(c.r.left / 2 + x, c.r.top / 2 + y);
            }
        EXPECT_EQ(bad, 0) << c.w << "x" << c.h << " crop " << c.r.left << "," << c.r.top << " " << c.r.width << "x"
                          << c.r.height;
    }
}

TEST(Picture, Nv12HoldsTheCroppedPlanesTightly) {
    for (const CropCase &c : kCrops) {
        std::vector<uint8_t> src = makeNv12(c.w, c.h, c.pitch);
        picture::Nv12View v{src.data(), c.w, c.h, c.pitch};
        std::vector<uint8_t> out;
        picture::toNv12(v, c.r, out);
        const int cw = (c.r.width + 1) / 2, ch = (c.r.height + 1) / 2;
        // Stops the test on a wrong size, since the loops below index out on the strength of it.
        ASSERT_EQ(out.size(), static_cast<size_t>(c.r.width * c.r.height + 2 * cw * ch));
        int bad = 0;
        for (int y = 0; y < c.r.height; ++y)
            for (int x = 0; x < c.r.width; ++x)
                bad += out[static_cast<size_t>(y) * c.r.width + x] != lumaAt(c.r.left + x, c.r.top + y);
        // A chroma row takes 2 * cw bytes, which for an odd width is one more than a luma row: 18
        // against 17.
        const uint8_t *uv = out.data() + c.r.width * c.r.height;
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                bad += uv[y * 2 * cw + 2 * x] != uAt(c.r.left / 2 + x, c.r.top / 2 + y);
                bad += uv[y * 2 * cw + 2 * x + 1] != vAt(c.r.left / 2 + x, c.r.top / 2 + y);
            }
        EXPECT_EQ(bad, 0) << c.w << "x" << c.h;
    }
}

TEST(Picture, CropIsClippedToThePicture) {
    // Odd offsets round down, 3 to 2 and 5 to 4, and the size stays 100x100. An offset past the
    // picture's edge goes back to 0 and keeps its size as well.
    struct {
        picture::Rect want;
        int w, h;
        picture::Rect got;
    } cases[] = {
        {{0, 0, 640, 360}, 640, 368, {0, 0, 640, 360}},
        {{0, 0, 1920, 1080}, 1920, 1080, {0, 0, 1920, 1080}},
        {{0, 0, 1920, 1088}, 1920, 1080, {0, 0, 1920, 1080}},  // picture smaller than the crop
        {{0, 0, 0, 0}, 320, 240, {0, 0, 320, 240}},            // no crop known: all of it
        {{3, 5, 100, 100}, 320, 240, {2, 4, 100, 100}},        // chroma needs even offsets
        {{400, 0, 100, 100}, 320, 240, {0, 0, 100, 100}},      // offset outside
    };
    for (const auto &c : cases) {
        picture::Rect r = picture::clipCrop(c.want, c.w, c.h);
        EXPECT_EQ(r.left, c.got.left);
        EXPECT_EQ(r.top, c.got.top);
        EXPECT_EQ(r.width, c.got.width);
        EXPECT_EQ(r.height, c.got.height);
    }
}

// The grey, black and white rows have both chroma values at 128, so no colour difference is added
// and only the range matters: 16 is black in studio range, 0 in full range. The coloured rows are
// the ones that tell the two matrices apart.
TEST(Picture, RgbOfReferenceColours) {
    // Colour-bar values of BT.601 and BT.709 in studio range, and the
    // extremes of full range.
    struct {
        const char *name;
        uint8_t y, u, v;
        picture::Matrix m;
        bool full;
        int r, g, b;
    } cases[] = {
        {"black", 16, 128, 128, picture::Matrix::Bt601, false, 0, 0, 0},
        {"white", 235, 128, 128, picture::Matrix::Bt601, false, 255, 255, 255},
        {"601 red", 81, 90, 240, picture::Matrix::Bt601, false, 255, 0, 0},
        {"601 green", 145, 54, 34, picture::Matrix::Bt601, false, 0, 255, 0},
        {"601 blue", 41, 240, 110, picture::Matrix::Bt601, false, 0, 0, 255},
        {"709 red", 63, 102, 240, picture::Matrix::Bt709, false, 255, 0, 0},
        {"709 green", 173, 42, 26, picture::Matrix::Bt709, false, 0, 255, 0},
        {"709 blue", 32, 240, 118, picture::Matrix::Bt709, false, 0, 0, 255},
        {"full black", 0, 128, 128, picture::Matrix::Bt601, true, 0, 0, 0},
        {"full white", 255, 128, 128, picture::Matrix::Bt709, true, 255, 255, 255},
        {"full grey", 128, 128, 128, picture::Matrix::Bt601, true, 128, 128, 128},
    };
    for (const auto &c : cases) {
        // Four luma samples and a single U, V pair, which all four pixels share.
        std::vector<uint8_t> nv12 = {c.y, c.y, c.y, c.y, c.u, c.v};  // 2x2
        picture::Nv12View v{nv12.data(), 2, 2, 2};
        std::vector<uint8_t> rgb;
        picture::toRgb(v, {0, 0, 2, 2}, c.m, c.full, rgb);
        ASSERT_EQ(rgb.size(), 12u);
        for (int px = 0; px < 4; ++px) {
            // The inputs are rounded to 8 bits, so exact primaries cannot be expected. For "601
            // red" the red value is about 1.164 x (81 - 16) + 1.596 x (240 - 128) = 254.4.
            EXPECT_NEAR(rgb[3 * px], c.r, 2) << c.name;
            EXPECT_NEAR(rgb[3 * px + 1], c.g, 2) << c.name;
            EXPECT_NEAR(rgb[3 * px + 2], c.b, 2) << c.name;
        }
    }
    // Codes 1 and 6 decide by themselves, even against the height: 1 gives Bt709 at 360 rows. Code
    // 2 leaves the choice to the height, with 1080 rows giving Bt709 and 576 giving Bt601.
    EXPECT_EQ(picture::matrixFor(1, 360), picture::Matrix::Bt709);
    EXPECT_EQ(picture::matrixFor(6, 1080), picture::Matrix::Bt601);
    EXPECT_EQ(picture::matrixFor(2, 1080), picture::Matrix::Bt709);
    EXPECT_EQ(picture::matrixFor(2, 576), picture::Matrix::Bt601);
}

TEST(Png, ChecksumsMatchTheirCheckValues) {
    const char *nine = "123456789";
    EXPECT_EQ(picture::crc32(0, reinterpret_cast<const uint8_t *>(nine), 9), 0xCBF43926u);
    // Continued over two pieces gives the same as at once.
    uint32_t part = picture::crc32(0, reinterpret_cast<const uint8_t *>(nine), 4);
    // The first result goes in as the starting value, so a chunk's type and data can be summed in
    // separate calls.
    EXPECT_EQ(picture::crc32(part, reinterpret_cast<const uint8_t *>(nine) + 4, 5), 0xCBF43926u);
    const char *wiki = "Wikipedia";
    // Adler-32 starts from 1, where the CRC calls above start from 0.
    EXPECT_EQ(picture::adler32(1, reinterpret_cast<const uint8_t *>(wiki), 9), 0x11E60398u);
}

// PNG stores its numbers high byte first: 00 00 00 0D is 13. The casts come before the shifts
// because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Bit by bit, as the PNG standard defines it, apart from the table the writer uses.
uint32_t slowCrc(const uint8_t *d, size_t n) {
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        c ^= d[i];
        // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied only for a 1 bit, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

std::vector<uint8_t> testImage(int w, int h) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    // Without the i / 7 term the bytes would repeat every 256; with it, data shifted by a whole
    // period still differs.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 31 + i / 7);
    return rgb;
}

TEST(Png, StoredPngIsWellFormedAndHoldsTheScanlines) {
    // 200 x 120 x 3 + rows: more than one 65535-byte stored block.
    for (auto wh : {std::make_pair(1, 1), std::make_pair(3, 2), std::make_pair(200, 120)}) {
        const int w = wh.first, h = wh.second;
        std::vector<uint8_t> rgb = testImage(w, h);
        std::vector<uint8_t> png = picture::encodePngStored(rgb.data(), w, h);
        const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        ASSERT_GT(png.size(), 8u);
        ASSERT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 8), std::vector<uint8_t>(sig, sig + 8));
        std::vector<std::string> types;
        std::vector<uint8_t> idat, ihdr;
        size_t pos = 8;
        // A chunk has 12 bytes around its data: length, type and CRC, 4 each. IEND carries no data
        // and is exactly that long.
        while (pos + 12 <= png.size()) {
            uint32_t len = be32(&png[pos]);
            // Checked before the CRC is read, as a wrong length would send the reads below past
            // the end of the vector.
            ASSERT_LE(pos + 12 + len, png.size());
            std::string type(png.begin() + static_cast<long>(pos) + 4, png.begin() + static_cast<long>(pos) + 8);
            // The CRC covers the type and the data but not the length field, hence 4 + len bytes
            // from pos + 4.
            EXPECT_EQ(be32(&png[pos + 8 + len]), slowCrc(&png[pos + 4], 4 + len)) << type;
            types.push_back(type);
            std::vector<uint8_t> &dst = type == "IDAT" ? idat : ihdr;
            if (type == "IDAT" || type == "IHDR")
                dst.insert(dst.end(), png.begin() + static_cast<long>(pos) + 8,
                           png.begin() + static_cast<long>(pos) + 8 + len);
            pos += 12 + len;
        }
        EXPECT_EQ(pos, png.size());
        // One IDAT is expected even for the largest image: its stored blocks split inside the zlib
        // stream, not into more chunks.
        EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        ASSERT_EQ(ihdr.size(), 13u);
        EXPECT_EQ(be32(&ihdr[0]), uint32_t(w));
        EXPECT_EQ(be32(&ihdr[4]), uint32_t(h));
        // Bit depth 8 and, in the next byte, colour type 2, which is RGB without a palette or
        // alpha.
        EXPECT_EQ(ihdr[8], 8);
        EXPECT_EQ(ihdr[9], 2);

        // Unpack the stored blocks by hand.
        ASSERT_GE(idat.size(), 2u + 5 + 4);
        // The two header bytes read as one big-endian number must divide by 31: 0x7801 is 30721 =
        // 31 x 991.
        EXPECT_EQ((idat[0] * 256 + idat[1]) % 31, 0) << "zlib header check";
        std::vector<uint8_t> raw;
        size_t p = 2;
        bool last = false;
        while (!last) {
            ASSERT_LE(p + 5, idat.size());
            // Bit 0 marks the final block. The two bits above it are 0 for a stored block, and the
            // rest is padding up to the byte boundary.
            last = idat[p] & 1;
            EXPECT_EQ(idat[p] >> 1, 0) << "stored block";
            // Deflate writes the block length low byte first, unlike PNG's own fields, and follows
            // it with its complement.
            unsigned n = idat[p + 1] | (idat[p + 2] << 8);
            unsigned nn = idat[p + 3] | (idat[p + 4] << 8);
            EXPECT_EQ(n ^ 0xffffu, nn);
            ASSERT_LE(p + 5 + n, idat.size());
            raw.insert(raw.end(), idat.begin() + static_cast<long>(p) + 5, idat.begin() + static_cast<long>(p + 5 + n));
            p += 5 + n;
        }
        // Only the 4 bytes of the Adler-32 may remain after the final block.
        EXPECT_EQ(p + 4, idat.size());
        // Each row has a filter byte in front: 120 x (200 x 3 + 1) = 72120 bytes for the largest
        // image, which needs two blocks.
        ASSERT_EQ(raw.size(), static_cast<size_t>(h) * (w * 3 + 1));
        for (int y = 0; y < h; ++y) {
            EXPECT_EQ(raw[static_cast<size_t>(y) * (w * 3 + 1)], 0) << "filter type of row " << y;
            EXPECT_TRUE(std::equal(rgb.begin() + static_cast<long>(y) * w * 3, rgb.begin() + static_cast<long>(y + 1) * w * 3,
                                   raw.begin() + static_cast<long>(y) * (w * 3 + 1) + 1))
                << "row " << y;
        }
#if defined(QUILLON_DECODE_LIBPNG)
        // This is zlib's adler32, not the one in picture, so the stored checksum is compared with
        // a separate implementation.
        uLong a = adler32(1L, raw.data(), static_cast<uInt>(raw.size()));
        EXPECT_EQ(be32(&idat[idat.size() - 4]), uint32_t(a));
#endif
    }
}

#if defined(QUILLON_DECODE_LIBPNG)
// Returns an empty vector when libpng refuses the file. If the header cannot be read, w and h keep
// the caller's values.
std::vector<uint8_t> readPng(const std::vector<uint8_t> &bytes, int &w, int &h) {
    png_image img;
    // libpng's simplified API needs the struct zeroed and its version set before the first call.
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    std::vector<uint8_t> rgb;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return rgb;
    // Set between the two read calls: it asks libpng for RGB output, and PNG_IMAGE_SIZE on the
    // next line depends on it.
    img.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(img));
    // A row stride of 0 means rows packed without gaps, which matches the layout of testImage.
    if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr)) rgb.clear();
    w = static_cast<int>(img.width);
    h = static_cast<int>(img.height);
    return rgb;
}

// libpng reads back both the stored writer's files and writePng's.
TEST(Png, LibpngReadsBackWhatWasWritten) {
    // A row takes 97 x 3 = 291 bytes, not a multiple of 4, so rows padded to a 4-byte boundary
    // would show as a difference.
    const int w = 97, h = 61;
    std::vector<uint8_t> rgb = testImage(w, h);
    int rw = 0, rh = 0;
    EXPECT_EQ(readPng(picture::encodePngStored(rgb.data(), w, h), rw, rh), rgb);
    EXPECT_EQ(rw, w);
    EXPECT_EQ(rh, h);

    const std::string path = "picture_test_out.png";
    std::string why;
    ASSERT_TRUE(picture::writePng(path, rgb.data(), w, h, why)) << why;
    // Binary mode matters on Windows: text mode would change line ends and could stop at the 0x1A
    // in the PNG signature.
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> file;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) file.insert(file.end(), buf, buf + n);
    fclose(f);
    // Removed before the comparison, so the file goes even when the check fails.
    remove(path.c_str());
    EXPECT_EQ(readPng(file, rw, rh), rgb);
}
#endif

// The writer has to report the failure with a reason and must not create the folder to make the
// write succeed.
TEST(Png, WriteToMissingFolderFails) {
    std::vector<uint8_t> rgb = testImage(2, 2);
    std::string why;
    EXPECT_FALSE(picture::writePng("no-such-folder/x.png", rgb.data(), 2, 2, why));
    EXPECT_FALSE(why.empty());
}

}  // namespace
