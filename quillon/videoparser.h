// One NVCUVID parser for one stream, with the three callbacks that tie it to
// the stream's decoder and frame queue. The callbacks run on the thread that
// calls cuvidParseVideoData (the stream's decoding thread).
#ifndef QUILLON_VIDEOPARSER_H
#define QUILLON_VIDEOPARSER_H

#include "cuvidtypes.h"

class VideoDecoder;
class FrameQueue;

class VideoParser {
public:
    VideoParser(VideoDecoder *pVideoDecoder, FrameQueue *pFrameQueue, CUcontext *pContext);
    ~VideoParser();

    CUvideoparser parserHandle() const { return m_hParser; }

    // The create record as handed to the driver (for tests).
    const CUVIDPARSERPARAMS &createParams() const { return m_oVideoParserParameters; }

    static int CUDAAPI onSequence(void *pUserData, CUVIDEOFORMAT *pFormat);
    static int CUDAAPI onDecodePicture(void *pUserData, CUVIDPICPARAMS *pPicParams);
    static int CUDAAPI onDisplayPicture(void *pUserData, CUVIDPARSERDISPINFO *pPicParams);

private:
    VideoParser(const VideoParser &);
    VideoParser &operator=(const VideoParser &);

    VideoDecoder *pVideoDecoder;
    FrameQueue *pFrameQueue;
    CUcontext *pContext;
    CUvideoparser m_hParser;
    CUVIDPARSERPARAMS m_oVideoParserParameters;
};

#endif
