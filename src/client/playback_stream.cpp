#include "tavrin/client/playback_stream.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "request.h"
#include "tavrin/protocol/stream_reader.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/readers/playback_reader_orvik.h"

namespace Tavrin {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t micros(std::chrono::milliseconds ms) {
  return static_cast<std::int64_t>(ms.count()) * 1000;
}

} // namespace

// The stream's protocol object. Everything marked "scheduler thread" is
// touched only from the connection's callbacks (and from open() before the
// first connect, which the task manager's request orders before them).
class PlaybackStream::Impl : public BaseProtocol {
public:
  // Root reader in front of the PlaybackReaderOrvik: tells the stream whether a
  // state change comes from inside a parse (the reader met the end of the
  // stream) and when a new connect attempt starts.
  class Tap : public StreamReader {
  public:
    Tap(Impl* owner, StreamReader* inner)
        : StreamReader(owner, "tap"), m_owner(owner), m_inner(inner) {}
    ~Tap() override { delete m_inner; }
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;
    void parse() override {
      m_inParse = true;
      m_inner->parse();
      m_inParse = false;
    }
    void compose(StreamReader* child) override { m_inner->compose(child); }
    void notify(Message* message) override {
      if (message != nullptr && message->code == MSG_ATTACH && message->subCode == ATTACH_RESET) {
        m_owner->newAttempt();
      }
      m_inner->notify(message);
    }
    bool inParse() const { return m_inParse; }

  private:
    Impl* m_owner;
    StreamReader* m_inner;
    bool m_inParse = false;
  };

  // Slot-0 child of the playback reader: an XML body means the server
  // answered with a document (an error report), not a span.
  class XmlSniffer : public StreamReader {
  public:
    explicit XmlSniffer(Impl* owner) : StreamReader(owner, "xml"), m_owner(owner) {}
    void parse() override { m_owner->xmlBody(); }
    void compose(StreamReader*) override {}
    void notify(Message*) override {}

  private:
    Impl* m_owner;
  };

  Impl() = default;

  // Read once, by the connection's constructor in open().
  bool GetIsNeedRWTimeOut() override { return options.silenceTimeout.count() > 0; }

  ~Impl() override { release(); }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Failure open(const std::string& text, const StreamOptions& given) {
    if (opened.exchange(true)) {
      Failure failure;
      failure.reason = FailureReason::NotSupported;
      failure.detail = "a stream is opened once";
      return failure;
    }
    options = given;
    Failure failure = client_detail::parse(text, url);
    if (!failure) {
      failure = client_detail::makeWriter(options.auth, options.user, options.password,
                                          options.sessionKey, options.secret, url, writer);
    }
    if (!failure) {
      failure = client_detail::resolve(url.host);
    }
    if (failure) {
      // Returned to the caller; no handler runs for it.
      finish(StreamState::Failed, failure, 0, false);
      return failure;
    }
    if (this->options.queueCapacity == 0) {
      this->options.queueCapacity = 1;
    }
    // A span is read once.
    options.autoReconnect = false;
    reader = new PlaybackReaderOrvik(this);
    reader->compose(new XmlSniffer(this));
    tap = new Tap(this, reader);
    connection = new TcpConnect(this, tap, "playback-stream");
    connection->setConnectTimeout(micros(options.connectTimeout));
    connection->setReconnectDelay(micros(options.reconnectDelay));
    if (options.silenceTimeout.count() > 0) {
      connection->setFixedTimeoutTime(micros(options.silenceTimeout));
    }
    writer->attachConnection(connection);
    connection->connect(url.host.c_str(), url.port, options.autoReconnect, options.schedulerIndex);
    return failure;
  }

  // Caller thread, not in a handler: stops and deletes the connection.
  void release() {
    if (connection != nullptr) {
      connection->disconnect();
      connection->destroy();
      connection = nullptr;
    }
    delete tap;
    tap = nullptr;
    reader = nullptr;
  }

  void close() {
    if (closing.exchange(true)) {
      if (handlerThread.load() != std::this_thread::get_id()) {
        waitHandlers();
        release();
      }
      return;
    }
    if (handlerThread.load() == std::this_thread::get_id()) {
      // From a handler: stop at once; the connection goes in release().
      if (connection != nullptr) {
        connection->disconnect();
      }
    } else {
      waitHandlers();
      release();
    }
    finish(StreamState::Closed, Failure(), TcpConnect::STATE_DISCONNECTED, false);
  }

  // ---- scheduler thread --------------------------------------------------

  void newAttempt() {
    attemptConnected = false;
    attemptFailed = false;
    gotStatus = false;
    attemptFrames = 0;
  }

