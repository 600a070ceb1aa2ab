#include "support/reader_fuzz.h"

#include <apr_xml.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>

#include "protocol/byte_source.h"
#include "support/memory_source.h"
#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/buffer/i_allocator.h"
#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/stream_reader.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/readers/frame_descriptor.h"
#include "tavrin/readers/frame_reader.h"
#include "tavrin/readers/http_client_reader.h"
#include "tavrin/readers/keep_alive_client_reader.h"
#include "tavrin/readers/mime_client_reader.h"
#include "tavrin/readers/playback_reader_orvik.h"
#include "tavrin/readers/xml_reader.h"
#include "tavrin/readers/zo_protocol_reader.h"
#include "tavrin/readers/zo_stream_reader.h"
#include "tavrin/task/task_mgr.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_FUZZ_ASAN 1
#endif
#endif

#ifdef TAVRIN_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC ships no header for these, but its runtime has the functions.
extern "C" int __sanitizer_get_ownership(const volatile void* p);
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif
#endif

namespace tavrin_fuzz {

using Tavrin::FrameDescriptor;
using Tavrin::FrameReader;
using Tavrin::HttpClientReader;
using Tavrin::IAllocator;
using Tavrin::MediaMessage;
using Tavrin::RenewBufferRequest;
using Tavrin::StreamReader;

namespace {

// A reader that takes no byte for this many parse() calls in a row while
// bytes wait for it would keep a level-triggered poll busy for ever.
const int kMaxStalls = 32;
// Records kept past their event, as a client that holds on to frames.
const std::size_t kKeptFrames = 8;

// ---- Head, pieces, choices ------------------------------------------------------

class Random {
public:
  explicit Random(std::uint32_t seed) : m_state(seed * 2654435761u + 0x9E3779B9u) {
    if (m_state == 0) {
      m_state = 1;
    }
  }
  std::uint32_t next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    return m_state;
  }
  // True with probability 1/n.
  bool oneIn(std::uint32_t n) { return next() % n == 0; }

private:
  std::uint32_t m_state;
};

struct Input {
  std::uint8_t options = 0;
  std::uint8_t pieceLimit = 0;
  std::uint16_t seed = 0;
  std::string_view payload = ""; // into the input, which outlives the run (never null)
};

Input readInput(const std::uint8_t* data, std::size_t size) {
  Input input;
  std::uint8_t head[kHeadSize] = {0, 0, 0, 0};
  std::memcpy(head, data, std::min(size, kHeadSize));
  input.options = head[0];
  input.pieceLimit = head[1];
  input.seed = static_cast<std::uint16_t>(head[2] | (head[3] << 8));
  if (size > kHeadSize) {
    input.payload =
        std::string_view(reinterpret_cast<const char*>(data) + kHeadSize, size - kHeadSize);
  }
  return input;
}

std::size_t g_maxPieces = 0;

// The payload's pieces as [offset, offset + length) ranges.
std::vector<std::pair<std::size_t, std::size_t>> cut(const Input& input, Random& random) {
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  pieces.reserve(g_maxPieces != 0 ? g_maxPieces : 64);
  const std::size_t total = input.payload.size();
  if (input.pieceLimit == 0) {
    pieces.emplace_back(0, total);
    return pieces;
  }
  const std::size_t limit =
      input.pieceLimit < 128 ? input.pieceLimit : std::size_t(input.pieceLimit - 127) * 64;
  const std::size_t shortest = g_maxPieces == 0 ? 1 : (total + g_maxPieces - 1) / g_maxPieces;
  for (std::size_t at = 0; at < total;) {
    const std::size_t n = std::min<std::size_t>(
        std::max<std::size_t>(1 + random.next() % limit, shortest), total - at);
    pieces.emplace_back(at, n);
    at += n;
  }
  return pieces;
}

// ---- Buffer guards ----------------------------------------------------------------

// An ExtBufMgr buffer is its heap block from the block's fifth byte on (the
// first four hold the block's header). Makes the first `readable` bytes of the
// buffer readable and the rest of the block poisoned.
void guardPoolBuffer(const char* buffer, std::size_t readable) {
#ifdef TAVRIN_FUZZ_ASAN
  if (buffer == nullptr) {
    return;
  }
  const char* block = buffer - 4;
  if (!__sanitizer_get_ownership(block)) {
    return;
  }
  const std::size_t end = __sanitizer_get_allocated_size(block) - 4;
  readable = std::min(readable, end);
  ASAN_UNPOISON_MEMORY_REGION(buffer, readable);
  ASAN_POISON_MEMORY_REGION(buffer + readable, end - readable);
#else
  (void)buffer;
  (void)readable;
#endif
}

// The whole buffer readable again, before it goes back to its pool (which
// hands the block out again).
void unguardPoolBuffer(const char* buffer) {
  guardPoolBuffer(buffer, static_cast<std::size_t>(-1));
}

void poison(const char* bytes, std::size_t length) {
#ifdef TAVRIN_FUZZ_ASAN
  ASAN_POISON_MEMORY_REGION(bytes, length);
#else
  (void)bytes;
  (void)length;
#endif
}

void unpoison(const char* bytes, std::size_t length) {
#ifdef TAVRIN_FUZZ_ASAN
  ASAN_UNPOISON_MEMORY_REGION(bytes, length);
#else
  (void)bytes;
  (void)length;
#endif
}

// A heap copy of bytes whose first `readable` bytes only may be read.
class GuardedBytes {
public:
  explicit GuardedBytes(std::size_t capacity)
      : m_capacity(capacity), m_data(static_cast<char*>(std::malloc(capacity + 1))) {
    std::memset(m_data, 0xA5, capacity + 1);
    poison(m_data, capacity + 1);
  }
  ~GuardedBytes() {
    unpoison(m_data, m_capacity + 1);
    std::free(m_data);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  char* data() { return m_data; }
  // The first `length` bytes hold `bytes` (up to length) and are readable;
  // the rest is poisoned.
  void show(std::string_view bytes, std::size_t length) {
    unpoison(m_data, m_capacity + 1);
    std::memcpy(m_data, bytes.data(), std::min(length, bytes.size()));
    poison(m_data + length, m_capacity + 1 - length);
  }

  // As show, for bytes that only grow: copies what is new since the last
  // call (the reader must not have written into the bytes shown).
  void grow(const char* bytes, std::size_t size, std::size_t length) {
    if (length > m_shown) {
      unpoison(m_data + m_shown, length - m_shown);
      if (m_shown < size) {
        std::memcpy(m_data + m_shown, bytes + m_shown, std::min(length, size) - m_shown);
      }
      m_shown = length;
    }
  }

private:
  std::size_t m_capacity;
  char* m_data;
  std::size_t m_shown = 0;
};

// Reads every byte (the sanitizers see each read: the copies are checked
// as one range each, cheaper than a checked load per byte).
std::uint32_t touch(const void* bytes, std::size_t length) {
  std::uint32_t sum = 0;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  unsigned char copy[256];
  for (std::size_t at = 0; at < length; at += sizeof copy) {
    const std::size_t n = std::min(sizeof copy, length - at);
    std::memcpy(copy, p + at, n);
    // The copy must happen, not only the two loads below.
    asm volatile("" : : "r"(copy) : "memory");
    sum = sum * 31 + copy[0] + copy[n - 1];
  }
  return sum;
}

// ---- Allocators -------------------------------------------------------------------

class NoBufferAllocator : public IAllocator {
public:
  unsigned char* alloc(unsigned int) override { return nullptr; }
  void free(unsigned char*) override {}
};

// Gives every other request a buffer from the ExtBufMgr allocator.
class AlternatingAllocator : public IAllocator {
public:
  unsigned char* alloc(unsigned int size) override {
    return (m_calls++ % 2 == 0) ? Tavrin::theExtBufMgrAllocator().alloc(size) : nullptr;
  }
  void free(unsigned char* buffer) override { Tavrin::theExtBufMgrAllocator().free(buffer); }

private:
  std::uint32_t m_calls = 0;
};

// Buffers from the ExtBufMgr allocator with every byte past the requested
// size poisoned; with `failing`, every other request has no buffer.
class GuardingAllocator : public IAllocator {
public:
  explicit GuardingAllocator(bool failing) : m_failing(failing) {}
  unsigned char* alloc(unsigned int size) override {
    if (m_failing && m_calls++ % 2 == 1) {
      return nullptr;
    }
    unsigned char* buffer = Tavrin::theExtBufMgrAllocator().alloc(size);
    guardPoolBuffer(reinterpret_cast<char*>(buffer), size);
    return buffer;
  }
  void free(unsigned char* buffer) override {
    unguardPoolBuffer(reinterpret_cast<char*>(buffer));
    Tavrin::theExtBufMgrAllocator().free(buffer);
  }

private:
  bool m_failing;
  std::uint32_t m_calls = 0;
};

// ---- The client side ----------------------------------------------------------------

// A frame child that reads what it is given and deletes the blocks at once.
class FuzzFrameReader : public FrameReader {
public:
  explicit FuzzFrameReader(Tavrin::BaseProtocol* protocol) : FrameReader(protocol) {}
  void parse() override {
    if (m_readPos < 0 || static_cast<std::uint32_t>(m_readPos) > m_bufferLength) {
      std::abort(); // the MIME reader handed over more than its region
    }
    m_sum += touch(m_buffer, static_cast<std::size_t>(m_readPos));
  }
  void compose(StreamReader*) override {}
  void notify(Message* message) override {
    if (message == nullptr || message->code != MSG_MEDIA) {
      return;
    }
    MediaMessage* media = static_cast<MediaMessage*>(message);
    if (media->kind == MediaMessage::MEDIA_BLOCK) {
      for (FrameDescriptor* frame : media->block->frames) {
        m_sum += frame->size + static_cast<std::uint32_t>(frame->time);
      }
      delete media->block;
    } else {
      m_sum += touch(media->mediaType.data(), media->mediaType.size());
    }
  }

private:
  std::uint32_t m_sum = 0;
};

// Receives everything a reader tree reports, reads each event's data and
// answers renew-buffer requests as a client does.
class FuzzProtocol : public Tavrin::BaseProtocol {
public:
  // Event numbers of the root readers of type "http".
  enum Family { HTTP_FAMILY, LIVE, PLAYBACK };

