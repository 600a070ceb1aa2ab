/// @file
/// @brief Thin wrappers over APR sockets for IPv4: TCP, UDP and multicast UDP.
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

/// @brief The base of the socket wrappers: one APR socket and its pool.
///
/// Every failure a wrapper detects is written to standard error as one line
/// `"<source>:<line>:<operation>: <APR error text>\n"`, where `<source>` is the
/// wrappers' source file relative to the library's source folder
/// ("common/apr_socket.cpp") and `<operation>` the qualified name, for example
/// "Tavrin::AprSocket::bind". The caller gets false or the APR status; the
/// object stays usable. In an object without a socket (failed creation,
/// adopted null) the operations fail (status APR_EINVALSOCK where one is
/// returned).
///
/// Ownership: a wrapper owns its socket from construction to destruction (the
/// destructor closes it) and everything resolved for it lives in its pool.
/// Wrappers are not copyable: two copies would close one socket twice.
///
/// Thread-safety: none. One thread at a time uses a socket object; the
/// connection task guards its socket with its own lock.
class TAVRIN_API AprSocket : public AprObject {
public:
  /// @name Status codes of the original platform's socket layer
  /// Callers compare against them beside APR's own statuses. They never occur
  /// on Linux, where APR returns the POSIX codes (see the APR_STATUS_IS_*
  /// macros).
  ///@{
  static const int SYSTEM_EINTR = 730004;        ///< Interrupted call.
  static const int SYSTEM_EINPROGRESS = 730036;  ///< Connect in progress (non-blocking).
  static const int SYSTEM_ETIMEDOUT = 730060;    ///< Connection timed out.
  static const int SYSTEM_WAIT_TIMEOUT = 720258; ///< A wait ran out of time.
  ///@}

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
  /// Sets an APR socket option (APR_SO_*, APR_TCP_NODELAY, ...); false (with
  /// one line) on failure.
  bool setOption(int option, int value);
  /// Microseconds: 0 makes the socket non-blocking, negative blocking without
  /// limit, positive a blocking time-out.
  bool setTimeOut(std::int64_t timeout);
  /// The time-out in microseconds, as setTimeOut() takes it; 0 without a socket.
  std::int64_t getTimeOut();
  /// The protocol number (6 TCP, 17 UDP); 0 without a socket.
  int getProto();

  /// The APR socket, owned by this object (do not close it); null when
  /// creation failed.
  apr_socket_t* guts() { return m_socket; }
  /// Null before a successful resolution in bind().
  apr_sockaddr_t* bindAddr() { return m_bindAddr; }

  /// apr_sockaddr_info_get(address, host, APR_INET, port, 0, pool): the
  /// address is allocated in `pool` and lives as long as it. False (with one
  /// line) on failure or when `address` or `pool` is null.
  static bool createSockAddrInfo(apr_sockaddr_t** address, const char* host, unsigned short port,
                                 apr_pool_t* pool);
  /// The address as dotted text into buffer (size bytes, NUL included).
  /// False (with one line) on failure or a null argument.
  static bool getSockAddrIP(apr_sockaddr_t* address, char* buffer, size_t size);
  /// The remote end of the socket into `address`; the address belongs to the
  /// socket and lives as long as it. False (with one line) on failure.
  bool getRemoteSockAddr(apr_sockaddr_t*& address);
  /// The local end of the socket, as getRemoteSockAddr().
  bool getLocalSockAddr(apr_sockaddr_t*& address);

protected:
  /// Writes the failure line for `operation` with the text of `status`.
  /// `line` is the source line of the report.
  static void report(int line, const char* operation, int status);

  apr_socket_t* m_socket = nullptr;     ///< Owned; closed by the destructor.
  apr_sockaddr_t* m_bindAddr = nullptr; ///< In the object's pool; set by bind().
};

/// @brief A TCP stream socket (APR_INET, SOCK_STREAM, IPPROTO_TCP; made again
/// for IPv6 by connect() when the peer's address is one).
///
/// TcpConnect makes one per connection attempt, sets it non-blocking and uses
/// it from its scheduler thread under its socket lock.
class TAVRIN_API AprTcpSocket : public AprSocket {
public:
  /// Creates the socket (see AprSocket); no address yet, host empty, port 0.
  AprTcpSocket();
  /// Closes the socket (see ~AprSocket()).
  virtual ~AprTcpSocket();