  void notifyStateChanged() override {
    if (connection == nullptr) {
      return;
    }
    const int state = connection->state();
    switch (state) {
    case TcpConnect::STATE_CONNECTING:
      publish(StreamState::Connecting, Failure(), state);
      break;
    case TcpConnect::STATE_CONNECTED:
      attemptConnected = true;
      lastActivity = Clock::now();
      if (!client_detail::sendRequest(*writer, url, std::string(), std::string())) {
        Failure failure;
        failure.reason = FailureReason::SendFailed;
        attemptFailure(failure, state);
        break;
      }
      publish(StreamState::Connected, Failure(), state);
      break;
    case TcpConnect::STATE_RECONNECT:
      // Told after a connect time-out, and when a reconnect delay has passed
      // (the attempt has then already failed).
      if (!attemptFailed) {
        Failure failure;
        failure.reason = FailureReason::ConnectTimeout;
        failure.detail =
            url.authority() + ", " + std::to_string(options.connectTimeout.count()) + " ms";
        attemptFailure(failure, state);
      }
      break;
    case TcpConnect::STATE_CLOSED:
    case TcpConnect::STATE_FAILED:
      if (!attemptFailed) {
        attemptFailure(classifyEnd(state), state);
      }
      break;
    default:
      break;
    }
  }

  void notifyReadEvent(StreamReader*, int event, void* data) override {
    lastActivity = Clock::now();
    switch (event) {
    case PlaybackReaderOrvik::PLAYBACK_HTTP_CODE: {
      const int status = *static_cast<int*>(data);
      deliver([&] {
        if (statusHandler) {
          statusHandler(status);
        }
      });
      if (status != 200) {
        Failure failure;
        failure.reason = FailureReason::HttpStatus;
        failure.httpStatus = status;
        finalFailure(failure);
        break;
      }
      gotStatus = true;
      publish(StreamState::Streaming, Failure(), connection->state());
      break;
    }
    case PlaybackReaderOrvik::PLAYBACK_FILE_NAME: {
      const std::string& name = *static_cast<std::string*>(data);
      {
        std::lock_guard<std::mutex> guard(mutex);
        lastFileName = name;
      }
      deliver([&] {
        if (fileNameHandler) {
          fileNameHandler(name);
        }
      });
      break;
    }
    case PlaybackReaderOrvik::PLAYBACK_FRAME:
      frame(*static_cast<FrameDescriptor*>(data));
      break;
    case PlaybackReaderOrvik::PLAYBACK_END_OF_PARTS:
      if (!attemptFailed && !closing.load()) {
        attemptFailed = true; // nothing after the span counts
        if (connection != nullptr) {
          connection->disconnect();
        }
        finish(StreamState::Ended, Failure(), TcpConnect::STATE_DISCONNECTED);
      }
      break;
    case PlaybackReaderOrvik::PLAYBACK_SOCKET_ERROR:
      if (!attemptFailed) {
        if (connection != nullptr && (connection->state() == TcpConnect::STATE_CLOSED ||
                                      connection->state() == TcpConnect::STATE_FAILED)) {
          attemptFailure(classifyEnd(connection->state()), connection->state());
          break;
        }
        Failure failure;
        failure.reason = FailureReason::MalformedStream;
        failure.detail = "the reader could not go on (see the log)";
        finalFailure(failure);
      }
      break;
    default:
      break;
    }
  }

  void xmlBody() {
    Failure failure;
    failure.reason = FailureReason::NotMultipart;
    failure.detail = "an XML document came";
    finalFailure(failure);
  }

