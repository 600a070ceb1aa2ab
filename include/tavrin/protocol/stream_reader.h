/// @file
/// @brief The reader framework: base class of every reader in a connection's
/// reader tree, the messages readers exchange, and the buffer-renewal request.
#ifndef TAVRIN_PROTOCOL_STREAM_READER_H
#define TAVRIN_PROTOCOL_STREAM_READER_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/common/export.h"
#include "tavrin/common/log.h"
#include "tavrin/protocol/base_protocol.h"

namespace Tavrin {

/// The `data` of the renew-buffer read event (READ_RENEW_BUFFER, -96). The
/// caller answers, before returning from notifyReadEvent, with an
/// ATTACH_BUFFER message to the reader: a buffer of at least `required` bytes
/// whose first `used` bytes equal those of `buffer` (a fresh buffer when
/// `used` is 0).
struct RenewBufferRequest {
  /// The reader's base buffer (the last one attached); may be null. The
  /// reader does not free it: once the answer is attached it is the
  /// caller's, to copy from and give back to its allocator (unless the
  /// caller hands the same buffer back as the answer).
  char* buffer;
  std::uint32_t used;     ///< Bytes at the start of `buffer` the new buffer must preserve.
  std::uint32_t required; ///< Size the new buffer must have, at least.
  /// True when the reader gives the buffer up: its connection closed or
  /// failed, or the buffer had no room left to receive into.
  bool release;
};

/// A reader parses the bytes of its buffer and reports what it finds to its
/// BaseProtocol. A root reader is attached to a TcpConnect and receives from
/// its socket; a composing reader hands regions of its buffer to child
/// readers kept in numbered slots.
///
/// Buffer fields: `buffer`/`buffer length` are what parse() reads (for a
/// child, the region its parent points it at with setBuffer); `read position`
/// is the number of valid bytes in it; `base buffer`/`base length` are the
/// last buffer handed over with ATTACH_BUFFER. The base class owns no buffer
/// and no reader.
///
/// Threads: readers take no locks. parse() and every message and read event
/// it causes run on the scheduler thread of the reader's connection; while the
/// connection is active the caller calls into a reader only from inside
/// notifyReadEvent (for example to answer a renew-buffer request).
class TAVRIN_API StreamReader {
public:
  /// Message codes (Message::code).
  enum _code {
    MSG_CONTROL = 1, ///< The record is a ControlMessage.
    MSG_MEDIA = 4,   ///< A MediaMessage from the MIME reader to its "frame" child.
    MSG_ATTACH = 5,  ///< An attachment; Message::subCode is one of _attach.
  };
  /// Sub-codes of MSG_ATTACH.
  enum _attach {
    /// data: the new buffer, length: its size. The caller sends it to the
    /// reader that asked, in answer to a renew-buffer read event; composing
    /// readers forward it, so their children read the same buffer. Which
    /// reader frees it is said in the reader's header (the HTTP readers free
    /// the one they hold when destroyed).
    ATTACH_BUFFER = 0,
    /// data: the TcpConnect*, length: 0. Sent once by the TcpConnect
    /// constructor to its root reader, on the thread building the connection.
    /// Readers that receive keep the pointer (not owned) for SocketRecv and
    /// changeState; the HTTP readers also forward it to their children.
    ATTACH_CONNECTION = 1,
    /// data: null, length: 0. A new byte stream starts: drop everything
    /// half-read from the previous connection. A TcpConnect sends it to its
    /// root reader on its scheduler thread at the start of every connect
    /// attempt, before the connect itself: no byte of the old connection is
    /// parsed after it and none of the new one before it.
    /// The connection may have ended unseen by the reader (poll error, connect
    /// or silence time-out, disconnect()/renew() by the caller), so a reader
    /// must not rely on having seen an end of stream. Receivers forget the
    /// answer, part or frame in progress, return their read position to 0 and
    /// wait for the stream's first byte; buffers they keep stay theirs (only a
    /// frame buffer a reader allocated for itself goes back to its allocator).
    /// Composing readers forward it as they forward other messages. Base
    /// handling ignores it; so do readers that keep no state across parses.
    ATTACH_RESET = 2,
  };
  /// ControlMessage::command values.
  enum _command {
    CONTROL_REPLACE_VALUES = 0,  ///< Replace the receiver's list with `values`.
    CONTROL_EXPECT_BOUNDARY = 1, ///< Start over, expecting a boundary (a new body).
  };

