// Authentication against servers that were not written here (Apache httpd's
// mod_auth_digest, lighttpd's mod_auth) and against the simulator: the
// strongest scheme offered is answered, failures say why, the password goes
// only to a server that asked for it.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "sim_process.h"
#include "support/daemon_process.h"
#include "support/script_server.h"
#include "support/wait.h"
#include "tavrin/client/client.h"

namespace {

using namespace std::chrono_literals;
using Tavrin::FailureReason;
using Tavrin::FrameDescriptor;
using Tavrin::LiveStream;
using Tavrin::QueryResult;
using Tavrin::StreamOptions;
using Tavrin::StreamState;

std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

std::string readData(const std::string& name) {
  std::ifstream in(std::string(TAVRIN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A finite multipart body of `count` small JPEG-framed parts.
std::string multipartFile(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    const std::string body = "\xff\xd8 frame " + std::to_string(i) + " \xff\xd9";
    out += "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n";
  }
  return out + "--myboundary--\r\n";
}

// Pulls up to `want` frames within 10 s; the count pulled.
int pull(LiveStream& stream, int want) {
  int got = 0;
  FrameDescriptor frame;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got < want && std::chrono::steady_clock::now() < deadline) {
    const LiveStream::Pull result = stream.next(frame, 100ms);
    if (result == LiveStream::Pull::Ended) {
      break;
    }
    got += result == LiveStream::Pull::Frame ? 1 : 0;
  }
  return got;
}

// Waits for the stream to fail; its failure.
Tavrin::Failure failureOf(LiveStream& stream) {
  EXPECT_TRUE(tavrin_test::eventually([&] { return stream.state() == StreamState::Failed; }))
      << Tavrin::streamStateName(stream.state());
  return stream.failure();
}

const char* const kRealm = "tavrin test";

// The three checks every server gets: the right password reads frames and
// the transaction list, a wrong one is a 401 that names the realm, none
// names what the server asks for.
void checkServer(const std::string& base) {
  {
    LiveStream stream;
    ASSERT_FALSE(stream.open("http://viewer:Open%20Sesame@" + base + "/live.mjpg"));
    EXPECT_EQ(pull(stream, 5), 5) << stream.failure().text();
  }
  const QueryResult items =
      Tavrin::runTransactionQuery("http://viewer:Open%20Sesame@" + base + "/items.xml");
  ASSERT_TRUE(items.ok()) << items.failure.text();
  EXPECT_EQ(items.items.size(), 3u);
  {
    LiveStream stream;
    ASSERT_FALSE(stream.open("http://viewer:wrong@" + base + "/live.mjpg"));
    const Tavrin::Failure failure = failureOf(stream);
    EXPECT_EQ(failure.reason, FailureReason::HttpStatus) << failure.text();
    EXPECT_EQ(failure.httpStatus, 401);
    EXPECT_NE(failure.text().find(kRealm), std::string::npos) << failure.text();
    EXPECT_EQ(failure.text().find("wrong"), failure.text().find("wrong credentials"));
  }
  {
    LiveStream stream;
    ASSERT_FALSE(stream.open("http://" + base + "/live.mjpg"));
    const Tavrin::Failure failure = failureOf(stream);
    EXPECT_EQ(failure.reason, FailureReason::AuthenticationRequired) << failure.text();
  }
  const QueryResult refused =
      Tavrin::runTransactionQuery("http://viewer:wrong@" + base + "/items.xml");
  EXPECT_EQ(refused.failure.reason, FailureReason::HttpStatus) << refused.failure.text();
  EXPECT_EQ(refused.httpStatus, 401);
}

TEST(AuthApache, DigestMd5WithQopAuth) {
  tavrin_test::DaemonProcess apache("apache");
  apache.writeFile("html/live.mjpg", multipartFile(10));
  apache.writeFile("html/items.xml", readData("xml/ordered_items.xml"));
  apache.writeFile("htdigest", std::string("viewer:") + kRealm + ":" +
                                   md5Hex(std::string("viewer:") + kRealm + ":Open Sesame") + "\n");
  const std::string modules = "/usr/lib/apache2/modules/";
  std::string conf = "ServerRoot \"@DIR@\"\nServerName 127.0.0.1\nListen 127.0.0.1:@PORT@\n"
                     "PidFile @DIR@/httpd.pid\nErrorLog @DIR@/error.log\nLogLevel warn\n"
                     "DefaultRuntimeDir @DIR@\nMutex file:@DIR@ default\n";
  for (const char* module : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
                             "auth_digest", "mime"}) {
    conf += std::string("LoadModule ") + module + "_module " + modules + "mod_" + module + ".so\n";
  }
  if (geteuid() == 0) {
    conf += "User www-data\nGroup www-data\n";
  }
  apache.writeFile("mime.types", "");
  conf += "DocumentRoot \"@DIR@/html\"\nKeepAlive On\nTypesConfig @DIR@/mime.types\n"
          "AddType \"multipart/x-mixed-replace; boundary=myboundary\" .mjpg\n"
          "AddType text/xml .xml\n"
          "<Directory \"@DIR@/html\">\n  AuthType Digest\n  AuthName \"" +
          std::string(kRealm) +
          "\"\n  AuthDigestProvider file\n  AuthUserFile \"@DIR@/htdigest\"\n"
          "  Require valid-user\n</Directory>\n";
  if (!apache.start({"/usr/sbin/apache2", "-X", "-f", "@DIR@/httpd.conf"}, "httpd.conf", conf)) {
    if (access("/usr/sbin/apache2", X_OK) != 0) {
      GTEST_SKIP() << apache.lastError();
    }
    FAIL() << apache.lastError();
  }
  const std::string base = "127.0.0.1:" + std::to_string(apache.port());
  // curl agrees that the server asks for Digest and takes these credentials.
  const std::string curl =
      "curl -s -o /dev/null -w '%{http_code}' --digest -u 'viewer:Open Sesame' "
      "http://" +
      base + "/items.xml";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(curl.c_str(), "r"), pclose);
  char code[8] = {0};
  ASSERT_NE(pipe, nullptr);
  ASSERT_NE(std::fgets(code, sizeof code, pipe.get()), nullptr);
  EXPECT_STREQ(code, "200");
  checkServer(base);
}

