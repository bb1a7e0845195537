// One NVCUVID hardware decoder for one stream: created from the stream's
// video format, decodes pictures for the parser's decode callback, maps
// decoded surfaces for the frame output.
#ifndef QUILLON_VIDEODECODER_H
#define QUILLON_VIDEODECODER_H

#include "cuvidtypes.h"

#include <atomic>
#include <stdint.h>

class VideoDecoder {
public:
    // nMinSurfaces: the decode surfaces the stream is known to need (0 when
    // nothing is known); the count asked for is never below the size rule.
    VideoDecoder(const CUVIDEOFORMAT &rVideoFormat, const CUcontext &rContext, cudaVideoCreateFlags eCreateFlags,
                 const CUvideoctxlock &rVidCtxLock, unsigned long nMinSurfaces = 0);
    ~VideoDecoder();

    // Output surfaces. The frame output maps one picture at a time, a field
    // pair too (one pass after the other, each unmapped before the next), so
    // one serves: each more costs a target-sized picture of device memory on
    // every handle. An unmap the driver failed leaves the surface mapped;
    // the next map gives it back first (see unmapFrame).
    static const unsigned long cnOutputSurfaces = 1;

    cudaVideoCodec codec() const { return m_oVideoDecoderCreateInfo.CodecType; }
    unsigned long decodeSurfaceCount() const { return m_oVideoDecoderCreateInfo.ulNumDecodeSurfaces; }
    unsigned long targetWidth() const { return m_oVideoDecoderCreateInfo.ulTargetWidth; }
    unsigned long targetHeight() const { return m_oVideoDecoderCreateInfo.ulTargetHeight; }

    // True when a decoder made for this format, with nSurfaces decode
    // surfaces, would be the one there is: same codec, coded size, chroma
    // format, displayed area, and at least that many surfaces.
    bool fits(const CUVIDEOFORMAT &rVideoFormat, unsigned long nSurfaces) const;
    // Destroys the driver decoder and makes a new one for the format, with
    // the context lock held and the context current on the calling thread.
    // Only while no picture of the old decoder is queued, mapped or awaited.
    // False when the driver refused the new one (the handle is then null;
    // createResult says why, and a refusal for want of device memory is
    // reported on standard output).
    bool recreate(const CUVIDEOFORMAT &rVideoFormat, unsigned long nSurfaces, CUcontext oContext);

    void decodePicture(CUVIDPICPARAMS *pPictureParameters);
    void mapFrame(int nPictureIndex, CUdeviceptr *ppDevice, unsigned int *pPitch,
                  CUVIDPROCPARAMS *pVideoProcessingParameters);
    // A frame whose unmap failed is kept, and unmapped again before the
    // next map: with one output surface, a frame left mapped would leave no
    // surface for any later picture.
    void unmapFrame(CUdeviceptr pDevice);
    // The frame whose unmap the driver failed, not yet given back (0: none).
    CUdeviceptr frameLeftMapped() const { return m_pLeftMapped; }

    // True when the driver could not decode the picture in this surface: its
    // cuvidDecodePicture failed, or, where the driver reports it, the
    // surface's decode status is Error. Asked on the host's thread after
    // the picture has been displayed.
    bool decodeFailed(int nPictureIndex);

    // The create record as handed to the driver (for tests).
    const CUVIDDECODECREATEINFO &createInfo() const { return m_oVideoDecoderCreateInfo; }
    CUvideodecoder handle() const { return m_oDecoder; }
    // What the driver answered the last creation of the decoder.
    CUresult createResult() const { return m_oCreateResult; }
    // The device the decoder is made on, for the message when it does not fit.
    void setDeviceOrdinal(int nOrdinal) { m_nDeviceOrdinal = nOrdinal; }
    // The message for a decoder that did not fit: what it asked for and
    // what the device has free. In the decoder's context.
    void reportOutOfMemory() const;

    // The surface count asked for a coded size: as many of 20 as fit into
    // 2^24 pixels together, never fewer than 6.
    static unsigned long surfaceCountFor(unsigned int nCodedWidth, unsigned int nCodedHeight);
    // The count for a coded size when the stream needs nNeeded: the larger
    // of the two, at most the frame queue's size.
    static unsigned long surfaceCountFor(unsigned int nCodedWidth, unsigned int nCodedHeight, unsigned long nNeeded);

private:
    VideoDecoder(const VideoDecoder &);
    VideoDecoder &operator=(const VideoDecoder &);

    // Fills a create record for a format; its flags and lock stay.
    static void fill(CUVIDDECODECREATEINFO *pInfo, uint32_t nCodec, uint32_t nChroma, const CUVIDEOFORMAT &rVideoFormat,
                     unsigned long nSurfaces);

    static const int cnMaxSurfaces = 64;

    CUVIDDECODECREATEINFO m_oVideoDecoderCreateInfo;
    CUvideodecoder m_oDecoder;
    CUresult m_oCreateResult;
    int m_nDeviceOrdinal;
    CUdeviceptr m_pLeftMapped;
    // The result of the last decode into each surface, written by the
    // decoding thread before the picture is displayed.
    std::atomic<unsigned char> m_aDecodeFailed[cnMaxSurfaces];
};

#endif
