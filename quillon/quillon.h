/*
 * Quillon: H.264 and HEVC decoding on NVIDIA graphics cards through the CUDA
 * driver and NVCUVID, behind five plain C functions.
 *
 * A host creates a handle, initialises it once with the stream's parameters,
 * then feeds one access unit per apiCudaVideoDecode call (every NAL unit
 * preceded by its length as a 4-byte big-endian number) and gets at most one
 * decoded picture back per call, in NV12 and in display order. A call with a
 * null packet and size 0 marks the end of the stream; further such calls
 * return the remaining pictures until endOfStream reads 1. The picture buffer
 * belongs to the handle and stays valid until the next call on that handle.
 *
 * Results: 1 is success, every failure is a fixed negative code (see the
 * functions).
 *
 * Handles and threads: a handle is a number that names one live stream, not
 * an address the host may look behind. A handle that is null, was never
 * given out, or has been destroyed gets the function's null-handle code
 * (QUILLON_E_INIT_NULL_HANDLE, QUILLON_E_DECODE_NULL_HANDLE,
 * QUILLON_E_DESTROY_NULL_HANDLE), also from a second destroy; a destroyed
 * handle's number is not given out again until every other has had its turn.
 * Calls on one handle are serialised: a call made while another is in progress
 * on the same handle waits until that one has returned, and no call is
 * refused for it. apiCudaDestroyDecoder waits for the call in progress, then
 * frees the stream; calls that were waiting on the handle then return their
 * null-handle code. Different handles run side by side, from any threads.
 * Serialising keeps the library sound, not the host's view: the picture of
 * one call is overwritten by the next call on the handle, whichever thread
 * makes it, so a host that shares a handle between threads must be done with
 * a picture before another thread calls.
 *
 * Layout: both records are little-endian with the natural alignment of each
 * target; 64-bit builds keep the same fields in the same order, data being an
 * 8-byte pointer. Byte offsets and sizes, pinned at the end of this header for
 * every compiler that has static assertions (C++11, C11):
 *
 *   DecoderInitParams          W32   W64   L64
 *     width                      0     0     0
 *     height                     4     4     4
 *     bitrate                    8     8     8
 *     reserved                  12    12    12
 *     frameRate                 16    16    16
 *     sequenceHeader            24    24    24
 *     sequenceHeaderLength    1048  1048  1048
 *     codecId                 1052  1052  1052
 *     size                    1056  1056  1056
 *
 *   DecoderOutputFrame         W32   W64   L64
 *     fourcc                     0     0     0
 *     data                       4     8     8
 *     dataSize                   8    16    16
 *     width                     12    20    20
 *     height                    16    24    24
 *     pitch                     20    28    28
 *     timestamp                 24    32    32
 *     frameCount                32    40    40
 *     endOfStream               36    44    44
 *     size                      40    48    48
 *
 * W32: 32-bit Windows (MSVC, MinGW-w64 i686); W64: 64-bit Windows (MSVC,
 * MinGW-w64 x86_64); L64: 64-bit Linux (x86_64, aarch64).
 *
 * Calling convention: one per target. On 32-bit Windows the five functions
 * are __cdecl (QUILLON_CALL), exported from Quillon.dll under their plain,
 * undecorated names; an MSVC linker reaches them through Quillon.lib, a
 * MinGW linker through libquillon.dll.a. 64-bit Windows has the one Microsoft
 * x64 convention and Linux the System V one; QUILLON_CALL names nothing
 * there (__cdecl would be ignored on 64-bit Windows).
 */
#ifndef QUILLON_H
#define QUILLON_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(QUILLON_BUILDING)
#    define QUILLON_API __declspec(dllexport)
#  else
#    define QUILLON_API __declspec(dllimport)
#  endif
#  if defined(_WIN64)
#    define QUILLON_CALL
#  else
#    define QUILLON_CALL __cdecl
#  endif
#else
#  define QUILLON_API __attribute__((visibility("default")))
#  define QUILLON_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The handle: the host only passes it back. */
typedef void *DecoderHandle;

