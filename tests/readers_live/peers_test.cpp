// The live stream reader against real servers on 127.0.0.1: ffmpeg serving an
// MJPEG test pattern (chunked, "Content-type"/"Content-length" headers), and
// nginx serving the same stream recorded to a file, with a Content-Length,
// without one (close-delimited) and chunked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "live_session.h"
#include "support/ffmpeg_source.h"
#include "support/nginx_server.h"

namespace {

using live_test::Event;
using live_test::LiveSession;
using Tavrin::ZoStreamReader;
using tavrin_test::FfmpegSource;
using tavrin_test::NginxServer;

// The number of frames in each recording and in each ffmpeg run; expectStream insists on exactly
// this many.
constexpr int kFrames = 30;

// mkdir fails harmlessly when the folder already exists; its result is ignored and the path is
// returned either way.
std::string dataDir() {
  const std::string dir = std::string(TAVRIN_TEST_BINARY_DIR) + "/live-data";
  mkdir(dir.c_str(), 0755);
  return dir;
}

// Width, height and frame count in the name keep the recordings apart, e.g. 640 by 480 gives
// rec-640x480-30.mjpeg.
std::string recordingName(int width, int height) {
  return "rec-" + std::to_string(width) + "x" + std::to_string(height) + "-" +
         std::to_string(kFrames) + ".mjpeg";
}

// Records the stream (once per build folder) and returns its JPEG images.
std::vector<std::string> recordedFrames(int width, int height) {
  const std::string path = dataDir() + "/" + recordingName(width, height);
  std::string error;
  // On failure the error is reported and an empty list is returned, which expectStream then stops
  // at through its size assertion.
  if (!FfmpegSource::record(path, width, height, kFrames, &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  return FfmpegSource::frames(path);
}

// LIVE_HTTP_CODE 200 first, then `expected.size()` frames equal to `expected`,
// each a whole JPEG image followed by LIVE_PART_DONE; `tail` events may
// follow (the end of the stream).
void expectStream(const std::vector<Event>& events, const std::vector<std::string>& expected,
                  const std::string& what) {
  // Catches a failed or short recording before any event is indexed.
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kFrames)) << what;
  // Each frame takes two events after the status line, so 30 frames need at least 61 events.
  ASSERT_GE(events.size(), 1 + 2 * expected.size()) << what;
  EXPECT_EQ(events[0].line, "code 200") << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Frame i sits at index 1 + 2i and its part end at 2 + 2i: frame 0 at 1 and 2, frame 29 at 59
    // and 60.
    const Event& frame = events[1 + 2 * i];
    ASSERT_EQ(frame.code, ZoStreamReader::LIVE_FRAME) << what << " event " << 1 + 2 * i;
    EXPECT_EQ(frame.frame.attr.contentType, "image/jpeg") << what;
    ASSERT_GE(frame.bytes.size(), 4u) << what;
    // A JPEG image starts with FF D8 and ends with FF D9, so checking both ends shows that each
    // frame is a whole image and not a piece of one.
    EXPECT_EQ(live_test::hexPrefix(frame.bytes, 2), "FFD8") << what << " frame " << i;
    EXPECT_EQ(live_test::hexPrefix(frame.bytes.substr(frame.bytes.size() - 2), 2), "FFD9")
        << what << " frame " << i;
    // EXPECT_TRUE on the comparison keeps images of many kilobytes out of the failure message.
    EXPECT_TRUE(frame.bytes == expected[i]) << what << " frame " << i << " differs";
    EXPECT_EQ(events[2 + 2 * i].code, ZoStreamReader::LIVE_PART_DONE) << what;
  }
  // Anything after the last part may only be the report of the closed connection.
  for (std::size_t i = 1 + 2 * expected.size(); i < events.size(); ++i) {
    EXPECT_EQ(events[i].code, ZoStreamReader::LIVE_SOCKET_ERROR) << what << ": " << events[i].line;
  }
}

