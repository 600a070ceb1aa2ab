// The head parser on its own: status lines by each rule set, header blocks,
// Content-Length, Transfer-Encoding and Content-Type, as tables of cases.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "readers/http_head.h"

namespace hh = Tavrin::http_head;

namespace {

struct StatusCase {
  const char* text;
  const hh::StatusRules* rules;
  hh::StatusForm form;
  bool valid;
  int code;
  bool complete;
};

TEST(HttpHead, StatusLines) {
  using F = hh::StatusForm;
  const StatusCase cases[] = {
      {"HTTP/1.1 200 OK\r\n", &hh::kClientStatus, F::Http, true, 200, true},
      {"HTTP/1.0 404 Not Found\r\n", &hh::kClientStatus, F::Http, true, 404, true},
      {"HTTP/1.1 200\r\n", &hh::kClientStatus, F::Http, true, 200, true},
      {"HTTP/1.1 2000 OK\r\n", &hh::kClientStatus, F::Http, false, 0, true},
      {"HTTP/1.1 2x0 OK\r\n", &hh::kClientStatus, F::Http, false, 0, true},
      {"HTTP/1.1 20\r\n", &hh::kClientStatus, F::Http, false, 0, true},
      {"http/1.1 200 OK\r\n", &hh::kClientStatus, F::None, false, 0, false},
      {"Status: 200\r\n", &hh::kClientStatus, F::None, false, 0, false},
      {"HTTP/1.1 200 OK", &hh::kClientStatus, F::Http, true, 200, false},
      // The readers: the code after the version, blanks before it.
      {"HTTP/1.1  \t301 Moved\r\n", &hh::kHttpReaderStatus, F::Http, true, 301, true},
      {"Status: 200\r\n", &hh::kHttpReaderStatus, F::Status, true, 200, true},
      {"status: 200\r\n", &hh::kHttpReaderStatus, F::None, false, 0, false},
      {"status: 200\r\n", &hh::kPlaybackStatus, F::Status, true, 200, true},
      {"Status: 200\r\n", &hh::kLiveStatus, F::None, false, 0, false},
      {"http/1.0 503 Busy\n", &hh::kLiveStatus, F::Http, true, 503, true},
      {"HTTP/1.1 20 OK\r\n", &hh::kLiveStatus, F::Http, false, 0, true},
      {"HTTP/1.1\r\nX: 200\r\n", &hh::kLiveStatus, F::Http, false, 0, true},
  };
  for (const StatusCase& c : cases) {
    const hh::StatusLine line = hh::scanStatusLine(c.text, std::strlen(c.text), *c.rules);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(line.form, c.form);
    EXPECT_EQ(line.valid, c.valid);
    EXPECT_EQ(line.code, c.code);
    // Rows whose form is None are not compared on `complete`, so the table's `complete` value in
    // those rows is never checked.
    if (c.form != F::None) {
      EXPECT_EQ(line.complete, c.complete);
    }
  }
}

// `reason` is the text after the code without the line end. `lineEnd` is the index of the CR: the
// text is 27 bytes, with the CR at 25, which is sizeof text minus 3.
TEST(HttpHead, StatusLineReasonAndPrefixes) {
  const char text[] = "HTTP/1.1 401 Unauthorized\r\n";
  const hh::StatusLine line = hh::scanStatusLine(text, sizeof text - 1, hh::kClientStatus);
  EXPECT_EQ(line.reason, "Unauthorized");
  EXPECT_EQ(line.lineEnd, sizeof text - 3);

  // A NUL ends the line as a line end does (no status line holds one).
  const char nul[] = "HTTP/1.1 200 OK\0\r\n";
  // The length passed (18) includes the NUL and the CRLF after it. "HTTP/1.1 200 OK" is 15 bytes,
  // so the NUL at index 15 is where the line is taken to end.
  const hh::StatusLine cut = hh::scanStatusLine(nul, sizeof nul - 1, hh::kHttpReaderStatus);
  EXPECT_TRUE(cut.complete);
  EXPECT_EQ(cut.lineEnd, 15u);

  // mayBeStatusLine tells whether the bytes so far could still grow into a status line under the
  // rules. Empty text and "HT" could. "<html>" cannot. "Stat" passes only where the Status form is
  // allowed, and kLiveStatus also takes a lowercase "htt".
  EXPECT_TRUE(hh::mayBeStatusLine("HT", 2, hh::kClientStatus));
  EXPECT_TRUE(hh::mayBeStatusLine("", 0, hh::kClientStatus));
  EXPECT_FALSE(hh::mayBeStatusLine("<html>", 6, hh::kClientStatus));
  EXPECT_FALSE(hh::mayBeStatusLine("Stat", 4, hh::kClientStatus));
  EXPECT_TRUE(hh::mayBeStatusLine("Stat", 4, hh::kHttpReaderStatus));
  EXPECT_TRUE(hh::mayBeStatusLine("htt", 3, hh::kLiveStatus));
}

// One row: the header text, the result parse should give, and how many fields the block then
// holds.
struct BlockCase {
  const char* text;
  hh::BlockResult result;
  std::size_t fields;
};

// The field count covers only finished lines. "A: 1\r\nB: 2" with no line end after B counts 1. A
// leading line that begins with a blank has no field to fold into and is Bad. After a field, the
// same line folds and the count stays 1.
TEST(HttpHead, HeaderBlocks) {
  using R = hh::BlockResult;
  const BlockCase cases[] = {
      {"A: 1\r\nB: 2\r\n\r\nbody", R::Complete, 2},
      {"A: 1\nB: 2\n\nbody", R::Complete, 2},
      {"\r\n", R::Complete, 0},
      {"A: 1\r\nB: 2\r\n", R::Incomplete, 2},
      {"A: 1\r\nB: 2", R::Incomplete, 1},
      {"A 1\r\n\r\n", R::Bad, 0},
      {": 1\r\n\r\n", R::Bad, 0},
      {"A(b): 1\r\n\r\n", R::Bad, 0},
      {" folded\r\n\r\n", R::Bad, 0},
      {"A: 1\r\n folded\r\n\r\n", R::Complete, 1},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.text);
    hh::HeaderBlock block;
    // A new block is made for each row, so fields from an earlier row cannot add to the count.
    EXPECT_EQ(block.parse(c.text, std::strlen(c.text), hh::kClientFields), c.result);
    EXPECT_EQ(block.fields().size(), c.fields);
  }
}

