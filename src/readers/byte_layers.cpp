/*
 * Implements the receive-side byte layers. SocketLayer puts socket bytes in a fixed staging area
 * and hands them out through peek/consume or read. ChunkLayer and LengthLayer wrap the layer below
 * and show only the bytes of the current message. A caller peeks to see bytes and then consumes
 * what it used. read moves bytes to a target, and a large socket receive may run into the spare
 * room after it; the excess is copied into staging. ChunkLayer walks framing bytes one at a time
 * through settle, step and sizeLine before exposing data. The delimited-read helpers are built on
 * the same peek/consume contract.
 */
#include "readers/byte_layers.h"

#include <apr_errno.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/tcp_connect.h"

namespace Tavrin {
namespace layers {

namespace {

// Bodies received straight from the socket when at least this much room is
// left and nothing is staged; smaller reads go through the staging area.
constexpr std::size_t kDirectRead = 8192;
// Longest chunk-size or trailer line.
constexpr std::size_t kChunkLineLimit = 1024;

} // namespace

// ---- SocketLayer ---------------------------------------------------------------

SocketLayer::SocketLayer() : m_stage(new char[kStageSize]) {}

// Refills only when staging is empty, resetting both indices to 0 so the whole area is reused. A
// negative receive result is passed up with the area left empty. receive never returns 0, so
// success always shows at least one byte.
int SocketLayer::peek(const char** data, std::size_t* length) {
  if (m_begin == m_end) {
    m_begin = m_end = 0;
    const int count = receive(m_stage.get(), kStageSize);
    if (count < 0) {
      return count;
    }
    m_end = static_cast<std::size_t>(count);
  }
  *data = m_stage.get() + m_begin;
  *length = m_end - m_begin;
  return 0;
}

// Clamped to the staged bytes, so consuming more than was shown cannot move m_begin past m_end.
void SocketLayer::consume(std::size_t count) { m_begin += std::min(count, m_end - m_begin); }

int SocketLayer::read(char* target, std::size_t room, std::size_t spare) {
  // The direct path needs empty staging; otherwise new bytes would be handed out ahead of older
  // staged ones.
  if (m_begin == m_end && room >= kDirectRead) {
    // Spare is capped at kStageSize because whatever lands past room is copied into the staging
    // area below.
    spare = std::min(spare, kStageSize);
    const int count = receive(target, room + spare);
    // Example: room 10000, spare 500, receive returns 10300. The 300 extra bytes are copied to
    // staging offset 0 and 10000 is returned.
    if (count > 0 && static_cast<std::size_t>(count) > room) {
      // The next header came with the end of the body.
      m_begin = 0;
      m_end = static_cast<std::size_t>(count) - room;
      std::memcpy(m_stage.get(), target + room, m_end);
      return static_cast<int>(room);
    }
    return count;
  }
  // Small reads go through staging, so one receive of up to kStageSize can serve several calls.
  const char* data = nullptr;
  std::size_t length = 0;
  const int result = peek(&data, &length);
  if (result < 0) {
    return result;
  }
  length = std::min(length, room);
  std::memcpy(target, data, length);
  consume(length);
  return static_cast<int>(length);
}

// One receive; a closed or failed socket moves the connection to
// STATE_CLOSED or STATE_FAILED (not when the caller disconnected it).
int SocketLayer::receive(char* target, std::size_t room) {
  if (m_connection == nullptr) {
    return kFailed;
  }
  // Clamped so that a successful count always fits the int result.
  room = std::min<std::size_t>(room, kLargestReceive);
  std::size_t length = room;
  m_calls.fetch_add(1, std::memory_order_relaxed);
  const int status = m_connection->SocketRecv(target, &length);
  if (APR_STATUS_IS_EAGAIN(status)) {
    return kAgain;
  }
  // A success with zero bytes, or with more than asked, falls through and is treated like APR_EOF
  // (peer closed). Any other status counts as failure.
  if (status == APR_SUCCESS && length > 0 && length <= room) {
    return static_cast<int>(length);
  }
  const bool closed = status == APR_SUCCESS || status == APR_EOF;
  m_peerClosed = closed;
  if (m_connection->state() != TcpConnect::STATE_DISCONNECTED) {
    m_connection->changeState(closed ? TcpConnect::STATE_CLOSED : TcpConnect::STATE_FAILED);
    if (m_listener != nullptr) {
      m_listener->notifyStateChanged();
    }
  }
  return kFailed;
}

// ---- ChunkLayer ----------------------------------------------------------------

void ChunkLayer::start(ByteLayer* below) {
  // m_line is cleared so partial line bytes from an earlier message cannot join the first size
  // line of this one.
  m_below = below;
  m_state = SIZE_LINE;
  m_left = 0;
  m_line.clear();
}

int ChunkLayer::peek(const char** data, std::size_t* length) {
  // Framing is consumed first so that the bytes peeked below are chunk data. Once DONE this gives
  // kEnd.
  int result = settle();
  if (result < 0) {
    return result;
  }
  result = m_below->peek(data, length);
  if (result < 0) {
    return result;
  }
  *length = static_cast<std::size_t>(std::min<std::uint64_t>(*length, m_left));
  return 0;
}

void ChunkLayer::consume(std::size_t count) {
  // Clamped to m_left so a consume never reaches into the CR LF that follows the chunk's data.
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, m_left));
  m_below->consume(count);
  taken(count);
}

