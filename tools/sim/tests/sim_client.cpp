/*
 * Test-side clients for the simulator: exchange sends one request over a loopback TCP socket and
 * collects the reply with its arrival times, get and basic build the requests, and run captures a
 * shell command's output. splitParts, dechunk, decodeGrey and readNumber then take such replies
 * apart, from chunked coding down to the digits drawn in each decoded JPEG. Recorder is the
 * protocol a library reader reports to over a TcpConnect the recorder creates: it copies every
 * read event under its mutex, wakes waitFor on each change, and sends its GET once the connection
 * reports CONNECTED. buffersInUse sums the pools' handed-out buffers so tests can compare the
 * count before and after a reader's life.
 */
#include "sim_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "digit_font.h"

namespace sim_test {

namespace {

// Uses the steady clock, so wall-clock jumps neither stretch nor shrink exchange's timeout or the
// arrival times it records.
long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Standard base64 with the '+' and '/' alphabet and '=' padding; each pass packs up to three bytes
// into a 24-bit group and emits four characters. Example: "ab" gives g = 0x616200, whose three
// 6-bit fields 24, 22 and 8 give "YWI", and one '=' for the missing third byte.
std::string base64(const std::string& text) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    // The unsigned char cast keeps bytes above 0x7F from sign-extending into the higher bits of
    // the group.
    unsigned long g = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) {
      g |= static_cast<unsigned char>(text[i + 1]) << 8;
    }
    if (i + 2 < text.size()) {
      g |= static_cast<unsigned char>(text[i + 2]);
    }
    out += kAlphabet[(g >> 18) & 63];
    out += kAlphabet[(g >> 12) & 63];
    // A missing second or third input byte turns the matching output character into '=', so every
    // started group of three yields exactly four characters.
    out += i + 1 < text.size() ? kAlphabet[(g >> 6) & 63] : '=';
    out += i + 2 < text.size() ? kAlphabet[g & 63] : '=';
  }
  return out;
}

} // namespace

// Sends the whole request before starting the clock, then reads until the peer closes, a receive
// error other than EINTR or EAGAIN occurs, or timeoutMs passes. arrivalMs gains one entry per recv
// that brought data, in milliseconds since sending ended, so a server that writes in small pieces
// yields many entries.
std::string exchange(unsigned short port, const std::string& request, int timeoutMs, bool* reset,
                     std::vector<long long>* arrivalMs) {
  // Cleared first so the flag reports only a reset seen during this exchange.
  if (reset != nullptr) {
    *reset = false;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  // On a refused connect nothing is sent and the empty result is returned; tests rely on "" to see
  // a port that is not listening.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return received;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL keeps a server that closed early from raising SIGPIPE in the test process; a
    // failed send only stops sending, and whatever the server already answered is still read.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  // The timeout covers only the reading phase, not the connect or the send.
  const auto start = std::chrono::steady_clock::now();
  while (msSince(start) < timeoutMs) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    // Polling in 50 ms slices lets the loop recheck the deadline while the server stays silent, as
    // it does in the stall faults.
    if (poll(&p, 1, 50) <= 0) {
      continue;
    }
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
      if (arrivalMs != nullptr) {
        arrivalMs->push_back(msSince(start));
      }
      continue;
    }
    // The reset only sets the flag; the loop still ends below, and the bytes received before the
    // reset are kept in the result.
    if (n < 0 && errno == ECONNRESET && reset != nullptr) {
      *reset = true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    // A zero-byte recv means an orderly close by the server.
    break;
  }
  close(fd);
  return received;
}

std::string basic(const std::string& user, const std::string& password) {
  // Ends in CRLF so it can sit between other header lines; get relies on that.
  return "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
}

std::string get(const std::string& target, const std::string& extra) {
  // The extra headers go last and the empty line after them ends the request; Connection: close
  // makes the server end its answer by closing, which is what exchange waits for.
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + basic("admin", "admin") +
         "Connection: close\r\n" + extra + "\r\n";
}

std::string run(const std::string& command, int* status) {
  std::string out;
  // popen runs the command through the shell, so quoting is the caller's job; status receives
  // pclose's wait status, or -1 when popen fails.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) {
      *status = -1;
    }
    return out;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, n);
  }
  const int result = pclose(pipe);
  if (status != nullptr) {
    *status = result;
  }
  return out;
}

std::string Part::header(const std::string& name) const {
  // Walks the CRLF-separated lines and matches a line only when its first colon sits exactly at
  // name.size() and the text before it equals name ignoring case, so a longer field such as
  // "Content-Length2:" never matches. Spaces after the colon are skipped; an absent field and an
  // empty value both give "".
  std::size_t at = 0;
  while (at < headers.size()) {
    std::size_t end = headers.find("\r\n", at);
    if (end == std::string::npos) {
      end = headers.size();
    }
    const std::string line = headers.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') {
        ++v;
      }
      return line.substr(v);
    }
    // After the last line at passes the end and the loop stops.
    at = end + 2;
  }
  return "";
}