  FuzzProtocol(std::uint8_t options, Random& random) : m_options(options), m_random(random) {}
  ~FuzzProtocol() override { kept.clear(); }

  void notifyStateChanged() override {}
  void notifyReadEvent(StreamReader* reader, int event, void* data) override;

  // Bytes waiting for the reader (for guarding a new buffer).
  std::function<std::size_t()> pending = [] { return std::size_t(0); };
  // The root answers renew requests that release its buffer only sometimes.
  bool keepAlive = false;
  // Bytes after the received ones the root may write (a terminator).
  std::size_t slack = 1;
  std::vector<FrameDescriptor> kept;
  std::uint32_t sum = 0;
  Family family = HTTP_FAMILY;

private:
  void renew(StreamReader* reader, RenewBufferRequest* request);

  std::uint8_t m_options;
  Random& m_random;
};

void FuzzProtocol::notifyReadEvent(StreamReader* reader, int event, void* data) {
  const std::string_view type = reader->getType();
  if (type == "http" && family != HTTP_FAMILY) {
    const bool frame = event == (family == LIVE ? int(Tavrin::ZoStreamReader::LIVE_FRAME)
                                                : int(Tavrin::PlaybackReaderOrvik::PLAYBACK_FRAME));
    const bool name =
        event == (family == LIVE ? int(Tavrin::ZoStreamReader::LIVE_FILE_NAME)
                                 : int(Tavrin::PlaybackReaderOrvik::PLAYBACK_FILE_NAME));
    const bool code =
        event == (family == LIVE ? int(Tavrin::ZoStreamReader::LIVE_HTTP_CODE)
                                 : int(Tavrin::PlaybackReaderOrvik::PLAYBACK_HTTP_CODE));
    if (frame) {
      const FrameDescriptor& record = *static_cast<FrameDescriptor*>(data);
      if (record.data.holder != nullptr) {
        sum += touch(record.data.holder->getData(), record.size);
      } else if (record.size != 0) {
        std::abort(); // a size without bytes
      }
      if (kept.size() < kKeptFrames) {
        kept.push_back(record);
      }
    } else if (name) {
      const std::string& text = *static_cast<std::string*>(data);
      sum += touch(text.data(), text.size());
    } else if (code) {
      sum += static_cast<std::uint32_t>(*static_cast<int*>(data));
    } else if (data != nullptr) {
      std::abort(); // no other event carries data
    }
  } else if (type == "http") {
    switch (event) {
    case HttpClientReader::READ_RENEW_BUFFER:
      renew(reader, static_cast<RenewBufferRequest*>(data));
      break;
    case HttpClientReader::READ_SYNTAX_ERROR:
      if (data != nullptr) {
        sum += touch(data, std::strlen(static_cast<const char*>(data)));
      }
      break;
    case HttpClientReader::READ_HTTP_ERROR:
      sum += static_cast<std::uint32_t>(*static_cast<int*>(data));
      break;
    default:
      break;
    }
  } else if (type == "xml") {
    if (event == Tavrin::XmlReader::XML_ITEM && data != nullptr) {
      const FrameDescriptor& frame = *static_cast<FrameDescriptor*>(data);
      if (frame.data.holder != nullptr) {
        sum += touch(frame.data.holder->getData(), frame.size);
      } else if (frame.size != 0) {
        std::abort(); // a size without bytes
      }
      if (frame.attr.lineInfo.holder != nullptr) {
        sum += touch(frame.attr.lineInfo.holder->getData(),
                     std::size_t(frame.attr.lineInfoCount) * sizeof(Tavrin::LineInfoEntry));
      } else if (frame.attr.lineInfoCount != 0) {
        std::abort(); // a count without entries
      }
      if (kept.size() < kKeptFrames) {
        kept.push_back(frame);
      }
    } else if (event == Tavrin::XmlReader::XML_ERROR && data != nullptr) {
      const apr_xml_elem* root = static_cast<const apr_xml_elem*>(data);
      if (root->name != nullptr) {
        sum += touch(root->name, std::strlen(root->name));
      }
    }
  } else if (type == "zoprotocol") {
    if (data != nullptr) {
      sum += touch(data, std::strlen(static_cast<const char*>(data)));
    }
  }
}

void FuzzProtocol::renew(StreamReader* reader, RenewBufferRequest* request) {
  if (keepAlive && request->release && (m_options & 0x04) != 0 && m_random.oneIn(4)) {
    return; // the reader keeps its buffer
  }
  std::uint32_t size = request->required;
  if (!request->release) {
    if ((m_options & 0x02) != 0 && m_random.oneIn(4)) {
      size -= std::min<std::uint32_t>(size, 1 + m_random.next() % 64);
    } else if ((m_options & 0x08) != 0 && m_random.oneIn(4)) {
      size += m_random.next() % 64;
    }
  }
  unsigned char* buffer = nullptr;
  if ((m_options & 0x04) == 0 || !m_random.oneIn(8)) {
    buffer = Tavrin::theExtBufMgrAllocator().alloc(std::max<std::uint32_t>(size, 1));
  }
  const std::uint32_t keep = std::min(request->used, size);
  if (buffer != nullptr) {
    // Line ends and colons beyond the kept bytes, should a scan go there.
    // (The pattern doubled in place: a byte loop here cost more than the
    // reader's parse for large buffers.)
    static const char kFill[] = "\r\n\r\n:";
    std::size_t filled = std::min<std::size_t>(size, 5);
    std::memcpy(buffer, kFill, filled);
    while (filled < size) {
      const std::size_t n = std::min<std::size_t>(filled, size - filled);
      std::memcpy(buffer + filled, buffer, n);
      filled += n;
    }
    if (keep > 0 && request->buffer != nullptr) {
      std::memcpy(buffer, request->buffer, keep);
    }
  }
  unguardPoolBuffer(request->buffer);
  Tavrin::theExtBufMgrAllocator().free(reinterpret_cast<unsigned char*>(request->buffer));
  StreamReader::Message message{buffer, buffer != nullptr ? size : 0, StreamReader::MSG_ATTACH,
                                StreamReader::ATTACH_BUFFER};
  reader->notify(&message);
  guardPoolBuffer(reinterpret_cast<char*>(buffer), keep + pending() + slack);
}

// ---- The peer side --------------------------------------------------------------------

// A TcpConnect for the reader that receives from memory: the driver queues
// each piece as one arrival and runs the reader while bytes of it wait. The
// connection is never connected nor placed on a scheduler; when the reader
// sees the stream end (or fails it) the connection replaces its socket as
// it always does, and the source, told so, starts a new stream.
class MemoryFeed {
public:
  MemoryFeed(Tavrin::BaseProtocol* protocol, StreamReader* reader, std::function<void()> parseOnce)
      : m_parseOnce(std::move(parseOnce)),
        m_connection(Tavrin::ByteSourceHook::create(protocol, reader, "fuzz", &m_source)) {}
  ~MemoryFeed() { m_connection->destroy(); }
  MemoryFeed(const MemoryFeed&) = delete;
  MemoryFeed& operator=(const MemoryFeed&) = delete;

