/// @file
/// @brief TLS settings of a connection and the reasons a TLS connection fails.
#ifndef TAVRIN_PROTOCOL_TLS_OPTIONS_H
#define TAVRIN_PROTOCOL_TLS_OPTIONS_H

#include <string>

#include "tavrin/common/export.h"

namespace Tavrin {

/// @brief How a TcpConnect speaks TLS (TcpConnect::setTls()). Plain value.
///
/// Verification is on unless asked otherwise: the server's certificate chain
/// must end at a trusted certificate (the system's trust store, or `caFile`),
/// be valid now, and name `serverName` (a DNS name, or an IP address for an
/// address literal). TLS 1.2 is the lowest version offered.
struct TAVRIN_API TlsOptions {
  /// Off: the connection is plain TCP (every other field is ignored).
  bool enabled = false;
  /// The name checked against the certificate and sent as SNI (not sent for
  /// an IP address). Empty: the host given to TcpConnect::connect(). A caller
  /// that connects to a looked-up address sets the name it looked up.
  std::string serverName;
  /// A PEM file of trusted certificates, or a folder of them in OpenSSL's
  /// hashed layout (c_rehash); empty: the system's trust store.
  std::string caFile;
  /// The SHA-256 fingerprint of the server's certificate (its DER form), as
  /// 64 hex digits, ':' between bytes allowed. When set, the certificate
  /// is accepted exactly when it has this fingerprint, whoever signed it and
  /// whatever names it holds: the safe way to accept a camera's self-signed
  /// certificate. Any other certificate fails with TlsFailureKind::PinMismatch.
  std::string pinSha256;
  /// Accept any certificate (no chain, date or name check). A warning is
  /// logged at each connection's first handshake. For tests and trouble only.
  bool insecure = false;
};

/// @brief Why a TLS connection failed (TcpConnect::getTlsFailure()).
enum class TlsFailureKind {
  None = 0,        ///< No TLS failure.
  Untrusted,       ///< The certificate chain does not end at a trusted certificate.
  HostMismatch,    ///< The certificate does not name the server.
  Expired,         ///< A certificate of the chain has expired or is not valid yet.
  ProtocolVersion, ///< The server offers no TLS version this side accepts (1.2 or later).
  Handshake,       ///< The handshake failed otherwise (alert, not TLS, peer closed).
  PinMismatch,     ///< The certificate is not the one pinned (TlsOptions::pinSha256).
  Cut,             ///< The connection ended without the peer's close_notify (truncated).
  Setup,           ///< The settings cannot be used (an unreadable CA file, a bad pin).
};

/// @brief A TLS failure: its kind and a text for people (OpenSSL's own words,
/// and for certificate failures the certificate's subject and issuer, or the
/// names it holds). Plain value.
struct TAVRIN_API TlsFailure {
  TlsFailureKind kind = TlsFailureKind::None; ///< What failed.
  std::string text;                           ///< For people; never a secret.
  /// @brief True when this is a failure (kind is not None).
  explicit operator bool() const { return kind != TlsFailureKind::None; }
};

} // namespace Tavrin

#endif
