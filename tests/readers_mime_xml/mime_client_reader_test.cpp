// MimeClientReader driven directly: a multipart body handed over whole, one
// byte at a time and at seeded random split points must give the same
// events; malformed data, children, control messages and the log line.
#include "readers/reader_access.h"
#include "tavrin/readers/mime_client_reader.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "reader_harness.h"
#include "support/log_capture.h"
#include "tavrin/readers/xml_reader.h"

namespace {

using Tavrin::readers::ReaderAccess;

using mx_test::GuardedBuffer;
using mx_test::RecordingFrameReader;
using mx_test::RecordingProtocol;
using Tavrin::MimeClientReader;
using Tavrin::StreamReader;
using Tavrin::XmlReader;
using tavrin_test::LogCapture;

using namespace std::string_literals;

// Event these tests expect when the reader reports malformed multipart data. A case that expects
// only this event gets nothing from the children first, while part_after_error_ignored shows that
// events raised before the error stay recorded.
const char* const BAD = "mime:0";

// A multipart case: the body the HTTP parent hands over (its length is the
// Content-Length), whether the reader has a frame child and an XML child,
// and every event it must cause, in order.
struct MimeCase {
  const char* name;
  std::string body;
  std::vector<std::string> expected;
  // When false, MimeRun composes no frame child. In no_frame_child_skips_media the image part is
  // then passed over by its Content-Length of 19, which is exactly the 19 bytes "Content-Type:
  // text/", so that header-like text inside the payload must not be read as headers.
  bool frameChild = true;
  bool xmlChild = true;
  // Bytes that ever arrive (the rest of the body never does).
  std::size_t received = std::string::npos;
};

// Every case that uses this body declares Content-Length 9, far less than its real size, yet the
// XML child still receives the whole document. xml_part_without_delimiter shows that such a part
// is only handed over once a delimiter follows it.
const std::string XML_ITEM_BODY =
    "<?xml version=\"1.0\"?>\r\n<exportResponse><transactionList><item>"
    "<startTime>100</startTime><endTime>160</endTime><content>QUJD</content>"
    "</item></transactionList></exportResponse>";

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const MimeCase& c, std::ostream* out) { *out << c.name; }

