/*
 * Formats log messages into a 1024-byte stack buffer and hands them to a callback installed by
 * trace_set_log_callback or, with no callback, to standard error. Each public log function picks a
 * severity and whether errno's text is appended. log_err and log_errx then end the process with
 * the given status. The callback receives every message, while standard error gets only those at
 * or above stderrThreshold. Untagged messages are written there without a bracketed tag.
 */
#include "tavrin/common/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>

namespace {

using Callback = void (*)(int, const char*);
std::atomic<Callback> g_callback{nullptr};

constexpr int kBufferSize = 1024;

const char* tagOf(int severity) {
  switch (severity) {
  case TAVRIN_LOG_DEBUG:
    return "debug";
  case TAVRIN_LOG_MSG:
    return "msg";
  case TAVRIN_LOG_WARN:
    return "warn";
  default:
    return "err";
  }
}

// The default of the standard-error sink's threshold: everything, or warnings
// and errors only once the client layer is in use.
std::atomic<int> g_defaultThreshold{TAVRIN_LOG_DEBUG};

// The least severity the standard-error sink writes, from TAVRIN_LOG_LEVEL
// ("debug", "msg", "warn", "err", "none"; read once, at the first message).
// Unset or unknown: the default above. Untagged messages count as "msg". The
// callback always receives everything.
int stderrThreshold() {
  // The lambda runs once, at the first call. It returns -1 for an unset or unknown variable, so
  // g_defaultThreshold is read afresh on each call and a later quietByDefault still takes effect.
  static const int threshold = []() -> int {
    const char* value = std::getenv("TAVRIN_LOG_LEVEL");
    if (value == nullptr) {
      return -1;
    }
    static const struct {
      const char* name;
      int level;
    } kLevels[] = {{"debug", TAVRIN_LOG_DEBUG},
                   {"msg", TAVRIN_LOG_MSG},
                   {"warn", TAVRIN_LOG_WARN},
                   {"err", TAVRIN_LOG_ERR},
                   {"none", TAVRIN_LOG_ERR + 1}};
    for (const auto& entry : kLevels) {
      if (std::strcmp(value, entry.name) == 0) {
        return entry.level;
      }
    }
    return -1;
  }();
  return threshold >= 0 ? threshold : g_defaultThreshold.load(std::memory_order_relaxed);
}

// errnum < 0: no error text.
void emit(int severity, int errnum, const char* format, va_list args) {
  char buffer[kBufferSize];
  buffer[0] = '\0';
  if (format != nullptr) {
    std::vsnprintf(buffer, sizeof buffer, format, args);
  }
  // Terminates the buffer even when the formatted text filled or overran it.
  buffer[kBufferSize - 1] = '\0';
  if (errnum >= 0) {
    const size_t used = std::strlen(buffer);
    // The suffix is added only while at least three bytes remain. For example, a 1020-character
    // message gets ": " plus a truncated error text, and a 1021-character one gets none.
    if (used < kBufferSize - 3) {
      std::snprintf(buffer + used, sizeof buffer - used, ": %s", std::strerror(errnum));
      buffer[kBufferSize - 1] = '\0';
    }
  }
  if (Callback callback = g_callback.load(std::memory_order_acquire)) {
    callback(severity, buffer);
  } else if ((severity == TAVRIN_LOG_NOTAG ? TAVRIN_LOG_MSG : severity) < stderrThreshold()) {
    return;
  } else if (severity == TAVRIN_LOG_NOTAG) {
    std::fprintf(stderr, "%s", buffer);
  } else {
    std::fprintf(stderr, "[%s] %s", tagOf(severity), buffer);
  }
}

} // namespace

void trace_set_log_callback(void (*callback)(int, const char*)) {
  g_callback.store(callback, std::memory_order_release);
}

// Expects the enclosing function's last named parameter, just before the ellipsis, to be called
// format.
#define TAVRIN_EMIT(severity, errnum)                                                              \
  va_list args;                                                                                    \
  va_start(args, format);                                                                          \
  emit(severity, errnum, format, args);                                                            \
  va_end(args)

void log_err(int status, const char* format, ...) {
  // errno is read before any formatting, so the error text describes the caller's failure rather
  // than anything the logging calls do.
  const int errnum = errno;
  TAVRIN_EMIT(TAVRIN_LOG_ERR, errnum);
  std::exit(status);
}

void log_errx(int status, const char* format, ...) {
  TAVRIN_EMIT(TAVRIN_LOG_ERR, -1);
  std::exit(status);
}

void log_warn(const char* format, ...) {
  const int errnum = errno;
  TAVRIN_EMIT(TAVRIN_LOG_WARN, errnum);
}

void log_warnx(const char* format, ...) { TAVRIN_EMIT(TAVRIN_LOG_WARN, -1); }

void log_msgx(const char* format, ...) { TAVRIN_EMIT(TAVRIN_LOG_MSG, -1); }

void _log_debugx(const char* format, ...) { TAVRIN_EMIT(TAVRIN_LOG_DEBUG, -1); }

void _log_notagx(const char* format, ...) { TAVRIN_EMIT(TAVRIN_LOG_NOTAG, -1); }

namespace Tavrin {
namespace log_detail {

// Has an effect only when TAVRIN_LOG_LEVEL is unset or unknown, since a recognised environment
// level always wins.
void quietByDefault() { g_defaultThreshold.store(TAVRIN_LOG_WARN, std::memory_order_relaxed); }

} // namespace log_detail
} // namespace Tavrin
