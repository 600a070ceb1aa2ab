/*
 * Reads the head of an HTTP message from raw bytes: status lines, header blocks, and single fields
 * found without parsing a whole block. scanStatusLine() splits a status line under a StatusRules
 * set, and HeaderBlock::parse() turns the lines after it into names and values, which find() and
 * values() then search by name without regard to case. The unanchored lookups, findUnanchored()
 * and UnanchoredNames::find(), share valueAt() and its result codes, and look for a name anywhere
 * in the text rather than only at line starts. Values can then be handed to the Content-Length,
 * Transfer-Encoding and Content-Type helpers, which report problems through their results.
 */
#include "readers/http_head.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Tavrin {
namespace http_head {

// ---- ASCII ----------------------------------------------------------------------

bool containsNoCase(std::string_view text, std::string_view needle) {
  // Each start offset is tried in turn, so the cost grows with the text size times the needle
  // size.
  if (needle.size() > text.size()) {
    return false;
  }
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (equalsNoCase(text.data() + i, needle.data(), needle.size())) {
      return true;
    }
  }
  return false;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = lowerAscii(c);
  }
  return out;
}

namespace {

bool isOws(char c) { return c == ' ' || c == '\t'; }
bool isBlank(char c) {
  // Unlike isOws(), this also takes line breaks, VT and FF, so scans that use it can run across
  // line ends.
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 9110 tchar.
bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  // The NUL test is needed because strchr() also finds the string's own terminator, which would
  // make a zero byte a token character.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

} // namespace

// Returns an offset from the start of text, not from `from`. It returns length when the byte is
// not in [from, length) or the range is empty, so callers test against length instead of a null
// pointer.
std::size_t findByte(const char* text, std::size_t from, std::size_t length, char byte) {
  if (from >= length) {
    return length;
  }
  const void* found = std::memchr(text + from, byte, length - from);
  return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - text)
                          : length;
}

// Returns the offset of the first CR or LF at or after from, or length when there is none. In each
// window the CR search stops at the LF found there, so the earlier of the two wins: "ab" followed
// by CR LF gives 2, and "ab" followed by LF CR gives 2 as well.
std::size_t lineEnd(const char* text, std::size_t from, std::size_t length) {
  // A window at a time, so that a line ended by one of the two is not
  // searched to the end of the text for the other.
  constexpr std::size_t kWindow = 64;
  for (std::size_t at = from; at < length; at += kWindow) {
    const std::size_t end = length - at > kWindow ? at + kWindow : length;
    const std::size_t lf = findByte(text, at, end, '\n');
    const std::size_t first = findByte(text, at, lf, '\r');
    if (first < end) {
      return first;
    }
  }
  return length;
}

// Strips only spaces and tabs from both ends, leaving CR, LF and other blanks. An input of only
// spaces gives an empty view.
std::string_view trimmedOws(std::string_view text) {
  std::size_t from = 0;
  std::size_t to = text.size();
  while (from < to && isOws(text[from])) {
    ++from;
  }
  while (to > from && isOws(text[to - 1])) {
    --to;
  }
  return text.substr(from, to - from);
}

// ---- Status line ----------------------------------------------------------------

const StatusRules kClientStatus = {false, false, true};
const StatusRules kHttpReaderStatus = {false, true, false};
const StatusRules kLiveStatus = {true, false, false};
const StatusRules kPlaybackStatus = {true, true, false};

namespace {

const char kHttp[] = "HTTP/";
const char kStatus[] = "Status:";

// Needs the whole prefix to be present. Compare agrees(), which accepts a text shorter than the
// prefix.
bool prefixed(const char* text, std::size_t length, const char* prefix, bool anyCase) {
  const std::size_t n = std::strlen(prefix);
  if (length < n) {
    return false;
  }
  return anyCase ? equalsNoCase(text, prefix, n) : std::memcmp(text, prefix, n) == 0;
}

// As far as both go.
bool agrees(const char* text, std::size_t length, const char* prefix, bool anyCase) {
  // With length 0 nothing is compared, so an empty text agrees with any prefix.
  const std::size_t n = std::min(length, std::strlen(prefix));
  return anyCase ? equalsNoCase(text, prefix, n) : std::memcmp(text, prefix, n) == 0;
}

} // namespace

