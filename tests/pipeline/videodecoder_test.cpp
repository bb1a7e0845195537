// The decoder and parser wrappers without a driver: what they hand the driver
// and what they report when the driver is not there.
#include "videodecoder.h"
#include "videoparser.h"
#include "framequeue.h"
#include "quillon.h"
#include "h264sps.h"

#include "assert_capture.h"
#include "nalwriter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <atomic>
#include <functional>

namespace {

// The rest of the record stays zero: an empty display area, which the decoder takes as no
// cropping, and zero in the bytes that later tests write by offset for bit depth and surface
// count. A test that needs any of these sets it on the returned copy.
CUVIDEOFORMAT format(unsigned int width, unsigned int height, cudaVideoCodec codec = cudaVideoCodec_H264,
                     cudaVideoChromaFormat chroma = cudaVideoChromaFormat_420) {
    CUVIDEOFORMAT f = {};
    f.codec = codec;
    f.coded_width = width;
    f.coded_height = height;
    f.chroma_format = chroma;
    return f;
}

// The count is 2^24 pixels divided by the coded picture's pixels, rounded down and held between 6
// and 20. 1280x720 gives 16777216 / 921600 = 18; 720x576 would give 40 and is cut to 20; 3840x2160
// would give 2 and is raised to 6.
TEST(VideoDecoder, SurfaceCountBySize) {
    struct {
        unsigned int width, height;
        unsigned long surfaces;
    } cases[] = {{720, 576, 20},  {352, 288, 20},  {1280, 720, 18}, {1920, 1080, 8},
                 {1920, 1088, 8}, {2048, 1088, 7}, {3840, 2160, 6}, {4096, 2304, 6}};
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
    for (auto &c : cases) {
        AssertCapture asserts;
        // The constructor prints a line about its creation flags. Google Test allows one stdout
        // capture at a time, so each is ended before the next decoder is built.
        testing::internal::CaptureStdout();
        VideoDecoder d(format(c.width, c.height), ctx, cudaVideoCreate_PreferCUVID, lock);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.surfaces, d.decodeSurfaceCount()) << c.width << "x" << c.height;
        EXPECT_EQ(c.surfaces, VideoDecoder::surfaceCountFor(c.width, c.height));
        // The surfaces together never exceed 2^24 pixels unless at the floor.
        if (c.surfaces > 6) {
            EXPECT_LE(c.surfaces * c.width * c.height, 0x1000000ul);
        }
        // Below the ceiling the count is also the largest that fits: at 1280x720, 19 surfaces
        // would take 17510400 pixels, past 2^24. Sizes at the floor of 6 pass as well, since seven
        // of their surfaces are further over still.
        if (c.surfaces < 20) {
            EXPECT_GT((c.surfaces + 1) * c.width * c.height, 0x1000000ul);
        }
    }
}

// Each flags value is matched whole, not bit by bit: 3 is 1 and 2 together and still prints as
// unknown. An unknown value changes only the text; it reaches the creation record like the others.
TEST(VideoDecoder, CreateRecordAndFlagsLine) {
    struct {
        int flags;
        const char *text;
    } cases[] = {{0, "Default (VP)\n"},     {1, "Use CUDA decoder\n"},  {2, "Use DXVA decoder\n"},
                 {3, "Unknown value\n"},    {4, "Use CUVID decoder\n"}, {5, "Unknown value\n"},
                 {-1, "Unknown value\n"}};
    CUcontext ctx = nullptr;
    // A recognisable non-null value, so that the check of vidLock proves the caller's lock was
    // copied into the record. It points at no object, so nothing may be read through it.
    CUvideoctxlock lock = reinterpret_cast<CUvideoctxlock>(0x1234);
    for (auto &c : cases) {
        AssertCapture asserts;
        testing::internal::CaptureStdout();
        VideoDecoder d(format(1280, 720), ctx, (cudaVideoCreateFlags)c.flags, lock);
        std::string out = testing::internal::GetCapturedStdout();
        // The text in the table already ends in a newline and one more follows, so the line is
        // printed with an empty line after it.
        EXPECT_EQ("> VideoDecoder::cudaVideoCreateFlags = <" + std::to_string(c.flags) + ">" + c.text + "\n", out);
        const CUVIDDECODECREATEINFO &ci = d.createInfo();
        EXPECT_EQ(1280ul, ci.ulWidth);
        EXPECT_EQ(720ul, ci.ulHeight);
        EXPECT_EQ(cudaVideoCodec_H264, ci.CodecType);
        EXPECT_EQ(cudaVideoChromaFormat_420, ci.ChromaFormat);
        // Going through unsigned int first makes -1 into 4294967295. A direct cast would
        // sign-extend it to 64 bits where long is that wide, and the comparison would fail.
        EXPECT_EQ((unsigned long)(unsigned int)c.flags, ci.ulCreationFlags);
        EXPECT_EQ(cudaVideoSurfaceFormat_NV12, ci.OutputFormat);
        EXPECT_EQ(cudaVideoDeinterlaceMode_Adaptive, ci.DeinterlaceMode);
        EXPECT_EQ(1280ul, ci.ulTargetWidth);
        EXPECT_EQ(720ul, ci.ulTargetHeight);
        EXPECT_EQ(1ul, ci.ulNumOutputSurfaces);
        EXPECT_EQ(lock, ci.vidLock);
        // The format had no display area, so the record keeps zero rectangles, and the target size
        // above comes from the coded size.
        EXPECT_EQ(0, ci.display_area.right);
        EXPECT_EQ(0, ci.target_rect.bottom);
        for (unsigned long r : ci.Reserved1) EXPECT_EQ(0ul, r);
        for (unsigned long r : ci.Reserved2) EXPECT_EQ(0ul, r);
        // Without a driver the creation fails, is reported, and leaves no handle.
        EXPECT_TRUE(asserts.saw("CUDA_SUCCESS == oResult"));
        EXPECT_EQ(nullptr, d.handle());
    }
}

