// The reader framework: composing child readers into slots, slot growth,
// ATTACH_BUFFER handling and message forwarding.
#include "tavrin/protocol/stream_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "tavrin/common/log.h"

namespace {

using Tavrin::BaseProtocol;
using Tavrin::StreamReader;
using tavrin_test::LogCapture;

// A protocol whose notifications do nothing, so readers can be built and tested without any
// connection.
class NullProtocol : public BaseProtocol {
public:
  void notifyStateChanged() override {}
  void notifyReadEvent(StreamReader*, int, void*) override {}
};

// A leaf reader that records the messages it gets and counts its deletion.
// With baseHandling false it ignores messages the way an XML reader does.
class LeafReader : public StreamReader {
public:
  LeafReader(BaseProtocol* protocol, const char* type, int* deletions, bool baseHandling = true)
      : StreamReader(protocol, type), m_deletions(deletions), m_baseHandling(baseHandling) {}
  ~LeafReader() override {
    // The counter is optional: with null, the deletion goes uncounted.
    if (m_deletions != nullptr) {
      ++*m_deletions;
    }
  }
  void parse() override {}
  void compose(StreamReader*) override {}
  // Records the code whether or not the base handling ran, so the forwarding tests see every
  // message a child was given.
  void notify(Message* message) override {
    if (m_baseHandling) {
      handleBaseNotification(message);
    }
    codes.push_back(message->code);
  }
  std::vector<int> codes;

private:
  int* m_deletions;
  bool m_baseHandling;
};

// A composing reader with the slot rules of the HTTP response reader:
// "xml" in slot 0, "mime" in slot 1, everything but code 0 forwarded.
class ParentReader : public StreamReader {
public:
  explicit ParentReader(BaseProtocol* protocol) : StreamReader(protocol, "http") {}
  // The parent owns the children it stored and deletes them when it is destroyed. The tests count
  // those deletions.
  ~ParentReader() override { deleteChildren(children); }
  void parse() override {}
  // Only the exact types "xml" and "mime" are stored. A reader of any other type is not taken, and
  // the caller still owns it.
  void compose(StreamReader* child) override {
    if (sameType(child->getType(), "xml")) {
      composeChildReader(0, children, child);
    } else if (sameType(child->getType(), "mime")) {
      composeChildReader(1, children, child);
    }
  }
  void notify(Message* message) override {
    handleBaseNotification(message);
    // Base handling runs for every message, but code 0 is kept from the children.
    if (message->code != 0) {
      forwardToChildren(children, message);
    }
  }
  // Exposes the slot-level compose so tests can use any slot number. The result tells whether the
  // child was stored.
  bool composeAt(int slot, StreamReader* child) {
    return composeChildReader(slot, children, child);
  }

