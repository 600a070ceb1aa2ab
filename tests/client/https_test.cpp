// The client layer over https, certificates verified: against nginx (ssl) a
// live multipart stream and a chunked XML answer; against tavrin-sim --tls
// live, playback, a transaction query, signed requests and reconnects that
// resume the TLS session; a close without close_notify is a cut. The table
// of failures: each its own reason (the tool's exit status).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim_process.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/script_server.h"
#include "support/tls_certificates.h"
#include "tavrin/client/client.h"

namespace {

using namespace std::chrono_literals;
using Tavrin::Failure;
using Tavrin::FailureReason;
using Tavrin::FrameDescriptor;
using Tavrin::LiveStream;
using Tavrin::PlaybackStream;
using Tavrin::StreamOptions;
using Tavrin::StreamState;
using tavrin_test::NginxServer;
using tavrin_test::TlsCertificates;

// Pulls until the stream ends or `most` frames came; the frames counted.
std::size_t pull(LiveStream& stream, std::size_t most = 1000000) {
  std::size_t frames = 0;
  FrameDescriptor frame;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (frames < most && std::chrono::steady_clock::now() < deadline) {
    const LiveStream::Pull got = stream.next(frame, 100ms);
    if (got == LiveStream::Pull::Ended) {
      break;
    }
    if (got == LiveStream::Pull::Frame) {
      ++frames;
    }
  }
  return frames;
}

// A multipart stream of `count` JPEG-like parts, the last one large.
std::string multipartBody(int count) {
  std::string body;
  for (int i = 0; i < count; ++i) {
    std::string picture = "\xff\xd8" + std::string(i + 1 == count ? 300000 : 1000 + 37 * i, 'p');
    picture += "\xff\xd9";
    body += "--tavrin\r\nContent-Type: image/jpeg\r\nContent-Length: " +
            std::to_string(picture.size()) + "\r\n\r\n" + picture + "\r\n";
  }
  return body + "--tavrin--\r\n";
}

class HttpsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    certificates = new TlsCertificates();
    if (!certificates->ok()) {
      return;
    }
    for (const char* name : {"server", "other", "expired"}) {
      auto* sim = new tavrin_sim::SimProcess();
      sim->start(
          {"--rate", "50", "--tls", certificates->certificate(name), certificates->key(name)});
      sims.push_back(sim);
    }
    plainSim = new tavrin_sim::SimProcess();
    plainSim->start({"--rate", "50"});
    if (!NginxServer::binary().empty()) {
      nginx = new NginxServer();
      nginx->setSsl(certificates->certificate("server"), certificates->key("server"));
      nginx->writeFile("html/live/stream", multipartBody(20));
      std::ifstream xml(std::string(TAVRIN_TEST_DATA_DIR) + "/xml/ordered_items.xml");
      nginx->writeFile("html/xml/list.xml", std::string((std::istreambuf_iterator<char>(xml)),
                                                        std::istreambuf_iterator<char>()));
      nginx->addServerLine("location /live/ { types { } default_type "
                           "\"multipart/x-mixed-replace;boundary=tavrin\"; }");
      // A body filter drops the Content-Length: the answer comes chunked.
      nginx->addServerLine("location /xml/ { types { } default_type text/xml; sub_filter_types *; "
                           "sub_filter 'tavrin-absent-text' ''; }");
      nginxStarted = nginx->start();
      // Offers nothing but TLS 1.0 (which OpenSSL 3 only allows at
      // security level 0).
      oldNginx = new NginxServer();
      oldNginx->setSsl(certificates->certificate("server"), certificates->key("server"), "TLSv1");
      oldNginx->addServerLine("ssl_ciphers DEFAULT:@SECLEVEL=0;");
      oldNginx->writeFile("html/live/stream", multipartBody(2));
      oldNginx->start();
    }
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete oldNginx;
    nginx = oldNginx = nullptr;
    for (auto* sim : sims) {
      delete sim;
    }
    sims.clear();
    delete plainSim;
    plainSim = nullptr;
    delete certificates;
    certificates = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(certificates->ok()) << certificates->error();
    for (auto* sim : sims) {
      ASSERT_TRUE(sim->running()) << sim->lastError();
    }
  }
  static StreamOptions verified() {
    StreamOptions options;
    options.caFile = certificates->ca();
    return options;
  }
  // https://admin:admin@HOST:PORT/TARGET on the simulator with the named
  // certificate.
  static std::string simUrl(const std::string& target, const std::string& cert = "server",
                            const std::string& host = "127.0.0.1") {
    const int index = cert == "server" ? 0 : cert == "other" ? 1 : 2;
    return "https://admin:admin@" + host + ":" + std::to_string(sims[index]->port()) + target;
  }

  tavrin_test::LogCapture log;
  static TlsCertificates* certificates;
  static std::vector<tavrin_sim::SimProcess*> sims; // server, other, expired
  static tavrin_sim::SimProcess* plainSim;
  static NginxServer* nginx;
  static NginxServer* oldNginx;
  static bool nginxStarted;
};

