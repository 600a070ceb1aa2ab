/*
 * Plays a peer's byte stream for a connection's reader: add queues arrivals, recv hands them out
 * one arrival at a time, and close, fail or cut decide what follows. feed drives a parse function
 * over such a source and reports when the reader stalls or misses the end.
 */
#include "support/memory_source.h"

#include <apr_errno.h>

#include <algorithm>
#include <cstring>

namespace tavrin_test {

void MemorySource::add(const char* bytes, std::size_t length) {
  // An empty arrival is ignored, so m_ends never holds an arrival with nothing to receive.
  if (length == 0) {
    return;
  }
  // Storage is reset only when no arrival is pending, so the offsets in m_ends stay valid.
  if (m_ends.empty()) {
    // Everything before has been received: the storage starts again.
    m_bytes.clear();
    m_read = 0;
  }
  m_bytes.append(bytes, length);
  m_ends.push_back(m_bytes.size());
  m_pending += length;
}

void MemorySource::cut() {
  m_bytes.clear();
  m_read = 0;
  m_ends.clear();
  m_pending = 0;
  m_end = None;
  m_endSeen = false;
}

int MemorySource::recv(char* buffer, std::size_t* length) {
  ++m_receives;
  const std::size_t room = *length;
  *length = 0;
  // A queued close or failure is reported only after every arrival has been received.
  if (m_ends.empty()) {
    switch (m_end) {
    case EndOfStream:
      m_endSeen = true;
      return APR_EOF;
    case Failure:
      m_endSeen = true;
      return m_failure;
    case None:
      break;
    }
    return APR_EAGAIN;
  }
  if (room == 0) {
    // A socket's read into no room reads as the end of the stream.
    return APR_EOF;
  }
  // A receive never crosses into the next arrival. With arrivals of 5 and 3 bytes and room 4, the
  // receives give 4, then 1, then 3.
  const std::size_t count = std::min(room, m_ends.front() - m_read);
  std::memcpy(buffer, m_bytes.data() + m_read, count);
  m_read += count;
  m_pending -= count;
  if (m_read == m_ends.front()) {
    m_ends.pop_front();
  }
  *length = count;
  return APR_SUCCESS;
}

int MemorySource::send(const char* buffer, std::size_t* length) {
  m_sent.append(buffer, *length);
  return APR_SUCCESS;
}

void MemorySource::renewed() {
  ++m_renewals;
  cut();
}

std::string feed(MemorySource& source, const std::function<void()>& parse, const std::string& bytes,
                 const std::vector<std::size_t>& pieces, bool closeAtEnd, int maxStalls) {
  const std::uint64_t renewals = source.renewals();
  std::vector<std::size_t> sizes = pieces;
  // Missing sizes are added as one final piece: 10 bytes with pieces {3} become {3, 7}. Pieces
  // past the end are clamped or skipped below.
  std::size_t covered = 0;
  for (std::size_t size : sizes) {
    covered += size;
  }
  if (covered < bytes.size()) {
    sizes.push_back(bytes.size() - covered);
  }
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    if (at >= bytes.size()) {
      break;
    }
    size = std::min(size, bytes.size() - at);
    source.add(bytes.data() + at, size);
    at += size;
    int stalls = 0;
    // A run that takes no byte counts as a stall. Any progress resets the count, so only maxStalls
    // idle runs in a row fail.
    while (source.pending() > 0) {
      const std::size_t waiting = source.pending();
      parse();
      if (source.renewals() != renewals) {
        return ""; // the reader ended the stream: the rest goes nowhere
      }
      if (source.pending() < waiting) {
        stalls = 0;
      } else if (++stalls > maxStalls) {
        return "the reader stopped taking the bytes waiting for it";
      }
    }
  }
  if (!closeAtEnd) {
    return "";
  }
  source.close();
  // After the close, the reader has maxStalls runs to replace its socket.
  for (int i = 0; i < maxStalls; ++i) {
    parse();
    if (source.renewals() != renewals) {
      return "";
    }
  }
  return "the reader did not notice the end of the stream";
}

} // namespace tavrin_test
