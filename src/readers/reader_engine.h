// The body engine of the readers that receive straight from their
// connection (the live ZoStreamReader and the playback PlaybackReaderOrvik):
// the byte layers, the body buffer, the phase of the stream, and what both
// do alike with them (events, failing the stream, pieces, parts without
// length, bodies for the child). A reader's implementation derives from it
// and adds what differs by design: how a header is read and what its fields
// mean. Internal to the library.
#ifndef TAVRIN_SRC_READERS_READER_ENGINE_H
#define TAVRIN_SRC_READERS_READER_ENGINE_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "readers/body_buffer.h"
#include "readers/byte_layers.h"
#include "tavrin/buffer/i_allocator.h"
#include "tavrin/common/log.h"
#include "tavrin/common/mutex.h"
#include "tavrin/protocol/stream_reader.h"

namespace Tavrin {

class TcpConnect;

namespace readers {

// Where a reader stands in its byte stream.
enum class Phase {
  Head,      // gathering a header (the live reader: any header; playback: a response header)
  PartHead,  // playback: the delimiter line and fields of the next part
  PartEnd,   // playback: the line end and delimiter that follow a part's body
  Sniff,     // live: the first bytes of a body decide whether it is a part stream
  Pieces,    // a frame body (or an XML part), handed out in pieces
  Delimited, // a part without length, read up to its delimiter
  Child,     // a body for the child reader, whole
  Drop,      // a body read and dropped
  Failed,    // the stream was failed during this pass: parse() returns, a header comes next
};

// How the body of the current header ends.
enum class Extent {
  None,   // it has no bytes (left)
  Length, // after `left` more bytes
  ToEnd,  // with the chunked (or length-framed) message around it
};

// What a reader's parse() does after a step.
enum class Step {
  Go,   // on (to the body, or to the next body)
  Next, // on to the next header
  Wait, // wait for more bytes: the pass ends
  Stop, // the stream ended or failed: return at once
};

// The readers' receive results (their public _recv), and one more.
constexpr int kRecvAgain = -1;
constexpr int kRecvFailed = -2;
constexpr int kRecvDone = -3;
constexpr int kFailedAlready = -7; // the stream has been failed (fail()) already

// Room after a frame body for the receive that ends it to read ahead (the
// next header and the start of the next body, kept by the socket layer).
constexpr std::uint32_t kReadAhead = 4096;
// First buffer of a body read to its end.
constexpr std::uint32_t kFirstToEndBuffer = 65536;
// Bodies read in one parse() call while the socket has more, so that the
// other connections of the scheduler thread get their turn.
constexpr int kBodiesPerParse = 32;
// Header blocks (with their empty line) stay below this many bytes.
constexpr int kHeaderLimit = 500;

// What differs between the readers in their events and failure texts.
struct ReaderTexts {
  const char* name;            // the log lines' prefix
  int socketErrorEvent;        // the stream ended or failed
  int codeEvent;               // a status line's code (int*)
  const char* endedInside;     // a message that ended inside a body
  const char* pieceFor;        // what a piece buffer is for ("a body")
  const char* growFor;         // what a growing buffer is for
  std::int32_t sdkIdByDefault; // a part's ImmervisionSDKId when it has none
};

// The socket with its staging area and, over it while a message is read,
// the layers that give only that message's bytes.
struct Layers {
  layers::SocketLayer socket;
  layers::ChunkLayer outer;       // the chunked answer being read
  layers::ChunkLayer inner;       // a body with chunk framing of its own
  layers::LengthLayer extent;     // an answer whose header gave its length
  layers::DelimiterSearch search; // the end of a part without length

  layers::ByteLayer* top() { return inner.active() ? &inner : belowInner(); }
  layers::ByteLayer* belowInner() {
    if (outer.active()) {
      return &outer;
    }
    if (extent.active()) {
      return &extent;
    }
    return &socket;
  }
  bool inMessage() const { return outer.active() || extent.active(); }
  void stopMessage() {
    outer.stop();
    extent.stop();
  }
  // Stops the message layer (chunked or of a given length) that has ended;
  // false when none has.
  bool endMessage();
  void clear() {
    inner.stop();
    stopMessage();
    socket.clear();
  }
};

class ReaderEngine {
public:
  ReaderEngine(StreamReader& owner, const ReaderTexts& texts);
  virtual ~ReaderEngine();
  ReaderEngine(const ReaderEngine&) = delete;
  ReaderEngine& operator=(const ReaderEngine&) = delete;

  // An attach message: when a new byte stream begins, the transport and
  // the state of the last one are dropped (newStream()).
  void attach(StreamReader::Message* message);
  void setAllocator(IAllocator* allocator);
  std::uint64_t receiveCount() const { return m_layers.socket.calls(); }
  const std::string& lastContentType() const { return m_lastContentType; }
  const std::string& header() const { return m_header; }
  StreamReader::ChildList& children() { return m_children; }
  // Back to waiting for a header, the buffer returned (takes the lock).
  void reset();

protected:
  // One step of a parse pass: a header and the body it announces, or what
  // is left of a body.
  virtual Step step() = 0;
  // The reader's own fields, cleared by reset() under its lock.
  virtual void clearState() = 0;
  // A new byte stream begins: what belonged to the last one is dropped.
  virtual void newStream() { reset(); }
  // The transport of a new or failed stream is dropped: the reader's own
  // part of it.
  virtual void clearOwnTransport() {}
  // A part is complete in the buffer (or a piece of it): hand it out.
  virtual void deliver() = 0;
  // readDelimited(): the part ended, by `delimiter` (null: by the end of
  // its message or the close).
  virtual void delimitedEnded(const std::string* delimiter) = 0;
  // readDelimited(): the close cut a part short (dropped).
  virtual void logCutPart() = 0;
  // readDelimited(): `scanned` bytes came without the delimiter, over
  // `limit`: fail the stream.
  virtual void failOverLimit(std::size_t scanned, std::uint32_t limit) = 0;
  // fail(): the owner keeps why the stream failed in its report.
  virtual void noteFailure(const char* format, va_list arguments) = 0;

