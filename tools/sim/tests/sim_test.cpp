// tavrin-sim against real clients: ffmpeg, curl, xmllint and python3's XML
// parser; the library's readers; raw sockets for the wire details, the
// credentials and every fault option.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "auth.h"
#include "digit_font.h"
#include "sim_client.h"
#include "sim_process.h"

namespace {

using sim_test::get;
using sim_test::Part;
using sim_test::Recorder;
using tavrin_sim::SimProcess;

// The answer's header block and body.
std::pair<std::string, std::string> splitAnswer(const std::string& answer) {
  // With no blank line yet the whole answer counts as header and the body is empty; otherwise the
  // header keeps its closing CRLF CRLF.
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) {
    return {answer, ""};
  }
  return {answer.substr(0, end + 4), answer.substr(end + 4)};
}

// Everything up to the first CRLF; with no CRLF it is the whole answer, and an empty answer gives
// "".
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

bool hasTool(const char* tool) {
  // Uses the shell's command -v; any non-zero status counts as absent.
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Each test gets its own simulator process, started in SetUp; a failed start stops the test with
// the simulator's last error.
class SimTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(sim.start()) << sim.lastError(); }
  std::string url(const std::string& target, bool credentials = true) const {
    // Credentials go in the user part of the URL for the external tools, and the port is the
    // running simulator's.
    return std::string("http://") + (credentials ? "admin:admin@" : "") +
           "127.0.0.1:" + std::to_string(sim.port()) + target;
  }
  SimProcess sim;
};

// --- ffmpeg, curl, xmllint, python3 -----------------------------------------

TEST_F(SimTest, FfmpegDecodesEveryLiveFrame) {
  // A missing ffmpeg fails the test rather than skipping it.
  ASSERT_TRUE(hasTool("ffmpeg"));
  // Both chunked=0 and chunked=1, so ffmpeg's mpjpeg input is checked over plain and chunked
  // transfer alike.
  for (const char* chunked : {"0", "1"}) {
    int status = 0;
    const std::string out = sim_test::run(
        "ffmpeg -nostdin -v error -f mpjpeg -i '" +
            url(std::string("/live?frames=20&rate=0&width=320&height=240&chunked=") + chunked) +
            "' -f framecrc - 2>/dev/null",
        &status);
    int frames = 0;
    std::size_t at = 0;
    // framecrc writes one line per packet, starting with its stream index, so each "\n0," counts
    // one frame of stream 0.
    while ((at = out.find("\n0,", at)) != std::string::npos) {
      ++frames;
      ++at;
    }
    // Each decoded frame is 320 x 240 in 4:2:0: 115200 bytes.
    EXPECT_EQ(frames, 20) << "chunked=" << chunked << "\n" << out;
    EXPECT_NE(out.find("115200"), std::string::npos);
  }
}

TEST_F(SimTest, XmlAnswersAreWellFormedForXmllintAndPython) {
  ASSERT_TRUE(hasTool("curl") && hasTool("xmllint") && hasTool("python3"));
  // Debian's python3 (installed by scripts/install-deps) starts fastest.
  const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // Prints the root tag, the number of transactionList/item elements and the number of distinct
  // (server, device) source pairs among all items, in the same form as each case's expected line.
  const std::string count =
      python +
      " -c 'import sys,xml.etree.ElementTree as E; r=E.parse(sys.stdin).getroot(); "
      "print(r.tag, len(r.findall(\"transactionList/item\")), "
      "len({(i.findtext(\"sourceNodeId/server\"), i.findtext(\"sourceNodeId/device\")) for i in "
      "r.iter(\"item\")}))'";
  struct Case {
    std::string target;
    std::string expected;
  };
  // Each expected line is root tag, item count and source count; the error case must still produce
  // a well-formed root with no items.
  for (const Case& c : std::vector<Case>{
           {"/transactions?items=7", "nextTransactionResponse 7 3"},
           {"/transactions/prev?items=5&chunked=1", "prevTransactionResponse 5 3"},
           {"/transactions?type=seek&items=9&sources=4&chunked=1&chunk_size=7",
            "seekTransactionResponse 9 4"},
           {"/export?items=3&sources=1", "exportResponse 3 1"},
           {"/transactions?error=1", "nextTransactionResponse 0 0"},
       }) {
    int lint = -1;
    // The pipe's status is xmllint's, so lint is 0 only when the body parses; when curl -f fails,
    // xmllint gets no input and fails too.
    sim_test::run("curl -sf '" + url(c.target) + "' | xmllint --noout - 2>&1", &lint);
    EXPECT_EQ(lint, 0) << c.target;
    const std::string out = sim_test::run("curl -sf '" + url(c.target) + "' | " + count);
    EXPECT_EQ(out, c.expected + "\n") << c.target;
  }
  // The chunked answer really is chunked, the other one has a Content-Length.
  const std::string chunked =
      sim_test::exchange(sim.port(), get("/export?chunked=1&chunk_size=100"));
  EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  std::string body;
  // The whole body must dechunk, including the final zero-size chunk.
  EXPECT_TRUE(sim_test::dechunk(splitAnswer(chunked).second, body));
  EXPECT_NE(body.find("</exportResponse>"), std::string::npos);
  const std::string plain = sim_test::exchange(sim.port(), get("/export"));
  const auto parts = splitAnswer(plain);
  // The stated Content-Length must equal the body actually received.
  EXPECT_NE(parts.first.find("Content-Length: " + std::to_string(parts.second.size()) + "\r\n"),
            std::string::npos);
}