  void frame(const FrameDescriptor& frame) {
    if (attemptFailed || closing.load()) {
      return;
    }
    if (options.maxFrameSize > 0 && frame.size > options.maxFrameSize) {
      Failure failure;
      failure.reason = FailureReason::FrameTooLarge;
      failure.detail = "limit " + std::to_string(options.maxFrameSize) + " bytes";
      finalFailure(failure);
      return;
    }
    ++attemptFrames;
    received.fetch_add(1, std::memory_order_relaxed);
    if (frameHandler) {
      deliver([&] { frameHandler(frame); });
      return;
    }
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (queue.size() >= options.queueCapacity) {
        queue.pop_front();
        dropped.fetch_add(1, std::memory_order_relaxed);
      }
      queue.push_back(frame);
    }
    changed.notify_all();
  }

  Failure classifyEnd(int state) {
    Failure failure;
    if (!attemptConnected) {
      failure.reason = FailureReason::Refused;
      failure.detail = url.authority();
      return failure;
    }
    const bool silenceOn = options.silenceTimeout.count() > 0;
    const auto quiet =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity);
    if (tap != nullptr && !tap->inParse() && silenceOn &&
        quiet + std::chrono::milliseconds(50) >= options.silenceTimeout) {
      failure.reason = FailureReason::SilenceTimeout;
      failure.detail = "nothing for " + std::to_string(quiet.count()) + " ms";
      if (gotStatus && attemptFrames == 0) {
        failure.detail += " after a 200 answer without any part";
      }
      return failure;
    }
    if (gotStatus && attemptFrames == 0) {
      failure.reason = FailureReason::NotMultipart;
      failure.detail = "the 200 answer ended before any part";
      return failure;
    }
    failure.reason = FailureReason::ClosedByPeer;
    if (state == TcpConnect::STATE_FAILED) {
      failure.detail = "receive error";
    }
    return failure;
  }

  // A failure that retrying cannot mend: stop reconnecting and end.
  void finalFailure(const Failure& failure) {
    attemptFailed = true;
    if (connection != nullptr) {
      connection->disconnect(); // the reader stops at once; no state change follows
    }
    finish(StreamState::Failed, failure, TcpConnect::STATE_DISCONNECTED);
  }

  void attemptFailure(const Failure& failure, int state) {
    attemptFailed = true;
    if (options.autoReconnect && !closing.load()) {
      publish(StreamState::Reconnecting, failure, state);
      return;
    }
    finish(StreamState::Failed, failure, state);
  }

  // ---- any thread --------------------------------------------------------

  template <class F> void deliver(F&& call) {
    std::lock_guard<std::recursive_mutex> guard(handlerMutex);
    if (closing.load()) {
      return;
    }
    const std::thread::id previous = handlerThread.exchange(std::this_thread::get_id());
    call();
    handlerThread.store(previous);
  }

  void waitHandlers() { std::lock_guard<std::recursive_mutex> guard(handlerMutex); }

  void publish(StreamState next, const Failure& failure, int tcpState, bool tell = true) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (ended) {
        return;
      }
      state.store(next);
      if (failure) {
        lastFailure = failure;
      }
    }
    if (tell) {
      StateChange change;
      change.state = next;
      change.failure = failure;
      change.tcpState = tcpState;
      deliver([&] {
        if (stateHandler) {
          stateHandler(change);
        }
      });
    }
  }

  void finish(StreamState last, const Failure& failure, int tcpState, bool tell = true) {
    publish(last, failure, tcpState, tell);
    {
      std::lock_guard<std::mutex> guard(mutex);
      ended = true;
    }
    changed.notify_all();
  }

  Pull next(FrameDescriptor& out, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, timeout, [&] { return !queue.empty() || ended; });
    if (!queue.empty()) {
      out = queue.front();
      queue.pop_front();
      return Pull::Frame;
    }
    return ended ? Pull::Ended : Pull::TimedOut;
  }

  Failure failure() const {
    std::lock_guard<std::mutex> guard(mutex);
    return lastFailure;
  }

  Url url;
  StreamOptions options;
  FrameHandler frameHandler;
  FileNameHandler fileNameHandler;
  StatusHandler statusHandler;
  StateHandler stateHandler;

  TcpConnect* connection = nullptr;
  Tap* tap = nullptr; // owns reader
  PlaybackReaderOrvik* reader = nullptr;
  std::unique_ptr<StreamWriter> writer;

  // Scheduler thread.
  bool attemptConnected = false;
  bool attemptFailed = false;
  bool gotStatus = false;
  std::uint64_t attemptFrames = 0;
  Clock::time_point lastActivity = Clock::now();

  std::atomic<bool> opened{false};
  std::atomic<bool> closing{false};
  std::atomic<StreamState> state{StreamState::Idle};
  std::atomic<std::thread::id> handlerThread{std::thread::id()};
  std::recursive_mutex handlerMutex;

  mutable std::mutex mutex; // queue, lastFailure, ended
  std::condition_variable changed;
  std::deque<FrameDescriptor> queue;
  Failure lastFailure;
  std::string lastFileName;
  bool ended = false;
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> dropped{0};
};

PlaybackStream::PlaybackStream() : m_impl(std::make_shared<Impl>()) {}

PlaybackStream::~PlaybackStream() {
  close();
  m_impl->release();
}

void PlaybackStream::onFrame(FrameHandler handler) { m_impl->frameHandler = std::move(handler); }

void PlaybackStream::onFileName(FileNameHandler handler) {
  m_impl->fileNameHandler = std::move(handler);
}

void PlaybackStream::onStatus(StatusHandler handler) { m_impl->statusHandler = std::move(handler); }

void PlaybackStream::onStateChange(StateHandler handler) {
  m_impl->stateHandler = std::move(handler);
}

Failure PlaybackStream::open(const std::string& url, const StreamOptions& options) {
  return m_impl->open(url, options);
}

void PlaybackStream::close() { m_impl->close(); }

PlaybackStream::Pull PlaybackStream::next(FrameDescriptor& frame,
                                          std::chrono::milliseconds timeout) {
  return m_impl->next(frame, timeout);
}

StreamState PlaybackStream::state() const { return m_impl->state.load(); }

Failure PlaybackStream::failure() const { return m_impl->failure(); }

std::uint64_t PlaybackStream::framesReceived() const { return m_impl->received.load(); }

std::uint64_t PlaybackStream::framesDropped() const { return m_impl->dropped.load(); }

std::string PlaybackStream::fileName() const {
  std::lock_guard<std::mutex> guard(m_impl->mutex);
  return m_impl->lastFileName;
}

std::string PlaybackStream::url() const { return m_impl->url.redacted(); }

} // namespace Tavrin
