#include "stream_session.h"

#include <algorithm>
#include <cctype>

#include "common/log_detail.h"
#include "one_shot.h"
#include "readers/http_head.h"
#include "request.h"
#include "tavrin/protocol/stream_reader.h"
#include "tavrin/protocol/tcp_connect.h"

namespace Tavrin {
namespace client_detail {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t micros(std::chrono::milliseconds ms) {
  return static_cast<std::int64_t>(ms.count()) * 1000;
}

// A Content-Type that names a document rather than a stream of parts:
// text/* but XML (an XML answer goes to the XML reader), JSON.
bool isDocument(const std::string& contentType) {
  std::string lower;
  for (const char c : contentType.substr(0, 64)) {
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (lower.find("xml") != std::string::npos) {
    return false;
  }
  return lower.compare(0, 5, "text/") == 0 || lower.compare(0, 16, "application/json") == 0;
}

// "image/jpeg" (any case, parameters allowed).
bool isJpeg(const std::string& contentType) {
  std::string lower;
  for (const char c : contentType.substr(0, 32)) {
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return lower.compare(0, 10, "image/jpeg") == 0 || lower.compare(0, 9, "image/jpg") == 0;
}

} // namespace

// Root reader in front of the stream's reader: tells the session when a new
// connect attempt starts and when a parse has ended.
class StreamSession::Tap : public StreamReader {
public:
  Tap(StreamSession* owner, StreamReader* inner)
      : StreamReader(owner, "tap"), m_owner(owner), m_inner(inner) {}
  ~Tap() override { delete m_inner; }
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;
  void parse() override {
    m_inner->parse();
    m_owner->afterParse();
  }
  void compose(StreamReader* child) override { m_inner->compose(child); }
  void notify(Message* message) override {
    if (message != nullptr && message->code == MSG_ATTACH && message->subCode == ATTACH_RESET) {
      m_owner->newAttempt();
    }
    m_inner->notify(message);
  }
  const StreamReader& inner() const { return *m_inner; }

private:
  StreamSession* m_owner;
  StreamReader* m_inner;
};

// Slot-0 child of the stream's reader: an XML body means the server answered
// with a document (an error report, a login page), not a part stream.
class StreamSession::XmlSniffer : public StreamReader {
public:
  explicit XmlSniffer(StreamSession* owner) : StreamReader(owner, "xml"), m_owner(owner) {}
  void parse() override { m_owner->xmlBody(); }
  void compose(StreamReader*) override {}
  void notify(Message*) override {}

private:
  StreamSession* m_owner;
};

StreamSession::StreamSession(const char* name) : m_name(name) {}

StreamSession::~StreamSession() { release(); }

bool StreamSession::GetIsNeedRWTimeOut() { return m_options.silenceTimeout.count() > 0; }

Failure StreamSession::open(const std::string& text, const StreamOptions& given) {
  if (m_opened.exchange(true)) {
    Failure failure;
    failure.reason = FailureReason::NotSupported;
    failure.detail = "a stream is opened once";
    return failure;
  }
  log_detail::quietByDefault();
  m_options = given;
  Url url;
  Failure failure = parse(text, url);
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_redacted = failure ? redactUrl(text) : url.redacted();
  }
  m_url = url;
  m_target = url;
  if (!failure) {
    failure = m_requester.init(m_url, m_options.auth, m_options.user, m_options.password,
                               m_options.sessionKey, m_options.secret, m_options.headers,
                               m_options.userAgent);
  }
  if (!failure) {
    failure =
        checkTls(tlsOptions(m_url, m_options.caFile, m_options.pinSha256, m_options.insecure));
  }
  if (!failure) {
    // Outside the life lock: a close() meanwhile does not wait for the resolver.
    failure = resolve(m_url.host, m_addresses);
  }
  if (failure) {
    // Returned to the caller; no handler runs for it.
    finish(StreamState::Failed, failure, 0, false);
    return failure;
  }
  std::lock_guard<std::mutex> life(m_lifeMutex);
  if (m_closing.load()) {
    failure.reason = FailureReason::NotSupported;
    failure.detail = "the stream was closed before it was opened";
    return failure;
  }
  if (m_options.queueCapacity == 0) {
    m_options.queueCapacity = 1;
  }
  adjust(m_options);
  connectLocked();
  return failure;
}

void StreamSession::connectLocked() {
  m_seenHandshakes = 0;
  m_seenResumptions = 0;
  m_tap = new Tap(this, makeReader(m_options, new XmlSniffer(this)));
  m_connection = new TcpConnect(this, m_tap, m_name);
  m_connection->setConnectTimeout(micros(m_options.connectTimeout));
  m_connection->setReconnectDelay(micros(m_options.reconnectDelay));
  m_connection->setTls(
      tlsOptions(m_target, m_options.caFile, m_options.pinSha256, m_options.insecure));
  if (m_options.silenceTimeout.count() > 0) {
    m_connection->setFixedTimeoutTime(micros(m_options.silenceTimeout));
  }
  // With credentials a 401 may be answered on a new connection: the
  // connection reconnects by itself, and the stream stops it when a failure
  // is to end it.
  const bool retries = m_options.autoReconnect || m_requester.authenticator().hasCredentials();
  m_connection->connect(m_addresses[m_addressIndex].c_str(), m_target.port, retries,
                        m_options.schedulerIndex);
}

void StreamSession::startRedirect(const Url& next, bool nextAddress) {
  if (m_closing.load()) {
    return;
  }
  std::lock_guard<std::mutex> guard(m_redirectJoin);
  // The worker before this one has connected the connection now calling
  // (it destroyed the one before that first): it has no more to wait for.
  if (m_redirectThread.joinable()) {
    m_redirectThread.join();
  }
  m_redirectThread = std::thread([this, next, nextAddress] { redirectTo(next, nextAddress); });
}

void StreamSession::redirectTo(Url next, bool nextAddress) {
  if (nextAddress) {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (m_closing.load() || m_connection == nullptr) {
      return;
    }
    m_connection->destroy();
    m_connection = nullptr;
    delete m_tap;
    m_tap = nullptr;
    ++m_addressIndex;
    connectLocked();
    return;
  }
  std::lock_guard<std::mutex> life(m_lifeMutex);
  if (m_closing.load() || m_connection == nullptr) {
    return;
  }
  // The connection that got the redirect was stopped in its callback; it is
  // destroyed here, where waiting for its scheduler is allowed.
  m_connection->destroy();
  m_connection = nullptr;
  delete m_tap;
  m_tap = nullptr;
  // Credentials (and a signature) go only to the host and port opened.
  const bool same = sameOrigin(m_url, next);
  next.user = same ? m_url.user : std::string();
  next.password = same ? m_url.password : std::string();
  const Auth auth = same || m_options.auth != Auth::Signed ? m_options.auth : Auth::None;
  Failure failure = m_requester.init(
      next, auth, same ? m_options.user : std::string(), same ? m_options.password : std::string(),
      m_options.sessionKey, m_options.secret, m_options.headers, m_options.userAgent);
  if (!failure) {
    failure = resolve(next.host, m_addresses);
  }
  if (failure) {
    finish(StreamState::Failed, failure, 0);
    return;
  }
  m_addressIndex = 0;
  m_target = next;
  connectLocked();
}

void StreamSession::disconnect(TcpConnect* connection) { connection->disconnect(); }

void StreamSession::release() {
  {
    // A redirect under way connects the next connection, or sees the close.
    std::lock_guard<std::mutex> guard(m_redirectJoin);
    if (m_redirectThread.joinable()) {
      m_redirectThread.join();
    }
  }
  std::lock_guard<std::mutex> life(m_lifeMutex);
  if (m_connection != nullptr) {
    m_connection->disconnect();
    m_connection->destroy();
    m_connection = nullptr;
  }
  delete m_tap;
  m_tap = nullptr;
}

void StreamSession::close() {
  if (m_closing.exchange(true)) {
    if (m_handlerThread.load() != std::this_thread::get_id()) {
      waitHandlers();
      release();
    }
    return;
  }
  if (m_handlerThread.load() == std::this_thread::get_id()) {
    // From a handler: the connection stops as soon as the handler returns
    // (deliver) and goes in release().
    m_stopAfterHandler = true;
  } else {
    waitHandlers();
    release();
  }
  finish(StreamState::Closed, Failure(), TcpConnect::STATE_DISCONNECTED, false);
}

// ---- scheduler thread ------------------------------------------------------

void StreamSession::newAttempt() {
  m_attemptConnected = false;
  m_attemptFailed = false;
  m_gotStatus = false;
  m_answerType.clear();
  m_attemptFrames = 0;
}

void StreamSession::notifyStateChanged() {
  if (m_connection == nullptr) {
    return;
  }
  const int state = m_connection->state();
  switch (state) {
  case TcpConnect::STATE_CONNECTING:
    publish(StreamState::Connecting, Failure(), state);
    break;
  case TcpConnect::STATE_CONNECTED: {
    const std::uint64_t handshakes = m_connection->getTlsHandshakes();
    const std::uint64_t resumptions = m_connection->getTlsResumptions();
    m_tlsHandshakes.fetch_add(handshakes - m_seenHandshakes);
    m_tlsResumptions.fetch_add(resumptions - m_seenResumptions);
    m_seenHandshakes = handshakes;
    m_seenResumptions = resumptions;
    m_attemptConnected = true;
    m_lastActivity = Clock::now();
    if (m_authRetry) {
      m_authRetry = false;
      m_connection->setReconnectDelay(micros(m_options.reconnectDelay));
    }
    if (!m_requester.send(m_connection)) {
      Failure failure;
      failure.reason = FailureReason::SendFailed;
      attemptFailure(failure, state);
      break;
    }
    publish(StreamState::Connected, Failure(), state);
    break;
  }
  case TcpConnect::STATE_RECONNECT:
    // Told after a connect time-out (the connection says so), and when a
    // reconnect delay has passed (the attempt has then already failed, or a
    // 401 is being answered, and the end told is the one before).
    if (!m_attemptFailed && m_connection->getEnd().cause == TcpConnect::EndCause::ConnectTimeout) {
      Failure failure;
      failure.reason = FailureReason::ConnectTimeout;
      failure.detail =
          m_target.authority() + ", " + std::to_string(m_options.connectTimeout.count()) + " ms";
      attemptFailure(failure, state);
    }
    break;
  case TcpConnect::STATE_CLOSED:
  case TcpConnect::STATE_FAILED: {
    const Failure tls = tlsFailure(m_connection->getTlsFailure());
    if (tls && tls.reason != FailureReason::ClosedByPeer && !m_attemptFailed && !m_closing.load()) {
      // The handshake failed or the certificate was refused: said as such,
      // and a certificate refused again is not tried again.
      m_authRetry = false;
      if (finalTlsFailure(tls.reason)) {
        finalFailure(tls);
      } else {
        attemptFailure(tls, state);
      }
      break;
    }
    if (m_authRetry && !m_closing.load()) {
      // The server closed after its 401: the request with the credentials
      // goes out on a new connection, made at once.
      m_connection->setReconnectDelay(0);
      break;
    }
    if (!m_attemptConnected && !m_attemptFailed && !m_closing.load() &&
        m_addressIndex + 1 < m_addresses.size()) {
      // Refused at this address of the name: the next one, at once.
      m_attemptFailed = true;
      m_connection->disconnect();
      startRedirect(m_target, true);
      break;
    }
    if (!m_attemptFailed && state == TcpConnect::STATE_CLOSED && !m_options.autoReconnect &&
        !m_closing.load() && closeEndsAnswer()) {
      // The server closed after the closing delimiter: the answer was whole.
      m_attemptFailed = true;
      finish(StreamState::Ended, Failure(), state);
      break;
    }
    if (!m_attemptFailed) {
      if (const Failure named = failureAtClose()) {
        finalFailure(named);
        break;
      }
      attemptFailure(classifyEnd(state), state);
    }
    break;
  }
  default:
    break;
  }
}

void StreamSession::notifyReadEvent(StreamReader*, int event, void* data) {
  m_lastActivity = Clock::now();
  readEvent(event, data);
}

void StreamSession::status(int code) {
  // The reader reports the code before it reads on: the Content-Type it
  // holds now is the answer's.
  m_answerType = readerContentType();
  deliver([&] {
    if (statusHandler) {
      statusHandler(code);
    }
  });
  if (code == 401 && !m_requester.isSigned()) {
    Failure failure;
    if (m_requester.authenticator().challenged(m_tap->inner().getReport().challenges, failure)) {
      // Asked again with the credentials on this connection; the reader
      // drops the 401's body and reads the next answer. A server that closes
      // instead gets the request on a new connection.
      m_authRetry = true;
      if (!m_requester.send(m_connection)) {
        m_connection->setReconnectDelay(0);
      }
      return;
    }
    finalFailure(failure);
    return;
  }
  m_requester.authenticator().succeeded();
  if (m_authRetry) {
    m_authRetry = false;
    m_connection->setReconnectDelay(micros(m_options.reconnectDelay));
  }
  if ((code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
      m_options.maxRedirects > 0) {
    const std::string& location = m_tap->inner().getReport().location;
    if (!location.empty()) {
      Failure failure;
      Url next;
      if (++m_redirects > m_options.maxRedirects) {
        failure.reason = FailureReason::TooManyRedirects;
        failure.detail = "more than " + std::to_string(m_options.maxRedirects) +
                         "; the last Location: " + printable(location, 300);
      } else {
        failure = followLocation(m_target, location, next);
      }
      if (failure) {
        finalFailure(failure);
        return;
      }
      // Nothing more counts from this connection; the next one is made off
      // the scheduler thread.
      m_attemptFailed = true;
      m_connection->disconnect();
      startRedirect(next);
      return;
    }
  }
  if (code != 200) {
    Failure failure;
    failure.reason = FailureReason::HttpStatus;
    failure.httpStatus = code;
    finalFailure(failure);
    return;
  }
  if (isDocument(m_answerType)) {
    // A page or a message, not a stream: said at once, not after the
    // server closes or the silence time-out.
    Failure failure;
    failure.reason = FailureReason::NotMultipart;
    failure.contentType = m_answerType;
    finalFailure(failure);
    return;
  }
  if (const Failure refused = refuseAnswer(m_answerType)) {
    finalFailure(refused);
    return;
  }
  m_gotStatus = true;
  publish(StreamState::Streaming, Failure(), m_connection->state());
}

bool StreamSession::answerIsMultipart() const {
  std::string lower = m_answerType;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower.find("multipart/") != std::string::npos;
}

void StreamSession::xmlBody() {
  if (answerIsMultipart()) {
    // An XML part among the frames (a recorder's event or status notice):
    // the stream goes on.
    return;
  }
  Failure failure;
  failure.reason = FailureReason::NotMultipart;
  failure.contentType = readerContentType();
  failure.detail = "an XML document came";
  finalFailure(failure);
}

void StreamSession::frame(const FrameDescriptor& frame) {
  if (m_attemptFailed || m_closing.load()) {
    return;
  }
  if (m_options.maxFrameSize > 0 && frame.size > m_options.maxFrameSize) {
    Failure failure;
    failure.reason = FailureReason::FrameTooLarge;
    failure.detail = "limit " + std::to_string(m_options.maxFrameSize) + " bytes";
    finalFailure(failure);
    return;
  }
  if (m_attemptFrames == 0) {
    const Failure refused = refuseFirst(frame);
    if (refused) {
      finalFailure(refused);
      return;
    }
  }
  ++m_attemptFrames;
  const std::uint64_t number = m_received.fetch_add(1, std::memory_order_relaxed) + 1;
  if (frameHandler) {
    deliver([&] { frameHandler(frame); });
    return;
  }
  Frame entry;
  entry.descriptor = frame;
  // The reader reports a frame from the parse that received its last byte.
  entry.arrivalSteady =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
          .count();
  entry.arrivalWall = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  entry.keyFrame = frame.isKeyFrame != 0 || isJpeg(frame.attr.contentType);
  entry.number = number;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_queue.size() >= m_options.queueCapacity) {
      m_queue.pop_front();
      m_dropped.fetch_add(1, std::memory_order_relaxed);
    }
    m_queue.push_back(std::move(entry));
  }
  m_changed.notify_all();
}

Failure StreamSession::notHttp() const {
  Failure failure;
  if (m_gotStatus || m_attemptFrames > 0 || m_attemptFailed) {
    return failure;
  }
  const std::string head = readerHead();
  std::size_t at = 0;
  while (at < head.size() && (head[at] == '\r' || head[at] == '\n')) {
    ++at;
  }
  if (http_head::mayBeStatusLine(head.data() + at, head.size() - at,
                                 http_head::kHttpReaderStatus)) {
    return failure;
  }
  failure.reason = FailureReason::MalformedStream;
  failure.detail = "the server's reply is not HTTP (\"" + printable(head.substr(at), 40) + "\")";
  return failure;
}

void StreamSession::afterParse() {
  const Failure failure = notHttp();
  if (failure && !m_closing.load()) {
    finalFailure(failure);
  }
}

Failure StreamSession::classifyEnd(int tcpState) {
  Failure failure;
  if (!m_attemptConnected) {
    failure.reason = FailureReason::Refused;
    failure.detail = m_target.authority();
    return failure;
  }
  failure = notHttp();
  if (failure) {
    return failure;
  }
  // The connection says why it ended: its silence time-out, the peer's
  // close, a receive error.
  const TcpConnect::End end = m_connection->getEnd();
  if (end.cause == TcpConnect::EndCause::SilenceTimeout) {
    const auto quiet =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lastActivity);
    failure.reason = FailureReason::SilenceTimeout;
    failure.detail = "nothing for " + std::to_string(quiet.count()) + " ms";
    if (m_gotStatus && m_attemptFrames == 0) {
      failure.detail += " after a 200 answer without any part";
    }
    return failure;
  }
  if (m_gotStatus && m_attemptFrames == 0) {
    failure.reason = FailureReason::NotMultipart;
    failure.contentType = m_answerType;
    failure.detail = "the 200 answer ended before any part";
    return failure;
  }
  failure.reason = FailureReason::ClosedByPeer;
  const Failure tls = tlsFailure(m_connection->getTlsFailure());
  failure.detail = tls ? tls.detail : endDetail(end);
  if (failure.detail.empty() && tcpState == TcpConnect::STATE_FAILED) {
    failure.detail = "receive error";
  }
  return failure;
}

