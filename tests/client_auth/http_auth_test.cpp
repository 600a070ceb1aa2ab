// HTTP authentication: challenges as devices send them, the scheme chosen,
// and Digest responses checked against Python's hashlib.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/http_auth.h"

namespace {

using Tavrin::Auth;
using Tavrin::FailureReason;
using Tavrin::client_detail::Authenticator;
using Tavrin::client_detail::Challenge;
using Tavrin::client_detail::headerValues;
using Tavrin::client_detail::parseChallenges;

TEST(Challenges, ParsedAsRealDevicesSendThem) {
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> schemes;
    std::map<std::string, std::string> firstParams;
  };
  const Case cases[] = {
      {{"Basic realm=\"cam\""}, {"Basic"}, {{"realm", "cam"}}},
      // Two challenges in one header, quoted commas, odd spacing and case.
      {{"Digest realm=\"a, b\" ,NONCE = \"n1\",qop=\"auth,auth-int\" , algorithm=MD5, Basic "
        "realm=\"x\""},
       {"Digest", "Basic"},
       {{"realm", "a, b"}, {"nonce", "n1"}, {"qop", "auth,auth-int"}, {"algorithm", "MD5"}}},
      // Escapes in a quoted string, an unknown parameter, a token68 scheme.
      {{"Negotiate abc123==", "Digest realm=\"say \\\"hi\\\"\", nonce=\"n\", foo=bar"},
       {"Negotiate", "Digest"},
       {}},
      {{"digest realm=r,nonce=n,stale=TRUE"}, {"digest"}, {{"realm", "r"}, {"stale", "TRUE"}}},
      {{""}, {}, {}},
      {{"Digest realm=\"unterminated"}, {"Digest"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values[0]);
    const std::vector<Challenge> challenges = parseChallenges(c.values);
    ASSERT_EQ(challenges.size(), c.schemes.size());
    for (std::size_t i = 0; i < challenges.size(); ++i) {
      EXPECT_EQ(challenges[i].scheme, c.schemes[i]);
    }
    for (const auto& param : c.firstParams) {
      EXPECT_EQ(challenges[0].params.at(param.first), param.second) << param.first;
    }
  }
  const std::vector<Challenge> escaped =
      parseChallenges({"Negotiate abc123==", "Digest realm=\"say \\\"hi\\\"\", nonce=\"n\""});
  EXPECT_EQ(escaped[0].token68, "abc123==");
  EXPECT_EQ(escaped[1].params.at("realm"), "say \"hi\"");
}

TEST(Challenges, HeaderValuesAreFoundByWholeName) {
  const std::string head = "HTTP/1.1 401 Unauthorized\r\nX-WWW-Authenticate: no\r\n"
                           "www-authenticate: Basic realm=\"a\"\r\nWWW-Authenticate:  Digest "
                           "realm=\"b\", nonce=\"n\"  \r\n\r\n";
  EXPECT_EQ(headerValues(head, "WWW-Authenticate"),
            (std::vector<std::string>{"Basic realm=\"a\"", "Digest realm=\"b\", nonce=\"n\""}));
}

// The strongest scheme offered is answered; failures say why.
TEST(Authenticators, ChooseTheStrongestSchemeOrSayWhyNot) {
  const std::string md5 = "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"";
  const std::string sha = "Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", algorithm=SHA-256";
  const std::string basic = "Basic realm=\"r\"";
  struct Case {
    Auth mode;
    bool credentials;
    std::vector<std::string> values;
    bool retry;
    const char* prefix; // of the Authorization, or of the failure text
  };
  const Case cases[] = {
      {Auth::None,
       true,
       {basic, md5, sha},
       true,
       "Digest username=\"u\", realm=\"r\", nonce=\"n2\""},
      {Auth::None,
       true,
       {basic + ", " + md5},
       true,
       "Digest username=\"u\", realm=\"r\", nonce=\"n1\""},
      {Auth::None, true, {basic}, true, "Basic dTpw"},
      {Auth::Digest, true, {basic}, false, "the server asks for an authentication scheme"},
      {Auth::None,
       false,
       {md5},
       false,
       "the server asks for a user name and password (realm \"r\")"},
      {Auth::None,
       true,
       {"Negotiate abc==", "NTLM"},
       false,
       "the server asks for an authentication scheme this build does not support (offered: "
       "Negotiate, NTLM)"},
      {Auth::None,
       true,
       {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""},
       false,
       "the server asks for an authentication scheme"},
      {Auth::None,
       true,
       {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"},
       false,
       "the server asks for an authentication scheme"},
      {Auth::None,
       true,
       {"Digest realm=\"r\", nonce=\"n\", userhash=true"},
       false,
       "the server asks for an authentication scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values[0]);
    Authenticator auth(c.mode, c.credentials ? "u" : "", c.credentials ? "p" : "");
    EXPECT_EQ(auth.authorization("GET", "/x"), "") << "nothing before a challenge";
    Tavrin::Failure failure;
    EXPECT_EQ(auth.challenged(c.values, failure), c.retry);
    const std::string text = c.retry ? auth.authorization("GET", "/x") : failure.text();
    EXPECT_EQ(text.compare(0, std::string(c.prefix).size(), c.prefix), 0) << text;
    EXPECT_EQ(text.find("\"p\""), std::string::npos);
  }
  // Basic up front when asked; refused again means wrong credentials.
  Authenticator basicFirst(Auth::Basic, "u", "p");
  EXPECT_EQ(basicFirst.authorization("GET", "/"), "Basic dTpw");
  Tavrin::Failure failure;
  EXPECT_FALSE(basicFirst.challenged({basic}, failure));
  EXPECT_EQ(failure.reason, FailureReason::HttpStatus);
  EXPECT_EQ(failure.httpStatus, 401);
}

TEST(Authenticators, AStaleNonceIsRenewedOnceAndTheSameChallengeIsARefusal) {
  Authenticator auth(Auth::None, "u", "p");
  Tavrin::Failure failure;
  ASSERT_TRUE(auth.challenged({"Digest realm=\"r\", nonce=\"a\", qop=auth"}, failure));
  EXPECT_NE(auth.authorization("GET", "/").find("nc=00000001"), std::string::npos);
  EXPECT_NE(auth.authorization("GET", "/").find("nc=00000002"), std::string::npos);
  ASSERT_TRUE(auth.challenged({"Digest realm=\"r\", nonce=\"b\", qop=auth, stale=true"}, failure));
  const std::string renewed = auth.authorization("GET", "/");
  EXPECT_NE(renewed.find("nonce=\"b\""), std::string::npos);
  EXPECT_NE(renewed.find("nc=00000001"), std::string::npos);
  EXPECT_FALSE(auth.challenged({"Digest realm=\"r\", nonce=\"c\", qop=auth"}, failure));
  EXPECT_EQ(failure.reason, FailureReason::HttpStatus);
  // After a success a new challenge (a later connection's) is answered again.
  auth.succeeded();
  EXPECT_TRUE(auth.challenged({"Digest realm=\"r\", nonce=\"d\", qop=auth"}, failure));
}

std::string field(const std::string& header, const std::string& name) {
  const std::size_t at = header.find(name + "=");
  if (at == std::string::npos) {
    return std::string();
  }
  std::size_t start = at + name.size() + 1;
  const bool quoted = header[start] == '"';
  start += quoted ? 1 : 0;
  const std::size_t end = header.find(quoted ? '"' : ',', start);
  return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// RFC 7616's responses computed by Python's hashlib, one per row of tab
// separated fields: algorithm, qop, user, realm, password, nonce, nc, cnonce,
// method, uri.
std::vector<std::string> pythonResponses(const std::vector<std::string>& rows) {
  const std::string script =
      "import hashlib, sys\n"
      "for line in open(sys.argv[1]):\n"
      "  alg, qop, user, realm, pw, nonce, nc, cnonce, method, uri = "
      "line.rstrip('\\n').split('\\t')\n"
      "  name = 'sha256' if alg.upper().startswith('SHA-256') else 'md5'\n"
      "  H = lambda s: hashlib.new(name, s.encode()).hexdigest()\n"
      "  ha1 = H(f'{user}:{realm}:{pw}')\n"
      "  if alg.lower().endswith('-sess'): ha1 = H(f'{ha1}:{nonce}:{cnonce}')\n"
      "  ha2 = H(f'{method}:{uri}')\n"
      "  print(H(f'{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}') if qop else "
      "H(f'{ha1}:{nonce}:{ha2}'))\n";
  // Named per process: builds and runs of the suite beside this one share
  // the folder.
  const std::string input =
      ::testing::TempDir() + "digest_rows." + std::to_string(getpid()) + ".txt";
  std::FILE* out = std::fopen(input.c_str(), "w");
  if (out == nullptr) {
    return {};
  }
  for (const std::string& row : rows) {
    std::fprintf(out, "%s\n", row.c_str());
  }
  std::fclose(out);
  setenv("TAVRIN_SCRIPT", script.c_str(), 1);
  const std::string command = "python3 -c \"$TAVRIN_SCRIPT\" '" + input + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<std::string> responses;
  char line[256] = {0};
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    responses.push_back(text);
  }
  std::remove(input.c_str());
  return responses;
}

TEST(Authenticators, DigestResponsesMatchAnIndependentComputation) {
  struct Case {
    const char* algorithm; // "" when the challenge names none
    bool qop;
    const char* uri;
    const char* method;
  };
  const Case cases[] = {
      {"", true, "/live?x=1&y=2", "GET"},
      {"MD5", false, "/dir/index.html", "GET"},
      {"MD5-sess", true, "/a", "POST"},
      {"SHA-256", true, "/video.mjpg", "GET"},
      {"SHA-256-sess", true, "/api?q=%20", "GET"},
      {"sha-256", false, "/", "GET"},
  };
  std::vector<std::string> rows;
  std::vector<std::string> ours;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + (c.qop ? " qop" : ""));
    Authenticator auth(Auth::None, "Mufasa", "Circle of Life");
    std::string challenge = "Digest realm=\"http-auth@example.org\", "
                            "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
    if (c.qop) {
      challenge += ", qop=\"auth, auth-int\"";
    }
    if (*c.algorithm != '\0') {
      challenge += std::string(", algorithm=") + c.algorithm;
    }
    Tavrin::Failure failure;
    ASSERT_TRUE(auth.challenged({challenge}, failure)) << failure.text();
    for (int request = 0; request < 2; ++request) {
      const std::string header = auth.authorization(c.method, c.uri);
      EXPECT_EQ(field(header, "uri"), c.uri);
      EXPECT_EQ(field(header, "opaque"), "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS");
      // qop, nc and algorithm go unquoted; cnonce quoted.
      if (c.qop) {
        EXPECT_NE(
            header.find(", qop=auth, nc=0000000" + std::to_string(request + 1) + ", cnonce=\""),
            std::string::npos)
            << header;
      } else {
        EXPECT_EQ(header.find("qop="), std::string::npos);
      }
      rows.push_back(std::string(c.algorithm) + "\t" + (c.qop ? "auth" : "") +
                     "\tMufasa\thttp-auth@example.org\tCircle of Life\t" + field(header, "nonce") +
                     "\t" + field(header, "nc") + "\t" + field(header, "cnonce") + "\t" + c.method +
                     "\t" + c.uri);
      ours.push_back(field(header, "response"));
    }
  }
  EXPECT_EQ(pythonResponses(rows), ours);
}

} // namespace
