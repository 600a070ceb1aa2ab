/// @file
/// @brief One call for an XML transaction query.
#ifndef TAVRIN_CLIENT_TRANSACTION_QUERY_H
#define TAVRIN_CLIENT_TRANSACTION_QUERY_H

#include <string>
#include <vector>

#include "tavrin/client/failure.h"
#include "tavrin/client/stream_options.h"
#include "tavrin/common/export.h"
#include "tavrin/readers/frame_descriptor.h"

namespace Tavrin {

/// @brief What a transaction query returns.
struct TAVRIN_API QueryResult {
  Failure failure;    ///< None on success.
  int httpStatus = 0; ///< The answer's status code (0 when no answer came).
  /// The transaction items in the order the reader reports them (by source,
  /// then start time): `time` the start, `duration`, `attr.sourceServerId`,
  /// `attr.sourceDeviceId`, and the decoded content in `data`/`size`.
  std::vector<FrameDescriptor> items;
  /// True when the query succeeded.
  bool ok() const { return !failure; }
};

/// @brief Sends one request to `url` and returns the transaction items of the
/// XML answer, or why there are none.
///
/// Blocks the calling thread for at most connect time-out + time-out. Uses
/// TcpConnect, a request writer and XmlReader; the items' buffers come from
/// theExtBufMgrAllocator(). The answer may come with a Content-Length,
/// chunked, or ended by the server's close (up to 256 MiB). Any thread except
/// a scheduler thread (not from a stream handler), several at once. An error
/// document, an answer that is not a transaction list, XML that does not parse
/// and a reply that is not HTTP give MalformedStream, with the reason in
/// `failure.detail`.
TAVRIN_API QueryResult runTransactionQuery(const std::string& url,
                                           const QueryOptions& options = QueryOptions());

} // namespace Tavrin

#endif
