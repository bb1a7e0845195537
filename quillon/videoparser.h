// One NVCUVID parser for one stream, with the three callbacks that tie it to
// the stream's decoder and frame queue. The callbacks run on the thread that
// calls cuvidParseVideoData (the stream's decoding thread).
#ifndef QUILLON_VIDEOPARSER_H
#define QUILLON_VIDEOPARSER_H

#include "cuvidtypes.h"
#include "codecsyntax.h"

#include <atomic>

class VideoDecoder;
class FrameQueue;

class VideoParser {
public:
    // nDisplayDelay: the parser's ulMaxDisplayDelay (0 for a stream that
    // cannot reorder, whose pictures then leave the parser as they are
    // decoded).
    VideoParser(VideoDecoder *pVideoDecoder, FrameQueue *pFrameQueue, CUcontext *pContext,
                unsigned int nDisplayDelay = cnDisplayDelay);
    ~VideoParser();

    CUvideoparser parserHandle() const { return m_hParser; }

    // The create record as handed to the driver (for tests).
    const CUVIDPARSERPARAMS &createParams() const { return m_oVideoParserParameters; }

    // Reads the SPS units of a packet about to be parsed (start-code form),
    // so that the sequence callback knows what each sequence needs.
    // Decoding thread only.
    void notePacket(const unsigned char *pData, size_t nLength);

    // Nonzero once a sequence has stopped the stream: the code the host is
    // to be told (QUILLON_E_UNSUPPORTED_FORMAT). Read after a parse call.
    int stopCode() const { return m_nStopCode.load(); }

    // The decode surfaces a sequence of this format needs: what the driver
    // says (min_num_decode_surfaces), else the DPB of its SPS plus the
    // current picture and the display delay; never fewer than the parser
    // was made with (drivers before NVDEC 9.0 keep that count whatever the
    // sequence callback answers), at most the frame queue's size.
    unsigned long surfacesFor(const CUVIDEOFORMAT &rFormat) const;

    // The display delay a parser is made with for a stream that may
    // reorder; surfaces are counted with it whatever the parser's.
    static const unsigned int cnDisplayDelay = 1;
    unsigned int displayDelay() const { return m_oVideoParserParameters.ulMaxDisplayDelay; }

    static int CUDAAPI onSequence(void *pUserData, CUVIDEOFORMAT *pFormat);
    static int CUDAAPI onDecodePicture(void *pUserData, CUVIDPICPARAMS *pPicParams);
    static int CUDAAPI onDisplayPicture(void *pUserData, CUVIDPARSERDISPINFO *pPicParams);

private:
    VideoParser(const VideoParser &);
    VideoParser &operator=(const VideoParser &);

    VideoDecoder *m_pVideoDecoder;
    FrameQueue *m_pFrameQueue;
    CUcontext *m_pContext;  // the stream's context, read when the decoder is made again
    CUvideoparser m_hParser;
    CUVIDPARSERPARAMS m_oVideoParserParameters;
    unsigned long m_nCreatedSurfaces;
    std::atomic<int> m_nStopCode;
    // The SPS of a sequence of this format: the one the latest slice names
    // (through its PPS) when it has this coded size, else any SPS of this
    // size the stream has brought; null when none is known.
    const codec::SequenceFacts *sequenceFor(const CUVIDEOFORMAT &rFormat) const;

    // The codec's units and parameter sets.
    const codec::Syntax *m_pSyntax;
    // The SPSs the stream has brought, by id, the SPS id of each PPS, and
    // the SPS id that the latest packet's first slice names, -1 when not
    // known (decoding thread only).
    codec::SequenceFacts m_aSequences[codec::kMaxSequenceIds];
    int m_aPpsSps[codec::kMaxPictureSetIds];
    int m_nSliceSps;
};

#endif