std::vector<Part> splitParts(const std::string& body, const std::string& boundary, bool* closed,
                             std::string* rest) {
  // Each round skips CRLFs, then needs either the closing "--boundary--" or an opening
  // "--boundary" CRLF followed by headers up to a blank line and exactly Content-Length body
  // bytes. Anything else, such as headers without their blank line or a body not fully received,
  // stops the split, and rest starts at that point.
  std::vector<Part> parts;
  *closed = false;
  const std::string dash = "--" + boundary;
  std::size_t at = 0;
  while (true) {
    // Every advance of at is checked against the text first, so at never passes body.size() and
    // compare stays in range.
    while (body.compare(at, 2, "\r\n") == 0) {
      at += 2;
    }
    if (body.compare(at, dash.size() + 2, dash + "--") == 0) {
      *closed = true;
      at += dash.size() + 2;
      break;
    }
    if (body.compare(at, dash.size() + 2, dash + "\r\n") != 0) {
      break;
    }
    const std::size_t headersStart = at + dash.size() + 2;
    const std::size_t headersEnd = body.find("\r\n\r\n", headersStart);
    if (headersEnd == std::string::npos) {
      break;
    }
    Part part;
    part.headers = body.substr(headersStart, headersEnd - headersStart);
    const std::string length = part.header("Content-Length");
    // Without Content-Length the body is empty, and the next round looks for the boundary right
    // after the blank line.
    const std::size_t size = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
    // A part whose body has not all arrived is left out, so a stream cut inside a part leaves the
    // torn part at the start of rest.
    if (headersEnd + 4 + size > body.size()) {
      break;
    }
    part.body = body.substr(headersEnd + 4, size);
    parts.push_back(part);
    at = headersEnd + 4 + size;
  }
  // After a closing delimiter rest holds what followed it, for example a trailing CRLF; when every
  // part was whole and no delimiter came, rest is empty.
  if (rest != nullptr) {
    *rest = body.substr(at < body.size() ? at : body.size());
  }
  return parts;
}

bool dechunk(const std::string& body, std::string& out) {
  // Reads a hex size line, then that many bytes and a CRLF, until a zero-size chunk followed
  // directly by CRLF. Example: "3\r\nabc\r\n0\r\n\r\n" gives "abc" and true; the same text without
  // its last CRLF gives false, as does any trailer line after the zero chunk.
  out.clear();
  std::size_t at = 0;
  while (true) {
    const std::size_t line = body.find("\r\n", at);
    if (line == std::string::npos) {
      return false;
    }
    char* end = nullptr;
    // strtoul stops at the first non-hex character, and at then jumps to the end of the line, so
    // anything after the digits on the size line is skipped; an end pointer equal to the start
    // means there were no digits.
    const unsigned long size = std::strtoul(body.c_str() + at, &end, 16);
    if (end == body.c_str() + at) {
      return false;
    }
    at = line + 2;
    if (size == 0) {
      return body.compare(at, 2, "\r\n") == 0;
    }
    // Both the data and its closing CRLF must be present; a stream cut inside a chunk returns
    // false, with out already holding the earlier chunks.
    if (at + size + 2 > body.size() || body.compare(at + size, 2, "\r\n") != 0) {
      return false;
    }
    out.append(body, at, size);
    at += size + 2;
  }
}

bool decodeGrey(const std::string& jpeg, std::vector<unsigned char>& grey, int& width,
                int& height) {
  // Reads the size from the JPEG header, sizes grey to width times height, then decompresses
  // straight into it as one byte per pixel; pitch 0 means rows packed at width bytes. The handle
  // is destroyed on success and failure alike.
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) {
    return false;
  }
  int subsampling = 0;
  int colorspace = 0;
  bool ok = tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                jpeg.size(), &width, &height, &subsampling, &colorspace) == 0;
  if (ok) {
    // The size_t cast makes the multiplication happen in size_t rather than int.
    grey.assign(static_cast<std::size_t>(width) * height, 0);
    ok = tjDecompress2(handle, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                       grey.data(), width, 0, height, TJPF_GRAY, TJFLAG_ACCURATEDCT) == 0;
  }
  tjDestroy(handle);
  return ok;
}

