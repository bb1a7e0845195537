// The video parser's front: what NVIDIA's parser does the same way for
// every codec, and what clients count on it doing so.
//
// The front owns the cuvidCreateVideoParser / cuvidParseVideoData /
// cuvidDestroyVideoParser side: the packets and their time stamps, the cut
// into units at 00 00 01 start codes, the end of the stream, the sequence
// callback (a format announced once, a refused one never offered again, the
// one-parse-per-picture pause before a new sequence), the choice of decode
// surfaces and their count, the decode callback, and the display queue with
// ulMaxDisplayDelay and its flush. A codec sits behind it as a CodecParser:
// its syntax, where its pictures begin and end, its picture buffer and output
// order, and its picture record. It decides nothing about callbacks,
// surfaces or delays; it asks the front.
//
// A codec without NAL units fits the same way: a unit is whatever follows a
// start code (its first byte the start code's value), a frame held back for
// the next I or P picture is a picture the codec keeps in its own order until
// it hands it to show(), and a first field is decoding() until its pair
// comes.
#ifndef SOFTGPU_PARSERFRONT_H
#define SOFTGPU_PARSERFRONT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cuvidtypes.h"
#include "parser/unitstream.h"

namespace sg {

const int kMaxParserSurfaces = 64;  // the most decode surfaces a parser works with

// What makes a sequence new for the client: the format record, and what the
// record cannot say but a change of which is a new sequence all the same
// (H.264: the profile and lossless coding).
struct Sequence {
    CUVIDEOFORMAT format{};
    std::vector<int> beyond;

    bool operator==(const Sequence &o) const;
};

// A picture's coded data as the decode callback gives it: each of its units
// behind 00 00 01, and where each begins.
struct PictureData {
    std::vector<uint8_t> bitstream;
    std::vector<unsigned int> offsets;
    void add(const uint8_t *unit, size_t size);
};

// The fields of a format record that every codec fills alike: the chroma
// format and the display aspect ratio of the display area (set before) with
// the sample aspect ratio (when it is given); the video signal description;
// and the bytes that later drivers keep after progressive_sequence (the bit
// depths less 8 and the fewest decode surfaces).
void setSamples(CUVIDEOFORMAT *f, int chromaFormat, int sarWidth, int sarHeight);
// The frame rate, given in its lowest terms where it does not fit 32 bits,
// or not at all where even those do not fit.
void setFrameRate(CUVIDEOFORMAT *f, unsigned long long numerator, unsigned long long denominator);
void setSignal(CUVIDEOFORMAT *f, int videoFormat, int colourPrimaries, int transfer, int matrix);
void setDepthsAndSurfaces(CUVIDEOFORMAT *f, int bitDepthLuma, int bitDepthChroma, int minSurfaces);

// A codec behind the front. The front calls it on the parsing thread only,
// under the parser's lock.
class CodecParser {
public:
    virtual ~CodecParser() {}
    // A unit of the stream: the bytes after a start code up to the next one
    // (the zero bytes before that dropped), beginning at that stream offset.
    virtual void unit(const uint8_t *data, size_t size, long long offset) = 0;
    // The stream ends: the picture being collected is complete.
    virtual void endOfStream() = 0;
    // Every picture that waits in the codec's output order goes to show(),
    // in that order, a first field without its pair as it is: a new
    // sequence, or the end, comes.
    virtual void drain() = 0;
    // After the end of a stream the next one starts afresh (the parameter
    // sets stay known).
    virtual void restart() = 0;
    // Whether the codec still needs this surface: its picture is a
    // reference, waits in the codec's output order, or is being decoded.
    virtual bool holds(int surface) const = 0;
    // Whether the surface's picture is still being decoded (a first field
    // that waits for its pair): never taken for another, even when every
    // surface is held.
    virtual bool decoding(int surface) const {
        (void)surface;
        return false;
    }
    // With every surface held, this one is taken all the same: the codec
    // keeps what it holds of its picture (a reference stays one, naming a
    // surface that now holds another picture).
    virtual void overwritten(int surface) { (void)surface; }
    // Between sequences, the client's decoder has this many surfaces now.
    virtual void resized(int surfaces) = 0;
    // How many of the pictures the codec holds (in its output order, or
    // being collected) count with the display queue against
    // ulMaxDisplayDelay.
    virtual size_t heldBack() const { return 0; }
};

class ParserFront {
public:
    typedef std::function<std::unique_ptr<CodecParser>(ParserFront &)> CodecMaker;
    ParserFront(const CUVIDPARSERPARAMS &params, const CodecMaker &makeCodec);

    CUresult parse(const CUVIDSOURCEDATAPACKET &packet);

    // ---- for the codec ----
    const CUVIDPARSERPARAMS &params() const { return params_; }
    // The time stamp of the packet in which a picture beginning at that
    // stream offset begins, for the first picture that begins in it only.
    bool takeStamp(long long offset, long long *timestamp) { return stream_.takeStamp(offset, timestamp); }
    // A picture of this sequence is to be decoded: true when the client
    // takes it (announced now, or before). The units are the parameter sets
    // the picture activates, given behind the record (CUVIDEOFORMATEX).
    bool announce(const Sequence &seq, std::initializer_list<const std::vector<uint8_t> *> units);
    // The codec has seen that a sequence begins with its next picture (its
    // parameter set replaced by one of another format).
    void sequenceAhead(const Sequence &next);
    // A surface for a new picture.
    int takeSurface();
    // Whether a picture with that share of damage (in percent) goes to the
    // decode callback.
    bool wanted(int damagePercent) const;
    // The decode callback for the picture (its data set into the record);
    // the client's answer.
    int decode(CUVIDPICPARAMS *pic, const PictureData &data);
    // A picture leaves the codec's output order for display.
    void show(const CUVIDPARSERDISPINFO &info);
    // Displays what the delay no longer lets wait (after the codec's
    // heldBack() grew).
    void keepWithinDelay();
    // The codec's pictures and the display queue, all displayed.
    void flush();
    int surfaces() const { return surfaces_; }

private:
    void scanUnits();
    void endOfData();
    void displayOne();
    void resize(int count);

    struct Waiting {
        CUVIDPARSERDISPINFO info;
        bool holdsSurface;  // false once its surface was taken for another picture
    };

    const CUVIDPARSERPARAMS params_;
    std::unique_ptr<CodecParser> codec_;
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    CUresult failure_ = CUDA_SUCCESS;

    UnitStream stream_;

    bool reported_ = false, refused_ = false;
    Sequence reportedSequence_, refusedSequence_;
    int pause_ = 0;             // parse calls that only take data, while the client takes the last pictures
    int displayedInParse_ = 0;  // display callbacks of this parse call

    int surfaces_ = 1, last_ = 0;
    std::deque<Waiting> display_;
};

std::unique_ptr<CodecParser> makeH264Parser(ParserFront &front);
std::unique_ptr<CodecParser> makeHevcParser(ParserFront &front);

}  // namespace sg

#endif