// The assertions are recognised by the exact text of their conditions, so rewording or reordering
// a condition in the decoder or parser means changing the string here too.
TEST(VideoDecoder, UnacceptedCodecAndChromaAreReportedWithTheirTexts) {
    const std::string codecText =
        "cudaVideoCodec_MPEG1 == rVideoFormat.codec || cudaVideoCodec_MPEG2 == rVideoFormat.codec || "
        "cudaVideoCodec_MPEG4 == rVideoFormat.codec || cudaVideoCodec_VC1 == rVideoFormat.codec || "
        "cudaVideoCodec_H264 == rVideoFormat.codec || cudaVideoCodec_JPEG == rVideoFormat.codec || "
        "cudaVideoCodec_H264_SVC == rVideoFormat.codec || cudaVideoCodec_H264_MVC == rVideoFormat.codec || "
        "cudaVideoCodec_HEVC == rVideoFormat.codec || cudaVideoCodec_YUV420 == rVideoFormat.codec || "
        "cudaVideoCodec_YV12 == rVideoFormat.codec || cudaVideoCodec_NV12 == rVideoFormat.codec || "
        "cudaVideoCodec_YUYV == rVideoFormat.codec || cudaVideoCodec_UYVY == rVideoFormat.codec";
    const std::string chromaText =
        "cudaVideoChromaFormat_Monochrome == rVideoFormat.chroma_format || "
        "cudaVideoChromaFormat_420 == rVideoFormat.chroma_format || "
        "cudaVideoChromaFormat_422 == rVideoFormat.chroma_format || "
        "cudaVideoChromaFormat_444 == rVideoFormat.chroma_format";
    // The codec and chroma checks are independent: a row can fail either one alone, and the last
    // row fails both and must report both.
    struct {
        int codec, chroma;
        bool codecBad, chromaBad;
    } cases[] = {{4, 1, false, false}, {9, 1, true, false}, {0x4E563132, 3, false, false},
                 {4, 4, false, true},  {0x12345678, 7, true, true}};
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
    for (auto &c : cases) {
        AssertCapture asserts;
        testing::internal::CaptureStdout();
        VideoDecoder d(format(352, 288, (cudaVideoCodec)c.codec, (cudaVideoChromaFormat)c.chroma), ctx,
                       cudaVideoCreate_PreferCUVID, lock);
        testing::internal::GetCapturedStdout();
        // Compared with the expected flag instead of just expecting a report, so an accepted value
        // that is reported fails the test as well.
        EXPECT_EQ(c.codecBad, asserts.saw(codecText)) << c.codec;
        EXPECT_EQ(c.chromaBad, asserts.saw(chromaText)) << c.chroma;
        // Creation is still attempted with the values given.
        EXPECT_EQ((cudaVideoCodec)c.codec, d.codec());
    }
}