// Names match whole and regardless of case: "Content-Type" does not find "X-Content-Type-Options",
// and a part such as "Type" finds nothing. Values lose the blanks and tabs around them, and
// values() keeps repeated fields in order.
TEST(HttpHead, FieldsAreMatchedWholeAndInOrder) {
  const std::string text = "X-Content-Type-Options: nosniff\r\n"
                           "content-TYPE:  image/jpeg \t\r\n"
                           "WWW-Authenticate: Digest realm=\"a\"\r\n"
                           "www-authenticate: Basic realm=\"b\"\r\n"
                           "Location: /other\r\n"
                           "\r\n";
  hh::HeaderBlock block;
  ASSERT_EQ(block.parse(text.data(), text.size(), hh::kClientFields), hh::BlockResult::Complete);
  // consumed() runs through the empty line that ends the block, which here is the whole text.
  EXPECT_EQ(block.consumed(), text.size());
  ASSERT_NE(block.find("Content-Type"), nullptr);
  EXPECT_EQ(block.find("Content-Type")->value, "image/jpeg");
  EXPECT_EQ(block.find("Content-Type-Options"), nullptr);
  EXPECT_EQ(block.find("Type"), nullptr);
  const auto challenges = block.values("WWW-Authenticate");
  ASSERT_EQ(challenges.size(), 2u);
  EXPECT_EQ(challenges[0], "Digest realm=\"a\"");
  EXPECT_EQ(challenges[1], "Basic realm=\"b\"");
  EXPECT_EQ(block.find("location")->value, "/other");
}

TEST(HttpHead, FoldsSpacesAndBounds) {
  const std::string folded = "A: one\r\n  two\r\n\tthree\r\nB: x\r\n\r\n";
  hh::HeaderBlock block;
  ASSERT_EQ(block.parse(folded.data(), folded.size(), hh::kClientFields),
            hh::BlockResult::Complete);
  // Each continuation line is joined to the value with one space and loses its own leading blanks:
  // "one", "  two" and "\tthree" give "one two three".
  EXPECT_EQ(block.find("A")->value, "one two three");
  EXPECT_EQ(block.find("B")->value, "x");

  // The same block object is reused; each parse call judges the text only by the rules passed to
  // it.
  hh::FieldRules refuse = hh::kClientFields;
  refuse.fold = hh::FoldRule::Refuse;
  EXPECT_EQ(block.parse(folded.data(), folded.size(), refuse), hh::BlockResult::Bad);

  // A blank before the colon is Bad under kClientFields but accepted by kPlaybackFields, which
  // still yields the name "Content-Length".
  const std::string spaced = "Content-Length : 5\r\n\r\n";
  EXPECT_EQ(block.parse(spaced.data(), spaced.size(), hh::kClientFields), hh::BlockResult::Bad);
  ASSERT_EQ(block.parse(spaced.data(), spaced.size(), hh::kPlaybackFields),
            hh::BlockResult::Complete);
  EXPECT_EQ(block.find("Content-Length")->value, "5");

  hh::FieldRules crlfOnly = hh::kClientFields;
  crlfOnly.bareLf = false;
  // With bareLf off, LF-only line ends make the block Bad.
  EXPECT_EQ(block.parse("A: 1\n\n", 6, crlfOnly), hh::BlockResult::Bad);

  hh::FieldRules small = hh::kClientFields;
  small.maxLine = 8;
  small.maxBlock = 20;
  // "A: 12345678" is 11 bytes, over maxLine 8. Each line of `many` is 4 bytes, but with its line
  // end the block comes to 26 bytes, over maxBlock 20.
  EXPECT_EQ(block.parse("A: 12345678\r\n\r\n", 15, small), hh::BlockResult::TooLong);
  const std::string many = "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n";
  EXPECT_EQ(block.parse(many.data(), many.size(), small), hh::BlockResult::TooLong);
  // Without a line end the bound still holds: no endless wait.
  const std::string endless(100, 'a');
  EXPECT_EQ(block.parse(endless.data(), endless.size(), small), hh::BlockResult::TooLong);
}