  /// Connects to host:port and returns the APR status. The address is
  /// resolved again whenever the host text or the port differs from the last
  /// successful resolution (or none is kept); otherwise the kept address is
  /// reused. Success and the in-progress statuses of a non-blocking socket are
  /// returned silently; every other status is reported. A failed resolution
  /// keeps the stored host text and port. A name is connected to by an IPv4
  /// address when it has one; an IPv6 address (a literal such as "::1", or a
  /// name with IPv6 addresses only) makes the socket again for IPv6, with
  /// the same blocking mode and time-out.
  int connect(const char* host, unsigned short port);
  /// apr_socket_listen; true on success. Failures are not reported.
  bool listen(int backlog);
  /// Blocks (on a blocking socket) for the next connection. A new object
  /// owning the accepted socket in its own pool (the caller deletes it), or
  /// null after a reported failure.
  AprTcpSocket* accept();
  /// Shuts down both directions without closing; the status is returned
  /// unreported.
  int disconnect();
  /// One receive into `buffer`: `*length` is the room in, the bytes received
  /// out. Returns the APR status: end of stream (APR_EOF) and would-block
  /// are statuses, not reported failures.
  int recv(char* buffer, size_t* length);
  /// One send from `buffer`: `*length` is the bytes to send in, the bytes
  /// sent out (possibly fewer). Returns the APR status, unreported. Never
  /// raises SIGPIPE: a peer that has gone gives the EPIPE status.
  int send(const char* buffer, size_t* length);

  /// Host text and port of the last successful resolution in connect().
  const std::string& host() const { return m_host; }
  /// Port of the last successful resolution in connect(); 0 before one.
  unsigned short port() const { return m_port; }
  /// The address connect() uses; null before a successful resolution.
  apr_sockaddr_t* remoteAddr() { return m_remoteAddr; }

private:
  explicit AprTcpSocket(apr_socket_t* socket);
  /// Replaces the socket handle without closing the old one.
  void masquerade(apr_socket_t* socket) { m_socket = socket; }
  /// Closes the socket and makes a new one of `family`, same blocking mode
  /// and time-out.
  apr_status_t reopen(int family);

  apr_sockaddr_t* m_remoteAddr = nullptr;
  std::string m_host;
  unsigned short m_port = 0;
};

/// @brief A UDP datagram socket (APR_INET, SOCK_DGRAM, IPPROTO_UDP).
class TAVRIN_API AprUdpSocket : public AprSocket {
public:
  /// Creates the socket (see AprSocket).
  AprUdpSocket();
  /// Closes the socket (see ~AprSocket()).
  virtual ~AprUdpSocket();

  /// One datagram to `to`; `*length` is the bytes to send in, the bytes sent
  /// out. The status is returned unreported (APR_EINVAL when `to` is null).
  int sendto(const char* buffer, size_t* length, apr_sockaddr_t* to);
  /// One datagram into `buffer`; `*length` is the room in, the bytes received
  /// out. The sender's address is written into `from` (caller's storage) when
  /// it is not null. The status is returned unreported.
  int recvfrom(char* buffer, size_t* length, apr_sockaddr_t* from);

protected:
  /// Adopts `socket` (may be null) without creating one; no bind address.
  explicit AprUdpSocket(apr_socket_t* socket);
};

/// @brief A UDP socket that joins multicast groups.
///
/// A UDP socket that joins multicast groups. The group, interface and source
/// addresses of the last successful join live in a second pool until the next
/// join (or a failed one).
class TAVRIN_API AprMCastSocket : public AprUdpSocket {
public:
  /// Creates the UDP socket; no addresses yet.
  AprMCastSocket();
  /// Destroys the address pool, then closes the socket (see ~AprSocket()).
  virtual ~AprMCastSocket();

  /// Joins `group` on `interfaceAddress` (null: the default interface),
  /// limited to `source` when it is not null (source-specific). On failure
  /// all three addresses are unset. False (with one line) on failure.
  bool join(const char* group, const char* interfaceAddress, const char* source);
  /// Leaves the group of the last successful join with its group and source
  /// addresses and the interface address as it stands (setInterface()
  /// replaces it). The addresses stay set.
  /// Without one it reports the failure and returns false.
  bool leave();
  /// Sets the time-to-live of outgoing multicast datagrams; false (with one
  /// line) on failure.
  bool hops(unsigned char ttl);
  /// Turns the loop-back of outgoing multicast datagrams to this host on
  /// (non-zero) or off; false (with one line) on failure.
  bool setLoopback(unsigned char on);
  /// Outgoing multicast interface; null selects the default interface. The
  /// address is resolved into the address pool and replaces the stored
  /// interface address (null for the default). False (with one line) on
  /// failure.
  bool setInterface(const char* interfaceAddress);

  /// The group address of the last successful join; null when unset. The
  /// address lives in the address pool until the next join().
  apr_sockaddr_t* groupAddr() { return m_group; }
  /// The interface address (join() or setInterface()); null when unset or
  /// the default interface.
  apr_sockaddr_t* interfaceAddr() { return m_interface; }
  /// The source address of the last successful join; null when unset.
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