void StreamSession::finalFailure(const Failure& failure) {
  m_attemptFailed = true;
  if (m_connection != nullptr) {
    m_connection->disconnect(); // the reader stops at once; no state change follows
  }
  finish(StreamState::Failed, failure, TcpConnect::STATE_DISCONNECTED);
}

void StreamSession::attemptFailure(const Failure& failure, int tcpState) {
  m_attemptFailed = true;
  if (m_options.autoReconnect && !m_closing.load()) {
    publish(StreamState::Reconnecting, failure, tcpState);
    return;
  }
  if (m_connection != nullptr) {
    m_connection->disconnect(); // it may reconnect by itself (credentials)
  }
  finish(StreamState::Failed, failure, tcpState);
}

Failure StreamSession::malformed() const {
  Failure failure;
  failure.reason = FailureReason::MalformedStream;
  // The reader said why it stopped; the log has the rest.
  const StreamReader::Report* report = m_tap != nullptr ? &m_tap->inner().getReport() : nullptr;
  failure.detail = report != nullptr && report->stop == StreamReader::Stop::Malformed
                       ? "the reader could not go on: " + printable(report->stopText, 300)
                       : "the reader could not go on (see the log)";
  return failure;
}

// ---- any thread ------------------------------------------------------------

void StreamSession::publish(StreamState next, const Failure& failure, int tcpState, bool tell) {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_ended) {
      return;
    }
    m_state.store(next);
    if (failure) {
      m_lastFailure = failure;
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

void StreamSession::finish(StreamState last, const Failure& failure, int tcpState, bool tell) {
  publish(last, failure, tcpState, tell);
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_ended = true;
  }
  m_changed.notify_all();
}

StreamSession::Pull StreamSession::next(Frame& out, std::chrono::milliseconds timeout) {
  // wait_for adds the time-out to the clock's now: a huge one (milliseconds::max()
  // for "forever") would overflow. Ten years is forever enough.
  constexpr std::chrono::milliseconds longest = std::chrono::hours(24 * 365 * 10);
  timeout = std::max(std::chrono::milliseconds(0), std::min(timeout, longest));
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait_for(lock, timeout, [&] { return !m_queue.empty() || m_ended; });
  if (!m_queue.empty()) {
    out = m_queue.front();
    m_queue.pop_front();
    return Pull::Frame;
  }
  return m_ended ? Pull::Ended : Pull::TimedOut;
}

Failure StreamSession::failure() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_lastFailure;
}

} // namespace client_detail
} // namespace Tavrin
