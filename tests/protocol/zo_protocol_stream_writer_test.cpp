// ZoProtocolStreamWriter on a loopback connection: the exact request bytes
// with a fixed clock, signatures checked by an independent computation, the
// stored cgi's separators, escaping of what goes into the JSON body and the
// query, writers without the plug-in, and a peer that checks what arrived.
#include "tavrin/protocol/zo_protocol_stream_writer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "connection_fixture.h"
#include "signature_check.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "tavrin/common/log.h"

namespace {

using Tavrin::StreamWriter;
using Tavrin::TcpConnect;
using Tavrin::ZoProtocolStreamWriter;
using tavrin_test::ConnectionHolder;
using tavrin_test::LogCapture;
using tavrin_test::LoopbackServer;
using tavrin_test::pythonSignatures;
using tavrin_test::RecordingProtocol;
using tavrin_test::runCommand;
using tavrin_test::SignatureInput;
using tavrin_test::SocketReader;

// 2024-05-06T07:08:09Z
constexpr const char* FIXED_TIME = "2024-05-06T07:08:09Z";
// Passed to setClock in place of the current time. The expected requests show that it renders as
// FIXED_TIME in the timestamp parameter.
std::int64_t fixedClock() { return 1714979289; }

// LogCapture counts this text. ExactRequestBytes expects it never to appear, and the child test
// expects it once per writer when signing is unavailable.
const char* const UNSIGNED_LOG = "requests go out without a signature";

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The value of header `name` in a request's header block ("" when absent).
std::string headerValue(const std::string& request, const std::string& name) {
  // The leading CRLF limits matches to header lines. For "Host", the value starts at at + 2 + 4 +
  // 2 (CRLF, the name, ": "), that is at + 8, and runs to the next CRLF.
  const size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) {
    return std::string();
  }
  const size_t from = at + name.size() + 4;
  return request.substr(from, request.find("\r\n", from) - from);
}

// What a server does: the request target cut at "&signature=", prefixed by
// "http://" and the Host header, signed with the password and the
// timestamp parameter.
SignatureInput signatureInput(const std::string& request, const std::string& password) {
  // The target starts after the first space of the request line. For "GET
  // /api/x?session_key=K&timestamp=T&signature=S HTTP/1.1", the target becomes
  // "/api/x?session_key=K&timestamp=T".
  const size_t targetAt = request.find(' ') + 1;
  const size_t cut = request.find("&signature=", targetAt);
  if (cut == std::string::npos) {
    return {"", password, "(no signature parameter)"};
  }
  const std::string target = request.substr(targetAt, cut - targetAt);
  // Because the target was cut at "&signature=", the text after the last "timestamp=" (10
  // characters) is the whole timestamp, "T" in the example above.
  const size_t stampAt = target.rfind("timestamp=");
  const std::string timestamp =
      stampAt == std::string::npos ? std::string() : target.substr(stampAt + 10);
  return {timestamp, password, "http://" + headerValue(request, "Host") + target};
}

std::string expectedSignature(const std::string& request, const std::string& password) {
  // Runs a single-element batch of the independent computation.
  return pythonSignatures({signatureInput(request, password)})[0];
}

// The signature parameter as sent.
std::string sentSignature(const std::string& request) {
  const size_t at = request.find("&signature=");
  if (at == std::string::npos) {
    return "(no signature parameter)";
  }
  // 11 is the length of "&signature=". The value ends at the next '&' (a query appended after the
  // signature) or at the space before the protocol, so "&signature=&a=1" yields an empty value.
  const size_t from = at + 11;
  return request.substr(from, request.find_first_of("& ", from) - from);
}

// A connection to a loopback server, connected.
class ZoWriterTest : public ::testing::Test {
protected:
  // reader and connection receive protocol's address, and protocol is declared before both, so it
  // is constructed first.
  ZoWriterTest() : reader(&protocol), connection(&protocol, &reader) {}

