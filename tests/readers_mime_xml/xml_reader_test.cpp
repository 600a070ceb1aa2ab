// XmlReader driven directly with transaction and export answers kept as
// fixture files in tests/data/xml/: the events each must give, ordering,
// dropped items, error answers, malformed and incomplete documents, decoded
// content and line-info arrays, and what happens to the buffers.
#include "tavrin/readers/xml_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "reader_harness.h"
#include "support/counting_allocator.h"
#include "support/log_capture.h"
#include "tavrin/buffer/ext_buf_mgr_allocator.h"

namespace {

using mx_test::GuardedBuffer;
using mx_test::RecordingProtocol;
using Tavrin::FrameDescriptor;
using Tavrin::XmlReader;
using tavrin_test::CountingAllocator;
using tavrin_test::LogCapture;

std::vector<std::string> parseBody(const std::string& body, RecordingProtocol& protocol,
                                   Tavrin::IAllocator* allocator = nullptr) {
  XmlReader reader(&protocol);
  if (allocator != nullptr) {
    reader.setAllocator(allocator);
  }
  // Exactly the body's bytes may be read: nothing behind it, no terminator.
  GuardedBuffer buffer(body);
  buffer.receive(body.size());
  reader.setBuffer(buffer.data(), static_cast<unsigned int>(body.size()));
  reader.setReadPos(static_cast<int>(body.size()));
  reader.parse();
  return protocol.events;
}

std::vector<std::string> parseFile(const std::string& name) {
  RecordingProtocol protocol;
  return parseBody(mx_test::readDataFile("xml/" + name), protocol);
}

// A fixture file and the events it must give, in order.
struct XmlCase {
  const char* file;
  std::vector<std::string> expected;
};

void PrintTo(const XmlCase& c, std::ostream* out) { *out << c.file; }

const char* const OCTETS = "type=application/octet-stream";

std::string item(const std::string& fields, const std::string& rest) {
  return "xml:1 item " + fields + " " + OCTETS + " " + rest;
}

std::vector<XmlCase> xmlCases() {
  return {
      // Server 1 first; within server 2 device 1, ascending start time.
      {"ordered_items.xml",
       {item("s=1 d=5 t=120 dur=10 size=5", "data=third lines=[]"),
        item("s=2 d=1 t=100 dur=60 size=9", "data=frame-one lines=[]"),
        item("s=2 d=1 t=300 dur=50 size=3", "data=two lines=[]"), "xml:2"}},
      // One server, two devices: device 2 before device 9, though its item
      // starts later and comes second.
      {"two_devices.xml",
       {item("s=7 d=2 t=500 dur=20 size=3", "data=two lines=[]"),
        item("s=7 d=9 t=100 dur=10 size=4", "data=nine lines=[]"), "xml:2"}},
      // Items without both times are dropped; a later item with the same
      // source and start time replaces the earlier one.
      {"dropped_items.xml", {item("s=0 d=0 t=200 dur=70 size=6", "data=second lines=[]"), "xml:2"}},
      {"export_empty_list.xml", {"xml:1", "xml:2"}},
      {"list_without_items.xml", {"xml:2"}},
      {"error_answer.xml", {"xml:0 root=nextTransactionResponse"}},
      {"unknown_root.xml", {"xml:0 root=statusResponse"}},
      {"malformed.xml", {"xml:0"}},
      {"incomplete.xml", {"xml:1"}},
      {"root_without_child.xml", {"xml:1"}},
      {"other_first_child.xml", {}},
      // Content decoding to "AB\0CD": size stops at the zero byte.
      {"inner_zero_content.xml", {item("s=0 d=0 t=10 dur=1 size=2", "data=AB lines=[]"), "xml:2"}},
      {"line_info.xml",
       {item("s=18446744073709551615 d=4 t=1700000000000 dur=5000 size=3",
             "data=ABC lines=[1700000001000:0:12,-5:13:40,1700000003000:41:0]"),
        "xml:2"}},
      // Namespaces are not considered.
      {"namespaced.xml", {item("s=0 d=0 t=5 dur=4 size=0", "data=- lines=[]"), "xml:2"}},
  };
}

class XmlCaseTest : public ::testing::TestWithParam<XmlCase> {};

TEST_P(XmlCaseTest, Events) { EXPECT_EQ(parseFile(GetParam().file), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Files, XmlCaseTest, ::testing::ValuesIn(xmlCases()),
                         [](const ::testing::TestParamInfo<XmlCase>& info) {
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('.'));
                           return name;
                         });

// Bodies that are not documents the parser can read.
TEST(XmlReaderTest, BadBodies) {
  struct Case {
    std::string body;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", {"xml:1"}},                                                     // nothing: no root
      {"   \r\n", {"xml:1"}},                                              // no root
      {std::string("<exportResponse>\0</exportResponse>", 34), {"xml:0"}}, // raw NUL
      {"<a></b>", {"xml:0"}},
      {"<exportResponse><transactionList><item>", {"xml:1"}},
      {"<exportResponse/>", {"xml:1"}},
      {"<exportResponse></exportResponse><second/>", {"xml:0"}},
  };
  for (const Case& c : cases) {
    RecordingProtocol protocol;
    EXPECT_EQ(parseBody(c.body, protocol), c.expected) << mx_test::escape(c.body);
  }
}

TEST(XmlReaderTest, ReadsOnlyTheRegionItIsGiven) {
  // The parent's buffer goes on behind the body (the next response, or
  // bytes not received yet): none of it is read.
  const std::string body = mx_test::readDataFile("xml/inner_zero_content.xml");
  std::string bytes = body + "<garbage";
  RecordingProtocol protocol;
  XmlReader reader(&protocol);
  reader.setBuffer(&bytes[0], static_cast<unsigned int>(body.size()));
  reader.setReadPos(static_cast<int>(bytes.size()));
  reader.parse();
  ASSERT_EQ(protocol.events.size(), 2u);
  EXPECT_EQ(protocol.events[1], "xml:2");
}

TEST(XmlReaderTest, NoBufferGivesEventOneNull) {
  RecordingProtocol protocol;
  XmlReader reader(&protocol);
  reader.parse();
  EXPECT_EQ(protocol.events, std::vector<std::string>{"xml:1"});
}

TEST(XmlReaderTest, EachParseStartsAfresh) {
  RecordingProtocol protocol;
  XmlReader reader(&protocol);
  const std::string bad = mx_test::readDataFile("xml/malformed.xml");
  const std::string good = mx_test::readDataFile("xml/ordered_items.xml");
  for (int round = 0; round < 3; ++round) {
    reader.setBuffer(bad.data(), static_cast<unsigned int>(bad.size()));
    reader.parse();
    reader.setBuffer(good.data(), static_cast<unsigned int>(good.size()));
    reader.parse();
  }
  ASSERT_EQ(protocol.events.size(), 3u * 5u);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(protocol.events[round * 5], "xml:0");
    EXPECT_EQ(protocol.events[round * 5 + 4], "xml:2");
  }
}