TEST(VideoParser, CreateRecordAndNullChecks) {
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
    testing::internal::CaptureStdout();
    // Its size decides the parser's surface count below: 1920x1080 gives 8, which the parser takes
    // from the decoder it is handed.
    VideoDecoder decoder(format(1920, 1080), ctx, cudaVideoCreate_PreferCUVID, lock);
    testing::internal::GetCapturedStdout();
    FrameQueue queue;
    {
        AssertCapture asserts;
        VideoParser parser(&decoder, &queue, &ctx);
        const CUVIDPARSERPARAMS &p = parser.createParams();
        EXPECT_EQ(cudaVideoCodec_H264, p.CodecType);
        EXPECT_EQ(8u, p.ulMaxNumDecodeSurfaces);
        EXPECT_EQ(0u, p.ulClockRate);
        EXPECT_EQ(0u, p.ulErrorThreshold);
        EXPECT_EQ(1u, p.ulMaxDisplayDelay);
        // The callbacks are static and receive this pointer as their first argument; it is how a
        // call from the driver finds its parser object. The parser must therefore stay at one
        // address while the driver can call it.
        EXPECT_EQ(&parser, p.pUserData);
        EXPECT_TRUE(p.pfnSequenceCallback == &VideoParser::onSequence);
        EXPECT_TRUE(p.pfnDecodePicture == &VideoParser::onDecodePicture);
        EXPECT_TRUE(p.pfnDisplayPicture == &VideoParser::onDisplayPicture);
        EXPECT_EQ(nullptr, p.pExtVideoInfo);
        for (void *r : p.pvReserved2) EXPECT_EQ(nullptr, r);
        EXPECT_FALSE(asserts.saw("0 != pFrameQueue"));
        EXPECT_FALSE(asserts.saw("0 != pVideoDecoder"));
        EXPECT_TRUE(asserts.saw("CUDA_SUCCESS == oResult"));
        EXPECT_EQ(nullptr, parser.parserHandle());
    }
    {
        AssertCapture asserts;
        // Both missing partners are reported and construction still completes, which is why the
        // callbacks have to cope with null members.
        VideoParser parser(nullptr, nullptr, &ctx);
        EXPECT_TRUE(asserts.saw("0 != pFrameQueue"));
        EXPECT_TRUE(asserts.saw("0 != pVideoDecoder"));
        // The callbacks of a parser without its partners do nothing harmful.
        CUVIDPICPARAMS pic = {};
        CUVIDPARSERDISPINFO disp = {};
        // The two callbacks answer differently without partners: decoding reports failure with 0,
        // while display returns 1 although there is no queue to put the picture in.
        EXPECT_EQ(0, VideoParser::onDecodePicture(&parser, &pic));
        EXPECT_EQ(1, VideoParser::onDisplayPicture(&parser, &disp));
    }
}

