#include "tavrin/client/live_stream.h"

#include "stream_session.h"
#include "tavrin/protocol/tcp_connect.h"
#include "tavrin/readers/zo_stream_reader.h"

namespace Tavrin {

namespace {

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

} // namespace

// A live stream: a ZoStreamReader on a connection that may reconnect.
class LiveStream::Impl : public client_detail::StreamSession {
public:
  Impl() : StreamSession("live-stream") {}

private:
  StreamReader* makeReader(const StreamOptions& options, StreamReader* sniffer) override {
    m_reader = new ZoStreamReader(this);
    // One byte over the limit: a body longer than the limit then shows as a
    // piece of limit + 1 bytes, which fails the stream before more is held.
    const std::uint32_t limit = options.maxFrameSize;
    m_reader->setMaxFrameSize(limit > 0 && limit < 0x7fffffffu ? static_cast<int>(limit + 1) : 0);
    // A part that announces more than the limit fails at once; a finite
    // answer ends the stream at its end; a part stream under another
    // Content-Type (ffmpeg's application/octet-stream) is read as one.
    m_reader->setRefuseLongParts(limit > 0);
    m_reader->setReportEnd(true);
    m_reader->setSniffMultipart(true);
    m_reader->compose(sniffer);
    return m_reader;
  }

  std::string readerContentType() const override { return m_reader->getContentType(); }

  std::string readerHead() const override { return m_reader->getHeader(); }

  bool closeEndsAnswer() const override { return m_reader->getClosingDelimiterRead(); }

  void readEvent(int event, void* data) override {
    switch (event) {
    case ZoStreamReader::LIVE_HTTP_CODE:
      status(*static_cast<int*>(data));
      break;
    case ZoStreamReader::LIVE_FRAME:
      frame(*static_cast<FrameDescriptor*>(data));
      break;
    case ZoStreamReader::LIVE_SOCKET_ERROR:
      // After a peer close the attempt has already failed; otherwise the
      // reader gave up on what it received.
      if (!m_attemptFailed) {
        if (m_reader->getFrameTooLarge()) {
          Failure failure;
          failure.reason = FailureReason::FrameTooLarge;
          const std::uint32_t announced = m_reader->getFrameTooLargeLength();
          failure.detail =
              announced > 0
                  ? "a part of " + std::to_string(announced) + " bytes, limit " +
                        std::to_string(options().maxFrameSize) + " bytes"
                  : "a part over the limit of " + std::to_string(options().maxFrameSize) + " bytes";
          finalFailure(failure);
          break;
        }
        attemptFailure(malformed(), TcpConnect::STATE_FAILED);
      }
      break;
    case ZoStreamReader::LIVE_END_OF_STREAM:
      // The server finished a finite answer (a recorded clip): the stream
      // has ended, whether or not the server closes the connection now.
      // With auto-reconnect the server's close brings the next answer.
      if (!m_attemptFailed && !closing() && !options().autoReconnect) {
        m_attemptFailed = true;
        if (connection() != nullptr) {
          connection()->disconnect();
        }
        finish(StreamState::Ended, Failure(), TcpConnect::STATE_DISCONNECTED);
      }
      break;
    default:
      break;
    }
  }

  // A recorder's configuration parts are octet-stream too, but they carry a
  // Config-Type; an octet-stream body without one as the first thing after a
  // 200 is the answer itself, unless that answer declared a multipart body.
  Failure refuseFirst(const FrameDescriptor& frame) override {
    Failure failure;
    if (!answerIsMultipart() && frame.attr.configType.empty() &&
        !contains(frame.attr.contentType, "audio/") &&
        !contains(frame.attr.contentType, "video/") &&
        !contains(frame.attr.contentType, "image/")) {
      failure.reason = FailureReason::NotMultipart;
      failure.contentType = frame.attr.contentType;
    }
    return failure;
  }

  ZoStreamReader* m_reader = nullptr; // owned by the session
};

LiveStream::LiveStream() : m_impl(std::make_shared<Impl>()) {}

LiveStream::~LiveStream() {
  close();
  m_impl->release();
}

void LiveStream::onFrame(FrameHandler handler) { m_impl->frameHandler = std::move(handler); }

void LiveStream::onStatus(StatusHandler handler) { m_impl->statusHandler = std::move(handler); }

void LiveStream::onStateChange(StateHandler handler) { m_impl->stateHandler = std::move(handler); }

Failure LiveStream::open(const std::string& url, const StreamOptions& options) {
  return m_impl->open(url, options);
}

void LiveStream::close() { m_impl->close(); }

LiveStream::Pull LiveStream::next(FrameDescriptor& frame, std::chrono::milliseconds timeout) {
  Frame whole;
  const Pull pull = client_detail::pullAs<Pull>(m_impl->next(whole, timeout));
  if (pull == Pull::Frame) {
    frame = std::move(whole.descriptor);
  }
  return pull;
}

LiveStream::Pull LiveStream::next(Frame& frame, std::chrono::milliseconds timeout) {
  return client_detail::pullAs<Pull>(m_impl->next(frame, timeout));
}

StreamState LiveStream::state() const { return m_impl->state(); }

Failure LiveStream::failure() const { return m_impl->failure(); }

std::uint64_t LiveStream::framesReceived() const { return m_impl->framesReceived(); }

std::uint64_t LiveStream::framesDropped() const { return m_impl->framesDropped(); }

std::uint64_t LiveStream::tlsHandshakes() const { return m_impl->tlsHandshakes(); }

std::uint64_t LiveStream::tlsResumptions() const { return m_impl->tlsResumptions(); }

std::string LiveStream::url() const { return m_impl->redactedUrl(); }

} // namespace Tavrin
