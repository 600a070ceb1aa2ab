/*
 * Builds each HTTP request the writer sends and writes it out whole. The authentication-keys CGI
 * gets a POST whose JSON body holds the credentials and a UTC timestamp; any other CGI gets a
 * query carrying the percent-encoded user as session key, the timestamp and a signature computed
 * by a plug-in library loaded beside this one. The setters store the method, CGI, content type and
 * an optional host and port under the mutex that write() also holds. attachConnection() must come
 * before write(), which returns -1 until then. The request is assembled in a heap buffer kept
 * between calls and handed to sendAll.
 */
#include "tavrin/protocol/zo_protocol_stream_writer.h"

#include <apr_errno.h>
#include <apr_time.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/dynlib.h"
#include "platform/platform.h"
#include "protocol/send_all.h"
#include "tavrin/common/log.h"
#include "tavrin/protocol/tcp_connect.h"

namespace Tavrin {

namespace {

// A function of this library: the plug-in is looked for beside its file.
void anchor() {}

// Null user, password or host become empty texts, so std::string is never built from a null
// pointer.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// The plug-in writes its results into buffers of this size.
constexpr size_t RESULT_SIZE = 256;

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX, so the
// text stands in a query as one value whatever it holds.
std::string percentEncode(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      encoded += c;
    } else {
      // Example: a space (0x20) gives '%', digits[2] and digits[0], so "a b" becomes "a%20b".
      encoded += '%';
      encoded += digits[byte >> 4];
      encoded += digits[byte & 0x0f];
    }
  }
  return encoded;
}

// The text as the inside of a JSON string: quote, backslash and control
// characters escaped, every other byte (UTF-8 sequences included) as it is.
std::string jsonEscape(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
    case '"':
      escaped += "\\\"";
      break;
    case '\\':
      escaped += "\\\\";
      break;
    case '\b':
      escaped += "\\b";
      break;
    case '\f':
      escaped += "\\f";
      break;
    case '\n':
      escaped += "\\n";
      break;
    case '\r':
      escaped += "\\r";
      break;
    case '\t':
      escaped += "\\t";
      break;
    default:
      if (byte < 0x20 || byte == 0x7f) {
        escaped += "\\u00";
        escaped += digits[byte >> 4];
        escaped += digits[byte & 0x0f];
      } else {
        escaped += c;
      }
    }
  }
  return escaped;
}

} // namespace

ZoProtocolStreamWriter::ZoProtocolStreamWriter(const char* user, const char* password)
    : m_user(orEmpty(user)), m_password(orEmpty(password)) {
  std::string error;
  m_plugin =
      platform::openLibraryBeside(reinterpret_cast<const void*>(&anchor), PLUGIN_FILE, &error);
  // Without the plug-in the writer still works: write() then sends requests with an empty
  // signature and warns once.
  if (m_plugin == nullptr) {
    m_pluginError = "plug-in " + std::string(PLUGIN_FILE) + " not loaded (" + error + ")";
    return;
  }
  m_hmac = reinterpret_cast<HmacFunction>(
      platform::findSymbol(m_plugin, "Signature_calculateSHA256HMAC"));
  m_base64 =
      reinterpret_cast<Base64Function>(platform::findSymbol(m_plugin, "Signature_calculateBase64"));
  // A plug-in missing either function counts as absent: write() signs only when both pointers are
  // set.
  if (m_hmac == nullptr || m_base64 == nullptr) {
    m_pluginError = "plug-in " + std::string(PLUGIN_FILE) + " lacks " +
                    (m_hmac == nullptr ? "Signature_calculateSHA256HMAC" : "") +
                    (m_hmac == nullptr && m_base64 == nullptr ? " and " : "") +
                    (m_base64 == nullptr ? "Signature_calculateBase64" : "");
  }
}

