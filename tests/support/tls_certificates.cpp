/*
 * Builds a private folder of throw-away certificate files by running the openssl command: the
 * constructor picks the folder, writes two extension files, makes a self-signed CA and then signs
 * three leaf certificates with it. Every command goes through run, which does nothing more once
 * one has failed, so m_error holds the first failure and ok() reports it. fingerprint asks openssl
 * for a certificate's SHA-256 fingerprint through a pipe, and the destructor removes the folder
 * unless TAVRIN_KEEP_SERVERS is set.
 */
#include "support/tls_certificates.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tavrin_test {

namespace {

// Objects made so far in this process; with the pid it gives each object its own folder, e.g. the
// third object of process 4120 uses ".../tls/4120-2".
std::atomic<int> g_sets{0};

// Elliptic-curve keys: made in a few milliseconds.
const char kNewKey[] = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

} // namespace

bool TlsCertificates::run(const std::string& command) {
  // After a failure, later commands are skipped so m_error keeps the first one.
  if (!m_error.empty()) {
    return false;
  }
  // Output is appended, so on failure the quoted log holds the output of every command run so far,
  // not only this one.
  const std::string line = "cd '" + m_folder + "' && " + command + " >>openssl.log 2>&1";
  if (std::system(line.c_str()) != 0) {
    std::ifstream log(m_folder + "/openssl.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    m_error = "openssl failed: " + command + "\n" + text;
    return false;
  }
  return true;
}

TlsCertificates::TlsCertificates() {
  m_folder = std::string(TAVRIN_TEST_BINARY_DIR) + "/tls/" + std::to_string(getpid()) + "-" +
             std::to_string(g_sets.fetch_add(1));
  std::error_code error;
  std::filesystem::create_directories(m_folder, error);
  if (error) {
    m_error = "cannot make " + m_folder + ": " + error.message();
    return;
  }
  {
    // The inner scope closes both streams, flushing the files before openssl reads them.
    std::ofstream names(m_folder + "/server.ext");
    names << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    std::ofstream other(m_folder + "/other.ext");
    other << "subjectAltName=DNS:camera.invalid\n";
  }
  run(std::string(kNewKey) +
      " -x509 -keyout ca.key -out ca.pem -days 2 -subj '/CN=tavrin test CA'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  struct Leaf {
    const char* name;
    const char* subject;
    const char* days;
    const char* ext;
  };
  const Leaf leaves[] = {
      {"server", "/CN=localhost", "2", "server.ext"},
      {"expired", "/CN=localhost", "-1", "server.ext"},
      {"other", "/CN=camera.invalid", "2", "other.ext"},
  };
  // Each leaf gets its own new key and request, then is signed by the CA with its extension file;
  // a failed step leaves later files unmade.
  for (const Leaf& leaf : leaves) {
    const std::string name = leaf.name;
    run(std::string(kNewKey) + " -keyout " + name + ".key -out " + name + ".csr -subj '" +
        leaf.subject + "'");
    run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -days " + leaf.days +
        " -extfile " + leaf.ext + " -out " + name + ".pem");
  }
}

TlsCertificates::~TlsCertificates() {
  if (std::getenv("TAVRIN_KEEP_SERVERS") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }
}

std::string TlsCertificates::fingerprint(const std::string& name) const {
  const std::string command =
      "openssl x509 -noout -fingerprint -sha256 -in '" + certificate(name) + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return std::string();
  }
  // Only the first output line is read; popen failure or no output (stderr goes to /dev/null)
  // gives an empty string.
  char line[256] = "";
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  if (!got) {
    return std::string();
  }
  std::string text = line; // "sha256 Fingerprint=AB:CD:..."
  // Keeps the text after the first '='; a line without one gives an empty string.
  const std::size_t equals = text.find('=');
  text = equals == std::string::npos ? std::string() : text.substr(equals + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

} // namespace tavrin_test
