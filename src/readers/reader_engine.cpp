/*
 * Implements the body engine shared by the readers. runPass() first clears a Failed phase left by
 * the last pass, then calls the reader's step() until it waits, stops or fills its quota. Bytes
 * always come from the topmost active layer (inner chunks, then the message's chunks or length,
 * else the socket). They land in the buffer described by m_content, m_size, m_capacity and
 * m_received, which BodyBuffer works on. fail() and failBody() end in socketError(), which resets
 * under the lock, drops the transport and leaves phase Failed so the pass returns.
 */
#include "readers/reader_engine.h"

#include <algorithm>
#include <cstring>

#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/tcp_connect.h"

namespace Tavrin {
namespace readers {

using layers::kBadFraming;
using layers::kEnd;
using layers::kTooLong;

// Outer is checked before extent, so at most one message layer is stopped per call.
bool Layers::endMessage() {
  if (outer.active() && outer.ended()) {
    outer.stop();
    return true;
  }
  if (extent.active() && extent.ended()) {
    extent.stop();
    return true;
  }
  return false;
}

ReaderEngine::ReaderEngine(StreamReader& owner, const ReaderTexts& texts)
    : m_owner(owner), m_texts(texts), m_allocator(&theExtBufMgrAllocator()) {}

// The buffer goes back to its allocator (under the lock, as in reset()) and
// the children are deleted.
ReaderEngine::~ReaderEngine() {
  {
    MutexLock guard(m_lock);
    // Size 0 hands the buffer back to m_allocator.
    renew(0);
  }
  for (StreamReader* reader : m_children) {
    delete reader;
  }
  m_children.clear();
}

void ReaderEngine::attach(StreamReader::Message* message) {
  // Only when a new byte stream begins are the staged bytes, layers and last content type dropped
  // before the reader's newStream().
  if (readers::attach(message, m_connection, m_layers.socket)) {
    clearTransport();
    m_lastContentType.clear();
    newStream();
  }
}

void ReaderEngine::setAllocator(IAllocator* allocator) {
  // The old buffer goes back to the allocator it came from before the switch; null selects the
  // default allocator.
  renew(0);
  m_allocator = allocator != nullptr ? allocator : &theExtBufMgrAllocator();
}

void ReaderEngine::reset() {
  MutexLock guard(m_lock);
  m_phase = Phase::Head;
  m_extent = Extent::None;
  m_header.clear();
  m_contentType.clear();
  m_contentLength = 0;
  m_attributes = PartAttributes{0, false, false, -1, m_texts.sdkIdByDefault};
  m_left = 0;
  m_piecesOut = 0;
  clearState();
  renew(0);
}

bool ReaderEngine::runPass() {
  // A failure from the last pass leaves phase Failed; this pass starts again at a header.
  endFailed();
  int bodies = 0;
  for (;;) {
    if (stopIfDisconnected()) {
      return false;
    }
    // Step::Next loops on without counting toward the body quota.
    const Step next = step();
    if (next == Step::Wait) {
      return true;
    }
    if (next == Step::Stop) {
      return false;
    }
    // Go on while the socket has more (the next receive says when it has
    // not), up to a number of bodies per pass; staged bytes are always used
    // up, as no readable event would bring them back.
    if (next == Step::Go && passFull(&bodies)) {
      return true;
    }
  }
}

bool ReaderEngine::disconnected() const {
  return m_connection != nullptr && m_connection->state() == TcpConnect::STATE_DISCONNECTED;
}

void ReaderEngine::report(int event, void* data) {
  if (protocol() != nullptr && !disconnected()) {
    protocol()->notifyReadEvent(&m_owner, event, data);
  }
}

void ReaderEngine::fail(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  noteFailure(format, arguments);
  logFailure(m_texts.name, format, arguments);
  va_end(arguments);
  socketError();
}

// kFailedAlready means fail() already ran, so nothing is repeated. Any other unlisted result, such
// as kRecvFailed, ends the stream without a log line.
void ReaderEngine::failBody(int result) {
  if (result == kBadFraming) {
    fail("chunk framing cannot be read");
  } else if (result == kEnd) {
    fail("%s", m_texts.endedInside);
  } else if (result == kTooLong) {
    fail("a header reached %d bytes without its empty line", kHeaderLimit);
  } else if (result != kFailedAlready) {
    socketError();
  }
}

// The event and STATE_FAILED are applied only to a live connection. reset() sets phase Head, so
// Failed is set after it.
void ReaderEngine::socketError() {
  if (!disconnected()) {
    report(m_texts.socketErrorEvent, nullptr);
    if (m_connection != nullptr) {
      m_connection->changeState(TcpConnect::STATE_FAILED);
    }
  }
  reset();
  clearTransport();
  m_phase = Phase::Failed;
}

void ReaderEngine::clearTransport() {
  clearOwnTransport();
  m_layers.clear();
}

bool ReaderEngine::stopIfDisconnected() {
  if (!disconnected()) {
    return false;
  }
  reset();
  clearTransport();
  return true;
}

// With kBodiesPerParse at 32, the 32nd Go step ends the pass only when the top layer holds no
// staged bytes. Otherwise stepping continues.
bool ReaderEngine::passFull(int* bodies) {
  return ++*bodies >= kBodiesPerParse && !m_layers.top()->held();
}

bool ReaderEngine::endFailed() {
  if (m_phase != Phase::Failed) {
    return false;
  }
  m_phase = Phase::Head;
  return true;
}

bool ReaderEngine::renewOrFail(std::uint32_t size, const char* what, std::uint32_t spare) {
  if (renew(size, spare)) {
    return true;
  }
  fail("no buffer of %u bytes can be had for %s", size, what);
  return false;
}

bool ReaderEngine::startPiece(std::uint32_t most) {
  // With m_left 10000 and most 4096, the piece is 4096 and 5904 stay left. With most 0 the whole
  // 10000 is one piece.
  const std::uint32_t piece = most > 0 ? std::min(m_left, most) : m_left;
  m_left -= piece;
  return renewOrFail(piece, m_texts.pieceFor, kReadAhead);
}

bool ReaderEngine::grow(std::uint32_t limit) {
  std::string why;
  if (buffer().growOrSay(limit, m_contentType, m_texts.growFor, &why)) {
    return true;
  }
  fail("%s", why.c_str());
  return false;
}

int ReaderEngine::receive(std::uint32_t room, std::uint32_t spare) {
  // Bytes go after those already received. A count of 0 or below is returned unchanged and
  // advances nothing.
  const int count =
      m_layers.top()->read(reinterpret_cast<char*>(m_content) + m_received, room, spare);
  if (count > 0) {
    m_received += static_cast<std::uint32_t>(count);
    if (m_connection != nullptr) {
      m_connection->updateLastSignal();
    }
  }
  return count;
}

int ReaderEngine::receiveRest() {
  while (m_received < m_size) {
    // The room is what is still missing up to m_size; the capacity beyond m_size is offered for
    // read-ahead.
    const int count = receive(m_size - m_received, m_capacity - m_size);
    if (count <= 0) {
      return count;
    }
  }
  return kRecvDone;
}

int ReaderEngine::peekEnd() {
  const char* data = nullptr;
  std::size_t length = 0;
  const int result = m_layers.top()->peek(&data, &length);
  // The peeked bytes are ignored; any non-negative result means more bytes follow.
  return result < 0 ? result : 0;
}

int ReaderEngine::readDelimited(std::uint32_t limit) {
  layers::DelimiterSearch& search = m_layers.search;
  layers::ByteLayer* layer = m_layers.top();
  // With a limit of 1000 and a 12-byte delimiter, the buffer may grow to 1013 bytes.
  const std::uint32_t cap = limit + static_cast<std::uint32_t>(search.delimiter().size()) + 1;
  for (;;) {
    // The buffer grows only once it is full.
    if (m_received == m_size && !grow(cap)) {
      return kFailedAlready;
    }
    const DelimitedStep step =
        readers::readDelimited(buffer(), search, layer, m_layers.socket, m_connection);
    if (step.kind == DelimitedStep::Failed) {
      return step.result;
    }
    if (step.kind != DelimitedStep::More) {
      // Closed with no line end before the close: the part was cut short.
      const bool cut = step.kind == DelimitedStep::Closed && step.size == m_received;
      m_received = step.size;
      m_size = step.size;
      delimitedEnded(step.kind == DelimitedStep::Found ? &search.delimiter() : nullptr);
      if (step.kind != DelimitedStep::Closed) {
        return kRecvDone;
      }
      if (cut) {
        logCutPart();
      } else {
        deliver();
      }
      // Even after a whole part is delivered, the close ends the stream.
      return kRecvFailed;
    }
    // The limit is checked after each step that found no end, against all bytes scanned so far.
    if (search.scanned() > limit) {
      failOverLimit(search.scanned(), limit);
      return kFailedAlready;
    }
  }
}

int ReaderEngine::dropBody(std::uint64_t* dropped) {
  // Without a body there is nothing to drop. With Extent::ToEnd the loop runs until peek() gives a
  // negative result, such as kEnd at the message's end.
  if (m_extent == Extent::None) {
    return kRecvDone;
  }
  layers::ByteLayer* layer = m_layers.top();
  for (;;) {
    if (m_extent == Extent::Length && m_left == 0) {
      return kRecvDone;
    }
    const char* data = nullptr;
    std::size_t length = 0;
    const int result = layer->peek(&data, &length);
    if (result < 0) {
      return result;
    }
    if (m_extent == Extent::Length) {
      // A body of known length is consumed only up to m_left, so bytes of the next header stay
      // staged.
      length = std::min<std::size_t>(length, m_left);
      m_left -= static_cast<std::uint32_t>(length);
    }
    layer->consume(length);
    *dropped += length;
    if (m_connection != nullptr) {
      m_connection->updateLastSignal();
    }
  }
}

void ReaderEngine::feedChild(std::uint32_t region) {
  StreamReader* reader = child();
  if (reader == nullptr) {
    return;
  }
  // Without a buffer the child gets length 0.
  reader->setBuffer(reinterpret_cast<const char*>(m_content), m_content != nullptr ? region : 0);
  reader->setReadPos(0);
  reader->parse();
}

} // namespace readers
} // namespace Tavrin