  void SetUp() override {
    ASSERT_TRUE(server.ok());
    protocol.attach(connection.get());
    connection->connect("127.0.0.1", server.port(), false, -1);
    ASSERT_TRUE(protocol.waitFor(TcpConnect::STATE_CONNECTED));
    // Waiting until the server has accepted ensures that every byte later counted by waitForBytes
    // comes from this connection.
    ASSERT_TRUE(server.waitForAccepted(1));
  }

  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(server.port()); }

  // Writes and returns the bytes the server received for this request.
  std::string writeAndReceive(ZoProtocolStreamWriter& writer, const char* body,
                              unsigned int bodyLength, const char* extra = nullptr,
                              unsigned int extraLength = 0) {
    // The server keeps every byte received on the connection across writes. m_seen marks what
    // earlier requests used, so the slice after it is this request alone.
    const int sent = writer.write(body, bodyLength, extra, extraLength);
    EXPECT_GT(sent, 0);
    if (sent <= 0 || !server.waitForBytes(m_seen + static_cast<size_t>(sent))) {
      return std::string();
    }
    const std::string received = server.received();
    const std::string request = received.substr(m_seen);
    m_seen = received.size();
    // An equal size confirms that the server got exactly the bytes write reported and nothing
    // more.
    EXPECT_EQ(request.size(), static_cast<size_t>(sent));
    return request;
  }

  LogCapture log;
  LoopbackServer server;
  RecordingProtocol protocol;
  SocketReader reader;
  ConnectionHolder connection;

private:
  size_t m_seen = 0;
};

// Fixed at build time: tests that need signing skip when the plug-in target was not built.
bool pluginBuilt() {
#ifdef TAVRIN_TEST_SIGNATURE_PLUGIN
  return true;
#else
  return false;
#endif
}

TEST(ZoProtocolStreamWriterAlone, RefusesWithoutAConnection) {
  ZoProtocolStreamWriter writer("key", "secret");
  // With no attachConnection, write refuses with -1, and the request buffer stays empty.
  EXPECT_EQ(writer.write("", 0, nullptr, 0), -1);
  EXPECT_EQ(writer.getBufferSize(), 0u);
}

TEST(ZoProtocolStreamWriterAlone, LoadsThePluginBesideTheLibrary) {
  if (!pluginBuilt()) {
    GTEST_SKIP() << "the signature plug-in is not built";
  }
  ZoProtocolStreamWriter writer("key", "secret");
  EXPECT_TRUE(writer.canSign());
}

