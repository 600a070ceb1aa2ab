/*
 * Probes an HTTP server: it opens a nonblocking TCP connection, sends one GET, reads until the
 * answer head has arrived (and, for a multipart body, the first part's header block), and parses
 * it into an AnswerHead with credential headers masked. parseAnswerHead runs again on the whole
 * growing buffer after each read, so it must answer false on partial input rather than fail for
 * good. PartStats is separate: frames are offered to it one at a time, and it keeps per-media-type
 * size counts, time stamp and arrival spans, and the pixel sizes of JPEG frames read with
 * libjpeg-turbo.
 */
#include "probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "frame_output.h"
#include "readers/http_head.h"

namespace tavrin_tool {

namespace {

// Header lines from `begin` to the empty line; the position after it, or
// npos when the block is not complete.
std::size_t parseHeaderBlock(const std::string& bytes, std::size_t begin, HeaderList& out) {
  namespace hh = Tavrin::http_head;
  hh::HeaderBlock block;
  // The begin check keeps the pointer arithmetic inside the buffer; an unfinished block gives
  // npos, so callers can wait for more bytes.
  if (begin > bytes.size() || block.parse(bytes.data() + begin, bytes.size() - begin,
                                          hh::kLookupFields) != hh::BlockResult::Complete) {
    return std::string::npos;
  }
  for (const hh::Field& field : block.fields()) {
    const std::string name(field.name);
    // Values are masked as they are stored, so credentials never reach the AnswerHead.
    out.emplace_back(name, redactedHeaderValue(name, std::string(field.value)));
  }
  // consumed() includes the empty line that closes the block, so the result is where the body
  // starts.
  return begin + block.consumed();
}

// The data of a chunked body as far as it came (a cut chunk included).
std::string dechunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string::npos) {
      break;
    }
    std::size_t size = 0;
    std::size_t digits = 0;
    // Hex digits are read until the first other character, so a chunk extension after ';' is
    // ignored.
    for (std::size_t i = pos; i < lineEnd && std::isxdigit(static_cast<unsigned char>(body[i]));
         ++i, ++digits) {
      // The size is capped at 2^28 before each multiply by 16, so it cannot overflow size_t.
      if (size > (1u << 28)) {
        return out; // not a chunk size this probe believes
      }
      size = size * 16 + static_cast<std::size_t>(
                             std::isdigit(static_cast<unsigned char>(body[i]))
                                 ? body[i] - '0'
                                 : std::tolower(static_cast<unsigned char>(body[i])) - 'a' + 10);
    }
    // A zero-size chunk ends the body; any trailers after it are not read.
    if (digits == 0 || size == 0) {
      break;
    }
    // substr clamps at the end of the string, so a cut chunk adds only the bytes that came.
    out += body.substr(lineEnd + 2, size);
    // Skips the data and its CRLF. For "5\r\nhello\r\n0\r\n\r\n": lineEnd=1, size=5, out="hello",
    // pos=1+2+5+2=10, and the "0" line stops the loop.
    pos = lineEnd + 2 + size + 2;
  }
  return out;
}

} // namespace

std::string base64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over and are padded. For "M": v=0x4D0000, which gives indices 19 and
  // 16, so the output is "TQ==".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) {
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string redactedHeaderValue(const std::string& name, const std::string& value) {
  // The name is lowered first, so these matches ignore case.
  const std::string low = Tavrin::http_head::lowered(name);
  if (low == "authorization" || low == "proxy-authorization" || low == "cookie" ||
      low == "set-cookie") {
    return "***";
  }
  return value;
}

bool parseAnswerHead(const std::string& bytes, AnswerHead& head) {
  namespace hh = Tavrin::http_head;
  const hh::StatusLine line = hh::scanStatusLine(bytes.data(), bytes.size(), hh::kClientStatus);
  // An incomplete and an invalid status line both give false; the caller cannot tell them apart.
  if (!line.complete || !line.valid) {
    return false;
  }
  AnswerHead parsed;
  parsed.status = line.code;
  parsed.reason = std::string(line.reason);
  // The header block starts after the newline that ends the status line.
  const std::size_t fieldsAt = bytes.find('\n', line.lineEnd);
  const std::size_t body = fieldsAt == std::string::npos
                               ? fieldsAt
                               : parseHeaderBlock(bytes, fieldsAt + 1, parsed.headers);
  if (body == std::string::npos) {
    return false;
  }
  // Every Transfer-Encoding field is gathered, because codings may be split across several fields.
  std::vector<std::string_view> codings;
  for (const auto& header : parsed.headers) {
    if (hh::sameNoCase(header.first, "Content-Type")) {
      // If there are several Content-Type fields, the last one sets the boundary; it stays empty
      // when none names a boundary.
      parsed.boundary = hh::mediaType(header.second).boundary();
    } else if (hh::sameNoCase(header.first, "Transfer-Encoding")) {
      codings.push_back(header.second);
    }
  }
  const bool chunked = hh::namesChunked(codings);
  if (!parsed.boundary.empty()) {
    // The first delimiter line, then the part's header block.
    const std::string data = chunked ? dechunk(bytes.substr(body)) : bytes.substr(body);
    const std::string delimiter = "--" + parsed.boundary;
    const std::size_t at = data.find(delimiter);
    if (at != std::string::npos) {
      // The CRLF that ends the delimiter line; the part's headers start just after it.
      const std::size_t lineStart = data.find("\r\n", at);
      if (lineStart != std::string::npos) {
        HeaderList part;
        if (parseHeaderBlock(data, lineStart + 2, part) != std::string::npos) {
          parsed.partSeen = true;
          parsed.partHeaders = std::move(part);
        }
      }
    }
  }
  // head is assigned only on success, so after a false answer it keeps its earlier contents.
  head = std::move(parsed);
  return true;
}

