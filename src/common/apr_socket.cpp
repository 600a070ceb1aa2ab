/*
 * Wraps APR sockets for TCP, UDP and multicast, each object holding at most one apr_socket_t
 * created in its own pool. On an object without a socket, operations return APR_EINVALSOCK, false
 * or zero instead of calling APR. Many failures are also printed to stderr by report(). TCP
 * connect resolves and caches the peer address per host and port, recreating the socket when the
 * peer's address family differs, and send avoids SIGPIPE. Multicast keeps its group, interface and
 * source addresses in a second pool that each join clears first.
 */
#include "tavrin/common/apr_socket.h"

#include <apr_errno.h>
#include <apr_portable.h>
#include <apr_support.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Tavrin {

namespace {

constexpr size_t kErrorTextSize = 4096;

// Status used when an operation meets an object without a socket (failed
// creation or an adopted null handle): APR's "not a valid socket".
constexpr apr_status_t kNoSocket = APR_EINVALSOCK;

// Texts equal for null and "" are treated alike: both stand for "no host".
bool sameHost(const std::string& stored, const char* host) {
  return stored == (host != nullptr ? host : "");
}

} // namespace

// __FILE__ is relative to the source folder (the build maps the prefix away).
#define TAVRIN_SOCKET_REPORT(operation, status) report(__LINE__, operation, status)

void AprSocket::report(int line, const char* operation, int status) {
  char text[kErrorTextSize];
  text[0] = '\0';
  apr_strerror(status, text, sizeof text);
  // Forces termination even if apr_strerror filled the whole buffer.
  text[kErrorTextSize - 1] = '\0';
  // __FILE__ here is always this file; only the line number comes from the caller through the
  // macro.
  std::fprintf(stderr, "%s:%d:%s: %s\n", __FILE__, line, operation, text);
}

// ---- AprSocket -------------------------------------------------------------

AprSocket::AprSocket(int family, int type, int protocol) {
  // A missing pool or a failed create leaves m_socket null; the object still exists, and later
  // calls on it fail as described above.
  if (thePool().guts() == nullptr ||
      apr_socket_create(&m_socket, family, type, protocol, thePool().guts()) != APR_SUCCESS) {
    m_socket = nullptr;
  }
}

// Adopts a ready socket, which the destructor then closes.
AprSocket::AprSocket(apr_socket_t* socket, apr_sockaddr_t* address)
    : m_socket(socket), m_bindAddr(address) {}

AprSocket::~AprSocket() {
  if (m_socket != nullptr) {
    apr_socket_close(m_socket);
    m_socket = nullptr;
  }
}

bool AprSocket::bind(const char* host, unsigned short port) {
  if (m_socket == nullptr) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprSocket::bind", kNoSocket);
    return false;
  }
  // IPv4 only; APR gives the wildcard address for a null host. The address lives in the object's
  // pool and is kept in m_bindAddr.
  apr_status_t status =
      apr_sockaddr_info_get(&m_bindAddr, host, APR_INET, port, 0, thePool().guts());
  if (status != APR_SUCCESS) {
    m_bindAddr = nullptr;
    TAVRIN_SOCKET_REPORT("Tavrin::AprSocket::bind", status);
    return false;
  }
  // Lets a restarted listener bind a port that still has connections in TIME_WAIT; it must be set
  // before the bind.
  status = apr_socket_opt_set(m_socket, APR_SO_REUSEADDR, 1);
  if (status != APR_SUCCESS) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprSocket::bind", status);
    return false;
  }
  status = apr_socket_bind(m_socket, m_bindAddr);
  if (status != APR_SUCCESS) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprSocket::bind", status);
    return false;
  }
  return true;
}

int AprSocket::getOption(int option) {
  apr_int32_t value = 0;
  if (m_socket != nullptr) {
    // The status is ignored, so 0 means either the option is off or it could not be read.
    apr_socket_opt_get(m_socket, option, &value);
  }
  return value;
}

