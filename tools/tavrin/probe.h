// `tavrin probe`: what a stream URL answers, in the terms of this field (the
// answer's head, the boundary, the parts, their rate and pictures).
#ifndef TAVRIN_TOOLS_TAVRIN_PROBE_H
#define TAVRIN_TOOLS_TAVRIN_PROBE_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/client/url.h"
#include "tavrin/readers/frame_descriptor.h"

namespace tavrin_tool {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The head of an answer and, for a multipart answer, the header block of
// its first part, as read from the wire.
struct AnswerHead {
  int status = 0;
  std::string reason;
  HeaderList headers;     // Authorization-like values redacted
  std::string boundary;   // from Content-Type; empty: none
  bool partSeen = false;  // the first part's headers were read
  HeaderList partHeaders; // of the first part
};

// Parses `bytes` (the start of an answer); false while the head is not
// complete or is not HTTP. The part headers are filled when they are in
// `bytes` too.
bool parseAnswerHead(const std::string& bytes, AnswerHead& head);

// A value for printing: the secrets of Authorization, Cookie and similar
// headers replaced by "***".
std::string redactedHeaderValue(const std::string& name, const std::string& value);

// Base64 of `bytes` (RFC 4648, with padding).
std::string base64(const std::string& bytes);

// Sends one GET with the `extra` headers (no credentials unless there: the
// server's challenge is part of what a probe shows) and reads the answer's head and first part
// header for at most `timeoutMs`. False with `error` set when nothing usable came.
bool fetchAnswerHead(const Tavrin::Url& url, const HeaderList& extra, const std::string& userAgent,
                     int timeoutMs, AnswerHead& head, std::string& error);

// What the frames of a stream tell.
class PartStats {
public:
  // `arrival`: seconds since the probe started.
  void offer(const Tavrin::FrameDescriptor& frame, double arrival);
  struct Type {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    std::uint32_t smallest = 0;
    std::uint32_t largest = 0;
  };
  const std::map<std::string, Type>& types() const { return m_types; }
  std::uint64_t frames() const { return m_frames; }
  std::uint64_t keyFrames() const { return m_keyFrames; }
  std::uint64_t timed() const { return m_timed; }
  // Frames per second by arrival, and by the frames' time stamps (0: unknown).
  double arrivalRate() const;
  double timeStampRate() const;
  // Picture sizes of JPEG parts ("640x480"), each once, in order seen.
  const std::vector<std::string>& pictureSizes() const { return m_sizes; }
  std::uint64_t undecodable() const { return m_undecodable; }

private:
  std::map<std::string, Type> m_types;
  std::uint64_t m_frames = 0;
  std::uint64_t m_keyFrames = 0;
  std::uint64_t m_timed = 0;
  std::uint64_t m_pictures = 0;
  std::uint64_t m_undecodable = 0;
  double m_firstArrival = -1;
  double m_lastArrival = 0;
  std::int64_t m_firstTime = 0;
  std::int64_t m_lastTime = 0;
  std::vector<std::string> m_sizes;
};

} // namespace tavrin_tool

#endif