// Calls the callbacks directly, as the driver would, and follows one surface through the queue:
// display marks it in use, a decode into it blocks, and either its release or the end of decoding
// lets that decode return, with 1 or 0 respectively.
TEST(VideoParser, Callbacks) {
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
    testing::internal::CaptureStdout();
    VideoDecoder decoder(format(352, 288), ctx, cudaVideoCreate_PreferCUVID, lock);
    testing::internal::GetCapturedStdout();
    FrameQueue queue;
    AssertCapture asserts;
    VideoParser parser(&decoder, &queue, &ctx);

    // The driver made no decoder for the host's size: the stream's sequence
    // is its second chance, and when that fails too the stream cannot be
    // decoded and says so (a size the driver refuses).
    CUVIDEOFORMAT same = format(352, 288);
    EXPECT_EQ(0, VideoParser::onSequence(&parser, &same));
    EXPECT_EQ(QUILLON_E_UNSUPPORTED_FORMAT, parser.stopCode());

    // The timestamp marks this record, so that the dequeue further down can be seen to return it
    // and not something left by the null record.
    CUVIDPARSERDISPINFO disp = {};
    disp.picture_index = 4;
    disp.timestamp = 77;
    EXPECT_EQ(1, VideoParser::onDisplayPicture(&parser, &disp));
    EXPECT_TRUE(queue.isPictureInUse(4));
    EXPECT_EQ(1, VideoParser::onDisplayPicture(&parser, nullptr));  // never read through a null record

    // A picture whose surface is held waits for its release, then decodes.
    CUVIDPICPARAMS pic = {};
    pic.CurrPicIdx = 4;
    // -1 is neither of the callback's results, so it means that the call has not returned yet.
    std::atomic<int> result{-1};
    std::thread decoding([&] {
        result = VideoParser::onDecodePicture(&parser, &pic);
        // The main thread sleeps on the queue with a condition that also looks at result, and the
        // queue knows nothing of that variable. Without this wake, a decode that returned without
        // waiting could leave the main thread asleep.
        queue.wakeWaiters();
    });
    // Ends when the decode is counted as waiting for the surface or has returned by mistake. This
    // replaces a timed sleep, and the next check tells the two outcomes apart.
    queue.waitUntil([&] { return queue.surfaceWaiters() == 1 || result.load() != -1; });
    EXPECT_EQ(-1, result.load()) << "decoded into a surface still held";
    CUVIDPARSERDISPINFO out;
    ASSERT_TRUE(queue.dequeue(&out));
    EXPECT_EQ(77, out.timestamp);
    // Takes the dequeued record, whose picture index names the surface to free. This is what the
    // blocked decode is waiting for, so it has to come before the join.
    queue.releasePicture(out);
    decoding.join();
    // 1 comes back though no driver decoder exists here, so the value answers for the wait on the
    // surface, not for what the driver made of the picture.
    EXPECT_EQ(1, result.load());

    // Held until decoding ends: not decoded.
    EXPECT_EQ(1, VideoParser::onDisplayPicture(&parser, &disp));
    // Reset before the thread starts. The 1 left from the first decode would otherwise satisfy the
    // wait below at once.
    result = -1;
    std::thread ending([&] {
        result = VideoParser::onDecodePicture(&parser, &pic);
        queue.wakeWaiters();
    });
    queue.waitUntil([&] { return queue.surfaceWaiters() == 1 || result.load() != -1; });
    EXPECT_EQ(-1, result.load());
    // Picture 4 is never released this time; the end of decoding alone must free the waiter, or
    // the join would hang.
    queue.signalEndOfDecode();
    ending.join();
    EXPECT_EQ(0, result.load());
}

// The coded size sets the decode size and the surface count, while the display area sets the
// target size. An area equal to the whole picture, empty, or reaching outside it is recorded as
// zeros and the target falls back to the coded size: with right at 360 in a picture 352 wide, the
// target is 352x288.
TEST(VideoDecoder, ACroppedStreamIsDecodedWholeAndShownCropped) {
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
    struct {
        const char *what;
        unsigned codedWidth, codedHeight;
        int left, top, right, bottom;
        short areaRight, areaBottom;  // of the record: 0 for the whole picture
        unsigned long targetWidth, targetHeight;
    } cases[] = {
        {"1080p as coded", 1920, 1088, 0, 0, 1920, 1080, 1920, 1080, 1920, 1080},
        {"cropped right and bottom", 432, 320, 0, 0, 418, 306, 418, 306, 418, 306},
        {"nothing cropped", 352, 288, 0, 0, 352, 288, 0, 0, 352, 288},
        {"no area (the host's numbers)", 352, 288, 0, 0, 0, 0, 0, 0, 352, 288},
        {"an area outside the picture", 352, 288, 0, 0, 360, 288, 0, 0, 352, 288},
    };
    for (auto &c : cases) {
        CUVIDEOFORMAT f = format(c.codedWidth, c.codedHeight);
        // The area has to be filled in before the decoder is constructed, because the creation
        // record is built from the format there.
        f.display_area.left = c.left;
        f.display_area.top = c.top;
        f.display_area.right = c.right;
        f.display_area.bottom = c.bottom;
        AssertCapture asserts;
        testing::internal::CaptureStdout();
        VideoDecoder d(f, ctx, cudaVideoCreate_PreferCUVID, lock);
        testing::internal::GetCapturedStdout();
        const CUVIDDECODECREATEINFO &r = d.createInfo();
        EXPECT_EQ(c.codedWidth, r.ulWidth) << c.what;
        EXPECT_EQ(c.codedHeight, r.ulHeight) << c.what;
        EXPECT_EQ(0, r.display_area.left) << c.what;
        EXPECT_EQ(0, r.display_area.top) << c.what;
        EXPECT_EQ(c.areaRight, r.display_area.right) << c.what;
        EXPECT_EQ(c.areaBottom, r.display_area.bottom) << c.what;
        EXPECT_EQ(c.targetWidth, d.targetWidth()) << c.what;
        EXPECT_EQ(c.targetHeight, d.targetHeight()) << c.what;
        // Unscaled: the target is the area, and nothing else of the record moves.
        EXPECT_EQ(0, r.target_rect.left | r.target_rect.top | r.target_rect.right | r.target_rect.bottom) << c.what;
        EXPECT_EQ(1ul, r.ulNumOutputSurfaces) << c.what;
        // Counted from the coded size: the surfaces hold the uncropped picture.
        EXPECT_EQ(VideoDecoder::surfaceCountFor(c.codedWidth, c.codedHeight), r.ulNumDecodeSurfaces) << c.what;
    }
}

