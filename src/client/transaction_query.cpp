#include "tavrin/client/transaction_query.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "request.h"
#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/buffer/i_allocator.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/readers/http_client_reader.h"
#include "tavrin/readers/xml_reader.h"

namespace Tavrin {

namespace {

// The query's protocol object: answers the HTTP reader's buffer requests,
// collects the items and ends the wait on the first outcome.
class QuerySession : public BaseProtocol {
public:
  QuerySession(const Url& url, StreamWriter& writer, const QueryOptions& options)
      : m_url(url), m_writer(writer), m_options(options) {}

  void attach(TcpConnect* connection) { m_connection = connection; }

  // Scheduler thread.
  void notifyStateChanged() override {
    const int state = m_connection->state();
    if (state == TcpConnect::STATE_CONNECTED) {
      m_connected = true;
      if (!client_detail::sendRequest(m_writer, m_url, m_options.body, m_options.contentType)) {
        fail(FailureReason::SendFailed, std::string());
      }
    } else if (state == TcpConnect::STATE_RECONNECT) {
      fail(FailureReason::ConnectTimeout, m_url.authority());
    } else if (state == TcpConnect::STATE_CLOSED || state == TcpConnect::STATE_FAILED) {
      if (m_connected) {
        fail(FailureReason::ClosedByPeer, "before the answer was complete");
      } else {
        fail(FailureReason::Refused, m_url.authority());
      }
    }
  }

  // Scheduler thread, nested in the reader's parse().
  void notifyReadEvent(StreamReader* reader, int event, void* data) override {
    if (reader->getType() != nullptr && std::strcmp(reader->getType(), "xml") == 0) {
      xmlEvent(event, data);
      return;
    }
    switch (event) {
    case HttpClientReader::READ_RENEW_BUFFER:
      renewBuffer(reader, *static_cast<RenewBufferRequest*>(data));
      break;
    case HttpClientReader::READ_HTTP_ERROR: {
      Failure failure;
      failure.reason = FailureReason::HttpStatus;
      failure.httpStatus = *static_cast<int*>(data);
      setStatus(failure.httpStatus);
      done(failure);
      break;
    }
    case HttpClientReader::READ_SYNTAX_ERROR:
      fail(FailureReason::MalformedStream, "the status line does not parse");
      break;
    case HttpClientReader::READ_PARSE_DONE:
      setStatus(200);
      // A 200 answer whose body gave no transaction list.
      fail(FailureReason::MalformedStream, "the answer is not a transaction list");
      break;
    default:
      break;
    }
  }

  QueryResult wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [this] { return m_done; })) {
      m_result.failure.reason = FailureReason::Timeout;
      m_result.failure.detail = std::to_string(timeout.count()) + " ms";
      m_result.items.clear();
      m_done = true;
    }
    return m_result;
  }

private:
  void xmlEvent(int event, void* data) {
    switch (event) {
    case XmlReader::XML_ITEM:
      if (data != nullptr) {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_done) {
          m_result.items.push_back(*static_cast<FrameDescriptor*>(data));
        }
      }
      break;
    case XmlReader::XML_END:
      setStatus(200);
      done(Failure());
      break;
    case XmlReader::XML_ERROR:
      fail(FailureReason::MalformedStream, data != nullptr
                                               ? "the server answered with an error document"
                                               : "the XML does not parse");
      break;
    default:
      break;
    }
  }

  void renewBuffer(StreamReader* reader, const RenewBufferRequest& request) {
    IAllocator& allocator = theExtBufMgrAllocator();
    unsigned char* buffer = allocator.alloc(request.required);
    if (buffer != nullptr && request.used > 0 && request.buffer != nullptr) {
      std::memcpy(buffer, request.buffer, std::min(request.used, request.required));
    }
    allocator.free(reinterpret_cast<unsigned char*>(request.buffer));
    StreamReader::Message message{buffer, buffer != nullptr ? request.required : 0,
                                  StreamReader::MSG_ATTACH, StreamReader::ATTACH_BUFFER};
    reader->notify(&message);
    if (buffer == nullptr) {
      fail(FailureReason::FrameTooLarge,
           "no buffer of " + std::to_string(request.required) + " bytes for the answer");
    }
  }

  void setStatus(int status) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_done) {
      m_result.httpStatus = status;
    }
  }

  void fail(FailureReason reason, const std::string& detail) {
    Failure failure;
    failure.reason = reason;
    failure.detail = detail;
    done(failure);
  }

  void done(const Failure& failure) {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if (m_done) {
        return;
      }
      m_done = true;
      m_result.failure = failure;
      if (failure) {
        m_result.items.clear();
      }
    }
    m_changed.notify_all();
  }

  const Url& m_url;
  StreamWriter& m_writer;
  const QueryOptions& m_options;
  TcpConnect* m_connection = nullptr;
  bool m_connected = false; // scheduler thread

  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_done = false;
  QueryResult m_result;
};

std::int64_t micros(std::chrono::milliseconds ms) {
  return static_cast<std::int64_t>(ms.count()) * 1000;
}

} // namespace

QueryResult runTransactionQuery(const std::string& text, const QueryOptions& options) {
  QueryResult result;
  Url url;
  std::unique_ptr<StreamWriter> writer;
  std::string address;
  result.failure = client_detail::parse(text, url);
  if (!result.failure) {
    result.failure = client_detail::makeWriter(options.auth, options.user, options.password,
                                               options.sessionKey, options.secret, url, writer);
  }
  if (!result.failure) {
    result.failure = client_detail::resolve(url.host, address);
  }
  if (result.failure) {
    return result;
  }

  QuerySession session(url, *writer, options);
  HttpClientReader reader(&session);
  reader.compose(new XmlReader(&session));
  TcpConnect* connection = new TcpConnect(&session, &reader, "query");
  session.attach(connection);
  connection->setConnectTimeout(micros(options.connectTimeout));
  writer->attachConnection(connection);
  connection->connect(address.c_str(), url.port, false, -1);
  result = session.wait(options.connectTimeout + options.timeout);
  connection->disconnect();
  connection->destroy(); // no callback after this
  return result;
}

} // namespace Tavrin
