/// @file
/// @brief The XML transaction and export answer reader.
#ifndef TAVRIN_READERS_XML_READER_H
#define TAVRIN_READERS_XML_READER_H

#include <memory>

#include "tavrin/buffer/i_allocator.h"
#include "tavrin/common/apr_pool.h"
#include "tavrin/common/export.h"
#include "tavrin/protocol/stream_reader.h"

namespace Tavrin {

/// @brief Reads XML transaction and export answers into frame records.
///
/// Turns one complete XML body (type name "xml") into frame records. A parent
/// (HttpClientReader or MimeClientReader, slot 0) points it at a body with
/// setBuffer and calls parse(); the reader parses exactly buffer-length bytes,
/// which must all be there. It keeps nothing between two bodies.
///
/// Expected document: root "nextTransactionResponse",
/// "prevTransactionResponse", "seekTransactionResponse" or "exportResponse";
/// its first child "transactionList" (of "item" elements) or "errorCode". An
/// item's children, each optional and in any order: "sourceNodeId" (children
/// "server" and "device", unsigned decimal), "startTime" and "endTime" (signed
/// decimal), "content" (Base64), "lineInfoList" (one child per entry, each with
/// "time", "startPos" and "endPos"). Element names match exactly, namespaces
/// are not considered; an element's value is the first piece of text the parser
/// records directly inside it; elements with neither children nor text are
/// skipped; a later element of the same name wins.
///
/// Read events (notifyReadEvent(this, event, data)):
///   XML_ERROR (0), null: the body is not well-formed XML.
///   XML_ERROR (0), the root apr_xml_elem* (valid during the call): an
///     unexpected root name, or an error answer (first child "errorCode").
///   XML_ITEM (1), null: the document is incomplete or has no root, the root
///     has no child, or the "transactionList" is empty (XML_END follows).
///   XML_ITEM (1), FrameDescriptor* (valid during the call; copy it to keep
///     it): one item with non-zero start and end times: time = startTime,
///     duration = endTime - startTime, data = the decoded content (size = its
///     length up to its first zero byte), attr.contentType
///     "application/octet-stream", attr.lineInfoCount and attr.lineInfo
///     (LineInfoEntry records; fields without an element are 0),
///     attr.sourceServerId and attr.sourceDeviceId. Items come ordered by
///     (server, device), then start time; a later item with the same three
///     replaces an earlier one. Items lacking either time are dropped.
///   XML_END (2), null: after the items of a "transactionList".
/// A root whose first child is neither "transactionList" nor "errorCode" gives
/// no event.
///
/// Buffers: the decoded content and the line-info arrays come from the
/// reader's allocator (theExtBufMgrAllocator() unless setAllocator was
/// called) and travel in the records' holders. When the allocator gives no
/// buffer, the item keeps its other fields without those bytes (data empty and
/// size 0, or no line-info and count 0) and a warning is logged.
///
/// Threads: parse() runs on the parent's (the connection's) thread.
///
/// Ownership: composed into its parent, which owns and deletes it.
class TAVRIN_API XmlReader : public StreamReader {
public:
  /// Read events (see above).
  enum _event {
    XML_ERROR = 0, ///< Not well-formed, an unexpected root or an error answer.
    XML_ITEM = 1,  ///< One item (or null: nothing to report).
    XML_END = 2,   ///< The items of a "transactionList" are done.
  };
  /// Cache size of the reader's pool.
  static constexpr unsigned int POOL_CACHE_SIZE = 1048576;

  /// A reader named "xml" reporting to `protocol` (not owned; may be null),
  /// allocating from theExtBufMgrAllocator(), with a pool of its own for the
  /// parser.
  explicit XmlReader(BaseProtocol* protocol);
  /// Copies the reader's fields into a reader with a pool of its own.
  XmlReader(const XmlReader& other);
  /// Copies the base fields and the allocator; the own pool stays.
  XmlReader& operator=(const XmlReader& other);
  /// Destroys the pool; records already reported keep their bytes.
  ~XmlReader() override;

  /// Parses the buffer-length bytes at the buffer and reports (see above).
  void parse() override;
  /// Does nothing: the reader has no children.
  void compose(StreamReader* child) override;
  /// Does nothing: the buffer is set only by the parent, with setBuffer.
  void notify(Message* message) override;

  /// The allocator for decoded content and line-info arrays; it must outlive
  /// every record that holds one of its buffers. Null: no buffers at all.
  void setAllocator(IAllocator* allocator);
  /// The allocator in use (not owned); null when none.
  IAllocator* getAllocator() const;

private:
  /// The parser's pool and the allocator (xml_reader.cpp).
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

} // namespace Tavrin

#endif