// A decoder can be kept for a new sequence only if chroma format, coded size and display area
// match what it was made with and it has at least the surfaces asked for. More surfaces than
// needed are no obstacle; one too few is.
TEST(VideoDecoder, AFormatFitsOnlyTheDecoderMadeForIt) {
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
    CUVIDEOFORMAT made = format(1920, 1088);
    made.display_area.right = 1920;
    made.display_area.bottom = 1080;
    AssertCapture asserts;
    testing::internal::CaptureStdout();
    VideoDecoder d(made, ctx, cudaVideoCreate_PreferCUVID, lock);
    testing::internal::GetCapturedStdout();
    // The surface numbers in the table are chosen around 8: 5 is below it, 9 just above. With
    // another count the rows would test something else, so the test stops here.
    ASSERT_EQ(8ul, d.decodeSurfaceCount());
    struct {
        const char *what;
        std::function<void(CUVIDEOFORMAT &)> change;
        unsigned long surfaces;
        bool fits;
    } cases[] = {
        {"the same", [](CUVIDEOFORMAT &) {}, 8, true},
        {"needing fewer surfaces", [](CUVIDEOFORMAT &) {}, 5, true},
        {"needing more surfaces", [](CUVIDEOFORMAT &) {}, 9, false},
        {"another coded width", [](CUVIDEOFORMAT &f) { f.coded_width = 1280; f.display_area.right = 1280; }, 8, false},
        {"another coded height", [](CUVIDEOFORMAT &f) { f.coded_height = 1080; }, 8, false},
        {"another display area", [](CUVIDEOFORMAT &f) { f.display_area.bottom = 1072; }, 8, false},
        {"the whole picture shown", [](CUVIDEOFORMAT &f) { f.display_area.bottom = 1088; }, 8, false},
        {"4:4:4", [](CUVIDEOFORMAT &f) { f.chroma_format = cudaVideoChromaFormat_444; }, 8, false},
    };
    for (auto &c : cases) {
        // A fresh copy for each row, so that a row differs from the original format by its own
        // change only.
        CUVIDEOFORMAT f = made;
        c.change(f);
        EXPECT_EQ(c.fits, d.fits(f, c.surfaces)) << c.what;
    }
}