  // Indexed by slot; slots never filled hold null.
  ChildList children;
};

class StreamReaderTest : public ::testing::Test {
protected:
  NullProtocol protocol;
};

TEST_F(StreamReaderTest, NewReaderIsEmpty) {
  LeafReader reader(&protocol, "xml", nullptr);
  EXPECT_STREQ(reader.getType(), "xml");
  EXPECT_EQ(reader.getProtocol(), &protocol);
  EXPECT_EQ(reader.getBuffer(), nullptr);
  EXPECT_EQ(reader.getBufferLength(), 0u);
  EXPECT_EQ(reader.getReadPos(), 0);
  EXPECT_EQ(reader.getBaseBuffer(), nullptr);
  EXPECT_EQ(reader.getBaseLength(), 0u);
}

// Each row composes children of the given types, in order, into a fresh
// parent and states what ends up in slots 0 and 1 (index into the row's
// children, -1 for empty) and how many children were deleted on the way.
TEST_F(StreamReaderTest, ComposeRules) {
  struct Row {
    const char* name;
    std::vector<const char*> types;
    int slot0;
    int slot1;
    int deletedWhileComposing;
  };
  // In "same type replaces and deletes", the second xml reader (index 1) takes slot 0 and the
  // first is deleted. In "both slots", the mime reader (index 0) lands in slot 1 and the xml
  // reader (index 1) in slot 0.
  const Row rows[] = {
      {"xml goes to slot 0", {"xml"}, 0, -1, 0},
      {"mime goes to slot 1", {"mime"}, -1, 0, 0},
      {"same type replaces and deletes", {"xml", "xml"}, 1, -1, 1},
      {"three of a type delete two", {"mime", "mime", "mime"}, -1, 2, 2},
      {"both slots", {"mime", "xml"}, 1, 0, 0},
      {"foreign type ignored", {"http"}, -1, -1, 0},
      {"case matters", {"XML"}, -1, -1, 0},
      {"prefix is not a match", {"xm"}, -1, -1, 0},
      {"longer name is not a match", {"xml "}, -1, -1, 0},
      {"foreign type keeps the slot's child", {"xml", "frame"}, 0, -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int deletions = 0;
    // `made` holds raw pointers for comparison. `unowned` takes the readers the parent ignored, so
    // they are deleted only after the check at the end.
    std::vector<LeafReader*> made;
    std::vector<std::unique_ptr<LeafReader>> unowned;
    {
      // The inner scope ends the parent's life, so its deletions are counted before the final
      // check.
      ParentReader parent(&protocol);
      for (const char* type : row.types) {
        made.push_back(new LeafReader(&protocol, type, &deletions));
        parent.compose(made.back());
      }
      EXPECT_EQ(deletions, row.deletedWhileComposing);
      auto inSlot = [&](size_t slot) -> StreamReader* {
        // The list grows only as far as the highest slot used, so a slot past its end counts as
        // empty.
        return slot < parent.children.size() ? parent.children[slot] : nullptr;
      };
      EXPECT_EQ(inSlot(0), row.slot0 < 0 ? nullptr : made[static_cast<size_t>(row.slot0)]);
      EXPECT_EQ(inSlot(1), row.slot1 < 0 ? nullptr : made[static_cast<size_t>(row.slot1)]);
      // Children that were ignored stay the caller's (a replaced one is
      // gone: judge by the row's type names, not the objects).
      for (size_t i = 0; i < made.size(); ++i) {
        // Ownership is judged by type name, since a replaced child has already been deleted and
        // cannot be inspected.
        const std::string type = row.types[i];
        if (type != "xml" && type != "mime") {
          unowned.emplace_back(made[i]);
        }
      }
    }
    // The parent deleted every child it held; the ignored ones are alive
    // until unowned goes.
    EXPECT_EQ(deletions + static_cast<int>(unowned.size()), static_cast<int>(row.types.size()));
  }
}

TEST_F(StreamReaderTest, ComposingTheSameReaderTwiceKeepsIt) {
  int deletions = 0;
  ParentReader parent(&protocol);
  LeafReader* xml = new LeafReader(&protocol, "xml", &deletions);
  parent.compose(xml);
  // Composing the pointer already in the slot must not delete it, or the slot would be left
  // holding a dangling pointer.
  parent.compose(xml);
  EXPECT_EQ(deletions, 0);
  ASSERT_EQ(parent.children.size(), 1u);
  EXPECT_EQ(parent.children[0], xml);
}

// Rows run in order on one list.
TEST_F(StreamReaderTest, SlotGrowthWarnsOncePerGrowth) {
  struct Row {
    int slot;
    bool stored;
    size_t sizeAfter;
    int warnings; // "The type id of reader is large"
    int refusals; // "out of range"
  };
  // Slot 12 grows the list from empty to 13 entries and warns. Slot 20 grows it to 21 and warns
  // again. Slot -1 and `MAX_SLOT` are both refused, so `MAX_SLOT` is the first slot out of range.
  const Row rows[] = {
      {12, true, 13, 1, 0},  // grows from empty to 13, warns
      {12, true, 13, 0, 0},  // replaces, no growth, no warning
      {10, true, 13, 0, 0},  // inside the list
      {3, true, 13, 0, 0},   //
      {20, true, 21, 1, 0},  // grows again, warns again
      {-1, false, 21, 0, 1}, // refused
      {StreamReader::MAX_SLOT, false, 21, 0, 1},
  };
  int deletions = 0;
  ParentReader parent(&protocol);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.slot);
    LogCapture log;
    auto* child = new LeafReader(&protocol, "xml", &deletions);
    EXPECT_EQ(parent.composeAt(row.slot, child), row.stored);
    if (!row.stored) {
      // A refused child is still the caller's. Deleting it here bumps `deletions`, which is where
      // the 2 in the final count comes from.
      delete child;
    }
    EXPECT_EQ(parent.children.size(), row.sizeAfter);
    // The warning text is matched exactly, trailing newline included.
    EXPECT_EQ(log.count("The type id of reader is large\n"), row.warnings);
    EXPECT_EQ(log.count("out of range"), row.refusals);
    for (const auto& entry : log.entries()) {
      EXPECT_EQ(entry.severity, TAVRIN_LOG_WARN);
    }
  }
  // Slot 12 was replaced once.
  EXPECT_EQ(deletions, 1 + 2);
  for (size_t i = 0; i < parent.children.size(); ++i) {
    // Only the slots that were stored hold readers; every other index of the 21 is null.
    const bool filled = i == 3 || i == 10 || i == 12 || i == 20;
    EXPECT_EQ(parent.children[i] != nullptr, filled) << i;
  }
}

