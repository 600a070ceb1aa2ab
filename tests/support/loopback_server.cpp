/*
 * Runs the server loop on one thread started by the constructor. Test threads share m_clients,
 * m_received and m_closeRequested with it under m_mutex, and every change is announced on
 * m_changed for the wait methods. Only the loop thread closes client descriptors, so closeClients
 * hands that work to it and waits.
 */
#include "support/loopback_server.h"

#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace tavrin_test {

LoopbackServer::LoopbackServer(Mode mode, unsigned short port, int receiveBuffer) : m_mode(mode) {
  m_listener = listenOnLoopback(16, &m_port, port, receiveBuffer);
  if (m_listener >= 0) {
    // The thread starts only when listening worked, so ok() false means no thread, and
    // closeClients returns at once.
    m_thread = std::thread([this] { run(); });
  }
}

LoopbackServer::~LoopbackServer() {
  // The loop checks m_stop at least every 10 ms (its poll timeout), so the join is quick.
  // Descriptors are closed only after the thread has stopped using them.
  m_stop.store(true);
  if (m_thread.joinable()) {
    m_thread.join();
  }
  for (int fd : m_clients) {
    close(fd);
  }
  m_clients.clear();
  if (m_listener >= 0) {
    close(m_listener);
  }
}

// Binds a kernel-chosen port and releases it; another process may take the port before the caller
// uses it.
unsigned short LoopbackServer::freePort() {
  unsigned short port = 0;
  const int fd = listenOnLoopback(16, &port);
  if (fd < 0) {
    return 0;
  }
  close(fd);
  return port;
}

void LoopbackServer::run() {
  char buffer[65536];
  while (!m_stop.load()) {
    {
      // Descriptors are closed on this thread only, so that a number is
      // never reused while this thread may still poll or read it.
      std::lock_guard<std::mutex> guard(m_mutex);
      if (m_closeRequested) {
        for (int fd : m_clients) {
          close(fd);
        }
        m_clients.clear();
        m_closeRequested = false;
        m_changed.notify_all();
      }
    }
    // The descriptor list is rebuilt each turn from m_clients under the lock. In READ_NOTHING and
    // CLOSE_AT_ONCE only the listener is polled, so clients are never read.
    std::vector<pollfd> fds;
    fds.push_back({m_listener, POLLIN, 0});
    if (m_mode == READ_ALL) {
      std::lock_guard<std::mutex> guard(m_mutex);
      for (int fd : m_clients) {
        fds.push_back({fd, POLLIN, 0});
      }
    }
    if (poll(fds.data(), fds.size(), 10) <= 0) {
      continue;
    }
    if (fds[0].revents & POLLIN) {
      const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_mode == CLOSE_AT_ONCE) {
          close(client);
        } else {
          m_clients.push_back(client);
        }
        // Counted in every mode, including connections closed at once.
        m_accepted.fetch_add(1);
        m_changed.notify_all();
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      // Hang-up and error also trigger a read, so a closed peer is seen as a read of 0 and
      // dropped. A negative result, such as no data yet, changes nothing.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      std::lock_guard<std::mutex> guard(m_mutex);
      if (n > 0) {
        // Bytes of different connections land in one string, a read's worth at a time.
        m_received.append(buffer, static_cast<size_t>(n));
        m_changed.notify_all();
      } else if (n == 0) {
        // The client closed: forget the descriptor.
        for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
          if (*it == fds[i].fd) {
            close(*it);
            m_clients.erase(it);
            break;
          }
        }
      }
    }
  }
}

std::string LoopbackServer::received() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_received;
}

bool LoopbackServer::waitForAccepted(int count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_accepted.load() >= count; });
}

bool LoopbackServer::waitForBytes(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_received.size() >= count; });
}

void LoopbackServer::sendToClients(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(m_mutex);
  for (int fd : m_clients) {
    size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A failed send
      // ends the writes to that client only.
      const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
}

void LoopbackServer::closeClients() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_thread.joinable()) {
    return;
  }
  m_closeRequested = true;
  // The loop thread clears the flag after closing every client, so this returns only once they are
  // all closed.
  m_changed.wait(lock, [&] { return !m_closeRequested; });
}

} // namespace tavrin_test
