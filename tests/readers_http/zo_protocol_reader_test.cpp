// ZoProtocolReader: trimming after the JSON object, regions that are not
// objects, and regions with no room for a terminator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http_harness.h"
#include "tavrin/readers/zo_protocol_reader.h"

namespace {

using Tavrin::ZoProtocolReader;

// Records the events of a ZoProtocolReader: the text, or "(null)".
class TextRecorder : public Tavrin::BaseProtocol {
public:
  void notifyStateChanged() override {}
  void notifyReadEvent(Tavrin::StreamReader* reader, int event, void* data) override {
    EXPECT_STREQ(reader->getType(), "zoprotocol");
    EXPECT_EQ(event, 0);
    texts.push_back(data != nullptr ? std::string(static_cast<const char*>(data)) : "(null)");
    pointers.push_back(data);
  }
  std::vector<std::string> texts;
  std::vector<void*> pointers;
};

TEST(ZoProtocolReader, Table) {
  struct Case {
    std::string region;
    std::string text;    // reported text
    std::string trimmed; // the region afterwards
    bool inPlace;        // the text is the region itself
  };
  const std::vector<Case> cases = {
      {"{\"a\":1}\r\n", "{\"a\":1}", std::string("{\"a\":1}\0\0", 9), true},
      {"{\"a\":{\"b\":2}} trailing}x", "{\"a\":{\"b\":2}} trailing}",
       std::string("{\"a\":{\"b\":2}} trailing}\0", 24), true},
      {"abc", "(null)", "abc", false},
      {"{xyz", "{", std::string("{\0\0\0", 4), true},
      {"{\"a\":1}", "{\"a\":1}", "{\"a\":1}", false}, // fills the region
      {"{", "{", "{", false},
      {"{}", "{}", "{}", false},
      {"", "(null)", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(http_test::printable(c.region));
    TextRecorder recorder;
    ZoProtocolReader reader(&recorder);
    // The region sits inside a larger buffer whose next byte must stay.
    std::vector<char> buffer(c.region.begin(), c.region.end());
    buffer.push_back('#');
    reader.setBuffer(buffer.data(), static_cast<unsigned>(c.region.size()));
    reader.setReadPos(0); // not consulted
    reader.parse();
    ASSERT_EQ(recorder.texts.size(), 1u);
    EXPECT_EQ(recorder.texts[0], c.text);
    EXPECT_EQ(std::string(buffer.data(), c.region.size()), c.trimmed);
    EXPECT_EQ(buffer.back(), '#');
    EXPECT_EQ(recorder.pointers[0] == buffer.data(), c.inPlace);
  }
}

TEST(ZoProtocolReader, NoBufferNoEventAndMessagesIgnored) {
  TextRecorder recorder;
  ZoProtocolReader reader(&recorder);
  reader.parse();
  EXPECT_TRUE(recorder.texts.empty());
  char bytes[4] = {'{', '}', 0, 0};
  Tavrin::StreamReader::Message attach{bytes, 4, Tavrin::StreamReader::MSG_ATTACH,
                                       Tavrin::StreamReader::ATTACH_BUFFER};
  reader.notify(&attach);
  EXPECT_EQ(reader.getBuffer(), nullptr);
  ZoProtocolReader other(&recorder);
  reader.compose(&other); // ignored, not owned
  EXPECT_STREQ(reader.getType(), "zoprotocol");
}

} // namespace
