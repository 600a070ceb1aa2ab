#ifndef TAVRIN_READERS_HTTP_HEAD_H
#define TAVRIN_READERS_HTTP_HEAD_H

// The one reader of HTTP answer heads: the status line, the header fields,
// Content-Length, Transfer-Encoding and Content-Type with its parameters.
// The readers, the client layer and the tool all read heads through here;
// where one of them must take a head differently, the difference is a named
// rule set below, not a parser of its own. Internal to the library (and
// compiled into the tool): nothing here is installed.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace Tavrin {
namespace http_head {

// ---- ASCII ----------------------------------------------------------------------

inline char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// The first `length` bytes of `a` and `b` agree, ignoring ASCII case.
inline bool equalsNoCase(const char* a, const char* b, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}
// `text` is `word`, ignoring ASCII case (whole, not a prefix).
inline bool sameNoCase(std::string_view text, std::string_view word) {
  return text.size() == word.size() && equalsNoCase(text.data(), word.data(), word.size());
}
// `text` starts with `prefix`, ignoring ASCII case.
inline bool startsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsNoCase(text.data(), prefix.data(), prefix.size());
}
// `needle` occurs in `text`, ignoring ASCII case.
bool containsNoCase(std::string_view text, std::string_view needle);
std::string lowered(std::string_view text);
// `text` without spaces and tabs at either end.
std::string_view trimmedOws(std::string_view text);
// Offset of the first `byte` in text[from, length); `length` when none.
// (memchr: the search costs no per-byte step in an instrumented build.)
std::size_t findByte(const char* text, std::size_t from, std::size_t length, char byte);
// Offset of the first CR or LF in text[from, length); `length` when none.
std::size_t lineEnd(const char* text, std::size_t from, std::size_t length);

// ---- Status line ----------------------------------------------------------------

enum class StatusForm {
  None,   // neither "HTTP/" nor "Status:"
  Http,   // "HTTP/1.1 200 OK"
  Status, // "Status: 200" (a CGI-style first line some recorders send)
};

// How a first line is taken.
struct StatusRules {
  bool anyCase;    // "http/" and "status:" count too
  bool statusForm; // "Status: NNN" is a status line
  // The code is the three digits after the first space and must be followed
  // by a space or the line end; else (lenient) the code is the digit run
  // after the first space past "HTTP/x.y", 0 when it is not three digits.
  bool strict;
};

// The client layer and the tool: "HTTP/x.y NNN[ reason]", exact case.
extern const StatusRules kClientStatus;
// HttpClientReader: "HTTP/" or "Status:" in exact case.
extern const StatusRules kHttpReaderStatus;
// ZoStreamReader: "HTTP/" in any case (other first lines are part heads).
extern const StatusRules kLiveStatus;
// PlaybackReaderOrvik: "HTTP/" or "Status:" in any case.
extern const StatusRules kPlaybackStatus;

struct StatusLine {
  StatusForm form = StatusForm::None;
  bool valid = false;      // a three-digit code was read (by the rules)
  int code = 0;            // the code; 0 when not valid
  std::size_t codeAt = 0;  // where the code (or what stands there) starts
  std::size_t codeEnd = 0; // the byte after the digits
  std::size_t lineEnd = 0; // the line's first CR, LF or NUL; the length when none
  bool complete = false;   // lineEnd < length
  std::string_view reason; // strict rules: the text after the code
};

// Reads the first line of text[0, length). Only `form` is meaningful for a
// prefix too short to tell; see StatusForm and `mayBeStatusLine`.
StatusLine scanStatusLine(const char* text, std::size_t length, const StatusRules& rules);

// The first bytes of text[0, length) (all of them, however few) agree with
// the start of a status line ("HTTP/", or "Status:" when the rules take it).
bool mayBeStatusLine(const char* text, std::size_t length, const StatusRules& rules);

// ---- Header fields --------------------------------------------------------------

struct Field {
  std::string_view name;
  std::string_view value; // spaces and tabs around it dropped
};

enum class FoldRule {
  Refuse, // a line that starts with a space or tab makes the block bad
  Join,   // it continues the value before it, joined by one space
};

struct FieldRules {
  FoldRule fold;
  bool bareLf;           // a lone LF ends a line as CR LF does
  bool spaceBeforeColon; // "Name : value" is taken (the spaces dropped)
  bool skipBadLines;     // a line that is not a field is passed over
  std::size_t maxLine;   // longest field line
  std::size_t maxBlock;  // longest header block, empty line included
};

// The client layer and the tool: bare LF taken, folds joined, 64 KiB.
extern const FieldRules kClientFields;
// PlaybackReaderOrvik's answer heads: lines ended by CR LF, "Name : value"
// taken, a line of at most two fields of 255 bytes (the reader refuses a
// longer name or value).
extern const FieldRules kPlaybackFields;
// Looking up fields in a head that was taken already: lines that are not
// fields are passed over.
extern const FieldRules kLookupFields;

enum class BlockResult {
  Complete,   // the empty line was read
  Incomplete, // more bytes are needed
  Bad,        // a line is not a field (see `error`)
  TooLong,    // a line or the block is over the bounds
};

// The fields of one header block, in the order they came (repeated fields
// kept). The views point into the parsed text (or, for joined folds, into
// the block's own storage): the text must outlive the lookups.
class HeaderBlock {
public:
  // Reads fields from text[0, length) up to and including the empty line.
  BlockResult parse(const char* text, std::size_t length, const FieldRules& rules);