  /// The base record of every message; filled by the sender, passed by
  /// pointer and valid only during the notify() call.
  struct Message {
    void* data;           ///< Payload, per code and sub-code; not owned by the receiver.
    std::uint32_t length; ///< Payload size in bytes (0 when `data` is not a byte range).
    int code;             ///< One of _code; the record is the extended one of that code.
    int subCode;          ///< For MSG_ATTACH one of _attach; other codes send 1.
  };
  /// The record of code MSG_CONTROL (`data` null, `length` 0). Receivers that
  /// do not handle it ignore it.
  struct ControlMessage : Message {
    int command;                       ///< One of _command; others are ignored.
    std::vector<std::uint32_t> values; ///< The list for CONTROL_REPLACE_VALUES.
  };

  /// Why a reader stopped reading its stream (Report::stop).
  enum class Stop : std::uint8_t {
    None = 0,      ///< It reads on (or has not begun).
    Closed = 1,    ///< A receive met the end of the stream.
    Failed = 2,    ///< A receive failed.
    Malformed = 3, ///< It gave up on what it received (Report::stopText says why).
  };

  /// What the reader learnt of the answer it reads and why it stopped: set
  /// by the reader where it finishes an answer's head (before it reports the
  /// status) and where it stops; cleared by ATTACH_RESET (a new stream).
  /// Read on the scheduler thread, like every other reader state.
  struct Report {
    int status = 0;                      ///< The last answer head's status code; 0 before one.
    std::string head;                    ///< That head as received (status line and fields).
    std::string contentType;             ///< Its Content-Type ("" when none).
    std::vector<std::string> challenges; ///< Its WWW-Authenticate values, in order (401, 407).
    std::string location;                ///< Its first Location (3xx, 201; "" when none).
    Stop stop = Stop::None;              ///< Why the reader stopped; None while it reads.
    std::string stopText;                ///< What the reader said about it.
  };

  /// The child slots of a composing reader; empty slots are null. The
  /// composing reader owns the readers in it.
  using ChildList = std::vector<StreamReader*>;

  /// Slot numbers from this one on are unusual: growing a list to reach them
  /// logs "The type id of reader is large\n".
  static const int LARGE_SLOT = 10;
  /// Slot numbers from this one on (and negative ones) are refused.
  static const int MAX_SLOT = 4096;

  /// `protocol` receives the read events; it is not owned and must outlive
  /// the reader (null: the library's readers then report nothing). `type`
  /// must be a string with static storage (a literal): the pointer is kept,
  /// not the text. Buffers start null, lengths and read position 0.
  StreamReader(BaseProtocol* protocol, const char* type);
  /// Copies every field as it is: the copy shares the buffers, the protocol
  /// and the type text with `other` and owns none of them.
  StreamReader(const StreamReader& other) = default;
  /// Copies every field as it is (see the copy constructor).
  StreamReader& operator=(const StreamReader& other) = default;
  /// The base class frees nothing; composing readers delete their children.
  virtual ~StreamReader();

  /// Consumes what is in the buffer, reporting to the protocol.
  virtual void parse() = 0;
  /// Adopts `child` when its type is one this reader accepts (the reader then
  /// owns it); any other child is ignored, neither stored nor deleted.
  virtual void compose(StreamReader* child) = 0;
  /// Receives a message; messages a reader does not understand are ignored.
  virtual void notify(Message* message) = 0;