  // Told when the connection replaced its socket under the driver.
  std::function<void()> onRenew;

  // Bytes waiting for the reader.
  std::size_t pending() const { return m_source.pending(); }

  // The methods below return null, or a sentence saying how the reader
  // misbehaved.

  // Queues the bytes and runs the reader while any of them wait.
  const char* deliver(const char* bytes, std::size_t length) {
    const std::uint64_t renewals = m_source.renewals();
    m_source.add(bytes, length);
    int stalls = 0;
    while (m_source.pending() > 0) {
      const std::size_t waiting = m_source.pending();
      m_parseOnce();
      if (m_source.renewals() != renewals) {
        // The reader failed the stream and its connection took a new
        // socket: the bytes still waiting went with the old one.
        if (onRenew) {
          onRenew();
        }
        return nullptr;
      }
      if (m_source.pending() < waiting) {
        stalls = 0;
      } else if (++stalls > kMaxStalls) {
        return "the reader stopped taking the bytes waiting for it";
      }
    }
    return nullptr;
  }

  // The peer closes; the reader must notice (its connection then replaces
  // its socket, and the source starts a new stream).
  const char* closeAndReopen() {
    const std::uint64_t renewals = m_source.renewals();
    m_source.close();
    for (int i = 0; i < kMaxStalls; ++i) {
      m_parseOnce();
      if (m_source.renewals() != renewals) {
        return nullptr;
      }
    }
    return "the reader did not notice the end of the stream";
  }