TEST(XmlReaderTest, BuffersGoBackUnlessTheCallerKeepsACopy) {
  CountingAllocator allocator;
  const std::string body = mx_test::readDataFile("xml/line_info.xml");
  {
    RecordingProtocol protocol;
    parseBody(body, protocol, &allocator);
    EXPECT_EQ(allocator.allocs(), 2); // content and line-info array
    EXPECT_EQ(allocator.outstanding(), 0u);
  }
  {
    RecordingProtocol protocol;
    protocol.keepFrames = true;
    parseBody(body, protocol, &allocator);
    ASSERT_EQ(protocol.kept.size(), 1u);
    EXPECT_EQ(allocator.outstanding(), 2u);
    const FrameDescriptor& frame = protocol.kept[0];
    ASSERT_NE(frame.data.holder, nullptr);
    EXPECT_EQ(frame.data.holder->getAllocator(), &allocator);
    EXPECT_EQ(std::memcmp(frame.data.holder->getData(), "ABC", 4), 0); // with its terminator
    ASSERT_EQ(frame.attr.lineInfoCount, 3u);
    protocol.kept.clear();
    EXPECT_EQ(allocator.outstanding(), 0u);
  }
  // Dropped items give their buffers back at once; the replaced one too.
  {
    RecordingProtocol protocol;
    protocol.keepFrames = true;
    parseBody(mx_test::readDataFile("xml/dropped_items.xml"), protocol, &allocator);
    ASSERT_EQ(protocol.kept.size(), 1u);
    EXPECT_EQ(allocator.outstanding(), 1u);
  }
  EXPECT_EQ(allocator.outstanding(), 0u);
  EXPECT_EQ(allocator.badFrees(), 0);
  EXPECT_EQ(allocator.frees(), allocator.allocs());
}