TlsCertificates* HttpsTest::certificates = nullptr;
std::vector<tavrin_sim::SimProcess*> HttpsTest::sims;
tavrin_sim::SimProcess* HttpsTest::plainSim = nullptr;
NginxServer* HttpsTest::nginx = nullptr;
NginxServer* HttpsTest::oldNginx = nullptr;
bool HttpsTest::nginxStarted = false;

TEST_F(HttpsTest, NginxLiveMultipartStream) {
  if (nginx == nullptr) {
    GTEST_SKIP() << "nginx is not installed";
  }
  ASSERT_TRUE(nginxStarted) << nginx->lastError();
  LiveStream stream;
  ASSERT_FALSE(stream.open("https://localhost:" + std::to_string(nginx->port()) + "/live/stream",
                           verified()));
  EXPECT_EQ(pull(stream), 20u) << stream.failure().text();
  EXPECT_EQ(stream.tlsHandshakes(), 1u);
}

TEST_F(HttpsTest, NginxChunkedXml) {
  if (nginx == nullptr) {
    GTEST_SKIP() << "nginx is not installed";
  }
  ASSERT_TRUE(nginxStarted) << nginx->lastError();
  Tavrin::QueryOptions options;
  options.caFile = certificates->ca();
  const Tavrin::QueryResult result = Tavrin::runTransactionQuery(
      "https://127.0.0.1:" + std::to_string(nginx->port()) + "/xml/list.xml", options);
  EXPECT_FALSE(result.failure) << result.failure.text();
  EXPECT_EQ(result.items.size(), 3u);
}

TEST_F(HttpsTest, SimLiveByAddressAndByName) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    LiveStream stream;
    ASSERT_FALSE(stream.open(simUrl("/live?frames=10", "server", host), verified()));
    EXPECT_EQ(pull(stream), 10u) << stream.failure().text();
  }
}

TEST_F(HttpsTest, SimPlaybackQueryAndSignedRequests) {
  {
    PlaybackStream stream;
    ASSERT_FALSE(stream.open(simUrl("/playback?start=1000000&end=1001000"), verified()));
    FrameDescriptor frame;
    std::size_t frames = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const PlaybackStream::Pull got = stream.next(frame, 100ms);
      if (got == PlaybackStream::Pull::Ended) {
        break;
      }
      frames += got == PlaybackStream::Pull::Frame ? 1 : 0;
    }
    EXPECT_EQ(frames, 50u); // 1 s at 50 frames per second
    EXPECT_EQ(stream.state(), StreamState::Ended) << stream.failure().text();
  }
  Tavrin::QueryOptions query;
  query.caFile = certificates->ca();
  const Tavrin::QueryResult result =
      Tavrin::runTransactionQuery(simUrl("/transactions?items=5"), query);
  EXPECT_FALSE(result.failure) << result.failure.text();
  EXPECT_EQ(result.items.size(), 5u);

  const Tavrin::SessionKeyResult key =
      Tavrin::requestSessionKey(simUrl("/"), "admin", "admin", 15s, query);
  ASSERT_TRUE(key.ok()) << key.failure.text();
  StreamOptions options = verified();
  options.auth = Tavrin::Auth::Signed;
  options.sessionKey = key.sessionKey;
  options.secret = "admin";
  const std::string signedUrl =
      "https://127.0.0.1:" + std::to_string(sims[0]->port()) + "/live?frames=5";
  LiveStream stream;
  ASSERT_FALSE(stream.open(signedUrl, options));
  EXPECT_EQ(pull(stream), 5u) << stream.failure().text();
}