/* Stream parameters, filled by the host, read once by apiCudaInitDecoder.
 * The size is a first guess: the decoder is made anew for the stream's own
 * sequence (its coded size and cropping) when its first picture arrives, and
 * again at every IDR picture (HEVC: random access picture) that brings
 * another one. */
typedef struct DecoderInitParams {
    int32_t width;                   /* picture width in pixels (coded or displayed) */
    int32_t height;                  /* picture height in pixels (coded or displayed) */
    int32_t bitrate;                 /* informational */
    int32_t reserved;                /* alignment, not read */
    double frameRate;                /* frames per second, truncated to an integer */
    unsigned char sequenceHeader[1024]; /* SPS and PPS (HEVC: VPS, SPS and PPS), each preceded by 00 00 00 01:
                                           what goes in front of each IDR picture (HEVC: each random access
                                           picture, NAL unit types 16 to 23), and of the stream's first
                                           picture whatever it is, until the packets bring parameter sets of
                                           their own (a set anywhere in a packet replaces the one of its id) */
    int32_t sequenceHeaderLength;    /* valid bytes in sequenceHeader, 0..1024; outside that range
                                        apiCudaInitDecoder fails */
    int32_t codecId;                 /* 4 for H.264, 8 for HEVC (1, MPEG-2, initialises but does not decode) */
} DecoderInitParams;

/* One decoded picture, written by apiCudaVideoDecode.
 *
 * Each picture comes with its own size: the displayed size of the sequence
 * it belongs to (the coded picture less the stream's cropping, unscaled; a
 * 1920x1080 stream coded as 1088 rows gives 1920x1080). When the stream
 * changes its size at an IDR picture, every picture of the old size is
 * delivered first; the records from then on carry the new width, height,
 * pitch and dataSize. The buffer covers the whole picture: height rows of
 * luma, then height / 2 rows of interleaved chroma, pitch bytes each.
 *
 * Interlaced video: a frame whose two fields belong together is copied in
 * two passes, its first field in display order, then its second, into the
 * same buffer; the record describes the second pass and frameCount rises
 * by 2. (Decoders that deinterlace give each pass a whole picture made from
 * its own field; others give the woven frame both times.) An unpaired field
 * is one pass of its own, and a frame, also one shown for more than two
 * fields (repeat_first_field 2 or 4), one pass: frameCount rises by 1. */
typedef struct DecoderOutputFrame {
    uint32_t fourcc;      /* 0x4E563132 ('NV12') when a picture is delivered */
    unsigned char *data;  /* NV12: luma rows, then interleaved chroma rows; null when none */
    int32_t dataSize;     /* pitch * height * 3 / 2: the whole buffer of this picture */
    int32_t width;        /* displayed picture width in pixels, of this picture */
    int32_t height;       /* displayed picture height in pixels, of this picture */
    int32_t pitch;        /* bytes per row of both planes, of this picture (at least width) */
    int64_t timestamp;    /* display time stamp / 10000 */
    int32_t frameCount;   /* pictures delivered so far, this one included; 0 when none */
    int32_t endOfStream;  /* 1 once the stream has ended and every picture is out */
} DecoderOutputFrame;

/* Result codes. Every function but apiCudaCreateDecoder returns 1 for success
 * or one of these fixed negative numbers; the numbers are part of the
 * interface and never change. */
#define QUILLON_OK 1

/* apiCudaInitDecoder */
#define QUILLON_E_INIT_NULL_HANDLE (-45)   /* handle is null, unknown or destroyed */
#define QUILLON_E_INIT_FAILED (-48)        /* the stream could not be started (cause on standard output) */
#define QUILLON_E_OUT_OF_DEVICE_MEMORY (-890) /* the device had no room for the stream's context, decoder or
                                                 buffers (what was asked and what was free on standard
                                                 output); also from apiCudaVideoDecode, when a new sequence
                                                 needs a decoder that does not fit: decoding has stopped */

/* apiCudaVideoDecode */
#define QUILLON_E_DECODE_NULL_HANDLE (-57) /* handle is null, unknown or destroyed */
#define QUILLON_E_NOT_H264 (-901)          /* not initialised for H.264 or HEVC: never initialised, its
                                              initialisation failed, or initialised for MPEG-2 */
