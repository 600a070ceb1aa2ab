// One libFuzzer target: TAVRIN_FUZZ_DRIVER names the driver it runs (see
// tests/support/reader_fuzz.h). A driver's complaint ends the run as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/reader_fuzz.h"
#include "tavrin/common/log.h"

namespace {

// The readers log every malformed input; reading the text is enough (the
// sanitizer checks the bytes strlen reads).
void quietLog(int, const char* message) {
  volatile std::size_t length = message != nullptr ? std::strlen(message) : 0;
  (void)length;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  trace_set_log_callback(quietLog);
  tavrin_fuzz::holdTaskManager();
  // The splits that matter are few per input; thousands of one-byte pieces
  // made one input cost as much as a thousand short ones.
  const char* pieces = std::getenv("TAVRIN_FUZZ_MAX_PIECES");
  tavrin_fuzz::capPieces(pieces != nullptr ? std::strtoul(pieces, nullptr, 10) : 64);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string complaint = tavrin_fuzz::TAVRIN_FUZZ_DRIVER(data, size);
  if (!complaint.empty()) {
    std::fprintf(stderr, "reader fault: %s\n", complaint.c_str());
    std::abort();
  }
  return 0;
}