bool AprSocket::setOption(int option, int value) {
  const apr_status_t status =
      m_socket != nullptr ? apr_socket_opt_set(m_socket, option, value) : kNoSocket;
  if (status != APR_SUCCESS) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprSocket::setOption", status);
    return false;
  }
  return true;
}

bool AprSocket::setTimeOut(std::int64_t timeout) {
  // The timeout is in microseconds: negative blocks, 0 makes the socket non-blocking, positive
  // waits up to that long.
  const apr_status_t status =
      m_socket != nullptr ? apr_socket_timeout_set(m_socket, timeout) : kNoSocket;
  if (status != APR_SUCCESS) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprSocket::setTimeOut", status);
    return false;
  }
  return true;
}

std::int64_t AprSocket::getTimeOut() {
  apr_interval_time_t timeout = 0;
  if (m_socket != nullptr) {
    apr_socket_timeout_get(m_socket, &timeout);
  }
  return timeout;
}

int AprSocket::getProto() {
  int protocol = 0;
  if (m_socket != nullptr) {
    apr_socket_protocol_get(m_socket, &protocol);
  }
  return protocol;
}

bool AprSocket::createSockAddrInfo(apr_sockaddr_t** address, const char* host, unsigned short port,
                                   apr_pool_t* pool) {
  // Resolves IPv4 only, into the caller's pool; a null output pointer or pool is reported as
  // APR_EINVAL.
  const apr_status_t status = (address != nullptr && pool != nullptr)
                                  ? apr_sockaddr_info_get(address, host, APR_INET, port, 0, pool)
                                  : APR_EINVAL;
  if (status != APR_SUCCESS) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprSocket::createSockAddrInfo", status);
    return false;
  }
  return true;
}

bool AprSocket::getSockAddrIP(apr_sockaddr_t* address, char* buffer, size_t size) {
  // Writes the address as dotted text into `buffer`, at most `size` bytes.
  const apr_status_t status = (address != nullptr && buffer != nullptr)
                                  ? apr_sockaddr_ip_getbuf(buffer, size, address)
                                  : APR_EINVAL;
  if (status != APR_SUCCESS) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprSocket::getSockAddrIP", status);
    return false;
  }
  return true;
}

bool AprSocket::getRemoteSockAddr(apr_sockaddr_t*& address) {
  const apr_status_t status =
      m_socket != nullptr ? apr_socket_addr_get(&address, APR_REMOTE, m_socket) : kNoSocket;
  if (status != APR_SUCCESS) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprSocket::getRemoteSockAddr", status);
    return false;
  }
  return true;
}

bool AprSocket::getLocalSockAddr(apr_sockaddr_t*& address) {
  const apr_status_t status =
      m_socket != nullptr ? apr_socket_addr_get(&address, APR_LOCAL, m_socket) : kNoSocket;
  if (status != APR_SUCCESS) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprSocket::getLocalSockAddr", status);
    return false;
  }
  return true;
}

// ---- AprTcpSocket ----------------------------------------------------------

AprTcpSocket::AprTcpSocket() : AprSocket(APR_INET, SOCK_STREAM, APR_PROTO_TCP) {}

AprTcpSocket::AprTcpSocket(apr_socket_t* socket) : AprSocket(socket, nullptr) {}

AprTcpSocket::~AprTcpSocket() = default;

apr_status_t AprTcpSocket::reopen(int family) {
  // Same blocking mode and time-out, the address family of the peer (an IPv6
  // literal on a socket made for IPv4).
  apr_int32_t nonBlocking = 0;
  // -1 (block forever) is kept when the old timeout cannot be read.
  apr_interval_time_t timeout = -1;
  apr_socket_opt_get(m_socket, APR_SO_NONBLOCK, &nonBlocking);
  apr_socket_timeout_get(m_socket, &timeout);
  apr_socket_t* fresh = nullptr;
  const apr_status_t status =
      apr_socket_create(&fresh, family, SOCK_STREAM, APR_PROTO_TCP, thePool().guts());
  if (status != APR_SUCCESS) {
    return status;
  }
  // The old socket is closed only after the new one exists, so a failed create leaves the object
  // unchanged. Only blocking mode and timeout carry over; other options and any bind do not.
  apr_socket_close(m_socket);
  m_socket = fresh;
  apr_socket_opt_set(m_socket, APR_SO_NONBLOCK, nonBlocking);
  apr_socket_timeout_set(m_socket, timeout);
  return APR_SUCCESS;
}

