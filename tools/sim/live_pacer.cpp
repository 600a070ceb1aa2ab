/*
 * Paces multipart live streams on one epoll thread: LiveFrames turns a frame index into one part's
 * bytes (JPEG, optional µ-law audio part, optional chunked framing) or the closing boundary, and
 * LivePacer sends them to adopted sockets at the frame rate. adopt() queues a stream under m_mutex
 * and wakes the loop through an eventfd, and the loop thread then owns it, registers it
 * edge-triggered for EPOLLOUT and keeps a min-heap of due times. A stream whose socket is full
 * leaves the heap until epoll reports it writable. adopt() accepts streams only between a
 * successful start() and stop().
 */
#include "live_pacer.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

namespace tavrin_sim {

namespace {

const char kLiveBoundary[] = "tavrinsim";

// Frames due within this much of now go out in the same wake-up.
constexpr std::int64_t kSlackUs = 500;
// Frames one stream sends back to back when it is late (a reader that
// stopped for a while) before the others get their turn.
constexpr int kBurst = 16;

// The monotonic clock, so due times do not move when the wall clock is set.
std::int64_t steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void appendNumber(std::string& out, long long value) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%lld", value);
  out.append(text, static_cast<std::size_t>(n));
}

// µ-law bytes of a 1 kHz tone, 8000 samples per second.
void appendTone(std::string& out, std::size_t count, std::uint64_t offset) {
  for (std::size_t i = 0; i < count; ++i) {
    // Amplitude 8000 of a 16-bit range; `offset` keeps the phase continuous from one frame's
    // samples to the next.
    const double sample = 8000.0 * std::sin(2.0 * M_PI * 1000.0 * (offset + i) / 8000.0);
    int value = static_cast<int>(sample);
    int sign = 0;
    if (value < 0) {
      value = -value;
      sign = 0x80;
    }
    // µ-law steps: add the 0x84 bias, clip, take the exponent from the highest set bit among bits
    // 14..7, keep the next four bits as mantissa and invert the byte. Example: 8000 + 132 = 8132,
    // highest bit 12 gives exponent 5, mantissa (8132 >> 8) & 15 = 15.
    value += 0x84;
    if (value > 0x7FFF) {
      value = 0x7FFF;
    }
    int exponent = 7;
    for (int mask = 0x4000; (value & mask) == 0 && exponent > 0; mask >>= 1) {
      --exponent;
    }
    const int mantissa = (value >> (exponent + 3)) & 0x0F;
    out.push_back(static_cast<char>(~(sign | (exponent << 4) | mantissa)));
  }
}

} // namespace

LiveFrames::LiveFrames(const StreamOptions& options, std::shared_ptr<const PictureSet> pictures,
                       std::int64_t startMs)
    : m_options(options), m_pictures(std::move(pictures)), m_startMs(startMs),
      m_frameMs(options.rate > 0 ? 1000.0 / options.rate : 40.0) {}

void LiveFrames::part(long long i, std::string& head, std::string& body) const {
  const StreamOptions& o = m_options;
  // Frame numbers run from o.first, so index 0 shows picture `first`.
  const std::uint64_t number = o.first + static_cast<std::uint64_t>(i);
  m_pictures->frame(number, body);
  // Time grows by the rounded frame interval: at rate 25, index 3 gives startMs + 120.
  const long long time = m_startMs + static_cast<long long>(std::llround(i * m_frameMs));
  head.clear();
  head += "--";
  head += kLiveBoundary;
  head += "\r\nContent-Type: image/jpeg\r\n";
  if (!o.noLength) {
    head += "Content-Length: ";
    // Counts the picture bytes only, not the "\r\n" appended below; `lie` shifts the announced
    // length by that many bytes.
    appendNumber(head, static_cast<long long>(body.size()) + o.lie);
    head += "\r\n";
  }
  head += "Time: ";
  appendNumber(head, time);
  head += "\r\nIsKeyFrame: true\r\nX-Frame-Number: ";
  appendNumber(head, static_cast<long long>(number));
  head += "\r\n\r\n";
  body += "\r\n";
  if (o.audio) {
    // One frame's worth of 8 kHz audio: rate 25 gives 320 samples.
    const std::size_t samples = static_cast<std::size_t>(o.rate > 0 ? 8000 / o.rate : 320);
    body += "--";
    body += kLiveBoundary;
    body += "\r\nContent-Type: audio/basic\r\n";
    if (!o.noLength) {
      body += "Content-Length: ";
      appendNumber(body, static_cast<long long>(samples) + o.lie);
      body += "\r\n";
    }
    body += "Time: ";
    appendNumber(body, time);
    body += "\r\n\r\n";
    appendTone(body, samples, static_cast<std::uint64_t>(i) * samples);
    body += "\r\n";
  }
  if (o.chunked) {
    char size[32];
    // The chunk covers head and body together, so head gets the size prefix and body the chunk's
    // trailing CRLF.
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", head.size() + body.size());
    head.insert(0, size, static_cast<std::size_t>(n));
    body += "\r\n";
  }
}