// --- the wire formats -------------------------------------------------------

TEST_F(SimTest, LivePartsCarryTheirNumberInHeadersAndPicture) {
  bool reset = false;
  const std::string answer = sim_test::exchange(
      sim.port(), get("/live?frames=12&rate=0&first=995&width=160&height=120"), 10000, &reset);
  const auto split = splitAnswer(answer);
  EXPECT_EQ(statusLine(split.first), "HTTP/1.1 200 OK");
  EXPECT_NE(split.first.find("Content-Type: multipart/x-mixed-replace; boundary=tavrinsim\r\n"),
            std::string::npos);
  // No Content-Length: the multipart answer is ended by its closing delimiter and the close.
  EXPECT_EQ(split.first.find("Content-Length"), std::string::npos);
  bool closed = false;
  const std::vector<Part> parts = sim_test::splitParts(split.second, "tavrinsim", &closed);
  ASSERT_EQ(parts.size(), 12u);
  EXPECT_TRUE(closed);
  long long lastTime = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& p = parts[i];
    EXPECT_EQ(p.header("Content-Type"), "image/jpeg");
    // splitParts took the body by this same header, so this mainly checks that the value is a
    // plain decimal number.
    EXPECT_EQ(p.header("Content-Length"), std::to_string(p.body.size()));
    EXPECT_EQ(p.header("IsKeyFrame"), "true");
    EXPECT_EQ(p.header("X-Frame-Number"), std::to_string(995 + i));
    const long long time = std::atoll(p.header("Time").c_str());
    // Time must grow strictly from part to part.
    EXPECT_GT(time, lastTime);
    lastTime = time;
    std::vector<unsigned char> grey;
    int width = 0;
    int height = 0;
    ASSERT_TRUE(sim_test::decodeGrey(p.body, grey, width, height)) << i;
    EXPECT_EQ(width, 160);
    EXPECT_EQ(height, 120);
    // 160 pixels hold 4 digits: 995..1006 read as 0995..1006.
    EXPECT_EQ(sim_test::readNumber(grey, width, height), static_cast<long long>(995 + i) % 10000);
  }
}

TEST_F(SimTest, LiveAudioPartsFollowEachPicture) {
  // Audio parts are checked over chunked transfer, so the body is dechunked before it is split.
  const std::string answer =
      sim_test::exchange(sim.port(), get("/live?frames=3&rate=0&audio=1&chunked=1"));
  std::string body;
  ASSERT_TRUE(sim_test::dechunk(splitAnswer(answer).second, body));
  bool closed = false;
  const std::vector<Part> parts = sim_test::splitParts(body, "tavrinsim", &closed);
  // Three pictures, each followed by its audio part.
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_TRUE(closed);
  for (std::size_t i = 0; i < parts.size(); i += 2) {
    EXPECT_EQ(parts[i].header("Content-Type"), "image/jpeg");
    EXPECT_EQ(parts[i + 1].header("Content-Type"), "audio/basic");
    // 8000 bytes a second spread over 25 pictures a second gives 320 bytes per audio part.
    EXPECT_EQ(parts[i + 1].body.size(), 8000u / 25);
    // The audio part carries its picture's timestamp.
    EXPECT_EQ(parts[i + 1].header("Time"), parts[i].header("Time"));
  }
}

TEST_F(SimTest, PlaybackIsARecordedSpanWithTheFixedBoundary) {
  const std::string answer = sim_test::exchange(
      sim.port(), get("/playback?start=1700000000000&end=1700000002000&width=64&height=64"));
  const auto split = splitAnswer(answer);
  EXPECT_EQ(statusLine(split.first), "HTTP/1.1 200 OK");
  EXPECT_NE(split.first.find("boundary=myboundary"), std::string::npos);
  bool closed = false;
  std::string rest;
  const std::vector<Part> parts = sim_test::splitParts(split.second, "myboundary", &closed, &rest);
  // The span from start to end is 2000 ms.
  ASSERT_EQ(parts.size(), 50u); // 2 s at 25 frames per second
  EXPECT_TRUE(closed);
  // After the closing delimiter only a CRLF remains.
  EXPECT_EQ(rest, "\r\n");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& p = parts[i];
    // Field names are searched in their exact mixed case with find rather than header(), to check
    // their spelling on the wire.
    EXPECT_NE(p.headers.find("content-type: image/jpeg"), std::string::npos);
    EXPECT_NE(p.headers.find("content-Length: " + std::to_string(p.body.size())),
              std::string::npos);
    // Time steps 40 ms per frame from the requested start: part 1 is start + 40, part 49 is start
    // + 1960.
    EXPECT_EQ(p.header("time"), std::to_string(1700000000000LL + 40 * static_cast<long long>(i)));
    EXPECT_NE(p.headers.find("isKeyFrame: true"), std::string::npos);
    EXPECT_FALSE(p.header("File-Name").empty());
    // Each body begins with the JPEG start-of-image marker.
    EXPECT_EQ(p.body.substr(0, 2), "\xFF\xD8");
  }
}

