// Throw-away certificates for TLS tests, made with the `openssl` command when
// a test starts (no key is kept in the tree): a CA, and certificates signed by
// it for a server on 127.0.0.1 and localhost, an expired one and one for
// another name; each with its key.
#ifndef TAVRIN_TESTS_SUPPORT_TLS_CERTIFICATES_H
#define TAVRIN_TESTS_SUPPORT_TLS_CERTIFICATES_H

#include <string>

namespace tavrin_test {

// Typical use:
//   TlsCertificates certificates;
//   ASSERT_TRUE(certificates.ok()) << certificates.error();
//   nginx.setSsl(certificates.certificate("server"), certificates.key("server"));
//   options.caFile = certificates.ca();
//
// Names: "server" (IP 127.0.0.1, DNS localhost), "expired" (the same names,
// no longer valid), "other" (DNS camera.invalid only).
class TlsCertificates {
public:
  // Makes the files in a folder of its own under the tests' build folder.
  TlsCertificates();
  // Removes the folder (kept when TAVRIN_KEEP_SERVERS is set).
  ~TlsCertificates();
  TlsCertificates(const TlsCertificates&) = delete;
  TlsCertificates& operator=(const TlsCertificates&) = delete;

  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }
  const std::string& folder() const { return m_folder; }

  // The CA's certificate (PEM), to be trusted by the client.
  std::string ca() const { return m_folder + "/ca.pem"; }
  std::string certificate(const std::string& name) const { return m_folder + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return m_folder + "/" + name + ".key"; }
  // The SHA-256 fingerprint of a certificate, "AB:CD:..." as openssl prints it.
  std::string fingerprint(const std::string& name) const;

private:
  bool run(const std::string& command);

  std::string m_folder;
  std::string m_error;
};

} // namespace tavrin_test

#endif
