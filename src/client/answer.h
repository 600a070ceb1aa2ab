// One HTTP answer read whole, for the client layer's one-shot requests (the
// transaction query, the session-key request): the status, the head fields
// the callers judge by, and the body however the server frames it
// (Content-Length, chunked transfer coding, or read to the connection's end).
#ifndef TAVRIN_SRC_CLIENT_ANSWER_H
#define TAVRIN_SRC_CLIENT_ANSWER_H

#include <cstddef>
#include <string>

#include "tavrin/protocol/stream_reader.h"

namespace Tavrin {

class TcpConnect;

namespace client_detail {

struct Answer {
  int status = 0;
  std::string contentType;
  std::string head; // status line and fields as received
  std::string body; // decoded: without chunk framing
};

// Sans-I/O: fed the bytes of one connection in order, split anywhere.
class AnswerParser {
public:
  enum class Result { More, Complete, Broken };

  // `limit` bounds the head and the body each.
  explicit AnswerParser(std::size_t limit) : m_limit(limit) {}

  // Takes the next bytes. Complete once the answer's framing says so
  // (further bytes are ignored); Broken with error() set when the bytes
  // cannot be an answer or pass the limit.
  Result feed(const char* bytes, std::size_t length);
  // The connection ended: an answer read to its end is complete then.
  Result end();

  const Answer& answer() const { return m_answer; }
  const std::string& error() const { return m_error; }
  // The final answer's head has been read (its status and fields are set).
  bool headRead() const { return m_phase != Phase::Head && m_phase != Phase::Failed; }
  // Bytes received so far (head and framing included).
  std::size_t received() const { return m_received; }

private:
  enum class Phase { Head, Length, Chunks, ToEnd, Done, Failed };

  Result parseHead();
  Result step();
  Result fail(const std::string& why);

  std::size_t m_limit;
  Phase m_phase = Phase::Head;
  std::string m_pending; // head bytes, or chunk framing not yet decoded
  std::size_t m_scanned = 0;
  std::size_t m_left = 0;   // body bytes left (Length), or of the chunk (Chunks)
  bool m_inChunk = false;   // Chunks: inside a chunk's data
  bool m_inTrailer = false; // Chunks: after the last chunk
  std::size_t m_received = 0;
  Answer m_answer;
  std::string m_error;
};

// Root reader of a one-shot request: receives into an AnswerParser and tells
// `done` once, on the scheduler thread, before any state change the end of
// the connection causes: complete answers, broken ones, and connections that
// ended first (the caller's notifyStateChanged() then sees the end).
class AnswerReader : public StreamReader {
public:
  class Sink {
  public:
    virtual ~Sink() = default;
    // `parser` is Complete or Broken.
    virtual void answerDone(const AnswerParser& parser, bool complete) = 0;
    // The head of the answer is read, its body may follow: false when the
    // sink has already decided (nothing more is read or told).
    virtual bool headDone(const Answer& answer) {
      (void)answer;
      return true;
    }
  };

  AnswerReader(BaseProtocol* protocol, Sink* sink, std::size_t limit)
      : StreamReader(protocol, "answer"), m_sink(sink), m_parser(limit) {}

  void parse() override;
  void compose(StreamReader*) override {}
  void notify(Message* message) override;

private:
  void finish(AnswerParser::Result result);

  Sink* m_sink;
  AnswerParser m_parser;
  TcpConnect* m_connection = nullptr;
  bool m_told = false;
  bool m_headTold = false;
};

} // namespace client_detail
} // namespace Tavrin

#endif
