// The parser's display records held against Debian's ffprobe, a witness we
// did not write: for every picture of every fixture, in display order,
// whether it is interlaced, which field comes first and how many fields it
// repeats must be what ffprobe reads in the stream (interlaced_frame,
// top_field_first, repeat_pict). A client that deinterlaces goes by these
// records: a progressive frame marked interlaced loses half its rows.
//
// The parser alone is asked here, by a client that takes every sequence and
// every picture (no decoder behind it), so that formats a decoder refuses
// are described too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "child.h"
#include "fixtures.h"
#include "session.h"

using namespace drvtest;

namespace {

struct Fields {
    int interlaced, topFirst, repeat;
};

std::string ffprobe() {
    const char *p = std::getenv("QUILLON_FFPROBE");
    return p && *p && std::string(p).find("NOTFOUND") == std::string::npos ? p : "";
}

// ffprobe's reading of each picture, in display order.
std::vector<Fields> probe(const std::string &stream, const std::string &dir) {
    const std::string out = dir + "/ffprobe.csv";
    const std::string cmd = "'" + ffprobe() + "' -v error -show_entries frame=interlaced_frame,top_field_first,repeat_pict " +
                            "-of csv=p=0 '" + stream + "' > '" + out + "' 2>&1";
    EXPECT_EQ(0, std::system(cmd.c_str())) << testchild::readFile(out);
    std::vector<Fields> pictures;
    std::istringstream in(testchild::readFile(out));
    std::string line;
    while (std::getline(in, line)) {
        Fields f;
        // A picture is a line of three numbers (side data adds lines and a comma).
        if (std::sscanf(line.c_str(), "%d,%d,%d", &f.interlaced, &f.topFirst, &f.repeat) == 3) pictures.push_back(f);
    }
    return pictures;
}

// A client of the parser alone: every sequence taken, every picture "decoded".
struct Records {
    std::vector<CUVIDPARSERDISPINFO> shown;
    static int CUDAAPI onSequence(void *, CUVIDEOFORMAT *) { return 1; }
    static int CUDAAPI onDecode(void *, CUVIDPICPARAMS *) { return 1; }
    static int CUDAAPI onDisplay(void *self, CUVIDPARSERDISPINFO *d) {
        static_cast<Records *>(self)->shown.push_back(*d);
        return 1;
    }
};

std::vector<CUVIDPARSERDISPINFO> parse(const std::vector<uint8_t> &stream) {
    const Driver &d = driver();
    Records r;
    CUVIDPARSERPARAMS p = parserParams(cudaVideoCodec_H264, 20, 1, &r,
        Records::onSequence, Records::onDecode, Records::onDisplay);
    CUvideoparser parser = nullptr;
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidCreateVideoParser(&parser, &p));
    if (!parser) return {};
    for (size_t at = 0; at < stream.size(); at += 4096) {
        CUVIDSOURCEDATAPACKET packet;
        std::memset(&packet, 0, sizeof packet);
        packet.payload = stream.data() + at;
        packet.payload_size = std::min<size_t>(4096, stream.size() - at);
        EXPECT_EQ(CUDA_SUCCESS, d.cuvidParseVideoData(parser, &packet));
    }
    CUVIDSOURCEDATAPACKET end;
    std::memset(&end, 0, sizeof end);
    end.flags = CUVID_PKT_ENDOFSTREAM;
    EXPECT_EQ(CUDA_SUCCESS, d.cuvidParseVideoData(parser, &end));
    d.cuvidDestroyVideoParser(parser);
    return r.shown;
}

std::vector<std::string> everyH264Fixture() {
    std::vector<std::string> names;
    for (const char *folder : {"", "fields", "tools", "sequences", "unsupported", "driver"}) {
        std::vector<std::string> more = fixtures::listIn(folder);
        names.insert(names.end(), more.begin(), more.end());
    }
    return names;
}

using DisplayRecords = PatternBackendTest;

TEST_F(DisplayRecords, AgreeWithFfprobeOnEveryFixture) {
    ASSERT_FALSE(ffprobe().empty()) << "no ffprobe program: ./scripts/setup installs Debian's ffmpeg";
    const std::vector<std::string> names = everyH264Fixture();
    // The streams that show what the records must tell apart.
    for (const char *must : {"driver/fake-interlaced-1920x1080.h264", "driver/mbaff-tff-720x576.h264",
                             "driver/mbaff-bff-1920x1080.h264", "fields/fields-192x128.h264"})
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), must)) << must;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string flat = name;
        std::replace(flat.begin(), flat.end(), '/', '-');
        const std::vector<Fields> expected = probe(fixtures::folder() + "/" + name, testchild::scratchDir("records-" + flat));
        const std::vector<CUVIDPARSERDISPINFO> shown = parse(fixture(name));
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(expected.size(), shown.size());
        std::ostringstream differing;
        for (size_t i = 0; i < shown.size(); ++i) {
            const CUVIDPARSERDISPINFO &r = shown[i];
            const Fields &e = expected[i];
            const bool same = (r.progressive_frame == 0) == (e.interlaced != 0) &&
                              (!e.interlaced || (r.top_field_first != 0) == (e.topFirst != 0)) &&
                              (r.repeat_first_field < 0 || r.repeat_first_field == e.repeat);
            if (!same)
                differing << " " << i << " (ours " << r.progressive_frame << "," << r.top_field_first << ","
                          << r.repeat_first_field << "; ffprobe interlaced " << e.interlaced << " " << e.topFirst << ","
                          << e.repeat << ")";
        }
        EXPECT_EQ("", differing.str()) << "pictures whose record differs from ffprobe's reading";
    }
}

}  // namespace