// Each case is run whole, byte by byte and at random splits, so every expected list must come out
// the same whatever the split points. names_ignore_case_and_binary_part matches header names in
// any case and carries NUL and 0xff payload bytes, which the frame child records escaped.
// x_content_type_options_trap shows that a header name must match whole, not as part of a longer
// name.
std::vector<MimeCase> mimeCases() {
  // incomplete_part_waits stops at 66 bytes: 5 for "--b\r\n", 26 for the Content-Type line, 20 for
  // Content-Length, 9 for Time and 2 for the blank line make 62, plus "ABCD". That is 4 of the 10
  // declared payload bytes, so the part is neither handed over nor reported as an error.
  // media_larger_than_body is reported even byte by byte, because the declared 4000 exceeds what
  // the buffer can hold.
  return {
      {"image_then_audio",
       "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\nTime: 77\r\nX: 1\r\n\r\nABCD\r\n"
       "--b\r\nContent-Type: audio/g711\r\nContent-Length: 3\r\nTime: 78\r\n\r\nxyz\r\n--b--\r\n",
       {"frame:block n=1 size=4 time=77 current=first", "frame:media audio=0 type=image/jpeg",
        "frame:bytes ABCD", "frame:block n=1 size=3 time=78 current=first",
        "frame:media audio=1 type=audio/g711", "frame:bytes xyz"}},
      {"names_ignore_case_and_binary_part",
       "--frame\r\ncontent-TYPE: video/H264; profile=main\r\nCONTENT-length:  5\r\nTIME:"
       "-12\r\n\r\n\r\n\0\xff-\r\n--frame\r\n"s,
       {"frame:block n=1 size=5 time=-12 current=first",
        "frame:media audio=0 type=video/H264; profile=main", "frame:bytes \\r\\n\\x00\\xff-"}},
      {"dashes_in_boundary",
       "------WebKitX\r\nContent-Type: image/png\r\nContent-Length: 2\r\nTime: 5\r\n\r\nPN\r\n"
       "------WebKitX\r\nContent-Type: image/png\r\nContent-Length: 1\r\nTime: 6\r\n\r\nQ\r\n"
       "------WebKitX--",
       {"frame:block n=1 size=2 time=5 current=first", "frame:media audio=0 type=image/png",
        "frame:bytes PN", "frame:block n=1 size=1 time=6 current=first",
        "frame:media audio=0 type=image/png", "frame:bytes Q"}},
      {"xml_part_to_xml_child",
       "--b\r\nContent-Type: text/xml\r\nContent-Length: 9\r\n\r\n" + XML_ITEM_BODY +
           "\r\n--b\r\nContent-Type: image/gif\r\nContent-Length: 3\r\nTime: "
           "9\r\n\r\nGIF\r\n--b--\r\n",
       {"xml:1 item s=0 d=0 t=100 dur=60 size=3 type=application/octet-stream data=ABC lines=[]",
        "xml:2", "frame:block n=1 size=3 time=9 current=first",
        "frame:media audio=0 type=image/gif", "frame:bytes GIF"}},
      {"unknown_part_skipped",
       "--b\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello\r\n"
       "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 2\r\nTime: 1\r\n\r\nJP\r\n--b--\r\n",
       {"frame:block n=1 size=2 time=1 current=first", "frame:media audio=0 type=image/jpeg",
        "frame:bytes JP"}},
      {"closing_delimiter_ends_body",
       "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 1\r\nTime: 2\r\n\r\nZ\r\n--b--",
       {"frame:block n=1 size=1 time=2 current=first", "frame:media audio=0 type=image/jpeg",
        "frame:bytes Z"}},
      {"no_frame_child_skips_media",
       "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 19\r\nTime: 2\r\n\r\n"
       "Content-Type: text/\r\n--b\r\nContent-Type: application/xml\r\nContent-Length: 1\r\n\r\n" +
           XML_ITEM_BODY + "\r\n--b--\r\n",
       {"xml:1 item s=0 d=0 t=100 dur=60 size=3 type=application/octet-stream data=ABC lines=[]",
        "xml:2"},
       false},
      {"x_content_type_options_trap",
       "--b\r\nX-Content-Type-Options: nosniff\r\nContent-Type: image/jpeg\r\nContent-Length: 1\r\n"
       "Time: 1\r\n\r\nA\r\n--b--\r\n",
       {BAD}},
      {"body_not_starting_with_dashes",
       "Content-Type: image/jpeg\r\nContent-Length: 1\r\nTime: 1\r\n\r\nA\r\n--b--\r\n",
       {BAD}},
      {"value_with_high_byte",
       "--b\r\nContent-Type: \xe9mage/jpeg\r\nContent-Length: 1\r\nTime: 1\r\n\r\nA\r\n",
       {BAD}},
      {"name_without_colon", "--b\r\nContent-Type image/jpeg\r\nContent-Length: 1\r\n", {BAD}},
      {"empty_xml_part",
       "--b\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n\r\n--b--\r\n",
       {BAD}},
      {"xml_part_without_delimiter",
       "--b\r\nContent-Type: text/xml\r\nContent-Length: 9\r\n\r\n" + XML_ITEM_BODY,
       {BAD}},
      {"media_larger_than_body",
       "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 4000\r\nTime: "
       "1\r\n\r\nABCD\r\n--b--\r\n",
       {BAD}},
      {"negative_media_length",
       "--b\r\nContent-Type: image/jpeg\r\nContent-Length: -3\r\nTime: 1\r\n\r\nABCD\r\n--b--\r\n",
       {BAD}},
      {"boundary_line_too_long", "--" + std::string(1200, 'q') + "\r\n", {BAD}},
      {"boundary_without_line_end", "--abc", {BAD}},
      {"incomplete_part_waits",
       "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 10\r\nTime: 1\r\n\r\nABCDEFGHI"
       "J\r\n--b--\r\n",
       {},
       true,
       true,
       66},
      {"part_after_error_ignored",
       "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 1\r\nTime: 1\r\n\r\nA\r\nxx\r\n"
       "Content-Type: image/jpeg\r\nContent-Length: 1\r\nTime: 1\r\n\r\nB\r\n",
       {"frame:block n=1 size=1 time=1 current=first", "frame:media audio=0 type=image/jpeg",
        "frame:bytes A", BAD}},
  };
}