std::string LiveFrames::closing() const {
  const std::string closing = std::string("--") + kLiveBoundary + "--\r\n";
  if (!m_options.chunked) {
    return closing;
  }
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", closing.size());
  // Chunked answers end with the boundary chunk followed by the zero-length last chunk.
  return size + closing + "\r\n0\r\n\r\n";
}

struct LivePacer::Stream {
  int fd = -1;
  std::shared_ptr<const LiveFrames> frames;
  std::int64_t t0Us = 0;
  long long next = 0; // index of the next frame
  std::string head;   // pending bytes: head, then body
  std::string body;
  std::size_t sent = 0; // of head + body
  bool ending = false;  // close once the pending bytes are out
  bool reset = false;   // ... with RST
  bool inHeap = false;  // else waiting for the socket to take more
  // Microseconds from t0Us: at rate 25, next = 3 is due at t0Us + 120000.
  std::int64_t due() const { return t0Us + next * 1000000LL / frames->options().rate; }
  bool pending() const { return sent < head.size() + body.size(); }
};

LivePacer::LivePacer(std::atomic<std::uint64_t>& framesSent) : m_framesSent(framesSent) {}

LivePacer::~LivePacer() {
  stop();
  if (m_epoll >= 0) {
    ::close(m_epoll);
  }
  if (m_wake >= 0) {
    ::close(m_wake);
  }
}

bool LivePacer::start(std::string* error) {
  // The eventfd is registered with a null data.ptr, which is how loop() tells a wake-up from a
  // stream's socket.
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (m_epoll < 0 || m_wake < 0 || epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0) {
    if (error != nullptr) {
      *error = std::string("live pacer: ") + std::strerror(errno);
    }
    return false;
  }
  try {
    m_thread = std::thread([this] { loop(); });
  } catch (const std::exception& e) {
    if (error != nullptr) {
      *error = std::string("live pacer: ") + e.what();
    }
    return false;
  }
  // m_running is set only after the thread exists, so adopt() refuses streams until the loop can
  // take them.
  std::lock_guard<std::mutex> guard(m_mutex);
  m_running = true;
  return true;
}

bool LivePacer::adopt(int fd, std::shared_ptr<const LiveFrames> frames, std::int64_t t0Us) {
  auto stream = std::make_unique<Stream>();
  stream->fd = fd;
  stream->frames = std::move(frames);
  stream->t0Us = t0Us;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_running) {
      return false;
    }
    m_incoming.push_back(std::move(stream));
  }
  // m_load counts streams queued or served; close() and the end of loop() bring it back down.
  m_load.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t one = 1;
  (void)!write(m_wake, &one, sizeof one);
  return true;
}

void LivePacer::stop() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Cleared under the mutex first so no adopt() can queue a stream after the leftovers are
    // collected below.
    m_running = false;
  }
  m_stop.store(true);
  if (m_thread.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof one);
    m_thread.join();
  }
  // Streams the loop never took (adopted while it ended).
  std::vector<std::unique_ptr<Stream>> left;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    left.swap(m_incoming);
  }
  for (auto& stream : left) {
    ::close(stream->fd);
  }
}

void LivePacer::take() {
  std::uint64_t count = 0;
  (void)!read(m_wake, &count, sizeof count);
  std::vector<std::unique_ptr<Stream>> taken;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    taken.swap(m_incoming);
  }
  for (auto& owned : taken) {
    // From here the loop thread owns the stream through m_streams and deletes it in close() or at
    // the end of loop().
    Stream* s = owned.release();
    m_streams.push_back(s);
    // Edge-triggered: the socket reports only when it takes bytes again
    // after a send found it full.
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLET;
    event.data.ptr = s;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, s->fd, &event) != 0) {
      close(s);
      continue;
    }
    // The first frame is due at t0Us, the time the caller passed to adopt().
    schedule(s, s->t0Us);
  }
}

void LivePacer::schedule(Stream* s, std::int64_t dueUs) {
  s->inHeap = true;
  m_heap.emplace_back(dueUs, s);
  // std::greater turns the heap into a min-heap, so front() is the earliest due time.
  std::push_heap(m_heap.begin(), m_heap.end(), std::greater<>());
}