  // Bytes up to and including the empty line (Complete only).
  std::size_t consumed() const { return m_consumed; }
  // For Bad: what is wrong, for a log line.
  const std::string& error() const { return m_error; }
  // For Bad: the line that is not a field (without its line end).
  std::string_view badLine() const { return m_badLine; }
  const std::vector<Field>& fields() const { return m_fields; }

  // The first field named `name` (whole name, any case); null when none.
  const Field* find(std::string_view name) const;
  // Every value of the fields named `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }

private:
  std::vector<Field> m_fields;
  std::deque<std::string> m_joined;
  std::size_t m_consumed = 0;
  std::string m_error;
  std::string_view m_badLine;
};

// Every value of header lines named `name` in a whole head text (status line
// first; the empty line may be missing), as found by HeaderBlock with the
// lookup rules.
std::vector<std::string> headValues(std::string_view head, std::string_view name);

// The lookup the live and playback readers make in a part or answer head,
// which their peers rely on: `name` is found anywhere in text[0, length),
// ignoring case, not only at a line start ("X-Time" is found as "Time");
// blanks (space, tab, CR, LF, VT, FF) may follow and then ':' must (else -2
// at once); after blanks the value runs to the next CR or LF. A match
// followed only by blanks is passed over. The offset of the CR or LF ending
// the value (> 0) with the value in `out`; -1 when the name is not found or
// the text ends before the line does; -2 as above or when the value starts
// with a byte of 0x80 or more. Never reads outside the text.
int findUnanchored(const char* text, std::size_t length, const char* name, std::string& out);

// findUnanchored() for a fixed set of names (at most 32), all looked up in
// one pass over a text: each field gets the result findUnanchored() gives
// for its name, and the value as a view into the text (empty unless the
// result is > 0). Make one per set of names (a static), then find() from
// any thread.
struct UnanchoredField {
  int result = -1;
  std::string_view value;
};
class UnanchoredNames {
public:
  UnanchoredNames(const char* const* names, std::size_t count);
  std::size_t size() const { return m_count; }
  void find(const char* text, std::size_t length, UnanchoredField* fields) const;

private:
  const char* m_names[32] = {};
  std::size_t m_lengths[32] = {};
  std::size_t m_count = 0;
  // The first letters (lower case) and, for each, the names starting with it.
  char m_letters[32] = {};
  std::uint32_t m_starting[32] = {};
  std::size_t m_letterCount = 0;
};

// The value of the first line of text[0, length) (lines end at CR or LF)
// that is the field `name`: the whole name at the line start, blanks, ':';
// blanks around the value dropped. Empty when no line is.
std::string fieldOnLine(const char* text, std::size_t length, std::string_view name);

// Offset after the empty line that ends the head that text[0, length) starts
// with (CR LF CR LF, or LF LF and the mixed forms); npos while there is none.
std::size_t headEnd(const char* text, std::size_t length);
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// ---- Content-Length ---------------------------------------------------------------

enum class LengthResult {
  Absent, // no Content-Length
  Ok,
  Bad,      // not a list of decimal numbers
  Conflict, // numbers that differ
  TooLarge, // over the limit (the value is the limit)
};

// The one Content-Length grammar: each value is 1*DIGIT, or a comma list of
// them (spaces and tabs around), and all of them must be equal. Values over
// `limit` give TooLarge with `value` = limit.
LengthResult contentLength(const std::vector<std::string_view>& values, std::uint64_t limit,
                           std::uint64_t* value);
LengthResult contentLength(std::string_view value, std::uint64_t limit, std::uint64_t* out);

// A Content-Length as the stream readers keep it: the grammar above, at most
// 2^31 - 1; false otherwise.
bool streamLength(std::string_view value, std::int64_t* out);

// ---- Transfer-Encoding ------------------------------------------------------------

// The last transfer coding named by the values is "chunked" (any case).
bool chunkedLast(const std::vector<std::string_view>& values);
// "chunked" is named among the codings at all.
bool namesChunked(const std::vector<std::string_view>& values);

// ---- Content-Type -----------------------------------------------------------------

struct MediaType {
  std::string type;                                            // lower case, "multipart"
  std::string subtype;                                         // lower case, "x-mixed-replace"
  std::vector<std::pair<std::string, std::string>> parameters; // names lower case, values unquoted
  bool valid = false;                                          // "type/subtype" was there

  bool is(std::string_view type, std::string_view subtype) const;
  bool isMultipart() const { return type == "multipart"; }
  // The value of parameter `name` (any case); empty when absent.
  std::string parameter(std::string_view name) const;
  std::string boundary() const { return parameter("boundary"); }
};

// What an answer to a recorder's request carries, by the words of its
// Content-Type as HttpClientReader and PlaybackReaderOrvik have always taken
// them: "Multipart" or "multipart" anywhere, else "xml" anywhere (exact
// case), else something else.
enum class AnswerKind { Multipart, Xml, Other };
AnswerKind answerKind(std::string_view contentType);

// "type/subtype; name=value; name=\"quoted \\\" value\"", spaces allowed
// around ';' and '='.
MediaType mediaType(std::string_view value);

} // namespace http_head
} // namespace Tavrin

#endif