bool fetchAnswerHead(const Tavrin::Url& url, const HeaderList& extra, const std::string& userAgent,
                     int timeoutMs, AnswerHead& head, std::string& error) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers connect, send and receive together.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // left() is clamped at 0, so once the deadline passes, poll returns at once.
  const auto left = [&] {
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(url.host.c_str(), std::to_string(url.port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    error = "host name not resolved";
    return false;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  // Only the first resolved address is tried.
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // The owning pointer closes the socket on every return path.
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    close(*f);
    delete f;
  });
  pollfd wait{fd, POLLOUT, 0};
  if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    int soError = 0;
    socklen_t length = sizeof soError;
    // A nonblocking connect reports EINPROGRESS; it has finished when POLLOUT fires, and SO_ERROR
    // holds the result.
    if (errno != EINPROGRESS || poll(&wait, 1, left()) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0 || soError != 0) {
      error = soError != 0 ? std::strerror(soError) : "connect timed out";
      return false;
    }
  }
  // Connection: close lets the server end the answer by closing the socket.
  std::string request = "GET " + url.target() + " HTTP/1.1\r\nHost: " + url.authority() +
                        "\r\nUser-Agent: " + (userAgent.empty() ? "tavrin-probe" : userAgent) +
                        "\r\nAccept: */*\r\nConnection: close\r\n";
  // Extra headers are sent exactly as given; they are not masked.
  for (const auto& header : extra) {
    request += header.first + ": " + header.second + "\r\n";
  }
  request += "\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    wait.events = POLLOUT;
    if (poll(&wait, 1, left()) != 1) {
      error = "the request could not be sent in time";
      return false;
    }
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      error = std::strerror(errno);
      return false;
    }
    // A failed send with EAGAIN or EINTR adds nothing, and the loop polls again.
    sent += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // Until the first part's headers are in, the answer ends, or 256 KiB.
  std::string bytes;
  char buffer[16384];
  bool complete = false;
  // The cap is checked before each read, so the buffer can go past it by up to one 16 KiB read.
  while (bytes.size() < (256u << 10)) {
    wait.events = POLLIN;
    if (poll(&wait, 1, left()) != 1) {
      break;
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    complete = parseAnswerHead(bytes, head);
    // For a multipart answer, reading goes on until the first part's headers are in.
    if (complete && (head.boundary.empty() || head.partSeen)) {
      return true;
    }
  }
  // A complete head without its part headers still counts as success, with partSeen false.
  if (complete) {
    return true;
  }
  error = bytes.empty() ? "no answer" : "the answer is not HTTP";
  return false;
}

void PartStats::offer(const Tavrin::FrameDescriptor& frame, double arrival) {
  ++m_frames;
  const std::string type = mediaType(frame.attr.contentType);
  // Frames with an empty media type are counted under "(none)".
  Type& entry = m_types[type.empty() ? "(none)" : type];
  // The first frame of a type sets smallest directly, so its starting value does not matter.
  entry.smallest = entry.count == 0 ? frame.size : std::min(entry.smallest, frame.size);
  entry.largest = std::max(entry.largest, frame.size);
  ++entry.count;
  entry.bytes += frame.size;
  m_keyFrames += frame.isKeyFrame != 0 ? 1 : 0;
  // A time of 0 means the frame has no time stamp, and it is left out of the timed span.
  if (frame.time != 0) {
    if (m_timed == 0) {
      m_firstTime = frame.time;
    }
    m_lastTime = frame.time;
    ++m_timed;
  }
  // A negative value means no arrival has been recorded yet.
  if (m_firstArrival < 0) {
    m_firstArrival = arrival;
  }
  m_lastArrival = arrival;
  if (std::string(extensionFor(type)) == "jpg" && frame.data.holder != nullptr && frame.size > 0) {
    ++m_pictures;
    // A new decoder is made for each frame, and tjDestroy frees it on every path.
    std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (decoder != nullptr &&
        tjDecompressHeader3(decoder.get(), frame.data.holder->getData(), frame.size, &width,
                            &height, &subsampling, &colorspace) == 0 &&
        width > 0 && height > 0) { // a cut header may "succeed" with 0 x 0
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      // Distinct sizes are kept in the order they were first seen.
      if (std::find(m_sizes.begin(), m_sizes.end(), size) == m_sizes.end()) {
        m_sizes.push_back(size);
      }
    } else {
      // This counts frames where the decoder failed to start, the header failed, or the size came
      // out 0 x 0.
      ++m_undecodable;
    }
  }
}

double PartStats::arrivalRate() const {
  const double span = m_lastArrival - m_firstArrival;
  // Divides the intervals by the span: 11 frames arriving from 0.0 to 2.0 give 10 / 2.0 = 5.0.
  return m_frames > 1 && span > 0 ? (m_frames - 1) / span : 0.0;
}

double PartStats::timeStampRate() const {
  const std::int64_t span = m_lastTime - m_firstTime;
  // Scaled by 1000, so the rate is per second when time stamps count milliseconds: 31 timed frames
  // spanning 1000 give 30.0.
  return m_timed > 1 && span > 0 ? (m_timed - 1) * 1000.0 / span : 0.0;
}

} // namespace tavrin_tool