// One reader with its children, fed a body in pieces.
struct MimeRun {
  // Children are composed before any byte arrives. The reader gets the full buffer length up
  // front, and only the read position set by deliver tells it how much has arrived.
  explicit MimeRun(const MimeCase& c) : reader(&protocol), buffer(c.body) {
    if (c.xmlChild) {
      reader.compose(new XmlReader(&protocol));
    }
    if (c.frameChild) {
      reader.compose(new RecordingFrameReader(&protocol));
    }
    reader.setBuffer(buffer.data(), static_cast<unsigned int>(buffer.capacity()));
  }
  // The parent's step for one read: the body holds `received` bytes now.
  void deliver(std::size_t received) {
    buffer.receive(received);
    // The read position is the absolute count of bytes received so far, not an increment.
    // deliver(10) after deliver(7) means 10 bytes are now readable.
    reader.setReadPos(static_cast<int>(received));
    reader.parse();
  }

  RecordingProtocol protocol;
  MimeClientReader reader;
  GuardedBuffer buffer;
};

// A case's default received of npos yields the whole body; a smaller value cuts delivery short, as
// in incomplete_part_waits.
std::size_t arriving(const MimeCase& c) { return std::min(c.received, c.body.size()); }

std::vector<std::string> runWhole(const MimeCase& c) {
  MimeRun run(c);
  run.deliver(arriving(c));
  return run.protocol.events;
}

std::vector<std::string> runByteByByte(const MimeCase& c) {
  MimeRun run(c);
  // Each parse sees exactly one byte more than the last, which exercises every possible split
  // point once.
  for (std::size_t n = 1; n <= arriving(c); ++n) {
    run.deliver(n);
  }
  return run.protocol.events;
}

std::vector<std::string> runRandomSplits(const MimeCase& c, unsigned seed) {
  MimeRun run(c);
  std::mt19937 random(seed);
  std::size_t n = 0;
  while (n < arriving(c)) {
    // Steps are 1 to 17 bytes, clamped to the arriving length. From n = 60 with random() % 17 ==
    // 16, for example, the next delivery ends at 77. A fixed seed keeps the splits reproducible.
    n = std::min(arriving(c), n + 1 + random() % 17);
    run.deliver(n);
  }
  return run.protocol.events;
}

class MimeCaseTest : public ::testing::TestWithParam<MimeCase> {};

TEST_P(MimeCaseTest, SameEventsWholeByteByByteAndAtRandomSplits) {
  LogCapture log; // keeps the expected error lines off standard error
  const MimeCase& c = GetParam();
  EXPECT_EQ(runWhole(c), c.expected) << "whole";
  EXPECT_EQ(runByteByByte(c), c.expected) << "byte by byte";
  // Five seeds give five different sets of split points per case.
  for (unsigned seed = 1; seed <= 5; ++seed) {
    EXPECT_EQ(runRandomSplits(c, seed), c.expected) << "seed " << seed;
  }
}

// The test name comes from the case name, so each name must be unique and usable as a gtest
// identifier.
INSTANTIATE_TEST_SUITE_P(Cases, MimeCaseTest, ::testing::ValuesIn(mimeCases()),
                         [](const ::testing::TestParamInfo<MimeCase>& info) {
                           return std::string(info.param.name);
                         });

// The extra "X: 1" header in the first part produces no event of its own.
const std::string TWO_IMAGES =
    "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\nTime: 77\r\nX: 1\r\n\r\nABCD\r\n"
    "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 2\r\nTime: 80\r\n\r\nEF\r\n--b--\r\n";