long long readNumber(const std::vector<unsigned char>& grey, int width, int height) {
  using namespace tavrin_sim;
  // For each digit position, samples the centre of every font cell, sets one bit per lit cell with
  // the leftmost column highest, and compares the row bits with the font's digit patterns; digits
  // are read left to right into a decimal number.
  const int digits = digitsFor(width, height);
  // A picture too small for even one digit reads as -1, the same result as an unreadable digit.
  if (digits == 0) {
    return -1;
  }
  long long number = 0;
  for (int k = 0; k < digits; ++k) {
    unsigned char rows[kFontRows] = {};
    for (int r = 0; r < kFontRows; ++r) {
      for (int c = 0; c < kFontColumns; ++c) {
        // Centre of cell (r, c) of digit k, placed with the layout constants from digit_font.h.
        const int x = kDigitLeft + k * kDigitWidth + kGlyphInsetX + c * kCellSize + kCellSize / 2;
        const int y = kDigitTop + kGlyphInsetY + r * kCellSize + kCellSize / 2;
        // A pixel counts as lit above 128, halfway up the grey scale.
        if (grey[static_cast<std::size_t>(y) * width + x] > 128) {
          rows[r] = static_cast<unsigned char>(rows[r] | (1 << (kFontColumns - 1 - c)));
        }
      }
    }
    int found = -1;
    for (int d = 0; d < 10; ++d) {
      if (std::memcmp(rows, kDigitFont[d], kFontRows) == 0) {
        found = d;
      }
    }
    // One unmatched digit makes the whole reading -1.
    if (found < 0) {
      return -1;
    }
    // Leading zeros add nothing, so the digits 0995 read as 995.
    number = number * 10 + found;
  }
  return number;
}

// Stops first, so a recorder that goes out of scope never leaves its TcpConnect connected.
Recorder::~Recorder() { stop(); }

void Recorder::start(Tavrin::StreamReader* reader, unsigned short port, const std::string& target,
                     bool autoReconnect, std::int64_t silenceUs, std::int64_t reconnectDelayUs) {
  // The reader is not deleted here; tests delete it themselves after stop(). The GET is not sent
  // now but from notifyStateChanged once the connection reports CONNECTED, using m_target.
  m_reader = reader;
  m_target = target;
  m_writer.setMethod(Tavrin::StreamWriter::CGI_GET);
  m_connection = new Tavrin::TcpConnect(this, reader, "sim-test");
  if (silenceUs > 0) {
    // Only a positive silence sets the fixed time-out; 0 leaves the connection's default.
    m_connection->setFixedTimeoutTime(silenceUs);
  }
  m_connection->setReconnectDelay(reconnectDelayUs);
  m_writer.attachConnection(m_connection);
  m_connection->connect("127.0.0.1", port, autoReconnect, -1);
}

void Recorder::stop() {
  // The pointer is cleared after destroy, so a second call, such as the destructor after an
  // explicit stop, does nothing.
  if (m_connection != nullptr) {
    m_connection->disconnect();
    m_connection->destroy();
    m_connection = nullptr;
  }
}

void Recorder::notifyStateChanged() {
  // Null after stop(), so state callbacks arriving then are ignored.
  if (m_connection == nullptr) {
    return;
  }
  const Tavrin::TcpConnect::_state state = m_connection->state();
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_states.push_back(state);
  }
  // Every CONNECTED counts as one more connect and sends the GET again, so with auto-reconnect
  // each new connection asks for the target anew.
  if (state == Tavrin::TcpConnect::STATE_CONNECTED) {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      ++m_connects;
    }
    if (!m_target.empty()) {
      m_writer.setCgi(m_target);
      // An empty write with the CGI target set just above is what sends the GET.
      m_writer.write("", 0, nullptr, 0);
    }
  }
  // Wakes waitFor so its condition is re-evaluated after every state change.
  m_changed.notify_all();
}