// True while the bytes so far could still start a status line: "HT" agrees with "HTTP/" and "HX"
// does not. The "Status:" form counts only when the rules allow it.
bool mayBeStatusLine(const char* text, std::size_t length, const StatusRules& rules) {
  return agrees(text, length, kHttp, rules.anyCase) ||
         (rules.statusForm && agrees(text, length, kStatus, rules.anyCase));
}

// When neither prefix is present, the line is returned as StatusLine builds it by default, with
// valid not set here.
StatusLine scanStatusLine(const char* text, std::size_t length, const StatusRules& rules) {
  StatusLine line;
  std::size_t start = 0;
  if (prefixed(text, length, kHttp, rules.anyCase)) {
    line.form = StatusForm::Http;
    // Strict rules read on from just after the slash, so the version runs up to the first space.
    // Other rules take the first eight bytes as the version, whatever they hold.
    start = rules.strict ? std::strlen(kHttp) : 8; // past "HTTP/x.y"
  } else if (rules.statusForm && prefixed(text, length, kStatus, rules.anyCase)) {
    line.form = StatusForm::Status;
    start = std::strlen(kStatus);
  } else {
    return line;
  }
  // The line stops at the first CR or LF, or sooner at a NUL. complete says such a stop lies
  // inside length, so a line cut off by the end of the buffer has complete false.
  const std::size_t end = findByte(text, 0, lineEnd(text, 0, length), '\0');
  line.lineEnd = end;
  line.complete = end < length;
  const std::size_t limit = end;
  std::size_t i = std::min(start, limit);
  while (i < limit && text[i] != ' ') {
    ++i;
  }
  if (rules.strict) {
    // Strict rules step over the one space found above. If none was found, i passes limit and the
    // min() below brings it back.
    ++i; // one space
  } else {
    while (i < limit && isOws(text[i])) {
      ++i;
    }
  }
  line.codeAt = std::min(i, limit);
  std::size_t digits = line.codeAt;
  while (digits < limit && isDigit(text[digits])) {
    ++digits;
  }
  line.codeEnd = digits;
  // A code needs exactly three digits. Strict rules also need a space or the line end right after
  // them, while other rules accept anything there, so "200OK" is valid only when not strict.
  const bool three = digits - line.codeAt == 3;
  const bool ended = !rules.strict || digits == end || text[digits] == ' ';
  if (three && ended) {
    const char* p = text + line.codeAt;
    line.valid = true;
    line.code = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    if (rules.strict && digits < end) {
      // For a strict "HTTP/1.1 204 No Content" plus CR LF: the space after "1.1" is at 8, the
      // digits are 9 to 11, the space is at 12 and CR is at 23, so the reason is the 10 bytes from
      // 13. Lines read under other rules get no reason.
      line.reason = std::string_view(text + digits + 1, end - digits - 1);
    }
  }
  return line;
}

// ---- Header fields --------------------------------------------------------------

const FieldRules kClientFields = {FoldRule::Join, true, false, false, 65536, 65536};
const FieldRules kPlaybackFields = {FoldRule::Join, false, true, false, 2 * 255 + 2, 65536};
const FieldRules kLookupFields = {FoldRule::Join, true, true, true, 65536, 65536};

