/*
 * A host of Quillon as a developer writes one against the installed package:
 * reads an H.264 elementary stream, splits it into access units as a demuxer
 * would hand them over (parameter sets apart, every NAL unit behind a 4-byte
 * big-endian length), decodes them and writes every picture as tight NV12.
 *
 *   consumer INPUT.h264 WIDTH HEIGHT OUTPUT.nv12
 *
 * Prints "pictures N" at the end; exits 0 when the stream was decoded to its
 * end (endOfStream read 1), 1 otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillon.h"

typedef struct Buffer {
    unsigned char *data;
    size_t size, capacity;
} Buffer;

static int append(Buffer *b, const unsigned char *data, size_t size) {
    if (b->size + size > b->capacity) {
        size_t capacity = b->capacity ? b->capacity * 2 : 4096;
        unsigned char *grown;
        while (capacity < b->size + size) capacity *= 2;
        grown = (unsigned char *)realloc(b->data, capacity);
        if (!grown) return 0;
        b->data = grown;
        b->capacity = capacity;
    }
    memcpy(b->data + b->size, data, size);
    b->size += size;
    return 1;
}

/* The next NAL unit at or after *at: its start (behind the start code) and
 * size; 0 at the end. */
static int next_nal(const unsigned char *s, size_t n, size_t *at, size_t *start, size_t *size) {
    size_t i = *at, end;
    while (i + 3 <= n && !(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)) ++i;
    if (i + 3 > n) return 0;
    *start = i + 3;
    end = *start;
    while (end + 3 <= n && !(s[end] == 0 && s[end + 1] == 0 && (s[end + 2] == 1 || s[end + 2] == 0))) ++end;
    if (end + 3 > n) end = n;
    *size = end - *start;
    *at = end;
    return 1;
}

static FILE *output;
static int pictures;

/* Writes the picture's width x height rectangle: luma rows, then the rows of
 * interleaved chroma. */
static int keep(const DecoderOutputFrame *out) {
    int row, chromaWidth = 2 * ((out->width + 1) / 2);
    if (!out->data) return 1;
    ++pictures;
    for (row = 0; row < out->height; ++row)
        if (fwrite(out->data + (size_t)row * (size_t)out->pitch, 1, (size_t)out->width, output) != (size_t)out->width)
            return 0;
    for (row = 0; row < (out->height + 1) / 2; ++row)
        if (fwrite(out->data + (size_t)(out->height + row) * (size_t)out->pitch, 1, (size_t)chromaWidth, output) !=
            (size_t)chromaWidth)
            return 0;
    return 1;
}

/* Hands one access unit to the decoder and keeps what comes out. */
static int feed(DecoderHandle handle, Buffer *unit, DecoderOutputFrame *out) {
    int32_t rc = apiCudaVideoDecode(handle, unit->data, (int32_t)unit->size, out);
    unit->size = 0;
    if (rc != QUILLON_OK) {
        fprintf(stderr, "apiCudaVideoDecode: %d\n", (int)rc);
        return 0;
    }
    return keep(out);
}

int main(int argc, char **argv) {
    static const unsigned char startCode[4] = {0, 0, 0, 1};
    DecoderInitParams params;
    DecoderOutputFrame out;
    DecoderHandle handle;
    Buffer stream = {0, 0, 0}, header = {0, 0, 0}, unit = {0, 0, 0};
    unsigned char chunk[65536];
    size_t got, at = 0, start, size;
    int unitHasPicture = 0, ok = 1;
    int32_t rc;
    FILE *input;

    if (argc != 5) {
        fprintf(stderr, "usage: consumer INPUT.h264 WIDTH HEIGHT OUTPUT.nv12\n");
        return 1;
    }
    input = fopen(argv[1], "rb");
    if (!input) {
        perror(argv[1]);
        return 1;
    }
    while ((got = fread(chunk, 1, sizeof chunk, input)) > 0)
        if (!append(&stream, chunk, got)) return 1;
    fclose(input);
    output = fopen(argv[4], "wb");
    if (!output) {
        perror(argv[4]);
        return 1;
    }

    /* The parameter sets, in start-code form, come before the first picture. */
    while (next_nal(stream.data, stream.size, &at, &start, &size)) {
        int type = stream.data[start] & 0x1f;
        if (type == 1 || type == 5) break;
        if ((type == 7 || type == 8) && !(append(&header, startCode, 4) && append(&header, stream.data + start, size)))
            return 1;
    }
    if (header.size == 0 || header.size > sizeof params.sequenceHeader) {
        fprintf(stderr, "%s: no parameter sets of at most %u bytes\n", argv[1], (unsigned)sizeof params.sequenceHeader);
        return 1;
    }
    memset(&params, 0, sizeof params);
    params.width = atoi(argv[2]);
    params.height = atoi(argv[3]);
    params.frameRate = 25;
    params.codecId = 4; /* H.264 */
    memcpy(params.sequenceHeader, header.data, header.size);
    params.sequenceHeaderLength = (int32_t)header.size;

    handle = apiCudaCreateDecoder();
    if (!handle) return 1;
    if ((rc = apiCudaInitDecoder(handle, &params)) != QUILLON_OK) {
        fprintf(stderr, "apiCudaInitDecoder: %d\n", (int)rc);
        apiCudaDestroyDecoder(handle);
        return 1;
    }
    memset(&out, 0, sizeof out);

    /* An access unit ends before a delimiter, SEI or parameter set that
     * follows its picture, and before the first slice of the next picture
     * (first_mb_in_slice 0: the first bit after the NAL header is set). */
    at = 0;
    while (ok && next_nal(stream.data, stream.size, &at, &start, &size)) {
        unsigned char len[4];
        int type = stream.data[start] & 0x1f;
        int slice = type == 1 || type == 5;
        int firstSlice = slice && size > 1 && (stream.data[start + 1] & 0x80);
        if (unitHasPicture && (firstSlice || (type >= 6 && type <= 9))) {
            ok = feed(handle, &unit, &out);
            unitHasPicture = 0;
        }
        if (type == 7 || type == 8) continue; /* already in params */
        len[0] = (unsigned char)(size >> 24);
        len[1] = (unsigned char)(size >> 16);
        len[2] = (unsigned char)(size >> 8);
        len[3] = (unsigned char)size;
        if (!append(&unit, len, 4) || !append(&unit, stream.data + start, size)) ok = 0;
        unitHasPicture |= slice;
    }
    if (ok && unitHasPicture) ok = feed(handle, &unit, &out);

    /* The end: each call without a packet hands out one more picture, until
     * endOfStream reads 1; QUILLON_E_DECODING_STOPPED says that the driver
     * could not decode the stream to its end. */
    while (ok && !out.endOfStream) {
        if ((rc = apiCudaVideoDecode(handle, NULL, 0, &out)) != QUILLON_OK) {
            fprintf(stderr, "apiCudaVideoDecode at the end: %d%s\n", (int)rc,
                    rc == QUILLON_E_DECODING_STOPPED ? " (decoding stopped)" : "");
            ok = 0;
            break;
        }
        ok = keep(&out);
    }
    apiCudaDestroyDecoder(handle);
    if (fclose(output) != 0) ok = 0;
    free(stream.data);
    free(header.data);
    free(unit.data);
    printf("pictures %d\n", pictures);
    return ok ? 0 : 1;
}
