// The interface of the request writers attached to a connection.
#ifndef TAVRIN_PROTOCOL_STREAM_WRITER_H
#define TAVRIN_PROTOCOL_STREAM_WRITER_H

#include <string>

#include "tavrin/common/export.h"

namespace Tavrin {

class TcpConnect;

/// A writer formats one request per write() and sends it on its attached
/// connection. The connection must be attached before the first write and
/// must outlive the writer's use of it; the writer does not own it.
class TAVRIN_API StreamWriter {
public:
  /// Fixed underlying type: callers pass other values, which mean GET.
  enum CgiMethod : int { CGI_POST = 0, CGI_GET = 1 };

  virtual ~StreamWriter();

  /// Sends one request and returns the number of bytes sent (the whole
  /// request) or -1. `extraHeaders` (may be null) is whole header lines, each
  /// ending in "\r\n", up to its NUL; `extraLength` only tells whether there is
  /// any.
  virtual int write(const char* body, unsigned int bodyLength, const char* extraHeaders,
                    unsigned int extraLength) = 0;
  virtual void compose(StreamWriter* writer) = 0;
  virtual void attachConnection(TcpConnect* connection) = 0;
  virtual void setMethod(CgiMethod method) = 0;
  /// The request path (and query prefix).
  virtual void setCgi(const std::string& cgi) = 0;
  virtual void setContentType(const std::string& contentType) = 0;
};

} // namespace Tavrin

#endif
