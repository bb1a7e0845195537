// Where the test streams are, for both targets.
#ifndef QUILLON_TESTS_FIXTURES_H
#define QUILLON_TESTS_FIXTURES_H

#include <string>
#include <vector>

namespace fixtures {

// A path handed to us by the build, usable by this process (under Wine a
// Unix path becomes one on drive Z:).
std::string hostPath(const std::string &path);

// The folder of the fixtures.
std::string folder();

// The streams of tests/fixtures/list.txt (H.264 .h264, HEVC .hevc) in one
// of its folders ("sequences" gives "sequences/<name>.h264"), sorted; ""
// gives those of tests/fixtures itself, as file names.
std::vector<std::string> listIn(const std::string &subfolder);

// Whether a fixture is an HEVC stream (.hevc) rather than an H.264 one (.h264).
bool isHevc(const std::string &name);

// The H.264 fixtures of tests/fixtures itself: listIn("").
std::vector<std::string> list();

// The committed display order of a fixture (its .order file beside it, from
// scripts/make-fixtures): the access-unit index of each picture in display
// order. Empty when there is none.
std::vector<int> displayOrder(const std::string &name);
std::string displayOrderPath(const std::string &name);

// The committed field order of an interlaced fixture (its .fields file
// beside it, from scripts/make-fixtures), one letter a picture in display
// order: 't' top field first, 'b' bottom first, 'p' progressive. Empty for
// a progressive fixture.
std::string fieldOrder(const std::string &name);
std::string fieldOrderPath(const std::string &name);

}  // namespace fixtures

#endif
