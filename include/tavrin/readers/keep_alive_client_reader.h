/// @file
/// @brief The keep-alive channel reader.
#ifndef TAVRIN_READERS_KEEP_ALIVE_CLIENT_READER_H
#define TAVRIN_READERS_KEEP_ALIVE_CLIENT_READER_H

#include <memory>

#include "tavrin/common/export.h"
#include "tavrin/readers/http_client_reader.h"

namespace Tavrin {

/// @brief Root reader of a long-lived keep-alive channel.
///
/// Root reader of a long-lived keep-alive channel. The server answers once
/// with "HTTP/1.0 200 OK\r\n\r\n", then sends heartbeat records: a run of
/// decimal digits (possibly empty; its value is not used) and "\r\n\r\n".
/// Each consumed answer or record is reported as READ_KEEPALIVE (null data)
/// and refreshes the connection's last-signal time, so that its silence
/// time-out does not fire while heartbeats arrive.
///
/// Reading: one receive per parse(). The answer line, when the buffer begins
/// with it, is consumed alone (records behind it wait for the next readable
/// event); otherwise every complete record in the buffer is consumed. Records
/// are looked for only while more than 4 bytes are buffered, so "\r\n\r\n"
/// alone waits for a fifth byte. Unconsumed bytes stay
/// at the start of the buffer; bytes that never form a record stay until the
/// buffer is full.
///
/// Buffer: a 4096-byte buffer from theExtBufMgrAllocator(), zero-filled, taken
/// by the constructor (buffer length 0 when none could be had) and freed by the
/// destructor. When the peer closes, a receive fails or the buffer is full,
/// READ_RENEW_BUFFER is reported with release true, `buffer` = the buffer the
/// reader holds, used 0, required 4096, and the read position becomes 0. A
/// caller that answers with ATTACH_BUFFER frees `buffer` to
/// theExtBufMgrAllocator() first; one that does not answer leaves the reader
/// its buffer.
///
/// ATTACH_RESET (a new connection starts) drops the unconsumed bytes (zeroed)
/// and keeps the buffer.
///
/// Threads and events otherwise as HttpClientReader. Not copyable.
class TAVRIN_API KeepAliveClientReader : public HttpClientReader {
public:
  /// The answer line that opens the channel (19 bytes).
  static const char* const ANSWER_LINE;

  /// A reader reporting to `protocol` (not owned; may be null), with its
  /// zero-filled 4096-byte buffer (see above; a failed allocation is logged).
  explicit KeepAliveClientReader(BaseProtocol* protocol);
  /// Frees the buffer held (see ~HttpClientReader()).
  ~KeepAliveClientReader() override;
  KeepAliveClientReader(const KeepAliveClientReader&) = delete;
  KeepAliveClientReader& operator=(const KeepAliveClientReader&) = delete;

  /// One receive, then every answer or record it completes (see above).
  void parse() override;

private:
  /// Room for state of its own (keep_alive_client_reader.cpp); it has none
  /// beyond HttpClientReader's, so the pointer stays null.
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

} // namespace Tavrin

#endif