  /// The type name given at construction ("http", "mime", "xml",
  /// "zoprotocol", "frame", ...): the family of the reader's read events.
  const char* getType() const { return m_type; }
  /// Sets buffer and buffer length only (not the base pair, not the read
  /// position): a parent points a child at a region of its own buffer. The
  /// bytes stay the parent's; the child only reads them.
  void setBuffer(const char* buffer, unsigned int length);
  /// Sets the read position (the number of valid bytes in the buffer); a
  /// parent sets it to the size of the region it hands over. Not checked
  /// against the buffer length: the caller keeps it within.
  void setReadPos(int position) { m_readPos = position; }

  /// The buffer parse() reads; null before one is attached or set. Not
  /// handed over: the reader (or, for a region, its parent) keeps it.
  char* getBuffer() const { return m_buffer; }
  /// Bytes in the buffer parse() reads (its capacity, or the region's size).
  std::uint32_t getBufferLength() const { return m_bufferLength; }
  /// Valid bytes in the buffer.
  int getReadPos() const { return m_readPos; }
  /// The last buffer attached with ATTACH_BUFFER; null before the first.
  char* getBaseBuffer() const { return m_baseBuffer; }
  /// The size the last ATTACH_BUFFER gave; 0 before the first.
  std::uint32_t getBaseLength() const { return m_baseLength; }
  /// The receiver of the read events (not owned).
  BaseProtocol* getProtocol() const { return m_protocol; }
  /// What the reader learnt of the answer and why it stopped (see Report).
  const Report& getReport() const { return m_report; }

protected:
  /// The handling every reader shares: ATTACH_BUFFER (code MSG_ATTACH,
  /// sub-code ATTACH_BUFFER) sets buffer and base buffer to `data` and both
  /// lengths to `length`, leaving the read position alone; ATTACH_RESET
  /// clears the report. Every other message (and null) changes nothing.
  void handleBaseNotification(Message* message);

  /// An answer's head is read: `status` its code as the reader read it,
  /// text[0, length) from its status line to its empty line (which may be
  /// missing). Sets the report's status, head,
  /// Content-Type (the first field of that name), WWW-Authenticate values
  /// (of a 401 or 407) and Location (of a 3xx or 201); a new answer's head
  /// clears the stop.
  void reportHead(int status, const char* text, std::size_t length);
  /// The reader stopped: `stop` and the text (printf format) for the report.
  /// A stop already reported stays (the first one says why).
  void reportStop(Stop stop, const char* format, ...) TAVRIN_PRINTF(3, 4);
  /// reportStop() with the arguments as a va_list (left for the caller to use
  /// again: only a copy is read).
  void reportStopV(Stop stop, const char* format, va_list arguments) TAVRIN_PRINTF(3, 0);

  /// Puts `reader` into slot `slot` of `children`, growing the list as needed
  /// (new slots null). A reader already in the slot is deleted, unless it is
  /// `reader` itself. Growing to a slot of LARGE_SLOT or more logs the warning
  /// "The type id of reader is large\n" (once per growth). A negative slot or
  /// one of MAX_SLOT or more is refused with a warning and the reader is left
  /// to the caller. True when the reader is now in the slot.
  static bool composeChildReader(int slot, ChildList& children, StreamReader* reader);
  /// Sends `message` to each non-null child in slot order.
  static void forwardToChildren(const ChildList& children, Message* message);
  /// Deletes every child and empties the list (for destructors).
  static void deleteChildren(ChildList& children);
  /// True when the type names are equal byte for byte (null matches nothing).
  static bool sameType(const char* a, const char* b);

  char* m_buffer = nullptr;         ///< What parse() reads (see getBuffer()).
  std::uint32_t m_bufferLength = 0; ///< Its size in bytes.
  int m_readPos = 0;                ///< Valid bytes in it.
  BaseProtocol* m_protocol;         ///< Receiver of read events; not owned.
  char* m_baseBuffer = nullptr;     ///< The last buffer attached (ATTACH_BUFFER).
  std::uint32_t m_baseLength = 0;   ///< Its size in bytes.
  const char* m_type;               ///< Type name, a string literal (not copied).

private:
  Report m_report;
};

} // namespace Tavrin

#endif
