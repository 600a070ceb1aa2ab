// Thin wrappers over APR sockets for IPv4: TCP, UDP and multicast UDP.
#ifndef TAVRIN_COMMON_APR_SOCKET_H
#define TAVRIN_COMMON_APR_SOCKET_H

#include <apr_network_io.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tavrin/common/apr_object.h"
#include "tavrin/common/apr_pool.h"
#include "tavrin/common/export.h"

namespace Tavrin {

/// Every failure a wrapper detects is written to standard error as one line
/// "<source>:<line>:<operation>: <APR error text>\n", where <source> is the
/// wrappers' source file relative to the library's source folder
/// ("common/apr_socket.cpp") and <operation> the qualified name, for example
/// "Tavrin::AprSocket::bind". The caller gets false or the APR status; the
/// object stays usable.
///
/// Ownership: a wrapper owns its socket from construction to destruction (the
/// destructor closes it) and everything resolved for it lives in its pool.
/// Wrappers are not copyable: two copies would close one socket twice.
///
/// Thread-safety: none. One thread at a time uses a socket object; the
/// connection task guards its socket with its own lock.
class TAVRIN_API AprSocket : public AprObject {
public:
  /// Status codes of the original platform's socket layer, which callers
  /// compare against beside APR's own statuses. They never occur on Linux,
  /// where APR returns the POSIX codes (see the APR_STATUS_IS_* macros).
  static const int SYSTEM_EINTR = 730004;
  static const int SYSTEM_EINPROGRESS = 730036;
  static const int SYSTEM_ETIMEDOUT = 730060;
  static const int SYSTEM_WAIT_TIMEOUT = 720258;

  /// Creates a socket in the object's pool; a failed creation leaves guts()
  /// null and every later operation then fails (reported ones with a line).
  AprSocket(int family, int type, int protocol);
  /// Adopts `socket` (may be null) and its bind address without creating one.
  AprSocket(apr_socket_t* socket, apr_sockaddr_t* address);
  /// Closes the socket, then the pool goes.
  virtual ~AprSocket();

  AprSocket(const AprSocket&) = delete;
  AprSocket& operator=(const AprSocket&) = delete;

  /// Resolves host/port (IPv4) into the bind address, sets SO_REUSEADDR and
  /// binds. False (with one line) at the first failing step.
  bool bind(const char* host, unsigned short port);
  /// The option's value; not meaningful when the option cannot be read.
  int getOption(int option);
  bool setOption(int option, int value);
  /// Microseconds: 0 makes the socket non-blocking, negative blocking without
  /// limit, positive a blocking time-out.
  bool setTimeOut(std::int64_t timeout);
  std::int64_t getTimeOut();
  /// The protocol number (6 TCP, 17 UDP); 0 without a socket.
  int getProto();

  apr_socket_t* guts() { return m_socket; }
  /// Null before a successful resolution in bind().
  apr_sockaddr_t* bindAddr() { return m_bindAddr; }

  /// apr_sockaddr_info_get(address, host, APR_INET, port, 0, pool).
  static bool createSockAddrInfo(apr_sockaddr_t** address, const char* host, unsigned short port,
                                 apr_pool_t* pool);
  /// The address as dotted text into buffer (size bytes, NUL included).
  static bool getSockAddrIP(apr_sockaddr_t* address, char* buffer, size_t size);
  /// The remote or local end of the socket; the address belongs to the socket.
  bool getRemoteSockAddr(apr_sockaddr_t*& address);
  bool getLocalSockAddr(apr_sockaddr_t*& address);

protected:
  /// Writes the failure line for `operation` with the text of `status`.
  /// `line` is the source line of the report.
  static void report(int line, const char* operation, int status);

  apr_socket_t* m_socket = nullptr;
  apr_sockaddr_t* m_bindAddr = nullptr;
};

/// A TCP stream socket (APR_INET, SOCK_STREAM, IPPROTO_TCP).
class TAVRIN_API AprTcpSocket : public AprSocket {
public:
  AprTcpSocket();
  virtual ~AprTcpSocket();

  /// Connects to host:port and returns the APR status. The address is
  /// resolved again whenever the host text or the port differs from the last
  /// successful resolution (or none is kept); otherwise the kept address is
  /// reused. Success and the in-progress statuses of a non-blocking socket are
  /// returned silently; every other status is reported. A failed resolution
  /// keeps the stored host text and port.
  int connect(const char* host, unsigned short port);
  /// Failures are not reported.
  bool listen(int backlog);
  /// A new object owning the accepted socket (the caller deletes it), or null
  /// after a reported failure.
  AprTcpSocket* accept();
  /// Shuts down both directions; the status is returned unreported.
  int disconnect();
  /// One receive / send. *length: room or bytes to send in, bytes moved out.
  /// End of stream and would-block are statuses, not reported failures.
  int recv(char* buffer, size_t* length);
  /// Never raises SIGPIPE: a peer that has gone gives the EPIPE status.
  int send(const char* buffer, size_t* length);

  /// Host text and port of the last successful resolution in connect().
  const std::string& host() const { return m_host; }
  unsigned short port() const { return m_port; }
  /// The address connect() uses; null before a successful resolution.
  apr_sockaddr_t* remoteAddr() { return m_remoteAddr; }

private:
  explicit AprTcpSocket(apr_socket_t* socket);
  /// Replaces the socket handle without closing the old one.
  void masquerade(apr_socket_t* socket) { m_socket = socket; }

  apr_sockaddr_t* m_remoteAddr = nullptr;
  std::string m_host;
  unsigned short m_port = 0;
};

/// A UDP datagram socket (APR_INET, SOCK_DGRAM, IPPROTO_UDP).
class TAVRIN_API AprUdpSocket : public AprSocket {
public:
  AprUdpSocket();
  virtual ~AprUdpSocket();

  /// One datagram to `to`; the status is returned unreported.
  int sendto(const char* buffer, size_t* length, apr_sockaddr_t* to);
  /// One datagram; the sender's address is written into `from` when it is not
  /// null. The status is returned unreported.
  int recvfrom(char* buffer, size_t* length, apr_sockaddr_t* from);

protected:
  explicit AprUdpSocket(apr_socket_t* socket);
};

/// A UDP socket that joins multicast groups. The group, interface and source
/// addresses of the last successful join live in a second pool until the next
/// join (or a failed one).
class TAVRIN_API AprMCastSocket : public AprUdpSocket {
public:
  AprMCastSocket();
  virtual ~AprMCastSocket();

  /// Joins `group` on `interfaceAddress` (null: the default interface),
  /// limited to `source` when it is not null (source-specific). On failure
  /// all three addresses are unset.
  bool join(const char* group, const char* interfaceAddress, const char* source);
  /// Leaves the group of the last successful join with the same addresses.
  /// Without one it reports the failure and returns false.
  bool leave();
  bool hops(unsigned char ttl);
  bool setLoopback(unsigned char on);
  /// Outgoing multicast interface; null selects the default interface.
  bool setInterface(const char* interfaceAddress);

  apr_sockaddr_t* groupAddr() { return m_group; }
  apr_sockaddr_t* interfaceAddr() { return m_interface; }
  apr_sockaddr_t* sourceAddr() { return m_source; }

private:
  void clearAddresses();

  apr_sockaddr_t* m_group = nullptr;
  apr_sockaddr_t* m_interface = nullptr;
  apr_sockaddr_t* m_source = nullptr;
  AprPool m_addrPool;
};

} // namespace Tavrin

#endif
