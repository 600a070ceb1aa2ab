// Independent computations of the request signature for the signed-writer
// and plug-in tests: the `openssl` command and Python's hmac/base64, never the
// plug-in's own code.
#ifndef TAVRIN_TESTS_PROTOCOL_SIGNATURE_CHECK_H
#define TAVRIN_TESTS_PROTOCOL_SIGNATURE_CHECK_H

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace tavrin_test {

// Standard output of `command` (run by the shell), trailing newlines removed.
inline std::string runCommand(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    output.append(chunk, n);
  }
  const int result = pclose(pipe);
  if (status != nullptr) {
    *status = result;
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
    output.pop_back();
  }
  return output;
}

inline std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += digits[static_cast<unsigned char>(c) >> 4];
    hex += digits[static_cast<unsigned char>(c) & 0x0f];
  }
  return hex;
}

// A file holding `bytes`, removed with the object.
class TempFile {
public:
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/tavrin-sig-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
      close(fd);
      m_path = name;
      std::ofstream(m_path, std::ios::binary) << bytes;
    }
  }
  ~TempFile() {
    if (!m_path.empty()) {
      unlink(m_path.c_str());
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return m_path; }

private:
  std::string m_path;
};

// Lower-case hex of HMAC-SHA256(key, message), by `openssl dgst`.
inline std::string opensslHmacHex(const std::string& key, const std::string& message) {
  TempFile file(message);
  // "HMAC-SHA2-256(<file>)= <hex>"; an empty key is given as no hex digits.
  const std::string out = runCommand("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + toHex(key) +
                                     " " + file.path() + " 2>&1");
  const size_t at = out.rfind("= ");
  return at == std::string::npos ? "openssl: " + out : out.substr(at + 2);
}

// Base64url without padding of `bytes`, by `openssl base64`.
inline std::string opensslBase64Url(const std::string& bytes) {
  if (bytes.empty()) {
    return std::string();
  }
  TempFile file(bytes);
  std::string text = runCommand("openssl base64 -A -in " + file.path());
  std::string url;
  for (const char c : text) {
    url += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  while (!url.empty() && url.back() == '=') {
    url.pop_back();
  }
  return url;
}

// The signatures of signed requests, by Python's hmac and base64, one per
// (timestamp, password, signed text):
// base64url(hex(HMAC(key = hex(HMAC(key = timestamp, password)), text))),
// unpadded. One process for all (Python starts slowly on a loaded machine).
struct SignatureInput {
  std::string timestamp;
  std::string password;
  std::string text;
};

inline std::vector<std::string> pythonSignatures(const std::vector<SignatureInput>& inputs) {
  std::string command = "python3 -c 'import sys,hmac,hashlib,base64\n"
                        "a=[bytes.fromhex(x[1:]) for x in sys.argv[1:]]\n"
                        "for i in range(0,len(a),3):\n"
                        " k1=hmac.new(a[i],a[i+1],hashlib.sha256).hexdigest().encode()\n"
                        " k2=hmac.new(k1,a[i+2],hashlib.sha256).hexdigest().encode()\n"
                        " print(base64.urlsafe_b64encode(k2).decode().rstrip(\"=\"))'";
  for (const SignatureInput& input : inputs) {
    // "x" keeps empty texts as arguments.
    command +=
        " x" + toHex(input.timestamp) + " x" + toHex(input.password) + " x" + toHex(input.text);
  }
  const std::string output = runCommand(command + " 2>&1");
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= output.size() && lines.size() < inputs.size()) {
    const size_t end = output.find('\n', at);
    lines.push_back(output.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) {
      break;
    }
    at = end + 1;
  }
  lines.resize(inputs.size(), "python: " + output);
  return lines;
}

inline std::string pythonSignature(const std::string& timestamp, const std::string& password,
                                   const std::string& text) {
  return pythonSignatures({{timestamp, password, text}})[0];
}

} // namespace tavrin_test

#endif
