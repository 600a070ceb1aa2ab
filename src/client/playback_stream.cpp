#include "tavrin/client/playback_stream.h"

#include <cctype>
#include <cstring>

#include "stream_session.h"
#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/buffer/i_allocator.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/readers/playback_reader_orvik.h"

namespace Tavrin {

namespace {

std::string lowerCase(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

// The boundary parameter of a multipart Content-Type, without quotes; empty
// when it has none.
std::string boundaryOf(const std::string& contentType) {
  const std::string lower = lowerCase(contentType);
  const std::size_t at = lower.find("boundary=");
  if (at == std::string::npos) {
    return std::string();
  }
  std::string value = contentType.substr(at + 9);
  if (!value.empty() && value[0] == '"') {
    const std::size_t close = value.find('"', 1);
    return value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return value.substr(0, value.find_first_of("; \t"));
}

} // namespace

// A playback stream: a PlaybackReaderOrvik on a connection made once, read to
// the closing delimiter of the span.
class PlaybackStream::Impl : public client_detail::StreamSession {
public:
  Impl() : StreamSession("playback-stream") {}

  std::string fileName() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_fileName;
  }

  FileNameHandler fileNameHandler; // set before open()

private:
  // A span is read once.
  void adjust(StreamOptions& options) override { options.autoReconnect = false; }

  StreamReader* makeReader(const StreamOptions&, StreamReader* sniffer) override {
    m_reader = new PlaybackReaderOrvik(this);
    m_reader->compose(sniffer);
    return m_reader;
  }

  std::string readerContentType() const override { return m_reader->getContentType(); }

  std::string readerHead() const override { return m_reader->getHeader(); }

  // A span comes as parts under the boundary "myboundary", or as an XML
  // answer (an error report); a live stream's answer is named at once.
  Failure refuseAnswer(const std::string& contentType) override {
    Failure failure;
    const std::string lower = lowerCase(contentType);
    if (lower.empty() || lower.find("xml") != std::string::npos) {
      return failure; // an answer without a type is read to see what it holds
    }
    if (lower.find("multipart/") == std::string::npos) {
      failure.reason = FailureReason::NotMultipart;
      failure.contentType = contentType;
      return failure;
    }
    failure.reason = FailureReason::MalformedStream;
    const std::string boundary = boundaryOf(contentType);
    if (boundary != "myboundary") {
      failure.detail =
          "not a playback answer (boundary " +
          (boundary.empty() ? std::string("none") : client_detail::printable(boundary, 70)) +
          ", expected myboundary)";
      return failure;
    }
    return Failure();
  }

  void readEvent(int event, void* data) override {
    switch (event) {
    case PlaybackReaderOrvik::PLAYBACK_HTTP_CODE:
      status(*static_cast<int*>(data));
      break;
    case PlaybackReaderOrvik::PLAYBACK_FILE_NAME: {
      const std::string& name = *static_cast<std::string*>(data);
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_fileName = name;
      }
      deliver([&] {
        if (fileNameHandler) {
          fileNameHandler(name);
        }
      });
      break;
    }
    case PlaybackReaderOrvik::PLAYBACK_FRAME:
      piece(*static_cast<FrameDescriptor*>(data), m_reader->getPartBytesLeft());
      break;
    case PlaybackReaderOrvik::PLAYBACK_END_OF_PARTS:
      if (!m_attemptFailed && !closing()) {
        m_attemptFailed = true; // nothing after the span counts
        if (connection() != nullptr) {
          connection()->disconnect();
        }
        finish(StreamState::Ended, Failure(), TcpConnect::STATE_DISCONNECTED);
      }
      break;
    case PlaybackReaderOrvik::PLAYBACK_WAIT:
      // A part that announces more than the limit fails before its body is
      // waited for.
      refuseLongPart();
      break;
    case PlaybackReaderOrvik::PLAYBACK_SOCKET_ERROR:
      // The reader reports the connection's end before the state change; a
      // part over the limit is named also when the end came with its header.
      refuseLongPart();
      if (!m_attemptFailed) {
        const int state = connection() != nullptr ? connection()->state() : 0;
        if (state == TcpConnect::STATE_CLOSED || state == TcpConnect::STATE_FAILED) {
          attemptFailure(classifyEnd(state), state);
          break;
        }
        finalFailure(malformed());
      }
      break;
    default:
      break;
    }
  }

  // Scheduler thread, inside a reader event or the connection's end:
  // FrameTooLarge when the part being read announced more than the limit.
  Failure longPart() const {
    Failure failure;
    const std::uint32_t limit = options().maxFrameSize;
    const std::uint32_t length = m_reader->getPartLength();
    if (limit > 0 && length > limit) {
      failure.reason = FailureReason::FrameTooLarge;
      failure.detail = "a part of " + std::to_string(length) + " bytes, limit " +
                       std::to_string(limit) + " bytes";
    }
    return failure;
  }

