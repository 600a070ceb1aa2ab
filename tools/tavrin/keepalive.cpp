#include "keepalive.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/http_stream_writer.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/readers/keep_alive_client_reader.h"

namespace tavrin_tool {

namespace {

using Clock = std::chrono::steady_clock;

// The first line of what `buffer` holds (at most `length` bytes).
std::string answerHead(const char* buffer, std::uint32_t length) {
  if (buffer == nullptr) {
    return std::string();
  }
  std::uint32_t end = 0;
  while (end < length && end < 200 && buffer[end] != '\r' && buffer[end] != '\n' &&
         buffer[end] != '\0') {
    ++end;
  }
  return std::string(buffer, end);
}

class Channel : public Tavrin::BaseProtocol {
public:
  Channel(const Tavrin::Url& url, const std::function<void(long, double)>& heartbeat)
      : m_url(url), m_heartbeat(heartbeat) {}

  void notifyStateChanged() override {
    const int state = m_connection.load()->state();
    if (state == Tavrin::TcpConnect::STATE_CONNECTED) {
      m_connected = true;
      m_writer->setMethod(Tavrin::StreamWriter::CGI_GET);
      m_writer->setCgi(m_url.path.empty() ? "/" : m_url.path);
      const std::string query = m_url.query.empty() ? std::string() : "?" + m_url.query;
      if (m_writer->write(query.c_str(), 0, nullptr, 0) < 0) {
        end(Tavrin::FailureReason::SendFailed, "");
      }
    } else if (state == Tavrin::TcpConnect::STATE_CLOSED ||
               state == Tavrin::TcpConnect::STATE_FAILED) {
      end(m_connected ? Tavrin::FailureReason::ClosedByPeer : Tavrin::FailureReason::Refused,
          m_connected ? "" : m_url.authority());
    } else if (state == Tavrin::TcpConnect::STATE_RECONNECT) {
      end(Tavrin::FailureReason::ConnectTimeout, m_url.authority());
    }
  }

  void notifyReadEvent(Tavrin::StreamReader*, int event, void*) override {
    if (event == Tavrin::HttpClientReader::READ_KEEPALIVE && !m_ended.load()) {
      // The first record is the answer line; heartbeats follow it.
      if (m_records++ > 0) {
        m_heartbeat(m_records - 1, std::chrono::duration<double>(Clock::now() - m_start).count());
      }
    }
  }

  void end(Tavrin::FailureReason reason, const std::string& detail) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_ended.exchange(true)) {
      m_failure.reason = reason;
      m_failure.detail = detail;
    }
    m_changed.notify_all();
  }

  Tavrin::Url m_url;
  std::function<void(long, double)> m_heartbeat;
  std::atomic<Tavrin::TcpConnect*> m_connection{nullptr};
  std::unique_ptr<Tavrin::HttpStreamWriter> m_writer;
  Clock::time_point m_start = Clock::now();
  bool m_connected = false; // scheduler thread
  long m_records = 0;       // scheduler thread
  std::atomic<bool> m_ended{false};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  Tavrin::Failure m_failure;
};

} // namespace

Tavrin::Failure holdKeepAlive(const std::string& text, const KeepAliveOptions& options,
                              const std::function<void(long, double)>& heartbeat,
                              const std::atomic<bool>& stop) {
  Tavrin::Failure failure;
  Tavrin::Url url;
  std::string error;
  if (!Tavrin::parseUrl(text, url, error)) {
    failure.reason = Tavrin::FailureReason::InvalidUrl;
    failure.detail = error;
    return failure;
  }
  const bool fromUrl = options.user.empty() && options.password.empty();
  Channel channel(url, heartbeat);
  channel.m_writer.reset(
      new Tavrin::HttpStreamWriter((fromUrl ? url.user : options.user).c_str(),
                                   (fromUrl ? url.password : options.password).c_str()));
  auto* reader = new Tavrin::KeepAliveClientReader(&channel);
  auto* connection = new Tavrin::TcpConnect(&channel, reader, "keepalive");
  connection->setConnectTimeout(static_cast<std::int64_t>(options.connectTimeout.count()) * 1000);
  channel.m_connection.store(connection);
  channel.m_writer->attachConnection(connection);
  connection->connect(url.host.c_str(), url.port, false, -1);
  const Clock::time_point deadline = Clock::now() + options.duration;
  {
    std::unique_lock<std::mutex> lock(channel.m_mutex);
    while (!channel.m_ended.load() && !stop.load() && Clock::now() < deadline) {
      channel.m_changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    failure = channel.m_failure;
    channel.m_ended.store(true);
  }
  connection->disconnect();
  connection->destroy();
  // The reader takes only the answer line and heartbeat records; any other
  // answer (a 401, say) stays in its buffer, read here once nothing runs.
  if (channel.m_records == 0 && !stop.load()) {
    const std::string head = answerHead(reader->getBuffer(), reader->getBufferLength());
    int status = 0;
    if (head.compare(0, 5, "HTTP/") == 0 && head.size() > 12 &&
        std::sscanf(head.c_str() + head.find(' '), " %3d", &status) == 1 && status != 200) {
      failure = Tavrin::Failure();
      failure.reason = Tavrin::FailureReason::HttpStatus;
      failure.httpStatus = status;
    } else if (!failure) {
      failure.reason = Tavrin::FailureReason::Timeout;
      failure.detail = "no keep-alive answer";
    }
  }
  delete reader;
  return failure;
}

} // namespace tavrin_tool
