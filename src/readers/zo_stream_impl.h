// The state and steps of the live stream reader (ZoStreamReader), behind its
// implementation pointer: the body engine and what the live reader adds to
// it (any header may come at any time; part streams with or without
// lengths; bodies for the child with their own chunk framing; the end of an
// answer). Internal to the library.
#ifndef TAVRIN_SRC_READERS_ZO_STREAM_IMPL_H
#define TAVRIN_SRC_READERS_ZO_STREAM_IMPL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "readers/http_head.h"
#include "readers/reader_engine.h"
#include "tavrin/readers/zo_stream_reader.h"

namespace Tavrin {

class ZoStreamReader::Impl : public readers::ReaderEngine {
public:
  explicit Impl(ZoStreamReader& owner);
  ~Impl() override = default;

  void parse();
  // The header gathered so far is the closing delimiter of a part stream
  // that runs to the close.
  bool closingDelimiterRead() const;

  std::atomic<int> m_maxFrameSize{0};
  std::atomic<bool> m_reportEnd{false};
  std::atomic<bool> m_refuseLong{false};
  std::atomic<bool> m_sniff{false};
  bool m_tooLarge = false;            // the failure being reported is an over-long part
  std::uint32_t m_tooLargeLength = 0; // the length that part announced

private:
  // The header fields the reader looks up (see findHeaderValue()).
  enum Field {
    ContentType,
    TransferEncoding,
    ContentLength,
    Time,
    IsKeyFrame,
    IsFlip,
    ImmervisionSetting,
    ImmervisionSDKId,
    FileName,
    ConfigType,
    Last,
    kFieldCount
  };
  // The header being handled, as its steps see it.
  struct HeadScan {
    const char* text = nullptr;
    std::size_t length = 0;
    std::size_t from = 0; // where the fields start
    int code = 0;
    bool response = false;
    bool chunked = false;
    bool xml = false;      // the body is XML, for the child
    std::string delimiter; // of a part without length
    int result = 0;        // what handleHttpHeader() returns when a step ends it

    const char* fields() const { return text + from; }
    std::size_t fieldsLength() const { return length - from; }
    // The lookup of `which` in the fields: every field is looked up in one
    // pass over them, at the first call.
    const http_head::UnanchoredField& field(Field which);

  private:
    http_head::UnanchoredField m_found[kFieldCount];
    bool m_looked = false;
  };

  readers::Step step() override;
  void clearState() override;
  void newStream() override;
  void clearOwnTransport() override { m_carry.clear(); }
  void deliver() override;
  void noteFailure(const char* format, va_list arguments) override {
    static_cast<ZoStreamReader&>(m_owner).reportStopV(StreamReader::Stop::Malformed, format,
                                                      arguments);
  }
  void delimitedEnded(const std::string* delimiter) override;
  void logCutPart() override;
  void failOverLimit(std::size_t scanned, std::uint32_t limit) override;

  // The steps of parse().
  readers::Step parseHeader();
  bool parseBody();
  bool parseWholeBody();
  bool parseMediaBody();
  // Receive steps.
  int recvHttpContent();
  int recvChildContent();
  int dropRest();
  int sniffBody();
  int bodyEnded();
  // Header handling: the status code found (0 when none) or a negative
  // lookup result; the phase says what comes next (Failed: the stream was
  // failed).
  int handleHttpHeader();
  bool takeStatusLine(HeadScan& head);
  int takeUntypedHeader(HeadScan& head, int result);
  int takePartStreamHeader(HeadScan& head);
  int takeFramedHeader(const HeadScan& head);
  bool chooseBodyMode(HeadScan& head);
  void takeMediaAttributes(HeadScan& head);
  int planBody(const HeadScan& head);
  bool planChildBody();
  // The delimiter that ends the current part when it has no length: its
  // own boundary line, else the response's boundary; empty when neither.
  std::string partDelimiter() const;
  void feedChildBody();
  void reportEnd();
  bool frameType() const;
  bool childType() const;

  int m_bodyMax = 0; // m_maxFrameSize when the current header was handled
  // Largest piece of a body read to the end of its message (m_bodyMax, or
  // kDefaultEndPiece when no maximum frame size is set).
  std::uint32_t m_endMax = kDefaultEndPiece;
  bool m_framed = false;       // a framed-protocol body ("application/json")
  std::uint64_t m_dropped = 0; // bytes dropped of the current body
  int m_sniffed = 0;           // hyphens of a sniffed body already taken
  std::string m_configType;
  std::uint64_t m_serverId = 0;
  bool m_isLast = false;
  // Once per connection: a part without Content-Length was logged.
  bool m_warnedNoLength = false;
  bool m_endPending = false;  // a body ended its chunked answer: report the end
  bool m_endReported = false; // the end of this answer was reported
  // The boundary the response header of the part stream declared.
  std::string m_boundary;
  // The delimiter that ended a part without length: the start of the next
  // header.
  std::string m_carry;
};

} // namespace Tavrin

#endif
