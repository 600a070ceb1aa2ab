// Seed inputs of the reader fuzz drivers, made from the files of tests/data:
// the HTTP wire cases, the multipart body and the XML answers under a few
// heads, and small keep-alive and framed-protocol exchanges. The fuzz targets
// start from them (fuzz/seed_corpus.cpp writes them out) and the replay test
// runs them with every past finding in the normal suite.
#ifndef TAVRIN_TESTS_SUPPORT_FUZZ_SEEDS_H
#define TAVRIN_TESTS_SUPPORT_FUZZ_SEEDS_H

#include <map>
#include <string>
#include <vector>

namespace tavrin_fuzz {

// Driver name (as in drivers()) -> its seed inputs; `dataFolder` is tests/data.
std::map<std::string, std::vector<std::string>> seedInputs(const std::string& dataFolder);

} // namespace tavrin_fuzz

#endif
