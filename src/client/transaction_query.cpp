#include "tavrin/client/transaction_query.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <apr_xml.h>

#include "answer.h"
#include "common/log_detail.h"
#include "one_shot.h"
#include "request.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/readers/xml_reader.h"

namespace Tavrin {

namespace {

// The longest answer read: a transaction list is text, and a day of a busy
// recorder's transactions stays well below this.
constexpr std::size_t kLongestAnswer = 256u << 20;

// The query's protocol object: reads the answer whole, hands a 200 answer's
// body to the XML reader, collects the items and ends the wait on the first
// outcome.
class QuerySession : public client_detail::OneShot, public client_detail::AnswerReader::Sink {
public:
  QuerySession(client_detail::Requester& requester, const QueryOptions& options)
      : OneShot("query", "before the answer was complete"), m_requester(requester),
        m_options(options), m_xml(this) {}

  // The answer was a 401 whose challenge is to be answered on a new connection.
  bool retry() const { return m_retry; }
  // The Location of a redirect answer to a GET ("" when none came).
  const std::string& location() const { return m_location; }
  // After run(): the items of a list read whole, the answer's status.
  std::vector<FrameDescriptor>& items() { return m_items; }
  int httpStatus() const { return m_status; }

  static bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  }

  // Scheduler thread.
  bool send(TcpConnect& connection) override {
    return m_requester.send(&connection, m_options.body, m_options.contentType);
  }

  // Scheduler thread: a 200 answer that is no XML document (an HTML page, a
  // frame stream that never ends) is named as soon as its head is read.
  bool headDone(const client_detail::Answer& answer) override {
    if (answer.status != 200 || answer.contentType.empty() ||
        lower(answer.contentType).find("xml") != std::string::npos) {
      return true;
    }
    setStatus(answer.status);
    fail(FailureReason::MalformedStream, "not a transaction list (Content-Type: " +
                                             client_detail::printable(answer.contentType) + ")");
    return false;
  }

  static std::string lower(std::string text) {
    for (char& c : text) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
  }

  // Scheduler thread: the answer is whole (or cannot be).
  void answerDone(const client_detail::AnswerParser& parser, bool complete) override {
    const client_detail::Answer& answer = parser.answer();
    if (!complete) {
      const bool nothing = parser.received() == 0;
      fail(nothing ? FailureReason::ClosedByPeer : FailureReason::MalformedStream, parser.error());
      return;
    }
    setStatus(answer.status);
    if (answer.status == 401 && !m_requester.isSigned()) {
      Failure failure;
      const bool again = m_requester.authenticator().challenged(
          client_detail::headerValues(answer.head, "WWW-Authenticate"), failure);
      if (again) {
        failure.reason = FailureReason::HttpStatus;
        failure.httpStatus = 401;
      }
      finish(failure, [&] { m_retry = again; });
      return;
    }
    m_requester.authenticator().succeeded();
    if (isRedirect(answer.status) && m_options.body.empty()) {
      const std::vector<std::string> location =
          client_detail::headerValues(answer.head, "Location");
      if (!location.empty()) {
        m_location = location.front();
      }
    }
    if (answer.status != 200) {
      Failure failure;
      failure.reason = FailureReason::HttpStatus;
      failure.httpStatus = answer.status;
      finish(failure);
      return;
    }
    std::string type = answer.contentType;
    for (char& c : type) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!type.empty() && type.find("xml") == std::string::npos) {
      // An HTML login page, a JSON error: named by what it is.
      fail(FailureReason::MalformedStream, "not a transaction list (Content-Type: " +
                                               client_detail::printable(answer.contentType) + ")");
      return;
    }
    m_xml.setBuffer(answer.body.data(), static_cast<unsigned int>(answer.body.size()));
    m_xml.setReadPos(static_cast<int>(answer.body.size()));
    m_xml.parse();
    // A root whose first child is neither a list nor an error code says nothing.
    fail(FailureReason::MalformedStream,
         "the answer is not a transaction list" +
             (answer.contentType.empty()
                  ? std::string()
                  : " (Content-Type: " + client_detail::printable(answer.contentType) + ")"));
  }