// One request per row, each on a fresh writer with the fixed clock. {host}
// is the Host header's value, {sig} the signature a server computes from the
// bytes above it (checked independently); a row without {sig} is unsigned.
TEST_F(ZoWriterTest, ExactRequestBytes) {
  if (!pluginBuilt()) {
    GTEST_SKIP() << "the signature plug-in is not built";
  }
  // Every row expects the same fixed header sequence after the request target. Then
  // Content-Length, any extra headers, a blank line and the body follow.
  const std::string head = " HTTP/1.1\r\nHost: {host}\r\nAccept-Encoding: identity\r\n"
                           "Connection: close\r\n";
  const std::string json = "{\"username\": \"admin\",\"password\": \"secret\",\"app_code\": "
                           "\"ZOVA Client\",\"timestamp\": \"2024-05-06T07:08:09Z\",\"vendor\": "
                           "\"zova\"}";
  // The 605-character cgi pushes the request line past 399 characters, and the 300-character
  // password pushes the JSON body past 199 characters.
  const std::string longCgi = "/api/" + std::string(600, 'p');
  const std::string longPassword(300, 'w');
  const std::string longJson = "{\"username\": \"admin\",\"password\": \"" + longPassword +
                               "\",\"app_code\": \"ZOVA Client\",\"timestamp\": "
                               "\"2024-05-06T07:08:09Z\",\"vendor\": \"zova\"}";
  const std::string query = "&a=1&b=2";
  const std::string escapedJson =
      "{\"username\": \"ad\\\"min\",\"password\": \"p\\\"w\\\\d\xc3\xa9\\u0001\\n\","
      "\"app_code\": \"ZOVA Client\",\"timestamp\": \"2024-05-06T07:08:09Z\",\"vendor\": "
      "\"zova\"}";
  // method is a plain int, so the out-of-range value 7 can be cast to CgiMethod. The
  // authentication-key rows carry user and password in a JSON body, while the others send user as
  // session_key in the query.
  const struct {
    const char* name;
    std::string user;
    std::string password;
    int method;
    std::string cgi;
    bool address; // setAddressInfo("cam.example", 8080)
    const char* body;
    unsigned int bodyLength;
    const char* extra;
    unsigned int extraLength;
    std::string expected;
  } rows[] = {
      {"authentication-key request", "admin", "secret", StreamWriter::CGI_POST,
       "/api/authentication_keys", false, "", 0, nullptr, 0,
       "POST /api/authentication_keys" + head + "Content-Length: " + std::to_string(json.size()) +
           "\r\n\r\n" + json},
      {"user and password escaped in the JSON body", "ad\"min", "p\"w\\d\xc3\xa9\x01\n",
       StreamWriter::CGI_POST, "/api/authentication_keys", false, "", 0, nullptr, 0,
       "POST /api/authentication_keys" + head +
           "Content-Length: " + std::to_string(escapedJson.size()) + "\r\n\r\n" + escapedJson},
      {"a JSON body longer than 199 characters is sent whole", "admin", longPassword,
       StreamWriter::CGI_POST, "/api/authentication_keys", false, "", 0, nullptr, 0,
       "POST /api/authentication_keys" + head +
           "Content-Length: " + std::to_string(longJson.size()) + "\r\n\r\n" + longJson},
      {"the authentication-key request with GET carries no body", "admin", "secret",
       StreamWriter::CGI_GET, "/api/authentication_keys", false, "", 0, nullptr, 0,
       "GET /api/authentication_keys" + head + "Content-Length: 0\r\n\r\n"},
      {"signed GET", "KEY1", "secret", StreamWriter::CGI_GET, "/api/x", false, "", 0, nullptr, 0,
       "GET /api/x?session_key=KEY1&timestamp=2024-05-06T07:08:09Z&signature={sig}" + head +
           "Content-Length: 0\r\n\r\n"},
      {"a cgi with a question mark gets &", "KEY1", "secret", StreamWriter::CGI_GET, "/api/y?a=1",
       false, "", 0, nullptr, 0,
       "GET /api/y?a=1&session_key=KEY1&timestamp=2024-05-06T07:08:09Z&signature={sig}" + head +
           "Content-Length: 0\r\n\r\n"},
      {"GET body appended after the signature, unsigned", "KEY1", "secret", StreamWriter::CGI_GET,
       "/api/x", false, query.c_str(), 0, nullptr, 0,
       "GET /api/x?session_key=KEY1&timestamp=2024-05-06T07:08:09Z&signature={sig}&a=1&b=2" + head +
           "Content-Length: 0\r\n\r\n"},
      {"GET with a body length: the query is cut there and no body follows", "KEY1", "secret",
       StreamWriter::CGI_GET, "/api/x", false, query.c_str(), 4, nullptr, 0,
       "GET /api/x?session_key=KEY1&timestamp=2024-05-06T07:08:09Z&signature={sig}&a=1" + head +
           "Content-Length: 0\r\n\r\n"},
      {"any method but POST and GET: GET without the query", "KEY1", "secret", 7, "/api/x", false,
       query.c_str(), 0, nullptr, 0,
       "GET /api/x?session_key=KEY1&timestamp=2024-05-06T07:08:09Z&signature={sig}" + head +
           "Content-Length: 0\r\n\r\n"},
      {"a session key with &, # and a space is percent-encoded", "a&b #c=d%", "secret",
       StreamWriter::CGI_GET, "/api/x", false, "", 0, nullptr, 0,
       "GET /api/x?session_key=a%26b%20%23c%3Dd%25&timestamp=2024-05-06T07:08:09Z&signature={sig}" +
           head + "Content-Length: 0\r\n\r\n"},
      {"signed POST with a body and extra headers with percent signs", "KEY1", "secret",
       StreamWriter::CGI_POST, "/api/p", false, "{\"a\":1}", 7,
       "Content-Type: application/json\r\nX-Format: %s%d%n%%\r\n", 1,
       "POST /api/p?session_key=KEY1&timestamp=2024-05-06T07:08:09Z&signature={sig}" + head +
           "Content-Length: 7\r\nContent-Type: application/json\r\nX-Format: %s%d%n%%\r\n\r\n"
           "{\"a\":1}"},
      {"extra headers with length 0 are left out", "KEY1", "secret", StreamWriter::CGI_GET,
       "/api/x", false, "", 0, "X-Left: out\r\n", 0,
       "GET /api/x?session_key=KEY1&timestamp=2024-05-06T07:08:09Z&signature={sig}" + head +
           "Content-Length: 0\r\n\r\n"},
      {"host and port of setAddressInfo in the Host header and the signed text", "KEY1", "secret",
       StreamWriter::CGI_GET, "/api/x", true, "", 0, nullptr, 0,
       "GET /api/x?session_key=KEY1&timestamp=2024-05-06T07:08:09Z&signature={sig}" +
           replaceAll(head, "{host}", "cam.example:8080") + "Content-Length: 0\r\n\r\n"},
      {"a request line longer than 399 characters is sent whole", "KEY1", "secret",
       StreamWriter::CGI_GET, longCgi, false, "", 0, nullptr, 0,
       "GET " + longCgi + "?session_key=KEY1&timestamp=2024-05-06T07:08:09Z&signature={sig}" +
           head + "Content-Length: 0\r\n\r\n"},
  };
  std::vector<std::string> requests;
  std::vector<std::string> expectations;
  std::vector<SignatureInput> inputs;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh writer per row keeps separators from accumulating in the stored cgi, which the next
    // test shows happening on reuse.
    ZoProtocolStreamWriter writer(row.user.c_str(), row.password.c_str());
    writer.setClock(fixedClock);
    writer.attachConnection(connection.get());
    writer.setMethod(static_cast<StreamWriter::CgiMethod>(row.method));
    writer.setCgi(row.cgi);
    if (row.address) {
      writer.setAddressInfo("cam.example", 8080);
    }
    requests.push_back(
        writeAndReceive(writer, row.body, row.bodyLength, row.extra, row.extraLength));
    // {host} is filled in before the signature input is taken, so the signed text names the same
    // host as the Host header.
    const std::string expected = replaceAll(row.expected, "{host}", hostHeader());
    const size_t sigAt = expected.find("{sig}");
    // Signed rows add inputs in row order, and the counter in the second loop consumes the batch
    // results in that same order.
    if (sigAt != std::string::npos) {
      // Signed from the expected bytes, not from what was sent.
      inputs.push_back(signatureInput(expected, row.password));
    }
    expectations.push_back(expected);
  }
  const std::vector<std::string> signatures = pythonSignatures(inputs);
  size_t signature = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    std::string expected = expectations[i];
    const size_t sigAt = expected.find("{sig}");
    if (sigAt != std::string::npos) {
      // Every signature the independent computation returns must be 86 characters long; the stream
      // shows the output when that is not so.
      ASSERT_EQ(signatures[signature].size(), 86u) << signatures[signature];
      expected.replace(sigAt, 5, signatures[signature++]);
    }
    EXPECT_EQ(requests[i], expected);
  }
  // With the plug-in built, no row falls back to an unsigned request.
  EXPECT_EQ(log.count(UNSIGNED_LOG), 0);
}

