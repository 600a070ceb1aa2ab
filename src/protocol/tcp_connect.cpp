#include "tavrin/protocol/tcp_connect.h"

#include <apr_errno.h>
#include <apr_portable.h>
#include <apr_support.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "protocol/byte_source.h"
#include "protocol/tls_layer.h"
#include "tavrin/common/log.h"
#include "tavrin/task/task_mgr.h"
#include "tavrin/task/task_scheduler.h"

namespace Tavrin {

namespace {

// The connection's timers (connect time-out, reconnect delay) are kept on its
// own due time and armed on the scheduler in slices of at most this length.
// A task's request time never moves earlier, and disarming does not reset it;
// armed in one piece, a 15 s connect timer would hold back a 3 s reconnect
// delay armed after it until the 15 s had passed. In slices, the request time
// is never more than one slice ahead of now, so each timer fires when it is
// due (a timer shorter than a slice may be late by at most the rest of the
// slice armed before it).
constexpr std::int64_t kTimerSlice = 100000;

// A time-out check that found the callback lock taken looks again this much
// later (microseconds).
constexpr std::int64_t kTimeoutCheckRetry = 10000;

// The time-out check deadline of a connection: just after the last sign of
// life plus the silence allowed (the silence must exceed it). Without a sign
// of life yet, one comes at the earliest now. The deadline is kept, not moved
// at each sign of life: the check looks at the last one when the deadline
// comes and sets the next deadline from it.
std::int64_t silenceDeadline(bool needed, std::int64_t last, std::int64_t timeout) {
  if (!needed) {
    return Task::NO_TIMEOUT_DUE;
  }
  const std::int64_t from = last != 0 ? last : TaskScheduler::now();
  std::int64_t due;
  if (__builtin_add_overflow(from, timeout, &due) || due == INT64_MAX) {
    // Beyond the clock: never; below it: at once.
    return timeout > 0 ? Task::NO_TIMEOUT_DUE : 0;
  }
  return due + 1;
}

// Sets the connection's time-out check deadline from the silence allowed
// and, with `join`, joins the check. The silence allowed may be changed by
// another thread meanwhile, which sets its own deadline: a deadline set from
// a value already replaced could come later than the one that replaced it
// (an earlier one only costs a look), so the last to set it looks whether
// the value is still the one it used.
void setSilenceDeadline(Task& task, bool needed, const std::atomic<std::int64_t>& last,
                        const std::atomic<std::int64_t>& timeout, bool join) {
  for (;;) {
    const std::int64_t allowed = timeout.load(std::memory_order_acquire);
    task.setTimeoutDeadline(silenceDeadline(needed, last.load(std::memory_order_acquire), allowed));
    if (join) {
      task.RegisterTimeoutEvent();
    }
    if (timeout.load(std::memory_order_acquire) == allowed) {
      return;
    }
  }
}

// Parses run back to back after a readable event while bytes are held above
// the socket (by OpenSSL, or in the read-ahead) and the reader takes them;
// the rest waits for the scheduler's next turn.
constexpr int kDrainRounds = 64;

// Once receives on a plain socket keep filling the room their caller gave
// (kFullBeforeReadAhead of them in a row: the peer sends faster than the
// reader asks), a receive that asks for less than kReadAhead reads up to
// that many bytes more in the same call (readv: the caller's room first, then
// the read-ahead area), and the next receives are served from what it took.
// Readers ask for a header's bytes or for the rest of one body; a recorded
// stream or a download then costs a system call, and on loopback the window
// update it sends, per 256 KiB rather than per body or per staging area. A
// paced stream, whose receives find only what one frame brought, keeps
// receiving straight into the reader's buffers, as do requests of kReadAhead
// or more.
constexpr std::size_t kReadAhead = 256 * 1024;
constexpr unsigned kFullBeforeReadAhead = 2;

// The scheduler calls notifyExpires and CheckTimeoutEvent while holding its
// time-event or time-out lock, and execute arms timers (taking those locks)
// while holding the callback lock. Those two callbacks only try the callback
// lock, so the two locks are never waited for in opposite orders; when it is
// taken (a connect() moving the connection, or another scheduler still in a
// callback of it), the time event fires again on the next turn and the
// time-out check comes round again.
class CallbackTryLock {
public:
  explicit CallbackTryLock(Mutex& mutex) : m_mutex(mutex), m_held(mutex.TryLock()) {}
  ~CallbackTryLock() {
    if (m_held) {
      m_mutex.Unlock();
    }
  }
  CallbackTryLock(const CallbackTryLock&) = delete;
  CallbackTryLock& operator=(const CallbackTryLock&) = delete;
  bool held() const { return m_held; }

private:
  Mutex& m_mutex;
  const bool m_held;
};

// The connection whose root reader's parse() this thread is running, and the
// socket generation that parse reads from (see ParseScope).
thread_local const TcpConnect* t_parsing = nullptr;
thread_local std::uint64_t t_parseGeneration = 0;

// Marks the calling thread as parsing for `connection` on the socket of
// `generation`, for the length of one parse().
class ParseScope {
public:
  ParseScope(const TcpConnect* connection, std::uint64_t generation)
      : m_connection(t_parsing), m_generation(t_parseGeneration) {
    t_parsing = connection;
    t_parseGeneration = generation;
  }
  ~ParseScope() {
    t_parsing = m_connection;
    t_parseGeneration = m_generation;
  }
  ParseScope(const ParseScope&) = delete;
  ParseScope& operator=(const ParseScope&) = delete;

private:
  const TcpConnect* m_connection;
  std::uint64_t m_generation;
};

// The byte source ByteSourceHook::create() hands to the connection it
// constructs on this thread.
thread_local ByteSource* t_nextSource = nullptr;

bool isInProgress(int status) {
  return APR_STATUS_IS_EINPROGRESS(status) || status == AprSocket::SYSTEM_EINPROGRESS;
}

std::uint64_t packEnd(TcpConnect::EndCause cause, int error) {
  return (static_cast<std::uint64_t>(cause) << 32) | static_cast<std::uint32_t>(error);
}

// The socket's pending error (SO_ERROR; reading it clears it), 0 when it has
// none or it cannot be read. Under the socket lock.
int pendingError(AprTcpSocket* socket) {
  apr_os_sock_t descriptor = -1;
  if (socket == nullptr || socket->guts() == nullptr ||
      apr_os_sock_get(&descriptor, socket->guts()) != APR_SUCCESS) {
    return 0;
  }
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : 0;
}

} // namespace

TcpConnect::TcpConnect(BaseProtocol* protocol, StreamReader* reader, const char* name)
    : Task(name), m_protocol(protocol) {
  theTaskMgr();
  TaskMgr::increase_reference_count();
  m_source = t_nextSource;
  t_nextSource = nullptr;
  renew();
  m_reader = reader;
  if (m_reader != nullptr) {
    StreamReader::Message message{this, 0, StreamReader::MSG_ATTACH,
                                  StreamReader::ATTACH_CONNECTION};
    m_reader->notify(&message);
  }
  m_needRWTimeout = protocol != nullptr && protocol->GetIsNeedRWTimeOut();
  setTimeoutDeadline(silenceDeadline(m_needRWTimeout, 0, getFixedTimeoutTime()));
}

TcpConnect::~TcpConnect() {
  disconnect();
  MutexLock guard(m_socketLock);
  dropTlsLocked(false);
  delete[] m_ahead;
  m_ahead = nullptr;
  delete m_socket;
  m_socket = nullptr;
}

// ---- Caller operations -------------------------------------------------------

void TcpConnect::connect(const char* host, unsigned int port, bool autoReconnect,
                         int schedulerIndex) {
  m_autoReconnect.store(autoReconnect, std::memory_order_release);
  if (state() != STATE_IDLE) {
    return;
  }
  setHost(host, static_cast<unsigned short>(port & 0xffff));
  int index = schedulerIndex;
  if (index == -1) {
    index = getSchedulerIndex();
  }
  TaskScheduler* old = getScheduler();
  if (old != nullptr && TaskScheduler::current() != old) {
    // The old scheduler may be in a callback of this connection (a parse, a
    // time event): placed elsewhere now, the two threads would run it at
    // once. Wait until the old one has let go. On the old scheduler's own
    // thread (a connect from a callback) nothing else of it runs meanwhile.
    // The placement takes the connection out of everything the old
    // scheduler still held for it (a socket or timer that its last callback
    // registered after a renew()).
    MutexLock callbacks(m_callbackLock);
    theTaskMgr().request(this, index);
    return;
  }
  theTaskMgr().request(this, index);
}

void TcpConnect::disconnect() {
  if (state() == STATE_DISCONNECTED) {
    return;
  }
  m_autoReconnect.store(false, std::memory_order_release);
  {
    MutexLock guard(m_protocolLock);
    if (m_protocol != nullptr && state() != STATE_DISCONNECTED) {
      const _state left = m_state.exchange(STATE_DISCONNECTED, std::memory_order_acq_rel);
      if (left == STATE_CONNECTING || left == STATE_CONNECTED || left == STATE_READABLE) {
        // An attempt under way ends here; an end already told stays.
        m_end.store(packEnd(EndCause::Disconnected, 0), std::memory_order_release);
      }
    }
  }
  if (placed()) {
    unregisterNetworkEvent();
    disarmTimer();
    UnregisterTimeoutEvent();
  }
  MutexLock guard(m_socketLock);
  dropTlsLocked(true);
  m_aheadBegin = m_aheadEnd = 0;
  m_fullReceives = 0;
  if (m_socket != nullptr) {
    m_socket->disconnect();
  }
}

void TcpConnect::renew() {
  if (placed()) {
    unregisterNetworkEvent();
    disarmTimer();
    UnregisterTimeoutEvent();
  }
  // A sign of life of the old socket must not count for the new one.
  m_lastSignal.store(0, std::memory_order_release);
  m_state.store(STATE_IDLE, std::memory_order_release);
  replaceSocket();
}

void TcpConnect::replaceSocket() {
  MutexLock guard(m_socketLock);
  dropTlsLocked(true);
  // What the old socket read ahead is no part of the next stream.
  m_aheadBegin = m_aheadEnd = 0;
  m_fullReceives = 0;
  delete m_socket;
  m_socket = nullptr;
  const std::uint64_t generation = m_socketGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (t_parsing == this) {
    // Replaced by the parse itself (its own move to 15 or 16, or a renew()
    // from the notification): the parse goes on knowing it.
    t_parseGeneration = generation;
  }
  if (m_source != nullptr) {
    // Fed from memory: the source starts a new stream, no socket is made.
    m_source->renewed();
    return;
  }
  makeSocketLocked();
}

void TcpConnect::makeSocketLocked() {
  m_socket = new AprTcpSocket();
  m_socket->setOption(APR_SO_NONBLOCK, 1);
  m_socket->setTimeOut(0);
}

TcpConnect* ByteSourceHook::create(BaseProtocol* protocol, StreamReader* reader, const char* name,
                                   ByteSource* source) {
  t_nextSource = source;
  TcpConnect* connection = new TcpConnect(protocol, reader, name);
  t_nextSource = nullptr;
  return connection;
}

void ByteSourceHook::attach(TcpConnect& connection, ByteSource* source) {
  MutexLock guard(connection.m_socketLock);
  connection.m_source = source;
  if (source == nullptr && connection.m_socket == nullptr) {
    connection.makeSocketLocked();
  }
}

// The clean-up after 14, 15 and 16: renew, but only while the state is still
// the one this clean-up is for. A disconnect() meanwhile (from the
// notification itself or another thread) keeps 19, and a renew() meanwhile
// has already done the work (and the caller may be connecting again).
bool TcpConnect::renewFrom(_state expected) {
  _state current = expected;
  if (!m_state.compare_exchange_strong(current, STATE_IDLE, std::memory_order_acq_rel)) {
    return false;
  }
  dropRegistrations();
  m_lastSignal.store(0, std::memory_order_release);
  replaceSocket();
  return true;
}

// Whether the state is still `expected`, read under the protocol lock: a
// registration made before this look is seen by a disconnect() that stored 19
// after it, and a disconnect() that stored 19 before it is seen here.
bool TcpConnect::stillIn(_state expected) {
  MutexLock guard(m_protocolLock);
  return state() == expected;
}

void TcpConnect::dropRegistrations() {
  if (placed()) {
    unregisterNetworkEvent();
    disarmTimer();
    UnregisterTimeoutEvent();
  }
}

// On a scheduler thread that no longer owns the connection (connect placed it
// on another scheduler): whatever that scheduler still had for it is stale.
bool TcpConnect::leftBehind() {
  TaskScheduler* running = TaskScheduler::current();
  return running != nullptr && running != getScheduler();
}

void TcpConnect::destroy() {
  {
    MutexLock guard(m_protocolLock);
    m_protocol = nullptr;
  }
  m_autoReconnect.store(false, std::memory_order_release);
  if (placed()) {
    theTaskMgr().destroyTask(this);
  } else {
    // Never placed: no scheduler knows it, so no callback can be running and
    // nobody else would ever delete it.
    delete this;
  }
  TaskMgr::decrease_reference_count();
  TaskMgr::destroy();
}

std::string TcpConnect::getHostText() {
  MutexLock guard(m_socketLock);
  return m_host;
}

int TcpConnect::getSchedulerIndex() {
  TaskScheduler* scheduler = getScheduler();
  return scheduler != nullptr ? static_cast<int>(scheduler->getIndex()) : -1;
}

bool TcpConnect::inStaleParse() const {
  return t_parsing == this &&
         t_parseGeneration != m_socketGeneration.load(std::memory_order_acquire);
}

int TcpConnect::SocketRecv(char* buffer, size_t* length) {
  MutexLock guard(m_socketLock);
  if (m_socket == nullptr && m_source == nullptr) {
    *length = 0;
    return APR_EINVALSOCK;
  }
  if (inStaleParse()) {
    // The parse began on a socket that another thread's renew() has
    // replaced since: the fresh socket's bytes, or its failure to receive
    // before it is connected, are no part of that parse's stream.
    *length = 0;
    return APR_EAGAIN;
  }
  int status = APR_SUCCESS;
  if (m_source != nullptr) {
    status = m_source->recv(buffer, length);
  } else if (m_tlsLayer != nullptr) {
    status = m_tlsLayer->recv(buffer, length);
    if (status != APR_SUCCESS && m_tlsLayer->failure().kind == TlsFailureKind::Cut) {
      m_tlsFailure = m_tlsLayer->failure();
    }
  } else {
    status = receivePlainLocked(buffer, length);
  }
  // How the stream ended, for the reader's verdict that follows (getEnd()).
  if (status == APR_EOF || (status == APR_SUCCESS && *length == 0)) {
    m_receiveEnd.store(packEnd(EndCause::PeerClosed, 0), std::memory_order_release);
  } else if (status != APR_SUCCESS && !APR_STATUS_IS_EAGAIN(status)) {
    m_receiveEnd.store(packEnd(EndCause::ReceiveError, status), std::memory_order_release);
  }
  return status;
}

int TcpConnect::receivePlainLocked(char* buffer, size_t* length) {
  if (m_aheadBegin < m_aheadEnd) {
    const std::size_t count = std::min(*length, m_aheadEnd - m_aheadBegin);
    std::memcpy(buffer, m_ahead + m_aheadBegin, count);
    m_aheadBegin += count;
    m_aheadTaken += count;
    *length = count;
    return APR_SUCCESS;
  }
  const std::size_t room = *length;
  apr_socket_t* socket = m_socket->guts();
  apr_os_sock_t descriptor = -1;
  bool ahead = room > 0 && room < kReadAhead && m_fullReceives >= kFullBeforeReadAhead &&
               socket != nullptr && apr_os_sock_get(&descriptor, socket) == APR_SUCCESS &&
               descriptor >= 0;
  if (ahead && m_ahead == nullptr) {
    m_ahead = new (std::nothrow) char[kReadAhead];
    ahead = m_ahead != nullptr;
  }
  if (!ahead) {
    const int status = m_socket->recv(buffer, length);
    const bool full = status == APR_SUCCESS && room > 0 && *length == room;
    m_fullReceives = full ? std::min(m_fullReceives + 1, kFullBeforeReadAhead) : 0;
    return status;
  }
  // As apr_socket_recv: end of stream is APR_EOF, a would-block waits only
  // on a socket with a time-out.
  *length = 0;
  iovec parts[2] = {{buffer, room}, {m_ahead, kReadAhead}};
  for (;;) {
    const ssize_t got = ::readv(descriptor, parts, 2);
    if (got > 0) {
      const std::size_t total = static_cast<std::size_t>(got);
      *length = std::min(total, room);
      m_aheadBegin = 0;
      m_aheadEnd = total - *length;
      if (total < room) {
        m_fullReceives = 0;
      }
      return APR_SUCCESS;
    }
    m_fullReceives = 0;
    if (got == 0) {
      return APR_EOF;
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    apr_interval_time_t timeout = 0;
    apr_socket_timeout_get(socket, &timeout);
    if ((error == EAGAIN || error == EWOULDBLOCK) && timeout > 0) {
      const apr_status_t status = apr_wait_for_io_or_timeout(nullptr, socket, 1);
      if (status != APR_SUCCESS) {
        return status;
      }
      continue;
    }
    return APR_FROM_OS_ERROR(error);
  }
}

int TcpConnect::SocketSend(const char* buffer, size_t* length) {
  MutexLock guard(m_socketLock);
  if (m_source != nullptr) {
    return m_source->send(buffer, length);
  }
  if (m_socket == nullptr) {
    *length = 0;
    return APR_EINVALSOCK;
  }
  if (m_tlsLayer != nullptr) {
    return m_tlsLayer->send(buffer, length);
  }
  return m_socket->send(buffer, length);
}

void TcpConnect::setTls(const TlsOptions& options) {
  MutexLock guard(m_socketLock);
  m_tlsOptions = options;
  m_tlsEnabled.store(options.enabled, std::memory_order_release);
}

TlsFailure TcpConnect::getTlsFailure() {
  MutexLock guard(m_socketLock);
  return m_tlsFailure;
}

void TcpConnect::dropTlsLocked(bool notifyPeer) {
  m_handshaking.store(false, std::memory_order_release);
  if (m_tlsLayer == nullptr) {
    return;
  }
  if (notifyPeer) {
    m_tlsLayer->close();
  }
  delete m_tlsLayer;
  m_tlsLayer = nullptr;
}

void TcpConnect::setConnectTimeout(std::int64_t timeout) {
  m_connectTimeout.store(std::max<std::int64_t>(timeout, 0), std::memory_order_release);
}

void TcpConnect::setReconnectDelay(std::int64_t delay) {
  m_reconnectDelay.store(std::max<std::int64_t>(delay, 0), std::memory_order_release);
}

// ---- State machine -----------------------------------------------------------

void TcpConnect::endAs(_state state, EndCause cause, int error) {
  m_pendingEnd.store(packEnd(cause, error), std::memory_order_release);
  changeState(state);
}

TcpConnect::End TcpConnect::getEnd() const {
  const std::uint64_t packed = m_end.load(std::memory_order_acquire);
  End end;
  end.cause = static_cast<EndCause>(packed >> 32);
  end.error = static_cast<int>(static_cast<std::uint32_t>(packed));
  return end;
}

const char* TcpConnect::endCauseName(EndCause cause) {
  switch (cause) {
  case EndCause::None:
    return "not ended";
  case EndCause::PeerClosed:
    return "peer closed";
  case EndCause::ReceiveError:
    return "receive error";
  case EndCause::SilenceTimeout:
    return "silence time-out";
  case EndCause::ConnectRefused:
    return "connect refused";
  case EndCause::ConnectFailed:
    return "connect failed";
  case EndCause::ConnectTimeout:
    return "connect time-out";
  case EndCause::TlsFailed:
    return "TLS failed";
  case EndCause::PollError:
    return "poll error";
  case EndCause::ReaderStopped:
    return "reader stopped";
  case EndCause::Disconnected:
    return "disconnected";
  }
  return "unknown";
}

void TcpConnect::changeState(_state newState) {
  // The end endAs() named for this change, taken whether or not it happens.
  const std::uint64_t named = m_pendingEnd.exchange(0, std::memory_order_acq_rel);
  if (inStaleParse()) {
    // A verdict on the stream that was replaced: the connection has moved on.
    return;
  }
  {
    // Set under the protocol lock so that it cannot overwrite a concurrent
    // disconnect() or follow a destroy().
    MutexLock guard(m_protocolLock);
    if (m_protocol == nullptr || state() == STATE_DISCONNECTED) {
      return;
    }
    m_state.store(newState, std::memory_order_release);
    if (newState == STATE_CLOSED || newState == STATE_FAILED) {
      // Not named: a reader's verdict, after the receive that ended the stream.
      const std::uint64_t received = m_receiveEnd.load(std::memory_order_acquire);
      m_end.store(named != 0      ? named
                  : received != 0 ? received
                                  : packEnd(EndCause::ReaderStopped, 0),
                  std::memory_order_release);
    } else if (named != 0) {
      m_end.store(named, std::memory_order_release);
    }
  }
  switch (newState) {
  case STATE_CONNECTED:
    disarmTimer();
    if (updateNetworkEvent(APR_POLLIN) != APR_SUCCESS) {
      // Not polled, the connection would never hear from its socket.
      endAs(STATE_FAILED, EndCause::PollError);
      return;
    }
    if (placed()) {
      setSilenceDeadline(*this, m_needRWTimeout, m_lastSignal, m_timeout, true);
    }
    if (m_needRWTimeout) {
      m_lastSignal.store(TaskScheduler::now(), std::memory_order_release);
    }
    // A disconnect() or renew() between the state change and the
    // registrations would leave a dead socket polled (every poll returning
    // at once): look again now that they are made.
    if (!stillIn(STATE_CONNECTED)) {
      dropRegistrations();
      return;
    }
    notify();
    break;
  case STATE_CONNECTING:
    unregisterNetworkEvent();
    if (registerNetworkEvent(APR_POLLOUT) != APR_SUCCESS) {
      endAs(STATE_FAILED, EndCause::PollError);
      return;
    }
    armTimer(getConnectTimeout());
    if (!stillIn(STATE_CONNECTING)) {
      dropRegistrations();
      return;
    }
    notify();
    break;
  case STATE_RECONNECT:
    notify();
    if (!renewFrom(STATE_RECONNECT)) {
      return;
    }
    if (m_autoReconnect.load(std::memory_order_acquire)) {
      if (TaskScheduler* scheduler = getScheduler()) {
        scheduler->requestTask(this);
      }
    }
    break;
  case STATE_CLOSED:
  case STATE_FAILED:
    notify();
    // After a disconnect() (allowed inside the notification) only the
    // caller's renew() brings 18.
    if (!renewFrom(newState)) {
      return;
    }
    if (m_autoReconnect.load(std::memory_order_acquire)) {
      // Only from the idle state renew left: a disconnect() meanwhile wins.
      _state idle = STATE_IDLE;
      if (m_state.compare_exchange_strong(idle, STATE_RECONNECT, std::memory_order_acq_rel)) {
        armTimer(getReconnectDelay());
        if (!stillIn(STATE_RECONNECT)) {
          disarmTimer();
        }
      }
    }
    break;
  default:
    break;
  }
}

void TcpConnect::notify() {
  MutexLock guard(m_protocolLock);
  if (m_protocol != nullptr) {
    m_protocol->notifyStateChanged();
  }
}

void TcpConnect::updateLastSignal() {
  if (m_needRWTimeout) {
    m_lastSignal.store(TaskScheduler::now(), std::memory_order_release);
  }
}

bool TcpConnect::IsTimeout() const {
  if (!m_needRWTimeout) {
    return false;
  }
  const std::int64_t last = m_lastSignal.load(std::memory_order_acquire);
  return last != 0 && TaskScheduler::now() - last > getFixedTimeoutTime();
}

void TcpConnect::setFixedTimeoutTime(std::int64_t timeout) {
  const bool registered = placed();
  if (registered) {
    UnregisterTimeoutEvent();
  }
  m_timeout.store(timeout, std::memory_order_release);
  if (registered) {
    setSilenceDeadline(*this, m_needRWTimeout, m_lastSignal, m_timeout, true);
  }
}

// ---- Timers ------------------------------------------------------------------

void TcpConnect::armTimer(std::int64_t delay) {
  if (!placed()) {
    return;
  }
  delay = std::max<std::int64_t>(delay, 0);
  // 0 means "no timer armed".
  m_timerDue.store(std::max<std::int64_t>(TaskScheduler::now() + delay, 1),
                   std::memory_order_release);
  registerTimeEvent(std::min(delay, kTimerSlice));
}

void TcpConnect::disarmTimer() {
  m_timerDue.store(0, std::memory_order_release);
  if (placed()) {
    unregisterTimeEvent();
  }
}

// ---- Task callbacks ----------------------------------------------------------

bool TcpConnect::execute(const apr_pollfd_t* event) {
  MutexLock callbacks(m_callbackLock);
  if (leftBehind()) {
    return true;
  }
  // The socket a parse of this call reads from: the one the event was
  // polled for (or, for a requested start, the current one).
  std::uint64_t generation = m_socketGeneration.load(std::memory_order_acquire);
  if (event == nullptr) {
    if (state() == STATE_IDLE) {
      std::string host;
      unsigned short port = 0;
      int status = APR_EINVALSOCK;
      {
        MutexLock guard(m_socketLock);
        host = m_host;
        port = getPort();
        m_tlsFailure = TlsFailure();
        m_end.store(0, std::memory_order_release);
        m_receiveEnd.store(0, std::memory_order_release);
      }
      log_msgx("Scheduler[%d] Connecting to %s:%u\n", getSchedulerIndex(), host.c_str(),
               static_cast<unsigned int>(port));
      resetReader();
      {
        MutexLock guard(m_socketLock);
        if (m_socket != nullptr) {
          status = m_socket->connect(host.c_str(), port);
        }
      }
      if (status == APR_SUCCESS && !usesTls()) {
        changeState(STATE_CONNECTED);
      } else if (status == APR_SUCCESS || isInProgress(status)) {
        // With TLS the handshake starts once the socket is polled writable.
        changeState(STATE_CONNECTING);
      } else {
        endAs(STATE_FAILED,
              APR_STATUS_IS_ECONNREFUSED(status) ? EndCause::ConnectRefused
                                                 : EndCause::ConnectFailed,
              status);
      }
    } else if (m_heldRerun.exchange(false, std::memory_order_acq_rel)) {
      // Bytes held above the socket after the last parse (OpenSSL's or the
      // read-ahead): parsed as if polled.
      MutexLock guard(m_protocolLock);
      _state polled = state();
      if (m_protocol != nullptr && (polled == STATE_CONNECTED || polled == STATE_READABLE)) {
        m_state.compare_exchange_strong(polled, STATE_READABLE, std::memory_order_acq_rel);
      }
    }
  } else {
    const _state current = state();
    bool stale =
        current != STATE_CONNECTED && current != STATE_CONNECTING && current != STATE_READABLE;
    if (!stale) {
      // A result polled for a socket that renew() has replaced meanwhile.
      MutexLock guard(m_socketLock);
      stale = m_socket == nullptr || event->desc.s != m_socket->guts();
      generation = m_socketGeneration.load(std::memory_order_acquire);
    }
    if (stale) {
      if (current != STATE_CONNECTED && current != STATE_CONNECTING && current != STATE_READABLE) {
        // Nothing is polled in this state (19 after a disconnect() that
        // raced a registration): left registered, the socket would make
        // every poll of this scheduler return at once.
        unregisterNetworkEvent();
      }
      return true;
    }
    const apr_int16_t fired = event->rtnevents;
    if (current == STATE_CONNECTING && m_handshaking.load(std::memory_order_acquire)) {
      // Whatever the poll said (an error or a hang-up too), OpenSSL finds
      // out on its next step and says why.
      handshakeStep();
    } else if (fired & APR_POLLERR) {
      int error = 0;
      {
        MutexLock guard(m_socketLock);
        error = pendingError(m_socket);
      }
      // The socket's error is what a receive would meet (a reset): named so
      // whichever saw it first. While connecting: refused, or failed.
      const bool connecting = current == STATE_CONNECTING && error != ECONNRESET;
      endAs(STATE_CLOSED,
            connecting
                ? (error == ECONNREFUSED ? EndCause::ConnectRefused : EndCause::ConnectFailed)
            : error != 0 ? EndCause::ReceiveError
                         : EndCause::PollError,
            error);
    } else if (fired & APR_POLLOUT) {
      connected();
    } else if (fired & (APR_POLLIN | APR_POLLHUP)) {
      MutexLock guard(m_protocolLock);
      // Only from a state that polls, and only for the socket polled: a
      // renew() since the look above has left 18 (or is about to replace
      // the socket), which must stay for the caller's next connect().
      _state polled = state();
      if (m_protocol != nullptr &&
          (polled == STATE_CONNECTED || polled == STATE_CONNECTING || polled == STATE_READABLE) &&
          generation == m_socketGeneration.load(std::memory_order_acquire)) {
        m_state.compare_exchange_strong(polled, STATE_READABLE, std::memory_order_acq_rel);
      }
    } else {
      endAs(STATE_FAILED, EndCause::PollError);
    }
  }
  if (state() == STATE_READABLE && m_reader != nullptr) {
    {
      ParseScope parsing(this, generation);
      m_reader->parse();
    }
    drainHeld(generation);
  }
  const _state now = state();
  return now == STATE_CONNECTED || now == STATE_CONNECTING || now == STATE_READABLE;
}

void TcpConnect::connected() {
  bool tls = false;
  bool started = false;
  bool insecure = false;
  std::string host;
  unsigned short port = 0;
  {
    MutexLock guard(m_socketLock);
    apr_os_sock_t descriptor = -1;
    if (m_tlsOptions.enabled && m_socket != nullptr && m_socket->guts() != nullptr &&
        apr_os_sock_get(&descriptor, m_socket->guts()) == APR_SUCCESS) {
      tls = true;
      dropTlsLocked(false);
      m_tlsLayer = new TlsLayer(m_tlsOptions);
      started = m_tlsLayer->start(descriptor, m_host, getPort());
      if (!started) {
        m_tlsFailure = m_tlsLayer->failure();
        dropTlsLocked(false);
      }
      insecure = m_tlsOptions.insecure;
      host = m_host;
      port = getPort();
    } else if (m_tlsOptions.enabled) {
      m_tlsFailure.kind = TlsFailureKind::Setup;
      m_tlsFailure.text = "no socket to start TLS on";
      tls = true;
    }
  }
  if (!tls) {
    changeState(STATE_CONNECTED);
    return;
  }
  if (!started) {
    endAs(STATE_FAILED, EndCause::TlsFailed);
    return;
  }
  if (insecure && !m_insecureWarned) {
    m_insecureWarned = true;
    log_warnx("TLS to %s:%u: the server's certificate is not checked (insecure)\n", host.c_str(),
              static_cast<unsigned int>(port));
  }
  m_handshaking.store(true, std::memory_order_release);
  handshakeStep();
}

void TcpConnect::handshakeStep() {
  TlsLayer::Step step = TlsLayer::Step::Failed;
  bool resumed = false;
  {
    MutexLock guard(m_socketLock);
    if (m_tlsLayer == nullptr || !m_handshaking.load(std::memory_order_acquire)) {
      return; // dropped meanwhile (a disconnect or renew)
    }
    step = m_tlsLayer->handshake();
    if (step == TlsLayer::Step::Failed) {
      m_tlsFailure = m_tlsLayer->failure();
    }
    resumed = m_tlsLayer->resumed();
  }
  switch (step) {
  case TlsLayer::Step::Done:
    m_handshaking.store(false, std::memory_order_release);
    m_tlsHandshakes.fetch_add(1, std::memory_order_acq_rel);
    if (resumed) {
      m_tlsResumptions.fetch_add(1, std::memory_order_acq_rel);
    }
    changeState(STATE_CONNECTED);
    if (state() == STATE_CONNECTED && bytesHeld(nullptr)) {
      // The server's first bytes came with the end of the handshake: OpenSSL
      // holds them, the poll will not tell.
      m_heldRerun.store(true, std::memory_order_release);
      if (TaskScheduler* scheduler = getScheduler()) {
        scheduler->requestTask(this);
      }
    }
    break;
  case TlsLayer::Step::WantRead:
  case TlsLayer::Step::WantWrite:
    if (updateNetworkEvent(step == TlsLayer::Step::WantRead ? APR_POLLIN : APR_POLLOUT) !=
        APR_SUCCESS) {
      m_handshaking.store(false, std::memory_order_release);
      endAs(STATE_FAILED, EndCause::PollError);
    }
    break;
  case TlsLayer::Step::Failed:
    m_handshaking.store(false, std::memory_order_release);
    endAs(STATE_FAILED, EndCause::TlsFailed);
    break;
  }
}

bool TcpConnect::bytesHeld(std::uint64_t* taken) {
  MutexLock guard(m_socketLock);
  if (m_tlsLayer == nullptr) {
    if (taken != nullptr) {
      *taken = m_aheadTaken;
    }
    return m_aheadBegin < m_aheadEnd;
  }
  if (taken != nullptr) {
    *taken = m_tlsLayer->received();
  }
  return m_tlsLayer->readable();
}

void TcpConnect::drainHeld(std::uint64_t generation) {
  auto current = [&] {
    return state() == STATE_READABLE &&
           generation == m_socketGeneration.load(std::memory_order_acquire);
  };
  for (int round = 0; round < kDrainRounds; ++round) {
    std::uint64_t before = 0;
    if (!current() || !bytesHeld(&before)) {
      return;
    }
    {
      ParseScope parsing(this, generation);
      m_reader->parse();
    }
    std::uint64_t after = 0;
    if (!current() || !bytesHeld(&after)) {
      return;
    }
    if (after == before) {
      break; // the reader took nothing: it gets the bytes on a later turn
    }
  }
  if (current() && bytesHeld(nullptr)) {
    m_heldRerun.store(true, std::memory_order_release);
    if (TaskScheduler* scheduler = getScheduler()) {
      scheduler->requestTask(this);
    }
  }
}

void TcpConnect::resetReader() {
  // Whatever ended the previous connection (a poll error, a time-out, the
  // caller's disconnect or renew) may have happened without the reader
  // seeing it. Here, on the scheduler thread that runs every parse, the old
  // socket is out of the poll set (renew took it out before the state became
  // idle) and the new one is not connected yet: the reader drops its
  // half-read state between the two streams.
  if (m_reader != nullptr) {
    StreamReader::Message message{nullptr, 0, StreamReader::MSG_ATTACH, StreamReader::ATTACH_RESET};
    m_reader->notify(&message);
  }
}

bool TcpConnect::notifyExpires() {
  CallbackTryLock callbacks(m_callbackLock);
  if (!callbacks.held()) {
    return true;
  }
  if (leftBehind()) {
    return true;
  }
  const std::int64_t due = m_timerDue.load(std::memory_order_acquire);
  if (due == 0) {
    // Disarmed while this pass was under way.
    unregisterTimeEvent();
    return true;
  }
  const std::int64_t now = TaskScheduler::now();
  if (now < due) {
    registerTimeEvent(std::min(due - now, kTimerSlice));
    return true;
  }
  disarmTimer();
  // Due while connecting: the connect time-out; else the reconnect delay.
  endAs(STATE_RECONNECT, state() == STATE_CONNECTING ? EndCause::ConnectTimeout : EndCause::None);
  return true;
}

void TcpConnect::notifyError() {
  MutexLock guard(m_socketLock);
  log_msgx("Network Error: socket %p's state(): %d\n", static_cast<void*>(m_socket),
           static_cast<int>(state()));
}

bool TcpConnect::CheckTimeoutEvent() {
  CallbackTryLock callbacks(m_callbackLock);
  if (leftBehind()) {
    // The scheduler it now lives on checks it by the deadline it has there.
    return false;
  }
  if (!callbacks.held()) {
    setTimeoutDeadline(TaskScheduler::now() + kTimeoutCheckRetry);
    return false;
  }
  if (!m_needRWTimeout) {
    return false;
  }
  const std::int64_t last = m_lastSignal.load(std::memory_order_acquire);
  if (last == 0 || TaskScheduler::now() - last <= getFixedTimeoutTime()) {
    // Signs of life meanwhile moved the deadline later.
    setSilenceDeadline(*this, true, m_lastSignal, m_timeout, false);
    return false;
  }
  m_lastSignal.store(0, std::memory_order_release);
  endAs(STATE_CLOSED, EndCause::SilenceTimeout);
  return true;
}

// ---- Socket-locked registrations -------------------------------------------------

void TcpConnect::setHost(const char* host, unsigned short port) {
  MutexLock guard(m_socketLock);
  m_host = host != nullptr ? host : "";
  m_port.store(port, std::memory_order_release);
}

apr_status_t TcpConnect::registerNetworkEvent(int events) {
  MutexLock guard(m_socketLock);
  if (m_socket == nullptr || m_socket->guts() == nullptr || !placed()) {
    return APR_EINVALSOCK;
  }
  return Task::registerNetworkEvent(m_socket->guts(), events);
}

void TcpConnect::unregisterNetworkEvent() {
  MutexLock guard(m_socketLock);
  if (m_socket != nullptr && placed()) {
    Task::unregisterNetworkEvent(m_socket->guts());
  }
}

apr_status_t TcpConnect::updateNetworkEvent(int events) {
  MutexLock guard(m_socketLock);
  if (m_socket == nullptr || m_socket->guts() == nullptr || !placed()) {
    return APR_EINVALSOCK;
  }
  return Task::updateNetworkEvent(m_socket->guts(), events);
}

} // namespace Tavrin