// Reads one line per LF from offset 0 until an empty line, first clearing every result of an
// earlier call. Complete sets m_consumed to the bytes through that empty line's LF. Incomplete
// means no such line came before length. TooLong and Bad set m_error, and Bad sets m_badLine where
// a single line is at fault.
BlockResult HeaderBlock::parse(const char* text, std::size_t length, const FieldRules& rules) {
  m_fields.clear();
  m_joined.clear();
  m_consumed = 0;
  m_error.clear();
  m_badLine = std::string_view();
  std::size_t at = 0;
  for (;;) {
    // (The line may be one byte over the bound: that is how it shows.)
    const std::size_t lf = findByte(text, at, std::min(length, at + rules.maxLine + 1), '\n');
    // The search covers at most maxLine + 1 bytes. With maxLine 4, "abcd" plus LF has its LF at 4
    // and passes, while "abcde" plus LF finds none and gives lf - at of 5, which is too long.
    // maxBlock is checked against the absolute offset of the LF.
    if (lf - at > rules.maxLine || lf > rules.maxBlock) {
      m_error = "a header line or the header block is too long";
      return BlockResult::TooLong;
    }
    if (lf == length) {
      return BlockResult::Incomplete;
    }
    std::size_t end = lf;
    // A CR just before the LF is dropped from the line. A bare LF is allowed only under bareLf.
    if (end > at && text[end - 1] == '\r') {
      --end;
    } else if (!rules.bareLf) {
      m_error = "a header line does not end with CR LF";
      return BlockResult::Bad;
    }
    const std::string_view line(text + at, end - at);
    at = lf + 1;
    if (line.empty()) {
      m_consumed = at;
      return BlockResult::Complete;
    }
    if (isOws(line[0])) {
      // Under skipBadLines, indented lines before the first field are dropped rather than refused.
      if (rules.skipBadLines && m_fields.empty()) {
        continue;
      }
      if (rules.fold == FoldRule::Refuse || m_fields.empty()) {
        m_error = "a header line starts with a space";
        m_badLine = line;
        return BlockResult::Bad;
      }
      // A continuation: the value goes on after one space.
      Field& last = m_fields.back();
      // For example, "A: x" followed by "  y " gives the value "x y". A continuation of only
      // spaces adds nothing, and an empty value gets no leading space.
      std::string joined(last.value);
      const std::string_view more = trimmedOws(line);
      if (!more.empty()) {
        joined += joined.empty() ? "" : " ";
        joined.append(more.data(), more.size());
      }
      m_joined.push_back(std::move(joined));
      last.value = m_joined.back();
      continue;
    }
    std::size_t colon = 0;
    // The name is the run of token characters. With spaceBeforeColon, spaces or tabs may stand
    // between the name and the colon, but they are not part of the name.
    while (colon < line.size() && isTokenChar(line[colon])) {
      ++colon;
    }
    std::size_t nameEnd = colon;
    if (rules.spaceBeforeColon) {
      while (colon < line.size() && isOws(line[colon])) {
        ++colon;
      }
    }
    // A line with no name, no colon, or some other character where the colon should be is not a
    // field. skipBadLines drops such a line and goes on.
    if (nameEnd == 0 || colon == line.size() || line[colon] != ':') {
      if (rules.skipBadLines) {
        continue;
      }
      m_error = "a header line is not a field";
      m_badLine = line;
      return BlockResult::Bad;
    }
    // Fields keep their order and their duplicates. The value is trimmed of spaces and tabs and
    // may be empty.
    m_fields.push_back({line.substr(0, nameEnd), trimmedOws(line.substr(colon + 1))});
  }
}

// Returns the first field whose name matches without regard to case, or nullptr. The pointer is
// into m_fields and holds only until the next parse().
const Field* HeaderBlock::find(std::string_view name) const {
  for (const Field& field : m_fields) {
    if (sameNoCase(field.name, name)) {
      return &field;
    }
  }
  return nullptr;
}

// Gives every matching value in the order the fields came, so repeated fields can be read
// together. The list is empty when the name is absent.
std::vector<std::string_view> HeaderBlock::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& field : m_fields) {
    if (sameNoCase(field.name, name)) {
      out.push_back(field.value);
    }
  }
  return out;
}

namespace {

// Kept apart from -1 and -2, which are handed to callers. This value only tells the loops to try
// the next start.
constexpr int kLookFurther = -3;

// The unanchored lookup of `name` (its first letter matched at `start`):
// kLookFurther when the name is not there or only blanks follow it, else the
// result findUnanchored() gives, with the value at text[*from, result).
int valueAt(const char* text, std::size_t length, std::size_t start, const char* name,
            std::size_t nameLength, std::size_t* from) {
  // Compares from the second byte, because the caller has already matched the first in either
  // case. The caller also makes sure the name fits before length.
  if (!equalsNoCase(text + start + 1, name + 1, nameLength - 1)) {
    return kLookFurther;
  }
  std::size_t i = start + nameLength;
  // Blanks here include CR and LF, so a name and its colon, or a colon and its value, may stand on
  // different lines.
  while (i < length && isBlank(text[i])) {
    ++i;
  }
  if (i >= length) {
    return kLookFurther;
  }
  // Anything but a colon after the name ends the lookup with -2 instead of searching on, so the
  // name "Length" in "Lengthy: 1" gives -2.
  if (text[i] != ':') {
    return -2;
  }
  ++i;
  while (i < length && isBlank(text[i])) {
    ++i;
  }
  if (i >= length) {
    return kLookFurther;
  }
  if (static_cast<unsigned char>(text[i]) >= 0x80) {
    return -2;
  }
  const std::size_t end = lineEnd(text, i, length);
  // The end is returned as an int, so an offset past 0x7FFFFFFF cannot be given. Because at least
  // a one-byte name and the colon come first, a returned end is always 2 or more, which is why
  // callers treat result > 0 as found.
  if (end >= length || end > 0x7FFFFFFF) {
    return -1; // the line goes on past the text, or no offset to give
  }
  *from = i;
  return static_cast<int>(end);
}

char upperAscii(char lower) {
  return (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 'a' + 'A') : lower;
}

} // namespace