TEST_F(SimTest, KeepAliveAnswersOnceThenBeatsAtTheInterval) {
  std::vector<long long> arrivals;
  const std::string answer = sim_test::exchange(sim.port(), get("/keepalive?interval=100&frames=4"),
                                                10000, nullptr, &arrivals);
  // HTTP/1.0 with no header fields; each beat is its number followed by a blank line.
  EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\n\r\n1\r\n\r\n2\r\n\r\n3\r\n\r\n4\r\n\r\n");
  // There must be at least two arrivals.
  ASSERT_GE(arrivals.size(), 2u);
  EXPECT_GE(arrivals.back(), 350); // four beats 100 ms apart
}

// --- credentials ------------------------------------------------------------

TEST_F(SimTest, WrongCredentialsGet401) {
  struct Case {
    const char* name;
    std::string authorization;
    const char* status;
  };
  // Every case is tried on every endpoint.
  for (const Case& c : std::vector<Case>{
           {"right", sim_test::basic("admin", "admin"), "HTTP/1.1 200 OK"},
           {"none", "", "HTTP/1.1 401 Unauthorized"},
           {"wrong password", sim_test::basic("admin", "admin2"), "HTTP/1.1 401 Unauthorized"},
           {"wrong user", sim_test::basic("root", "admin"), "HTTP/1.1 401 Unauthorized"},
           {"not base64", "Authorization: Basic ****\r\n", "HTTP/1.1 401 Unauthorized"},
           {"other scheme", "Authorization: Bearer YWRtaW46YWRtaW4=\r\n",
            "HTTP/1.1 401 Unauthorized"},
       }) {
    for (const char* target : {"/transactions", "/live?frames=1", "/keepalive?frames=1",
                               "/playback?end=1700000000100", "/export"}) {
      const std::string answer =
          sim_test::exchange(sim.port(), std::string("GET ") + target +
                                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                             c.authorization + "\r\n");
      // The keep-alive endpoint answers success with an HTTP/1.0 status line, so only its success
      // line differs; its refusals still expect the cases' HTTP/1.1 401.
      const std::string expected = std::string(target).rfind("/keepalive", 0) == 0 &&
                                           std::string(c.status).find("200") != std::string::npos
                                       ? "HTTP/1.0 200 OK"
                                       : c.status;
      EXPECT_EQ(statusLine(answer), expected) << c.name << " " << target;
      if (std::string(c.status).find("401") != std::string::npos) {
        // Every 401 must offer a Basic challenge.
        EXPECT_NE(answer.find("WWW-Authenticate: Basic"), std::string::npos);
      }
    }
  }
}

