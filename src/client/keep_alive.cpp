#include "tavrin/client/keep_alive.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "common/log_detail.h"
#include "one_shot.h"
#include "readers/http_head.h"
#include "request.h"
#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/readers/http_client_reader.h"
#include "tavrin/readers/keep_alive_client_reader.h"

namespace Tavrin {

namespace {

using Clock = std::chrono::steady_clock;

// One connection of the channel: the request when connected, the records as
// they come, the end.
class Channel : public client_detail::OneShot {
public:
  Channel(client_detail::Requester& requester, const HeartbeatHandler& heartbeat,
          Clock::time_point start, long counted)
      : OneShot("keepalive", ""), m_requester(requester), m_heartbeat(heartbeat), m_start(start),
        m_counted(counted) {}

  bool send(TcpConnect& connection) override { return m_requester.send(&connection); }

  void notifyReadEvent(StreamReader*, int event, void*) override {
    if (event == HttpClientReader::READ_KEEPALIVE && !finished()) {
      m_lastRecord.store(Clock::now().time_since_epoch().count());
      // The first record is the answer line; heartbeats follow it.
      if (m_records.fetch_add(1) > 0 && m_heartbeat) {
        m_heartbeat(m_counted + m_records.load() - 1,
                    std::chrono::duration<double>(Clock::now() - m_start).count());
      }
    }
  }

  // Scheduler thread: the head of an answer that is not the keep-alive line
  // (a 401, a 404): the channel ends with it.
  void answered(const std::string& head) {
    Failure failure;
    failure.reason = FailureReason::HttpStatus;
    finish(failure, [&] { m_head = head; });
  }

  client_detail::Requester& m_requester;
  const HeartbeatHandler& m_heartbeat;
  std::string m_head; // set with the outcome, read after run()
  Clock::time_point m_start;
  long m_counted; // heartbeats of the connections before this one
  std::atomic<long> m_records{0};
  // When the last record (the answer line or a heartbeat) came, as
  // steady_clock ticks.
  std::atomic<Clock::rep> m_lastRecord{0};
};

// Root reader in front of the keep-alive reader, which takes only the
// keep-alive answer line and heartbeat records: any other answer's head (a
// 401 with its challenge) is handed to the channel as soon as it is whole.
class Watch : public StreamReader {
public:
  Watch(Channel* channel, KeepAliveClientReader* inner)
      : StreamReader(channel, "keepalive-watch"), m_channel(channel), m_inner(inner) {}
  void parse() override {
    m_inner->parse();
    if (m_decided || m_channel->m_records.load() > 0) {
      m_decided = true;
      return;
    }
    const char* buffer = m_inner->getBuffer();
    const int used = m_inner->getReadPos();
    if (buffer == nullptr || used < 5) {
      return;
    }
    const std::size_t length = static_cast<std::size_t>(used);
    const std::size_t end = http_head::headEnd(buffer, length);
    if (end != http_head::npos &&
        http_head::scanStatusLine(buffer, length, http_head::kClientStatus).form ==
            http_head::StatusForm::Http) {
      m_decided = true;
      m_channel->answered(std::string(buffer, end));
    }
  }
  void compose(StreamReader* child) override { m_inner->compose(child); }
  void notify(Message* message) override { m_inner->notify(message); }

private:
  Channel* m_channel;
  KeepAliveClientReader* m_inner;
  bool m_decided = false;
};

} // namespace

Failure holdKeepAlive(const std::string& text, const StreamOptions& options,
                      std::chrono::milliseconds duration, const HeartbeatHandler& heartbeat,
                      const std::atomic<bool>* stop) {
  return holdKeepAlive(text, options, duration, std::chrono::milliseconds(0), heartbeat, stop);
}

Failure holdKeepAlive(const std::string& text, const StreamOptions& options,
                      std::chrono::milliseconds duration, std::chrono::milliseconds interval,
                      const HeartbeatHandler& heartbeat, const std::atomic<bool>* stop) {
  log_detail::quietByDefault();
  Failure failure;
  Url url;
  client_detail::Requester requester;
  std::vector<std::string> addresses;
  failure = client_detail::parse(text, url);
  if (!failure) {
    failure = requester.init(url, options.auth, options.user, options.password, options.sessionKey,
                             options.secret, options.headers, options.userAgent);
  }
  if (!failure) {
    failure = client_detail::checkTls(
        client_detail::tlsOptions(url, options.caFile, options.pinSha256, options.insecure));
  }
  if (!failure) {
    failure = client_detail::resolve(url.host, addresses);
  }
  if (failure) {
    return failure;
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + duration;
  auto stopped = [&] { return stop != nullptr && stop->load(); };
  std::size_t addressIndex = 0;
  for (int round = 0; round < 4; ++round) {
    Channel channel(requester, heartbeat, start, 0);
    auto reader = std::make_unique<KeepAliveClientReader>(&channel);
    Watch watch(&channel, reader.get());
    client_detail::OneShot::Target target;
    target.address = addresses[addressIndex];
    target.port = url.port;
    target.authority = requester.url().authority();
    target.tls =
        client_detail::tlsOptions(url, options.caFile, options.pinSha256, options.insecure);
    target.connectTimeout = options.connectTimeout;
    // Every 100 ms: the caller's stop, and the heartbeats' interval.
    auto poll = [&] {
      if (stopped()) {
        channel.finish(Failure());
      }
      const Clock::rep last = channel.m_lastRecord.load();
      if (interval.count() > 0 && last != 0) {
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::now() - Clock::time_point(Clock::duration(last)));
        if (quiet > 2 * interval) {
          Failure late;
          late.reason = FailureReason::NoHeartbeat;
          late.detail = "nothing for " + std::to_string(quiet.count()) + " ms after the " +
                        (channel.m_records.load() > 1 ? "last heartbeat" : "answer") +
                        ", interval " + std::to_string(interval.count()) + " ms";
          channel.finish(late);
        }
      }
    };
    failure = channel.run(watch, target, deadline, "no keep-alive answer", poll);
    if (channel.m_records.load() > 0 || stopped()) {
      return channel.m_records.load() > 0 && Clock::now() >= deadline ? Failure() : failure;
    }
    if (failure.reason == FailureReason::Refused && addressIndex + 1 < addresses.size()) {
      ++addressIndex;
      continue;
    }
    const std::string head = channel.m_head;
    const int status =
        http_head::scanStatusLine(head.data(), head.size(), http_head::kClientStatus).code;
    if (status == 401 && !requester.isSigned()) {
      if (requester.authenticator().challenged(
              client_detail::headerValues(head, "WWW-Authenticate"), failure)) {
        continue; // again, with the credentials asked for
      }
      return failure;
    }
    if (status != 0 && status != 200) {
      failure = Failure();
      failure.reason = FailureReason::HttpStatus;
      failure.httpStatus = status;
      return failure;
    }
    if (status == 200) {
      // A 200 answer with a head of its own: a stream or a page, not the
      // keep-alive line.
      const std::vector<std::string> type = client_detail::headerValues(head, "Content-Type");
      failure = Failure();
      failure.reason = FailureReason::MalformedStream;
      failure.detail = "not a keep-alive answer (" +
                       (type.empty() ? std::string("no Content-Type")
                                     : "Content-Type: " + client_detail::printable(type.front())) +
                       ")";
      return failure;
    }
    return failure;
  }
  return failure;
}

} // namespace Tavrin
