/*
 * Runs a client-side TLS connection over an already-connected socket and gives the caller
 * APR-style status codes for receive and send. OpenSSL reaches the socket through a custom BIO
 * that wraps a SocketBio, and reaches the TlsLayer through an ex_data slot on the SSL object,
 * which is how TlsHooks' callbacks record verification details and store sessions. The calls must
 * come in order: start builds or reuses a shared SSL_CTX and prepares the SSL object, handshake is
 * repeated until it returns Done or Failed, and only then do recv, send, readable and close do any
 * work. Contexts and resumable sessions live in process-wide maps guarded by one mutex; contexts
 * are keyed by verification mode and CA path, sessions by mode, pin, server name and port.
 */
#include "protocol/tls_layer.h"

#include <apr_errno.h>
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "tavrin/common/log.h"

namespace Tavrin {

namespace {

// OpenSSL reads ahead into a buffer of this size: several records per
// receive call when the peer sends fast, one when it does not.
constexpr std::size_t kReadBuffer = 64 * 1024;
// Sessions kept for resumption; the cache starts over when it is full.
constexpr std::size_t kMaxSessions = 4096;

// The socket under a layer: reads with recv(2), writes with send(2) and
// MSG_NOSIGNAL (a peer that has gone gives EPIPE, not a SIGPIPE that would
// end the client process), and remembers the last system error.
struct SocketBio {
  // The socket descriptor, set by start; nothing in this layer closes it.
  int fd = -1;
  // errno from the last send or recv that failed with something other than EINTR or EAGAIN. Zero
  // means no such failure, which lets the callers tell a socket error from a TLS or end-of-stream
  // error.
  int lastErrno = 0;
};

// Write callback: sends as much as the kernel takes in one call and reports that count, which may
// be short.
int bioWrite(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  auto* socket = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *written = 0;
  ssize_t sent;
  do {
    sent = ::send(socket->fd, data, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) {
    *written = static_cast<std::size_t>(sent);
    return 1;
  }
  // Without the retry flag, OpenSSL would treat a full socket buffer as a fatal error instead of
  // returning SSL_ERROR_WANT_WRITE.
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_write(bio);
  } else {
    socket->lastErrno = errno;
  }
  return 0;
}

// Read callback: a single recv into OpenSSL's buffer; zero bytes read is end of stream, not a
// retry.
int bioRead(BIO* bio, char* data, std::size_t length, std::size_t* read) {
  auto* socket = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *read = 0;
  ssize_t got;
  do {
    got = ::recv(socket->fd, data, length, 0);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    *read = static_cast<std::size_t>(got);
    return 1;
  }
  if (got == 0) {
    // OpenSSL asks BIO_CTRL_EOF to tell a truncation from a retry.
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    // Marks a would-block read as retryable, so SSL_read or SSL_connect reports
    // SSL_ERROR_WANT_READ.
    BIO_set_retry_read(bio);
  } else {
    socket->lastErrno = errno;
  }
  return 0;
}

// FLUSH succeeds because send goes straight to the socket and nothing is buffered here. Every
// other control, such as a pending-bytes query, answers 0.
long bioCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
  case BIO_CTRL_FLUSH:
    return 1;
  case BIO_CTRL_EOF:
    return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
  default:
    return 0;
  }
}

// Marks the BIO ready; its SocketBio is attached later, in start.
int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Frees nothing: the SocketBio belongs to the TlsLayer, which deletes it in its destructor after
// SSL_free.
int bioDestroy(BIO*) { return 1; }

BIO_METHOD* socketMethod() {
  // Built once under the thread-safe static initialisation and never freed. If BIO_meth_new fails
  // this stays null, so BIO_new fails and start reports no memory.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrin socket");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, bioWrite);
      BIO_meth_set_read_ex(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
      BIO_meth_set_destroy(m, bioDestroy);
    }
    return m;
  }();
  return method;
}