TEST(AuthLighttpd, DigestSha256) {
  tavrin_test::DaemonProcess lighttpd("lighttpd");
  lighttpd.writeFile("html/live.mjpg", multipartFile(10));
  lighttpd.writeFile("html/items.xml", readData("xml/ordered_items.xml"));
  lighttpd.writeFile("users", "viewer:Open Sesame\n");
  const std::string conf =
      "server.document-root = \"@DIR@/html\"\nserver.bind = \"127.0.0.1\"\n"
      "server.port = @PORT@\nserver.errorlog = \"@DIR@/error.log\"\n"
      "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
      "mimetype.assign = (\".mjpg\" => \"multipart/x-mixed-replace; boundary=myboundary\", "
      "\".xml\" => \"text/xml\")\n"
      "auth.backend = \"plain\"\nauth.backend.plain.userfile = \"@DIR@/users\"\n"
      "auth.require = (\"/\" => (\"method\" => \"digest\", \"algorithm\" => \"SHA-256\", "
      "\"realm\" => \"" +
      std::string(kRealm) + "\", \"require\" => \"valid-user\"))\n";
  if (!lighttpd.start({"/usr/sbin/lighttpd", "-D", "-f", "@DIR@/lighttpd.conf"}, "lighttpd.conf",
                      conf)) {
    if (access("/usr/sbin/lighttpd", X_OK) != 0) {
      GTEST_SKIP() << lighttpd.lastError();
    }
    FAIL() << lighttpd.lastError();
  }
  checkServer("127.0.0.1:" + std::to_string(lighttpd.port()));
}

class AuthSim : public ::testing::TestWithParam<const char*> {};

TEST_P(AuthSim, EverySchemeOfTheSimulator) {
  tavrin_sim::SimProcess sim;
  ASSERT_TRUE(sim.start({"--auth", GetParam(), "--rate", "50"})) << sim.lastError();
  const std::string base = "127.0.0.1:" + std::to_string(sim.port());
  {
    LiveStream stream;
    ASSERT_FALSE(stream.open("http://admin:admin@" + base + "/live"));
    EXPECT_EQ(pull(stream, 3), 3) << stream.failure().text();
  }
  const QueryResult items =
      Tavrin::runTransactionQuery("http://admin:admin@" + base + "/transactions");
  EXPECT_TRUE(items.ok()) << items.failure.text();
  LiveStream wrong;
  ASSERT_FALSE(wrong.open("http://admin:nope@" + base + "/live"));
  EXPECT_EQ(failureOf(wrong).httpStatus, 401);
  LiveStream none;
  ASSERT_FALSE(none.open("http://" + base + "/live"));
  EXPECT_EQ(failureOf(none).reason, FailureReason::AuthenticationRequired);
}

INSTANTIATE_TEST_SUITE_P(Schemes, AuthSim,
                         ::testing::Values("basic", "digest", "digest-sha256", "any"));