// Returns the value's end offset and copies the value into out, or returns -1 or -2 and leaves out
// alone. For "Length: 12" plus CR LF (12 bytes) with the name "Length": the colon is at 6, the
// value starts at 8 and CR is at 10, so the result is 10 and out is "12".
int findUnanchored(const char* text, std::size_t length, const char* name, std::string& out) {
  if (text == nullptr || name == nullptr) {
    return -1;
  }
  const std::size_t nameLength = std::strlen(name);
  if (nameLength == 0 || nameLength > length) {
    return -1;
  }
  const std::size_t starts = length - nameLength;
  const char lower = lowerAscii(name[0]);
  const char upper = upperAscii(lower);
  // Only starts below length - nameLength are tried, so at least one byte follows the name. The
  // first start whose result is not kLookFurther decides the answer, even when that result is -2.
  for (std::size_t start = 0; start < starts; ++start) {
    if (text[start] != lower && text[start] != upper) {
      continue;
    }
    std::size_t from = 0;
    const int result = valueAt(text, length, start, name, nameLength, &from);
    if (result > 0) {
      out.assign(text + from, static_cast<std::size_t>(result) - from);
    }
    if (result != kLookFurther) {
      return result;
    }
  }
  return -1;
}

// Keeps at most 32 names, one bit each, grouped by lowered first letter. m_letters lists the
// distinct letters, and m_starting[letter] has bit k set for each name k that starts with that
// letter. Null or empty names still take a slot and count in m_count, but join no group.
UnanchoredNames::UnanchoredNames(const char* const* names, std::size_t count) {
  for (std::size_t k = 0; k < count && k < 32; ++k) {
    m_names[k] = names[k];
    m_lengths[k] = names[k] != nullptr ? std::strlen(names[k]) : 0;
    m_count = k + 1;
    if (m_lengths[k] == 0) {
      continue;
    }
    const char lower = lowerAscii(names[k][0]);
    std::size_t letter = 0;
    // Finds the letter's slot, or the next free one when the letter is new. For example,
    // "Content-Length" and "content-type" share one slot with both of their bits set.
    while (letter < m_letterCount && m_letters[letter] != lower) {
      ++letter;
    }
    m_letters[letter] = lower;
    m_starting[letter] |= 1u << k;
    m_letterCount = std::max(m_letterCount, letter + 1);
  }
}

// Each name is looked for at the places its first letter stands (in either
// case), which memchr() finds: the bytes between are not looked at one by
// one.
void UnanchoredNames::find(const char* text, std::size_t length, UnanchoredField* fields) const {
  // fields needs room for m_count entries, and each is reset first, so a name never found keeps
  // the UnanchoredField defaults. Only names that are non-empty and no longer than the text are
  // pending.
  std::uint32_t pending = 0;
  for (std::size_t k = 0; k < m_count; ++k) {
    fields[k] = UnanchoredField();
    if (text != nullptr && m_lengths[k] > 0 && m_lengths[k] <= length) {
      pending |= 1u << k;
    }
  }
  for (std::size_t letter = 0; letter < m_letterCount; ++letter) {
    std::uint32_t names = m_starting[letter] & pending;
    const char lower = m_letters[letter];
    const char upper = upperAscii(lower);
    // The next lowercase and uppercase occurrences are tracked separately and taken in text order,
    // so each place the letter stands is visited once for all of the group's pending names.
    const char* nextLower =
        names != 0 ? static_cast<const char*>(std::memchr(text, lower, length)) : nullptr;
    const char* nextUpper = names != 0 && upper != lower
                                ? static_cast<const char*>(std::memchr(text, upper, length))
                                : nullptr;
    while (names != 0 && (nextLower != nullptr || nextUpper != nullptr)) {
      const bool isLower = nextUpper == nullptr || (nextLower != nullptr && nextLower < nextUpper);
      const char* at = isLower ? nextLower : nextUpper;
      const std::size_t start = static_cast<std::size_t>(at - text);
      // Walks the set bits lowest first; here &= here - 1 clears the lowest bit on each turn.
      for (std::uint32_t here = names; here != 0; here &= here - 1) {
        const int k = __builtin_ctz(here);
        if (start >= length - m_lengths[k]) {
          continue; // as findUnanchored(): no start this close to the end
        }
        std::size_t from = 0;
        const int result = valueAt(text, length, start, m_names[k], m_lengths[k], &from);
        // Any result other than kLookFurther settles the name, including -1 and -2. Clearing its
        // bit makes later occurrences skip it, and the group stops once no bits are left.
        if (result != kLookFurther) {
          fields[k].result = result;
          if (result > 0) {
            fields[k].value =
                std::string_view(text + from, static_cast<std::size_t>(result) - from);
          }
          names &= ~(1u << k);
        }
      }
      const std::size_t rest = length - start - 1;
      const void* next = std::memchr(at + 1, isLower ? lower : upper, rest);
      (isLower ? nextLower : nextUpper) = static_cast<const char*>(next);
    }
  }
}