int layerIndex() {
  // One slot for the whole process, used to store the owning TlsLayer on each SSL so that
  // callbacks can find it from the SSL pointer.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Contexts and sessions live as long as the process: OpenSSL's own clean-up
// at exit may run before the library's static objects are destroyed, and an
// SSL_CTX freed after it would touch freed state. They stay reachable
// through these pointers.
struct Caches {
  // Guards both maps; it is held across context creation and session storing, so two threads never
  // build the same context twice.
  std::mutex mutex;
  std::map<std::string, SSL_CTX*> contexts;
  std::map<std::string, SSL_SESSION*> sessions;
};

Caches& caches() {
  // Allocated and never deleted, so the maps and their OpenSSL objects are never torn down at
  // exit.
  static Caches* const instance = new Caches();
  return *instance;
}

// Text from an OpenSSL printing call into a memory BIO.
template <class Print> std::string printed(Print print) {
  BIO* memory = BIO_new(BIO_s_mem());
  if (memory == nullptr) {
    return std::string();
  }
  print(memory);
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory, &data);
  // The text is copied out before BIO_free, because data points into the BIO's own storage.
  std::string text = length > 0 ? std::string(data, static_cast<std::size_t>(length)) : "";
  BIO_free(memory);
  return text;
}

// A peer's text without control bytes, at most `limit` bytes.
std::string clean(const std::string& text, std::size_t limit = 300) {
  std::string out;
  // Truncates first, then replaces each control byte with '?'. For example, "a\nb" becomes "a?b".
  for (unsigned char c : text.substr(0, limit)) {
    out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  }
  return out;
}