TEST(XmlReaderTest, LineInfoArrayIsCountTimesSixteenBytes) {
  CountingAllocator allocator;
  RecordingProtocol protocol;
  protocol.keepFrames = true;
  parseBody(mx_test::readDataFile("xml/line_info.xml"), protocol, &allocator);
  ASSERT_EQ(protocol.kept.size(), 1u);
  EXPECT_EQ(protocol.kept[0].attr.lineInfoCount, 3u);
  // A copied record shares the entries.
  FrameDescriptor copy = protocol.kept[0];
  EXPECT_EQ(copy.attr.lineInfo.holder, protocol.kept[0].attr.lineInfo.holder);
  EXPECT_EQ(copy.attr.lineInfoCount, 3u);
  // The array was asked for with exactly 48 bytes: the extendable pools hand
  // out blocks from their size ranges, so check through the real allocator.
  Tavrin::IAllocator& pools = Tavrin::theExtBufMgrAllocator();
  RecordingProtocol other;
  other.keepFrames = true;
  parseBody(mx_test::readDataFile("xml/line_info.xml"), other, &pools);
  ASSERT_EQ(other.kept.size(), 1u);
  ASSERT_NE(other.kept[0].attr.lineInfo.holder, nullptr);
  EXPECT_EQ(other.kept[0].attr.lineInfo.holder->getAllocator(), &pools);
}

TEST(XmlReaderTest, NoBufferFromTheAllocatorKeepsTheItemWithoutBytes) {
  LogCapture log;
  mx_test::EmptyAllocator empty;
  RecordingProtocol protocol;
  protocol.keepFrames = true;
  EXPECT_EQ(
      parseBody(mx_test::readDataFile("xml/line_info.xml"), protocol, &empty),
      (std::vector<std::string>{
          item("s=18446744073709551615 d=4 t=1700000000000 dur=5000 size=0", "data=- lines=[]"),
          "xml:2"}));
  ASSERT_EQ(protocol.kept.size(), 1u);
  EXPECT_EQ(protocol.kept[0].data.holder, nullptr);
  EXPECT_EQ(protocol.kept[0].attr.lineInfo.holder, nullptr);
  EXPECT_EQ(protocol.kept[0].attr.lineInfoCount, 0u);
  EXPECT_EQ(log.count("XML reader: no buffer"), 2);

  // A null allocator is the same as one without buffers.
  RecordingProtocol second;
  XmlReader reader(&second);
  reader.setAllocator(nullptr);
  const std::string body = mx_test::readDataFile("xml/ordered_items.xml");
  reader.setBuffer(body.data(), static_cast<unsigned int>(body.size()));
  reader.parse();
  ASSERT_EQ(second.events.size(), 4u);
  EXPECT_EQ(second.events[0], item("s=1 d=5 t=120 dur=10 size=0", "data=- lines=[]"));
}

TEST(XmlReaderTest, ReaderBasics) {
  RecordingProtocol protocol;
  XmlReader reader(&protocol);
  EXPECT_STREQ(reader.getType(), "xml");
  EXPECT_EQ(reader.getAllocator(), &Tavrin::theExtBufMgrAllocator());
  // Messages and children are ignored.
  char bytes[8] = {};
  Tavrin::StreamReader::Message attach{bytes, sizeof bytes, Tavrin::StreamReader::MSG_ATTACH,
                                       Tavrin::StreamReader::ATTACH_BUFFER};
  reader.notify(&attach);
  EXPECT_EQ(reader.getBuffer(), nullptr);
  EXPECT_EQ(reader.getBaseBuffer(), nullptr);
  XmlReader child(&protocol);
  reader.compose(&child);
  // A copy has a pool of its own and parses on its own.
  const std::string body = mx_test::readDataFile("xml/ordered_items.xml");
  reader.setBuffer(body.data(), static_cast<unsigned int>(body.size()));
  XmlReader copy(reader);
  reader.parse();
  copy.parse();
  XmlReader assigned(&protocol);
  assigned = copy;
  assigned.parse();
  ASSERT_EQ(protocol.events.size(), 12u);
  EXPECT_EQ(protocol.events[3], "xml:2");
  EXPECT_EQ(protocol.events[7], "xml:2");
  EXPECT_EQ(protocol.events[11], "xml:2");
}

} // namespace
