// The machinery LiveStream and PlaybackStream share: one connection with a
// root reader, the request sent on each connect, the attempt bookkeeping that
// turns connection ends into failure reasons, the handlers and when they may
// run, and the bounded pull queue.
#ifndef TAVRIN_SRC_CLIENT_STREAM_SESSION_H
#define TAVRIN_SRC_CLIENT_STREAM_SESSION_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "request.h"
#include "tavrin/client/failure.h"
#include "tavrin/client/live_stream.h"
#include "tavrin/client/stream_options.h"
#include "tavrin/client/url.h"
#include "tavrin/protocol/base_protocol.h"
#include "tavrin/readers/frame_descriptor.h"

namespace Tavrin {

class StreamReader;
class TcpConnect;

namespace client_detail {

// A stream's protocol object. A subclass supplies the root reader and turns
// its events into the calls below (status(), frame(), ...).
//
// Threads: members marked "scheduler thread" are touched only from the
// connection's callbacks (and from open() before the first connect, which
// the task manager's request orders before them). Handlers run through
// deliver(): one at a time, never once close() has begun; close() from a
// handler only stops the connection, close() from another thread also waits
// for a running handler and releases the connection.
class StreamSession : public BaseProtocol {
public:
  using FrameHandler = std::function<void(const FrameDescriptor& frame)>;
  using StatusHandler = std::function<void(int status)>;
  using StateHandler = std::function<void(const StateChange& change)>;

  enum class Pull { Frame, TimedOut, Ended };

  ~StreamSession() override;
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // Read once, by the connection's constructor in open().
  bool GetIsNeedRWTimeOut() override;
  // Scheduler thread.
  void notifyStateChanged() override;
  void notifyReadEvent(StreamReader* reader, int event, void* data) override;

  // Any thread, once. See LiveStream::open(). A close() that comes first, or
  // while the name is looked up, cancels it: nothing connects.
  Failure open(const std::string& text, const StreamOptions& given);
  // Any thread but a handler's: stops and deletes the connection. Several
  // threads may call it at once, and while open() runs: the life lock makes
  // the connection's creation and its release one after the other.
  void release();
  // Any thread, also a handler's. See LiveStream::close().
  void close();
  Pull next(Frame& out, std::chrono::milliseconds timeout);

  StreamState state() const { return m_state.load(); }
  Failure failure() const;
  std::uint64_t framesReceived() const { return m_received.load(); }
  std::uint64_t framesDropped() const { return m_dropped.load(); }
  std::uint64_t tlsHandshakes() const { return m_tlsHandshakes.load(); }
  std::uint64_t tlsResumptions() const { return m_tlsResumptions.load(); }
  std::string redactedUrl() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_redacted;
  }

  // Set before open().
  FrameHandler frameHandler;
  StatusHandler statusHandler;
  StateHandler stateHandler;

protected:
  // `name` names the connection in the log.
  explicit StreamSession(const char* name);

  // open(), before the connection is made: adjust the options (already
  // copied, queue capacity at least 1).
  virtual void adjust(StreamOptions& options) { (void)options; }
  // open(): the root reader for `options` (owned by the session from then
  // on), with `sniffer` composed into its XML slot.
  virtual StreamReader* makeReader(const StreamOptions& options, StreamReader* sniffer) = 0;
  // Scheduler thread, inside a reader event or a child's parse(): the
  // Content-Type of the header whose body the reader is on.
  virtual std::string readerContentType() const = 0;
  // Scheduler thread, inside the reader's status event: the answer's head.
  virtual std::string readerHead() const = 0;
  // Scheduler thread: the root reader's events.
  virtual void readEvent(int event, void* data) = 0;
  // Scheduler thread, inside the status event of a 200 answer whose
  // Content-Type is not a document's: a failure when this stream cannot
  // read that answer (None: it can).
  virtual Failure refuseAnswer(const std::string& contentType) {
    (void)contentType;
    return Failure();
  }
  // Scheduler thread, when the connection ends before the stream did: a
  // failure that names what was being read better than the close does
  // (None: the close is the failure).
  virtual Failure failureAtClose() { return Failure(); }
  // Scheduler thread, inside the connection's close: the answer was
  // complete before the close (its closing delimiter was read), so the
  // close ends the stream rather than cutting it.
  virtual bool closeEndsAnswer() const { return false; }
  // Scheduler thread: a failure that ends the stream when `frame` comes
  // first on a connection (None: the frame is taken).
  virtual Failure refuseFirst(const FrameDescriptor& frame) {
    (void)frame;
    return Failure();
  }

  // Scheduler thread: the answer of this attempt declared a multipart body.
  bool answerIsMultipart() const;

