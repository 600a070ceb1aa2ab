/*
 * Hands the protocol the JSON object at the start of the reader's buffer as a zero-terminated
 * text, or a null event when the buffer does not start with '{'.
 */
#include "tavrin/readers/zo_protocol_reader.h"

#include <cstring>

namespace Tavrin {

ZoProtocolReader::ZoProtocolReader(BaseProtocol* protocol) : StreamReader(protocol, "zoprotocol") {}

struct ZoProtocolReader::Impl {};

ZoProtocolReader::~ZoProtocolReader() = default;

ZoProtocolReader::ZoProtocolReader(const ZoProtocolReader& other) : StreamReader(other) {}

ZoProtocolReader& ZoProtocolReader::operator=(const ZoProtocolReader& other) {
  StreamReader::operator=(other);
  return *this;
}

void ZoProtocolReader::compose(StreamReader*) {}

void ZoProtocolReader::notify(Message*) {}

void ZoProtocolReader::parse() {
  if (m_buffer == nullptr) {
    return;
  }
  if (m_protocol == nullptr) {
    return;
  }
  if (m_bufferLength == 0 || m_buffer[0] != '{') {
    m_protocol->notifyReadEvent(this, 0, nullptr);
    return;
  }
  // The last '}' of the region; position 0 holds the '{'.
  std::uint32_t close = m_bufferLength - 1;
  while (close > 0 && m_buffer[close] != '}') {
    --close;
  }
  // A buffer "{a}xy" of 5 bytes gives close 2 and a text of 3 bytes, and bytes 3 and 4 are zeroed
  // in place.
  const std::uint32_t textLength = close + 1;
  if (textLength < m_bufferLength) {
    std::memset(m_buffer + textLength, 0, m_bufferLength - textLength);
    m_protocol->notifyReadEvent(this, 0, m_buffer);
    return;
  }
  // The object fills the region: terminate a copy.
  std::string text(m_buffer, textLength);
  // The copy supplies the terminator, and its text is valid only during the event call.
  m_protocol->notifyReadEvent(this, 0, &text[0]);
}

} // namespace Tavrin