// Unlike the unanchored lookups, the name must start a line, in either case, followed by optional
// spaces or tabs and a colon. The value is trimmed of all blanks and copied. The first such line
// wins, and an empty string means either no such line or an empty value.
std::string fieldOnLine(const char* text, std::size_t length, std::string_view name) {
  const std::size_t n = name.size();
  std::size_t at = 0;
  while (at < length) {
    const std::size_t end = lineEnd(text, at, length);
    // end - at > n needs at least one byte after the name on the line.
    if (end - at > n && equalsNoCase(text + at, name.data(), n)) {
      std::size_t from = at + n;
      while (from < end && (text[from] == ' ' || text[from] == '\t')) {
        ++from;
      }
      if (from < end && text[from] == ':') {
        ++from;
        std::size_t to = end;
        while (from < to && isBlank(text[from])) {
          ++from;
        }
        while (to > from && isBlank(text[to - 1])) {
          --to;
        }
        return std::string(text + from, to - from);
      }
    }
    // After CR LF this lands on the LF, which then reads as an empty line and is stepped over on
    // the next turn.
    at = end + 1;
  }
  return std::string();
}

// Returns the offset just past the empty line that ends a head, or npos when the text has none.
// For "A", CR LF, CR LF, "body", the result is 5. Only lines that follow an LF are tested, so a
// text that starts with an empty line does not count.
std::size_t headEnd(const char* text, std::size_t length) {
  std::size_t at = 0;
  while (at < length) {
    const char* lf = static_cast<const char*>(std::memchr(text + at, '\n', length - at));
    if (lf == nullptr) {
      return npos;
    }
    const std::size_t next = static_cast<std::size_t>(lf - text) + 1;
    // The line after this one is empty: LF, or CR LF.
    if (next < length && text[next] == '\n') {
      return next + 1;
    }
    if (next + 1 < length && text[next] == '\r' && text[next + 1] == '\n') {
      return next + 2;
    }
    at = next;
  }
  return npos;
}

// Skips the first line and parses the rest under kLookupFields. Each value of name is copied into
// a string, because the parsed views point into the local block or its padded copy. A head with no
// LF at all gives nothing.
std::vector<std::string> headValues(std::string_view head, std::string_view name) {
  std::vector<std::string> out;
  const char* lf = static_cast<const char*>(std::memchr(head.data(), '\n', head.size()));
  if (lf == nullptr) {
    return out;
  }
  const std::string_view block = head.substr(static_cast<std::size_t>(lf - head.data()) + 1);
  HeaderBlock fields;
  BlockResult result = fields.parse(block.data(), block.size(), kLookupFields);
  std::string ended;
  // An empty line is added only when the whole head lacks one. A block that is still Incomplete
  // after that, or that fails in any other way, gives an empty list.
  if (result == BlockResult::Incomplete && headEnd(head.data(), head.size()) == npos) {
    // A head handed on without its empty line still has fields to look at.
    ended.assign(block.data(), block.size());
    ended += "\r\n";
    result = fields.parse(ended.data(), ended.size(), kLookupFields);
  }
  if (result == BlockResult::Complete) {
    for (std::string_view value : fields.values(name)) {
      out.emplace_back(value);
    }
  }
  return out;
}

// ---- Content-Length ---------------------------------------------------------------