  // A parse pass: steps while bytes are there. True when it ended waiting
  // for more (or after enough bodies), false when the stream ended or
  // failed.
  bool runPass();
  bool disconnected() const;
  // Reports `event` to the protocol, unless the connection is disconnected.
  void report(int event, void* data);
  void reportCode(int code) { report(m_texts.codeEvent, &code); }
  // Logs why and ends the stream as for a socket error (phase Failed).
  void fail(const char* format, ...) TAVRIN_PRINTF(2, 3);
  // Ends the stream for a receive step that ended neither done nor waiting.
  void failBody(int result);
  // A receive step's result: true when it is `done`; else false, the
  // stream failed (failBody) unless the step is only waiting (kRecvAgain).
  bool stepDone(int result, int done = kRecvDone) {
    if (result == done) {
      return true;
    }
    if (result != kRecvAgain) {
      failBody(result);
    }
    return false;
  }
  // Reports the socket error, moves the connection to STATE_FAILED and
  // starts over (phase Failed).
  void socketError();
  // Drops staged bytes and message layers (a new or failed stream).
  void clearTransport();
  // The connection was disconnected: everything dropped, true.
  bool stopIfDisconnected();
  // One more body of this pass: true when the pass is to end (enough bodies
  // and no staged bytes left, which no readable event would bring back).
  bool passFull(int* bodies);
  // The phase was Failed: back to Head, true.
  bool endFailed();

  BodyBuffer buffer() { return BodyBuffer{m_allocator, m_content, m_size, m_capacity, m_received}; }
  bool renew(std::uint32_t size, std::uint32_t spare = 0) { return buffer().renew(size, spare); }
  // renew(), failing the stream when no buffer can be had for `what`.
  bool renewOrFail(std::uint32_t size, const char* what, std::uint32_t spare = 0);
  // The next piece of the body: what is left of it, at most `most` bytes
  // (0: no most); false (stream failed) when no buffer can be had.
  bool startPiece(std::uint32_t most);
  // Makes room for more bytes of a body read to its end (at most `limit`),
  // keeping those held; false (stream failed) when it may not or cannot.
  bool grow(std::uint32_t limit);
  // One read of at most `room` bytes into the buffer, the `spare` bytes
  // after them usable to read ahead; the count, or the layer's result.
  int receive(std::uint32_t room, std::uint32_t spare);
  // The rest of a buffer of known size: kRecvDone once it is full.
  int receiveRest();
  // The buffer may not grow: 0 when more bytes follow, kEnd when the
  // message ends here, or another layer result.
  int peekEnd();
  // A part without length, up to the delimiter of m_layers.search, at most
  // `limit` bytes: kRecvDone with the part in the buffer, kRecvFailed after
  // the close (a whole part delivered first), kFailedAlready, or a layer
  // result.
  int readDelimited(std::uint32_t limit);
  // Bytes of a body read and dropped: kRecvDone at the end of its length
  // (or at once without bytes), else the layer's result (kEnd included).
  int dropBody(std::uint64_t* dropped);

  StreamReader* child() const { return m_children.empty() ? nullptr : m_children[0]; }
  // Hands buffer[0, region) to the child and runs it.
  void feedChild(std::uint32_t region);
  // The frame record of the part in the buffer (which it takes).
  void makeFrame(const PartKind& kind, FrameDescriptor& frame) {
    buildFrame(buffer(), m_contentType, kind, m_attributes, frame);
  }
  BaseProtocol* protocol() const { return m_owner.getProtocol(); }

  StreamReader& m_owner;
  const ReaderTexts& m_texts;
  IAllocator* m_allocator;
  TcpConnect* m_connection = nullptr;
  StreamReader::ChildList m_children;
  Mutex m_lock;
  Layers m_layers;

  Phase m_phase = Phase::Head;
  Extent m_extent = Extent::None;
  std::string m_header;
  std::string m_contentType;
  std::string m_lastContentType; // not cleared by reset(): only by a new stream
  int m_contentLength = 0;
  PartAttributes m_attributes{};

  // The body buffer: `m_size` bytes may be received, `m_capacity` are held.
  unsigned char* m_content = nullptr;
  std::uint32_t m_received = 0;
  std::uint32_t m_size = 0;
  std::uint32_t m_capacity = 0;
  std::uint32_t m_left = 0;      // bytes of the body after the current piece
  std::uint32_t m_piecesOut = 0; // pieces of the current body handed out
};

} // namespace readers
} // namespace Tavrin

#endif