  void refuseLongPart() {
    if (m_attemptFailed || closing()) {
      return;
    }
    if (const Failure failure = longPart()) {
      finalFailure(failure);
    }
  }

  Failure failureAtClose() override { return longPart(); }

  // The reader hands a part longer than its piece size over in pieces; a
  // caller gets the part as one frame, or FrameTooLarge as soon as the first
  // piece shows that the whole is over the limit.
  void piece(const FrameDescriptor& piece, std::uint32_t left) {
    if (m_attemptFailed || closing()) {
      return;
    }
    if (m_joinTotal == 0 && left == 0) {
      frame(piece);
      return;
    }
    if (m_joinTotal == 0) {
      const std::uint64_t total = std::uint64_t(piece.size) + left;
      const std::uint32_t limit = options().maxFrameSize;
      if (limit > 0 && total > limit) {
        Failure failure;
        failure.reason = FailureReason::FrameTooLarge;
        failure.detail = "a part of " + std::to_string(total) + " bytes, limit " +
                         std::to_string(limit) + " bytes";
        finalFailure(failure);
        return;
      }
      IAllocator& allocator = theExtBufMgrAllocator();
      unsigned char* bytes =
          total <= 0xffffffffu ? allocator.alloc(static_cast<std::uint32_t>(total)) : nullptr;
      if (bytes == nullptr) {
        Failure failure;
        failure.reason = FailureReason::FrameTooLarge;
        failure.detail = "no buffer of " + std::to_string(total) + " bytes for a part";
        finalFailure(failure);
        return;
      }
      m_joined = piece;
      m_joined.data.reset(bytes, &allocator);
      m_joined.size = 0;
      m_joinTotal = total;
    }
    if (m_joined.size + std::uint64_t(piece.size) > m_joinTotal || piece.data.holder == nullptr) {
      m_joined = FrameDescriptor();
      m_joinTotal = 0;
      finalFailure(malformed());
      return;
    }
    std::memcpy(m_joined.data.holder->getData() + m_joined.size, piece.data.holder->getData(),
                piece.size);
    m_joined.size += piece.size;
    if (left == 0) {
      FrameDescriptor whole = m_joined;
      m_joined = FrameDescriptor();
      m_joinTotal = 0;
      frame(whole);
    }
  }

  PlaybackReaderOrvik* m_reader = nullptr; // owned by the session
  FrameDescriptor m_joined;                // scheduler thread: the part being joined
  std::uint64_t m_joinTotal = 0;           // its whole size; 0 when none is
  std::string m_fileName;                  // guarded by m_mutex
};

PlaybackStream::PlaybackStream() : m_impl(std::make_shared<Impl>()) {}

PlaybackStream::~PlaybackStream() {
  close();
  m_impl->release();
}

void PlaybackStream::onFrame(FrameHandler handler) { m_impl->frameHandler = std::move(handler); }

void PlaybackStream::onFileName(FileNameHandler handler) {
  m_impl->fileNameHandler = std::move(handler);
}

void PlaybackStream::onStatus(StatusHandler handler) { m_impl->statusHandler = std::move(handler); }

void PlaybackStream::onStateChange(StateHandler handler) {
  m_impl->stateHandler = std::move(handler);
}

Failure PlaybackStream::open(const std::string& url, const StreamOptions& options) {
  return m_impl->open(url, options);
}

void PlaybackStream::close() { m_impl->close(); }

PlaybackStream::Pull PlaybackStream::next(FrameDescriptor& frame,
                                          std::chrono::milliseconds timeout) {
  Frame whole;
  const Pull pull = client_detail::pullAs<Pull>(m_impl->next(whole, timeout));
  if (pull == Pull::Frame) {
    frame = std::move(whole.descriptor);
  }
  return pull;
}

PlaybackStream::Pull PlaybackStream::next(Frame& frame, std::chrono::milliseconds timeout) {
  return client_detail::pullAs<Pull>(m_impl->next(frame, timeout));
}

StreamState PlaybackStream::state() const { return m_impl->state(); }

Failure PlaybackStream::failure() const { return m_impl->failure(); }

std::uint64_t PlaybackStream::framesReceived() const { return m_impl->framesReceived(); }

std::uint64_t PlaybackStream::framesDropped() const { return m_impl->framesDropped(); }

std::uint64_t PlaybackStream::tlsHandshakes() const { return m_impl->tlsHandshakes(); }

std::uint64_t PlaybackStream::tlsResumptions() const { return m_impl->tlsResumptions(); }

std::string PlaybackStream::fileName() const { return m_impl->fileName(); }

std::string PlaybackStream::url() const { return m_impl->redactedUrl(); }

} // namespace Tavrin
