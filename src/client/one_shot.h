// One request on one connection, waited for: what the client layer's
// one-shot requests (the transaction query, the session-key request, the
// keep-alive channel) share. The connection is made, the request sent once
// it is up, its end turned into a failure by the one map below, and the
// caller's wait ends on the first outcome.
#ifndef TAVRIN_SRC_CLIENT_ONE_SHOT_H
#define TAVRIN_SRC_CLIENT_ONE_SHOT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "tavrin/client/failure.h"
#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/protocol/tls_options.h"

namespace Tavrin {

class StreamReader;

namespace client_detail {

// What the end of a connection that was not answered yet means, told in
// `state` (STATE_CLOSED, STATE_FAILED, or STATE_RECONNECT after the connect
// time-out): ConnectTimeout, the TLS failure, Refused (it never connected),
// else ClosedByPeer with `closedDetail` and what the connection says of the
// end (a receive error's cause, a TLS cut). `authority` names the server.
Failure connectionEnd(TcpConnect& connection, int state, bool connected,
                      const std::string& authority, const std::string& closedDetail);

// A few words on an end the connection reports, for a failure's detail:
// "receive error (Connection reset by peer)", "poll error (...)"; empty for
// ends that say nothing more than the failure does (a close, a time-out).
std::string endDetail(const TcpConnect::End& end);

class OneShot : public BaseProtocol {
public:
  using Clock = std::chrono::steady_clock;

  struct Target {
    std::string address; // numeric, as looked up
    unsigned int port = 0;
    std::string authority; // the server as the caller named it, for failures
    TlsOptions tls;
    std::chrono::milliseconds connectTimeout{0};
  };

  // `name` names the connection in the log (a literal); `closedDetail` is
  // the detail of a close that came before the outcome.
  OneShot(const char* name, std::string closedDetail);
  ~OneShot() override;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Once per object: connects to `target` with `reader` as the root reader
  // and waits for the outcome until `deadline`, when it is Timeout with
  // `timeoutDetail`. With `poll`, calls it every 100 ms meanwhile (it may
  // finish()). The connection is stopped and destroyed before this returns:
  // no callback runs after it. Any thread but a scheduler thread.
  Failure run(StreamReader& reader, const Target& target, Clock::time_point deadline,
              const std::string& timeoutDetail, const std::function<void()>& poll = nullptr);

  // Any thread: the outcome (None: success); only the first call counts and
  // runs `also`, under the lock, with it. True for that first call.
  bool finish(const Failure& failure, const std::function<void()>& also = nullptr);
  // Any thread: runs `call` under the lock unless the outcome is in; false
  // when it is.
  bool unlessFinished(const std::function<void()>& call);
  // Any thread: whether the outcome is in.
  bool finished();

  // Scheduler thread.
  void notifyStateChanged() final;
  void notifyReadEvent(StreamReader* reader, int event, void* data) override;

protected:
  // Scheduler thread: the request, once connected; false when it could not
  // be sent (the outcome is then SendFailed).
  virtual bool send(TcpConnect& connection) = 0;
  // The connection while run() runs (null before and after).
  TcpConnect* connection() const { return m_connection.load(); }

private:
  const char* m_name;
  const std::string m_closedDetail;
  std::string m_authority; // set by run() before the connection
  std::atomic<TcpConnect*> m_connection{nullptr};
  bool m_connected = false; // scheduler thread

  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_done = false; // m_mutex
  Failure m_failure;   // m_mutex
};

} // namespace client_detail
} // namespace Tavrin

#endif