int AprTcpSocket::connect(const char* host, unsigned short port) {
  apr_status_t status = APR_SUCCESS;
  if (m_socket == nullptr) {
    status = kNoSocket;
  } else {
    // The kept address was resolved for the stored host *and* port; any
    // difference (or no kept address at all) needs a fresh resolution, or the
    // connect would go to the old port.
    if (m_remoteAddr == nullptr || !sameHost(m_host, host) || port != m_port) {
      m_remoteAddr = nullptr;
      apr_sockaddr_t* address = nullptr;
      // APR_UNSPEC returns all families of a name as a list, in resolver order.
      status = apr_sockaddr_info_get(&address, host, APR_UNSPEC, port, 0, thePool().guts());
      if (status == APR_SUCCESS) {
        // A name: an address of the socket's family (IPv4) when it has one.
        apr_sockaddr_t* local = nullptr;
        apr_socket_addr_get(&local, APR_LOCAL, m_socket);
        // Takes the first entry of the socket's own family; if none matches, `address` stays at
        // the list head.
        for (apr_sockaddr_t* a = address; local != nullptr && a != nullptr; a = a->next) {
          if (a->family == local->family) {
            address = a;
            break;
          }
        }
        // For example, a socket made for IPv4 and a host with only an IPv6 address: nothing
        // matches, so the socket is recreated for IPv6.
        if (local != nullptr && address->family != local->family) {
          status = reopen(address->family);
        }
      }
      if (status == APR_SUCCESS) {
        // The address is cached only on success, so a failed resolution is retried on the next
        // call.
        m_remoteAddr = address;
        m_host = host != nullptr ? host : "";
        m_port = port;
      }
    }
    if (status == APR_SUCCESS) {
      status = apr_socket_connect(m_socket, m_remoteAddr);
      // On a non-blocking socket, "in progress" counts as success: the connection completes later.
      if (status == APR_SUCCESS || APR_STATUS_IS_EINPROGRESS(status) ||
          status == SYSTEM_EINPROGRESS) {
        return status;
      }
    }
  }
  TAVRIN_SOCKET_REPORT("Tavrin::AprTcpSocket::connect", status);
  return status;
}

bool AprTcpSocket::listen(int backlog) {
  // Fails without a report, unlike most calls here.
  return m_socket != nullptr && apr_socket_listen(m_socket, backlog) == APR_SUCCESS;
}

AprTcpSocket* AprTcpSocket::accept() {
  if (m_socket == nullptr) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprTcpSocket::accept", kNoSocket);
    return nullptr;
  }
  // The accepted socket is allocated from the new object's pool, so it lives as long as that
  // object, which the caller owns and deletes.
  AprTcpSocket* accepted = new AprTcpSocket(static_cast<apr_socket_t*>(nullptr));
  apr_socket_t* socket = nullptr;
  const apr_status_t status = apr_socket_accept(&socket, m_socket, accepted->thePool().guts());
  if (status != APR_SUCCESS) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprTcpSocket::accept", status);
    delete accepted;
    return nullptr;
  }
  accepted->masquerade(socket);
  return accepted;
}

int AprTcpSocket::disconnect() {
  // Stops both directions; the descriptor stays open until the destructor.
  return m_socket != nullptr ? apr_socket_shutdown(m_socket, APR_SHUTDOWN_READWRITE) : kNoSocket;
}