ZoProtocolStreamWriter::~ZoProtocolStreamWriter() {
  MutexLock guard(m_lock);
  std::free(m_buffer);
  m_buffer = nullptr;
  m_bufferSize = 0;
  m_hmac = nullptr;
  m_base64 = nullptr;
  platform::closeLibrary(m_plugin);
  m_plugin = nullptr;
}

// Does nothing: write() builds every request itself.
void ZoProtocolStreamWriter::compose(StreamWriter*) {}

void ZoProtocolStreamWriter::attachConnection(TcpConnect* connection) {
  MutexLock guard(m_lock);
  m_connection = connection;
}

void ZoProtocolStreamWriter::setMethod(CgiMethod method) {
  MutexLock guard(m_lock);
  m_method = method;
}

void ZoProtocolStreamWriter::setCgi(const std::string& cgi) {
  MutexLock guard(m_lock);
  m_cgi = cgi;
}

void ZoProtocolStreamWriter::setContentType(const std::string& contentType) {
  MutexLock guard(m_lock);
  m_contentType = contentType;
}

// Once set, this host and port replace the connection's own in both the Host header and the signed
// URL text.
void ZoProtocolStreamWriter::setAddressInfo(const char* host, unsigned int port) {
  MutexLock guard(m_lock);
  m_host = orEmpty(host);
  m_port = port;
  m_addressSet = true;
}

std::string ZoProtocolStreamWriter::getCgi() {
  MutexLock guard(m_lock);
  return m_cgi;
}

unsigned int ZoProtocolStreamWriter::getBufferSize() {
  MutexLock guard(m_lock);
  return m_bufferSize;
}

void ZoProtocolStreamWriter::setClock(Clock clock) {
  MutexLock guard(m_lock);
  m_clock = clock;
}

