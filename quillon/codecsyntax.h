// The little a stream needs to know of its codec's NAL syntax, behind one
// seam: which units are slices, random-access pictures and parameter sets,
// the ids of the sets, and what a sequence parameter set says of the
// decoder it needs. H.264 and HEVC fill it, each in a file of its own; the
// stream, its packet conversion and the parser's sequence callback ask only
// through it.
#ifndef QUILLON_CODECSYNTAX_H
#define QUILLON_CODECSYNTAX_H

#include <stddef.h>

#include "nalbits.h"

namespace codec {

enum class UnitKind {
    kOther,              // SEI, end of sequence, filler, reserved
    kSlice,              // a slice of a picture that needs pictures before it
    kRandomAccessSlice,  // a slice of a picture the stored header goes in front of (IDR; HEVC: IRAP)
    kParameterSet,       // kept by type and id in the table
    kDelimiter,          // access unit delimiter: stays the first unit
};

// What a sequence parameter set says of the decoder it needs, and of the
// pictures a host shows.
struct SequenceFacts {
    int id = -1;
    int codedWidth = 0, codedHeight = 0;  // in luma samples, as the decoder is made
    int chromaFormatIdc = 1;
    int bitDepthLuma = 8, bitDepthChroma = 8;
    bool lossless = false;                // coding NVIDIA's decoders do not take
    int dpbPictures = 17;                 // pictures decoding holds at once, the current one included
    int profileIdc = 0, levelIdc = 0;
    bool frameMbsOnly = true;             // false: H.264 fields may be coded
    // False when no picture of the sequence can wait for a later one to be
    // shown first (display order is decode order): a live stream's picture
    // then needs no display delay. True whenever the SPS does not say.
    bool canReorder = true;
    int ticksPerFrame = 1;                // of the timing: H.264 counts fields, HEVC frames
    nal::Presentation presentation;
};

class Syntax {
public:
    virtual ~Syntax() {}

    // The cudaVideoCodec of the streams it reads.
    virtual int codec() const = 0;
    // Bytes of a NAL unit's header.
    virtual size_t headerBytes() const = 0;
    // The type of a unit of at least headerBytes() bytes.
    virtual int unitType(const unsigned char *pUnit) const = 0;
    virtual UnitKind kindOf(const unsigned char *pUnit, size_t nLength) const = 0;

    // Where a stream of units splits into access units (the host's side:
    // Quillon is handed them whole). Whether a unit holds coded picture
    // data, of any slice type the codec defines...
    virtual bool carriesPicture(const unsigned char *pUnit, size_t nLength) const = 0;
    // ...and whether a unit that comes after such units begins the next
    // access unit: a delimiter, a parameter set, a prefix SEI or a type kept
    // for units before a picture, or the first slice of a picture.
    virtual bool beginsAccessUnit(const unsigned char *pUnit, size_t nLength) const = 0;

    // The id of a parameter set unit, within the range the standard gives
    // its type; -1 when unreadable or outside it.
    virtual int parameterSetId(const unsigned char *pUnit, size_t nLength) const = 0;
    // The longest unit of that parameter set type that the standard's
    // syntax can make (emulation prevention included): a longer one is
    // passed on, never kept.
    virtual size_t longestParameterSet(int nType) const = 0;
    // Where sets of a type go in a header made of the table: lower first
    // (the sets a set refers to come before it).
    virtual int headerRank(int nType) const = 0;

    // A sequence parameter set's facts; false for any other unit and for
    // one that cannot be read.
    virtual bool readSequence(const unsigned char *pUnit, size_t nLength, SequenceFacts *pOut) const = 0;
    // The id of the sequence set that a picture parameter set unit names;
    // -1 for other units and when unreadable.
    virtual int pictureSetSequence(const unsigned char *pUnit, size_t nLength, int *pPictureSetId) const = 0;
    // The picture parameter set id that the first slice of a picture names;
    // -1 for other units and when unreadable.
    virtual int slicePictureSet(const unsigned char *pUnit, size_t nLength) const = 0;
    // An access unit delimiter (its header and payload, no start code) for
    // the access unit of a slice unit of at least headerBytes() bytes, that
    // allows every slice type; at most kLongestDelimiter bytes. Returns its
    // length.
    virtual size_t delimiterFor(const unsigned char *pSlice, unsigned char *pOut) const = 0;
};

const Syntax &h264();
const Syntax &hevc();
// The syntax of a cudaVideoCodec the stream decodes; null for others.
const Syntax *forCodec(int nCodec);

// Ids fit these bounds for every codec.
const int kMaxSequenceIds = 32;
const int kMaxPictureSetIds = 256;
const size_t kLongestDelimiter = 3;

}  // namespace codec

#endif