int ChunkLayer::read(char* target, std::size_t room, std::size_t) {
  const int result = settle();
  if (result < 0) {
    return result;
  }
  // The request below is capped at m_left and offers no spare room.
  const int count =
      m_below->read(target, static_cast<std::size_t>(std::min<std::uint64_t>(room, m_left)), 0);
  if (count > 0) {
    taken(static_cast<std::size_t>(count));
  }
  return count;
}

void ChunkLayer::taken(std::size_t count) {
  m_left -= count;
  // A used-up chunk moves to DATA_END, which expects the empty line ending the chunk's data.
  if (m_left == 0) {
    m_state = DATA_END;
    m_line.clear();
  }
}

// Reads framing until data bytes are next; 0 then.
int ChunkLayer::settle() {
  // Feeds bytes below to step one at a time. Feeding stops at DATA or DONE so data bytes are never
  // taken as framing, and only the bytes stepped are consumed.
  while (m_state != DATA) {
    if (m_state == DONE) {
      return kEnd;
    }
    const char* data = nullptr;
    std::size_t length = 0;
    const int result = m_below->peek(&data, &length);
    if (result < 0) {
      return result;
    }
    std::size_t used = 0;
    int verdict = 0;
    while (used < length && m_state != DATA && m_state != DONE && verdict == 0) {
      verdict = step(data[used++]);
    }
    // On an error the offending byte is consumed too, since it was counted in used.
    m_below->consume(used);
    if (verdict < 0) {
      return verdict;
    }
  }
  return 0;
}

// Collects a line up to LF; a CR right before the LF is dropped, and a bare LF also ends a line.
// The limit is checked before appending, so the 1025th byte of a line fails.
int ChunkLayer::step(char c) {
  if (c != '\n') {
    if (m_line.size() >= kChunkLineLimit) {
      return kBadFraming;
    }
    m_line.push_back(c);
    return 0;
  }
  if (!m_line.empty() && m_line.back() == '\r') {
    m_line.pop_back();
  }
  switch (m_state) {
  case SIZE_LINE:
    return sizeLine();
  case DATA_END:
    // Data longer than its declared size shows up here as a non-empty line after the chunk.
    if (!m_line.empty()) {
      return kBadFraming;
    }
    m_state = SIZE_LINE;
    break;
  case TRAILER:
    // Trailer lines are discarded; only an empty line ends the message.
    if (m_line.empty()) {
      m_state = DONE;
    }
    break;
  default:
    break;
  }
  m_line.clear();
  return 0;
}

// Example: "1a;name=v" gives 26, so DATA with m_left 26. "0" moves to TRAILER. A line starting
// with a space has no digits and fails.
int ChunkLayer::sizeLine() {
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < m_line.size(); ++i) {
    const char c = m_line[i];
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    }
    if (digit < 0) {
      break;
    }
    // At most 15 hex digits, leading zeros included, are accepted, so size stays below 16^15 and
    // size*16 cannot overflow.
    if (i >= 15) {
      return kBadFraming; // 2^60 bytes and more: not a size
    }
    size = size * 16 + static_cast<std::uint64_t>(digit);
  }
  if (i == 0) {
    return kBadFraming;
  }
  // Blanks may follow the digits; after them only the end or a ';' extension is accepted, and the
  // extension text is not checked.
  while (i < m_line.size() && (m_line[i] == ' ' || m_line[i] == '\t')) {
    ++i;
  }
  if (i < m_line.size() && m_line[i] != ';') {
    return kBadFraming;
  }
  m_line.clear();
  if (size == 0) {
    m_state = TRAILER;
  } else {
    m_left = size;
    m_state = DATA;
  }
  return 0;
}

// ---- LengthLayer ---------------------------------------------------------------

int LengthLayer::peek(const char** data, std::size_t* length) {
  // Answers kEnd without touching the layer below once the length is used up.
  if (m_left == 0) {
    return kEnd;
  }
  const int result = m_below->peek(data, length);
  if (result < 0) {
    return result;
  }
  *length = static_cast<std::size_t>(std::min<std::uint64_t>(*length, m_left));
  return 0;
}

void LengthLayer::consume(std::size_t count) {
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, m_left));
  m_below->consume(count);
  m_left -= count;
}