// Signature of a signed request, computed here with libcrypto on its own.
std::string sign(const std::string& password, const std::string& timestamp,
                 const std::string& text) {
  // HMAC-SHA256 keyed by the timestamp over the password, as 64 hex characters, becomes the key of
  // a second HMAC over the full URL text, again in hex; those 64 characters are base64 encoded,
  // stripped of padding and moved to the URL alphabet.
  auto hmacHex = [](const std::string& key, const std::string& message) {
    unsigned char digest[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    char hex[65];
    for (int i = 0; i < 32; ++i) {
      // Two lowercase hex digits per byte; the size 3 leaves room for snprintf's terminator, and
      // the last terminator lands in hex[64].
      std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return std::string(hex, 64);
  };
  const std::string k2 = hmacHex(hmacHex(timestamp, password), text);
  // 64 input bytes encode to 88 characters, plus the terminator EVP_EncodeBlock writes, so 128
  // bytes are enough.
  unsigned char encoded[128];
  const int n = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(k2.data()),
                                static_cast<int>(k2.size()));
  std::string out(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
  // The 88 characters end in two '=', so the result has 86, the length signedGet checks.
  out.erase(out.find_last_not_of('=') + 1);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::string timestamp(std::time_t when) {
  // UTC in the year-month-day, T, time and Z form that the JSON body and signed URLs carry.
  char text[32];
  struct tm parts {};
  gmtime_r(&when, &parts);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

TEST(SimSigned, SessionKeyThenSignedRequests) {
  // A password with characters that JSON escapes.
  const std::string password = "p\"a\\s/s\xC3\xA9";
  SimProcess sim;
  ASSERT_TRUE(sim.start({"--user", "viewer", "--password", password})) << sim.lastError();
  // The same password with JSON escapes for the quote, the backslash, the slash and the non-ASCII
  // character, so the simulator must unescape them to match.
  const std::string json =
      "{\"username\": \"viewer\",\"password\": \"p\\\"a\\\\s\\/s\\u00e9\",\"app_code\": "
      "\"ZOVA Client\",\"timestamp\": \"" +
      timestamp(std::time(nullptr)) + "\",\"vendor\": \"zova\"}";
  // A POST to the key endpoint whose Content-Length is the body's size.
  auto post = [&](const std::string& body) {
    return sim_test::exchange(
        sim.port(),
        "POST /api/authentication_keys HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(sim.port()) +
            "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body);
  };
  const std::string answer = post(json);
  ASSERT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
  const std::string body = splitAnswer(answer).second;
  // The body must begin with the session_key field; 16 is the length of that prefix, so the key
  // runs from there to the next quote.
  ASSERT_EQ(body.rfind("{\"session_key\":\"", 0), 0u) << body;
  const std::string key = body.substr(16, body.find('"', 16) - 16);
  EXPECT_EQ(key.size(), 32u);
  // The key must be alphanumeric only.
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  // A wrong password and a truncated JSON body are both refused.
  EXPECT_EQ(statusLine(post("{\"username\": \"viewer\",\"password\": \"p\"}")),
            "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(statusLine(post("{\"username\": \"viewer\",")), "HTTP/1.1 401 Unauthorized");

  const std::string host = "127.0.0.1:" + std::to_string(sim.port());
  auto signedGet = [&](const std::string& path, const std::string& sessionKey,
                       const std::string& stamp, const std::string& tail,
                       const std::function<void(std::string&)>& spoil) {
    const std::string target = path + "session_key=" + sessionKey + "&timestamp=" + stamp;
    std::string signature = sign(password, stamp, "http://" + host + target);
    EXPECT_EQ(signature.size(), 86u);
    spoil(signature);
    return statusLine(sim_test::exchange(sim.port(), "GET " + target + "&signature=" + signature +
                                                         tail + " HTTP/1.1\r\nHost: " + host +
                                                         "\r\nConnection: close\r\n\r\n"));
  };
  const std::string now = timestamp(std::time(nullptr));
  const auto keep = [](std::string&) {};
  EXPECT_EQ(signedGet("/transactions?", key, now, "", keep), "HTTP/1.1 200 OK");
  EXPECT_EQ(signedGet("/transactions?items=2&", key, now, "&type=prev", keep), "HTTP/1.1 200 OK");
  // Changing the character at index 10 to another letter must be refused.
  EXPECT_EQ(signedGet("/transactions?", key, now, "",
                      [](std::string& s) { s[10] = s[10] == 'A' ? 'B' : 'A'; }),
            "HTTP/1.1 401 Unauthorized");
  // Dropping the last character must be refused as well.
  EXPECT_EQ(signedGet("/transactions?", key, now, "", [](std::string& s) { s.pop_back(); }),
            "HTTP/1.1 401 Unauthorized");
  // A timestamp 400 seconds old is refused.
  EXPECT_EQ(signedGet("/transactions?", key, timestamp(std::time(nullptr) - 400), "", keep),
            "HTTP/1.1 401 Unauthorized");
  // A session key the simulator never issued is refused.
  EXPECT_EQ(signedGet("/transactions?", "Unknown0Key", now, "", keep), "HTTP/1.1 401 Unauthorized");
  // Month 13 does not parse, so the request is refused.
  EXPECT_EQ(signedGet("/transactions?", key, "2026-13-01T00:00:00Z", "", keep),
            "HTTP/1.1 401 Unauthorized");
}

TEST(SimAuthHelpers, JsonStringsAndEncodings) {
  std::map<std::string, std::string> fields;
  // Values that are not strings are accepted but not stored: b is a number and c an array holding
  // an object, so only a and e are kept.
  ASSERT_TRUE(tavrin_sim::parseJsonObject(
      " {\"a\": \"x\\\"y\\\\z\\/\\n\", \"b\": 1.5e3, \"c\": [true, null, {\"d\": []}], "
      "\"e\": \"\\u00e9\\ud83d\\ude00\"} ",
      fields));
  EXPECT_EQ(fields["a"], "x\"y\\z/\n");
  EXPECT_EQ(fields["e"], "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(fields.count("b"), 0u);
  // Rejected in order: empty input, unclosed object, missing value, missing colon, trailing comma,
  // a top-level array, a lone high surrogate, an unknown escape, trailing text, a raw control
  // character.
  for (const char* bad :
       {"", "{", "{\"a\":}", "{\"a\" \"b\"}", "{\"a\":\"b\",}", "[1]", "{\"a\":\"\\ud83d\"}",
        "{\"a\":\"\\q\"}", "{\"a\":\"b\"} x", "{\"a\":\"\x01\"}"}) {
    std::map<std::string, std::string> ignored;
    EXPECT_FALSE(tavrin_sim::parseJsonObject(bad, ignored)) << bad;
  }
  // RFC 4648 test vectors, URL alphabet without padding.
  EXPECT_EQ(tavrin_sim::base64UrlEncode("f"), "Zg");
  EXPECT_EQ(tavrin_sim::base64UrlEncode("fo"), "Zm8");
  EXPECT_EQ(tavrin_sim::base64UrlEncode("foob"), "Zm9vYg");
  // Bytes that would give '+' and '/' in standard base64 come out as '-' and '_'.
  EXPECT_EQ(tavrin_sim::base64UrlEncode("\xFB\xFF"), "-_8");
  std::time_t when = 0;
  EXPECT_TRUE(tavrin_sim::parseTimestamp("1970-01-02T00:00:01Z", when));
  // One day of 86400 seconds plus one second.
  EXPECT_EQ(when, 86401);
  // Refused: no Z, a space instead of T, a one-digit month, hour 24.
  for (const char* bad : {"1970-01-02T00:00:01", "1970-01-02 00:00:01Z", "1970-1-02T00:00:01Z",
                          "1970-01-02T24:00:00Z"}) {
    EXPECT_FALSE(tavrin_sim::parseTimestamp(bad, when)) << bad;
  }
}

// --- fault options ----------------------------------------------------------

struct FaultCase {
  const char* name;
  const char* target;
  // Checks the raw answer; `reset` tells whether it ended with a reset.
  std::function<void(const std::string& answer, bool reset, const std::vector<long long>& arrivals)>
      check;
};

// Lets gtest print a case by its name rather than its bytes.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

std::vector<Part> liveParts(const std::string& answer, bool* closed, std::string* rest) {
  // The simulator's live stream uses the boundary tavrinsim.
  return sim_test::splitParts(splitAnswer(answer).second, "tavrinsim", closed, rest);
}

// close_after=3: three whole parts, no closing delimiter, nothing torn left over, and an orderly
// close rather than a reset.
void closeAfter3(const std::string& a, bool reset, const std::vector<long long>&) {
  bool closed = false;
  std::string rest;
  EXPECT_EQ(liveParts(a, &closed, &rest).size(), 3u);
  EXPECT_FALSE(closed);
  EXPECT_EQ(rest, "");
  EXPECT_FALSE(reset);
}

// cut=header after two parts: the third part's boundary line arrived, but its headers never
// reached their blank line.
void closeMidHeader(const std::string& a, bool, const std::vector<long long>&) {
  bool closed = false;
  std::string rest;
  EXPECT_EQ(liveParts(a, &closed, &rest).size(), 2u);
  EXPECT_EQ(rest.rfind("--tavrinsim\r\n", 0), 0u);
  EXPECT_EQ(rest.find("\r\n\r\n"), std::string::npos);
}

// cut=body after two parts: the third part's headers and the first bytes of its JPEG arrived, then
// the reset.
void resetMidBody(const std::string& a, bool reset, const std::vector<long long>&) {
  bool closed = false;
  std::string rest;
  EXPECT_EQ(liveParts(a, &closed, &rest).size(), 2u);
  EXPECT_NE(rest.find("\r\n\r\n\xFF\xD8"), std::string::npos); // header and some body
  EXPECT_TRUE(reset);
}

// Each case names a query of fault options and a check run on the raw answer, the reset flag and
// the arrival times.
const FaultCase kFaults[] = {
    {"Pieces", "/live?frames=2&rate=0&width=64&height=64&piece=3&delay=1",
     [](const std::string& a, bool, const std::vector<long long>& arrivals) {
       bool closed = false;
       EXPECT_EQ(liveParts(a, &closed, nullptr).size(), 2u);
       EXPECT_TRUE(closed);
       EXPECT_GT(arrivals.size(), 100u); // small pieces arrive one by one
     }},
    // Unpaced streams stay on their connection's thread, paced ones go to a
    // pacer: each fault on both.
    {"CloseAfter", "/live?frames=10&rate=0&width=64&height=64&close_after=3", closeAfter3},
    {"PacedCloseAfter", "/live?frames=10&rate=100&width=64&height=64&close_after=3", closeAfter3},
    {"CloseMidHeader", "/live?frames=10&rate=0&width=64&height=64&close_after=2&cut=header",
     closeMidHeader},
    {"PacedCloseMidHeader", "/live?frames=10&rate=100&width=64&height=64&close_after=2&cut=header",
     closeMidHeader},
    {"ResetMidBody", "/live?frames=10&rate=0&width=64&height=64&reset_after=2&cut=body",
     resetMidBody},
    {"PacedResetMidBody", "/live?frames=10&rate=100&width=64&height=64&reset_after=2&cut=body",
     resetMidBody},
    {"PacedResetMidChunkHeader",
     "/live?frames=10&rate=100&width=64&height=64&chunked=1&reset_after=1&cut=header",
     [](const std::string& a, bool reset, const std::vector<long long>&) {
       const std::string body = splitAnswer(a).second;
       // One whole chunk, then half of the next one's size line and part header.
       const std::size_t first = body.find("--tavrinsim\r\n");
       const std::size_t last = body.rfind("--tavrinsim\r\n");
       // The first boundary starts right after the first chunk-size line, so the body really is
       // chunked.
       EXPECT_EQ(first, body.find("\r\n") + 2);
       EXPECT_NE(last, first);
       // No blank line follows the last boundary: the reset came inside the part header.
       EXPECT_EQ(body.find("\r\n\r\n", last), std::string::npos);
       std::string ignored;
       // The chunked coding is left unfinished.
       EXPECT_FALSE(sim_test::dechunk(body, ignored));
       EXPECT_TRUE(reset);
     }},
    {"PacedEndWithCloseAfterTheLastFrame",
     "/live?frames=2&rate=100&width=64&height=64&close_after=2&cut=body",
     [](const std::string& a, bool reset, const std::vector<long long>&) {
       bool closed = false;
       std::string rest;
       EXPECT_EQ(liveParts(a, &closed, &rest).size(), 2u);
       EXPECT_FALSE(closed); // no closing delimiter: the fault comes first
       EXPECT_EQ(rest, "");
       EXPECT_FALSE(reset);
     }},
    {"Stall", "/live?frames=4&rate=0&width=64&height=64&stall_after=2&stall_ms=400",
     [](const std::string& a, bool, const std::vector<long long>& arrivals) {
       bool closed = false;
       EXPECT_EQ(liveParts(a, &closed, nullptr).size(), 4u);
       EXPECT_TRUE(closed);
       // The largest gap between arrivals shows the 400 ms stall; expecting only 300 leaves room
       // for timing.
       long long gap = 0;
       for (std::size_t i = 1; i < arrivals.size(); ++i) {
         gap = std::max(gap, arrivals[i] - arrivals[i - 1]);
       }
       EXPECT_GE(gap, 300);
     }},
    {"LengthTooLarge", "/live?frames=1&rate=0&width=64&height=64&lie=100",
     [](const std::string& a, bool, const std::vector<long long>&) {
       // The real body runs from the part's blank line to the CRLF before the closing delimiter;
       // with lie=100 the stated length must exceed it by 100.
       const std::string body = splitAnswer(a).second;
       const std::size_t field = body.find("Content-Length: ");
       const std::size_t start = body.find("\r\n\r\n") + 4;
       const std::size_t end = body.find("\r\n--tavrinsim--");
       ASSERT_NE(end, std::string::npos);
       // 16 is the length of "Content-Length: ", so atol reads the number after it.
       EXPECT_EQ(std::atol(body.c_str() + field + 16), static_cast<long>(end - start) + 100);
     }},
    {"LengthTooSmall", "/export?lie=-10",
     [](const std::string& a, bool, const std::vector<long long>&) {
       const auto split = splitAnswer(a);
       // lie=-10 states ten bytes fewer than the body actually sent.
       EXPECT_NE(split.first.find("Content-Length: " + std::to_string(split.second.size() - 10)),
                 std::string::npos);
     }},
    {"BigHeader", "/live?frames=1&rate=0&width=64&height=64&big_header=1",
     [](const std::string& a, bool, const std::vector<long long>&) {
       const auto split = splitAnswer(a);
       // big_header pads the response header to at least 10240 bytes; up to 400 more are allowed
       // for the usual fields.
       EXPECT_GE(split.first.size(), 10240u);
       EXPECT_LT(split.first.size(), 10240u + 400);
       bool closed = false;
       // The padding must not disturb the single part after it.
       EXPECT_EQ(sim_test::splitParts(split.second, "tavrinsim", &closed).size(), 1u);
     }},
    {"BigHeaderLine", "/transactions?big_header=1&big_line=1",
     [](const std::string& a, bool, const std::vector<long long>&) {
       const std::size_t line = a.find("X-Padding: ");
       ASSERT_NE(line, std::string::npos);
       // big_line puts the padding into one header line of at least 10000 characters.
       EXPECT_GE(a.find("\r\n", line) - line, 10000u);
     }},
    {"XmlResetMidHeader", "/transactions?abort=reset&cut=header",
     [](const std::string& a, bool reset, const std::vector<long long>&) {
       EXPECT_EQ(a.rfind("HTTP/1.1 200 OK", 0), 0u);
       // The status line came, but the header never finished before the reset.
       EXPECT_EQ(a.find("\r\n\r\n"), std::string::npos);
       EXPECT_TRUE(reset);
     }},
    {"XmlCloseMidBody", "/transactions?abort=close",
     [](const std::string& a, bool reset, const std::vector<long long>&) {
       const auto split = splitAnswer(a);
       const std::size_t field = split.first.find("Content-Length: ");
       // Fewer body bytes than Content-Length promises, but not none, and an orderly close.
       EXPECT_LT(split.second.size(),
                 static_cast<std::size_t>(std::atol(split.first.c_str() + field + 16)));
       EXPECT_FALSE(split.second.empty());
       EXPECT_FALSE(reset);
     }},
    {"KeepAliveCloseAfter", "/keepalive?interval=20&close_after=2",
     [](const std::string& a, bool, const std::vector<long long>&) {
       // Two beats, then the close, with no third.
       EXPECT_EQ(a, "HTTP/1.0 200 OK\r\n\r\n1\r\n\r\n2\r\n\r\n");
     }},
};

// Each case starts its own simulator, so one fault cannot affect the next case.
class SimFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimFaultTest, ShowsTheFault) {
  SimProcess sim;
  ASSERT_TRUE(sim.start()) << sim.lastError();
  bool reset = false;
  std::vector<long long> arrivals;
  const std::string answer =
      sim_test::exchange(sim.port(), get(GetParam().target), 10000, &reset, &arrivals);
  GetParam().check(answer, reset, arrivals);
}

// Test names come from the cases' names.
INSTANTIATE_TEST_SUITE_P(Options, SimFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

// A connected socket to 127.0.0.1:port (-1 on failure); `receiveBuffer`
// sets SO_RCVBUF before the connect when not 0.
int connectTo(unsigned short port, int receiveBuffer = 0) {
  // Unlike exchange, the socket stays open for the caller, who reads at its own pace.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (receiveBuffer > 0) {
    // SO_RCVBUF is set before connect because TCP settles its receive window scaling when the
    // connection is made.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A reader that stops reading holds only its own stream back: another stream
// on the same pacer keeps its pace meanwhile, and the stopped one gets every
// frame, in order, once it reads again.
TEST(SimPacer, AReaderThatStopsHoldsBackOnlyItsOwnStream) {
  SimProcess sim;
  ASSERT_TRUE(sim.start({"--pacers", "1"})) << sim.lastError();
  const int slow = connectTo(sim.port(), 8192); // a small window fills soon
  ASSERT_GE(slow, 0);
  // 300 frames of 640x480 (more than 10 MB) at 1000 frames/s: far more than
  // the socket buffers hold, so the pacer is left with a backlog.
  const std::string request = get("/live?frames=300&rate=1000");
  // Nothing is read from slow until the other stream has ended, so its window stays full
  // meanwhile.
  ASSERT_EQ(send(slow, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));

  // Meanwhile a paced stream from the same pacer ends in full.
  std::vector<long long> arrivals;
  // 25 frames at 50 a second take about half a second; the 20 s timeout leaves ample room.
  const std::string other = sim_test::exchange(
      sim.port(), get("/live?frames=25&rate=50&width=64&height=64"), 20000, nullptr, &arrivals);
  bool closed = false;
  EXPECT_EQ(liveParts(other, &closed, nullptr).size(), 25u);
  EXPECT_TRUE(closed);

  // Now drains slow until the server closes or 20 s pass without data.
  std::string answer;
  for (;;) {
    struct pollfd p {
      slow, POLLIN, 0
    };
    if (poll(&p, 1, 20000) <= 0) {
      break;
    }
    char buffer[65536];
    const ssize_t n = recv(slow, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(slow);
  closed = false;
  const std::vector<Part> parts = liveParts(answer, &closed, nullptr);
  ASSERT_EQ(parts.size(), 300u);
  EXPECT_TRUE(closed);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Frames are numbered from 0 here; any missing or reordered frame fails at its index.
    ASSERT_EQ(parts[i].header("X-Frame-Number"), std::to_string(i));
    ASSERT_EQ(parts[i].header("Content-Length"), std::to_string(parts[i].body.size()));
  }
  // stop returns the wait status; exit code 0 means the simulator ended cleanly.
  const int status = sim.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Streams that a stop finds in a pacer's hands are closed, and the process
// ends cleanly.
TEST(SimPacer, StopClosesThePacedStreams) {
  SimProcess sim;
  // Two pacers share six endless paced streams.
  ASSERT_TRUE(sim.start({"--pacers", "2"})) << sim.lastError();
  constexpr int kStreams = 6;
  std::vector<std::thread> readers;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::vector<std::string> answers(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    // Each thread reads its own stream until the server closes or 20 s pass in silence.
    readers.emplace_back([&, i] {
      const int fd = connectTo(sim.port());
      const std::string request = get("/live?rate=50&width=64&height=64");
      if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        // A failed connect or send still counts as started, so the wait below ends.
        started.fetch_add(1);
        return;
      }
      bool first = true;
      for (;;) {
        struct pollfd p {
          fd, POLLIN, 0
        };
        char buffer[65536];
        // A poll timeout gives n = 0 and ends the read like a close.
        const ssize_t n = poll(&p, 1, 20000) > 0 ? recv(fd, buffer, sizeof buffer, 0) : 0;
        if (n <= 0) {
          break;
        }
        std::string& answer = answers[static_cast<std::size_t>(i)];
        answer.append(buffer, static_cast<std::size_t>(n));
        // Started once a whole part came (the head alone comes from the
        // connection's thread, before the pacer has the stream).
        bool closed = false;
        if (first && !liveParts(answer, &closed, nullptr).empty()) {
          first = false;
          started.fetch_add(1);
        }
      }
      close(fd);
      ended.fetch_add(1);
    });
  }
  // Waits in 10 ms steps, up to 20 s, until every stream has delivered a whole part.
  for (int waited = 0; started.load() < kStreams && waited < 20000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(started.load(), kStreams);
  EXPECT_EQ(ended.load(), 0); // endless streams
  // Stops while all six streams are with the pacers; each thread must then see its connection
  // close.
  const int status = sim.stop();
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(ended.load(), kStreams);
  for (const std::string& answer : answers) {
    bool closed = false;
    EXPECT_GE(liveParts(answer, &closed, nullptr).size(), 1u);
    // No closing delimiter: the streams were cut by the stop, not finished.
    EXPECT_FALSE(closed);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The simulator's log must show its stop message.
  EXPECT_NE(sim.log().find("stopped after"), std::string::npos);
}

// --- process life -----------------------------------------------------------

TEST(SimProcessLife, TermEndsItCleanlyWithStreamsOpenAndThePortServesAgain) {
  SimProcess sim;
  ASSERT_TRUE(sim.start({"--rate", "50"})) << sim.lastError();
  const unsigned short port = sim.port();
  Recorder recorder("admin", "admin");
  // The reader goes to the recorder but is deleted here, after recorder.stop().
  auto* reader = new Tavrin::ZoStreamReader(&recorder);
  recorder.start(reader, port, "/live?width=64&height=64");
  // Three frames show the stream is running before the stop.
  ASSERT_TRUE(recorder.waitFor(
      [&] { return recorder.count("http", Tavrin::ZoStreamReader::LIVE_FRAME) >= 3; }));
  const int status = sim.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The stop must reach the reader as a socket error.
  EXPECT_TRUE(recorder.waitFor(
      [&] { return recorder.count("http", Tavrin::ZoStreamReader::LIVE_SOCKET_ERROR) >= 1; }));
  recorder.stop();
  delete reader;
  // Refused now; then the same port serves again.
  EXPECT_EQ(sim_test::exchange(port, get("/export"), 1000), "");
  // The second start is given the same port explicitly.
  ASSERT_TRUE(sim.start({}, port)) << sim.lastError();
  EXPECT_EQ(statusLine(sim_test::exchange(port, get("/export"))), "HTTP/1.1 200 OK");
}

TEST(SimProcessLife, BadOptionsAreRefused) {
  // Each must exit with status 2: a rate that is not a number, width 5, an unknown cut, an unknown
  // option, and --port without its value.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--rate", "fast"},
                                               {"--width", "5"},
                                               {"--cut", "middle"},
                                               {"--unknown"},
                                               {"--port"}}) {
    const std::string command = SimProcess::binary() + " " + args[0] +
                                (args.size() > 1 ? " " + args[1] : "") + " >/dev/null 2>&1";
    // system returns a wait status, read with WIFEXITED and WEXITSTATUS.
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << command;
  }
}

// --- the library's readers --------------------------------------------------

TEST_F(SimTest, ZoStreamReaderGetsNumberedPicturesOfTheRightSize) {
  // Runs once per transfer coding; after each run's scope buffersInUse must be back at its earlier
  // value.
  for (const char* chunked : {"0", "1"}) {
    const int before = sim_test::buffersInUse();
    {
      Recorder recorder("admin", "admin");
      auto* reader = new Tavrin::ZoStreamReader(&recorder);
      recorder.start(reader, sim.port(),
                     std::string("/live?frames=15&rate=100&first=1995&width=320&height=240&"
                                 "chunked=") +
                         chunked);
      // The end of the 15-frame stream shows up as a socket error, so every frame has been
      // reported by then.
      ASSERT_TRUE(recorder.waitFor(
          [&] { return recorder.count("http", Tavrin::ZoStreamReader::LIVE_SOCKET_ERROR) >= 1; }));
      recorder.stop();
      delete reader;
      // Numbers 1995 to 2009 must be read from the pictures in order, with no gap.
      long long expected = 1995;
      long long lastTime = 0;
      int codes = 0;
      for (const sim_test::Event& e : recorder.events()) {
        if (e.event == Tavrin::ZoStreamReader::LIVE_HTTP_CODE) {
          EXPECT_EQ(e.code, 200);
          ++codes;
        }
        if (e.event != Tavrin::ZoStreamReader::LIVE_FRAME) {
          continue;
        }
        EXPECT_EQ(e.frame.attr.contentType, "image/jpeg");
        EXPECT_TRUE(e.frame.isKeyFrame);
        EXPECT_GT(e.frame.time, lastTime);
        lastTime = e.frame.time;
        std::vector<unsigned char> grey;
        int width = 0;
        int height = 0;
        ASSERT_TRUE(sim_test::decodeGrey(e.bytes, grey, width, height));
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 240);
        EXPECT_EQ(sim_test::readNumber(grey, width, height), expected) << "chunked=" << chunked;
        ++expected;
      }
      // Exactly one status-code event for the single connection.
      EXPECT_EQ(codes, 1);
      EXPECT_EQ(expected, 1995 + 15) << "chunked=" << chunked;
    }
    // Checked after the recorder and reader are gone, so buffers held by either count as not
    // returned.
    EXPECT_EQ(sim_test::buffersInUse(), before);
  }
}

TEST_F(SimTest, HttpClientReaderAndXmlReaderGetSortedItems) {
  for (const char* target : {"/transactions?items=10&sources=3&step=1000",
                             "/transactions/prev?items=10&sources=3&step=1000",
                             "/export?items=10&sources=3&step=1000"}) {
    Recorder recorder("admin", "admin");
    auto* reader = new Tavrin::HttpClientReader(&recorder);
    // The XML reader is composed under the HTTP client reader, and its events arrive with the
    // reader type xml.
    reader->compose(new Tavrin::XmlReader(&recorder));
    recorder.start(reader, sim.port(), target);
    // READ_PARSE_DONE from the http reader marks the whole answer parsed.
    ASSERT_TRUE(recorder.waitFor([&] {
      return recorder.count("http", Tavrin::HttpClientReader::READ_PARSE_DONE) >= 1;
    })) << target;
    recorder.stop();
    delete reader;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::int64_t>> items;
    int ends = 0;
    for (const sim_test::Event& e : recorder.events()) {
      if (e.reader == "xml" && e.event == Tavrin::XmlReader::XML_END) {
        ++ends;
      }
      if (!e.hasFrame) {
        continue;
      }
      // Tuples of server, device and time, so sorted means ordered by server first, then device,
      // then time.
      items.emplace_back(e.frame.attr.sourceServerId, e.frame.attr.sourceDeviceId, e.frame.time);
      EXPECT_EQ(e.frame.duration, 500);
      EXPECT_EQ(e.frame.attr.lineInfoCount, 2u);
      EXPECT_EQ(e.bytes.rfind("transaction ", 0), 0u) << e.bytes;
      EXPECT_NE(e.bytes.find("of server " + std::to_string(e.frame.attr.sourceServerId) +
                             " device " + std::to_string(e.frame.attr.sourceDeviceId)),
                std::string::npos);
    }
    EXPECT_EQ(ends, 1);
    ASSERT_EQ(items.size(), 10u) << target;
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end())) << target;
    // With sources=3 the server ids run from 1 to 3.
    EXPECT_EQ(std::get<0>(items.front()), 1u);
    EXPECT_EQ(std::get<0>(items.back()), 3u);
  }
}

TEST_F(SimTest, KeepAliveClientReaderSeesTheAnswerAndHeartbeats) {
  Recorder recorder("admin", "admin");
  // The keep-alive reader keeps its own buffer, so renew requests are left unanswered.
  recorder.setRenew(false);
  auto* reader = new Tavrin::KeepAliveClientReader(&recorder);
  recorder.start(reader, sim.port(), "/keepalive?interval=50");
  // Five heartbeats at 50 ms intervals.
  EXPECT_TRUE(recorder.waitFor(
      [&] { return recorder.count("http", Tavrin::HttpClientReader::READ_KEEPALIVE) >= 5; }));
  recorder.stop();
  delete reader;
}

} // namespace
