// The signature plug-in's two functions against the openssl command.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "signature_check.h"

namespace {

using tavrin_test::opensslBase64Url;
using tavrin_test::opensslHmacHex;

using HmacFunction = int (*)(const char*, const char*, char*);
using Base64Function = int (*)(const char*, char*);

// Loads the library named by `TAVRIN_TEST_SIGNATURE_PLUGIN` and resolves both functions. When the
// macro is undefined, every test in the fixture is skipped.
class SignaturePlugin : public ::testing::Test {
protected:
  void SetUp() override {
#ifndef TAVRIN_TEST_SIGNATURE_PLUGIN
    GTEST_SKIP() << "the signature plug-in is not built";
#else
    // `RTLD_NOW` resolves every symbol at load, so an unresolved dependency fails here rather than
    // inside a test. `RTLD_LOCAL` keeps the plug-in's symbols out of the global namespace.
    m_handle = dlopen(TAVRIN_TEST_SIGNATURE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_handle, nullptr) << dlerror();
    hmac = reinterpret_cast<HmacFunction>(dlsym(m_handle, "Signature_calculateSHA256HMAC"));
    base64 = reinterpret_cast<Base64Function>(dlsym(m_handle, "Signature_calculateBase64"));
    ASSERT_NE(hmac, nullptr);
    // Both functions are required: a library with only the HMAC function fails this assertion.
    ASSERT_NE(base64, nullptr);
#endif
  }
  void TearDown() override {
    // The handle stays null when the test was skipped or `dlopen` failed, so only a handle that
    // was opened is closed.
    if (m_handle != nullptr) {
      dlclose(m_handle);
    }
  }

  HmacFunction hmac = nullptr;
  Base64Function base64 = nullptr;

private:
  void* m_handle = nullptr;
};

TEST_F(SignaturePlugin, HmacIsLowerCaseHexOfHmacSha256WithTheSecondArgumentAsKey) {
  const std::string longKey(200, 'k'); // longer than the hash's block: hashed first
  const struct {
    const char* message;
    std::string key;
  } rows[] = {
      {"secret", "2024-05-06T07:08:09Z"},
      {"http://cam:80/api/x?session_key=a%26b&timestamp=2024-05-06T07:08:09Z",
       "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0"},
      {"", "key"},
      {"message", "\xc3\xa9t\xc3\xa9 \"\\"},
      {"\x01\x7f\xff", longKey},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    char out[256];
    // Filling with 'x' first means a missing terminator shows up as a wrong, longer string.
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(hmac(row.message, row.key.c_str(), out), 0);
    const std::string expected = opensslHmacHex(row.key, row.message);
    // Checking for 64 hex digits keeps an openssl error message from being compared as if it were
    // a digest.
    ASSERT_EQ(expected.size(), 64u) << expected;
    EXPECT_EQ(std::string(out), expected);
  }
}

TEST_F(SignaturePlugin, HmacMayWriteOverItsKey) {
  char buffer[256] = "2024-05-06T07:08:09Z";
  // Passes the same buffer as both key and output, so the plug-in must finish reading the key
  // before it writes the result.
  ASSERT_EQ(hmac("secret", buffer, buffer), 0);
  EXPECT_EQ(std::string(buffer), opensslHmacHex("2024-05-06T07:08:09Z", "secret"));
}

TEST_F(SignaturePlugin, Base64UrlWithoutPadding) {
  std::string all;
  // Bytes 1 to 255 only, since the function takes a C string and a 0 would end it.
  for (int c = 1; c < 256; ++c) {
    all += static_cast<char>(c);
  }
  const std::string rows[] = {
      "",
      "f",
      "fo",
      "foo",
      "foob",
      "\xfb\xff\xbf", // '-' and '_' where standard Base64 has '+' and '/'
      std::string(64, 'a'),
      all.substr(0, 189), // the longest input that fits
      all.substr(66, 189),
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE(row.size());
    char out[256];
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(base64(row.c_str(), out), 0);
    EXPECT_EQ(std::string(out), opensslBase64Url(row));
    // No '+', '/' or '=' may appear anywhere in the output.
    EXPECT_EQ(std::string(out).find_first_of("+/="), std::string::npos);
  }
}

// Each refusal returns -1, and wherever an output buffer is given, it leaves that buffer an empty
// string.
TEST_F(SignaturePlugin, RefusesWhatDoesNotFitOrIsNull) {
  char out[256];
  const std::string tooLong(190, 'a');
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(base64(tooLong.c_str(), out), -1);
  EXPECT_STREQ(out, "");
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(base64(nullptr, out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(base64("a", nullptr), -1);
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(hmac(nullptr, "k", out), -1);
  EXPECT_STREQ(out, "");
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(hmac("m", nullptr, out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(hmac("m", "k", nullptr), -1);
}

} // namespace