  // Scheduler thread, nested in the XML reader's parse().
  void notifyReadEvent(StreamReader*, int event, void* data) override {
    switch (event) {
    case XmlReader::XML_ITEM:
      if (data != nullptr) {
        unlessFinished([&] { m_items.push_back(*static_cast<FrameDescriptor*>(data)); });
      }
      break;
    case XmlReader::XML_END:
      finish(Failure());
      break;
    case XmlReader::XML_ERROR:
      fail(FailureReason::MalformedStream, xmlError(static_cast<const apr_xml_elem*>(data)));
      break;
    default:
      break;
    }
  }

private:
  // Why an XML body gave no list: it does not parse, it is an error answer
  // (first child "errorCode"), or its root is not one of a transaction answer.
  static std::string xmlError(const apr_xml_elem* root) {
    if (root == nullptr) {
      return "the XML does not parse";
    }
    const std::string name = root->name != nullptr ? root->name : "";
    const apr_xml_elem* first = root->first_child;
    if (first != nullptr && first->name != nullptr && std::strcmp(first->name, "errorCode") == 0) {
      std::string code;
      if (first->first_cdata.first != nullptr && first->first_cdata.first->text != nullptr) {
        code = first->first_cdata.first->text;
      }
      return "the server answered with an error document (<" + client_detail::printable(name, 60) +
             ">, errorCode " + client_detail::printable(code, 40) + ")";
    }
    return "not a transaction list (root element <" + client_detail::printable(name, 60) + ">)";
  }

  void setStatus(int status) {
    unlessFinished([&] { m_status = status; });
  }

  void fail(FailureReason reason, const std::string& detail) {
    Failure failure;
    failure.reason = reason;
    failure.detail = detail;
    finish(failure);
  }

  client_detail::Requester& m_requester;
  const QueryOptions& m_options;
  XmlReader m_xml;
  bool m_retry = false;                 // set with the outcome, read after run()
  std::string m_location;               // set before the outcome, read after run()
  std::vector<FrameDescriptor> m_items; // until the outcome; read after run()
  int m_status = 0;                     // likewise
};

} // namespace

QueryResult runTransactionQuery(const std::string& text, const QueryOptions& options) {
  log_detail::quietByDefault();
  QueryResult result;
  Url url;
  client_detail::Requester requester;
  std::vector<std::string> addresses;
  std::size_t addressIndex = 0;
  result.failure = client_detail::parse(text, url);
  if (!result.failure && !options.body.empty()) {
    result.failure = client_detail::checkHeaderValue("Content-Type", options.contentType);
  }
  if (!result.failure) {
    result.failure =
        requester.init(url, options.auth, options.user, options.password, options.sessionKey,
                       options.secret, options.headers, options.userAgent);
  }
  if (!result.failure) {
    result.failure = client_detail::checkTls(
        client_detail::tlsOptions(url, options.caFile, options.pinSha256, options.insecure));
  }
  if (!result.failure) {
    result.failure = client_detail::resolve(url.host, addresses);
  }
  if (result.failure) {
    return result;
  }

  // One connection per request: the first, the one that answers a 401's
  // challenge (or a stale nonce's) with the credentials, and one per
  // redirect followed.
  const auto deadline = std::chrono::steady_clock::now() + options.connectTimeout + options.timeout;
  const Url given = url;
  int redirects = 0;
  int retries = 0;
  for (;;) {
    QuerySession session(requester, options);
    client_detail::AnswerReader reader(&session, &session, kLongestAnswer);
    client_detail::OneShot::Target target;
    target.address = addresses[addressIndex];
    target.port = url.port;
    target.authority = url.authority();
    target.tls =
        client_detail::tlsOptions(url, options.caFile, options.pinSha256, options.insecure);
    target.connectTimeout = options.connectTimeout;
    result = QueryResult();
    result.failure =
        session.run(reader, target, deadline,
                    std::to_string((options.connectTimeout + options.timeout).count()) + " ms");
    result.httpStatus = session.httpStatus();
    if (!result.failure) {
      result.items = std::move(session.items());
    }
    if (session.retry() && ++retries < 4) {
      continue;
    }
    // A name's next address when this one refused (IPv6 and IPv4 in turn).
    if (result.failure.reason == FailureReason::Refused && addressIndex + 1 < addresses.size()) {
      ++addressIndex;
      continue;
    }
    if (session.location().empty() || options.maxRedirects <= 0) {
      break;
    }
    if (++redirects > options.maxRedirects) {
      result.failure = Failure();
      result.failure.reason = FailureReason::TooManyRedirects;
      result.failure.detail =
          "more than " + std::to_string(options.maxRedirects) +
          "; the last Location: " + client_detail::printable(session.location(), 300);
      break;
    }
    Url next;
    result.failure = client_detail::followLocation(url, session.location(), next);
    if (!result.failure) {
      // Credentials go only where the caller sent them.
      const bool same = client_detail::sameOrigin(given, next);
      next.user = same ? given.user : std::string();
      next.password = same ? given.password : std::string();
      const Auth auth = same || options.auth != Auth::Signed ? options.auth : Auth::None;
      result.failure = requester.init(next, auth, same ? options.user : std::string(),
                                      same ? options.password : std::string(), options.sessionKey,
                                      options.secret, options.headers, options.userAgent);
    }
    if (!result.failure) {
      result.failure = client_detail::resolve(next.host, addresses);
      addressIndex = 0;
    }
    if (result.failure) {
      result.items.clear();
      break;
    }
    url = next;
    retries = 0;
  }
  return result;
}

} // namespace Tavrin