TEST(AuthSimNonces, AReconnectAfterTheNonceWentStaleGoesOn) {
  tavrin_sim::SimProcess sim;
  ASSERT_TRUE(sim.start({"--auth", "digest", "--nonce-seconds", "1", "--rate", "50"}))
      << sim.lastError();
  // Each answer ends after five frames; the stream reconnects after 1.2 s,
  // when the nonce it holds has gone stale.
  LiveStream stream;
  StreamOptions options;
  options.autoReconnect = true;
  options.reconnectDelay = 1200ms;
  // Counted on the scheduler thread, read here while the stream goes on.
  std::atomic<int> reconnects{0};
  stream.onStateChange([&](const Tavrin::StateChange& change) {
    reconnects += change.state == StreamState::Reconnecting ? 1 : 0;
  });
  ASSERT_FALSE(stream.open(
      "http://admin:admin@127.0.0.1:" + std::to_string(sim.port()) + "/live?frames=5", options));
  EXPECT_EQ(pull(stream, 15), 15) << stream.failure().text();
  EXPECT_GE(reconnects.load(), 2);
  EXPECT_NE(stream.state(), StreamState::Failed) << stream.failure().text();
}

TEST(AuthRequests, NoCredentialsBeforeAChallengeAndTheCallersHeaders) {
  const std::string xml = readData("xml/ordered_items.xml");
  tavrin_test::ScriptServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(xml.size()) + "\r\n\r\n" + xml, {},
      true, true);
  ASSERT_TRUE(server.ok());
  Tavrin::QueryOptions options;
  options.headers = {{"X-Camera-Token", "abc 123"}};
  options.userAgent = "site-check/2";
  const QueryResult result = Tavrin::runTransactionQuery(
      "http://admin:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/t", options);
  ASSERT_TRUE(result.ok()) << result.failure.text();
  const std::string request = server.request();
  EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
  EXPECT_EQ(request.find("Content-Length"), std::string::npos) << request;
  EXPECT_EQ(request.find("Content-Type"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nUser-Agent: site-check/2\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nX-Camera-Token: abc 123\r\n"), std::string::npos) << request;
  // Header names and values that would change the request are refused.
  for (const Tavrin::Header& bad :
       {Tavrin::Header{"X-A", "1\r\nInjected: yes"}, Tavrin::Header{"X A", "1"},
        Tavrin::Header{"", "1"}, Tavrin::Header{"X:Y", "1"}}) {
    Tavrin::QueryOptions refused;
    refused.headers = {bad};
    EXPECT_EQ(Tavrin::runTransactionQuery("http://127.0.0.1:1/t", refused).failure.reason,
              FailureReason::InvalidOption)
        << bad.name;
    LiveStream stream;
    StreamOptions streamOptions;
    streamOptions.headers = {bad};
    EXPECT_EQ(stream.open("http://127.0.0.1:1/t", streamOptions).reason,
              FailureReason::InvalidOption);
  }
}

TEST(AuthRequests, AChallengeWithNothingSupportedIsNamed) {
  tavrin_test::ScriptServer server(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n"
      "Content-Length: 0\r\n\r\n",
      {}, true, true);
  ASSERT_TRUE(server.ok());
  const QueryResult result = Tavrin::runTransactionQuery(
      "http://admin:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/t");
  EXPECT_EQ(result.failure.reason, FailureReason::AuthNotSupported);
  EXPECT_NE(result.failure.text().find("Negotiate, NTLM"), std::string::npos)
      << result.failure.text();
}

} // namespace

namespace {

TEST(AuthKeepAlive, TheChannelAnswersTheChallengeToo) {
  tavrin_sim::SimProcess sim;
  ASSERT_TRUE(sim.start({"--auth", "digest"})) << sim.lastError();
  const std::string path =
      "127.0.0.1:" + std::to_string(sim.port()) + "/keepalive?interval=100&frames=3";
  std::atomic<long> beats{0};
  const Tavrin::Failure ok = Tavrin::holdKeepAlive("http://admin:admin@" + path, StreamOptions(),
                                                   10s, [&](long count, double) { beats = count; });
  // The simulator ends the channel after three heartbeats.
  EXPECT_EQ(beats.load(), 3);
  EXPECT_EQ(ok.reason, FailureReason::ClosedByPeer) << ok.text();
  EXPECT_EQ(
      Tavrin::holdKeepAlive("http://admin:bad@" + path, StreamOptions(), 10s, nullptr).httpStatus,
      401);
  EXPECT_EQ(Tavrin::holdKeepAlive("http://" + path, StreamOptions(), 10s, nullptr).reason,
            FailureReason::AuthenticationRequired);
}

} // namespace
