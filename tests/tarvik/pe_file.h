// Reading the import and export tables of a program file, and finding the
// files that were built beside this test program.
#ifndef TARVIK_TESTS_PE_FILE_H
#define TARVIK_TESTS_PE_FILE_H

#include <string>
#include <utility>
#include <vector>

namespace pefile {

// "<folder of this program>\<name>".
std::string besideThisProgram(const std::string &name);

// Library name -> names imported from it, in table order.
typedef std::vector<std::pair<std::string, std::vector<std::string>>> Imports;
bool readImports(const std::string &path, Imports *imports);
// Names exported, in table order.
bool readExports(const std::string &path, std::vector<std::string> *names);

}  // namespace pefile

#endif
