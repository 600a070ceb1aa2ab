/*
 * Turns failure reasons and connection states into text. failureReasonName, tcpStateName and
 * streamStateName give short fixed names, with "unknown" for a value outside the listed cases;
 * describe gives a readable sentence per reason, and Failure::text appends the failure's detail in
 * parentheses.
 */
#include "tavrin/client/failure.h"

#include <string>

#include "request.h"
#include "tavrin/client/live_stream.h"
#include "tavrin/protocol/tcp_connect.h"

namespace Tavrin {

// With no default case, a value outside the enum leaves the switch and gets "unknown" below.
const char* failureReasonName(FailureReason reason) {
  switch (reason) {
  case FailureReason::None:
    return "none";
  case FailureReason::InvalidOption:
    return "invalid-option";
  case FailureReason::InvalidUrl:
    return "invalid-url";
  case FailureReason::Refused:
    return "refused";
  case FailureReason::NameNotResolved:
    return "name-not-resolved";
  case FailureReason::ConnectTimeout:
    return "connect-timeout";
  case FailureReason::SilenceTimeout:
    return "silence-timeout";
  case FailureReason::ClosedByPeer:
    return "closed-by-peer";
  case FailureReason::HttpStatus:
    return "http-status";
  case FailureReason::NotMultipart:
    return "not-multipart";
  case FailureReason::MalformedStream:
    return "malformed-stream";
  case FailureReason::FrameTooLarge:
    return "frame-too-large";
  case FailureReason::Timeout:
    return "timeout";
  case FailureReason::NotSupported:
    return "not-supported";
  case FailureReason::SendFailed:
    return "send-failed";
  case FailureReason::AuthenticationRequired:
    return "authentication-required";
  case FailureReason::AuthNotSupported:
    return "auth-not-supported";
  case FailureReason::TooManyRedirects:
    return "too-many-redirects";
  case FailureReason::NoHeartbeat:
    return "no-heartbeat";
  case FailureReason::TlsUntrusted:
    return "tls-untrusted";
  case FailureReason::TlsHostMismatch:
    return "tls-host-mismatch";
  case FailureReason::TlsHandshake:
    return "tls-handshake";
  case FailureReason::TlsProtocolVersion:
    return "tls-version";
  case FailureReason::TlsExpired:
    return "tls-expired";
  case FailureReason::TlsPinMismatch:
    return "tls-pin-mismatch";
  }
  return "unknown";
}

namespace {

using client_detail::printable;

// One phrase per reason; only HttpStatus and NotMultipart read other fields of the failure.
std::string describe(const Failure& failure) {
  switch (failure.reason) {
  case FailureReason::None:
    return "no failure";
  case FailureReason::InvalidOption:
    return "invalid option";
  case FailureReason::InvalidUrl:
    return "invalid URL";
  case FailureReason::Refused:
    return "connection refused";
  case FailureReason::NameNotResolved:
    return "host name not resolved";
  case FailureReason::ConnectTimeout:
    return "connect time-out";
  case FailureReason::SilenceTimeout:
    return "silence time-out: the server sent nothing for too long";
  case FailureReason::ClosedByPeer:
    return "connection closed by the server";
  case FailureReason::HttpStatus: {
    // Status 404 gives "HTTP status 404: not found"; a status without a listed phrase, such as
    // 500, gives just the number.
    std::string text = "HTTP status " + std::to_string(failure.httpStatus);
    switch (failure.httpStatus) {
    case 401:
      return text + ": wrong credentials";
    case 403:
      return text + ": forbidden";
    case 404:
      return text + ": not found";
    case 503:
      return text + ": service unavailable";
    default:
      return text;
    }
  }
  case FailureReason::NotMultipart:
    // An empty Content-Type is named as missing; a present one is passed through printable before
    // being shown.
    return failure.contentType.empty()
               ? std::string("not a multipart stream (no Content-Type)")
               : "not a multipart stream (Content-Type: " + printable(failure.contentType) + ")";
  case FailureReason::MalformedStream:
    return "malformed stream";
  case FailureReason::FrameTooLarge:
    return "frame over the size limit";
  case FailureReason::Timeout:
    return "no complete answer within the time-out";
  case FailureReason::NotSupported:
    return "not supported in this build";
  case FailureReason::SendFailed:
    return "the request could not be sent";
  case FailureReason::AuthenticationRequired:
    return "the server asks for a user name and password";
  case FailureReason::AuthNotSupported:
    return "the server asks for an authentication scheme this build does not support";
  case FailureReason::TooManyRedirects:
    return "too many redirects";
  case FailureReason::NoHeartbeat:
    return "no heartbeat within two intervals";
  case FailureReason::TlsUntrusted:
    return "TLS: the server's certificate is not trusted";
  case FailureReason::TlsHostMismatch:
    return "TLS: the server's certificate is for another name";
  case FailureReason::TlsHandshake:
    return "TLS handshake failed";
  case FailureReason::TlsProtocolVersion:
    return "TLS: no protocol version in common";
  case FailureReason::TlsExpired:
    return "TLS: the server's certificate has expired";
  case FailureReason::TlsPinMismatch:
    return "TLS: the server's certificate is not the pinned one";
  }
  return "unknown failure";
}

} // namespace

// Reason Refused with detail "port 80" gives "connection refused (port 80)"; an empty detail adds
// nothing.
std::string Failure::text() const {
  std::string out = describe(*this);
  if (!detail.empty()) {
    out += " (" + detail + ")";
  }
  return out;
}

// Takes a plain int so any TcpConnect state value can be named; values not listed give "unknown".
const char* tcpStateName(int state) {
  switch (state) {
  case TcpConnect::STATE_CONNECTED:
    return "connected";
  case TcpConnect::STATE_CONNECTING:
    return "connecting";
  case TcpConnect::STATE_READABLE:
    return "readable";
  case TcpConnect::STATE_RECONNECT:
    return "reconnect pending";
  case TcpConnect::STATE_CLOSED:
    return "closed";
  case TcpConnect::STATE_FAILED:
    return "failed";
  case TcpConnect::STATE_IDLE:
    return "idle";
  case TcpConnect::STATE_DISCONNECTED:
    return "disconnected";
  default:
    return "unknown";
  }
}

// As in failureReasonName, a value outside the enum falls past the switch to "unknown".
const char* streamStateName(StreamState state) {
  switch (state) {
  case StreamState::Idle:
    return "idle";
  case StreamState::Connecting:
    return "connecting";
  case StreamState::Connected:
    return "connected";
  case StreamState::Streaming:
    return "streaming";
  case StreamState::Reconnecting:
    return "reconnecting";
  case StreamState::Failed:
    return "failed";
  case StreamState::Ended:
    return "ended";
  case StreamState::Closed:
    return "closed";
  }
  return "unknown";
}

} // namespace Tavrin