TEST(MimeClientReaderTest, ImagePartHandedOverOnceWhenItsLastByteArrives) {
  MimeCase c{"", TWO_IMAGES, {}};
  MimeRun run(c);
  // Offset just past the D of the first payload, with its trailing CRLF and the next delimiter
  // still outstanding.
  const std::size_t lastOfFirst = TWO_IMAGES.find("ABCD") + 4;
  for (std::size_t n = 1; n < lastOfFirst; ++n) {
    run.deliver(n);
    // One byte short of the payload must give neither events nor a counted part.
    ASSERT_TRUE(run.protocol.events.empty()) << "after " << n << " bytes";
    ASSERT_EQ(ReaderAccess::partCount(run.reader), 0u);
  }
  // The part is handed over as soon as its last payload byte arrives, without waiting for the CRLF
  // and the next delimiter.
  run.deliver(lastOfFirst);
  EXPECT_EQ(run.protocol.events.size(), 3u);
  EXPECT_EQ(run.protocol.events.back(), "frame:bytes ABCD");
  EXPECT_EQ(ReaderAccess::partCount(run.reader), 1u);
  EXPECT_EQ(ReaderAccess::parsePos(run.reader), static_cast<int>(lastOfFirst));
  // After a part, the walk expects the next boundary line, with the parse position left just past
  // the payload.
  EXPECT_TRUE(ReaderAccess::expectBoundary(run.reader));
  // Re-parsing with no new bytes hands nothing over again.
  run.deliver(lastOfFirst);
  EXPECT_EQ(run.protocol.events.size(), 3u);
  run.deliver(TWO_IMAGES.size());
  EXPECT_EQ(run.protocol.events.size(), 6u);
  EXPECT_EQ(ReaderAccess::partCount(run.reader), 2u);
  // After the closing line, the stored boundary holds that line's text following its two leading
  // dashes.
  EXPECT_EQ(ReaderAccess::boundary(run.reader), "b--");
}

TEST(MimeClientReaderTest, BoundaryLineEndingAtLastByteGoesOnToTheHeaders) {
  MimeCase c{"", TWO_IMAGES, {}};
  MimeRun run(c);
  // The five bytes end exactly at the line end, so the boundary is taken and the walk moves on to
  // headers, even though no header byte is readable yet.
  run.deliver(5); // "--b\r\n"
  EXPECT_EQ(ReaderAccess::boundary(run.reader), "b");
  EXPECT_EQ(ReaderAccess::parsePos(run.reader), 5);
  EXPECT_FALSE(ReaderAccess::expectBoundary(run.reader));
  run.deliver(TWO_IMAGES.size());
  EXPECT_EQ(run.protocol.events.size(), 6u);
}

TEST(MimeClientReaderTest, MalformedDataLogsOnlyTheReceivedBytes) {
  LogCapture log;
  RecordingProtocol protocol;
  MimeClientReader reader(&protocol);
  // The unreceived rest of the buffer is not zero-filled and holds no NUL.
  std::string bytes = "xx\r\nhello" + std::string(64, 'S');
  reader.setBuffer(&bytes[0], static_cast<unsigned int>(bytes.size()));
  // The nine bytes "xx\r\nhello" are all that count as received.
  reader.setReadPos(9);
  reader.parse();
  EXPECT_EQ(protocol.events, std::vector<std::string>{"mime:0"});
  // After reporting malformed data, the reader rewinds the read position to 0.
  EXPECT_EQ(reader.getReadPos(), 0);
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  // Control bytes are escaped: a peer cannot write into the terminal.
  EXPECT_EQ(entries[0].message, "MIME parser Incorrect Message:xx\\x0d\\x0ahello\n");
}

TEST(MimeClientReaderTest, ReadPositionBeyondBufferLengthReadsOnlyTheBody) {
  // The parent's first read may hold bytes of the next response behind the
  // body: only buffer-length bytes belong to this reader.
  RecordingProtocol protocol;
  MimeClientReader reader(&protocol);
  reader.compose(new RecordingFrameReader(&protocol));
  const std::string body =
      "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 2\r\nTime: 3\r\n\r\nOK";
  const std::string bytes = body + "\r\n--b\r\nContent-Type: image/jpeg\r\nContent-Length: 2\r\n"
                                   "Time: 4\r\n\r\nNO\r\n";
  GuardedBuffer buffer(bytes);
  buffer.receive(bytes.size());
  // The buffer length is only the first body, while the read position covers both bodies. The NO
  // part beyond that length must never reach the frame child.
  reader.setBuffer(buffer.data(), static_cast<unsigned int>(body.size()));
  reader.setReadPos(static_cast<int>(bytes.size()));
  reader.parse();
  EXPECT_EQ(protocol.events,
            (std::vector<std::string>{"frame:block n=1 size=2 time=3 current=first",
                                      "frame:media audio=0 type=image/jpeg", "frame:bytes OK"}));
}

