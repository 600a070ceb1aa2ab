// Writes seed corpora for the fuzz targets from the test data:
//   tavrin_fuzz_seeds <tests/data folder> <output folder>
// makes <output folder>/<driver>/seed-<n> for every driver (see
// tests/support/fuzz_seeds.h).
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/fuzz_seeds.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <tests/data folder> <output folder>\n", argv[0]);
    return 2;
  }
  const std::string out = argv[2];
  for (const auto& driver : tavrin_fuzz::seedInputs(argv[1])) {
    const std::string folder = out + "/" + driver.first;
    mkdir(out.c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    int n = 0;
    for (const std::string& seed : driver.second) {
      std::ofstream file(folder + "/seed-" + std::to_string(n++), std::ios::binary);
      file << seed;
    }
  }
  return 0;
}
