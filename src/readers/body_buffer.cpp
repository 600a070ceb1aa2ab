/*
 * Performs the shared steps of the body-receiving readers: growing the body buffer, explaining why
 * it could not grow, taking attach messages, reading a part up to its delimiter, and logging
 * failures. BodyBuffer holds references to the reader's own fields, so a copy passed by value
 * still updates the reader's buffer.
 */
#include "readers/body_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "readers/peer_text.h"
#include "tavrin/common/log.h"
#include "tavrin/protocol/tcp_connect.h"

namespace Tavrin {
namespace readers {

BodyBuffer::Grow BodyBuffer::grow(std::uint32_t limit, std::uint32_t* grown) {
  const std::uint32_t held = size;
  // Doubling stops at 0x40000000, where doubling would leave 32 bits; from there the request is
  // kLargestBodyBuffer. A buffer of 1000 under a limit of 1500 asks for min(2000, 1500) = 1500. An
  // empty buffer asks for 1 byte.
  std::uint32_t next = held < 0x40000000u ? held * 2 : kLargestBodyBuffer;
  next = std::min(std::max<std::uint32_t>(next, 1), limit);
  *grown = next;
  // A buffer already at the limit yields a request no larger than it holds, so the buffer stays
  // untouched. With size 1500 and limit 1500 the request is 1500.
  if (next <= held) {
    return Grow::AtLimit;
  }
  unsigned char* bigger = allocator->alloc(next);
  if (bigger == nullptr) {
    return Grow::NoBuffer;
  }
  if (received > 0) {
    std::memcpy(bigger, content, received);
  }
  allocator->free(content);
  content = bigger;
  size = next;
  // Capacity equals size again: any read-ahead room the old buffer had is not carried over.
  capacity = next;
  return Grow::Done;
}

bool BodyBuffer::growOrSay(std::uint32_t limit, const std::string& contentType, const char* what,
                           std::string* why) {
  std::uint32_t grown = 0;
  switch (grow(limit, &grown)) {
  case Grow::Done:
    return true;
  // On AtLimit the size did not change, so it is the limit reached.
  case Grow::AtLimit:
    *why =
        "a body of type " + peerText(contentType) + " exceeds " + std::to_string(size) + " bytes";
    return false;
  default:
    *why = "no buffer of " + std::to_string(grown) + " bytes can be had for " + what;
    return false;
  }
}

bool attach(const StreamReader::Message* message, TcpConnect*& connection,
            layers::SocketLayer& socket) {
  if (message == nullptr || message->code != StreamReader::MSG_ATTACH) {
    return false;
  }
  if (message->subCode == StreamReader::ATTACH_CONNECTION) {
    connection = static_cast<TcpConnect*>(message->data);
    socket.setConnection(connection);
    return true;
  }
  // A reset also starts a new byte stream but keeps the current connection.
  return message->subCode == StreamReader::ATTACH_RESET;
}

DelimitedStep readDelimited(BodyBuffer buffer, layers::DelimiterSearch& search,
                            layers::ByteLayer* layer, const layers::SocketLayer& socket,
                            TcpConnect* connection) {
  DelimitedStep step;
  const char* data = nullptr;
  std::size_t length = 0;
  const int result = layer->peek(&data, &length);
  // The close ends a body only outside a chunked or length-framed message.
  const bool closed = result == layers::kFailed && layer == &socket && socket.peerClosed();
  if (result == layers::kEnd || closed) {
    step.kind = closed ? DelimitedStep::Closed : DelimitedStep::Ended;
    step.result = result;
    step.size = static_cast<std::uint32_t>(
        layers::withoutLineEnd(reinterpret_cast<const char*>(buffer.content), buffer.received));
    return step;
  }
  if (result < 0) {
    step.kind = DelimitedStep::Failed;
    step.result = result;
    return step;
  }
  const std::uint32_t before = buffer.received;
  // At most the room left is taken; the rest of the peek stays with the layer for the next call.
  const std::uint32_t take =
      static_cast<std::uint32_t>(std::min<std::size_t>(length, buffer.size - buffer.received));
  std::memcpy(buffer.content + buffer.received, data, take);
  buffer.received += take;
  if (connection != nullptr) {
    connection->updateLastSignal();
  }
  // The search covers everything received, so a delimiter split across two peeks is still found.
  const std::size_t at =
      search.find(reinterpret_cast<const char*>(buffer.content), buffer.received);
  if (at != layers::DelimiterSearch::npos) {
    // The byte after the delimiter came in these bytes; it stays unread.
    layer->consume(at + search.delimiter().size() - before);
    step.kind = DelimitedStep::Found;
    step.size = static_cast<std::uint32_t>(at);
    return step;
  }
  layer->consume(take);
  return step;
}

void logFailure(const char* reader, const char* format, va_list arguments) {
  char text[1200];
  // vsnprintf cuts a longer text at 1199 characters and always terminates it.
  std::vsnprintf(text, sizeof text, format, arguments);
  log_warnx("%s: %s\n", reader, text);
}

} // namespace readers
} // namespace Tavrin