TEST(MimeClientReaderTest, ControlMessages) {
  RecordingProtocol protocol;
  MimeClientReader reader(&protocol);
  auto* frame = new RecordingFrameReader(&protocol);
  reader.compose(frame);
  GuardedBuffer buffer(TWO_IMAGES);
  buffer.receive(TWO_IMAGES.size());
  reader.setBuffer(buffer.data(), static_cast<unsigned int>(TWO_IMAGES.size()));
  reader.setReadPos(static_cast<int>(TWO_IMAGES.size()));
  reader.parse();
  ASSERT_EQ(ReaderAccess::partCount(reader), 2u);
  ASSERT_EQ(protocol.events.size(), 6u);

  // A control message with subCode 1 and no data; only command and values change between the
  // notify calls below.
  StreamReader::ControlMessage control;
  control.data = nullptr;
  control.length = 0;
  control.code = StreamReader::MSG_CONTROL;
  control.subCode = 1;

  // Command 0: new values, counter zeroed, the walk stays where it is.
  control.command = 0;
  control.values = {3, 1, 4};
  // Command 0 replaces the stored values and zeroes the part counter, but leaves the parse
  // position past the two parts already read.
  reader.notify(&control);
  EXPECT_EQ(ReaderAccess::values(reader), (std::vector<std::uint32_t>{3, 1, 4}));
  EXPECT_EQ(ReaderAccess::partCount(reader), 0u);
  const int parsePos = ReaderAccess::parsePos(reader);
  EXPECT_GT(parsePos, 0);

  // Command 2 changes nothing.
  control.command = 2;
  control.values = {9};
  reader.notify(&control);
  EXPECT_EQ(ReaderAccess::values(reader), (std::vector<std::uint32_t>{3, 1, 4}));
  EXPECT_EQ(ReaderAccess::parsePos(reader), parsePos);

  // Control messages are consumed, never forwarded: the frame child saw none.
  for (const std::string& event : protocol.events) {
    EXPECT_EQ(event.find("frame:msg"), std::string::npos) << event;
  }

  // Command 1 restarts the walk: the same body is read again from its start.
  control.command = 1;
  // Command 1 rewinds to position 0 and expects a boundary line again. The following parse reads
  // the same six events a second time, 12 in all, and the part count ends at 2.
  reader.notify(&control);
  EXPECT_EQ(ReaderAccess::parsePos(reader), 0);
  EXPECT_TRUE(ReaderAccess::expectBoundary(reader));
  reader.parse();
  EXPECT_EQ(protocol.events.size(), 12u);
  EXPECT_EQ(ReaderAccess::partCount(reader), 2u);
}

TEST(MimeClientReaderTest, RestartAfterMalformedBodyReadsTheNextBody) {
  LogCapture log;
  RecordingProtocol protocol;
  MimeClientReader reader(&protocol);
  reader.compose(new RecordingFrameReader(&protocol));
  std::string bad = "oops\r\n";
  reader.setBuffer(&bad[0], static_cast<unsigned int>(bad.size()));
  reader.setReadPos(static_cast<int>(bad.size()));
  reader.parse();
  // A second parse over the same malformed body must not report it again.
  reader.setReadPos(static_cast<int>(bad.size()));
  reader.parse(); // the rest of a malformed body is ignored: reported once
  EXPECT_EQ(protocol.events, std::vector<std::string>{"mime:0"});

  StreamReader::ControlMessage control;
  control.data = nullptr;
  control.length = 0;
  control.code = StreamReader::MSG_CONTROL;
  control.subCode = 1;
  control.command = 1;
  // Restarting clears the error state, so the next body is read normally: one error event plus six
  // part events make 7.
  reader.notify(&control);
  std::string good = TWO_IMAGES;
  reader.setBuffer(&good[0], static_cast<unsigned int>(good.size()));
  reader.setReadPos(static_cast<int>(good.size()));
  reader.parse();
  EXPECT_EQ(protocol.events.size(), 7u);
  EXPECT_EQ(protocol.events.back(), "frame:bytes EF");
}

