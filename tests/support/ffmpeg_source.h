// ffmpeg as a real MJPEG source: a test-pattern stream served over HTTP on
// 127.0.0.1 (ffmpeg's own one-client server, which answers chunked), and the
// same stream recorded to a file. Started as a child process and stopped by
// its pid.
#ifndef TAVRIN_TESTS_SUPPORT_FFMPEG_SOURCE_H
#define TAVRIN_TESTS_SUPPORT_FFMPEG_SOURCE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrin_test {

class FfmpegSource {
public:
  // The ffmpeg binary ("" when it is not installed).
  static std::string binary();

  // Writes `frames` frames of the testsrc2 pattern at width x height, MJPEG in
  // the mpjpeg container (boundary "ffmpeg"), to `path`, unless the file is
  // already there. The bytes equal what start() serves for the same figures.
  static bool record(const std::string& path, int width, int height, int frames,
                     std::string* error = nullptr);
  // The JPEG images of an mpjpeg file, in order (empty when it cannot be
  // read or a part is malformed).
  static std::vector<std::string> frames(const std::string& path);

  FfmpegSource() = default;
  ~FfmpegSource();
  FfmpegSource(const FfmpegSource&) = delete;
  FfmpegSource& operator=(const FfmpegSource&) = delete;

  // Starts ffmpeg serving the stream at http://127.0.0.1:port()/live to one
  // client as multipart/x-mixed-replace; returns once it listens (up to
  // 10 s). ffmpeg waits for the client's request, sends the frames as fast as
  // the client reads them, and exits.
  bool start(int width, int height, int frames);
  void stop();

  unsigned short port() const { return m_port; }
  pid_t pid() const { return m_pid; }
  const std::string& lastError() const { return m_error; }

private:
  pid_t m_pid = -1;
  unsigned short m_port = 0;
  std::string m_error;
  std::string m_log; // ffmpeg's standard error while it runs
};

} // namespace tavrin_test

#endif
