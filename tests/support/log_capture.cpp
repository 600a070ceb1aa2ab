/*
 * Routes the library's log callback into one process-wide list guarded by a mutex, so every
 * LogCapture object reads the same entries. A condition variable is notified on each message,
 * which lets waitFor sleep until a matching one arrives.
 */
#include "support/log_capture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tavrin/common/log.h"

namespace tavrin_test {

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<LogCapture::Entry> g_entries;

// Runs on whatever thread logs. A null message is stored as an empty string.
void collect(int severity, const char* message) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_entries.push_back({severity, message != nullptr ? message : ""});
  g_changed.notify_all();
}

} // namespace

LogCapture::LogCapture() {
  // Clearing before the callback is installed drops entries left by an earlier capture.
  clear();
  trace_set_log_callback(collect);
}

LogCapture::~LogCapture() { trace_set_log_callback(nullptr); }

std::vector<LogCapture::Entry> LogCapture::entries() const {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_entries;
}

int LogCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> guard(g_mutex);
  int n = 0;
  for (const Entry& entry : g_entries) {
    // Counts each matching message once, even when the text occurs in it several times.
    n += entry.message.find(text) != std::string::npos;
  }
  return n;
}

bool LogCapture::waitFor(const std::string& text, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(g_mutex);
  // The predicate scans every entry again after each wake-up, so a message logged before the call
  // also satisfies it at once.
  return g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const Entry& entry : g_entries) {
      if (entry.message.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  });
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_entries.clear();
}

} // namespace tavrin_test
