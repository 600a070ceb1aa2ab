// A one-connection TCP server on 127.0.0.1 that sends a fixed byte script in
// chosen pieces, each piece sent only once the client has read the one before
// (so that every piece reaches the client as its own readable event), then
// closes or stays open. For reader tests that must see the same bytes split
// in different ways.
#ifndef TAVRIN_TESTS_SUPPORT_SCRIPT_SERVER_H
#define TAVRIN_TESTS_SUPPORT_SCRIPT_SERVER_H

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace tavrin_test {

class ScriptServer {
public:
  enum Split {
    WHOLE,        // one piece
    BYTE_BY_BYTE, // one byte per piece
    RANDOM,       // pieces of 1 to 64 bytes from a seeded generator
  };

  // Piece sizes covering `total` bytes.
  static std::vector<std::size_t> pieces(std::size_t total, Split split, unsigned seed = 1);

  // Listens on a port the kernel chooses. After accepting one client the
  // server waits for its request when `awaitRequest` is set (bytes up to an
  // empty line), sends `script` in `pieceSizes` (the rest in one piece when
  // they do not cover it), then closes the connection when `closeAtEnd`.
  ScriptServer(std::string script, std::vector<std::size_t> pieceSizes, bool closeAtEnd = true,
               bool awaitRequest = false);
  // Stops the thread and closes every socket.
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  bool ok() const { return m_listener >= 0; }
  unsigned short port() const { return m_port; }
  // True once the whole script has been sent.
  bool sent() const { return m_sent.load(); }
  // The request the client sent (when awaited).
  std::string request() const;

private:
  void run();

  std::string m_script;
  std::vector<std::size_t> m_pieces;
  bool m_closeAtEnd;
  bool m_awaitRequest;
  int m_listener = -1;
  unsigned short m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_sent{false};
  // A piece was not read in time (or the kernel could not tell): the rest
  // of the script was not sent, and the test fails when the server goes.
  std::atomic<bool> m_paceLost{false};
  std::string m_request; // written by the thread before m_sent
  std::thread m_thread;
};

} // namespace tavrin_test

#endif