int ZoProtocolStreamWriter::write(const char* body, unsigned int bodyLength,
                                  const char* extraHeaders, unsigned int extraLength) {
  MutexLock guard(m_lock);
  if (m_connection == nullptr) {
    return -1;
  }
  // Any method other than CGI_POST is sent as GET.
  const bool post = m_method == CGI_POST;
  if (post && body == nullptr && bodyLength != 0) {
    return -1;
  }
  const char* methodText = post ? "POST" : "GET";

  // The formatted "YYYY-MM-DDTHH:MM:SSZ" takes 20 bytes plus its terminator. An installed clock
  // replaces the wall clock, which gives a fixed time to the timestamp and thus to the signature.
  char timestamp[30];
  const std::int64_t now = m_clock != nullptr ? m_clock() : platform::wallClockSeconds();
  platform::formatUtcTime(now, "%Y-%m-%dT%H:%M:%SZ", timestamp, sizeof timestamp);

  const std::string host = m_addressSet ? m_host : m_connection->getHostText();
  const std::string port =
      std::to_string(m_addressSet ? m_port : static_cast<std::uint32_t>(m_connection->getPort()));

  std::string requestLine(methodText);
  requestLine += ' ';
  std::string json;
  if (m_cgi == AUTHENTICATION_KEYS_CGI) {
    requestLine += m_cgi;
    json = "{\"username\": \"" + jsonEscape(m_user) + "\",\"password\": \"" +
           jsonEscape(m_password) + "\",\"app_code\": \"ZOVA Client\",\"timestamp\": \"" +
           timestamp + "\",\"vendor\": \"zova\"}";
  } else {
    m_cgi += m_cgi.find('?') != std::string::npos ? '&' : '?';
    const std::string sessionKey = percentEncode(m_user);
    // The target up to the signature: what the signature covers.
    const std::string target = m_cgi + "session_key=" + sessionKey + "&timestamp=" + timestamp;
    // Zero-filled: without the plug-in the signature is an empty text.
    char first[RESULT_SIZE] = {};
    char second[RESULT_SIZE] = {};
    char signature[RESULT_SIZE] = {};
    // The plug-in's HMAC first combines the password with the timestamp; a second HMAC combines
    // the full URL text with that result, and its Base64 form becomes the signature.
    if (m_hmac != nullptr && m_base64 != nullptr) {
      const std::string text = "http://" + host + ":" + port + target;
      m_hmac(m_password.c_str(), timestamp, first);
      // Each result is cut at the last byte, so a plug-in that fills all 256 bytes still leaves a
      // terminated text.
      first[RESULT_SIZE - 1] = '\0';
      m_hmac(text.c_str(), first, second);
      second[RESULT_SIZE - 1] = '\0';
      m_base64(second, signature);
      signature[RESULT_SIZE - 1] = '\0';
    } else if (!m_unsignedLogged) {
      m_unsignedLogged = true;
      log_warnx("ZoProtocolStreamWriter: %s; requests go out without a signature\n",
                m_pluginError.c_str());
    }
    requestLine += target;
    requestLine += "&signature=";
    requestLine += percentEncode(signature);
    // For a GET the body extends the query. With a nonzero length it is taken up to its first NUL
    // within that length; with zero it is read to its terminator.
    if (m_method == CGI_GET && body != nullptr) {
      requestLine.append(body, bodyLength != 0 ? strnlen(body, bodyLength) : std::strlen(body));
    }
  }

  // Only a POST carries a body; any other method announces none.
  const std::uint64_t contentLength =
      post ? json.size() + static_cast<std::uint64_t>(bodyLength) : 0;
  std::string header = requestLine;
  header += " HTTP/1.1\r\nHost: ";
  header += host;
  header += ':';
  header += port;
  header += "\r\nAccept-Encoding: identity\r\nConnection: close\r\nContent-Length: ";
  header += std::to_string(contentLength);
  header += "\r\n";
  if (extraHeaders != nullptr && extraLength != 0) {
    header += extraHeaders;
  }
  header += "\r\n";

  const std::uint64_t total = header.size() + contentLength;
  // Capping at INT_MAX - 1 keeps total + 1 (the byte for the terminator) within the uint32 size
  // and within int.
  if (total > static_cast<std::uint64_t>(INT_MAX) - 1) {
    log_warnx("ZoProtocolStreamWriter: a request of %llu bytes is too large; not sent\n",
              static_cast<unsigned long long>(total));
    return -1;
  }

  if (m_buffer == nullptr) {
    m_buffer = static_cast<char*>(std::malloc(INITIAL_BUFFER_SIZE));
    if (m_buffer == nullptr) {
      return -1;
    }
    m_buffer[INITIAL_BUFFER_SIZE - 1] = '\0';
    m_bufferSize = INITIAL_BUFFER_SIZE;
  }
  // A GET reuses any buffer large enough. A POST also replaces one more than twice too large: with
  // a 4096-byte buffer and need 1000, a POST reallocates to 1000 bytes while a GET keeps the 4096.
  const std::uint32_t need = static_cast<std::uint32_t>(total + 1);
  const bool keep =
      post ? (need <= m_bufferSize && need >= (m_bufferSize >> 1)) : need <= m_bufferSize;
  if (!keep) {
    char* buffer = static_cast<char*>(std::malloc(need));
    if (buffer == nullptr) {
      return -1;
    }
    // The old buffer is freed only once the new one exists, so a failed malloc leaves the previous
    // buffer and size intact.
    std::free(m_buffer);
    m_buffer = buffer;
    m_bufferSize = need;
  }
  char* at = m_buffer;
  std::memcpy(at, header.data(), header.size());
  at += header.size();
  if (post) {
    std::memcpy(at, json.data(), json.size());
    at += json.size();
    if (bodyLength != 0) {
      std::memcpy(at, body, bodyLength);
    }
  }
  // The terminator sits in the extra byte counted in need; it is not sent.
  m_buffer[total] = '\0';

  return sendAll(m_connection, m_buffer, static_cast<std::size_t>(total), STALL_TIMEOUT,
                 WOULD_BLOCK_SLEEP);
}

} // namespace Tavrin