  // The stream ends without the reader seeing it (bytes still waiting are
  // lost) and a new one starts on the same connection.
  const char* cutUnseen() {
    m_source.cut();
    return nullptr;
  }

private:
  std::function<void()> m_parseOnce;
  tavrin_test::MemorySource m_source;
  Tavrin::TcpConnect* m_connection;
};

// Feeds a root reader the pieces from memory; parseOnce(feed) runs it once.
std::string runFeed(StreamReader& root, FuzzProtocol& protocol, const Input& input, Random& random,
                    const std::function<void(MemoryFeed&)>& parse) {
  MemoryFeed* feed = nullptr;
  auto parseOnce = [&] { parse(*feed); };
  MemoryFeed memory(&protocol, &root, parseOnce);
  feed = &memory;
  protocol.pending = [&] { return memory.pending(); };
  // What the connection tells its root reader at every connect attempt.
  auto newStream = [&] {
    StreamReader::Message reset{nullptr, 0, StreamReader::MSG_ATTACH, StreamReader::ATTACH_RESET};
    root.notify(&reset);
  };
  memory.onRenew = newStream;
  const char* complaint = nullptr;
  for (const auto& piece : cut(input, random)) {
    complaint = memory.deliver(input.payload.data() + piece.first, piece.second);
    if (complaint == nullptr && (input.options & 0x10) != 0 && random.oneIn(16)) {
      complaint = memory.closeAndReopen();
      newStream();
    } else if (complaint == nullptr && (input.options & 0x40) != 0 && random.oneIn(16)) {
      complaint = memory.cutUnseen();
      newStream();
    }
    if (complaint != nullptr) {
      break;
    }
  }
  if (complaint == nullptr && (input.options & 0x20) != 0) {
    complaint = memory.closeAndReopen();
  }
  protocol.pending = [] { return std::size_t(0); };
  return complaint != nullptr ? complaint : "";
}

// HttpClientReader or KeepAliveClientReader: the bytes of its buffer beyond
// those received are poisoned around every parse.
std::string runRoot(HttpClientReader& root, FuzzProtocol& protocol, const Input& input,
                    Random& random) {
  return runFeed(root, protocol, input, random, [&](MemoryFeed& feed) {
    const std::size_t readPos = root.getReadPos() > 0 ? std::size_t(root.getReadPos()) : 0;
    guardPoolBuffer(root.getBuffer(), readPos + feed.pending() + protocol.slack);
    root.parse();
    const std::size_t after = root.getReadPos() > 0 ? std::size_t(root.getReadPos()) : 0;
    guardPoolBuffer(root.getBuffer(), after + protocol.slack);
  });
}

void unguardReader(const StreamReader& reader) {
  unguardPoolBuffer(reader.getBuffer());
  unguardPoolBuffer(reader.getBaseBuffer());
}

} // namespace

// ---- Drivers --------------------------------------------------------------------------

std::string runHttpClientReader(const std::uint8_t* data, std::size_t size) {
  const Input input = readInput(data, size);
  Random random(input.seed);
  FuzzProtocol protocol(input.options, random);
  std::string result;
  {
    HttpClientReader root(&protocol);
    if ((input.options & 0x01) != 0) {
      root.compose(new Tavrin::XmlReader(&protocol));
      Tavrin::MimeClientReader* mime = new Tavrin::MimeClientReader(&protocol);
      mime->compose(new Tavrin::XmlReader(&protocol));
      mime->compose(new FuzzFrameReader(&protocol));
      root.compose(mime);
    }
    result = runRoot(root, protocol, input, random);
    unguardReader(root);
  }
  return result;
}

std::string runKeepAliveClientReader(const std::uint8_t* data, std::size_t size) {
  const Input input = readInput(data, size);
  Random random(input.seed);
  FuzzProtocol protocol(input.options, random);
  protocol.keepAlive = true;
  protocol.slack = 0; // it never terminates what it received
  std::string result;
  {
    Tavrin::KeepAliveClientReader root(&protocol);
    result = runRoot(root, protocol, input, random);
    unguardReader(root);
  }
  return result;
}

std::string runZoStreamReader(const std::uint8_t* data, std::size_t size) {
  const Input input = readInput(data, size);
  Random random(input.seed);
  FuzzProtocol protocol(input.options, random);
  protocol.family = FuzzProtocol::LIVE;
  GuardingAllocator allocator((input.options & 0x02) != 0);
  std::string result;
  {
    Tavrin::ZoStreamReader root(&protocol);
    root.setAllocator(&allocator);
    if ((input.options & 0x01) != 0) {
      if ((input.options & 0x08) != 0) {
        root.compose(new Tavrin::ZoProtocolReader(&protocol));
      } else {
        root.compose(new Tavrin::XmlReader(&protocol));
      }
    }
    if ((input.options & 0x04) != 0) {
      root.setMaxFrameSize(static_cast<int>(1 + random.next() % 300));
    }
    result = runFeed(root, protocol, input, random, [&](MemoryFeed&) { root.parse(); });
    protocol.kept.clear();
  }
  return result;
}

std::string runPlaybackReaderOrvik(const std::uint8_t* data, std::size_t size) {
  const Input input = readInput(data, size);
  Random random(input.seed);
  FuzzProtocol protocol(input.options, random);
  protocol.family = FuzzProtocol::PLAYBACK;
  GuardingAllocator allocator((input.options & 0x02) != 0);
  std::string result;
  {
    Tavrin::PlaybackReaderOrvik root(&protocol);
    root.setAllocator(&allocator);
    if ((input.options & 0x01) != 0) {
      root.compose(new Tavrin::XmlReader(&protocol));
    }
    result = runFeed(root, protocol, input, random, [&](MemoryFeed&) { root.parse(); });
    protocol.kept.clear();
  }
  return result;
}

std::string runMimeClientReader(const std::uint8_t* data, std::size_t size) {
  const Input input = readInput(data, size);
  Random random(input.seed);
  FuzzProtocol protocol(input.options, random);
  const std::size_t payload = input.payload.size();
  const bool noLength = (input.options & 0x20) != 0;
  const std::size_t extra = (input.options & 0x08) != 0 && !noLength ? 1 + random.next() % 256 : 0;
  // The body being received starts at payload offset `start`. A restart
  // begins a new body with the bytes that follow, as a client's next answer
  // does (bodies before it stay allocated: a child may still point there).
  std::size_t start = 0;
  std::vector<std::unique_ptr<GuardedBytes>> bodies;
  bodies.emplace_back(new GuardedBytes(payload + extra));
  Tavrin::MimeClientReader mime(&protocol);
  if ((input.options & 0x01) != 0) {
    mime.compose(new Tavrin::XmlReader(&protocol));
  }
  if ((input.options & 0x02) != 0) {
    mime.compose(new FuzzFrameReader(&protocol));
  }
  StreamReader::ControlMessage restart;
  restart.data = nullptr;
  restart.length = 0;
  restart.code = StreamReader::MSG_CONTROL;
  restart.subCode = 1;
  restart.command = StreamReader::CONTROL_EXPECT_BOUNDARY;
  mime.notify(&restart);
  std::size_t received = 0;
  for (const auto& piece : cut(input, random)) {
    if ((input.options & 0x04) != 0 && random.oneIn(16)) {
      start += received;
      received = 0;
      bodies.emplace_back(new GuardedBytes(payload - start + extra));
      mime.notify(&restart);
    }
    received += piece.second;
    bodies.back()->grow(input.payload.data() + start, payload - start, received);
    if ((input.options & 0x10) != 0 && random.oneIn(16)) {
      StreamReader::ControlMessage values;
      values.data = nullptr;
      values.length = 0;
      values.code = StreamReader::MSG_CONTROL;
      values.subCode = 1;
      values.command = StreamReader::CONTROL_REPLACE_VALUES;
      values.values.assign(random.next() % 4, random.next());
      mime.notify(&values);
    }
    mime.setBuffer(bodies.back()->data(),
                   static_cast<unsigned int>(noLength ? received : payload - start + extra));
    mime.setReadPos(static_cast<int>(received));
    mime.parse();
  }
  return "";
}

std::string runXmlReader(const std::uint8_t* data, std::size_t size) {
  static NoBufferAllocator noBuffer;
  static AlternatingAllocator alternating;
  const Input input = readInput(data, size);
  Random random(input.seed);
  FuzzProtocol protocol(input.options, random);
  GuardedBytes body(input.payload.size());
  body.show(input.payload, input.payload.size());
  {
    Tavrin::XmlReader xml(&protocol);
    switch (input.options & 0x03) {
    case 1:
      xml.setAllocator(nullptr);
      break;
    case 2:
      xml.setAllocator(&noBuffer);
      break;
    case 3:
      xml.setAllocator(&alternating);
      break;
    default:
      break;
    }
    xml.setBuffer(body.data(), static_cast<unsigned int>(input.payload.size()));
    xml.setReadPos(static_cast<int>(input.payload.size()));
    xml.parse();
  }
  protocol.kept.clear();
  return "";
}

std::string runZoProtocolReader(const std::uint8_t* data, std::size_t size) {
  const Input input = readInput(data, size);
  Random random(input.seed);
  FuzzProtocol protocol(input.options, random);
  GuardedBytes body(input.payload.size());
  Tavrin::ZoProtocolReader reader(&protocol);
  std::vector<std::size_t> ends;
  std::size_t end = 0;
  for (const auto& piece : cut(input, random)) {
    end += piece.second;
    ends.push_back(end);
  }
  if (ends.empty() || ends.back() != input.payload.size()) {
    ends.push_back(input.payload.size());
  }
  for (std::size_t length : ends) {
    body.show(input.payload, length); // the reader zeroes what follows the object
    reader.setBuffer(body.data(), static_cast<unsigned int>(length));
    reader.setReadPos(static_cast<int>(length));
    reader.parse();
  }
  return "";
}

// ---- Helpers --------------------------------------------------------------------------

const std::vector<std::pair<std::string, Driver>>& drivers() {
  static const std::vector<std::pair<std::string, Driver>> all = {
      {"http_client_reader", runHttpClientReader},
      {"keep_alive_client_reader", runKeepAliveClientReader},
      {"mime_client_reader", runMimeClientReader},
      {"xml_reader", runXmlReader},
      {"zo_protocol_reader", runZoProtocolReader},
      {"zo_stream_reader", runZoStreamReader},
      {"playback_reader_orvik", runPlaybackReaderOrvik},
  };
  return all;
}

std::string makeInput(std::uint8_t options, std::uint8_t pieceLimit, std::uint16_t seed,
                      const std::string& payload) {
  std::string input;
  input += static_cast<char>(options);
  input += static_cast<char>(pieceLimit);
  input += static_cast<char>(seed & 0xff);
  input += static_cast<char>(seed >> 8);
  return input + payload;
}

std::vector<std::pair<std::string, std::string>> loadInputs(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> inputs;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    return inputs;
  }
  while (dirent* entry = readdir(dir)) {
    const std::string path = folder + "/" + entry->d_name;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    inputs.emplace_back(entry->d_name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  closedir(dir);
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

void capPieces(std::size_t pieces) { g_maxPieces = pieces; }

void holdTaskManager() {
  static const bool held = [] {
    Tavrin::theTaskMgr();
    Tavrin::TaskMgr::increase_reference_count();
    // Let go before the library's own static objects go (registered after
    // them, so run before them): scheduler threads must not outlive APR.
    std::atexit([] {
      Tavrin::TaskMgr::decrease_reference_count();
      Tavrin::TaskMgr::destroy();
    });
    return true;
  }();
  (void)held;
}

} // namespace tavrin_fuzz
