// NVCUVID's video parser: the front every codec shares (front.h).
//
// A parser cuts the bytes it is given into units (a unit is complete when
// the next start code arrives, or at the end of the stream); its codec groups
// them into pictures and calls back through the front, on the calling
// thread: the sequence callback when a picture activates a format that was
// not reported yet, the decode callback for every picture in decode order,
// and the display callback for every picture in display order. An
// end-of-stream packet flushes everything, after which the parser starts
// afresh.
//
// Display delay: a picture that leaves the codec's output order waits in the
// display queue while the pictures there, with those the codec counts as
// held back, are no more than ulMaxDisplayDelay.
//
// Surfaces are handed out round-robin among the free ones: a surface stays
// taken while the codec holds its picture (a reference, waiting in its
// output order, being decoded) or the picture waits for display. A parser
// short of surfaces (fewer than the stream needs) cycles through them as the
// hardware's does: the next surface in turn is overwritten, whatever it
// holds (never a first field that waits for its pair). A picture that waited
// for display is displayed from it all the same, and no longer keeps it;
// nothing is forced out early and no reference is dropped to make room.
#include "parser/front.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cuda/dispatch.h"
#include "cuda/internal.h"

namespace sg {

bool Sequence::operator==(const Sequence &o) const {
    return std::memcmp(&format, &o.format, sizeof format) == 0 && beyond == o.beyond;
}

void PictureData::add(const uint8_t *unit, size_t size) {
    static const uint8_t kStart[3] = {0, 0, 1};
    offsets.push_back((unsigned)bitstream.size());
    bitstream.insert(bitstream.end(), kStart, kStart + 3);
    bitstream.insert(bitstream.end(), unit, unit + size);
}

namespace {

long long gcd(long long a, long long b) {
    while (b) {
        const long long t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

void setSamples(CUVIDEOFORMAT *f, int chromaFormat, int sarWidth, int sarHeight) {
    f->chroma_format = (cudaVideoChromaFormat)chromaFormat;
    long long dw = f->display_area.right - f->display_area.left, dh = f->display_area.bottom - f->display_area.top;
    if (sarWidth > 0 && sarHeight > 0) {
        dw *= sarWidth;
        dh *= sarHeight;
    }
    const long long g = gcd(dw, dh);
    f->display_aspect_ratio.x = (int)(g ? dw / g : dw);
    f->display_aspect_ratio.y = (int)(g ? dh / g : dh);
}

void setFrameRate(CUVIDEOFORMAT *f, unsigned long long num, unsigned long long den) {
    if (den > 0xFFFFFFFFull) {
        const unsigned long long g = (unsigned long long)gcd((long long)num, (long long)den);
        num /= g;
        den /= g;
    }
    if (den <= 0xFFFFFFFFull) {
        f->frame_rate.numerator = (unsigned)num;
        f->frame_rate.denominator = (unsigned)den;
    }
}

void setSignal(CUVIDEOFORMAT *f, int videoFormat, int colourPrimaries, int transfer, int matrix) {
    f->video_signal_description.video_format = (unsigned char)(videoFormat & 7);
    f->video_signal_description.color_primaries = (unsigned char)colourPrimaries;
    f->video_signal_description.transfer_characteristics = (unsigned char)transfer;
    f->video_signal_description.matrix_coefficients = (unsigned char)matrix;
}

void setDepthsAndSurfaces(CUVIDEOFORMAT *f, int bitDepthLuma, int bitDepthChroma, int minSurfaces) {
    // Later drivers keep progressive_sequence in byte 12 alone, and put
    // the bit depths and the fewest decode surfaces after it.
    unsigned char *later = reinterpret_cast<unsigned char *>(&f->progressive_sequence);
    later[1] = (unsigned char)(bitDepthLuma - 8);
    later[2] = (unsigned char)(bitDepthChroma - 8);
    later[3] = (unsigned char)minSurfaces;
}

ParserFront::ParserFront(const CUVIDPARSERPARAMS &p, const CodecMaker &makeCodec) : params_(p) {
    surfaces_ = (int)std::min<unsigned>(p.ulMaxNumDecodeSurfaces, kMaxParserSurfaces);
    last_ = surfaces_ - 1;
    codec_ = makeCodec(*this);
    // Parameter sets from the container, if the client gave any.
    if (p.pExtVideoInfo && p.pExtVideoInfo->format.seqhdr_data_length > 0) {
        const unsigned n = std::min<unsigned>(p.pExtVideoInfo->format.seqhdr_data_length, 1024);
        stream_.append(p.pExtVideoInfo->raw_seqhdr_data, n, false, 0);
        scanUnits();
        endOfData();
    }
}

CUresult ParserFront::parse(const CUVIDSOURCEDATAPACKET &packet) {
    // A callback that feeds its own parser would tear the state apart;
    // another thread just waits its turn.
    if (owner_.load() == std::this_thread::get_id()) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> guard(mutex_);
    owner_.store(std::this_thread::get_id());
    failure_ = CUDA_SUCCESS;
    displayedInParse_ = 0;
    if (packet.payload_size > 0)
        stream_.append(packet.payload, packet.payload_size, (packet.flags & CUVID_PKT_TIMESTAMP) != 0,
                       packet.timestamp);
    if (pause_ > 0 && !(packet.flags & CUVID_PKT_ENDOFSTREAM)) {
        // The client is still taking the last pictures of the sequence before.
        --pause_;
        stream_.compact();
        owner_.store(std::thread::id());
        return CUDA_SUCCESS;
    }
    pause_ = 0;
    scanUnits();
    if (packet.flags & CUVID_PKT_ENDOFSTREAM) {
        // At the end nothing waits for the client: what a new sequence
        // held back is parsed now.
        while (pause_ > 0) {
            pause_ = 0;
            scanUnits();
        }
        endOfData();
        codec_->endOfStream();
        flush();
        codec_->restart();
        stream_.clearStamps();
    }
    stream_.compact();
    owner_.store(std::thread::id());
    return failure_;
}

// A new sequence's pause stops the scan behind the unit that began it.
void ParserFront::scanUnits() {
    stream_.scan([this](const uint8_t *unit, size_t size, long long offset) { codec_->unit(unit, size, offset); },
                 [this] { return pause_ > 0; });
}

void ParserFront::endOfData() {
    stream_.endOfData([this](const uint8_t *unit, size_t size, long long offset) { codec_->unit(unit, size, offset); });
}

// Reports the sequence's format when it differs from the last one reported.
// False when the client refused it: the picture is dropped, and so is every
// later picture of that format, without asking again, until a picture of
// another format comes (each parse that drops one fails, as the one that was
// refused did). A client that cannot take a stream is told so once and is
// not called for its pictures.
//
// The record goes out as CUVIDEOFORMATEX, with the parameter sets that the
// picture activates behind it (seqhdr_data_length bytes, each behind
// 00 00 00 01): what the record's fields cannot say the client reads there.
bool ParserFront::announce(const Sequence &seq, std::initializer_list<const std::vector<uint8_t> *> units) {
    if (reported_ && seq == reportedSequence_) return true;
    if (refused_ && seq == refusedSequence_) {
        failure_ = CUDA_ERROR_UNKNOWN;
        return false;
    }
    // A new format: what the old one still holds goes out first.
    if (reported_) flush();
    CUVIDEOFORMATEX fx;
    std::memset(&fx, 0, sizeof fx);
    fx.format = seq.format;
    for (const std::vector<uint8_t> *unit : units) {
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        unsigned &n = fx.format.seqhdr_data_length;
        if (unit->empty() || n + 4 + unit->size() > sizeof fx.raw_seqhdr_data) break;
        std::memcpy(fx.raw_seqhdr_data + n, kStart, 4);
        std::memcpy(fx.raw_seqhdr_data + n + 4, unit->data(), unit->size());
        n += 4 + (unsigned)unit->size();
    }
    counters().sequenceCallbacks.fetch_add(1);
    const int ok = params_.pfnSequenceCallback ? params_.pfnSequenceCallback(params_.pUserData, &fx.format) : 1;
    if (ok == 0) {
        reported_ = false;
        refused_ = true;
        refusedSequence_ = seq;
        failure_ = CUDA_ERROR_UNKNOWN;
        return false;
    }
    reportedSequence_ = seq;
    reported_ = true;
    refused_ = false;
    // Above 1, the client's answer is the decode-surface count it made its
    // decoder with (drivers of NVDEC 9.0 and later).
    if (ok > 1) resize(std::min(ok, kMaxParserSurfaces));
    return true;
}

// Every picture of the sequence before is displayed now, and the client gets
// a parse call for each picture displayed in this one before the new
// sequence is announced: a client that takes a picture a packet and makes
// its decoder anew in the sequence callback (ffmpeg's h264_cuvid) would
// otherwise map the old pictures from the new decoder.
void ParserFront::sequenceAhead(const Sequence &next) {
    if (!reported_ || next == reportedSequence_) return;
    flush();
    pause_ = displayedInParse_;
}

// Called between sequences, when nothing is waiting for display: the
// surfaces beyond a smaller count are given up.
void ParserFront::resize(int count) {
    if (count == surfaces_) return;
    surfaces_ = count;
    last_ = surfaces_ - 1;
    codec_->resized(count);
}

// The next free surface in turn; when none is free, the next one in turn all
// the same (never one still being decoded).
int ParserFront::takeSurface() {
    auto free = [&](int s) {
        if (codec_->holds(s)) return false;
        for (const Waiting &w : display_)
            if (w.holdsSurface && w.info.picture_index == s) return false;
        return true;
    };
    for (int k = 1; k <= surfaces_; ++k) {
        const int i = (last_ + k) % surfaces_;
        if (free(i)) {
            last_ = i;
            return i;
        }
    }
    for (int k = 1; k <= surfaces_; ++k) {
        const int i = (last_ + k) % surfaces_;
        if (codec_->decoding(i)) continue;
        codec_->overwritten(i);
        for (Waiting &w : display_)
            if (w.info.picture_index == i) w.holdsSurface = false;
        last_ = i;
        return i;
    }
    last_ = (last_ + 1) % surfaces_;
    return last_;
}

// Too damaged for the client: not decoded, so never displayed; its surface
// still takes its place among the references, as it does on hardware.
bool ParserFront::wanted(int damagePercent) const {
    return damagePercent <= (int)std::min(params_.ulErrorThreshold, 100u);
}

int ParserFront::decode(CUVIDPICPARAMS *pic, const PictureData &data) {
    pic->nBitstreamDataLen = (unsigned)data.bitstream.size();
    pic->pBitstreamData = data.bitstream.data();
    pic->nNumSlices = (unsigned)data.offsets.size();
    pic->pSliceDataOffsets = data.offsets.data();
    counters().decodeCallbacks.fetch_add(1);
    return params_.pfnDecodePicture ? params_.pfnDecodePicture(params_.pUserData, pic) : 1;
}

void ParserFront::show(const CUVIDPARSERDISPINFO &info) {
    display_.push_back(Waiting{info, true});
    keepWithinDelay();
}

// The client counts on the parser holding back no more than
// ulMaxDisplayDelay of the pictures it was given (more only where the codec's
// output order needs them): at the end of the stream that many come at once,
// and a client that keeps room for that many (ffmpeg's h264_cuvid, which
// queues two pictures a frame when it deinterlaces) loses the rest.
void ParserFront::keepWithinDelay() {
    while (!display_.empty() && codec_->heldBack() + display_.size() > params_.ulMaxDisplayDelay) displayOne();
}

void ParserFront::displayOne() {
    const CUVIDPARSERDISPINFO info = display_.front().info;
    display_.pop_front();
    counters().picturesDisplayed.fetch_add(1);
    ++displayedInParse_;
    CUVIDPARSERDISPINFO copy = info;
    const int ok = params_.pfnDisplayPicture ? params_.pfnDisplayPicture(params_.pUserData, &copy) : 1;
    if (ok == 0) failure_ = CUDA_ERROR_UNKNOWN;
}

void ParserFront::flush() {
    codec_->drain();
    while (!display_.empty()) displayOne();
}

namespace {

Registry<ParserFront> g_parsers(kParserHandle);

}  // namespace

}  // namespace sg

using namespace sg;

extern "C" {

CUresult CUDAAPI cuvidCreateVideoParser(CUvideoparser *pObj, CUVIDPARSERPARAMS *pParams) {
    SG_ENTER(cuvidCreateVideoParser);
    if (!pObj || !pParams) return CUDA_ERROR_INVALID_VALUE;
    ParserFront::CodecMaker make;
    if (raw(pParams->CodecType) == cudaVideoCodec_H264)
        make = makeH264Parser;
    else if (raw(pParams->CodecType) == cudaVideoCodec_HEVC)
        make = makeHevcParser;
    else
        return SOFTGPU_NOT_SUPPORTED;
    if (pParams->ulMaxNumDecodeSurfaces < 1 || pParams->ulMaxNumDecodeSurfaces > (unsigned)kMaxParserSurfaces)
        return CUDA_ERROR_INVALID_VALUE;
    if (pParams->ulMaxDisplayDelay > 64) return CUDA_ERROR_INVALID_VALUE;
    try {
        auto parser = std::make_shared<ParserFront>(*pParams, make);
        *pObj = reinterpret_cast<CUvideoparser>(g_parsers.add(parser));
    } catch (const std::bad_alloc &) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    counters().parsers.fetch_add(1);
    return CUDA_SUCCESS;
}

CUresult CUDAAPI cuvidParseVideoData(CUvideoparser obj, CUVIDSOURCEDATAPACKET *pPacket) {
    SG_ENTER(cuvidParseVideoData);
    auto parser = g_parsers.find(reinterpret_cast<uintptr_t>(obj));
    if (!parser) return CUDA_ERROR_INVALID_HANDLE;
    if (!pPacket || (pPacket->payload_size > 0 && !pPacket->payload)) return CUDA_ERROR_INVALID_VALUE;
    // Out of host memory in the parser (its units, pictures, records), the
    // call fails; the host goes on, and the parser with the next packet.
    try {
        allocationPoint(kAllocParser);
        return parser->parse(*pPacket);
    } catch (const std::bad_alloc &) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
}

CUresult CUDAAPI cuvidDestroyVideoParser(CUvideoparser obj) {
    SG_ENTER(cuvidDestroyVideoParser);
    // A parse running on another thread keeps its parser until it returns.
    if (!g_parsers.remove(reinterpret_cast<uintptr_t>(obj))) return CUDA_ERROR_INVALID_HANDLE;
    counters().parsers.fetch_sub(1);
    return CUDA_SUCCESS;
}

}  // extern "C"