std::string nameText(const X509_NAME* name) {
  return clean(printed([&](BIO* bio) {
    // RFC 2253 order, but without escaping bytes that have the high bit set, so UTF-8 names print
    // as raw bytes; clean still removes control bytes.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  }));
}

// The names a certificate holds: its DNS and IP subject alternative names,
// then its common name.
std::string certificateNames(X509* certificate) {
  std::string names;
  auto add = [&](const std::string& name) {
    // The 600 cap is checked before each add, so the list can run up to one 200-byte name past it.
    if (names.size() < 600) {
      names += (names.empty() ? "" : ", ") + clean(name, 200);
    }
  };
  auto* general = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; general != nullptr && i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(general, i);
    if (entry->type == GEN_DNS) {
      const ASN1_STRING* value = entry->d.dNSName;
      add("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                               static_cast<std::size_t>(ASN1_STRING_length(value))));
    } else if (entry->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* value = entry->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "?";
      const int length = ASN1_STRING_length(value);
      // Only 4-byte (IPv4) and 16-byte (IPv6) values are converted; any other length is shown as
      // "IP:?".
      if (length == 4 || length == 16) {
        inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(value), text,
                  sizeof text);
      }
      add(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(general);
  char common[256];
  // Truncated into 256 bytes; the name is added only when the subject has a common name.
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common,
                                sizeof common) > 0) {
    add(std::string("CN:") + common);
  }
  return names.empty() ? "no names" : names;
}

bool isAddress(const std::string& host) {
  // 16 bytes holds an IPv6 address, the larger of the two forms tried.
  unsigned char scratch[16];
  return inet_pton(AF_INET, host.c_str(), scratch) == 1 ||
         inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

// 32 bytes from 64 hex digits with optional ':' between bytes.
bool parsePin(const std::string& text, unsigned char (&digest)[32]) {
  // Colons are removed wherever they appear, not only between bytes; after that, exactly 64 hex
  // digits of either case must remain.
  std::string hex;
  for (char c : text) {
    if (c != ':') {
      hex.push_back(c);
    }
  }
  if (hex.size() != 64) {
    return false;
  }
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned value = 0;
    for (std::size_t j = 0; j < 2; ++j) {
      const char c = hex[2 * i + j];
      unsigned nibble;
      if (c >= '0' && c <= '9') {
        nibble = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        nibble = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        nibble = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      // Two digits make one byte, high digit first. For example, "aB" gives 10 × 16 + 11 = 171.
      value = value * 16 + nibble;
    }
    digest[i] = static_cast<unsigned char>(value);
  }
  return true;
}

// Every error OpenSSL queued on this thread, as one line; the queue is
// emptied.
std::string errorQueueText(unsigned long* first = nullptr) {
  std::string text;
  if (first != nullptr) {
    *first = 0;
  }
  // The whole queue is drained even after the text reaches its cap, so no stale error is left to
  // confuse a later SSL_get_error.
  for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error()) {
    if (first != nullptr && *first == 0) {
      *first = error;
    }
    char line[256];
    ERR_error_string_n(error, line, sizeof line);
    if (text.size() < 600) {
      text += (text.empty() ? "" : "; ") + std::string(line);
    }
  }
  return text;
}

enum class Mode { Verify, Pin, Insecure };

// insecure takes precedence over a pin; a pin is used only when insecure is off.
Mode modeOf(const TlsOptions& options) {
  if (options.insecure) {
    return Mode::Insecure;
  }
  return options.pinSha256.empty() ? Mode::Verify : Mode::Pin;
}

} // namespace

// OpenSSL's callbacks, with access to the layer.
struct TlsHooks {
  // Verification callback. A passing certificate is let through; on the first failure it records
  // the error and the failing certificate's subject, issuer, expiry and names for handshakeFailed.
  static int verify(int ok, X509_STORE_CTX* store) {
    if (ok == 1) {
      return 1;
    }
    SSL* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* layer =
        ssl != nullptr ? static_cast<TlsLayer*>(SSL_get_ex_data(ssl, layerIndex())) : nullptr;
    // Only the first failure is kept, so later errors in the same chain do not overwrite the
    // reason shown.
    if (layer != nullptr && layer->m_verifyError == 0) {
      layer->m_verifyError = X509_STORE_CTX_get_error(store);
      if (X509* certificate = X509_STORE_CTX_get_current_cert(store)) {
        layer->m_verifySubject = nameText(X509_get_subject_name(certificate));
        layer->m_verifyIssuer = nameText(X509_get_issuer_name(certificate));
        layer->m_verifyNotAfter =
            printed([&](BIO* bio) { ASN1_TIME_print(bio, X509_get0_notAfter(certificate)); });
        layer->m_verifyNames = certificateNames(certificate);
      }
    }
    // Returning 0 under SSL_VERIFY_PEER makes OpenSSL abort the handshake.
    return 0;
  }

  // A new session (a TLS 1.3 ticket comes after the handshake, inside a
  // receive): kept for the next connection to the same server.
  static int newSession(SSL* ssl, SSL_SESSION* session) {
    auto* layer = static_cast<TlsLayer*>(SSL_get_ex_data(ssl, layerIndex()));
    if (layer == nullptr || layer->m_key.empty()) {
      return 0;
    }
    Caches& cache = caches();
    std::lock_guard<std::mutex> guard(cache.mutex);
    // When the map is full and this is a new server, every cached session is freed before this one
    // is added. Replacing an existing server's entry does not clear the map.
    if (cache.sessions.size() >= kMaxSessions && cache.sessions.count(layer->m_key) == 0) {
      for (auto& entry : cache.sessions) {
        SSL_SESSION_free(entry.second);
      }
      cache.sessions.clear();
    }
    // operator[] creates a null entry for a new key; an older session for the same key is freed
    // before being replaced.
    SSL_SESSION*& slot = cache.sessions[layer->m_key];
    if (slot != nullptr) {
      SSL_SESSION_free(slot);
    }
    slot = session; // the reference OpenSSL hands over with the return of 1
    return 1;
  }

  // The shared context for `options` (null with `error` set).
  static SSL_CTX* context(const TlsOptions& options, const std::string& key, std::string& error) {
    Caches& cache = caches();
    std::lock_guard<std::mutex> guard(cache.mutex);
    // Reused for every later connection with the same key, whatever else differs in the options.
    const auto found = cache.contexts.find(key);
    if (found != cache.contexts.end()) {
      return found->second;
    }
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
      error = "cannot make a TLS context: " + errorQueueText();
      return nullptr;
    }
    // TLS 1.0 and 1.1 are refused; handshakeFailed turns the resulting errors into
    // ProtocolVersion.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    const Mode mode = modeOf(options);
    if (mode == Mode::Verify) {
      int loaded = 1;
      if (options.caFile.empty()) {
        loaded = SSL_CTX_set_default_verify_paths(ctx);
      } else {
        struct stat info {};
        // A directory is loaded as a hashed CA directory and anything else as a PEM file, so a
        // path that cannot be stat'ed is tried as a file.
        const bool folder = stat(options.caFile.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        loaded = folder ? SSL_CTX_load_verify_dir(ctx, options.caFile.c_str())
                        : SSL_CTX_load_verify_file(ctx, options.caFile.c_str());
      }
      if (loaded != 1) {
        error = "cannot load the trusted certificates" +
                (options.caFile.empty() ? std::string() : " of \"" + options.caFile + "\"") + ": " +
                errorQueueText();
        SSL_CTX_free(ctx);
        return nullptr;
      }
      // In Verify mode a chain failure stops the handshake through the verify callback.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify);
    } else {
      // Pin and insecure modes accept any chain; pin mode checks the certificate afterwards in
      // checkPin.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    // OpenSSL keeps no internal copy of sessions, so newSession's map is the only store and
    // start's lookup the only reuse.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, newSession);
    // Lets SSL_write return after part of a buffer, and lets a retry after WANT_WRITE pass the
    // same bytes from a different address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadBuffer);
    cache.contexts[key] = ctx;
    return ctx;
  }
};

// Uppercase hex with a colon between bytes. For example, the bytes 0xAB and 0x01 give "AB:01".
std::string tlsFingerprintText(const unsigned char* digest, std::size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    if (i > 0) {
      text.push_back(':');
    }
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 15]);
  }
  return text;
}

