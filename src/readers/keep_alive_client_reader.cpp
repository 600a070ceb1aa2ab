#include "tavrin/readers/keep_alive_client_reader.h"

#include <cstring>

#include "tavrin/buffer/i_allocator.h"
#include "tavrin/common/log.h"
#include "tavrin/protocol/tcp_connect.h"

namespace Tavrin {

namespace {
const std::uint32_t kAnswerLength = 19;
const std::uint32_t kRecordEnd = 4; // "\r\n\r\n"
} // namespace

const char* const KeepAliveClientReader::ANSWER_LINE = "HTTP/1.0 200 OK\r\n\r\n";

KeepAliveClientReader::KeepAliveClientReader(BaseProtocol* protocol) : HttpClientReader(protocol) {
  unsigned char* buffer = m_allocator->alloc(INITIAL_BUFFER_SIZE);
  if (buffer == nullptr) {
    log_msgx("KeepAliveClientReader: no buffer of %u bytes\n", INITIAL_BUFFER_SIZE);
    setBuffer(nullptr, 0);
    return;
  }
  std::memset(buffer, 0, INITIAL_BUFFER_SIZE);
  setBuffer(reinterpret_cast<char*>(buffer), INITIAL_BUFFER_SIZE);
}

// The buffer is freed by ~HttpClientReader.
KeepAliveClientReader::~KeepAliveClientReader() = default;

void KeepAliveClientReader::parse() {
  const int received = recvResponse();
  if (received == READ_AGAIN) {
    return;
  }
  if (received <= 0) {
    // Give the held buffer up (the caller frees it when it attaches another).
    m_readPos = 0;
    handleRenewBuf(reinterpret_cast<unsigned char*>(m_buffer), 0, INITIAL_BUFFER_SIZE, true);
    m_readPos = 0;
    return;
  }
  m_readPos += received;
  const std::uint32_t length = static_cast<std::uint32_t>(m_readPos);
  if (length >= kAnswerLength && std::memcmp(m_buffer, ANSWER_LINE, kAnswerLength) == 0) {
    RemoveData(static_cast<int>(kAnswerLength));
    keepAlive();
    return;
  }
  while (m_buffer != nullptr && m_readPos > static_cast<int>(kRecordEnd)) {
    const std::uint32_t available = static_cast<std::uint32_t>(m_readPos);
    std::uint32_t digits = 0;
    while (digits < available - kRecordEnd && m_buffer[digits] >= '0' && m_buffer[digits] <= '9') {
      ++digits;
    }
    if (std::memcmp(m_buffer + digits, "\r\n\r\n", kRecordEnd) != 0) {
      return;
    }
    RemoveData(static_cast<int>(digits + kRecordEnd));
    keepAlive();
  }
}

void KeepAliveClientReader::keepAlive() {
  handleReadEvent(READ_KEEPALIVE, nullptr);
  if (m_connection != nullptr) {
    m_connection->updateLastSignal();
  }
}

void KeepAliveClientReader::RemoveData(int count) {
  if (m_buffer == nullptr || count <= 0) {
    return;
  }
  const int used = m_readPos;
  if (count >= used) {
    std::memset(m_buffer, 0, static_cast<size_t>(used > 0 ? used : 0));
    m_readPos = 0;
    return;
  }
  const size_t rest = static_cast<size_t>(used - count);
  std::memmove(m_buffer, m_buffer + count, rest);
  std::memset(m_buffer + rest, 0, static_cast<size_t>(count));
  m_readPos = static_cast<int>(rest);
}

} // namespace Tavrin