#define QUILLON_E_NO_SEQUENCE_HEADER (-903) /* initialised without parameter sets */
#define QUILLON_E_NO_OUTPUT (-905)         /* output is null */
#define QUILLON_E_NO_PACKET_DATA (-907)    /* packet is null with a nonzero packetSize */
#define QUILLON_E_BAD_PACKET_SIZE (-909)   /* packetSize negative, or too large for a packet buffer */
#define QUILLON_E_STREAM_ENDED (-911)      /* a packet after the stream has ended: not taken */
#define QUILLON_E_FIRST_NODE_ALLOC (-919)  /* no memory for the packet (none was queued) */
#define QUILLON_E_NODE_ALLOC (-936)        /* no memory for the packet (others are queued) */
#define QUILLON_E_DECODING_STOPPED (-884)  /* the driver failed to parse the stream: decoding has stopped */
#define QUILLON_E_UNSUPPORTED_FORMAT (-886) /* the stream is or changed to a format this decoder cannot take
                                               (another codec, not 4:2:0, more than 8 bits, lossless coding,
                                               or a size the driver refuses): decoding has stopped */
#define QUILLON_E_NO_PICTURE (-888)        /* the end of a stream whose packets brought slices but that gave
                                              not one picture (every one damaged or undecodable): said
                                              instead of endOfStream */

/* The most bytes of packets that may wait to be parsed before a call that brings another packet waits
 * (see apiCudaVideoDecode): 8 MiB. */
#define QUILLON_PENDING_PACKET_BYTES (8 * 1024 * 1024)

/* apiCudaDestroyDecoder */
#define QUILLON_E_DESTROY_NULL_HANDLE (-69) /* handle is null, unknown or already destroyed */

/* apiCudaSupportHardwareDecode: the step of the probe that failed */
#define QUILLON_E_PROBE_NO_MEMORY (-15)     /* the probe's own stream could not be allocated */
#define QUILLON_E_PROBE_CUDA_LOAD (-451)    /* the CUDA driver library did not load */
#define QUILLON_E_PROBE_CUVID_LOAD (-467)   /* the NVCUVID library did not load */
#define QUILLON_E_PROBE_DEVICE_SCAN (-481)  /* no usable device was found */
#define QUILLON_E_PROBE_DEVICE_GET (-489)   /* the chosen device could not be opened */
#define QUILLON_E_PROBE_STREAM_DEVICE (-496) /* ... nor, a second time, for the context */
#define QUILLON_E_PROBE_CAPABILITY (-503)   /* its compute capability could not be read */
#define QUILLON_E_PROBE_NAME (-509)         /* its name could not be read */
#define QUILLON_E_PROBE_TOTAL_MEM (-520)    /* its memory size could not be read */
#define QUILLON_E_PROBE_CONTEXT (-535)      /* no CUDA context could be made on it */

/* Returns a new handle, or null when out of memory. */
QUILLON_API DecoderHandle QUILLON_CALL apiCudaCreateDecoder(void);

/* QUILLON_OK, QUILLON_E_INIT_NULL_HANDLE, QUILLON_E_OUT_OF_DEVICE_MEMORY when
 * the device has no room for the stream's context or decoder (a message
 * names what was asked and what was free), or QUILLON_E_INIT_FAILED when the
 * stream could not be started otherwise (the cause is printed on standard
 * output), also for a null params, for a sequenceHeaderLength outside
 * 0..1024 and for a handle whose stream runs already: a running
 * stream is left as it was. A failed initialisation keeps nothing, and the
 * handle may be initialised again.
 *
 * All handles on a device share one CUDA context (the device's primary
 * context, retained once by each handle and released by its destroy); each
 * handle has its own context lock and its own stream for its copies, so
 * that no handle waits for another's work. With several devices that can
 * take the stream, a handle goes to the one with the most device memory
 * free after its need, then to the one with the fewest handles, then to the
 * fastest; the lines printed at initialisation name the device taken. */
QUILLON_API int32_t QUILLON_CALL apiCudaInitDecoder(DecoderHandle handle, DecoderInitParams *params);

