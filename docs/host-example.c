/*
 * The smallest complete host of Quillon: create, initialise, decode, drain,
 * destroy. Its input is what a host's demuxer gives it, stored as records of
 * a 4-byte big-endian size and that many bytes: first the parameter sets
 * (SPS and PPS, each behind 00 00 00 01), then one length-prefixed access
 * unit per record.
 *
 *   host-example PACKETS WIDTH HEIGHT
 *
 * prints one line per picture and a last line with the count.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillon.h"

static unsigned char *read_record(FILE *f, int32_t *size) {
    unsigned char len[4];
    unsigned char *data;
    if (fread(len, 1, 4, f) != 4) return NULL;
    *size = (int32_t)(((uint32_t)len[0] << 24) | ((uint32_t)len[1] << 16) | ((uint32_t)len[2] << 8) | len[3]);
    if (*size <= 0 || *size > (64 << 20)) return NULL;
    data = (unsigned char *)malloc((size_t)*size);
    if (data && fread(data, 1, (size_t)*size, f) != (size_t)*size) {
        free(data);
        data = NULL;
    }
    return data;
}

static int pictures = 0;

static void show(const DecoderOutputFrame *out) {
    if (!out->data) return; /* no picture this call */
    /* out->data: out->height rows of out->pitch bytes of luma, then
       out->height / 2 rows of interleaved U and V; it stays valid until the
       next call on this handle. */
    ++pictures;
    printf("picture %d: %dx%d pitch %d, first luma byte %d\n", out->frameCount, out->width, out->height,
           out->pitch, out->data[0]);
}

int main(int argc, char **argv) {
    DecoderInitParams params;
    DecoderOutputFrame out;
    DecoderHandle handle;
    unsigned char *packet;
    int32_t size, rc;
    FILE *f;

    if (argc != 4) {
        fprintf(stderr, "usage: host-example PACKETS WIDTH HEIGHT\n");
        return 1;
    }
    f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }

    memset(&params, 0, sizeof params);
    params.width = atoi(argv[2]);
    params.height = atoi(argv[3]);
    params.frameRate = 25;
    params.codecId = 4; /* H.264 */
    packet = read_record(f, &size);
    if (!packet || size > (int32_t)sizeof params.sequenceHeader) {
        fprintf(stderr, "no parameter sets of at most 1024 bytes\n");
        return 1;
    }
    memcpy(params.sequenceHeader, packet, (size_t)size);
    params.sequenceHeaderLength = size;
    free(packet);

    handle = apiCudaCreateDecoder();
    if (!handle || (rc = apiCudaInitDecoder(handle, &params)) != 1) {
        fprintf(stderr, "initialisation failed\n");
        return 1;
    }

    memset(&out, 0, sizeof out);
    while ((packet = read_record(f, &size)) != NULL) {
        rc = apiCudaVideoDecode(handle, packet, size, &out); /* at most one picture back */
        free(packet);
        if (rc != 1) {
            fprintf(stderr, "decode failed: %d\n", rc);
            break;
        }
        show(&out);
    }
    fclose(f);

    /* End of the stream: each call with no packet returns one more picture,
       until endOfStream reads 1. QUILLON_E_DECODING_STOPPED instead says that
       the driver could not decode the stream to its end. */
    while (!out.endOfStream) {
        rc = apiCudaVideoDecode(handle, NULL, 0, &out);
        if (rc != QUILLON_OK) {
            fprintf(stderr, "decoding stopped: %d\n", rc);
            break;
        }
        show(&out);
    }

    apiCudaDestroyDecoder(handle);
    printf("%d pictures\n", pictures);
    return out.endOfStream ? 0 : 2;
}