// A format outside 8-bit 4:2:0 H.264 is refused before anything is touched: the parser takes a
// stop code, the queued picture stays and the decoder keeps its record. The bit depth bytes hold
// the depth less 8, so the 2 written there means 10 bits.
TEST(VideoParser, FormatsTheDecoderCannotTakeStopTheStream) {
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
    struct {
        const char *what;
        std::function<void(CUVIDEOFORMAT &)> change;
    } cases[] = {
        {"MPEG-2", [](CUVIDEOFORMAT &f) { f.codec = cudaVideoCodec_MPEG2; }},
        {"HEVC", [](CUVIDEOFORMAT &f) { f.codec = cudaVideoCodec_HEVC; }},
        {"4:2:2", [](CUVIDEOFORMAT &f) { f.chroma_format = cudaVideoChromaFormat_422; }},
        {"monochrome", [](CUVIDEOFORMAT &f) { f.chroma_format = cudaVideoChromaFormat_Monochrome; }},
        // Later drivers' bytes 13 and 14: the bit depths less 8.
        {"10-bit luma", [](CUVIDEOFORMAT &f) { reinterpret_cast<unsigned char *>(&f)[13] = 2; }},
        {"10-bit chroma", [](CUVIDEOFORMAT &f) { reinterpret_cast<unsigned char *>(&f)[14] = 2; }},
    };
    for (auto &c : cases) {
        AssertCapture asserts;
        testing::internal::CaptureStdout();
        VideoDecoder decoder(format(352, 288), ctx, cudaVideoCreate_PreferCUVID, lock);
        testing::internal::GetCapturedStdout();
        FrameQueue queue;
        VideoParser parser(&decoder, &queue, &ctx);
        // Creating the decoder and parser without a driver leaves the stop code at 0, so the code
        // seen later comes from the refused sequence.
        ASSERT_EQ(0, parser.stopCode());
        // A picture of the old format still waits for the host: it stays.
        CUVIDPARSERDISPINFO disp = {};
        // The queued picture keeps the queue from being idle. An attempt to remake the decoder
        // would have to wait for it, and that makes the mistake visible in idleWaiters.
        disp.picture_index = 3;
        VideoParser::onDisplayPicture(&parser, &disp);
        CUVIDEOFORMAT f = format(352, 288);
        c.change(f);
        // Refused at once: no waiting for the old pictures to go, as for a
        // decoder to be made anew (that wait is ended here, should it come).
        std::atomic<int> result{-1};
        // Run on its own thread because a wrong implementation would block in onSequence, and the
        // test could then neither see the wait nor end it.
        std::thread decoding([&] {
            result = VideoParser::onSequence(&parser, &f);
            queue.wakeWaiters();
        });
        queue.waitUntil([&] { return result.load() != -1 || queue.idleWaiters() > 0; });
        EXPECT_EQ(0, queue.idleWaiters()) << c.what << ": waited to make a decoder for it";
        // Called whether or not there was a wait, so that the join returns in the failing case
        // too.
        queue.signalEndOfDecode();
        decoding.join();
        EXPECT_EQ(0, result.load()) << c.what;
        EXPECT_EQ(QUILLON_E_UNSUPPORTED_FORMAT, parser.stopCode()) << c.what;
        EXPECT_FALSE(queue.isEmpty()) << c.what;
        EXPECT_EQ(cudaVideoCodec_H264, decoder.createInfo().CodecType) << c.what;
        EXPECT_EQ(cudaVideoChromaFormat_420, decoder.createInfo().ChromaFormat) << c.what;
    }
}

// The count is the largest of the driver's minimum plus one for display delay, the size rule and
// the parser's own count, capped at 20. So 11 becomes 12, and 30 becomes 20. A driver minimum of 0
// means unknown, and 18 is used: 16 reference frames, the picture being decoded and one for the
// delay.
TEST(VideoParser, SurfacesForASequence) {
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
    struct {
        const char *what;
        unsigned madeWidth, madeHeight;  // the decoder the parser was made with
        unsigned width, height;          // the sequence
        unsigned char driverSays;        // min_num_decode_surfaces, byte 15
        unsigned long surfaces;
    } cases[] = {
        {"the driver's count and the display delay", 3840, 2160, 3840, 2160, 11, 12},
        {"no more than the frame queue", 3840, 2160, 3840, 2160, 30, 20},
        {"never below the size rule", 3840, 2160, 1920, 1088, 3, 8},
        {"never below the parser's own count", 1280, 720, 1920, 1088, 3, 18},
        {"nothing known: the most H.264 needs", 3840, 2160, 3840, 2160, 0, 18},
    };
    for (auto &c : cases) {
        AssertCapture asserts;
        testing::internal::CaptureStdout();
        // The parser takes its own count from this decoder. Made for 1280x720 it brings 18, which
        // outweighs the 8 that the size rule gives a 1920x1088 sequence.
        VideoDecoder decoder(format(c.madeWidth, c.madeHeight), ctx, cudaVideoCreate_PreferCUVID, lock);
        testing::internal::GetCapturedStdout();
        FrameQueue queue;
        VideoParser parser(&decoder, &queue, &ctx);
        CUVIDEOFORMAT f = format(c.width, c.height);
        reinterpret_cast<unsigned char *>(&f)[15] = c.driverSays;
        EXPECT_EQ(c.surfaces, parser.surfacesFor(f)) << c.what;
    }
}

std::vector<unsigned char> fromHex(const char *hex) {
    std::vector<unsigned char> bytes;
    // Reads two digits per byte. The first is tested before the second is looked at, so the loop
    // never reads past the terminator, and an odd last digit is dropped.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) bytes.push_back((unsigned char)std::stoi(std::string(hex + i, 2), nullptr, 16));
    return bytes;
}

// SPSs of the sequence fixtures, as x264 wrote them.
const char *const kSps4kSixRefs = "6764003cacd9c03c0043ec0440000003004000000c83c2010678";
const char *const kSps1080FourRefs = "67640028acd940780227e5c044000003000400000300c83c60c658";
const char *const kSpsQcifOneRef = "6764000bacb416276022000003000200000300641e285540";