// The stored cgi keeps the separator: a second write without setCgi signs
// and sends "/api/x?&...".
TEST_F(ZoWriterTest, SignedWritesAppendTheSeparatorToTheStoredCgi) {
  if (!pluginBuilt()) {
    GTEST_SKIP() << "the signature plug-in is not built";
  }
  ZoProtocolStreamWriter writer("KEY1", "secret");
  writer.setClock(fixedClock);
  writer.attachConnection(connection.get());
  writer.setMethod(StreamWriter::CGI_GET);
  // setCgi is called only once. Each signed write then extends the stored cgi: "/api/x" becomes
  // "/api/x?", then "/api/x?&", then "/api/x?&&". Each request is built from the cgi as it stood
  // before that write's separator.
  writer.setCgi("/api/x");
  const std::string prefixes[] = {
      "GET /api/x?session_key=", "GET /api/x?&session_key=", "GET /api/x?&&session_key="};
  const std::string cgis[] = {"/api/x?", "/api/x?&", "/api/x?&&"};
  std::vector<std::string> requests;
  std::vector<SignatureInput> inputs;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    requests.push_back(writeAndReceive(writer, "", 0));
    EXPECT_EQ(requests[i].compare(0, prefixes[i].size(), prefixes[i]), 0) << requests[i];
    EXPECT_EQ(writer.getCgi(), cgis[i]);
    // Inputs come from the sent request, because the extra separators are part of the signed text.
    inputs.push_back(signatureInput(requests[i], "secret"));
  }
  const std::vector<std::string> signatures = pythonSignatures(inputs);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sentSignature(requests[i]), signatures[i]) << requests[i];
  }
  // The authentication-key request leaves the cgi alone.
  writer.setCgi("/api/authentication_keys");
  writer.setMethod(StreamWriter::CGI_POST);
  writeAndReceive(writer, "", 0);
  // A POST to the authentication-key path adds no separator, so getCgi returns what was set.
  EXPECT_EQ(writer.getCgi(), "/api/authentication_keys");
}

