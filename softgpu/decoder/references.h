// What a decode engine predicts from, against what the picture record names.
//
// The hardware decodes from the record alone: the references it reads are
// the surfaces that the record's reference list names, as that list
// describes them. The backends keep their own references instead (the
// avcodec backend libavcodec's, which follow from the slices it is given),
// so a record that names a wrong reference, or leaves one out, would decode
// right here and wrong on a card. Each decoder therefore keeps a model of
// its engine's references, made from the slice headers by the codec's own
// rules and never from the record, and for every picture compares the
// record's list with the model's set; a picture whose record disagrees gets
// what a wrong reference gives on hardware, a wrong picture (decoder.cpp).
//
// A codec's model knows which picture each surface holds, so a reference
// whose surface has since taken another picture is lost whatever the record
// says of it. H.264 compares sets of references (sameReferences); HEVC
// compares the ordered lists of its reference picture set.
#ifndef SOFTGPU_REFERENCES_H
#define SOFTGPU_REFERENCES_H

#include <memory>
#include <vector>

#include "cuvidtypes.h"

namespace sg {

// One reference picture, as a record names it or as a model derives it.
struct RefPicture {
    int surface = -1;
    int index = 0;        // H.264: frame_num, or LongTermFrameIdx for a long-term one
    bool longTerm = false;
    unsigned fields = 3;  // the fields used for reference: bit 0 top, bit 1 bottom
    int order[2] = {0, 0};  // the order counts of those fields (others are not compared)
};

// Whether the two sets are the same pictures: each surface at most once in
// each, and the same surfaces with the same index, term, fields and order
// counts. The order of the entries does not matter.
bool sameReferences(std::vector<RefPicture> named, std::vector<RefPicture> derived);

// A decoder's model of what its engine predicts from, for one codec.
class ReferenceModel {
public:
    virtual ~ReferenceModel() {}
    // The picture `pic` is about to be decoded into its surface: whether its
    // record names exactly the references the engine predicts it from, all
    // of them still in their surfaces. The model then takes the picture in
    // (its surface holds it from now on, and it is marked as the codec's
    // rules say). A picture the model cannot read (no slice header that the
    // record's parameter sets read) holds an unknown picture in its surface
    // and leaves the references as they were; it agrees when the record
    // names no reference lost from its surface.
    virtual bool take(const CUVIDPICPARAMS &pic) = 0;
    // After a take() that disagreed: the picture's record made right (its
    // references those the picture is predicted from, in their surfaces),
    // for a backend that decodes from the record; false where the model
    // does not know them all, or its backend keeps references of its own.
    virtual bool amend(CUVIDPICPARAMS *pic) const {
        (void)pic;
        return false;
    }
};

// The model of an H.264 decoder with this many decode surfaces: the decoded
// reference picture marking of the standard (sliding window, memory
// management operations, frames that a gap in frame_num leaves out), over
// the slice headers of the pictures read with the record's parameter sets.
// A record whose first slice offset is at or past the end of its bitstream
// is read no further: it holds an unknown picture, and disagrees.
std::unique_ptr<ReferenceModel> makeH264ReferenceModel(int surfaces);

// The model of an HEVC decoder: the reference picture set of each picture's
// first slice segment header, read with the record's parameter-set fields,
// and per surface its picture's order count and whether it is still a
// reference (hevc/references.cpp).
std::unique_ptr<ReferenceModel> makeHevcReferenceModel(int surfaces);

}  // namespace sg

#endif