TlsLayer::TlsLayer(const TlsOptions& options) : m_options(options) {}

// SSL_free runs first because the BIO it frees still points to the SocketBio.
TlsLayer::~TlsLayer() {
  if (m_ssl != nullptr) {
    SSL_free(m_ssl); // frees the BIO too
  }
  delete static_cast<SocketBio*>(m_bio);
}

// Checks the options without touching the network. The pin format is checked in any mode, and CA
// readability only when plain verification with a CA path is configured.
bool TlsLayer::check(const TlsOptions& options, TlsFailure& failure) {
  if (!options.enabled) {
    return true;
  }
  unsigned char digest[32];
  if (!options.pinSha256.empty() && !parsePin(options.pinSha256, digest)) {
    failure.kind = TlsFailureKind::Setup;
    failure.text = "the pinned fingerprint is not 64 hex digits (':' between bytes allowed)";
    return false;
  }
  // In insecure or pin mode the CA path is ignored, so an unreadable path does not fail there.
  if (!options.insecure && options.pinSha256.empty() && !options.caFile.empty() &&
      access(options.caFile.c_str(), R_OK) != 0) {
    failure.kind = TlsFailureKind::Setup;
    failure.text =
        "the CA file \"" + clean(options.caFile) + "\" cannot be read: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Marks the layer fatal, so recv and send then return ECONNRESET and close sends nothing. It
// clears the error queue so old errors do not show up in a later message.
TlsLayer::Step TlsLayer::fail(TlsFailureKind kind, const std::string& text) {
  m_fatal = true;
  m_failure.kind = kind;
  m_failure.text = text;
  ERR_clear_error();
  return Step::Failed;
}

bool TlsLayer::start(int fd, const std::string& host, unsigned short port) {
  // The same check as callers may run beforehand, repeated so a bad pin or CA path fails before
  // any OpenSSL object is made.
  if (!check(m_options, m_failure)) {
    m_fatal = true;
    return false;
  }
  const Mode mode = modeOf(m_options);
  // Pin and insecure connections each share one context whatever the pin, since the pin is checked
  // outside OpenSSL. For example, Verify with CA path "/x" gives "verify\n/x".
  m_ctxKey = std::string(mode == Mode::Verify ? "verify"
                         : mode == Mode::Pin  ? "pin"
                                              : "insecure") +
             "\n" + (mode == Mode::Verify ? m_options.caFile : std::string());
  std::string error;
  SSL_CTX* ctx = TlsHooks::context(m_options, m_ctxKey, error);
  if (ctx == nullptr) {
    fail(TlsFailureKind::Setup, error);
    return false;
  }
  ERR_clear_error();
  m_ssl = SSL_new(ctx);
  BIO* bio = BIO_new(socketMethod());
  if (m_ssl == nullptr || bio == nullptr) {
    BIO_free(bio);
    fail(TlsFailureKind::Setup, "no memory for the TLS connection");
    return false;
  }
  // Owned through m_bio and deleted in the destructor; it must be attached before SSL_set_bio
  // hands the BIO to the SSL.
  auto* socket = new SocketBio();
  socket->fd = fd;
  m_bio = socket;
  BIO_set_data(bio, socket);
  SSL_set_bio(m_ssl, bio, bio);
  // Must be set before SSL_connect so verify and newSession can find this layer.
  SSL_set_ex_data(m_ssl, layerIndex(), this);
  // An explicit serverName overrides the host, both for the certificate check and for SNI.
  m_name = m_options.serverName.empty() ? host : m_options.serverName;
  const bool address = isAddress(m_name);
  if (mode == Mode::Verify) {
    // A literal address is matched against the certificate's IP names, and anything else against
    // its DNS names.
    const int named = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), m_name.c_str())
                              : SSL_set1_host(m_ssl, m_name.c_str());
    if (named != 1) {
      fail(TlsFailureKind::Setup, "the server name \"" + clean(m_name) + "\" cannot be checked");
      return false;
    }
    // Wildcards count only as a whole label: "*.example.com" can match, but "w*.example.com"
    // cannot.
    SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  // SNI carries only host names, so it is not sent for a literal address or an empty name.
  if (!address && !m_name.empty()) {
    SSL_set_tlsext_host_name(m_ssl, m_name.c_str());
  }
  // Sessions are resumed only for the same mode, CA path, pin, name and port, so a session set up
  // under other trust settings is never reused.
  m_key = m_ctxKey + "\n" + m_options.pinSha256 + "\n" + m_name + "\n" + std::to_string(port);
  {
    Caches& cache = caches();
    std::lock_guard<std::mutex> guard(cache.mutex);
    const auto found = cache.sessions.find(m_key);
    if (found != cache.sessions.end()) {
      // SSL_set_session takes its own reference, so newSession may later free the cached copy
      // while this connection still uses it.
      SSL_set_session(m_ssl, found->second);
    }
  }
  SSL_set_connect_state(m_ssl);
  return true;
}

// Call again after each WantRead or WantWrite, once the socket is ready; after a Failed result it
// keeps returning Failed.
TlsLayer::Step TlsLayer::handshake() {
  if (m_ssl == nullptr || m_fatal) {
    return Step::Failed;
  }
  ERR_clear_error();
  const int result = SSL_connect(m_ssl);
  if (result == 1) {
    // The pin is compared only after a complete handshake, because pin mode turns chain
    // verification off.
    if (!m_options.insecure && !m_options.pinSha256.empty() && !checkPin()) {
      return Step::Failed;
    }
    m_established = true;
    // True when the server accepted the cached session from start.
    m_resumed = SSL_session_reused(m_ssl) == 1;
    return Step::Done;
  }
  switch (SSL_get_error(m_ssl, result)) {
  case SSL_ERROR_WANT_READ:
    return Step::WantRead;
  case SSL_ERROR_WANT_WRITE:
    return Step::WantWrite;
  default:
    return handshakeFailed(result);
  }
}

TlsLayer::Step TlsLayer::handshakeFailed(int result) {
  // SSL_get_error looks at the error queue, so it must run before errorQueueText empties it.
  const int error = SSL_get_error(m_ssl, result);
  unsigned long first = 0;
  const std::string queue = errorQueueText(&first);
  // A recorded verification failure takes priority over the generic TLS error that follows it.
  if (m_verifyError != 0) {
    const std::string why = X509_verify_cert_error_string(m_verifyError);
    switch (m_verifyError) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fail(TlsFailureKind::HostMismatch, why + ": the certificate does not name \"" +
                                                    clean(m_name) + "\"; it names " +
                                                    m_verifyNames);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return fail(TlsFailureKind::Expired,
                  why + ": subject \"" + m_verifySubject + "\", valid until " + m_verifyNotAfter);
    default:
      return fail(TlsFailureKind::Untrusted,
                  why + ": subject \"" + m_verifySubject + "\", issuer \"" + m_verifyIssuer + "\"");
    }
  }
  // Only the earliest queued error decides the category, and only when it comes from the SSL
  // library.
  const int reason = first != 0 && ERR_GET_LIB(first) == ERR_LIB_SSL ? ERR_GET_REASON(first) : 0;
  switch (reason) {
  case SSL_R_UNSUPPORTED_PROTOCOL:
  case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
  case SSL_R_NO_PROTOCOLS_AVAILABLE:
  case SSL_R_VERSION_TOO_LOW:
  case SSL_R_WRONG_SSL_VERSION:
    return fail(TlsFailureKind::ProtocolVersion,
                "no TLS version in common (1.2 or later required): " + queue);
  case SSL_R_UNEXPECTED_EOF_WHILE_READING:
    return fail(TlsFailureKind::Handshake, "the server closed the connection during the handshake");
  default:
    break;
  }
  // With no TLS reason, a socket errno is reported if there was one; otherwise the peer simply
  // closed the connection.
  if (error == SSL_ERROR_SYSCALL || queue.empty()) {
    const int code = static_cast<SocketBio*>(m_bio)->lastErrno;
    return fail(TlsFailureKind::Handshake,
                code != 0 ? std::string("handshake: ") + std::strerror(code)
                          : "the server closed the connection during the handshake");
  }
  return fail(TlsFailureKind::Handshake, "handshake failed: " + queue);
}