int LengthLayer::read(char* target, std::size_t room, std::size_t spare) {
  if (m_left == 0) {
    return kEnd;
  }
  // Example: m_left 100, room 4096, spare 0 gives room 100 and spare 3996. The layer below may
  // then receive up to 4096 bytes and keep the excess for the next message.
  if (room >= m_left) {
    // The last bytes of the message: what is read ahead stays below.
    spare += room - static_cast<std::size_t>(m_left);
    room = static_cast<std::size_t>(m_left);
  }
  const int count = m_below->read(target, room, spare);
  if (count > 0) {
    m_left -= static_cast<std::uint64_t>(count);
  }
  return count;
}

// ---- Delimited reads -------------------------------------------------------------

int readUntil(ByteLayer& layer, std::string& out, const std::string& delimiter, int limit) {
  // An empty delimiter returns 0 at once, reading nothing.
  if (delimiter.empty()) {
    return 0;
  }
  const std::size_t delimiterLength = delimiter.size();
  // The size at which the text is too long: the limit is checked before the
  // delimiter, so a delimiter completed by the limit-th byte does not count.
  const std::size_t tooLong =
      limit > 0 ? std::max(static_cast<std::size_t>(limit), delimiterLength + 1) : SIZE_MAX;
  // Example: limit 10 with "\r\n\r\n" gives tooLong 10, so out may hold 9 bytes. Limit 3 with that
  // delimiter gives tooLong 5. A limit of 0 or less means no limit.
  for (;;) {
    const char* data = nullptr;
    std::size_t length = 0;
    const int result = layer.peek(&data, &length);
    if (result < 0) {
      return result;
    }
    if (length == 0) {
      continue;
    }
    const std::size_t had = out.size();
    // Bytes that may be taken before the one that makes the text too long.
    const std::size_t room = had < tooLong ? tooLong - had - 1 : 0;
    const std::size_t taken = std::min(room, length);
    out.append(data, taken);
    // The first delimiter that ends in the new bytes.
    const std::size_t from = had >= delimiterLength - 1 ? had - (delimiterLength - 1) : 0;
    const std::size_t match = out.find(delimiter, from);
    if (match != std::string::npos) {
      // Bytes after the delimiter are cut from out and left unconsumed in the layer.
      out.resize(match + delimiterLength);
      layer.consume(out.size() - had);
      return 0;
    }
    if (taken < length) {
      // The byte that makes the text too long is kept and consumed, so out ends with tooLong
      // bytes.
      out.push_back(data[taken]);
      layer.consume(taken + 1);
      return kTooLong;
    }
    layer.consume(length);
  }
}

std::size_t DelimiterSearch::find(const char* data, std::size_t size) {
  const std::size_t length = m_delimiter.size();
  // Resumes at m_scanned, and memchr jumps to candidate first bytes.
  std::size_t at = m_scanned;
  while (at < size) {
    const void* cr = std::memchr(data + at, m_delimiter[0], size - at);
    if (cr == nullptr) {
      at = size;
      break;
    }
    at = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
    // Up to the delimiter plus one following byte are needed to decide.
    const std::size_t have = std::min(size - at, length + 1);
    if (std::memcmp(data + at, m_delimiter.data(), std::min(have, length)) != 0) {
      ++at;
      continue;
    }
    // A match cut off by the end of data leaves m_scanned at its start, so the next call tests it
    // again with more bytes.
    if (have <= length) {
      break; // it may go on in the bytes still to come
    }
    const char next = data[at + length];
    if (next == '\r' || next == '\n' || next == '-' || next == ' ' || next == '\t') {
      // m_scanned stays on the match, so a repeated call returns the same offset.
      m_scanned = at;
      return at;
    }
    // A delimiter followed by any other byte is data; the search goes on from the next byte.
    ++at;
  }
  m_scanned = at;
  return npos;
}

std::size_t withoutLineEnd(const char* data, std::size_t size) {
  // Example: 10 bytes ending in CR LF give 8; a lone trailing LF is kept.
  return size >= 2 && data[size - 2] == '\r' && data[size - 1] == '\n' ? size - 2 : size;
}

int skipLineEnds(ByteLayer& layer) {
  // Keeps looping while every visible byte is CR or LF, so line ends spread over several receives
  // are all skipped.
  for (;;) {
    const char* data = nullptr;
    std::size_t length = 0;
    const int result = layer.peek(&data, &length);
    if (result < 0) {
      return result;
    }
    std::size_t blanks = 0;
    while (blanks < length && (data[blanks] == '\r' || data[blanks] == '\n')) {
      ++blanks;
    }
    layer.consume(blanks);
    if (blanks < length) {
      return 0;
    }
  }
}

} // namespace layers
} // namespace Tavrin