TEST(HttpHead, HeadEndAndValues) {
  // headEnd gives the index just past the blank line. The 19-byte head ends at 19 and leaves the
  // "x", LF-only ends at 17, and with no blank line the result is npos.
  EXPECT_EQ(hh::headEnd("HTTP/1.1 200 OK\r\n\r\nx", 20), 19u);
  EXPECT_EQ(hh::headEnd("HTTP/1.1 200 OK\n\nx", 18), 17u);
  EXPECT_EQ(hh::headEnd("HTTP/1.1 200 OK\r\nA: 1\r\n", 23), hh::npos);
  // headValues works on raw head text, status line included. It matches the name whole and
  // regardless of case, so "X-WWW-Authenticate" is skipped.
  const auto values = hh::headValues("HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=x\r\n"
                                     "X-WWW-Authenticate: no\r\nWWW-Authenticate: Digest a=b\r\n",
                                     "www-authenticate");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], "Basic realm=x");
  EXPECT_EQ(values[1], "Digest a=b");
}

struct LengthCase {
  std::vector<std::string_view> values;
  hh::LengthResult result;
  std::uint64_t value;
};

// All values, and all comma-separated members within a value, must agree. Only plain digits are
// taken: no sign, no hex, no inner blanks, no trailing comma. An oversized value that disagrees
// with another still gives Conflict.
TEST(HttpHead, ContentLength) {
  using R = hh::LengthResult;
  // With this limit, "2147483647" is Ok and one more is TooLarge. For TooLarge the value out is
  // set to the limit.
  const std::uint64_t limit = 0x7FFFFFFF;
  const LengthCase cases[] = {
      {{}, R::Absent, 0},
      {{"0"}, R::Ok, 0},
      {{" 1234 "}, R::Ok, 1234},
      {{"5", "5"}, R::Ok, 5},
      {{"5, 5 ,5"}, R::Ok, 5},
      {{"5", "6"}, R::Conflict, 0},
      {{"5,6"}, R::Conflict, 0},
      {{""}, R::Bad, 0},
      {{"+5"}, R::Bad, 0},
      {{"-1"}, R::Bad, 0},
      {{"5a"}, R::Bad, 0},
      {{"5 5"}, R::Bad, 0},
      {{"5,"}, R::Bad, 0},
      {{"0x10"}, R::Bad, 0},
      {{"2147483647"}, R::Ok, limit},
      {{"2147483648"}, R::TooLarge, limit},
      {{"99999999999999999999999999"}, R::TooLarge, limit},
      {{"99999999999999999999999999", "5"}, R::Conflict, 0},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.values.empty() ? std::string("(none)") : std::string(c.values[0]));
    std::uint64_t value = 0;
    EXPECT_EQ(hh::contentLength(c.values, limit, &value), c.result);
    // The value out is compared only for Ok and TooLarge; rows with other results do not check it.
    if (c.result == R::Ok || c.result == R::TooLarge) {
      EXPECT_EQ(value, c.value);
    }
  }
  std::uint64_t value = 0;
  // With the limit at UINT64_MAX, the largest 64-bit number is accepted. One more no longer fits
  // in 64 bits and must come back TooLarge.
  EXPECT_EQ(hh::contentLength("18446744073709551615", UINT64_MAX, &value), R::Ok);
  EXPECT_EQ(value, UINT64_MAX);
  EXPECT_EQ(hh::contentLength("18446744073709551616", UINT64_MAX, &value), R::TooLarge);
}

// chunkedLast asks whether the last coding, across fields and comma lists, is chunked. It ignores
// case and surrounding blanks and matches only whole tokens, so "xchunked" fails. namesChunked
// only asks whether chunked appears anywhere.
TEST(HttpHead, TransferEncoding) {
  EXPECT_TRUE(hh::chunkedLast({"chunked"}));
  EXPECT_TRUE(hh::chunkedLast({"gzip, Chunked"}));
  EXPECT_TRUE(hh::chunkedLast({"gzip", " chunked "}));
  EXPECT_FALSE(hh::chunkedLast({"chunked, gzip"}));
  EXPECT_FALSE(hh::chunkedLast({"xchunked"}));
  EXPECT_FALSE(hh::chunkedLast({}));
  EXPECT_TRUE(hh::namesChunked({"chunked, gzip"}));
  EXPECT_FALSE(hh::namesChunked({"identity"}));
}