// Before setAddressInfo the Host header and the signed text carry the
// connection's host and port.
TEST_F(ZoWriterTest, HostFallsBackToTheConnection) {
  // No clock and no setAddressInfo: only the Host value and the signature's consistency with the
  // sent bytes are checked, so the real time is fine.
  ZoProtocolStreamWriter writer("KEY1", "secret");
  writer.attachConnection(connection.get());
  writer.setMethod(StreamWriter::CGI_GET);
  writer.setCgi("/api/x");
  const std::string request = writeAndReceive(writer, "", 0);
  EXPECT_EQ(headerValue(request, "Host"), hostHeader());
  if (pluginBuilt()) {
    // Signatures are compared only when the plug-in exists; without it the request goes out
    // unsigned.
    EXPECT_EQ(sentSignature(request), expectedSignature(request, "secret"));
  }
}

// The request buffer: POST needs are kept between half the buffer and all
// of it, replaced by exactly the need otherwise; a GET only grows it.
TEST_F(ZoWriterTest, RequestBufferGrowsAndShrinks) {
  ZoProtocolStreamWriter writer("KEY1", "secret");
  writer.setClock(fixedClock);
  writer.attachConnection(connection.get());
  writer.setMethod(StreamWriter::CGI_POST);
  const std::string big(5000, 'b');
  writer.setCgi("/api/p");
  // The first POST with a 5000-byte body sets the buffer to the request's size plus one byte.
  const std::string first = writeAndReceive(writer, big.data(), 5000);
  ASSERT_GT(first.size(), 5000u);
  EXPECT_EQ(writer.getBufferSize(), first.size() + 1);
  writer.setCgi("/api/p");
  // A 10-byte body needs less than half of that buffer, so the buffer is replaced by exactly the
  // new need. setCgi resets the stored cgi so every request uses the same path.
  const std::string second = writeAndReceive(writer, big.data(), 10);
  EXPECT_EQ(writer.getBufferSize(), second.size() + 1);
  const unsigned int size = writer.getBufferSize();
  writer.setCgi("/api/p");
  // An empty body needs slightly less than the previous request but more than half the buffer, so
  // the size is kept.
  writeAndReceive(writer, big.data(), 0);
  EXPECT_EQ(writer.getBufferSize(), size);
  writer.setMethod(StreamWriter::CGI_GET);
  // A GET whose need exceeds the current buffer grows it to that need plus one.
  writer.setCgi("/api/" + std::string(3000, 'g'));
  const std::string get = writeAndReceive(writer, "", 0);
  EXPECT_EQ(writer.getBufferSize(), get.size() + 1);
}

TEST_F(ZoWriterTest, NullPostBodyWithALengthIsRefused) {
  ZoProtocolStreamWriter writer("KEY1", "secret");
  writer.attachConnection(connection.get());
  writer.setCgi("/api/p");
  // A null body with a non-zero length makes write return -1 before sending anything.
  EXPECT_EQ(writer.write(nullptr, 5, nullptr, 0), -1);
}