TEST_F(StreamReaderTest, SmallSlotsGrowWithoutWarning) {
  LogCapture log;
  ParentReader parent(&protocol);
  EXPECT_TRUE(parent.composeAt(9, new LeafReader(&protocol, "xml", nullptr)));
  // Growing the list to 10 entries logs nothing, while growing it to 13 in the previous test
  // warned.
  EXPECT_EQ(parent.children.size(), 10u);
  EXPECT_EQ(log.entries().size(), 0u);
}

// Only `MSG_ATTACH` with `ATTACH_BUFFER` replaces the buffer. It replaces both the current and the
// base region and leaves the read position alone.
TEST_F(StreamReaderTest, AttachBufferHandling) {
  struct Row {
    const char* name;
    bool nullMessage;
    int code;
    int subCode;
    bool changes;
  };
  const Row rows[] = {
      {"ATTACH_BUFFER", false, StreamReader::MSG_ATTACH, StreamReader::ATTACH_BUFFER, true},
      {"ATTACH_CONNECTION", false, StreamReader::MSG_ATTACH, StreamReader::ATTACH_CONNECTION,
       false},
      {"unknown attach sub-code", false, StreamReader::MSG_ATTACH, 7, false},
      {"control code with sub-code 0", false, StreamReader::MSG_CONTROL, 0, false},
      {"media code with sub-code 0", false, StreamReader::MSG_MEDIA, 0, false},
      {"code 0", false, 0, 0, false},
      {"no message", true, 0, 0, false},
  };
  char before[16];
  char after[64];
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LeafReader reader(&protocol, "mime", nullptr);
    StreamReader::Message attach{before, sizeof before, StreamReader::MSG_ATTACH,
                                 StreamReader::ATTACH_BUFFER};
    reader.notify(&attach);
    // Set after attaching, to show that a later attach does not reset it.
    reader.setReadPos(5);
    StreamReader::Message message{after, sizeof after, row.code, row.subCode};
    if (row.nullMessage) {
      // Only the base handling can take a null message.
      struct Probe : LeafReader {
        using LeafReader::LeafReader;
        // A subclass, because only it can reach the protected base handling, which is the one path
        // here that accepts a null message. The buffer must stay as it was.
        void feedNull() { handleBaseNotification(nullptr); }
      };
      Probe probe(&protocol, "mime", nullptr);
      probe.notify(&attach);
      probe.feedNull();
      EXPECT_EQ(probe.getBuffer(), before);
      continue;
    }
    reader.notify(&message);
    char* expected = row.changes ? after : before;
    const std::uint32_t length = row.changes ? sizeof after : sizeof before;
    EXPECT_EQ(reader.getBuffer(), expected);
    EXPECT_EQ(reader.getBufferLength(), length);
    EXPECT_EQ(reader.getBaseBuffer(), expected);
    EXPECT_EQ(reader.getBaseLength(), length);
    EXPECT_EQ(reader.getReadPos(), 5);
  }
}

// `setBuffer` moves only the current region and its length. The base region and the read position
// stay as they were.
TEST_F(StreamReaderTest, SetBufferTouchesOnlyBufferAndLength) {
  char base[32];
  char region[8];
  LeafReader reader(&protocol, "xml", nullptr);
  StreamReader::Message attach{base, sizeof base, StreamReader::MSG_ATTACH,
                               StreamReader::ATTACH_BUFFER};
  reader.notify(&attach);
  reader.setReadPos(3);
  reader.setBuffer(region, sizeof region);
  EXPECT_EQ(reader.getBuffer(), region);
  EXPECT_EQ(reader.getBufferLength(), sizeof region);
  EXPECT_EQ(reader.getBaseBuffer(), base);
  EXPECT_EQ(reader.getBaseLength(), sizeof base);
  EXPECT_EQ(reader.getReadPos(), 3);

  // The copy carries the same region and base pointers, the read position and the type.
  LeafReader copy(reader);
  EXPECT_EQ(copy.getBuffer(), region);
  EXPECT_EQ(copy.getBaseBuffer(), base);
  EXPECT_EQ(copy.getReadPos(), 3);
  EXPECT_STREQ(copy.getType(), "xml");
}