class FfmpegPeerTest : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(FfmpegPeerTest, ReadsEveryFrameOfALiveChunkedStream) {
  const int width = GetParam().first;
  const int height = GetParam().second;
  const std::vector<std::string> expected = recordedFrames(width, height);
  FfmpegSource ffmpeg;
  ASSERT_TRUE(ffmpeg.start(width, height, kFrames)) << ffmpeg.lastError();
  LiveSession session;
  // Event::frame is filled only when frames are kept, and expectStream reads its content type.
  session.protocol.keepFrames(true);
  session.connect(ffmpeg.port(), "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // ffmpeg closes after the last frame.
  ASSERT_TRUE(session.waitForEnd(60000));
  session.stop();
  ffmpeg.stop();
  const std::vector<Event> events = session.protocol.events();
  expectStream(events, expected, "ffmpeg " + std::to_string(width) + "x" + std::to_string(height));
  // For ffmpeg the close must be the final event, not just one of them.
  EXPECT_EQ(events.back().code, ZoStreamReader::LIVE_SOCKET_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FfmpegPeerTest,
                         ::testing::Values(std::make_pair(640, 480), std::make_pair(1920, 1080)),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& info) {
                           return std::to_string(info.param.first) + "x" +
                                  std::to_string(info.param.second);
                         });

struct NginxCase {
  const char* name;
  const char* location; // URL folder
  const char* version;  // HTTP version of the request
  bool closes;          // nginx closes after the body
  int width;
  int height;
};

void PrintTo(const NginxCase& c, std::ostream* out) { *out << c.name; }

class NginxPeerTest : public ::testing::TestWithParam<NginxCase> {};

TEST_P(NginxPeerTest, ReadsEveryFrameOfARecordedStream) {
  const NginxCase& c = GetParam();
  const std::vector<std::string> expected = recordedFrames(c.width, c.height);
  NginxServer nginx;
  // The recorded file is served with this type, so the reader sees a part stream whose boundary is
  // ffmpeg.
  const std::string type = "default_type \"multipart/x-mixed-replace;boundary=ffmpeg\";";
  nginx.setRoot(dataDir());
  // Served as it is, the file goes out with a Content-Length.
  nginx.addServerLine("location /length/ { alias " + dataDir() + "/; types { } " + type + " }");
  // A body filter drops the Content-Length: nginx then sends the body
  // chunked, or, with chunking off, until it closes.
  const std::string filter = "sub_filter_types *; sub_filter 'tavrin-absent-text' '';";
  nginx.addServerLine("location /chunked/ { alias " + dataDir() + "/; types { } " + type + " " +
                      filter + " }");
  nginx.addServerLine("location /nolength/ { alias " + dataDir() + "/; types { } " + type + " " +
                      filter + " chunked_transfer_encoding off; }");
  ASSERT_TRUE(nginx.start()) << nginx.lastError();
  LiveSession session;
  session.protocol.keepFrames(true);
  session.connect(nginx.port(), std::string("GET /") + c.location + "/" +
                                    recordingName(c.width, c.height) + " HTTP/" + c.version +
                                    "\r\nHost: 127.0.0.1\r\n\r\n");
  // Only the close-delimited cases end with a close. The others keep the connection open, so the
  // test waits for all 30 part ends instead.
  if (c.closes) {
    ASSERT_TRUE(session.waitForEnd(30000)) << nginx.errorLog();
  } else {
    ASSERT_TRUE(session.protocol.waitForCount(ZoStreamReader::LIVE_PART_DONE, kFrames, 30000))
        << nginx.errorLog();
  }
  session.stop();
  expectStream(session.protocol.events(), expected, c.name);
}

// CloseDelimitedHttp10 sends an HTTP/1.0 request to the same close-delimited location.
INSTANTIATE_TEST_SUITE_P(
    Responses, NginxPeerTest,
    ::testing::Values(NginxCase{"WithContentLength", "length", "1.1", false, 640, 480},
                      NginxCase{"WithContentLength1080", "length", "1.1", false, 1920, 1080},
                      NginxCase{"CloseDelimited", "nolength", "1.1", true, 640, 480},
                      NginxCase{"CloseDelimitedHttp10", "nolength", "1.0", true, 640, 480},
                      NginxCase{"Chunked", "chunked", "1.1", false, 640, 480}),
    [](const ::testing::TestParamInfo<NginxCase>& info) { return std::string(info.param.name); });

} // namespace