TEST_F(HttpsTest, ReconnectsResumeTheSession) {
  StreamOptions options = verified();
  options.autoReconnect = true;
  options.reconnectDelay = 20ms;
  LiveStream stream;
  ASSERT_FALSE(stream.open(simUrl("/live?close_after=3"), options));
  EXPECT_EQ(pull(stream, 12), 12u) << stream.failure().text();
  stream.close();
  EXPECT_GE(stream.tlsHandshakes(), 4u);
  EXPECT_GT(stream.tlsResumptions(), 0u);
  // Every reconnect resumed (the first connection may too: the session cache
  // is the process's, and other tests have met this server before).
  EXPECT_GE(stream.tlsResumptions(), stream.tlsHandshakes() - 1);
}

TEST_F(HttpsTest, ACloseWithoutCloseNotifyIsACut) {
  const struct {
    const char* query;
    bool cut;
  } rows[] = {{"close_notify=1", false}, {"close_notify=0", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    LiveStream stream;
    ASSERT_FALSE(stream.open(simUrl(std::string("/live?close_after=3&") + row.query), verified()));
    EXPECT_EQ(pull(stream), 3u);
    const Failure end = stream.failure();
    EXPECT_EQ(end.reason, FailureReason::ClosedByPeer) << end.text();
    EXPECT_EQ(end.detail.find("close_notify") != std::string::npos, row.cut) << end.text();
  }
}

// A server that takes the connection and never answers the handshake.
class SilentListener {
public:
  SilentListener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(m_fd, 4); // the kernel completes the TCP connect; nobody reads
    socklen_t length = sizeof address;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  ~SilentListener() { close(m_fd); }
  unsigned short port() const { return m_port; }

private:
  int m_fd = -1;
  unsigned short m_port = 0;
};

TEST_F(HttpsTest, FailuresHaveTheirReasons) {
  SilentListener silent;
  // Answers anything with a plain HTTP error, as an http server on an
  // https URL's port does.
  tavrin_test::ScriptServer notTls("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", {});
  const std::string fingerprint = certificates->fingerprint("server");
  ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;
  struct Row {
    const char* name;
    std::string url;
    std::string caFile;
    std::string pin;
    bool insecure;
    FailureReason reason; // None: frames come
    const char* detail;   // in the failure's text
  };
  const std::string ca = certificates->ca();
  std::vector<Row> rows = {
      {"untrusted CA (the system's store)", simUrl("/live"), "", "", false,
       FailureReason::TlsUntrusted, "issuer \"CN=tavrin test CA\""},
      {"another name", simUrl("/live", "other"), ca, "", false, FailureReason::TlsHostMismatch,
       "DNS:camera.invalid"},
      {"another name, by name", simUrl("/live", "other", "localhost"), ca, "", false,
       FailureReason::TlsHostMismatch, "does not name \"localhost\""},
      {"expired", simUrl("/live", "expired"), ca, "", false, FailureReason::TlsExpired,
       "certificate has expired"},
      {"pinned, right", simUrl("/live?frames=3"), "", fingerprint, false, FailureReason::None, ""},
      {"pinned, self-signed for another name", simUrl("/live?frames=3", "other"), "",
       certificates->fingerprint("other"), false, FailureReason::None, ""},
      {"pinned, wrong", simUrl("/live"), "", certificates->fingerprint("other"), false,
       FailureReason::TlsPinMismatch, fingerprint.c_str()},
      {"insecure", simUrl("/live?frames=3", "expired"), "", "", true, FailureReason::None, ""},
      {"not a TLS server", "https://127.0.0.1:" + std::to_string(notTls.port()) + "/live", ca, "",
       false, FailureReason::TlsHandshake, "handshake"},
      {"handshake stalls", "https://127.0.0.1:" + std::to_string(silent.port()) + "/live", ca, "",
       false, FailureReason::ConnectTimeout, ""},
      {"bad pin", simUrl("/live"), "", "12:34", false, FailureReason::InvalidOption, "64 hex"},
      {"missing CA file", simUrl("/live"), ca + ".missing", "", false, FailureReason::InvalidOption,
       "cannot be read"},
  };
  if (oldNginx != nullptr) {
    rows.push_back({"TLS 1.0 only",
                    "https://127.0.0.1:" + std::to_string(oldNginx->port()) + "/live/stream", ca,
                    "", false, FailureReason::TlsProtocolVersion, "version"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    StreamOptions options;
    options.caFile = row.caFile;
    options.pinSha256 = row.pin;
    options.insecure = row.insecure;
    // Only the stalled handshake waits for its time-out; the others end
    // sooner, however busy the machine (a sanitizer build's handshake with
    // a loaded simulator may take longer than half a second).
    options.connectTimeout = row.reason == FailureReason::ConnectTimeout ? 500ms : 20000ms;
    // A certificate refused ends the stream even when it would reconnect.
    options.autoReconnect =
        row.reason != FailureReason::ConnectTimeout && row.reason != FailureReason::TlsHandshake;
    options.reconnectDelay = 50ms;
    LiveStream stream;
    Failure end = stream.open(row.url, options);
    if (!end) {
      const std::size_t frames = pull(stream, row.reason == FailureReason::None ? 3 : 1000);
      end = stream.failure();
      if (row.insecure) {
        EXPECT_EQ(log.count("certificate is not checked"), 1);
      }
      if (row.reason == FailureReason::None) {
        EXPECT_EQ(frames, 3u) << end.text();
        continue;
      }
    }
    EXPECT_EQ(end.reason, row.reason) << end.text();
    EXPECT_NE(end.text().find(row.detail), std::string::npos) << end.text();
  }
}

TEST_F(HttpsTest, InsecureWarnsOncePerConnection) {
  StreamOptions options;
  options.insecure = true;
  options.autoReconnect = true;
  options.reconnectDelay = 20ms;
  LiveStream stream;
  ASSERT_FALSE(stream.open(simUrl("/live?close_after=2", "expired"), options));
  EXPECT_EQ(pull(stream, 6), 6u) << stream.failure().text();
  stream.close();
  EXPECT_GE(stream.tlsHandshakes(), 3u);
  EXPECT_EQ(log.count("certificate is not checked"), 1);
}

// A redirect from http to https is another origin: the credentials of the
// URL opened do not follow it.
TEST_F(HttpsTest, RedirectToHttpsDropsTheCredentials) {
  const std::string target =
      simUrl("/live?frames=3").substr(std::string("https://admin:admin@").size());
  LiveStream stream;
  const std::string from = "http://admin:admin@127.0.0.1:" + std::to_string(plainSim->port()) +
                           "/redirect?to=https%3A%2F%2F" + target;
  ASSERT_FALSE(stream.open(from, verified()));
  pull(stream);
  const Failure end = stream.failure();
  EXPECT_TRUE(end.reason == FailureReason::AuthenticationRequired ||
              (end.reason == FailureReason::HttpStatus && end.httpStatus == 401))
      << end.text();
  EXPECT_EQ(stream.tlsHandshakes(), 1u); // it did reach the https server
}

} // namespace
