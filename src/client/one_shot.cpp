/*
 * Runs one connection attempt to its end and turns how it ended into a Failure. run() creates the
 * TcpConnect, starts connecting, then blocks on a condition variable until finish() marks the
 * attempt done or the deadline passes; with a poll given it wakes every 100 ms to call it.
 * Connection callbacks drive the attempt: once connected the subclass's send() writes the request,
 * and a closed, failed or reconnect state becomes a Failure through connectionEnd(). finish()
 * keeps only the first outcome, so any later one, run()'s own timeout included, is dropped.
 */
#include "one_shot.h"

#include <apr_errno.h>

#include "request.h"

namespace Tavrin {
namespace client_detail {

namespace {

std::string statusText(int status) {
  // The buffer starts empty and apr_strerror fills it with the text of the APR status, cut to its
  // size.
  char text[160] = "";
  apr_strerror(status, text, sizeof text);
  return text;
}

} // namespace

std::string endDetail(const TcpConnect::End& end) {
  // Only receive and poll errors add a detail: the cause's name, plus the APR text when an error
  // code was kept.
  switch (end.cause) {
  case TcpConnect::EndCause::ReceiveError:
  case TcpConnect::EndCause::PollError:
    return std::string(TcpConnect::endCauseName(end.cause)) +
           (end.error != 0 ? " (" + statusText(end.error) + ")" : std::string());
  default:
    return std::string();
  }
}

Failure connectionEnd(TcpConnect& connection, int state, bool connected,
                      const std::string& authority, const std::string& closedDetail) {
  Failure failure;
  const TcpConnect::End end = connection.getEnd();
  // The order sets priority: a timeout first, then a TLS failure, then a refusal; only a
  // connection that was up and then ended counts as closed by the peer.
  if (state == TcpConnect::STATE_RECONNECT || end.cause == TcpConnect::EndCause::ConnectTimeout) {
    failure.reason = FailureReason::ConnectTimeout;
    failure.detail = authority;
    return failure;
  }
  const Failure tls = tlsFailure(connection.getTlsFailure());
  // A TLS failure that is only a peer close falls through, so its detail is appended to the
  // closed-by-peer failure below.
  if (tls && tls.reason != FailureReason::ClosedByPeer) {
    return tls; // the handshake failed or the certificate was refused
  }
  // An attempt that never connected counts as refused whatever the end cause was.
  if (!connected || end.cause == TcpConnect::EndCause::ConnectRefused ||
      end.cause == TcpConnect::EndCause::ConnectFailed) {
    failure.reason = FailureReason::Refused;
    failure.detail = authority;
    return failure;
  }
  failure.reason = FailureReason::ClosedByPeer;
  failure.detail = closedDetail;
  // A TLS cut (no close_notify) or a receive error says more.
  const std::string more = tls ? tls.detail : endDetail(end);
  if (!more.empty()) {
    // closedDetail "a" with more "b" gives "a: b"; an empty closedDetail gives just "b".
    failure.detail += (failure.detail.empty() ? "" : ": ") + more;
  }
  return failure;
}

OneShot::OneShot(const char* name, std::string closedDetail)
    : m_name(name), m_closedDetail(std::move(closedDetail)) {}

OneShot::~OneShot() = default;

Failure OneShot::run(StreamReader& reader, const Target& target, Clock::time_point deadline,
                     const std::string& timeoutDetail, const std::function<void()>& poll) {
  m_authority = target.authority;
  TcpConnect* connection = new TcpConnect(this, &reader, m_name);
  connection->setConnectTimeout(static_cast<std::int64_t>(target.connectTimeout.count()) * 1000);
  connection->setTls(target.tls);
  // The scheduler thread's notifyStateChanged reads this pointer; clearing it after destroy()
  // makes late calls return early.
  m_connection.store(connection);
  connection->connect(target.address.c_str(), target.port, false, -1);
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_done) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        break;
      }
      Clock::time_point until = deadline;
      if (poll) {
        until = std::min(until, now + std::chrono::milliseconds(100));
      }
      m_changed.wait_until(lock, until);
      if (poll && !m_done) {
        // poll runs without the lock so that it can call finish(), which takes m_mutex itself.
        lock.unlock();
        poll();
        lock.lock();
      }
    }
  }
  Failure timeout;
  timeout.reason = FailureReason::Timeout;
  timeout.detail = timeoutDetail;
  // If an outcome was already recorded this timeout is ignored; otherwise the deadline passed and
  // the result is Timeout.
  finish(timeout);
  connection->disconnect();
  connection->destroy(); // no callback after this
  m_connection.store(nullptr);
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_failure;
}

bool OneShot::finish(const Failure& failure, const std::function<void()>& also) {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_done) {
      return false;
    }
    m_done = true;
    m_failure = failure;
    if (also) {
      // `also` runs under the same lock as the outcome, so whatever it stores is visible once
      // run() returns.
      also();
    }
  }
  m_changed.notify_all();
  return true;
}

bool OneShot::unlessFinished(const std::function<void()>& call) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_done) {
    return false;
  }
  call();
  return true;
}

bool OneShot::finished() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_done;
}

void OneShot::notifyStateChanged() {
  TcpConnect* connection = m_connection.load();
  if (connection == nullptr) {
    return;
  }
  const int state = connection->state();
  if (state == TcpConnect::STATE_CONNECTED) {
    m_connected = true;
    if (!send(*connection)) {
      Failure failure;
      failure.reason = FailureReason::SendFailed;
      finish(failure);
    }
  } else if (state == TcpConnect::STATE_CLOSED || state == TcpConnect::STATE_FAILED ||
             state == TcpConnect::STATE_RECONNECT) {
    finish(connectionEnd(*connection, state, m_connected, m_authority, m_closedDetail));
  }
}

void OneShot::notifyReadEvent(StreamReader*, int, void*) {}

} // namespace client_detail
} // namespace Tavrin