void Recorder::notifyReadEvent(Tavrin::StreamReader* reader, int event, void* data) {
  // Copies each event into an Event, copying frame bytes out of their holder so tests can read
  // them after the reader is gone, then appends it under the mutex and wakes waitFor.
  Event record;
  record.reader = reader->getType();
  record.event = event;
  const bool xml = record.reader == "xml";
  // The playback reader's type is "http" too, but its event numbers mean
  // other things (PLAYBACK_FRAME is READ_HTTP_ERROR's number).
  if (dynamic_cast<Tavrin::PlaybackReaderOrvik*>(reader) != nullptr) {
    using Tavrin::PlaybackReaderOrvik;
    if (event == PlaybackReaderOrvik::PLAYBACK_WAIT) {
      return; // one per parse pass: thousands with 1-byte pieces
    }
    if (event == PlaybackReaderOrvik::PLAYBACK_FRAME) {
      // For PLAYBACK_FRAME, data points to a FrameDescriptor; its bytes are copied only when a
      // holder is attached.
      const auto& frame = *static_cast<Tavrin::FrameDescriptor*>(data);
      record.hasFrame = true;
      record.frame = frame;
      if (frame.data.holder != nullptr) {
        record.bytes.assign(reinterpret_cast<const char*>(frame.data.holder->getData()),
                            frame.size);
      }
    } else if (event == PlaybackReaderOrvik::PLAYBACK_HTTP_CODE) {
      record.code = *static_cast<int*>(data);
    }
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_events.push_back(std::move(record));
    }
    m_changed.notify_all();
    return;
  }
  // A renew request gets a fresh zero-filled buffer from the pool allocator holding the old
  // contents, the old buffer goes back to the pool, and an attach message hands the new one to the
  // reader; if alloc fails, a null buffer of size 0 is attached. The event is still recorded
  // below.
  if (!xml && event == Tavrin::HttpClientReader::READ_RENEW_BUFFER && m_renew) {
    auto* request = static_cast<Tavrin::RenewBufferRequest*>(data);
    Tavrin::IAllocator& allocator = Tavrin::theExtBufMgrAllocator();
    unsigned char* buffer = allocator.alloc(request->required);
    if (buffer != nullptr) {
      std::memset(buffer, 0, request->required);
      if (request->used > 0 && request->buffer != nullptr) {
        // The min keeps the copy inside the new buffer when the request asks for less than is
        // used.
        std::memcpy(buffer, request->buffer, std::min(request->used, request->required));
      }
    }
    // The old buffer is returned to the pool whether or not the new alloc succeeded.
    if (request->buffer != nullptr) {
      allocator.free(reinterpret_cast<unsigned char*>(request->buffer));
    }
    Tavrin::StreamReader::Message message{buffer, buffer != nullptr ? request->required : 0,
                                          Tavrin::StreamReader::MSG_ATTACH,
                                          Tavrin::StreamReader::ATTACH_BUFFER};
    reader->notify(&message);
  }
  // Event numbers overlap between reader types, so the xml check decides which enum the event is
  // compared with.
  const bool liveFrame = !xml && event == Tavrin::ZoStreamReader::LIVE_FRAME;
  // An XML_ITEM without data is recorded as a plain event with no frame.
  const bool xmlItem = xml && event == Tavrin::XmlReader::XML_ITEM && data != nullptr;
  if (liveFrame || xmlItem) {
    const auto& frame = *static_cast<Tavrin::FrameDescriptor*>(data);
    record.hasFrame = true;
    record.frame = frame;
    if (frame.data.holder != nullptr) {
      record.bytes.assign(reinterpret_cast<const char*>(frame.data.holder->getData()), frame.size);
    }
  }
  // Both status events carry an int in data.
  if ((!xml && event == Tavrin::ZoStreamReader::LIVE_HTTP_CODE) ||
      (!xml && event == Tavrin::HttpClientReader::READ_HTTP_ERROR)) {
    record.code = *static_cast<int*>(data);
  }
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_events.push_back(std::move(record));
  }
  m_changed.notify_all();
}

std::vector<Event> Recorder::events() const {
  // Returns a copy, so callers iterate without holding the mutex while callbacks keep appending.
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_events;
}

int Recorder::count(const char* reader, int event) const {
  // Reader type and event number are matched together, since one number means different events for
  // different readers.
  std::lock_guard<std::mutex> guard(m_mutex);
  int n = 0;
  for (const Event& e : m_events) {
    n += e.reader == reader && e.event == event ? 1 : 0;
  }
  return n;
}

int Recorder::connects() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_connects;
}

bool Recorder::waitFor(const std::function<bool()>& ready, int timeoutMs) {
  // The predicate releases the mutex while ready runs, because ready usually calls count() or
  // connects(), which lock this same non-recursive mutex. It is re-checked on each notify, and at
  // the timeout the call returns ready's last value.
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    lock.unlock();
    const bool done = ready();
    lock.lock();
    return done;
  });
}

std::vector<int> Recorder::states() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_states;
}

bool Recorder::sawState(int state) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  for (int s : m_states) {
    if (s == state) {
      return true;
    }
  }
  return false;
}

int buffersInUse() {
  // A pool whose stats cannot be read adds nothing; tests compare the total before and after a
  // reader to see that every buffer went back.
  int total = 0;
  for (unsigned pool = 0; pool < Tavrin::ExtBufMgr::kPoolCount; ++pool) {
    Tavrin::ExtBufMgr::PoolStats stats{};
    if (Tavrin::theExtBufMgr().getPoolStats(pool, &stats)) {
      total += stats.buffersInUse;
    }
  }
  return total;
}

} // namespace sim_test
