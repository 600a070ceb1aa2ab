/*
 * Drives ffmpeg to produce a synthetic test pattern as MJPEG images in a multipart stream whose
 * parts are separated by "--ffmpeg". record() writes such a stream to a file once, and frames()
 * splits a recorded file back into its JPEG images using each part's Content-length. start() runs
 * ffmpeg as an HTTP server on a free loopback port until stop() ends it.
 */
#include "support/ffmpeg_source.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback_server.h"
#include "support/tcp_table.h"

extern char** environ;

namespace tavrin_test {

namespace {

// lavfi testsrc2 generates the picture at 25 fps; -frames:v limits the count, -nostdin keeps
// ffmpeg off the terminal and -loglevel error keeps the log to errors.
std::vector<std::string> sourceArguments(int width, int height, int frames) {
  return {"-nostdin",
          "-hide_banner",
          "-loglevel",
          "error",
          "-f",
          "lavfi",
          "-i",
          "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25",
          "-frames:v",
          std::to_string(frames),
          "-c:v",
          "mjpeg",
          "-f",
          "mpjpeg"};
}

// stdin and stdout go to /dev/null and stderr into logFile; -1 when posix_spawn fails.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& logFile) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    // posix_spawn takes char* const[] but does not write through it, so pointing at the strings'
    // own characters is enough.
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

std::string FfmpegSource::binary() {
  // Only these two locations are looked at; an empty string means neither is executable.
  for (const char* candidate : {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"}) {
    if (access(candidate, X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

bool FfmpegSource::record(const std::string& path, int width, int height, int frames,
                          std::string* error) {
  struct stat info {};
  // An existing non-empty file is reused as it is, whatever width, height and frame count are
  // asked for now.
  if (stat(path.c_str(), &info) == 0 && info.st_size > 0) {
    return true;
  }
  const std::string ffmpeg = binary();
  if (ffmpeg.empty()) {
    if (error != nullptr) {
      *error = "ffmpeg is not installed";
    }
    return false;
  }
  // Written under a temporary name and renamed, so that parallel test
  // processes never see half a file.
  const std::string partial = path + ".part" + std::to_string(getpid());
  std::vector<std::string> arguments{ffmpeg};
  for (const std::string& argument : sourceArguments(width, height, frames)) {
    arguments.push_back(argument);
  }
  // -y lets ffmpeg overwrite a partial file left by an earlier run with the same pid.
  arguments.push_back("-y");
  arguments.push_back(partial);
  const std::string log = partial + ".log";
  const pid_t pid = spawn(arguments, log);
  int status = -1;
  // Fails on a spawn error, a waitpid mismatch, death by a signal or a non-zero exit code.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    if (error != nullptr) {
      *error = "ffmpeg could not record " + path + ": " + readFile(log);
    }
    unlink(partial.c_str());
    unlink(log.c_str());
    return false;
  }
  unlink(log.c_str());
  // rename replaces the target in one step within one file system; a failed rename returns false
  // and leaves the partial file.
  return rename(partial.c_str(), path.c_str()) == 0;
}

std::vector<std::string> FfmpegSource::frames(const std::string& path) {
  const std::string data = readFile(path);
  std::vector<std::string> images;
  std::size_t at = 0;
  static const std::string kLength = "Content-length: ";
  while (true) {
    // Each part is "--ffmpeg\r\n", header lines, a blank line, then Content-length bytes of image;
    // e.g. headers ending at offset 60 with length 1000 give the image at bytes 64 to 1063, and
    // the next search starts at 1064.
    const std::size_t boundary = data.find("--ffmpeg\r\n", at);
    if (boundary == std::string::npos) {
      break;
    }
    const std::size_t end = data.find("\r\n\r\n", boundary);
    if (end == std::string::npos) {
      break; // the closing boundary
    }
    const std::size_t field = data.find(kLength, boundary);
    // A length found after this header block belongs to a later part, so this part has none; any
    // malformed part empties the whole result rather than returning the images so far.
    if (field == std::string::npos || field > end) {
      return {};
    }
    // strtoul stops at the "\r" that ends the header value.
    const std::size_t size = std::strtoul(data.c_str() + field + kLength.size(), nullptr, 10);
    // An image cut short by the end of the file also empties the result.
    if (end + 4 + size > data.size()) {
      return {};
    }
    images.push_back(data.substr(end + 4, size));
    at = end + 4 + size;
  }
  return images;
}

FfmpegSource::~FfmpegSource() { stop(); }

bool FfmpegSource::start(int width, int height, int frames) {
  // A running source is stopped first, so start() always replaces it.
  stop();
  const std::string ffmpeg = binary();
  if (ffmpeg.empty()) {
    m_error = "ffmpeg is not installed";
    return false;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    const unsigned short port = LoopbackServer::freePort();
    std::vector<std::string> arguments{ffmpeg};
    for (const std::string& argument : sourceArguments(width, height, frames)) {
      arguments.push_back(argument);
    }
    for (const char* argument :
         {"-content_type", "multipart/x-mixed-replace;boundary=ffmpeg", "-listen", "1"}) {
      arguments.push_back(argument);
    }
    arguments.push_back("http://127.0.0.1:" + std::to_string(port) + "/live");
    // One log name per test process, truncated by each spawn, so only the last attempt's text
    // remains.
    const std::string log =
        std::string(TAVRIN_TEST_BINARY_DIR) + "/ffmpeg-" + std::to_string(getpid()) + ".log";
    const pid_t pid = spawn(arguments, log);
    if (pid < 0) {
      m_error = "ffmpeg could not be started";
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // Polled every 5 ms for up to 10 s before each exit check.
      if (tcpListening(port)) {
        m_pid = pid;
        m_port = port;
        m_log = log;
        return true;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true; // most likely the port was taken meanwhile
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Killed and reaped so no zombie stays before the next port is tried.
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // Overwritten on each attempt, so the message describes the last port.
    m_error = "ffmpeg did not listen on port " + std::to_string(port) + ": " + readFile(log);
  }
  return false;
}

void FfmpegSource::stop() {
  if (m_pid <= 0) {
    return;
  }
  kill(m_pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // waitpid returns the pid once reaped, or -1 on error, and either ends the loop.
  while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m_pid = -1;
  m_port = 0;
  // The log is removed and the fields reset, so a later stop() returns at once.
  unlink(m_log.c_str());
  m_log.clear();
}

} // namespace tavrin_test
