#include "tavrin/client/session_key.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "answer.h"
#include "common/log_detail.h"
#include "request.h"
#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/stream_reader.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/protocol/zo_protocol_stream_writer.h"

namespace Tavrin {

namespace {

// The answer is small: kept whole, up to kLimit bytes.
constexpr std::size_t kLimit = 65536;

class KeySession : public BaseProtocol, public client_detail::AnswerReader::Sink {
public:
  KeySession(const Url& url, ZoProtocolStreamWriter& writer) : m_url(url), m_writer(writer) {}

  void notifyStateChanged() override {
    const int state = m_connection->state();
    if (state == TcpConnect::STATE_CONNECTED) {
      m_connected = true;
      m_writer.setMethod(StreamWriter::CGI_POST);
      m_writer.setCgi(ZoProtocolStreamWriter::AUTHENTICATION_KEYS_CGI);
      if (m_writer.write("", 0, nullptr, 0) < 0) {
        Failure failure;
        failure.reason = FailureReason::SendFailed;
        done(failure);
      }
    } else if (state == TcpConnect::STATE_CLOSED || state == TcpConnect::STATE_FAILED) {
      const Failure tls = client_detail::tlsFailure(m_connection->getTlsFailure());
      if (tls) {
        done(tls);
        return;
      }
      Failure failure;
      failure.reason = m_connected ? FailureReason::ClosedByPeer : FailureReason::Refused;
      failure.detail = m_connected ? "before the answer was complete" : m_url.authority();
      done(failure);
    } else if (state == TcpConnect::STATE_RECONNECT) {
      Failure failure;
      failure.reason = FailureReason::ConnectTimeout;
      failure.detail = m_url.authority();
      done(failure);
    }
  }

  void notifyReadEvent(StreamReader*, int, void*) override {}

  // Scheduler thread: judge what came.
  void answerDone(const client_detail::AnswerParser& parser, bool complete) override {
    Failure failure;
    std::string key;
    const client_detail::Answer& answer = parser.answer();
    if (!complete) {
      failure.reason =
          parser.received() == 0 ? FailureReason::ClosedByPeer : FailureReason::MalformedStream;
      failure.detail = parser.error();
    } else if (answer.status != 200) {
      failure.reason = FailureReason::HttpStatus;
      failure.httpStatus = answer.status;
    } else if (!keyOf(answer.body, key)) {
      failure.reason = FailureReason::MalformedStream;
      failure.detail = "no session_key in the answer";
    }
    done(failure, key);
  }

  // The string value of "session_key" in a flat JSON object.
  static bool keyOf(const std::string& body, std::string& key) {
    const std::string name = "\"session_key\"";
    std::size_t at = body.find(name);
    if (at == std::string::npos) {
      return false;
    }
    at = body.find_first_not_of(" \t\r\n", at + name.size());
    if (at == std::string::npos || body[at] != ':') {
      return false;
    }
    at = body.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string::npos || body[at] != '"') {
      return false;
    }
    const std::size_t end = body.find('"', at + 1);
    if (end == std::string::npos || end == at + 1) {
      return false;
    }
    key = body.substr(at + 1, end - at - 1);
    return key.find('\\') == std::string::npos;
  }

  void done(const Failure& failure, const std::string& key = std::string()) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_done) {
      return;
    }
    m_done = true;
    m_result.failure = failure;
    m_result.sessionKey = failure ? std::string() : key;
    m_changed.notify_all();
  }

  SessionKeyResult wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [&] { return m_done; })) {
      m_done = true;
      m_result.failure.reason = FailureReason::Timeout;
      m_result.failure.detail = "no complete answer";
    }
    return m_result;
  }

  const Url& m_url;
  ZoProtocolStreamWriter& m_writer;
  TcpConnect* m_connection = nullptr; // set before connect()
  bool m_connected = false;           // scheduler thread

  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_done = false;
  SessionKeyResult m_result;
};

} // namespace

SessionKeyResult requestSessionKey(const std::string& text, const std::string& user,
                                   const std::string& password, std::chrono::milliseconds timeout,
                                   const QueryOptions& tls) {
  log_detail::quietByDefault();
  SessionKeyResult result;
  Url url;
  std::vector<std::string> addresses;
  result.failure = client_detail::parse(text, url);
  const TlsOptions tlsSettings =
      client_detail::tlsOptions(url, tls.caFile, tls.pinSha256, tls.insecure);
  if (!result.failure) {
    result.failure = client_detail::checkTls(tlsSettings);
  }
  if (!result.failure) {
    result.failure = client_detail::resolve(url.host, addresses);
  }
  if (result.failure) {
    return result;
  }
  // The name's addresses in turn, while they refuse.
  for (const std::string& address : addresses) {
    ZoProtocolStreamWriter writer(user.c_str(), password.c_str());
    writer.setAddressInfo(url.host.c_str(), url.port);
    KeySession session(url, writer);
    client_detail::AnswerReader reader(&session, &session, kLimit);
    TcpConnect* connection = new TcpConnect(&session, &reader, "session-key");
    session.m_connection = connection;
    connection->setConnectTimeout(static_cast<std::int64_t>(timeout.count()) * 1000);
    connection->setTls(tlsSettings);
    writer.attachConnection(connection);
    connection->connect(address.c_str(), url.port, false, -1);
    result = session.wait(timeout);
    connection->disconnect();
    connection->destroy(); // no callback after this
    if (result.failure.reason != FailureReason::Refused) {
      break;
    }
  }
  return result;
}

} // namespace Tavrin