namespace {

// The numbers of one Content-Length value, checked against those before
// (`have`: a number was read; `first`: it, `tooLarge`: it was over the limit).
LengthResult addLengths(std::string_view text, std::uint64_t limit, bool& have, bool& tooLarge,
                        std::uint64_t& first) {
  // Reads a comma-separated list of numbers, each with optional spaces or tabs around it. An empty
  // item, a trailing comma or any other byte gives Bad.
  std::size_t at = 0;
  for (;;) {
    while (at < text.size() && isOws(text[at])) {
      ++at;
    }
    if (at == text.size() || !isDigit(text[at])) {
      return LengthResult::Bad;
    }
    std::uint64_t number = 0;
    bool over = false;
    for (; at < text.size() && isDigit(text[at]); ++at) {
      const unsigned digit = static_cast<unsigned>(text[at] - '0');
      // Stops adding digits once number * 10 + digit would pass limit, but reads the rest. With
      // limit 1000, "1000" fits, while "1001" is over at the last digit because 100 equals limit /
      // 10 and 1 > 0.
      if (number >= limit / 10 && (number > limit / 10 || digit > limit % 10)) {
        over = true; // the digits left are read past
      } else if (!over) {
        number = number * 10 + digit;
      }
    }
    while (at < text.size() && isOws(text[at])) {
      ++at;
    }
    if (over) {
      // Every too-large number is held as limit. So with limit 1000, the two different values in
      // "2000, 3000" agree and give no conflict.
      number = limit;
    }
    // Each number must match the first one read, across items and, through the shared references,
    // across calls: "5, 5" is Ok and "5, 6" is Conflict.
    if (have && (number != first || over != tooLarge)) {
      return LengthResult::Conflict;
    }
    have = true;
    first = number;
    tooLarge = over;
    if (at == text.size()) {
      return LengthResult::Ok;
    }
    if (text[at] != ',') {
      return LengthResult::Bad;
    }
    ++at;
  }
}

} // namespace

// On Ok, *out gets the number; on TooLarge, *out gets limit; on Bad or Conflict, *out is left
// alone.
LengthResult contentLength(std::string_view value, std::uint64_t limit, std::uint64_t* out) {
  bool have = false;
  bool tooLarge = false;
  std::uint64_t first = 0;
  const LengthResult result = addLengths(value, limit, have, tooLarge, first);
  if (result != LengthResult::Ok) {
    return result;
  }
  *out = first;
  return tooLarge ? LengthResult::TooLarge : LengthResult::Ok;
}

// Runs the same check over each field's value in turn, so repeated fields must also agree. No
// fields at all gives Absent and leaves *value alone.
LengthResult contentLength(const std::vector<std::string_view>& values, std::uint64_t limit,
                           std::uint64_t* value) {
  if (values.empty()) {
    return LengthResult::Absent;
  }
  bool have = false;
  bool tooLarge = false;
  std::uint64_t first = 0;
  for (std::string_view text : values) {
    const LengthResult result = addLengths(text, limit, have, tooLarge, first);
    if (result != LengthResult::Ok) {
      return result;
    }
  }
  *value = first;
  return tooLarge ? LengthResult::TooLarge : LengthResult::Ok;
}

// Accepts only numbers up to 0x7FFFFFFF, so the result also fits a 32-bit int. A list of equal
// numbers is taken as one.
bool streamLength(std::string_view value, std::int64_t* out) {
  bool have = false;
  bool tooLarge = false;
  std::uint64_t number = 0;
  if (addLengths(value, 0x7FFFFFFF, have, tooLarge, number) != LengthResult::Ok || tooLarge) {
    return false;
  }
  *out = static_cast<std::int64_t>(number);
  return true;
}

// ---- Transfer-Encoding ------------------------------------------------------------

namespace {

// The codings named by the values, in order (parameters dropped).
std::vector<std::string_view> codings(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> out;
  for (std::string_view value : values) {
    std::size_t at = 0;
    // The <= lets the item after the last comma be read too. An empty value yields one empty item,
    // which is dropped.
    while (at <= value.size()) {
      std::size_t comma = value.find(',', at);
      if (comma == std::string_view::npos) {
        comma = value.size();
      }
      std::string_view coding = value.substr(at, comma - at);
      const std::size_t semicolon = coding.find(';');
      if (semicolon != std::string_view::npos) {
        coding = coding.substr(0, semicolon);
      }
      coding = trimmedOws(coding);
      if (!coding.empty()) {
        out.push_back(coding);
      }
      at = comma + 1;
    }
  }
  return out;
}

} // namespace