  // ---- scheduler thread: for readEvent() --------------------------------
  // The answer's status code (tells the status handler).
  void status(int code);
  // A frame: checked, then handed to the frame handler or queued.
  void frame(const FrameDescriptor& frame);
  // The failure of a connection that ended in `tcpState` (CLOSED/FAILED).
  Failure classifyEnd(int tcpState);
  // A failure that retrying cannot mend: stop reconnecting and end.
  void finalFailure(const Failure& failure);
  // This attempt failed: reconnect when asked to, else end.
  void attemptFailure(const Failure& failure, int tcpState);
  // The stream ended as `last` (Ended or Failed) and tells so when `tell`.
  void finish(StreamState last, const Failure& failure, int tcpState, bool tell = true);
  // Calls `call` as a handler unless close() has begun.
  // A close() from the handler stops the connection once the handler lock is
  // let go: disconnect() takes the connection's protocol lock, which is held
  // around the state changes that call handlers, so taking it inside the
  // handler lock would order the two locks both ways.
  template <class F> void deliver(F&& call) {
    TcpConnect* stop = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(m_handlerMutex);
      if (m_closing.load()) {
        return;
      }
      const std::thread::id previous = m_handlerThread.exchange(std::this_thread::get_id());
      call();
      m_handlerThread.store(previous);
      if (previous == std::thread::id() && m_stopAfterHandler) {
        m_stopAfterHandler = false;
        stop = m_connection;
      }
    }
    // Still inside the scheduler callback: a release() on another thread
    // waits in destroy() until it has returned, so the connection lives.
    if (stop != nullptr) {
      disconnect(stop);
    }
  }
  static void disconnect(TcpConnect* connection);
  // A MalformedStream failure with what the reader said of its stop.
  Failure malformed() const;

  bool closing() const { return m_closing.load(); }
  // The options in force (set by open(); scheduler thread or after open()).
  const StreamOptions& options() const { return m_options; }
  // The connection (null once released). Scheduler thread, or open()/release().
  TcpConnect* connection() const { return m_connection; }
  // Scheduler thread: this attempt has failed or ended; nothing more counts.
  bool m_attemptFailed = false;
  // Guards the pull queue, the last failure and `ended` (and what a subclass
  // keeps for its getters).
  mutable std::mutex m_mutex;

private:
  class Tap;
  class XmlSniffer;

  // open() and redirectTo(), life lock held: a reader and a connection to
  // m_target, connecting.
  void connectLocked();
  // Scheduler thread: a redirect to `next`, made by a worker thread.
  // With `nextAddress` the same URL at the name's next address.
  void startRedirect(const Url& next, bool nextAddress = false);
  void redirectTo(Url next, bool nextAddress);

  // Scheduler thread.
  void newAttempt();
  // After each parse, and when the connection ends: what came in place of
  // an answer's head is not HTTP (the failure), or None.
  Failure notHttp() const;
  void afterParse();
  void xmlBody();
  void publish(StreamState next, const Failure& failure, int tcpState, bool tell = true);
  void waitHandlers() { std::lock_guard<std::recursive_mutex> guard(m_handlerMutex); }

  const char* m_name;
  // Held around the connection's creation (open) and its release, never
  // inside a handler or a scheduler callback.
  std::mutex m_lifeMutex;
  Url m_url;    // as opened; set by open() before any connection
  Url m_target; // the URL requested now (after redirects)
  // m_target's host's numeric addresses, looked up once, and the one in use.
  std::vector<std::string> m_addresses;
  std::size_t m_addressIndex = 0;
  std::string m_redacted;    // m_url without its password; m_mutex
  int m_redirects = 0;       // redirects followed; scheduler thread
  std::mutex m_redirectJoin; // guards m_redirectThread
  std::thread m_redirectThread;
  StreamOptions m_options;
  TcpConnect* m_connection = nullptr;
  Tap* m_tap = nullptr;  // owns the root reader
  Requester m_requester; // scheduler thread once open() has connected
  // A request with new credentials is on its way (the 401 before it does
  // not end the stream); when the server closes instead of answering it,
  // the next connection is made at once. Scheduler thread.
  bool m_authRetry = false;

  // Scheduler thread.
  bool m_attemptConnected = false;
  bool m_gotStatus = false;
  std::string m_answerType; // the Content-Type of this attempt's answer
  std::uint64_t m_attemptFrames = 0;
  std::chrono::steady_clock::time_point m_lastActivity = std::chrono::steady_clock::now();

  std::atomic<bool> m_opened{false};
  std::atomic<bool> m_closing{false};
  std::atomic<StreamState> m_state{StreamState::Idle};
  std::atomic<std::thread::id> m_handlerThread{std::thread::id()};
  std::recursive_mutex m_handlerMutex;
  // close() was called from a handler (handler lock).
  bool m_stopAfterHandler = false;

  std::condition_variable m_changed; // with m_mutex
  std::deque<Frame> m_queue;
  Failure m_lastFailure;
  bool m_ended = false;
  std::atomic<std::uint64_t> m_received{0};
  std::atomic<std::uint64_t> m_dropped{0};
  std::atomic<std::uint64_t> m_tlsHandshakes{0};
  std::atomic<std::uint64_t> m_tlsResumptions{0};
  // The current connection's TLS counts already added (scheduler thread;
  // reset for each new connection).
  std::uint64_t m_seenHandshakes = 0;
  std::uint64_t m_seenResumptions = 0;
};

// A public stream's Pull for the session's.
template <class PublicPull> PublicPull pullAs(StreamSession::Pull pull) {
  switch (pull) {
  case StreamSession::Pull::Frame:
    return PublicPull::Frame;
  case StreamSession::Pull::TimedOut:
    return PublicPull::TimedOut;
  case StreamSession::Pull::Ended:
    break;
  }
  return PublicPull::Ended;
}

} // namespace client_detail
} // namespace Tavrin

#endif