// The peer: the request as it arrived, with the real clock, checked the way
// a server checks it.
TEST_F(ZoWriterTest, PeerRecomputesTheSignatureFromWhatArrived) {
  if (!pluginBuilt()) {
    GTEST_SKIP() << "the signature plug-in is not built";
  }
  // The password mixes UTF-8, a space, a quote and '&'. The session key's '&', space and '#' must
  // arrive as %26, %20 and %23.
  const std::string password = "s3cr\xc3\xa9t \"&";
  ZoProtocolStreamWriter writer("sess&ion #1", password.c_str());
  writer.attachConnection(connection.get());
  writer.setMethod(StreamWriter::CGI_GET);
  writer.setCgi("/api/v1/cameras?limit=5");
  const std::time_t before = std::time(nullptr);
  // The body has length 0, so "&extra=1" is appended whole after the signature. 26 is the byte
  // count of "Accept: application/json\r\n", so that header is sent whole.
  const int sent = writer.write("&extra=1", 0, "Accept: application/json\r\n", 26);
  ASSERT_GT(sent, 0);
  ASSERT_TRUE(server.waitForBytes(static_cast<size_t>(sent)));
  const std::string request = server.received();
  ASSERT_EQ(request.size(), static_cast<size_t>(sent));
  // A GET carries no body, so the request must end with the blank line after the headers.
  ASSERT_EQ(request.substr(request.size() - 4), "\r\n\r\n");

  EXPECT_EQ(sentSignature(request), expectedSignature(request, password));
  EXPECT_EQ(
      request.rfind("GET /api/v1/cameras?limit=5&session_key=sess%26ion%20%231&timestamp=", 0), 0u)
      << request;
  EXPECT_NE(request.find("&signature=" + sentSignature(request) + "&extra=1 HTTP/1.1\r\n"),
            std::string::npos)
      << request;
  EXPECT_EQ(headerValue(request, "Accept"), "application/json");

  // The timestamp is now, in UTC.
  const size_t stampAt = request.find("timestamp=") + 10;
  const std::string stamp = request.substr(stampAt, 20);
  std::tm broken{};
  ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &broken), nullptr) << stamp;
  // timegm reads the broken-down time as UTC. The one-second slack on each side covers time()
  // rounding around the write.
  const std::time_t when = timegm(&broken);
  EXPECT_GE(when, before - 1);
  EXPECT_LE(when, std::time(nullptr) + 1);
}

// ---- Writers without the plug-in -------------------------------------------
//
// The plug-in is looked for beside libtavrin.so first, then on the loader's
// search path. These tests run this program again with LD_LIBRARY_PATH
// naming folders that hold a copy of libtavrin.so and, by case, no plug-in,
// the plug-in, or a plug-in that lacks a function. (The program finds
// libtavrin.so through RUNPATH, which LD_LIBRARY_PATH overrides.) The child
// runs ZoProtocolStreamWriterChild.* with TAVRIN_TEST_EXPECT_SIGNING set.

const char* const CHILD_VARIABLE = "TAVRIN_TEST_EXPECT_SIGNING";

std::string libtavrinPath() {
  Dl_info info;
  // dladdr on a function defined in libtavrin reports the file of the shared object that holds it,
  // that is, the copy actually loaded.
  if (dladdr(reinterpret_cast<const void*>(&trace_set_log_callback), &info) == 0 ||
      info.dli_fname == nullptr) {
    return std::string();
  }
  return info.dli_fname;
}

