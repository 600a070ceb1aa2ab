/*
 * Redirects a descriptor into an unlinked temporary file with dup2, keeping a duplicate of the
 * original. finish() flushes stdio, restores the original, reads the file once and caches its text
 * for later calls, including the destructor's.
 */
#include "support/fd_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tavrin_test {

FdCapture::FdCapture(int fd) : m_fd(fd) {
  // Flushing first keeps text buffered earlier from landing in the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  char path[] = "/tmp/tavrin-capture-XXXXXX";
  m_file = mkstemp(path);
  unlink(path);
  m_saved = dup(fd);
  dup2(m_file, fd);
}

FdCapture::~FdCapture() { finish(); }

std::string FdCapture::finish() {
  if (m_done) {
    return m_text;
  }
  m_done = true;
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(m_saved, m_fd);
  close(m_saved);
  lseek(m_file, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(m_file, buffer, sizeof buffer)) > 0) {
    m_text.append(buffer, static_cast<size_t>(n));
  }
  close(m_file);
  return m_text;
}

} // namespace tavrin_test
