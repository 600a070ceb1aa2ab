// Test harness for the HTTP reader family: a protocol that records read
// events and answers renew-buffer requests, stand-in children, and a loopback
// session that delivers bytes to a reader on a real TcpConnect piece by piece,
// each piece in its own receive.
#ifndef TAVRIN_TESTS_READERS_HTTP_HTTP_HARNESS_H
#define TAVRIN_TESTS_READERS_HTTP_HTTP_HARNESS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/printable.h"
#include "support/wire_case.h"
#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/stream_reader.h"
#include "tavrin/protocol/tcp_connect.h"

namespace http_test {

using tavrin_test::printable;

// One read event as the recorder saw it.
struct RawEvent {
  std::string type; // reader type
  int event;
  // -96: the request; -94: the status; -95: the text.
  std::uint32_t used = 0;
  std::uint32_t required = 0;
  bool release = false;
  bool hadBuffer = false;
  int status = 0;
  std::string text;
};

// Records read events of every reader of a connection and answers
// READ_RENEW_BUFFER like a client: a new buffer from theExtBufMgrAllocator()
// (filled with "\r\n\r\n:" garbage beyond the kept bytes, so that a scan past
// the received bytes would find line ends and colons), the used bytes copied,
// the old buffer freed, ATTACH_BUFFER sent to the reader.
//
// The trace is the events in a form independent of how the bytes were split:
// "done", "status <code>", "syntax '<text>'", "keepalive", "release", lines
// added by the stand-in children; renew requests that do not release are
// left out of it (they depend on where the bytes were split) but kept in
// raw().
class Recorder : public Tavrin::BaseProtocol {
public:
  explicit Recorder(bool needRWTimeout = false) : BaseProtocol(needRWTimeout) {}

  void notifyStateChanged() override;
  void notifyReadEvent(Tavrin::StreamReader* reader, int event, void* data) override;

  // Hand back buffers this many bytes shorter (>0) or longer (<0) than
  // required for requests that do not release.
  std::atomic<int> shortBy{0};
  // Do not answer renew requests at all.
  std::atomic<bool> ignoreRenew{false};
  // The connection, for state() in notifyStateChanged.
  std::atomic<Tavrin::TcpConnect*> connection{nullptr};

  void add(const std::string& line);
  std::vector<std::string> trace();
  std::vector<RawEvent> raw();
  std::vector<int> states();
  int count(int event);
  // Waits up to timeoutMs for the state to have been reported.
  bool waitForState(int state, int timeoutMs = 10000);
  // Waits up to timeoutMs for the trace to hold `lines` lines.
  bool waitForTrace(size_t lines, int timeoutMs = 10000);
  void clear();

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_trace;
  std::vector<RawEvent> m_raw;
  std::vector<int> m_states;
};

// Stand-in "xml" child: adds "xml <length> '<bytes of the region>'" on each
// parse (the region is the buffer length; an XML child reads all of it).
class FakeXml : public Tavrin::StreamReader {
public:
  explicit FakeXml(Recorder* recorder) : StreamReader(recorder, "xml"), m_recorder(recorder) {}
  void parse() override;
  void compose(Tavrin::StreamReader*) override {}
  void notify(Message*) override {}
  std::atomic<int> parses{0};

private:
  Recorder* m_recorder;
};

// Stand-in "mime" child: checks that each parse sees no more than its region
// ("mime overrun" otherwise) and adds "mime <length> '<bytes>'" once the
// region is complete. Counts control messages; does base handling.
class FakeMime : public Tavrin::StreamReader {
public:
  explicit FakeMime(Recorder* recorder) : StreamReader(recorder, "mime"), m_recorder(recorder) {}
  void parse() override;
  void compose(Tavrin::StreamReader*) override {}
  void notify(Message* message) override;
  std::atomic<int> parses{0};
  std::atomic<int> controls{0};

private:
  Recorder* m_recorder;
};

// A root reader that counts its parse calls, so that a test can tell when a
// parse has finished.
template <class Reader> class Probe : public Reader {
public:
  explicit Probe(Tavrin::BaseProtocol* protocol) : Reader(protocol) {}
  void parse() override {
    begun.fetch_add(1);
    Reader::parse();
    ended.fetch_add(1);
  }
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
};

// How a byte string is cut into pieces.
enum class Split { WHOLE, BYTES, RANDOM };
const char* splitName(Split split);
// WHOLE: one piece; BYTES: one byte each; RANDOM: pieces of 1 to maxPiece
// bytes, cut at points drawn from `seed`.
std::vector<std::string> cut(const std::string& bytes, Split split, unsigned seed = 0,
                             size_t maxPiece = 64);

// A loopback server and a TcpConnect to it carrying `root`. deliver() sends
// a piece and returns once the reader has received every byte of it and its
// parse has returned, so each piece arrives in its own receive (or in
// several, when the reader's room is smaller).
class Session {
public:
  // `begun`/`ended`: the root's parse counters (Probe). With a non-zero
  // `port` the connection goes to that server on 127.0.0.1 instead (deliver
  // is then not available).
  Session(Recorder& recorder, Tavrin::StreamReader* root, std::atomic<int>& begun,
          std::atomic<int>& ended, unsigned short port = 0);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connected, and the client's socket found.
  bool ready() const { return m_ready; }
  const std::string& error() const { return m_error; }
  bool deliver(const std::string& piece);
  bool deliverAll(const std::vector<std::string>& pieces);
  // Waits until no parse runs and nothing is left unread.
  bool settle();
  // Waits until no parse runs (also after the connection lost its socket).
  bool quiet();
  // The server closes its side. What the test read of the reader before is
  // ordered before the parse that sees the end (handOver()).
  void closeServer() {
    handOver();
    m_server.closeClients();
  }
  Tavrin::TcpConnect* connection() { return m_connection; }
  // Ends the connection (no parse runs afterwards). Done by the destructor.
  void end();
  // What the client sent.
  std::string received() { return m_server.received(); }

private:
  bool drained(int begunBefore);
  // Bytes and the end of stream reach the scheduler thread through the
  // kernel, which orders no memory accesses between the threads. Each parse
  // begins with an increment of the begun counter; a release on that counter
  // here makes the test thread's earlier reads of the reader happen before
  // the next parse writes them.
  void handOver() { m_begun.fetch_add(0, std::memory_order_release); }

  Recorder& m_recorder;
  std::atomic<int>& m_begun;
  std::atomic<int>& m_ended;
  tavrin_test::LoopbackServer m_server;
  Tavrin::TcpConnect* m_connection = nullptr;
  int m_clientFd = -1;
  bool m_ready = false;
  std::string m_error;
};

// The wire cases of tests/data/http (support/wire_case.h); the expected
// lines are Recorder::trace's.
using tavrin_test::loadWireCases;
using tavrin_test::unescape;
using tavrin_test::WireCase;

} // namespace http_test

#endif