/* Feeds one access unit (or, with packet null and packetSize 0, the end of the
 * stream) and fills output. QUILLON_OK on success, also when no picture is
 * ready yet (data null, frameCount 0).
 *
 * Every NAL unit of the packet goes to the parser: parameter sets and SEI may
 * come in any access unit (a new PPS in a P picture, the sets of a stream
 * joined at a recovery point), and a stream may start at a picture that is
 * not an IDR one. The parameter sets are kept by id as the codec bounds them
 * (H.264: 32 SPS and 256 PPS ids; HEVC: 16 VPS, 16 SPS and 64 PPS ids; a
 * unit longer than its syntax can make it is passed on but not kept). HEVC
 * packets are access units of HEVC NAL units (two header bytes each), behind
 * the same 4-byte lengths; the leading pictures of a random access picture
 * that starts the stream are not decodable and never come out, as with every
 * decoder.
 *
 * A picture that the driver failed to decode is withheld: the record then has
 * data null and sizes 0, but fourcc NV12 and frameCount counting it.
 *
 * Packets waiting to be parsed are bounded. The stream's own thread hands
 * the queued packets to the driver's parser one by one; a call with a packet
 * queues it and, when the packets queued and not yet parsed then hold more
 * than QUILLON_PENDING_PACKET_BYTES (each as queued: the packet and the
 * parameter sets put in front of it), waits until that thread has parsed
 * enough of them to be within the bound again, before the stream's first
 * picture as after it. A host that feeds faster than the parser reads so
 * has at most the bound and the packet of one call waiting. The call does
 * not wait while that thread waits for the host (every decode surface holds
 * a picture not yet handed out, or the display queue is full, or a new
 * sequence waits for the old pictures to go): it hands out a picture, and
 * the bytes waiting may pass the bound by the packets of such calls. Nor
 * does it wait once decoding has stopped.
 *
 * Bad arguments (QUILLON_E_NO_OUTPUT, QUILLON_E_NO_PACKET_DATA,
 * QUILLON_E_BAD_PACKET_SIZE) queue nothing, leave output as it was and leave
 * the handle usable; so do QUILLON_E_FIRST_NODE_ALLOC and QUILLON_E_NODE_ALLOC.
 *
 * The end: after the end-of-stream call every call hands out one more
 * picture, until endOfStream reads 1 (every picture delivered). Packets may
 * still come after the end-of-stream call while decoding goes on; once every
 * packet has been parsed and the parser is being told of the end, a packet is
 * refused with QUILLON_E_STREAM_ENDED. When the driver
 * fails to parse the stream, decoding stops: calls without a packet still hand
 * out the pictures decoded before the failure (those the parser held back for
 * reordering too), then return
 * QUILLON_E_DECODING_STOPPED, as does every call with a packet from then on;
 * endOfStream never reads 1 for such a stream. A stream that changes to a
 * format this decoder cannot take (another codec, 4:2:2 or 4:4:4, more than
 * 8 bits (HEVC Main10 too), lossless coding, a size for which the driver
 * makes no decoder: HEVC below 144x144, say)
 * stops the same way, with QUILLON_E_UNSUPPORTED_FORMAT: the pictures before
 * the change still come out, then every call says so. A new sequence whose
 * decoder does not fit into the device's free memory stops the same way,
 * with QUILLON_E_OUT_OF_DEVICE_MEMORY (and a message naming the sizes); the
 * other handles go on, and this one may be destroyed.
 *
 * A stream of nothing does not end as an empty one: when the packets brought
 * slices but not one picture came out with its bytes (each was too damaged
 * for the parser, named parameter sets the stream never had, or was withheld
 * because the driver failed to decode it), the calls without a packet return
 * QUILLON_E_NO_PICTURE where the end would be, once the records of withheld
 * pictures are out, and endOfStream never reads 1; a packet is then refused
 * with QUILLON_E_STREAM_ENDED. The packets brought slices when one that a call
 * took held a slice NAL unit within its well-formed length prefixes (H.264
 * NAL unit types 1 and 5; HEVC types 0 to 9 and 16 to 23), whatever the
 * parser made of it; the sequenceHeader of the initialisation does not
 * count. A stream without any (no packet at all, or parameter sets, SEI and
 * other units only) ends with endOfStream 1 and no picture. */