TEST(MimeClientReaderTest, ForwardsOtherMessagesAndAttachesTheWholeBuffer) {
  RecordingProtocol protocol;
  MimeClientReader reader(&protocol);
  auto* frame = new RecordingFrameReader(&protocol);
  reader.compose(frame);
  char bytes[32] = {};
  // Attaching a buffer sets the buffer, base buffer and length from the message, keeps the read
  // position at 7, and passes the base buffer on to the frame child.
  StreamReader::Message attach{bytes, sizeof bytes, StreamReader::MSG_ATTACH,
                               StreamReader::ATTACH_BUFFER};
  reader.setReadPos(7);
  reader.notify(&attach);
  EXPECT_EQ(reader.getBuffer(), bytes);
  EXPECT_EQ(reader.getBaseBuffer(), bytes);
  EXPECT_EQ(reader.getBufferLength(), sizeof bytes);
  EXPECT_EQ(reader.getReadPos(), 7);
  EXPECT_EQ(frame->getBaseBuffer(), bytes);
  StreamReader::Message other{nullptr, 0, 7, 3};
  // A message of any other kind goes to the frame child unchanged, after the forwarded attach,
  // which is the first recorded event.
  reader.notify(&other);
  EXPECT_EQ(protocol.events, (std::vector<std::string>{"frame:msg 5/0", "frame:msg 7/3"}));
}

// The counter is incremented by each RecordingFrameReader that is deleted, which shows which
// children the reader deleted.
TEST(MimeClientReaderTest, ComposeTakesXmlAndFrameOnly) {
  RecordingProtocol protocol;
  int deletions = 0;
  {
    MimeClientReader reader(&protocol);
    auto* first = new RecordingFrameReader(&protocol);
    first->deletions = &deletions;
    reader.compose(first);
    EXPECT_EQ(reader.getChild(MimeClientReader::SLOT_FRAME), first);
    auto* second = new RecordingFrameReader(&protocol);
    second->deletions = &deletions;
    // Only one frame slot exists: composing a second frame child deletes the first.
    reader.compose(second); // replaces and deletes the first
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(reader.getChild(MimeClientReader::SLOT_FRAME), second);

    auto* xml = new XmlReader(&protocol);
    reader.compose(xml);
    EXPECT_EQ(reader.getChild(MimeClientReader::SLOT_XML), xml);

    // This reader lives on the stack, so the parent must neither keep nor delete it; composing a
    // child of type "mime" leaves every slot as it was.
    MimeClientReader stranger(&protocol); // type "mime": ignored
    reader.compose(&stranger);
    EXPECT_EQ(reader.getChild(2), nullptr);
    EXPECT_EQ(reader.getChild(MimeClientReader::SLOT_XML), xml);
  }
  // The frame child still held at scope end is deleted with its parent, making two deletions in
  // all.
  EXPECT_EQ(deletions, 2); // the second went with its parent
}

TEST(MimeClientReaderTest, FreshReaderAndEmptyInput) {
  RecordingProtocol protocol;
  MimeClientReader reader(&protocol);
  EXPECT_STREQ(reader.getType(), "mime");
  EXPECT_EQ(ReaderAccess::parsePos(reader), 0);
  EXPECT_TRUE(ReaderAccess::expectBoundary(reader));
  EXPECT_TRUE(ReaderAccess::boundary(reader).empty());
  EXPECT_EQ(ReaderAccess::partCount(reader), 0u);
  // Parsing with no buffer, with a negative read position, and with a single byte must all stay
  // silent rather than fail or report an error.
  reader.parse(); // no buffer
  reader.setReadPos(-3);
  reader.parse();
  char one = '-';
  reader.setBuffer(&one, 1);
  reader.setReadPos(1);
  reader.parse(); // one byte: wait for more
  EXPECT_TRUE(protocol.events.empty());
}

// ---- Bytes that never complete a search ---------------------------------------------

