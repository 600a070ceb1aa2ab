/// @file
/// @brief printf-style logging, redirectable to one callback.
#ifndef TAVRIN_COMMON_LOG_H
#define TAVRIN_COMMON_LOG_H

#include "tavrin/common/export.h"

/// Severities passed to the callback.
enum {
  TAVRIN_LOG_NOTAG = -1, ///< Untagged (_log_notagx()); written without a tag.
  TAVRIN_LOG_DEBUG = 0,  ///< Debugging detail, tag "debug".
  TAVRIN_LOG_MSG = 1,    ///< Information, tag "msg".
  TAVRIN_LOG_WARN = 2,   ///< Warning, tag "warn".
  TAVRIN_LOG_ERR = 3,    ///< Error, tag "err".
};

/// @def TAVRIN_PRINTF(fmt, args)
/// Lets the compiler check a printf-style format (argument `fmt`) against
/// the arguments from `args` on.
#if defined(__GNUC__)
#define TAVRIN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TAVRIN_PRINTF(fmt, args)
#endif

/// @brief Redirects every message to `callback` (severity, NUL-terminated
/// text valid during the call only).
///
/// Messages are at most 1023 characters; no newline is added. Without a
/// callback they go to standard error as "[tag] message" (tags "debug", "msg",
/// "warn", "err"). Install the callback before starting threads that log; it
/// may be called from several threads at once. Null returns to stderr.
/// The environment variable TAVRIN_LOG_LEVEL (debug, msg, warn, err or none;
/// read at the first message) sets the least severity the standard-error sink
/// writes; untagged messages count as msg. Unset: everything is written. The
/// callback always receives every message.
TAVRIN_C_API void trace_set_log_callback(void (*callback)(int severity, const char* message));

/// Logs an error with `": <strerror(errno)>"` appended (errno as at the
/// call), then ends the process with exit(status). Never returns.
TAVRIN_C_API void log_err(int status, const char* format, ...) TAVRIN_PRINTF(2, 3);
/// Logs an error, then ends the process with exit(status). Never returns.
TAVRIN_C_API void log_errx(int status, const char* format, ...) TAVRIN_PRINTF(2, 3);
/// Logs a warning with `": <strerror(errno)>"` appended when it fits.
TAVRIN_C_API void log_warn(const char* format, ...) TAVRIN_PRINTF(1, 2);
/// Logs a warning (severity TAVRIN_LOG_WARN).
TAVRIN_C_API void log_warnx(const char* format, ...) TAVRIN_PRINTF(1, 2);
/// Logs a message (severity TAVRIN_LOG_MSG).
TAVRIN_C_API void log_msgx(const char* format, ...) TAVRIN_PRINTF(1, 2);
/// Logs a debugging message (severity TAVRIN_LOG_DEBUG).
TAVRIN_C_API void _log_debugx(const char* format, ...) TAVRIN_PRINTF(1, 2);
/// Logs a message without a tag (severity -1 for the callback); on standard
/// error the text is written as it is.
TAVRIN_C_API void _log_notagx(const char* format, ...) TAVRIN_PRINTF(1, 2);

#endif
