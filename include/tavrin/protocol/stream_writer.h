/// @file
/// @brief The interface of the request writers attached to a connection.
#ifndef TAVRIN_PROTOCOL_STREAM_WRITER_H
#define TAVRIN_PROTOCOL_STREAM_WRITER_H

#include <string>

#include "tavrin/common/export.h"

namespace Tavrin {

class TcpConnect;

/// A writer formats one request per write() and sends it on its attached
/// connection. The connection must be attached before the first write and
/// must outlive the writer's use of it; the writer does not own it. The
/// client owns its writers and deletes them through this base.
///
/// Threads: the library's writers lock each operation, so write() and the
/// setters may be called from any thread (typically from
/// BaseProtocol::notifyStateChanged on the scheduler thread, or from a
/// client thread once the connection is STATE_CONNECTED). write() returns
/// only when the whole request is sent or has failed: with a stalled peer it
/// waits up to the writer's STALL_TIMEOUT, holding up the scheduler thread
/// when called from a callback.
class TAVRIN_API StreamWriter {
public:
  /// The request method. Fixed underlying type: callers pass other values,
  /// which go out as GET.
  enum CgiMethod : int {
    CGI_POST = 0, ///< POST: `body` is sent after the header block.
    CGI_GET = 1,  ///< GET: `body` is query text appended to the request path.
  };

  /// Frees what the writer owns (not the connection).
  virtual ~StreamWriter();

  /// Sends one request and returns the number of bytes sent (the whole
  /// request) or -1. `extraHeaders` (may be null) is whole header lines, each
  /// ending in "\r\n", up to its NUL; `extraLength` only tells whether there is
  /// any.
  virtual int write(const char* body, unsigned int bodyLength, const char* extraHeaders,
                    unsigned int extraLength) = 0;
  /// Adds a part writer, for writers built from parts; the library's writers
  /// have none and ignore it. Ownership of `writer` does not pass.
  virtual void compose(StreamWriter* writer) = 0;
  /// The connection requests go out on (not owned; null detaches: write()
  /// then fails). Replaces an earlier one from the next write() on.
  virtual void attachConnection(TcpConnect* connection) = 0;
  /// The method of the following requests (the library's writers start with
  /// CGI_POST).
  virtual void setMethod(CgiMethod method) = 0;
  /// The request path (and query prefix).
  virtual void setCgi(const std::string& cgi) = 0;
  /// The Content-Type of the following requests (the library's writers start
  /// empty); each writer's header says whether it sends it.
  virtual void setContentType(const std::string& contentType) = 0;
};

} // namespace Tavrin

#endif