// Sizes are in macroblocks of 16 pixels: 240x135 is 3840x2160, and 120x68 is 1920x1088, the coded
// size of 1080p. When the SPS states max_dec_frame_buffering, dpbFrames follows it; the second
// half of the test covers an SPS without it.
TEST(H264Sps, WhatSizesTheDecoder) {
    struct {
        const char *hex;
        int widthInMbs, heightInMbs, refs, maxDecFrameBuffering, dpb;
    } cases[] = {
        {kSps4kSixRefs, 240, 135, 6, 6, 6},
        {kSps1080FourRefs, 120, 68, 4, 4, 4},
        {kSpsQcifOneRef, 11, 9, 1, 1, 1},
    };
    for (auto &c : cases) {
        std::vector<unsigned char> unit = fromHex(c.hex);
        h264::SpsFacts f;
        // The facts mean nothing after a failed read, so the test stops instead of comparing them.
        ASSERT_TRUE(h264::readSps(unit.data(), unit.size(), &f)) << c.hex;
        EXPECT_EQ(0, f.id);
        EXPECT_EQ(c.widthInMbs, f.widthInMbs) << c.hex;
        EXPECT_EQ(c.heightInMbs, f.heightInMbs) << c.hex;
        EXPECT_EQ(c.refs, f.numRefFrames) << c.hex;
        EXPECT_EQ(c.maxDecFrameBuffering, f.maxDecFrameBuffering) << c.hex;
        EXPECT_EQ(c.dpb, h264::dpbFrames(f)) << c.hex;
        EXPECT_EQ(0, h264::readSpsId(unit.data(), unit.size()));
        // Cut short, it is no SPS.
        EXPECT_FALSE(h264::readSps(unit.data(), 8, &f));
    }
    // Without max_dec_frame_buffering: the level's limit for the size, at
    // most 16, never fewer than the references.
    h264::SpsFacts f;
    // 120 by 68 is 8160 macroblocks. levelIdc is ten times the level, so 40 is level 4.0. With one
    // reference frame, the level's limit alone decides the result.
    f.widthInMbs = 120;
    f.heightInMbs = 68;
    f.levelIdc = 40;
    f.numRefFrames = 1;
    EXPECT_EQ(4, h264::dpbFrames(f));  // 32768 / 8160
    f.levelIdc = 51;
    EXPECT_EQ(16, h264::dpbFrames(f));  // 184320 / 8160 = 22
    f.widthInMbs = 240;
    f.heightInMbs = 135;
    EXPECT_EQ(5, h264::dpbFrames(f));  // 184320 / 32400
    // Six references exceed the 5 frames that the level allows at this size, and the larger number
    // wins.
    f.numRefFrames = 6;
    EXPECT_EQ(6, h264::dpbFrames(f));
}

// Values outside what H.264 allows make an SPS unreadable (it then sizes
// nothing), however large: none of them may overflow what is computed.
// An SPS of 352x288 with one change.
nalwriter::Sps spsWith(const std::function<void(nalwriter::Sps &)> &change) {
    nalwriter::Sps s;
    change(s);
    return s;
}

// Large enough to expose narrow arithmetic: held in a signed 32-bit integer it would read as -2
// and slip under an upper limit, and doubling it for field coding passes 32 bits.
constexpr uint64_t kHuge = 0xFFFFFFFEull;  // the largest value a 32-zero code can say