class PluginFolders : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX suffix in place. "lib" holds the copied library and "other"
    // serves as a second search folder.
    char name[] = "/tmp/tavrin-plugin-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    m_root = name;
    std::filesystem::create_directory(m_root + "/lib");
    std::filesystem::create_directory(m_root + "/other");
    const std::string library = libtavrinPath();
    ASSERT_FALSE(library.empty());
    std::filesystem::copy_file(library, m_root + "/lib/libtavrin.so.0");
  }
  void TearDown() override {
    if (!m_root.empty()) {
      std::filesystem::remove_all(m_root);
    }
  }

  // Copies `plugin` as the plug-in into `folder` ("lib" or "other").
  void place(const char* plugin, const char* folder) {
    std::filesystem::copy_file(plugin, m_root + "/" + folder + "/libdizurerividi.so");
  }

  // Runs the child test with `path` (folders of m_root, in order) and tells
  // whether it passed; its output goes into the failure message.
  void runChild(const std::string& path, bool expectSigning) {
    char self[4096];
    // readlink does not terminate the path, so one byte is reserved for the '\0'. The path names
    // this test program, run again as the child.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    int status = -1;
    // The environment assignments prefix the command for the shell. The filter runs only the child
    // test, and 2>&1 folds its errors into output.
    const std::string output =
        runCommand(std::string("LD_LIBRARY_PATH=") + path + " " + CHILD_VARIABLE + "=" +
                       (expectSigning ? "1" : "0") + " TAVRIN_TEST_LIBRARY_FOLDER=" + m_root +
                       "/lib " + self + " --gtest_filter='ZoProtocolStreamWriterChild.*' 2>&1",
                   &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // Requiring exactly one passed test catches a child that skipped, which also exits with status
    // 0.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  }

  std::string m_root;
};

// "lib" holds only the library copy, with no plug-in anywhere on the path.
TEST_F(PluginFolders, WithoutThePluginRequestsGoOutUnsigned) { runChild(m_root + "/lib", false); }

TEST_F(PluginFolders, APluginWithoutOneFunctionIsNotUsed) {
  // This plug-in lacks one of the functions the library needs, so the child must still send
  // unsigned requests.
  place(TAVRIN_TEST_HMAC_ONLY_PLUGIN, "lib");
  runChild(m_root + "/lib", false);
}

TEST_F(PluginFolders, ThePluginBesideTheLibraryComesFirst) {
  if (!pluginBuilt()) {
    GTEST_SKIP() << "the signature plug-in is not built";
  }
#ifdef TAVRIN_TEST_SIGNATURE_PLUGIN
  place(TAVRIN_TEST_SIGNATURE_PLUGIN, "lib");
#endif
  place(TAVRIN_TEST_HMAC_ONLY_PLUGIN, "other");
  // "other" comes first on the search path and holds the incomplete plug-in, while the full one
  // sits beside the library. Expecting signing shows that the folder beside the library is
  // searched first.
  runChild(m_root + "/other:" + m_root + "/lib", true);
}

TEST_F(PluginFolders, ThenTheLoaderSearchPath) {
  if (!pluginBuilt()) {
    GTEST_SKIP() << "the signature plug-in is not built";
  }
#ifdef TAVRIN_TEST_SIGNATURE_PLUGIN
  place(TAVRIN_TEST_SIGNATURE_PLUGIN, "other");
#endif
  // Nothing sits beside the library, so signing is possible only through the plug-in in "other" on
  // the loader's search path.
  runChild(m_root + "/lib:" + m_root + "/other", true);
}

// A separate fixture name lets the child's filter select just this test while reusing the
// connected loopback fixture.
class ZoProtocolStreamWriterChild : public ZoWriterTest {};

// Run only as the child of the tests above.
TEST_F(ZoProtocolStreamWriterChild, SignsOrNotAsThePluginAllows) {
  const char* expect = std::getenv(CHILD_VARIABLE);
  if (expect == nullptr) {
    GTEST_SKIP() << "run by the PluginFolders tests";
  }
  const bool expectSigning = std::string(expect) == "1";
  // The copy is the one loaded.
  const char* folder = std::getenv("TAVRIN_TEST_LIBRARY_FOLDER");
  ASSERT_NE(folder, nullptr);
  // A zero result from rfind at position 0 means the loaded path starts with the copy's folder, so
  // LD_LIBRARY_PATH did override RUNPATH.
  ASSERT_EQ(libtavrinPath().rfind(std::string(folder) + "/", 0), 0u) << libtavrinPath();

  std::vector<std::string> signed_;
  std::vector<SignatureInput> inputs;
  // Two writers with two writes each: setCgi resets the stored cgi before every write, so each
  // request has the same form.
  for (int writers = 0; writers < 2; ++writers) {
    ZoProtocolStreamWriter writer("KEY1", "secret");
    EXPECT_EQ(writer.canSign(), expectSigning);
    writer.setClock(fixedClock);
    writer.attachConnection(connection.get());
    writer.setMethod(StreamWriter::CGI_GET);
    for (int i = 0; i < 2; ++i) {
      writer.setCgi("/api/x");
      const std::string request = writeAndReceive(writer, "&a=1", 0);
      if (expectSigning) {
        signed_.push_back(request);
        inputs.push_back(signatureInput(request, "secret"));
      } else {
        // The unsigned form still carries an empty signature parameter, followed by the appended
        // body.
        EXPECT_EQ(request, "GET /api/x?session_key=KEY1&timestamp=" + std::string(FIXED_TIME) +
                               "&signature=&a=1 HTTP/1.1\r\nHost: " + hostHeader() +
                               "\r\nAccept-Encoding: identity\r\nConnection: close\r\n"
                               "Content-Length: 0\r\n\r\n");
      }
    }
    // Once per writer.
    EXPECT_EQ(log.count(UNSIGNED_LOG), expectSigning ? 0 : writers + 1);
  }
  // All signed requests are checked in one batch, in the order they were sent.
  const std::vector<std::string> signatures = pythonSignatures(inputs);
  for (size_t i = 0; i < signed_.size(); ++i) {
    EXPECT_EQ(sentSignature(signed_[i]), signatures[i]) << signed_[i];
  }
}

} // namespace