void LivePacer::close(Stream* s) {
  if (s->reset) {
    // Linger on with a zero timeout makes close() abort the connection with RST instead of a FIN.
    linger l{1, 0};
    setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(s->fd); // also leaves the poll set
  m_streams.erase(std::find(m_streams.begin(), m_streams.end(), s));
  m_load.fetch_sub(1, std::memory_order_relaxed);
  delete s;
}

bool LivePacer::flush(Stream& s) {
  while (s.pending()) {
    iovec pieces[2];
    int count = 0;
    if (s.sent < s.head.size()) {
      // Head and body go out in one sendmsg, picking up after the bytes already sent.
      pieces[count++] = {const_cast<char*>(s.head.data()) + s.sent, s.head.size() - s.sent};
      if (!s.body.empty()) {
        pieces[count++] = {const_cast<char*>(s.body.data()), s.body.size()};
      }
    } else {
      const std::size_t at = s.sent - s.head.size();
      pieces[count++] = {const_cast<char*>(s.body.data()) + at, s.body.size() - at};
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
    const ssize_t sent = sendmsg(s.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      s.sent += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    // True only when the socket is full (bytes stay pending); any other error or a zero-byte send
    // reports the client gone.
    return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

bool LivePacer::serve(Stream* s, std::int64_t nowUs) {
  const StreamOptions& o = s->frames->options();
  for (int burst = 0;; ++burst) {
    if (!flush(*s)) {
      close(s); // the client went
      return false;
    }
    if (s->pending()) {
      // Off the heap and inHeap false: loop() serves it again on the next EPOLLOUT edge.
      return true; // the socket tells when it takes more
    }
    if (s->ending) {
      close(s);
      return false;
    }
    const std::int64_t due = s->due();
    if (due > nowUs + kSlackUs) {
      schedule(s, due);
      return true;
    }
    // Also counts the ending and closing rounds, so at most kBurst units go out per turn.
    if (burst == kBurst) {
      // Late: the rest after the streams due in this turn.
      schedule(s, nowUs + kSlackUs + 1);
      return true;
    }
    // The next unit: frame `next`, or the end of the answer. A close or
    // reset fault replaces it, after half of it when cut says so.
    const long long frameLimit = o.frames;
    const bool last = frameLimit >= 0 && s->next >= frameLimit;
    const bool closeHere = o.closeAfter >= 0 && s->next >= o.closeAfter;
    const bool resetHere = o.resetAfter >= 0 && s->next >= o.resetAfter;
    s->sent = 0;
    if (closeHere || resetHere) {
      s->ending = true;
      s->reset = resetHere;
      s->head.clear();
      s->body.clear();
      if (!last && !o.cut.empty()) {
        s->frames->part(s->next, s->head, s->body);
        // A cut of "header" keeps half the head; any other cut keeps the whole head and half the
        // body. Example: head 100, body 5002 gives upTo 2601 and a body of 2501 bytes.
        const std::size_t upTo =
            o.cut == "header" ? s->head.size() / 2 : s->head.size() + s->body.size() / 2;
        if (upTo <= s->head.size()) {
          s->head.resize(upTo);
          s->body.clear();
        } else {
          s->body.resize(upTo - s->head.size());
        }
      }
      // The truncated bytes (or none) are flushed on the next round, which then closes since
      // ending is set.
      continue;
    }
    if (last) {
      s->head = s->frames->closing();
      s->body.clear();
      s->ending = true;
      continue;
    }
    s->frames->part(s->next, s->head, s->body);
    ++s->next;
    m_framesSent.fetch_add(1, std::memory_order_relaxed);
  }
}

void LivePacer::loop() {
  std::vector<epoll_event> ready(256);
  while (!m_stop.load()) {
    int timeoutMs = -1;
    if (!m_heap.empty()) {
      // The wait ends kSlackUs before the earliest due time, rounded up to whole milliseconds and
      // capped at one second: 1500 µs gives 2 ms.
      const std::int64_t wait = m_heap.front().first - kSlackUs - steadyUs();
      timeoutMs =
          wait <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>((wait + 999) / 1000, 1000));
    }
    const int count = epoll_wait(m_epoll, ready.data(), static_cast<int>(ready.size()), timeoutMs);
    if (m_stop.load()) {
      break;
    }
    std::int64_t now = steadyUs();
    for (int i = 0; i < count; ++i) {
      Stream* s = static_cast<Stream*>(ready[static_cast<std::size_t>(i)].data.ptr);
      if (s == nullptr) {
        take();
      } else if (!s->inHeap) {
        serve(s, now); // its socket takes bytes again
      }
    }
    now = steadyUs();
    // Serves every stream due within the slack, each with the time read once here.
    while (!m_heap.empty() && m_heap.front().first <= now + kSlackUs) {
      std::pop_heap(m_heap.begin(), m_heap.end(), std::greater<>());
      Stream* s = m_heap.back().second;
      m_heap.pop_back();
      s->inHeap = false;
      serve(s, now);
    }
  }
  // Streams still open when the loop stops are closed with a FIN, whatever their fault settings.
  for (Stream* s : m_streams) {
    ::close(s->fd);
    delete s;
  }
  m_streams.clear();
  m_heap.clear();
  m_load.store(0);
}

} // namespace tavrin_sim