int AprTcpSocket::recv(char* buffer, size_t* length) {
  if (m_socket == nullptr) {
    *length = 0;
    return kNoSocket;
  }
  apr_size_t size = *length;
  // `length` is the buffer's capacity on entry and the bytes read on return; a closed peer gives
  // APR_EOF.
  const apr_status_t status = apr_socket_recv(m_socket, buffer, &size);
  *length = size;
  return status;
}

int AprTcpSocket::send(const char* buffer, size_t* length) {
  if (m_socket == nullptr) {
    *length = 0;
    return kNoSocket;
  }
  // apr_socket_send writes with write(2), which raises SIGPIPE (ending the
  // client process) when the peer has gone. Sending with MSG_NOSIGNAL turns
  // that into an EPIPE status; the time-out rules are APR's.
  apr_os_sock_t descriptor = -1;
  if (apr_os_sock_get(&descriptor, m_socket) != APR_SUCCESS || descriptor < 0) {
    *length = 0;
    return kNoSocket;
  }
  apr_interval_time_t timeout = 0;
  apr_socket_timeout_get(m_socket, &timeout);
  const size_t wanted = *length;
  *length = 0;
  for (;;) {
    // May send fewer bytes than wanted; the count goes back through `length`, and the caller must
    // send the rest.
    const ssize_t sent = ::send(descriptor, buffer, wanted, MSG_NOSIGNAL);
    if (sent >= 0) {
      *length = static_cast<size_t>(sent);
      return APR_SUCCESS;
    }
    const int error = errno;
    // A signal interrupted the call before anything was sent, so it is simply repeated.
    if (error == EINTR) {
      continue;
    }
    // Only a positive timeout waits for writability, up to that timeout (APR_TIMEUP), then
    // retries; otherwise EAGAIN comes back as a status.
    if ((error == EAGAIN || error == EWOULDBLOCK) && timeout > 0) {
      const apr_status_t status = apr_wait_for_io_or_timeout(nullptr, m_socket, 0);
      if (status != APR_SUCCESS) {
        return status;
      }
      continue;
    }
    // A vanished peer arrives here as EPIPE, turned into an APR status.
    return APR_FROM_OS_ERROR(error);
  }
}

// ---- AprUdpSocket ----------------------------------------------------------

AprUdpSocket::AprUdpSocket() : AprSocket(APR_INET, SOCK_DGRAM, APR_PROTO_UDP) {}

AprUdpSocket::AprUdpSocket(apr_socket_t* socket) : AprSocket(socket, nullptr) {}

AprUdpSocket::~AprUdpSocket() = default;

int AprUdpSocket::sendto(const char* buffer, size_t* length, apr_sockaddr_t* to) {
  if (m_socket == nullptr || to == nullptr) {
    *length = 0;
    // A missing destination gives APR_EINVAL, not kNoSocket.
    return m_socket == nullptr ? kNoSocket : APR_EINVAL;
  }
  apr_size_t size = *length;
  const apr_status_t status = apr_socket_sendto(m_socket, to, 0, buffer, &size);
  *length = size;
  return status;
}

int AprUdpSocket::recvfrom(char* buffer, size_t* length, apr_sockaddr_t* from) {
  if (m_socket == nullptr) {
    *length = 0;
    return kNoSocket;
  }
  // APR writes the sender into `from`; give it scratch room when the caller
  // does not want to know.
  apr_sockaddr_t scratch;
  // Zeroed so that APR's write into it starts from a defined state.
  std::memset(&scratch, 0, sizeof scratch);
  apr_size_t size = *length;
  const apr_status_t status =
      apr_socket_recvfrom(from != nullptr ? from : &scratch, m_socket, 0, buffer, &size);
  *length = size;
  return status;
}

// ---- AprMCastSocket --------------------------------------------------------

AprMCastSocket::AprMCastSocket() = default;

// m_addrPool goes with the members, before the base destructors close the
// socket and destroy the main pool.
AprMCastSocket::~AprMCastSocket() = default;

