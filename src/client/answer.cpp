/*
 * Parses one HTTP response fed in arbitrary pieces, and reads it from a socket. AnswerParser moves
 * through phases: Head collects bytes in m_pending until the blank line, then parseHead picks
 * Length, Chunks, ToEnd or Done from the status and framing fields, and feed routes later bytes by
 * phase while step decodes chunk framing incrementally. Every error goes through fail, which makes
 * the Failed phase sticky. AnswerReader pulls from the attached TcpConnect, feeds the parser,
 * tells its sink once when the head is read and once when the answer ends, and then moves the
 * connection to closed or failed at end of stream.
 */
#include "answer.h"

#include <apr_errno.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "readers/http_head.h"
#include "request.h"
#include "tavrin/protocol/tcp_connect.h"

namespace Tavrin {
namespace client_detail {

namespace {

// Strips spaces and tabs at both ends, so "  1A\t" gives "1A"; empty or all-blank text gives an
// empty string.
std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return std::string();
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The next line of `text` from `from` (without its line end); false when no
// line end has come yet. LF alone ends a line too.
bool nextLine(const std::string& text, std::size_t& from, std::string& line) {
  const std::size_t lf = text.find('\n', from);
  if (lf == std::string::npos) {
    return false;
  }
  std::size_t end = lf;
  // The end > from check keeps a bare LF line from reaching back before `from`; "ab\r\n" read from
  // 0 gives "ab" and moves from to 4.
  if (end > from && text[end - 1] == '\r') {
    --end;
  }
  line.assign(text, from, end - from);
  from = lf + 1;
  return true;
}

} // namespace

// Records the reason and enters Failed, after which feed and end only return Broken.
AnswerParser::Result AnswerParser::fail(const std::string& why) {
  m_phase = Phase::Failed;
  m_error = why;
  return Result::Broken;
}

AnswerParser::Result AnswerParser::feed(const char* bytes, std::size_t length) {
  // Done and Failed are terminal: bytes arriving after them are dropped without being counted.
  if (m_phase == Phase::Done) {
    return Result::Complete;
  }
  if (m_phase == Phase::Failed) {
    return Result::Broken;
  }
  // Counted before dispatch; step subtracts leftovers it feeds back in, so each byte is counted
  // once.
  m_received += length;
  switch (m_phase) {
  case Phase::Length: {
    // Bytes past the Content-Length are dropped: with 10 left and 25 fed, 10 are appended and the
    // answer completes.
    const std::size_t take = std::min(length, m_left);
    m_answer.body.append(bytes, take);
    m_left -= take;
    if (m_left == 0) {
      m_phase = Phase::Done;
      return Result::Complete;
    }
    return Result::More;
  }
  case Phase::ToEnd:
    // A read-to-end body has no declared size, so the limit is checked on every piece.
    if (m_answer.body.size() + length > m_limit) {
      return fail("the answer is longer than " + std::to_string(m_limit) + " bytes");
    }
    m_answer.body.append(bytes, length);
    return Result::More;
  default:
    break;
  }
  // Head and Chunks both buffer into m_pending and leave the decoding to step.
  m_pending.append(bytes, length);
  return step();
}

AnswerParser::Result AnswerParser::step() {
  if (m_phase == Phase::Head) {
    const Result head = parseHead();
    // Returns on More, Broken, or a head that already completes the answer (204, 304, zero
    // length); Complete with another phase means a body follows.
    if (head != Result::Complete || m_phase == Phase::Done) {
      return head;
    }
    // What came after the head is body, or chunk framing.
    std::string rest;
    // m_pending is emptied before the re-feed so that feed appends the leftovers to the body
    // rather than to the buffer.
    rest.swap(m_pending);
    m_scanned = 0;
    if (m_phase == Phase::Length) {
      m_received -= rest.size();
      return feed(rest.data(), rest.size());
    }
    if (m_phase == Phase::ToEnd) {
      m_received -= rest.size();
      return feed(rest.data(), rest.size());
    }
    // Chunked: the leftovers go back into m_pending as framing to decode below.
    m_pending.swap(rest);
  }
  // Chunks: decode what is whole in m_pending from m_scanned on.
  std::size_t at = m_scanned;
  for (;;) {
    if (m_inChunk) {
      // Copies as much of the chunk as is buffered; with 100 left and 40 buffered, the loop stops
      // with 60 left.
      const std::size_t take = std::min(m_left, m_pending.size() - at);
      m_answer.body.append(m_pending, at, take);
      at += take;
      m_left -= take;
      if (m_left > 0) {
        break;
      }
      // The chunk's data ends with a line end.
      std::string line;
      std::size_t after = at;
      if (!nextLine(m_pending, after, line)) {
        // More than two bytes without an LF cannot be the line end that must follow the chunk
        // data.
        if (m_pending.size() - at > 2) {
          return fail("a chunk is longer than its size says");
        }
        break;
      }
      // Any text before that line end means the data ran past its declared size.
      if (!line.empty()) {
        return fail("a chunk is longer than its size says");
      }
      at = after;
      m_inChunk = false;
      continue;
    }
    std::string line;
    std::size_t after = at;
    if (!nextLine(m_pending, after, line)) {
      // Bounds the buffer while a size line is still incomplete.
      if (m_pending.size() - at > 1024) {
        return fail("a chunk size line is longer than 1024 bytes");
      }
      break;
    }
    at = after;
    if (m_inTrailer) {
      if (line.empty()) {
        m_phase = Phase::Done;
        m_pending.clear();
        return Result::Complete;
      }
      continue; // trailer fields are not needed
    }
    // Chunk extensions after ';' are ignored and surrounding blanks trimmed.
    const std::string size = trimmed(line.substr(0, line.find(';')));
    std::size_t value = 0;
    // At most 15 hex digits keep the value below 16^15. A bad character adds 0 and clears hex, so
    // "1A" gives 1*16+10 = 26 while "1G" fails.
    bool hex = !size.empty() && size.size() <= 15;
    for (char c : size) {
      const int digit = std::isxdigit(static_cast<unsigned char>(c))
                            ? (std::isdigit(static_cast<unsigned char>(c))
                                   ? c - '0'
                                   : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)
                            : -1;
      hex = hex && digit >= 0;
      value = value * 16 + static_cast<std::size_t>(digit < 0 ? 0 : digit);
    }
    if (!hex) {
      return fail("a chunk size is not a hexadecimal number (\"" + printable(line, 40) + "\")");
    }
    // A zero size is the last chunk: trailer lines follow until an empty one.
    if (value == 0) {
      m_inTrailer = true;
      continue;
    }
    // A single chunk over the limit fails before the sum is formed; otherwise the body so far plus
    // this chunk must fit.
    if (value > m_limit || m_answer.body.size() + value > m_limit) {
      return fail("the answer is longer than " + std::to_string(m_limit) + " bytes");
    }
    m_left = value;
    m_inChunk = true;
  }
  // Drop what has been decoded, so the framing kept stays small.
  m_pending.erase(0, at);
  m_scanned = 0;
  return Result::More;
}

AnswerParser::Result AnswerParser::parseHead() {
  // Known from the first bytes: a reply that is not HTTP at all.
  if (!http_head::mayBeStatusLine(m_pending.data(), m_pending.size(), http_head::kClientStatus)) {
    return fail("the server's reply is not HTTP (\"" + printable(m_pending, 40) + "\")");
  }
  // A head ends with an empty line (CR LF CR LF, or LF LF). Bytes looked
  // at before are not looked at again, but for the two a line end needs.
  const std::size_t from = m_scanned > 2 ? m_scanned - 2 : 0;
  const std::size_t found = http_head::headEnd(m_pending.data() + from, m_pending.size() - from);
  if (found == http_head::npos) {
    // Fails once the unfinished head passes 64 KiB or the limit, whichever is smaller.
    if (m_pending.size() > m_limit || m_pending.size() > 65536) {
      return fail("the answer's head is longer than 64 KiB");
    }
    // The next call resumes here, less the two bytes of overlap above.
    m_scanned = m_pending.size();
    return Result::More;
  }
  // headEnd's offset is relative to `from`, so it is shifted back to a position in m_pending.
  const std::size_t at = from + found;
  m_answer.head.assign(m_pending, 0, at);
  const http_head::StatusLine status =
      http_head::scanStatusLine(m_pending.data(), at, http_head::kClientStatus);
  if (!status.valid) {
    return fail("the status line does not parse (\"" +
                printable(m_pending.substr(0, status.lineEnd), 40) + "\")");
  }
  m_answer.status = status.code;
  // Fields start after the status line's LF, which exists because a blank line was found.
  const std::size_t fieldsAt = m_pending.find('\n') + 1;
  http_head::HeaderBlock fields;
  if (fields.parse(m_pending.data() + fieldsAt, at - fieldsAt, http_head::kClientFields) !=
      http_head::BlockResult::Complete) {
    return fail("a header line does not parse (\"" + printable(std::string(fields.badLine()), 40) +
                "\")");
  }
  const std::vector<std::string_view> lengths = fields.values("Content-Length");
  std::uint64_t length = 0;
  // No upper bound is passed here; the limit is checked below, and only when the length is used.
  switch (http_head::contentLength(lengths, UINT64_MAX, &length)) {
  case http_head::LengthResult::Absent:
  case http_head::LengthResult::Ok:
    break;
  case http_head::LengthResult::TooLarge:
    return fail("the answer is longer than " + std::to_string(m_limit) + " bytes");
  // Any other result fails, quoting the last Content-Length value.
  default:
    return fail("the Content-Length is not one number (\"" +
                printable(std::string(lengths.back()), 40) + "\")");
  }
  const bool haveLength = !lengths.empty();
  const std::vector<std::string_view> codings = fields.values("Transfer-Encoding");
  const bool chunked = http_head::chunkedLast(codings);
  // Any Transfer-Encoding that chunkedLast does not accept fails the answer.
  if (!codings.empty() && !chunked) {
    return fail("unknown transfer coding \"" + printable(std::string(codings.back()), 40) + "\"");
  }
  const std::vector<std::string_view> types = fields.values("Content-Type");
  if (!types.empty()) {
    m_answer.contentType = std::string(types.back());
  }
  // Drops the head, leaving only the bytes that followed it.
  m_pending.erase(0, at);
  m_scanned = 0;
  const int code = m_answer.status;
  // The 1xx head is discarded and parsing restarts on what followed, recursing once per interim
  // answer already buffered.
  if ((code >= 100 && code < 200)) {
    // An interim answer (100 Continue): the real one follows.
    m_answer = Answer();
    m_phase = Phase::Head;
    return m_pending.empty() ? Result::More : parseHead();
  }
  // These statuses never carry a body, whatever the fields say.
  if (code == 204 || code == 304) {
    m_phase = Phase::Done;
    return Result::Complete;
  }
  if (chunked) {
    // Transfer-Encoding overrides a Content-Length.
    m_phase = Phase::Chunks;
  } else if (haveLength) {
    // length is 64-bit, so it is checked against the limit before being stored in m_left.
    if (length > m_limit) {
      return fail("the answer is longer than " + std::to_string(m_limit) + " bytes");
    }
    m_left = length;
    m_phase = length == 0 ? Phase::Done : Phase::Length;
  } else {
    m_phase = Phase::ToEnd;
  }
  return Result::Complete; // the head is complete
}

AnswerParser::Result AnswerParser::end() {
  switch (m_phase) {
  case Phase::Done:
    return Result::Complete;
  // A read-to-end answer is complete only here, when the peer closes.
  case Phase::ToEnd:
    m_phase = Phase::Done;
    return Result::Complete;
  case Phase::Failed:
    return Result::Broken;
  case Phase::Head:
    // Tells a close before any byte apart from a close inside the head.
    return fail(m_received == 0 ? "the server closed without answering"
                                : "the connection ended inside the answer's head");
  default:
    return fail("the connection ended before the answer was complete");
  }
}

// ---- reader ------------------------------------------------------------------

void AnswerReader::notify(Message* message) {
  if (message == nullptr) {
    return;
  }
  // Remembers the connection when it is attached; parse does nothing until then.
  if (message->code == MSG_ATTACH && message->subCode == ATTACH_CONNECTION) {
    m_connection = static_cast<TcpConnect*>(message->data);
  }
}

void AnswerReader::finish(AnswerParser::Result result) {
  // The sink hears the end once, and never while more is expected.
  if (m_told || result == AnswerParser::Result::More) {
    return;
  }
  m_told = true;
  m_sink->answerDone(m_parser, result == AnswerParser::Result::Complete);
}

void AnswerReader::parse() {
  if (m_connection == nullptr) {
    return;
  }
  // 16 KiB per receive over at most 16 rounds: up to 256 KiB per call.
  char chunk[16384];
  // A few receives per readable event: a large answer needs fewer wake-ups,
  // and the other connections of the thread still get their turn.
  for (int round = 0; round < 16; ++round) {
    std::size_t length = sizeof chunk;
    const int status = m_connection->SocketRecv(chunk, &length);
    // Nothing to read now: wait for the next readable event.
    if (APR_STATUS_IS_EAGAIN(status)) {
      return;
    }
    if (status != APR_SUCCESS || length == 0) {
      // A successful zero-byte receive or APR_EOF is an orderly close and the parser judges the
      // answer; any other status fails the connection without telling the sink. finish runs before
      // changeState so the sink hears first.
      const bool closed = status == APR_SUCCESS || status == APR_EOF;
      if (closed) {
        finish(m_parser.end());
      }
      m_connection->changeState(closed ? TcpConnect::STATE_CLOSED : TcpConnect::STATE_FAILED);
      return;
    }
    m_connection->updateLastSignal();
    const AnswerParser::Result result = m_parser.feed(chunk, length);
    // headRead can turn true in the same call that completes the answer; headDone is then still
    // told before answerDone.
    if (!m_headTold && !m_told && m_parser.headRead()) {
      m_headTold = true;
      // A false answer ends everything: m_told blocks any later answerDone.
      if (!m_sink->headDone(m_parser.answer())) {
        m_told = true;
        return;
      }
    }
    if (result != AnswerParser::Result::More) {
      finish(result);
      return;
    }
    // A short read means the socket is drained for now.
    if (length < sizeof chunk) {
      return;
    }
  }
}

} // namespace client_detail
} // namespace Tavrin
