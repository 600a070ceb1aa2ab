// What the MIME and XML reader tests share: a protocol and a frame reader
// that write everything they are told into one event list, descriptions of
// frame records, fixture files, and a buffer whose unreceived bytes are off
// limits (poisoned under AddressSanitizer, filled with junk otherwise).
#ifndef TAVRIN_TESTS_READERS_MIME_XML_READER_HARNESS_H
#define TAVRIN_TESTS_READERS_MIME_XML_READER_HARNESS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "support/printable.h"
#include "tavrin/buffer/i_allocator.h"
#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/stream_reader.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/readers/frame_descriptor.h"
#include "tavrin/readers/frame_reader.h"

namespace mx_test {

// "item s=<server> d=<device> t=<time> dur=<duration> size=<size>
// type=<contentType> data=<escaped size bytes> lines=[t:start:end,...]".
std::string describe(const Tavrin::FrameDescriptor& frame);
// Printable form of bytes (tavrin_test::printable).
inline std::string escape(const char* bytes, std::size_t length) {
  return tavrin_test::printable(bytes, length);
}
inline std::string escape(const std::string& bytes) { return tavrin_test::printable(bytes); }
// FNV-1a (32 bits) of the bytes, as 8 hex digits.
std::string fnv(const char* bytes, std::size_t length);
// The contents of tests/data/<relative>; fails the current test when missing.
std::string readDataFile(const std::string& relative);

// Records every read event as text:
//   "xml:0" / "xml:0 root=<name>" / "xml:1" / "xml:1 <describe>" / "xml:2",
//   "mime:0", "http:-100", "http:-94 <status>", "http:-95", and
//   "<type>:<event>" for anything else.
// Renew-buffer requests of the HTTP readers are answered (a buffer of the
// required size from theExtBufMgrAllocator(), the used bytes copied, the old
// buffer given back) and counted, not recorded: their number depends on how
// the bytes arrive.
// Copies of the records of "xml:1" events are kept in `kept` when keepFrames
// is set (as a caller that holds on to frames would).
// Events may come from a scheduler thread: record() and snapshot() lock; a
// single-threaded test may read `events` directly.
class RecordingProtocol : public Tavrin::BaseProtocol {
public:
  void notifyStateChanged() override;
  void notifyReadEvent(Tavrin::StreamReader* reader, int event, void* data) override;

  void record(const std::string& text);
  std::vector<std::string> snapshot();
  // Waits up to timeoutMs until `count` events are recorded.
  bool waitForCount(std::size_t count, int timeoutMs = 10000);
  // Waits up to timeoutMs until the connection reports STATE_CONNECTED.
  bool waitConnected(int timeoutMs = 10000);
  void setConnection(Tavrin::TcpConnect* connection) { m_connection.store(connection); }
  int renewals() const { return m_renewals.load(); }

  std::vector<std::string> events;
  bool keepFrames = false;
  std::vector<Tavrin::FrameDescriptor> kept;

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::atomic<Tavrin::TcpConnect*> m_connection{nullptr};
  std::atomic<bool> m_connected{false};
  std::atomic<int> m_renewals{0};
};

// A frame child that records into a protocol's event list:
//   "frame:block n=<records> size=<size> time=<time> current=first",
//   "frame:media audio=<0|1> type=<mediaType>",
//   "frame:bytes <escaped buffer, read position bytes>" (for more than 64
//   bytes: "frame:bytes n=<count> fnv=<FNV-1a hash in hex>"),
//   "frame:msg <code>/<subCode>" for other messages.
// It owns the blocks it is given and deletes them at once.
class RecordingFrameReader : public Tavrin::FrameReader {
public:
  explicit RecordingFrameReader(RecordingProtocol* protocol);
  ~RecordingFrameReader() override;
  void parse() override;
  void compose(Tavrin::StreamReader*) override {}
  void notify(Message* message) override;

  // Set to count deletions of this reader.
  int* deletions = nullptr;

private:
  RecordingProtocol* m_recorder;
};

// An allocator that never has a buffer.
class EmptyAllocator : public Tavrin::IAllocator {
public:
  unsigned char* alloc(unsigned int) override { return nullptr; }
  void free(unsigned char*) override {}
};

// `capacity` bytes of which only the first `received` may be read: the rest
// is poisoned under AddressSanitizer and holds junk (never a NUL) otherwise.
class GuardedBuffer {
public:
  explicit GuardedBuffer(const std::string& bytes);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  char* data() { return m_data; }
  std::size_t capacity() const { return m_bytes.size(); }
  // Makes the first `received` bytes of the content readable.
  void receive(std::size_t received);

private:
  std::string m_bytes;
  char* m_data = nullptr;
  std::size_t m_received = 0;
};

} // namespace mx_test

#endif