void AprMCastSocket::clearAddresses() {
  // Clearing the pool frees all three addresses at once, so the pointers are nulled to keep them
  // from dangling.
  m_addrPool.clear();
  m_group = nullptr;
  m_interface = nullptr;
  m_source = nullptr;
}

bool AprMCastSocket::join(const char* group, const char* interfaceAddress, const char* source) {
  // A second join drops the earlier addresses without leaving that group, so leave() then leaves
  // only the latest one.
  if (m_group != nullptr || m_interface != nullptr || m_source != nullptr) {
    clearAddresses();
  }
  apr_pool_t* pool = m_addrPool.guts();
  apr_status_t status = APR_SUCCESS;
  if (m_socket == nullptr || pool == nullptr) {
    status = m_socket == nullptr ? kNoSocket : APR_ENOMEM;
  } else {
    // Port 0 and IPv4 only; a null interface or source stays null, which APR reads as the default
    // interface and a join open to any source.
    status = apr_sockaddr_info_get(&m_group, group, APR_INET, 0, 0, pool);
    if (status == APR_SUCCESS && interfaceAddress != nullptr) {
      status = apr_sockaddr_info_get(&m_interface, interfaceAddress, APR_INET, 0, 0, pool);
    }
    if (status == APR_SUCCESS && source != nullptr) {
      status = apr_sockaddr_info_get(&m_source, source, APR_INET, 0, 0, pool);
    }
    if (status == APR_SUCCESS) {
      status = apr_mcast_join(m_socket, m_group, m_interface, m_source);
    }
  }
  if (status != APR_SUCCESS) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprMCastSocket::join", status);
    // After a failed join no group is kept, so leave() then fails with APR_EINVAL.
    clearAddresses();
    return false;
  }
  return true;
}

bool AprMCastSocket::leave() {
  apr_status_t status = APR_EINVAL;
  if (m_socket == nullptr) {
    status = kNoSocket;
  } else if (m_group != nullptr) {
    status = apr_mcast_leave(m_socket, m_group, m_interface, m_source);
  }
  if (status != APR_SUCCESS) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprMCastSocket::leave", status);
    return false;
  }
  return true;
}

bool AprMCastSocket::hops(unsigned char ttl) {
  // Sets the TTL of outgoing multicast packets, i.e. how many router hops they may cross.
  const apr_status_t status = m_socket != nullptr ? apr_mcast_hops(m_socket, ttl) : kNoSocket;
  if (status != APR_SUCCESS) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprMCastSocket::hops", status);
    return false;
  }
  return true;
}

bool AprMCastSocket::setLoopback(unsigned char on) {
  // Non-zero makes this host receive its own multicast packets.
  const apr_status_t status = m_socket != nullptr ? apr_mcast_loopback(m_socket, on) : kNoSocket;
  if (status != APR_SUCCESS) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprMCastSocket::setLoopback", status);
    return false;
  }
  return true;
}

bool AprMCastSocket::setInterface(const char* interfaceAddress) {
  apr_sockaddr_t* chosen = nullptr;
  if (interfaceAddress == nullptr) {
    m_interface = nullptr;
    // APR dereferences the interface address; the default interface is the
    // wildcard address.
    if (!createSockAddrInfo(&chosen, "0.0.0.0", 0, m_addrPool.guts())) {
      return false;
    }
  } else if (createSockAddrInfo(&m_interface, interfaceAddress, 0, m_addrPool.guts())) {
    chosen = m_interface;
  } else {
    // A failed resolution also drops the previously set interface.
    m_interface = nullptr;
    return false;
  }
  const apr_status_t status =
      m_socket != nullptr ? apr_mcast_interface(m_socket, chosen) : kNoSocket;
  if (status != APR_SUCCESS) {
    TAVRIN_SOCKET_REPORT("Tavrin::AprMCastSocket::setInterface", status);
    return false;
  }
  return true;
}

} // namespace Tavrin