// A parent does its base handling, then forwards every code but 0 to each
// child in slot order; a child that ignores messages keeps its region.
TEST_F(StreamReaderTest, ForwardingToChildren) {
  struct Row {
    int code;
    int subCode;
    bool forwarded;
  };
  const Row rows[] = {
      {StreamReader::MSG_ATTACH, StreamReader::ATTACH_BUFFER, true},
      {StreamReader::MSG_ATTACH, StreamReader::ATTACH_CONNECTION, true},
      {StreamReader::MSG_CONTROL, 1, true},
      {StreamReader::MSG_MEDIA, 1, true},
      {0, 0, false},
  };
  char region[4];
  char buffer[128];
  for (const Row& row : rows) {
    // Code times 10 plus sub-code gives each row a different trace value.
    SCOPED_TRACE(row.code * 10 + row.subCode);
    ParentReader parent(&protocol);
    // This child skips base handling, as an XML reader does, so it keeps its own region even when
    // `ATTACH_BUFFER` is forwarded to it.
    auto* xml = new LeafReader(&protocol, "xml", nullptr, /*baseHandling=*/false);
    auto* mime = new LeafReader(&protocol, "mime", nullptr);
    // The mime reader is composed first, yet the xml reader still takes slot 0.
    parent.compose(mime);
    parent.compose(xml);
    xml->setBuffer(region, sizeof region);

    StreamReader::Message message{buffer, sizeof buffer, row.code, row.subCode};
    parent.notify(&message);
    const std::vector<int> expected =
        row.forwarded ? std::vector<int>{row.code} : std::vector<int>{};
    EXPECT_EQ(xml->codes, expected);
    EXPECT_EQ(mime->codes, expected);

    const bool attach =
        row.code == StreamReader::MSG_ATTACH && row.subCode == StreamReader::ATTACH_BUFFER;
    // A fresh parent has no buffer, so only an `ATTACH_BUFFER` message gives it one.
    EXPECT_EQ(parent.getBuffer(), attach ? buffer : nullptr);
    EXPECT_EQ(mime->getBuffer(), attach ? buffer : nullptr);
    EXPECT_EQ(mime->getBufferLength(), attach ? sizeof buffer : 0u);
    EXPECT_EQ(xml->getBuffer(), region);
    EXPECT_EQ(xml->getBufferLength(), sizeof region);
  }
}

TEST_F(StreamReaderTest, ForwardingFollowsSlotOrder) {
  struct OrderReader : StreamReader {
    OrderReader(BaseProtocol* protocol, std::vector<int>* order, int id)
        : StreamReader(protocol, "xml"), m_order(order), m_id(id) {}
    void parse() override {}
    void compose(StreamReader*) override {}
    void notify(Message*) override { m_order->push_back(m_id); }
    std::vector<int>* m_order;
    int m_id;
  };
  std::vector<int> order;
  ParentReader parent(&protocol);
  // Composed out of order at slots 2, 0 and 5, which leaves null holes at 1, 3 and 4. Forwarding
  // skips the holes and must still reach the readers in slot order.
  parent.composeAt(2, new OrderReader(&protocol, &order, 2));
  parent.composeAt(0, new OrderReader(&protocol, &order, 0));
  parent.composeAt(5, new OrderReader(&protocol, &order, 5));
  // The null data goes unused: these readers ignore the message, and the parent's base handling
  // changes nothing for a control message.
  StreamReader::Message message{nullptr, 0, StreamReader::MSG_CONTROL, 1};
  parent.notify(&message);
  EXPECT_EQ(order, (std::vector<int>{0, 2, 5}));
}

TEST_F(StreamReaderTest, ControlMessageIsAMessage) {
  StreamReader::ControlMessage control;
  control.data = nullptr;
  control.length = 0;
  control.code = StreamReader::MSG_CONTROL;
  control.subCode = 1;
  control.command = StreamReader::CONTROL_EXPECT_BOUNDARY;
  control.values = {1, 2, 3};
  // A control message can travel as a plain `Message` pointer and be cast back with its values
  // intact. `MSG_CONTROL` is the code 1 checked here.
  StreamReader::Message* base = &control;
  EXPECT_EQ(base->code, 1);
  EXPECT_EQ(static_cast<StreamReader::ControlMessage*>(base)->values.size(), 3u);
}

} // namespace