// A body in page-aligned memory whose pages the test makes unreadable once the
// walk is well past them: a parse that scans the body again from the start of
// a search, instead of going on where the last one stopped, touches a
// protected page and crashes.
class FencedBody {
public:
  // The mapping is rounded up to whole pages, so any page can be protected on its own: with
  // 4096-byte pages, a 5000-byte body maps 8192 bytes. If mmap fails, data() is null and the test
  // stops on its assertion.
  explicit FencedBody(const std::string& bytes)
      : m_page(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
        m_size((bytes.size() + m_page - 1) / m_page * m_page) {
    void* memory =
        mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    m_data = memory == MAP_FAILED ? nullptr : static_cast<char*>(memory);
    if (m_data != nullptr) {
      std::memcpy(m_data, bytes.data(), bytes.size());
    }
  }
  ~FencedBody() {
    if (m_data != nullptr) {
      munmap(m_data, m_size);
    }
  }
  FencedBody(const FencedBody&) = delete;
  FencedBody& operator=(const FencedBody&) = delete;

  char* data() const { return m_data; }
  // Makes pages 1 .. below `before` unreadable (page 0 holds the boundary
  // line and the headers).
  void fence(std::size_t before) {
    const std::size_t pages = before / m_page;
    while (m_fenced + 1 < pages) {
      ++m_fenced;
      mprotect(m_data + m_fenced * m_page, m_page, PROT_NONE);
    }
  }
  std::size_t page() const { return m_page; }

private:
  std::size_t m_page;
  std::size_t m_size;
  char* m_data = nullptr;
  // Index of the highest page fenced so far; 0 means none, since page 0 stays readable.
  std::size_t m_fenced = 0;
};

struct EndlessCase {
  const char* name;
  std::string head; // then filler bytes that complete nothing
  unsigned parts;   // handed over before the filler
};

class MimeEndlessSearch : public ::testing::TestWithParam<EndlessCase> {};

// Byte-by-byte bytes that never complete the part headers (or the part)
// cost work in proportion to their length: each parse looks only at what
// the last one had not seen (a few bytes back, for a name split across
// deliveries).
TEST_P(MimeEndlessSearch, EachParseLooksOnlyAtNewBytes) {
  const EndlessCase& c = GetParam();
  // The head is followed by 48 × 4096 = 196608 filler bytes, with no line end among them.
  const std::string body = c.head + std::string(48 * 4096, 'x');
  FencedBody fenced(body);
  ASSERT_NE(fenced.data(), nullptr);
  // The head plus a small margin must fit in page 0, which stays readable for the name lookback.
  ASSERT_LT(c.head.size() + 16, fenced.page());
  RecordingProtocol protocol;
  MimeClientReader reader(&protocol);
  reader.compose(new XmlReader(&protocol));
  reader.compose(new RecordingFrameReader(&protocol));
  // One byte more than the content: the body never completes.
  reader.setBuffer(fenced.data(), static_cast<unsigned int>(body.size() + 1));
  for (std::size_t n = 1; n <= body.size(); ++n) {
    reader.setReadPos(static_cast<int>(n));
    reader.parse();
    // Pages ending more than a page behind the read position are fenced. At n = 3·4096 + 1,
    // fence(2·4096 + 1) covers 2 pages and protects page 1. Any parse that rescans from the start
    // of the current search then faults.
    if (n > fenced.page()) {
      fenced.fence(n - fenced.page());
    }
  }
  // Only next_boundary_line gets its single part handed over before the filler; the other heads
  // stop inside a search.
  EXPECT_EQ(ReaderAccess::partCount(reader), c.parts);
  // Filler that completes nothing is waited on, never reported as malformed.
  EXPECT_EQ(std::count(protocol.events.begin(), protocol.events.end(), std::string(BAD)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Searches, MimeEndlessSearch,
    ::testing::Values(
        EndlessCase{"content_type", "--b\r\n", 0},
        EndlessCase{"content_type_value", "--b\r\nContent-Type: image/jpeg", 0},
        EndlessCase{"content_length", "--b\r\nContent-Type: image/jpeg\r\n", 0},
        EndlessCase{"time", "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n", 0},
        EndlessCase{"blank_line",
                    "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\nTime: "
                    "1\r\n",
                    0},
        EndlessCase{"xml_delimiter", "--b\r\nContent-Type: text/xml\r\nContent-Length: 5\r\n\r\n",
                    0},
        EndlessCase{"next_boundary_line",
                    "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 1\r\nTime: 1\r\n\r\nA", 1}),
    [](const ::testing::TestParamInfo<EndlessCase>& info) { return std::string(info.param.name); });

} // namespace
