// A byte source in memory for a TcpConnect: the test or fuzz driver queues
// the bytes a peer would send, in the arrivals it chooses, and the peer's
// close or a failed receive after them; the connection's reader receives
// them through SocketRecv() as it would from the socket.
#ifndef TAVRIN_TESTS_SUPPORT_MEMORY_SOURCE_H
#define TAVRIN_TESTS_SUPPORT_MEMORY_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "protocol/byte_source.h"

namespace tavrin_test {

// Not thread-safe: the driver queues and runs the reader's parse() on one
// thread (the connection is never placed on a scheduler).
class MemorySource : public Tavrin::ByteSource {
public:
  // Queues bytes as one arrival: a receive takes bytes of one arrival only,
  // as much of it as there is room for.
  void add(const char* bytes, std::size_t length);
  void add(const std::string& bytes) { add(bytes.data(), bytes.size()); }
  // After the bytes queued, the peer closes: receives return APR_EOF (and
  // keep returning it) until the connection replaces its socket.
  void close() { m_end = EndOfStream; }
  // After the bytes queued, receives fail with `status` until the
  // connection replaces its socket.
  void fail(int status) {
    m_end = Failure;
    m_failure = status;
  }
  // The stream ends unseen by the connection: bytes still queued, and a
  // close or failure queued, are lost; what is queued next is a new stream.
  void cut();

  // Bytes queued and not received yet.
  std::size_t pending() const { return m_pending; }
  // Everything queued has been received, and a close or failure queued has
  // been reported by a receive.
  bool drained() const { return m_pending == 0 && (m_end == None || m_endSeen); }
  // How often the connection replaced its socket since the source was made
  // (each time it saw the stream end, or was renewed).
  std::uint64_t renewals() const { return m_renewals; }
  // Receives asked for (all outcomes).
  std::uint64_t receives() const { return m_receives; }
  // What the connection's writers sent, in order.
  const std::string& sent() const { return m_sent; }

  int recv(char* buffer, std::size_t* length) override;
  int send(const char* buffer, std::size_t* length) override;
  void renewed() override;

private:
  enum End { None, EndOfStream, Failure };

  // The bytes queued, m_bytes[m_read, end) not received yet; m_ends holds
  // the end offset of every arrival not fully received.
  std::string m_bytes;
  std::size_t m_read = 0;
  std::deque<std::size_t> m_ends;
  std::size_t m_pending = 0;
  End m_end = None;
  int m_failure = 0;
  bool m_endSeen = false;
  std::uint64_t m_renewals = 0;
  std::uint64_t m_receives = 0;
  std::string m_sent;
};

// Queues `bytes` in pieces of the sizes given (the rest as one more piece
// when they do not cover it), one arrival each, and after each runs `parse`
// while bytes of it wait, as the scheduler runs the reader while its socket
// is readable. With `closeAtEnd` the peer then closes and `parse` runs until
// the connection has replaced its socket. When the reader ends the stream
// itself (the connection replaces its socket) the pieces not sent yet are
// dropped. "" or what went wrong: "the reader stopped taking the bytes
// waiting for it" (no byte taken in `maxStalls` runs in a row), "the reader
// did not notice the end of the stream".
std::string feed(MemorySource& source, const std::function<void()>& parse, const std::string& bytes,
                 const std::vector<std::size_t>& pieces, bool closeAtEnd, int maxStalls = 32);

} // namespace tavrin_test

#endif