// True when the last coding over all values, in field order, is chunked in any case; "chunked,
// gzip" gives false.
bool chunkedLast(const std::vector<std::string_view>& values) {
  const std::vector<std::string_view> all = codings(values);
  return !all.empty() && sameNoCase(all.back(), "chunked");
}

// True when chunked appears anywhere, so "chunked, gzip" gives true here while chunkedLast() gives
// false.
bool namesChunked(const std::vector<std::string_view>& values) {
  for (std::string_view coding : codings(values)) {
    if (sameNoCase(coding, "chunked")) {
      return true;
    }
  }
  return false;
}

// ---- Content-Type -----------------------------------------------------------------

bool MediaType::is(std::string_view wantType, std::string_view wantSubtype) const {
  // type and subtype are stored lowered, so wantType and wantSubtype must be lowercase to match.
  return valid && type == wantType && subtype == wantSubtype;
}

// Returns the first parameter with that name in any case. An empty string means either absent or
// empty.
std::string MediaType::parameter(std::string_view name) const {
  for (const auto& parameter : parameters) {
    if (sameNoCase(parameter.first, name)) {
      return parameter.second;
    }
  }
  return std::string();
}

// Plain substring tests on the whole value: only the two casings of "multipart" shown count, and
// "xml" counts only in lowercase. Multipart is tested first, so "multipart/related;
// type=application/xml" gives Multipart.
AnswerKind answerKind(std::string_view contentType) {
  if (contentType.find("Multipart") != std::string_view::npos ||
      contentType.find("multipart") != std::string_view::npos) {
    return AnswerKind::Multipart;
  }
  return contentType.find("xml") != std::string_view::npos ? AnswerKind::Xml : AnswerKind::Other;
}

// The type and subtype come from the text before the first ';' and need a '/' with something on
// both sides; both are trimmed and lowered. Parameters are read even when that part is not valid.
MediaType mediaType(std::string_view value) {
  MediaType media;
  const std::size_t semicolon = value.find(';');
  const std::string_view essence = trimmedOws(value.substr(0, semicolon));
  const std::size_t slash = essence.find('/');
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < essence.size()) {
    media.type = lowered(trimmedOws(essence.substr(0, slash)));
    media.subtype = lowered(trimmedOws(essence.substr(slash + 1)));
    media.valid = !media.type.empty() && !media.subtype.empty();
  }
  std::size_t at = semicolon == std::string_view::npos ? value.size() : semicolon + 1;
  while (at < value.size()) {
    while (at < value.size() && (isOws(value[at]) || value[at] == ';')) {
      ++at;
    }
    std::size_t nameEnd = at;
    while (nameEnd < value.size() && value[nameEnd] != '=' && value[nameEnd] != ';') {
      ++nameEnd;
    }
    const std::string name = lowered(trimmedOws(value.substr(at, nameEnd - at)));
    at = nameEnd;
    if (at >= value.size() || value[at] != '=') {
      continue; // a name without value: skipped
    }
    ++at;
    while (at < value.size() && isOws(value[at])) {
      ++at;
    }
    std::string parameterValue;
    // Quoted values drop the quotes and keep the byte after each backslash, and whatever follows
    // the closing quote up to ';' is ignored. For text/html; Charset="a\"b"; x the result has
    // charset set to a"b and no entry for x.
    if (at < value.size() && value[at] == '"') {
      ++at;
      while (at < value.size() && value[at] != '"') {
        if (value[at] == '\\' && at + 1 < value.size()) {
          ++at;
        }
        parameterValue += value[at++];
      }
      // If the quote never closes, at goes one past the end, and the loop conditions still stop
      // there.
      ++at; // the closing quote
      while (at < value.size() && value[at] != ';') {
        ++at;
      }
    } else {
      std::size_t end = at;
      while (end < value.size() && value[end] != ';') {
        ++end;
      }
      parameterValue = std::string(trimmedOws(value.substr(at, end - at)));
      at = end;
    }
    // A parameter with an empty name, as in "=v", is dropped. Repeated names are all kept, in
    // order.
    if (!name.empty()) {
      media.parameters.emplace_back(name, std::move(parameterValue));
    }
  }
  return media;
}

} // namespace http_head
} // namespace Tavrin
