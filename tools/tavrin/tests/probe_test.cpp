// What `tavrin probe` reads from an answer's head and from the frames.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <algorithm>
#include <string>
#include <vector>

#include "probe.h"
#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/buffer/i_allocator.h"

namespace {

using tavrin_tool::AnswerHead;
using tavrin_tool::parseAnswerHead;

// The quoted boundary comes back without its quotes and keeps its inner space, and part header
// names keep the case they were sent in. The bytes after the part's blank line are not needed for
// the part to count as seen.
TEST(ProbeHead, StatusHeadersBoundaryAndFirstPart) {
  const std::string bytes = "HTTP/1.1 200 OK\r\n"
                            "Content-Type: multipart/x-mixed-replace; boundary=\"cam one\"\r\n"
                            "Set-Cookie: session=secret\r\n"
                            "\r\n"
                            "--cam one\r\ncontent-type: image/jpeg\r\nTime: 5\r\n\r\n\xff\xd8";
  AnswerHead head;
  ASSERT_TRUE(parseAnswerHead(bytes, head));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.reason, "OK");
  ASSERT_EQ(head.headers.size(), 2u);
  EXPECT_EQ(head.headers[1].second, "***"); // never shown
  EXPECT_EQ(head.boundary, "cam one");
  ASSERT_TRUE(head.partSeen);
  ASSERT_EQ(head.partHeaders.size(), 2u);
  EXPECT_EQ(head.partHeaders[0].first, "content-type");
  EXPECT_EQ(head.partHeaders[1].second, "5");
}

// The body is chunked: 0xa = 10 bytes carry "--ffmpeg\r\n", 0x1C = 28 bytes end in "Co" and 0x17 =
// 23 bytes begin with "ntent-length", so the second part header is whole only once the chunk
// framing is taken out.
TEST(ProbeHead, ChunkedBodyPartHeadersAcrossChunks) {
  const std::string bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                            "Content-Type: multipart/x-mixed-replace;boundary=ffmpeg\r\n\r\n"
                            "a\r\n--ffmpeg\r\n\r\n"
                            "1C\r\nContent-type: image/jpeg\r\nCo\r\n"
                            "17\r\nntent-length: 20000\r\n\r\n\r\n";
  AnswerHead head;
  ASSERT_TRUE(parseAnswerHead(bytes, head));
  ASSERT_TRUE(head.partSeen);
  ASSERT_EQ(head.partHeaders.size(), 2u);
  EXPECT_EQ(head.partHeaders[1].first, "Content-length");
  EXPECT_EQ(head.partHeaders[1].second, "20000");
}

// Without the blank line the head is incomplete; a non-HTTP status line or a non-numeric code is
// refused; a complete head counts even when the first part's header block is unfinished, and
// partSeen then stays false.
TEST(ProbeHead, IncompleteOrNotHttp) {
  const struct {
    const char* bytes;
    bool complete;
    bool partSeen;
  } cases[] = {
      {"HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=x\r\n", false, false},
      {"HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=x\r\n\r\n", true, false},
      {"RTSP/1.0 200 OK\r\n\r\n", false, false},
      {"HTTP/1.1 2x0 OK\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n\r\n--b\r\nA: 1",
       true, false},
  };
  for (const auto& c : cases) {
    AnswerHead head;
    EXPECT_EQ(parseAnswerHead(c.bytes, head), c.complete) << c.bytes;
    EXPECT_EQ(head.partSeen, c.partSeen) << c.bytes;
  }
}

// One leftover byte gives two characters and "==", two give three and "="; the eleven bytes of
// "admin:admin" are three full groups plus two, so sixteen characters ending in one "=".
TEST(ProbeHead, Base64) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"admin:admin", "YWRtaW46YWRtaW4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(tavrin_tool::base64(c.first), c.second) << c.first;
  }
}

// Copies `bytes` into a pool allocation and hands it, with the allocator, to the frame's holder;
// the frames given time 0 below are the ones timed() leaves out.
Tavrin::FrameDescriptor frame(const std::vector<unsigned char>& bytes, const char* type,
                              std::int64_t time, bool key) {
  Tavrin::FrameDescriptor f;
  Tavrin::IAllocator& allocator = Tavrin::theExtBufMgrAllocator();
  unsigned char* copy = allocator.alloc(static_cast<std::uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), copy);
  f.data.reset(copy, &allocator);
  f.size = static_cast<std::uint32_t>(bytes.size());
  f.attr.contentType = type;
  f.time = time;
  f.isKeyFrame = key ? 1 : 0;
  return f;
}

// A grey picture of width x height, encoded in greyscale at quality 50.
std::vector<unsigned char> jpeg(int width, int height) {
  std::vector<unsigned char> grey(static_cast<std::size_t>(width) * height, 100);
  tjhandle encoder = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(encoder, grey.data(), width, 0, height, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 50, 0);
  tjDestroy(encoder);
  std::vector<unsigned char> bytes(out, out + size);
  tjFree(out);
  return bytes;
}

TEST(ProbeStats, TypesRatesKeyFramesTimeStampsPictureSizes) {
  tavrin_tool::PartStats stats;
  // Five pictures 200 ms apart by time stamp, arriving 100 ms apart (a
  // burst), an audio part without time stamp, a broken JPEG.
  for (int i = 0; i < 5; ++i) {
    // Time stamps run from 1000 to 1800, four steps of 200 over 800, giving 5 per second; arrivals
    // run from 0 to 0.4. The first three pictures are 64x48 and the last two are 32x48.
    stats.offer(frame(jpeg(i < 3 ? 64 : 32, 48), "image/jpeg", 1000 + 200 * i, i == 0), i * 0.1);
  }
  stats.offer(frame({1, 2, 3}, "audio/basic", 0, false), 0.45);
  // Starts like a JPEG but cannot be decoded; its mixed-case type is counted under "image/jpeg",
  // and at 3 bytes it is the smallest part of that type.
  stats.offer(frame({0xff, 0xd8, 0}, "Image/JPEG", 0, false), 0.5);
  EXPECT_EQ(stats.frames(), 7u);
  EXPECT_EQ(stats.keyFrames(), 1u);
  EXPECT_EQ(stats.timed(), 5u);
  EXPECT_NEAR(stats.timeStampRate(), 5.0, 0.01);
  EXPECT_NEAR(stats.arrivalRate(), 12.0, 0.01); // 6 intervals in 0.5 s
  ASSERT_EQ(stats.types().size(), 2u);
  EXPECT_EQ(stats.types().at("image/jpeg").count, 6u);
  EXPECT_EQ(stats.types().at("image/jpeg").smallest, 3u);
  EXPECT_EQ(stats.types().at("audio/basic").bytes, 3u);
  // Each size appears once, although 64x48 came three times.
  EXPECT_EQ(stats.pictureSizes(), (std::vector<std::string>{"64x48", "32x48"}));
  EXPECT_EQ(stats.undecodable(), 1u);
}

} // namespace