QUILLON_API int32_t QUILLON_CALL apiCudaVideoDecode(DecoderHandle handle, unsigned char *packet, int32_t packetSize,
                                                   DecoderOutputFrame *output);

/* Stops the stream's thread and frees everything it holds, once a call in
 * progress on the handle has returned. QUILLON_OK, or
 * QUILLON_E_DESTROY_NULL_HANDLE for a null, unknown or destroyed handle. */
QUILLON_API int32_t QUILLON_CALL apiCudaDestroyDecoder(DecoderHandle handle);

/* Probes whether hardware decoding works on this computer and writes a short
 * report, Drovel.log, to the desktop folder. QUILLON_OK when it works, else
 * one of the QUILLON_E_PROBE_ codes, naming the step that failed. */
QUILLON_API int32_t QUILLON_CALL apiCudaSupportHardwareDecode(void);

#ifdef __cplusplus
}
#endif

/* The layouts above, checked wherever the compiler can check them; a host
 * whose compiler packs or aligns differently fails here instead of passing
 * records the library reads at other offsets. */
#if defined(_WIN32) && !defined(_WIN64)
#  define QUILLON_LAYOUT_(w32, w64, l64) (w32)
#elif defined(_WIN64)
#  define QUILLON_LAYOUT_(w32, w64, l64) (w64)
#elif defined(__LP64__)
#  define QUILLON_LAYOUT_(w32, w64, l64) (l64)
#endif
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#  define QUILLON_ASSERT_(cond, what) static_assert(cond, what)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define QUILLON_ASSERT_(cond, what) _Static_assert(cond, what)
#endif
#if defined(QUILLON_LAYOUT_) && defined(QUILLON_ASSERT_)
#  include <stddef.h>
#  define QUILLON_AT_(record, field, w32, w64, l64) \
    QUILLON_ASSERT_(offsetof(record, field) == QUILLON_LAYOUT_(w32, w64, l64), #record "." #field " offset")
QUILLON_ASSERT_(sizeof(DecoderInitParams) == 1056, "DecoderInitParams size");
QUILLON_AT_(DecoderInitParams, width, 0, 0, 0);
QUILLON_AT_(DecoderInitParams, height, 4, 4, 4);
QUILLON_AT_(DecoderInitParams, bitrate, 8, 8, 8);
QUILLON_AT_(DecoderInitParams, reserved, 12, 12, 12);
QUILLON_AT_(DecoderInitParams, frameRate, 16, 16, 16);
QUILLON_AT_(DecoderInitParams, sequenceHeader, 24, 24, 24);
QUILLON_AT_(DecoderInitParams, sequenceHeaderLength, 1048, 1048, 1048);
QUILLON_AT_(DecoderInitParams, codecId, 1052, 1052, 1052);
QUILLON_ASSERT_(sizeof(DecoderOutputFrame) == QUILLON_LAYOUT_(40, 48, 48), "DecoderOutputFrame size");
QUILLON_AT_(DecoderOutputFrame, fourcc, 0, 0, 0);
QUILLON_AT_(DecoderOutputFrame, data, 4, 8, 8);
QUILLON_AT_(DecoderOutputFrame, dataSize, 8, 16, 16);
QUILLON_AT_(DecoderOutputFrame, width, 12, 20, 20);
QUILLON_AT_(DecoderOutputFrame, height, 16, 24, 24);
QUILLON_AT_(DecoderOutputFrame, pitch, 20, 28, 28);
QUILLON_AT_(DecoderOutputFrame, timestamp, 24, 32, 32);
QUILLON_AT_(DecoderOutputFrame, frameCount, 32, 40, 40);
QUILLON_AT_(DecoderOutputFrame, endOfStream, 36, 44, 44);
#  undef QUILLON_AT_
#endif
#undef QUILLON_ASSERT_
#undef QUILLON_LAYOUT_

#endif
