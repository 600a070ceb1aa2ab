/*
 * Fetches a session key: requestSessionKey parses and resolves the URL, then tries each address
 * with a fresh KeySession. Its send posts an empty request to the authentication-keys cgi through
 * a ZoProtocolStreamWriter holding the user and password. An AnswerReader gathers the answer, up
 * to kLimit bytes, and calls answerDone, which turns it into a Failure or a key and ends run()
 * through finish.
 */
#include "tavrin/client/session_key.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "answer.h"
#include "common/log_detail.h"
#include "one_shot.h"
#include "request.h"
#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/stream_reader.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/protocol/zo_protocol_stream_writer.h"

namespace Tavrin {

namespace {

// The answer is small: kept whole, up to kLimit bytes.
constexpr std::size_t kLimit = 65536;

class KeySession : public client_detail::OneShot, public client_detail::AnswerReader::Sink {
public:
  explicit KeySession(ZoProtocolStreamWriter& writer)
      : OneShot("session-key", "before the answer was complete"), m_writer(writer) {}

  // The key of a 200 answer; read after run().
  const std::string& key() const { return m_key; }

  bool send(TcpConnect& connection) override {
    m_writer.attachConnection(&connection);
    m_writer.setMethod(StreamWriter::CGI_POST);
    m_writer.setCgi(ZoProtocolStreamWriter::AUTHENTICATION_KEYS_CGI);
    return m_writer.write("", 0, nullptr, 0) >= 0;
  }

  // Scheduler thread: judge what came.
  void answerDone(const client_detail::AnswerParser& parser, bool complete) override {
    Failure failure;
    std::string key;
    const client_detail::Answer& answer = parser.answer();
    // An answer cut off before any byte counts as the peer closing; one cut midway is malformed.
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
    // finish keeps only the first outcome, so m_key is set under its lock only when this call
    // decides it, and left empty on failure.
    finish(failure, [&] { m_key = failure ? std::string() : key; });
  }

  // The string value of "session_key" in a flat JSON object.
  static bool keyOf(const std::string& body, std::string& key) {
    const std::string name = "\"session_key\"";
    std::size_t at = body.find(name);
    if (at == std::string::npos) {
      return false;
    }
    // Whitespace may surround the colon: {"session_key" : "abc"} yields abc.
    at = body.find_first_not_of(" \t\r\n", at + name.size());
    if (at == std::string::npos || body[at] != ':') {
      return false;
    }
    at = body.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string::npos || body[at] != '"') {
      return false;
    }
    const std::size_t end = body.find('"', at + 1);
    // An empty string value counts as no key.
    if (end == std::string::npos || end == at + 1) {
      return false;
    }
    key = body.substr(at + 1, end - at - 1);
    // Escapes are not decoded, so a value holding a backslash is refused rather than returned
    // half-read.
    return key.find('\\') == std::string::npos;
  }

  ZoProtocolStreamWriter& m_writer;
  std::string m_key; // set with the outcome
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
    // A writer and a session per address, since run() works once per object; the writer is
    // declared first, so it outlives the session that refers to it.
    ZoProtocolStreamWriter writer(user.c_str(), password.c_str());
    writer.setAddressInfo(url.host.c_str(), url.port);
    KeySession session(writer);
    client_detail::AnswerReader reader(&session, &session, kLimit);
    client_detail::OneShot::Target target;
    target.address = address;
    target.port = url.port;
    target.authority = url.authority();
    target.tls = tlsSettings;
    target.connectTimeout = timeout;
    // The writer is attached to the connection run() makes once it is up.
    result = SessionKeyResult();
    // Each attempt gets its own deadline of now plus timeout, so with three addresses the call can
    // take up to three timeouts.
    result.failure = session.run(reader, target, std::chrono::steady_clock::now() + timeout,
                                 "no complete answer");
    result.sessionKey = result.failure ? std::string() : session.key();
    // Only Refused moves on to the next address; success or any other failure ends the loop, and
    // result holds the last attempt.
    if (result.failure.reason != FailureReason::Refused) {
      break;
    }
  }
  return result;
}

} // namespace Tavrin
