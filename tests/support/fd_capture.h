// Captures what the process writes to a file descriptor (1 or 2) while the
// object lives, for tests that check exact diagnostic text.
#ifndef TAVRIN_TESTS_SUPPORT_FD_CAPTURE_H
#define TAVRIN_TESTS_SUPPORT_FD_CAPTURE_H

#include <string>

namespace tavrin_test {

class FdCapture {
public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Restores the descriptor (flushing stdio first) and returns what was
  // written since construction. Further calls return the same text.
  std::string finish();

private:
  int m_fd;
  int m_saved = -1;
  int m_file = -1;
  std::string m_text;
  bool m_done = false;
};

} // namespace tavrin_test

#endif
