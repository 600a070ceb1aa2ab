// Printable form of received bytes for test messages and expectations.
#ifndef TAVRIN_TESTS_SUPPORT_PRINTABLE_H
#define TAVRIN_TESTS_SUPPORT_PRINTABLE_H

#include <cstddef>
#include <string>

namespace tavrin_test {

// \r, \n and \\ as those escapes; other bytes below 0x20 or from 0x7f on as
// \xHH; everything else unchanged.
std::string printable(const char* bytes, std::size_t length);
inline std::string printable(const std::string& bytes) {
  return printable(bytes.data(), bytes.size());
}

} // namespace tavrin_test

#endif