// Pairs the last accepted value with the first refused one. The fields hold sizes less one, so
// 1054 means 1055 macroblocks and 1055 is one too many; with field coding 1055 map units become
// 2110 rows. Rows on scaling, depth and chroma set profile 100 because an SPS carries those fields
// only in the high profiles.
TEST(H264Sps, ValuesOutsideTheStandardMakeItUnreadable) {
    using S = nalwriter::Sps;
    struct {
        const char *what;
        S sps;
        bool readable;
        int widthInMbs, heightInMbs;
    } cases[] = {
        {"an ordinary one", S(), true, 22, 18},
        {"the widest H.264 has", spsWith([](S &s) { s.widthMinus1 = 1054; }), true, 1055, 18},
        {"fields of the tallest", spsWith([](S &s) { s.mapUnitsMinus1 = 1054, s.frameMbsOnly = false; }), true, 22, 2110},
        {"one macroblock wider", spsWith([](S &s) { s.widthMinus1 = 1055; }), false, 0, 0},
        {"a huge width", spsWith([](S &s) { s.widthMinus1 = kHuge; }), false, 0, 0},
        {"huge map units of fields", spsWith([](S &s) { s.mapUnitsMinus1 = kHuge, s.frameMbsOnly = false; }), false, 0, 0},
        {"scaling delta -128", spsWith([](S &s) { s.profile = 100, s.scalingDelta = -128; }), true, 22, 18},
        {"scaling delta 127", spsWith([](S &s) { s.profile = 100, s.scalingDelta = 127; }), true, 22, 18},
        {"scaling delta 128", spsWith([](S &s) { s.profile = 100, s.scalingDelta = 128; }), false, 0, 0},
        {"a huge scaling delta", spsWith([](S &s) { s.profile = 100, s.scalingDelta = 0x7FFFFFFF; }), false, 0, 0},
        {"a huge negative one", spsWith([](S &s) { s.profile = 100, s.scalingDelta = -0x7FFFFFFF; }), false, 0, 0},
        {"14 bits", spsWith([](S &s) { s.profile = 100, s.depthMinus8 = 6; }), true, 22, 18},
        {"15 bits", spsWith([](S &s) { s.profile = 100, s.depthMinus8 = 7; }), false, 0, 0},
        {"a huge bit depth", spsWith([](S &s) { s.profile = 100, s.depthMinus8 = kHuge; }), false, 0, 0},
        {"chroma format 4", spsWith([](S &s) { s.profile = 100, s.chroma = 4; }), false, 0, 0},
        {"a huge chroma format", spsWith([](S &s) { s.profile = 100, s.chroma = kHuge; }), false, 0, 0},
    };
    for (auto &c : cases) {
        std::vector<unsigned char> unit = nalwriter::unit(c.sps);
        h264::SpsFacts f;
        ASSERT_EQ(c.readable, h264::readSps(unit.data(), unit.size(), &f)) << c.what;
        // A refused SPS promises nothing about its facts, so they are not compared.
        if (!c.readable) continue;
        EXPECT_EQ(c.widthInMbs, f.widthInMbs) << c.what;
        EXPECT_EQ(c.heightInMbs, f.heightInMbs) << c.what;
        // The reference count comes after the depth and scaling fields in an SPS and before the
        // width. Reading 1 here shows that the reader was still at the right bit after the changed
        // fields.
        EXPECT_EQ(1, f.numRefFrames) << c.what;
    }
}

// The format says nothing of the driver's minimum here, so the count must come from an SPS the
// parser has noted. It applies only to a sequence of the same size; for another size the parser
// falls back to 18.
TEST(VideoParser, SurfacesFromTheSequencesOwnSps) {
    CUcontext ctx = nullptr;
    CUvideoctxlock lock = nullptr;
    AssertCapture asserts;
    testing::internal::CaptureStdout();
    VideoDecoder decoder(format(3840, 2160), ctx, cudaVideoCreate_PreferCUVID, lock);
    testing::internal::GetCapturedStdout();
    // A decoder at the floor of 6 keeps the parser's own count below the 8 expected later. A
    // smaller picture's decoder would bring up to 20 surfaces and hide the effect of the SPS.
    ASSERT_EQ(6ul, decoder.decodeSurfaceCount());
    FrameQueue queue;
    VideoParser parser(&decoder, &queue, &ctx);
    // Nothing known of 4K yet: as many as H.264 may need.
    EXPECT_EQ(18ul, parser.surfacesFor(format(3840, 2160)));
    // Each unit in the packet stands behind a start code, which the hex fixture itself does not
    // include.
    std::vector<unsigned char> packet = {0, 0, 0, 1};
    std::vector<unsigned char> sps = fromHex(kSps4kSixRefs);
    packet.insert(packet.end(), sps.begin(), sps.end());
    // Another unit follows the SPS, so notePacket has to pick the SPS out of a packet that holds
    // more than that.
    packet.insert(packet.end(), {0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80});
    // Must come before the next query: what the parser notes here turns the answer for the same 4K
    // format from 18 into 6 + 1 + 1 = 8.
    parser.notePacket(packet.data(), packet.size());
    // Six references, the picture being decoded and the display delay.
    EXPECT_EQ(8ul, parser.surfacesFor(format(3840, 2160)));
    // That SPS says nothing of another size.
    EXPECT_EQ(18ul, parser.surfacesFor(format(4096, 2304)));
}

}  // namespace
