// KeepAliveClientReader on a real connection: the answer line and heartbeat
// records in the groupings that matter, waiting records, garbage, peer close.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http_harness.h"
#include "tavrin/readers/keep_alive_client_reader.h"

namespace {

using http_test::Probe;
using http_test::Recorder;
using http_test::Session;
using Tavrin::KeepAliveClientReader;

// Holds a recorder, a Probe reader reporting to it and a Session that drives the reader; the
// session is built after the reader because it takes the reader and its begun and ended counters.
struct KeepAliveRig {
  KeepAliveRig() {
    reader = new Probe<KeepAliveClientReader>(&recorder);
    session.reset(new Session(recorder, reader, reader->begun, reader->ended));
  }
  // The session goes before the reader it was given is deleted, so it never outlives its reader.
  ~KeepAliveRig() {
    session.reset();
    delete reader;
  }
  // Delivers each read and returns the number of keep-alive events after each.
  std::vector<int> run(const std::vector<std::string>& reads) {
    std::vector<int> counts;
    for (const std::string& read : reads) {
      if (!session->deliver(read)) {
        ADD_FAILURE() << "not delivered: " << http_test::printable(read);
        break;
      }
      counts.push_back(recorder.count(KeepAliveClientReader::READ_KEEPALIVE));
    }
    return counts;
  }

  Recorder recorder;
  Probe<KeepAliveClientReader>* reader = nullptr;
  std::unique_ptr<Session> session;
};

// Built without any session: the reader already has a 4096-byte buffer of zeros of its own, no
// base buffer and a read position of 0.
TEST(KeepAliveReader, OwnsAZeroFilledBufferOfItsOwn) {
  Recorder recorder;
  KeepAliveClientReader reader(&recorder);
  ASSERT_NE(reader.getBuffer(), nullptr);
  EXPECT_EQ(reader.getBufferLength(), 4096u);
  EXPECT_EQ(reader.getBaseBuffer(), nullptr);
  EXPECT_EQ(reader.getReadPos(), 0);
  EXPECT_STREQ(reader.getType(), "http");
  const std::string zeros(4096, '\0');
  EXPECT_EQ(std::memcmp(reader.getBuffer(), zeros.data(), zeros.size()), 0);
}

TEST(KeepAliveReader, Sequences) {
  const std::string answer = KeepAliveClientReader::ANSWER_LINE;
  ASSERT_EQ(answer.size(), 19u);
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<int> counts; // keep-alive events after each read
    int readPos;             // bytes left buffered at the end
  };
  // readPos is what stays unparsed: "\r\n\r\n" then "5" gives one event and leaves the "5";
  // "abc\r\n\r\n" leaves all 7 bytes; "7\r\n7\r\n\r\n" gives no event and leaves all 8 bytes.
  const std::vector<Case> cases = {
      {"answer, one record, two records",
       {answer, "17\r\n\r\n", "18\r\n\r\n19\r\n\r\n"},
       {1, 2, 4},
       0},
      {"record completed by a later read", {"12\r\n", "\r\n"}, {0, 1}, 0},
      {"empty record waits for a fifth byte", {"\r\n\r\n", "5"}, {0, 1}, 1},
      {"record behind the answer waits for the next read",
       {answer + "20\r\n\r\n", "21\r\n\r\n"},
       {1, 3},
       0},
      {"answer line split",
       {answer.substr(0, 10), answer.substr(10, 8), answer.substr(18)},
       {0, 0, 1},
       0},
      {"digits split from their end", {"123", "45\r", "\n\r\n6"}, {0, 0, 1}, 1},
      {"garbage stays", {"abc\r\n\r\n"}, {0}, 7},
      {"a record ends only with CR LF CR LF", {"7\r\n7\r\n\r\n"}, {0}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, so each case's counts start at zero.
    KeepAliveRig rig;
    ASSERT_TRUE(rig.session->ready()) << rig.session->error();
    EXPECT_EQ(rig.run(c.reads), c.counts);
    EXPECT_EQ(rig.reader->getReadPos(), c.readPos);
    // Every report is a keep-alive one: no renew requests, no other events.
    EXPECT_EQ(rig.recorder.raw().size(), static_cast<size_t>(c.counts.back()));
  }
}

TEST(KeepAliveReader, LeftoverBytesMoveToTheFrontFollowedByZeros) {
  KeepAliveRig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  // Two records are taken from one read; the trailing "34" is left for the next read.
  EXPECT_EQ(rig.run({"1\r\n\r\n2\r\n\r\n34"}), std::vector<int>{2});
  ASSERT_EQ(rig.reader->getReadPos(), 2);
  // The leftover is copied to the front and the bytes after it are zeros.
  EXPECT_EQ(std::string(rig.reader->getBuffer(), 4), std::string("34\0\0", 4));
}

TEST(KeepAliveReader, FullBufferIsGivenUpAndReadingGoesOn) {
  KeepAliveRig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  // 4096 bytes with no record end fill the buffer without any event.
  EXPECT_EQ(rig.run({std::string(4096, 'x')}), std::vector<int>{0});
  EXPECT_EQ(rig.reader->getReadPos(), 4096);
  // The buffer is full: the next readable event gives it up, then reads on.
  EXPECT_EQ(rig.run({"9\r\n\r\n"}), std::vector<int>{1});
  const auto raw = rig.recorder.raw();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].event, KeepAliveClientReader::READ_RENEW_BUFFER);
  EXPECT_TRUE(raw[0].release);
  // The release reports 0 bytes used out of the 4096 required, so none of the x bytes are carried
  // over.
  EXPECT_EQ(raw[0].used, 0u);
  EXPECT_EQ(raw[0].required, 4096u);
  EXPECT_TRUE(raw[0].hadBuffer); // its own buffer, which the recorder freed
  EXPECT_NE(rig.reader->getBuffer(), nullptr);
  // After the renew the reader works in the buffer it was handed, which is also its base buffer.
  EXPECT_EQ(rig.reader->getBaseBuffer(), rig.reader->getBuffer());
  EXPECT_EQ(rig.reader->getReadPos(), 0);
}

TEST(KeepAliveReader, PeerCloseReleasesTheBuffer) {
  KeepAliveRig rig;
  ASSERT_TRUE(rig.session->ready()) << rig.session->error();
  // The answer line gives one event; "1\r\n" is an unfinished record and gives none.
  EXPECT_EQ(rig.run({KeepAliveClientReader::ANSWER_LINE, "1\r\n"}), (std::vector<int>{1, 1}));
  rig.session->closeServer();
  ASSERT_TRUE(rig.recorder.waitForState(Tavrin::TcpConnect::STATE_CLOSED));
  ASSERT_TRUE(rig.recorder.waitForTrace(2));
  ASSERT_TRUE(rig.session->quiet());
  // The close gives no event for the unfinished record; the reader releases its buffer and its
  // read position drops back to 0.
  EXPECT_EQ(rig.recorder.trace(), (std::vector<std::string>{"keepalive", "release"}));
  EXPECT_EQ(rig.reader->getReadPos(), 0);
}

} // namespace
