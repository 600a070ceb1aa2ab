#include "tavrin/readers/keep_alive_client_reader.h"

#include <cstring>

#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/buffer/i_allocator.h"
#include "tavrin/common/log.h"
#include "tavrin/protocol/tcp_connect.h"

namespace Tavrin {

namespace {
const std::uint32_t kAnswerLength = 19;
const std::uint32_t kRecordEnd = 4; // "\r\n\r\n"

// Drops the first `count` of the `used` bytes at `buffer`, moving the rest to
// the front; the bytes they vacate are zeroed. The bytes left.
int removeData(char* buffer, int used, int count) {
  if (buffer == nullptr || count <= 0) {
    return used;
  }
  if (count >= used) {
    std::memset(buffer, 0, static_cast<size_t>(used > 0 ? used : 0));
    return 0;
  }
  const size_t rest = static_cast<size_t>(used - count);
  std::memmove(buffer, buffer + count, rest);
  std::memset(buffer + rest, 0, static_cast<size_t>(count));
  return static_cast<int>(rest);
}

} // namespace

struct KeepAliveClientReader::Impl {};

const char* const KeepAliveClientReader::ANSWER_LINE = "HTTP/1.0 200 OK\r\n\r\n";

KeepAliveClientReader::KeepAliveClientReader(BaseProtocol* protocol) : HttpClientReader(protocol) {
  unsigned char* buffer = theExtBufMgrAllocator().alloc(INITIAL_BUFFER_SIZE);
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
  // One consumed record: reported, and the connection heard from.
  const auto keepAlive = [this]() {
    handleReadEvent(READ_KEEPALIVE, nullptr);
    if (TcpConnect* connection = getConnection()) {
      connection->updateLastSignal();
    }
  };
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
    m_readPos = removeData(m_buffer, m_readPos, static_cast<int>(kAnswerLength));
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
    m_readPos = removeData(m_buffer, m_readPos, static_cast<int>(digits + kRecordEnd));
    keepAlive();
  }
}

} // namespace Tavrin
