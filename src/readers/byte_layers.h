// The receive side shared by the readers that pull their own bytes from a
// TcpConnect (ZoStreamReader, PlaybackReaderOrvik): a staging area over the
// socket, and layers on top of it that hand out only the bytes of one
// message: a chunk decoder (chunked transfer coding) and a length limit
// (a Content-Length that frames a whole part stream). Internal to the
// library.
#ifndef TAVRIN_SRC_READERS_BYTE_LAYERS_H
#define TAVRIN_SRC_READERS_BYTE_LAYERS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Tavrin {

class BaseProtocol;
class TcpConnect;

namespace layers {

// Results of the layers (negative; 0 or a positive count otherwise).
constexpr int kAgain = -1;      // the receive would block
constexpr int kFailed = -2;     // the connection closed or failed
constexpr int kEnd = -4;        // the message (chunked, or of a given length) ended
constexpr int kBadFraming = -5; // chunk framing that cannot be read
constexpr int kTooLong = -6;    // a delimited read reached its limit

// Size of the staging area for header bytes and small bodies.
constexpr std::size_t kStageSize = 16384;
// Largest single receive.
constexpr std::uint32_t kLargestReceive = 0x7FFFFFFFu;

class ByteLayer {
public:
  virtual ~ByteLayer() = default;
  // Makes at least one byte visible at *data (*length of them) without
  // consuming it; 0, or kAgain, kFailed, kEnd, kBadFraming.
  virtual int peek(const char** data, std::size_t* length) = 0;
  // Consumes `count` bytes of those the last peek showed.
  virtual void consume(std::size_t count) = 0;
  // Moves 1 to `room` bytes to `target` (room > 0); the count, or a result
  // as for peek. The `spare` bytes after target[room] may be used as scratch
  // (a receive there reads ahead; what it got is kept by the layer).
  virtual int read(char* target, std::size_t room, std::size_t spare) = 0;
  // True when bytes are held in memory (nothing needs to be received to
  // continue): the socket will not report them as readable again.
  virtual bool held() const = 0;
};

// The socket with a staging area: one receive fills the area and the steps
// take their bytes from it; large reads go straight to their target.
class SocketLayer : public ByteLayer {
public:
  SocketLayer();

  void setConnection(TcpConnect* connection) { m_connection = connection; }
  // When set, told (notifyStateChanged) after a receive moved the
  // connection to STATE_CLOSED or STATE_FAILED.
  void setStateListener(BaseProtocol* listener) { m_listener = listener; }
  void clear() {
    m_begin = m_end = 0;
    m_peerClosed = false;
  }
  // The last receive failed because the peer closed (end of stream, not an
  // error).
  bool peerClosed() const { return m_peerClosed; }
  std::uint64_t calls() const { return m_calls.load(std::memory_order_relaxed); }

  int peek(const char** data, std::size_t* length) override;
  void consume(std::size_t count) override;
  int read(char* target, std::size_t room, std::size_t spare) override;
  bool held() const override { return m_begin < m_end; }

private:
  int receive(char* target, std::size_t room);

  std::unique_ptr<char[]> m_stage;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
  TcpConnect* m_connection = nullptr;
  BaseProtocol* m_listener = nullptr;
  bool m_peerClosed = false;
  std::atomic<std::uint64_t> m_calls{0};
};

// Removes chunk framing ("<hex size>[;ext]CRLF <data> CRLF ... 0 CRLF
// [trailer lines] CRLF") from the bytes of the layer below, the CR LF ending
// the message included. After the last chunk every call gives kEnd until the
// layer is started again. A size line that is not hexadecimal, a size of
// 2^60 or more, a line over 1024 bytes or data longer than its size give
// kBadFraming.
class ChunkLayer : public ByteLayer {
public:
  void start(ByteLayer* below);
  void stop() { m_below = nullptr; }
  bool active() const { return m_below != nullptr; }
  bool ended() const { return m_state == DONE; }

  int peek(const char** data, std::size_t* length) override;
  void consume(std::size_t count) override;
  int read(char* target, std::size_t room, std::size_t spare) override;
  // The end of the message is known without a receive, too.
  bool held() const override { return m_below != nullptr && (m_state == DONE || m_below->held()); }

private:
  enum State { SIZE_LINE, DATA, DATA_END, TRAILER, DONE };

  void taken(std::size_t count);
  int settle();
  int step(char c);
  int sizeLine();

  ByteLayer* m_below = nullptr;
  State m_state = SIZE_LINE;
  std::uint64_t m_left = 0;
  std::string m_line;
};

// Hands out the next `length` bytes of the layer below, then kEnd until it
// is started again: the extent of a message whose Content-Length covers it.
class LengthLayer : public ByteLayer {
public:
  void start(ByteLayer* below, std::uint64_t length) {
    m_below = below;
    m_left = length;
  }
  void stop() { m_below = nullptr; }
  bool active() const { return m_below != nullptr; }
  bool ended() const { return m_left == 0; }

  int peek(const char** data, std::size_t* length) override;
  void consume(std::size_t count) override;
  int read(char* target, std::size_t room, std::size_t spare) override;
  bool held() const override { return m_below != nullptr && (m_left == 0 || m_below->held()); }

private:
  ByteLayer* m_below = nullptr;
  std::uint64_t m_left = 0;
};

// Appends bytes of `layer` to `out` until `out` ends with `delimiter`; `out`
// keeps what was received between calls. 0 when found; kTooLong when `out`
// reaches `limit` bytes (limit > 0) first, checked before the delimiter;
// else the layer's result.
int readUntil(ByteLayer& layer, std::string& out, const std::string& delimiter, int limit);

// Finds the delimiter that ends a multipart body part sent without a length
// ("\r\n--boundary", RFC 2046) in a body that grows at its end, and the byte
// after it, which must be one a delimiter line can go on with (CR, LF, '-',
// space, tab): "\r\n--boundaryX" inside the data is data. Each call goes on
// from where the last one stopped, so every byte is a candidate start once
// and is compared with at most the delimiter's length: linear in the body.
class DelimiterSearch {
public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  void start(const std::string& delimiter) {
    m_delimiter = delimiter;
    m_scanned = 0;
  }
  const std::string& delimiter() const { return m_delimiter; }
  // Looks through data[0, size), whose first bytes are those of the last
  // call; the offset of the delimiter, or npos while it is not (all) there.
  std::size_t find(const char* data, std::size_t size);
  // Leading bytes known not to start the delimiter: the body is at least
  // this long.
  std::size_t scanned() const { return m_scanned; }

private:
  std::string m_delimiter;
  std::size_t m_scanned = 0;
};

// The body bytes of data[0, size) when the message or the connection ended it
// instead of a delimiter: one CR LF before the end (the line end a delimiter
// would have followed) is not part of it.
std::size_t withoutLineEnd(const char* data, std::size_t size);

// Consumes CR and LF bytes until another byte is visible: 0 then, else the
// layer's result (what was skipped stays consumed).
int skipLineEnds(ByteLayer& layer);

} // namespace layers
} // namespace Tavrin

#endif