bool TlsLayer::checkPin() {
  unsigned char pinned[32];
  if (!parsePin(m_options.pinSha256, pinned)) {
    fail(TlsFailureKind::Setup, "the pinned fingerprint is not 64 hex digits");
    return false;
  }
  // SSL_get0_peer_certificate returns the leaf only, and it is not freed here.
  X509* certificate = SSL_get0_peer_certificate(m_ssl);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1 ||
      length != 32) {
    fail(TlsFailureKind::PinMismatch, "the server sent no certificate to compare with the pin");
    return false;
  }
  // The SHA-256 covers the whole DER certificate, so a reissued certificate with the same key
  // still fails the pin.
  if (std::memcmp(digest, pinned, 32) != 0) {
    fail(TlsFailureKind::PinMismatch,
         "the server's certificate (subject \"" + nameText(X509_get_subject_name(certificate)) +
             "\") has the SHA-256 fingerprint " + tlsFingerprintText(digest, length) +
             ", not the one pinned");
    return false;
  }
  return true;
}

int TlsLayer::readStatus(int result) {
  // Maps a non-positive SSL_read or SSL_peek result to an APR status. Anything other than a retry
  // or a clean close makes the layer fatal.
  const int error = SSL_get_error(m_ssl, result);
  switch (error) {
  case SSL_ERROR_WANT_READ:
  case SSL_ERROR_WANT_WRITE:
    return APR_EAGAIN;
  // ZERO_RETURN means the peer sent close_notify, which is a clean end of stream.
  case SSL_ERROR_ZERO_RETURN:
    ERR_clear_error();
    return APR_EOF;
  default:
    break;
  }
  unsigned long first = 0;
  const std::string queue = errorQueueText(&first);
  const int code = static_cast<SocketBio*>(m_bio)->lastErrno;
  m_fatal = true;
  // End of stream without close_notify shows up either as SYSCALL with no errno or as the
  // unexpected-EOF reason; both count as a Cut failure.
  const bool eof = (error == SSL_ERROR_SYSCALL && code == 0) ||
                   (ERR_GET_LIB(first) == ERR_LIB_SSL &&
                    ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
  if (eof) {
    m_failure.kind = TlsFailureKind::Cut;
    m_failure.text = "the server ended the TLS connection without close_notify (truncated)";
    return APR_ECONNRESET;
  }
  // A socket error is passed on as its APR equivalent and is not logged.
  if (code != 0) {
    return APR_FROM_OS_ERROR(code);
  }
  log_msgx("TLS receive from %s failed: %s\n", clean(m_name).c_str(), queue.c_str());
  return APR_ECONNABORTED;
}

// On entry *length is the buffer size; on return it is the number of plaintext bytes delivered,
// which is 0 for any status other than success.
int TlsLayer::recv(char* buffer, std::size_t* length) {
  const std::size_t room = *length;
  *length = 0;
  // A status that readable found during a peek is returned once, before any new read.
  if (m_deferred != 0) {
    const int status = m_deferred;
    m_deferred = 0;
    return status;
  }
  // Before the handshake completes, recv reports only "try again", never an error.
  if (m_ssl == nullptr || !m_established) {
    return APR_EAGAIN;
  }
  if (m_fatal) {
    return APR_ECONNRESET;
  }
  ERR_clear_error();
  // SSL_read takes an int, so a larger buffer is filled at most INT_MAX bytes at a time.
  const int result =
      SSL_read(m_ssl, buffer, static_cast<int>(std::min<std::size_t>(room, INT_MAX)));
  if (result > 0) {
    *length = static_cast<std::size_t>(result);
    m_received += static_cast<std::uint64_t>(result);
    return APR_SUCCESS;
  }
  return readStatus(result);
}

// On entry *length is the number of bytes to send; on return it is how many were taken, possibly
// fewer. After APR_EAGAIN, the same bytes must be offered again.
int TlsLayer::send(const char* buffer, std::size_t* length) {
  const std::size_t wanted = *length;
  *length = 0;
  if (m_ssl == nullptr || !m_established) {
    return APR_EAGAIN;
  }
  if (m_fatal) {
    return APR_ECONNRESET;
  }
  // Zero bytes returns success at once, without calling SSL_write.
  if (wanted == 0) {
    return APR_SUCCESS;
  }
  ERR_clear_error();
  // With partial writes on, a positive result may be below wanted, and the caller sends the rest
  // later.
  const int result =
      SSL_write(m_ssl, buffer, static_cast<int>(std::min<std::size_t>(wanted, INT_MAX)));
  if (result > 0) {
    *length = static_cast<std::size_t>(result);
    return APR_SUCCESS;
  }
  const int error = SSL_get_error(m_ssl, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    return APR_EAGAIN;
  }
  const std::string queue = errorQueueText();
  const int code = static_cast<SocketBio*>(m_bio)->lastErrno;
  m_fatal = true;
  if (code != 0) {
    return APR_FROM_OS_ERROR(code);
  }
  log_msgx("TLS send to %s failed: %s\n", clean(m_name).c_str(), queue.c_str());
  return APR_ECONNABORTED;
}

// True when recv can return without waiting on the socket: decrypted data is buffered, a whole
// record is buffered, or an error or close is waiting to be reported.
bool TlsLayer::readable() {
  if (m_deferred != 0) {
    return true;
  }
  if (m_ssl == nullptr || !m_established || m_fatal) {
    return false;
  }
  // SSL_pending counts only decrypted bytes that have not yet been read.
  if (SSL_pending(m_ssl) > 0) {
    return true;
  }
  // SSL_has_pending also counts raw bytes that have not been decrypted; without any, only the
  // socket can make the connection readable.
  if (SSL_has_pending(m_ssl) != 1) {
    return false;
  }
  // Raw bytes are buffered: a whole record (or a close_notify) is readable
  // now, part of one waits for the socket.
  ERR_clear_error();
  char byte;
  const int result = SSL_peek(m_ssl, &byte, 1);
  if (result > 0) {
    return true;
  }
  const int status = readStatus(result);
  if (APR_STATUS_IS_EAGAIN(status)) {
    return false;
  }
  // A close or error found by the peek is kept, not lost, and readable says true so the caller
  // comes back to recv for it.
  m_deferred = status; // the next receive reports it
  return true;
}

// Sends close_notify at most once, and only on a healthy established connection, since OpenSSL
// must not be asked to send after a fatal error.
void TlsLayer::close() {
  if (m_ssl == nullptr || !m_established || m_fatal || m_closed) {
    return;
  }
  m_closed = true;
  ERR_clear_error();
  SSL_shutdown(m_ssl); // close_notify; the peer's is not awaited
  ERR_clear_error();
}

} // namespace Tavrin