struct MediaCase {
  const char* value;
  const char* type;
  const char* subtype;
  const char* boundary;
};

// Type and subtype come back lowercased. The boundary parameter is found in any position, with
// blanks around "=" and ";" and with its name in any case. A quoted value is unquoted with
// backslash escapes. "xboundary" is not taken as boundary, and text with no slash gives empty
// parts.
TEST(HttpHead, ContentType) {
  const MediaCase cases[] = {
      {"multipart/x-mixed-replace;boundary=myboundary", "multipart", "x-mixed-replace",
       "myboundary"},
      {"Multipart/X-Mixed-Replace; Boundary=\"a b;c\"", "multipart", "x-mixed-replace", "a b;c"},
      {"multipart/mixed ; boundary = frame ; charset=x", "multipart", "mixed", "frame"},
      {"multipart/mixed; boundary=\"q\\\"uote\"", "multipart", "mixed", "q\"uote"},
      {"multipart/mixed; charset=x; boundary=--b--", "multipart", "mixed", "--b--"},
      {"image/jpeg", "image", "jpeg", ""},
      {"text/xml; xboundary=no", "text", "xml", ""},
      {"garbage", "", "", ""},
  };
  for (const MediaCase& c : cases) {
    SCOPED_TRACE(c.value);
    const hh::MediaType media = hh::mediaType(c.value);
    EXPECT_EQ(media.type, c.type);
    EXPECT_EQ(media.subtype, c.subtype);
    EXPECT_EQ(media.boundary(), c.boundary);
  }
  EXPECT_TRUE(hh::mediaType("IMAGE/JPEG").is("image", "jpeg"));
  EXPECT_TRUE(hh::mediaType("multipart/mixed").isMultipart());
}

TEST(HttpHead, AsciiHelpers) {
  // sameNoCase compares whole strings, containsNoCase needs the whole needle inside, and
  // trimmedOws strips blanks and tabs only at the two ends.
  EXPECT_TRUE(hh::sameNoCase("Content-Type", "content-type"));
  EXPECT_FALSE(hh::sameNoCase("Content-Types", "content-type"));
  EXPECT_TRUE(hh::startsNoCase("multipart/mixed", "MULTIPART/"));
  EXPECT_TRUE(hh::containsNoCase("gzip, CHUNKED", "chunked"));
  EXPECT_FALSE(hh::containsNoCase("chunk", "chunked"));
  EXPECT_EQ(hh::trimmedOws(" \t a b \t"), "a b");
}

// The first CR or LF from `from` on, wherever it falls against the search
// windows (64 bytes), and whichever of the two comes first.
TEST(HttpHead, LineEnds) {
  struct Case {
    std::size_t cr; // where a CR stands (npos: none)
    std::size_t lf; // where a LF stands (npos: none)
    std::size_t from;
    std::size_t expected;
  };
  const std::size_t none = hh::npos;
  const std::size_t length = 200;
  // {130, 150} finds the CR at 130, in the third window. {10, 150, 11} starts past the CR and
  // finds the LF at 150. When both ends lie before `from`, or `from` equals the length, the result
  // is the end bound, 200.
  const Case cases[] = {
      {none, none, 0, length}, {10, 11, 0, 10},    {11, 10, 0, 10},      {63, none, 0, 63},
      {64, none, 0, 64},       {none, 64, 0, 64},  {130, 150, 0, 130},   {150, 130, 0, 130},
      {199, none, 0, 199},     {10, 150, 11, 150}, {10, 11, 12, length}, {5, 6, length, length},
  };
  for (const Case& c : cases) {
    // Each row starts from 200 'x' bytes and places at most one CR and one LF.
    std::string text(length, 'x');
    if (c.cr != none) {
      text[c.cr] = '\r';
    }
    if (c.lf != none) {
      text[c.lf] = '\n';
    }
    EXPECT_EQ(hh::lineEnd(text.data(), c.from, text.size()), c.expected)
        << "CR at " << c.cr << ", LF at " << c.lf << ", from " << c.from;
  }
  EXPECT_EQ(hh::findByte("abc", 0, 3, 'c'), 2u);
  // Not found is reported as the end bound itself: on "abc" with bound 2, the 'c' at index 2 is
  // outside and 2 comes back.
  EXPECT_EQ(hh::findByte("abc", 0, 2, 'c'), 2u); // not within the bound
}

} // namespace
