// The paced /live answers, served by a few event-loop threads instead of a
// thread per connection.
//
// A connection thread reads the request and sends the response head; a paced
// stream whose faults only change its bytes (frames, close_after,
// reset_after, cut, chunked, nolength, audio, lie, first, ctype) is then
// handed to a LivePacer, which sends every frame when it is due with one
// non-blocking send from its thread. Streams that wait (stall_after, piece
// with delay), run unpaced (rate=0), keep the connection (finite) or speak
// TLS stay on their thread.
#ifndef TAVRIN_SIM_LIVE_PACER_H
#define TAVRIN_SIM_LIVE_PACER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "picture.h"
#include "server.h"

namespace tavrin_sim {

// The parts of one /live answer. Immutable; any thread.
class LiveFrames {
public:
  LiveFrames(const StreamOptions& options, std::shared_ptr<const PictureSet> pictures,
             std::int64_t startMs);

  // Frame i's part: the picture part's header (after the chunk size line when
  // chunked) in `head`; its picture, the audio part when asked for and the
  // chunk's end in `body`. Both are replaced; their capacity is reused.
  void part(long long i, std::string& head, std::string& body) const;
  // What ends the answer after its last frame.
  std::string closing() const;
  const StreamOptions& options() const { return m_options; }

private:
  StreamOptions m_options;
  std::shared_ptr<const PictureSet> m_pictures;
  std::int64_t m_startMs;
  double m_frameMs;
};

// One event-loop thread: epoll for the sockets whose peer is slow, a heap of
// due times for the frames. Its streams are its own; adopt() may be called
// from any thread.
class LivePacer {
public:
  explicit LivePacer(std::atomic<std::uint64_t>& framesSent);
  ~LivePacer();
  LivePacer(const LivePacer&) = delete;
  LivePacer& operator=(const LivePacer&) = delete;

  // Creates the poll set and starts the thread; false with `error` set.
  bool start(std::string* error);
  // Takes `fd` (its response head already sent) and sends `frames` on it,
  // frame 0 at `t0Us` (std::chrono::steady_clock, µs) and one every
  // 1/rate s after, then ends it as its options say and closes it. False
  // when the pacer is not running; the caller keeps the socket then.
  bool adopt(int fd, std::shared_ptr<const LiveFrames> frames, std::int64_t t0Us);
  // Ends the thread and closes every socket it still holds. Idempotent.
  void stop();
  // Streams being served (for choosing the least busy pacer).
  std::size_t load() const { return m_load.load(std::memory_order_relaxed); }

private:
  struct Stream;
  void loop();
  void take();
  // Sends what is due on `s`; false when `s` is finished (closed).
  bool serve(Stream* s, std::int64_t nowUs);
  // Sends the pending bytes; false on a send error.
  bool flush(Stream& s);
  void close(Stream* s);
  void schedule(Stream* s, std::int64_t dueUs);

  std::atomic<std::uint64_t>& m_framesSent;
  int m_epoll = -1;
  int m_wake = -1; // eventfd: adoptions and stop
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<std::size_t> m_load{0};
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Stream>> m_incoming; // m_mutex
  bool m_running = false;                          // m_mutex
  // The loop thread's own: every stream it serves, and the due times of
  // those not waiting for their socket (a min-heap).
  std::vector<Stream*> m_streams;
  std::vector<std::pair<std::int64_t, Stream*>> m_heap;
};

} // namespace tavrin_sim

#endif
