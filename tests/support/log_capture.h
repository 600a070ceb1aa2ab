// Collects what the library logs (trace_set_log_callback) while the object
// lives, from any thread.
#ifndef TAVRIN_TESTS_SUPPORT_LOG_CAPTURE_H
#define TAVRIN_TESTS_SUPPORT_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace tavrin_test {

// One capture at a time per process: the callback is process-wide. The
// destructor puts standard error back as the destination.
class LogCapture {
public:
  struct Entry {
    int severity;
    std::string message;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> entries() const;
  // Messages that contain `text`.
  int count(const std::string& text) const;
  // Waits up to timeoutMs for a message that contains `text`.
  bool waitFor(const std::string& text, int timeoutMs = 10000) const;
  void clear();
};

} // namespace tavrin_test

#endif
