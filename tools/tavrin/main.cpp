// tavrin: live streams, recorded spans, transaction queries, keep-alive
// channels and credential checks from the shell, on the library's client layer.
//
// Standard output carries only what was asked for: a progress line on a
// terminal, one plain line per frame otherwise, or JSON lines with --json.
// Diagnostics go to standard error. The password (from --password or the
// environment variable named by --password-env, TAVRIN_PASSWORD by default)
// is never printed: URLs are shown without it.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "contact_sheet.h"
#include "keepalive.h"
#include "tavrin/client/client.h"

namespace {

// The library prints its start and stop lines on standard output unless
// TAVRIN_QUIET is set when it loads, and standard output is data here. An
// executable's preinit functions run before any library's initialisers (and
// before the C library's, which would undo a setenv): when the variable is
// missing, the tool starts itself again with it set.
void quietLibrary(int, char** argv, char** envp) {
  std::size_t count = 0;
  for (; envp != nullptr && envp[count] != nullptr; ++count) {
    if (std::strncmp(envp[count], "TAVRIN_QUIET=", 13) == 0) {
      return;
    }
  }
  static char quiet[] = "TAVRIN_QUIET=1";
  char** env = static_cast<char**>(std::calloc(count + 2, sizeof(char*)));
  if (env == nullptr) {
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    env[i] = envp[i];
  }
  env[count] = quiet;
  execve("/proc/self/exe", argv, env);
  std::free(env); // exec failed: go on with the lines
}
__attribute__((section(".preinit_array"), used)) void (*const kQuiet)(int, char**,
                                                                      char**) = quietLibrary;

using Clock = std::chrono::steady_clock;
using Tavrin::Failure;
using Tavrin::FailureReason;

std::atomic<bool> g_interrupted{false};

void onSignal(int) { g_interrupted.store(true); }

constexpr int kExitUsage = 1;
constexpr int kExitIo = 15;

struct Common {
  std::string url;
  std::string user;
  std::string password;
  std::string passwordEnv = "TAVRIN_PASSWORD";
  bool json = false;
  bool verbose = false;
  int connectTimeoutMs = 15000;
  bool basic = false;               // Basic with the first request
  bool digest = false;              // only Digest answers a challenge
  std::vector<std::string> headers; // "Name: value"
  std::string userAgent;
};

// The request headers given with -H; false (and `bad` set) for one without
// a colon. Values are checked by the library.
bool parseHeaders(const Common& common, std::vector<Tavrin::Header>& out, std::string& bad) {
  for (const std::string& line : common.headers) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      bad = line;
      return false;
    }
    Tavrin::Header header;
    header.name = line.substr(0, colon);
    const std::size_t value = line.find_first_not_of(" \t", colon + 1);
    header.value = value == std::string::npos ? std::string() : line.substr(value);
    out.push_back(header);
  }
  return true;
}

// A server's text for the terminal: control bytes (an escape sequence could
// drive the terminal) shown as \xNN.
std::string terminalText(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    default:
      if (c < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + "\"";
}

int exitCode(const Failure& failure) { return static_cast<int>(failure.reason); }

// Reports `failure` on standard error (and as a JSON line with --json).
int fail(const Common& common, const Failure& failure) {
  std::fprintf(stderr, "tavrin: %s\n", failure.text().c_str());
  if (common.json) {
    std::printf("{\"error\":%s,\"reason\":%s,\"status\":%d}\n", jsonText(failure.text()).c_str(),
                jsonText(Tavrin::failureReasonName(failure.reason)).c_str(), failure.httpStatus);
  }
  return exitCode(failure);
}

// Credentials: --user/--password, else the URL's user with the password from
// the environment variable, else the URL as it is.
void credentials(const Common& common, Tavrin::Auth& auth, std::string& user,
                 std::string& password) {
  std::string fromEnv;
  if (const char* value = std::getenv(common.passwordEnv.c_str())) {
    fromEnv = value;
  }
  Tavrin::Url url;
  std::string error;
  const bool parsed = Tavrin::parseUrl(common.url, url, error);
  user = !common.user.empty() ? common.user : (parsed ? url.user : std::string());
  password = !common.password.empty() ? common.password
                                      : (parsed && !url.password.empty() ? url.password : fromEnv);
  // Negotiated unless asked for: the password goes only to a server that
  // challenges for it, with the strongest scheme it offers.
  auth = common.basic ? Tavrin::Auth::Basic
                      : (common.digest ? Tavrin::Auth::Digest : Tavrin::Auth::None);
}

// The request options every subcommand shares (headers checked in main()).
template <class Options> void requestOptions(const Common& common, Options& options) {
  credentials(common, options.auth, options.user, options.password);
  std::string bad;
  parseHeaders(common, options.headers, bad);
  options.userAgent = common.userAgent;
}

struct LiveArgs {
  long frames = 0;
  double seconds = 0;
  std::string out;
  std::string contactSheet;
  int silenceTimeoutMs = 15000;
  unsigned maxFrameSize = 16u << 20;
};

// Reads frames from a LiveStream or a PlaybackStream until enough came, the
// time is up, the stream ended or Ctrl-C.
template <class Stream>
int readFrames(const Common& common, const LiveArgs& args, Stream& stream,
               const Tavrin::StreamOptions& options) {
  if (!args.out.empty() && mkdir(args.out.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "tavrin: cannot create %s: %s\n", args.out.c_str(), std::strerror(errno));
    return kExitIo;
  }
  if (common.verbose) {
    stream.onStateChange([](const Tavrin::StateChange& change) {
      std::fprintf(stderr, "tavrin: %s (%s)%s%s\n", Tavrin::streamStateName(change.state),
                   Tavrin::tcpStateName(change.tcpState), change.failure ? ": " : "",
                   change.failure ? change.failure.text().c_str() : "");
    });
  }
  if (Failure failure = stream.open(common.url, options)) {
    return fail(common, failure);
  }
  std::fprintf(stderr, "tavrin: reading %s\n", stream.url().c_str());

  const bool terminal = !common.json && isatty(STDOUT_FILENO) == 1;
  tavrin_tool::FrameSampler sampler(16);
  const Clock::time_point start = Clock::now();
  Clock::time_point lastProgress = start;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  Tavrin::FrameDescriptor frame;
  int status = 0;
  bool ended = false;
  while (!g_interrupted.load()) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if ((args.frames > 0 && frames >= static_cast<std::uint64_t>(args.frames)) ||
        (args.seconds > 0 && elapsed >= args.seconds)) {
      break;
    }
    const typename Stream::Pull pull = stream.next(frame, std::chrono::milliseconds(100));
    if (pull == Stream::Pull::Ended) {
      ended = true;
      break;
    }
    if (pull != Stream::Pull::Frame) {
      continue;
    }
    ++frames;
    bytes += frame.size;
    if (!args.out.empty() && frame.data.holder != nullptr) {
      char name[32];
      std::snprintf(name, sizeof name, "/frame-%06llu.jpg",
                    static_cast<unsigned long long>(frames));
      const std::string path = args.out + name;
      FILE* file = std::fopen(path.c_str(), "wb");
      if (file == nullptr ||
          std::fwrite(frame.data.holder->getData(), 1, frame.size, file) != frame.size) {
        std::fprintf(stderr, "tavrin: cannot write %s\n", path.c_str());
        if (file != nullptr) {
          std::fclose(file);
        }
        status = kExitIo;
        break;
      }
      std::fclose(file);
    }
    if (!args.contactSheet.empty()) {
      sampler.offer(frame);
    }
    if (common.json) {
      std::printf(
          "{\"frame\":%llu,\"bytes\":%u,\"contentType\":%s,\"time\":%lld,\"keyFrame\":%s}\n",
          static_cast<unsigned long long>(frames), frame.size,
          jsonText(frame.attr.contentType).c_str(), static_cast<long long>(frame.time),
          frame.isKeyFrame ? "true" : "false");
    } else if (terminal) {
      const Clock::time_point now = Clock::now();
      if (now - lastProgress >= std::chrono::milliseconds(200)) {
        lastProgress = now;
        std::printf("\r%llu frames, %.1f MB, %.1f frames/s   ",
                    static_cast<unsigned long long>(frames), bytes / 1e6,
                    elapsed > 0 ? frames / elapsed : 0.0);
        std::fflush(stdout);
      }
    } else {
      std::printf("frame %llu: %u bytes of %s\n", static_cast<unsigned long long>(frames),
                  frame.size, terminalText(frame.attr.contentType).c_str());
    }
  }
  const Failure failure = stream.failure();
  const bool completed = ended && !failure && stream.state() == Tavrin::StreamState::Ended;
  const std::uint64_t dropped = stream.framesDropped();
  stream.close();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (terminal) {
    std::printf("\n");
  }
  if (!args.contactSheet.empty() && !sampler.frames().empty()) {
    std::string error;
    if (!tavrin_tool::writeContactSheet(sampler.frames(), args.contactSheet, 4, 320, error)) {
      std::fprintf(stderr, "tavrin: contact sheet: %s\n", error.c_str());
      status = status != 0 ? status : kExitIo;
    }
  }
  const char* why = g_interrupted.load() ? "interrupted"
                    : completed          ? "span complete"
                    : ended              ? "stream ended"
                                         : "done";
  if (common.json) {
    std::printf("{\"summary\":{\"frames\":%llu,\"bytes\":%llu,\"seconds\":%.3f,\"dropped\":%llu,"
                "\"end\":%s}}\n",
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(bytes),
                seconds, static_cast<unsigned long long>(dropped), jsonText(why).c_str());
  }
  std::fprintf(stderr, "tavrin: %llu frames, %llu bytes in %.2f s (%s)\n",
               static_cast<unsigned long long>(frames), static_cast<unsigned long long>(bytes),
               seconds, why);
  if (status != 0) {
    return status;
  }
  // A stream that ended before what was asked for reports why.
  const bool enough =
      args.frames > 0 ? frames >= static_cast<std::uint64_t>(args.frames) : frames > 0;
  if (ended && failure && !enough) {
    return fail(common, failure);
  }
  return 0;
}

Tavrin::StreamOptions streamOptions(const Common& common, const LiveArgs& args) {
  Tavrin::StreamOptions options;
  requestOptions(common, options);
  options.connectTimeout = std::chrono::milliseconds(common.connectTimeoutMs);
  options.silenceTimeout = std::chrono::milliseconds(args.silenceTimeoutMs);
  options.maxFrameSize = args.maxFrameSize;
  options.queueCapacity = 256;
  return options;
}

int runLive(const Common& common, const LiveArgs& args) {
  Tavrin::LiveStream stream;
  return readFrames(common, args, stream, streamOptions(common, args));
}

// A recorded span: its frames, the recorded file names on standard error,
// then the end of the span (exit 0) or the failure that cut it short.
int runPlayback(const Common& common, const LiveArgs& args) {
  Tavrin::PlaybackStream stream;
  std::atomic<int> names{0};
  if (!common.json) {
    stream.onFileName([&](const std::string& name) {
      if (names.fetch_add(1) == 0) {
        std::fprintf(stderr, "tavrin: recorded file %s\n", terminalText(name).c_str());
      }
    });
  }
  const int status = readFrames(common, args, stream, streamOptions(common, args));
  if (status != 0) {
    return status;
  }
  const Failure failure = stream.failure();
  if (failure && !g_interrupted.load() && args.frames == 0) {
    return fail(common, failure); // a span cut short is a failure
  }
  return 0;
}

int runQuery(const Common& common, int timeoutMs) {
  Tavrin::QueryOptions options;
  requestOptions(common, options);
  options.connectTimeout = std::chrono::milliseconds(common.connectTimeoutMs);
  options.timeout = std::chrono::milliseconds(timeoutMs);
  const Tavrin::QueryResult result = Tavrin::runTransactionQuery(common.url, options);
  if (!result.ok()) {
    return fail(common, result.failure);
  }
  if (!common.json) {
    std::printf("%-12s %20s %12s %10s\n", "source", "start", "duration", "bytes");
  }
  for (const Tavrin::FrameDescriptor& item : result.items) {
    const std::string source =
        std::to_string(item.attr.sourceServerId) + "/" + std::to_string(item.attr.sourceDeviceId);
    if (common.json) {
      std::printf("{\"source\":%s,\"start\":%lld,\"duration\":%lld,\"bytes\":%u}\n",
                  jsonText(source).c_str(), static_cast<long long>(item.time),
                  static_cast<long long>(item.duration), item.size);
    } else {
      std::printf("%-12s %20lld %12lld %10u\n", source.c_str(), static_cast<long long>(item.time),
                  static_cast<long long>(item.duration), item.size);
    }
  }
  return 0;
}

// Whether the server accepts the credentials: the status of the answer to
// the URL, whatever its body. Signed: the authentication-key request first,
// then the URL signed with the session key and the password.
int runAuth(const Common& common, bool signedRequest) {
  Tavrin::StreamOptions options;
  requestOptions(common, options);
  options.connectTimeout = std::chrono::milliseconds(common.connectTimeoutMs);
  if (signedRequest) {
    const Tavrin::SessionKeyResult key =
        Tavrin::requestSessionKey(common.url, options.user, options.password,
                                  std::chrono::milliseconds(common.connectTimeoutMs));
    if (!key.ok()) {
      return fail(common, key.failure);
    }
    if (!common.json) {
      std::printf("session key received (%zu characters)\n", key.sessionKey.size());
    }
    options.auth = Tavrin::Auth::Signed;
    options.sessionKey = key.sessionKey;
    options.secret = options.password;
  }
  std::atomic<int> status{0};
  Tavrin::LiveStream stream;
  stream.onStatus([&](int code) { status.store(code); });
  if (Failure failure = stream.open(common.url, options)) {
    return fail(common, failure);
  }
  Tavrin::FrameDescriptor frame;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (status.load() == 0 && !g_interrupted.load() && Clock::now() < deadline &&
         stream.next(frame, std::chrono::milliseconds(100)) != Tavrin::LiveStream::Pull::Ended) {
  }
  const Failure failure = stream.failure();
  stream.close();
  if (status.load() == 200) {
    if (common.json) {
      std::printf("{\"status\":200,\"accepted\":true}\n");
    } else {
      std::printf("credentials accepted (status 200)\n");
    }
    return 0;
  }
  if (status.load() != 0) {
    Failure refused;
    refused.reason = FailureReason::HttpStatus;
    refused.httpStatus = status.load();
    return fail(common, refused);
  }
  return fail(common, failure ? failure : Failure{FailureReason::Timeout, 0, "", "no answer"});
}

// Holds a keep-alive channel for `seconds`, one line per heartbeat record.
int runKeepAlive(const Common& common, int seconds) {
  tavrin_tool::KeepAliveOptions options;
  requestOptions(common, options);
  options.connectTimeout = std::chrono::milliseconds(common.connectTimeoutMs);
  options.duration = std::chrono::seconds(seconds);
  std::atomic<long> beats{0};
  const Failure failure = tavrin_tool::holdKeepAlive(
      common.url, options,
      [&](long count, double at) {
        beats.store(count);
        if (common.json) {
          std::printf("{\"heartbeat\":%ld,\"seconds\":%.3f}\n", count, at);
        } else {
          std::printf("heartbeat %ld at %.3f s\n", count, at);
        }
      },
      g_interrupted);
  if (failure) {
    return fail(common, failure);
  }
  if (common.json) {
    std::printf("{\"summary\":{\"heartbeats\":%ld,\"seconds\":%d}}\n", beats.load(), seconds);
  }
  std::fprintf(stderr, "tavrin: %ld heartbeats in %d s%s\n", beats.load(), seconds,
               g_interrupted.load() ? " (interrupted)" : "");
  return 0;
}

std::string exitCodeTable() {
  std::string text = "Exit status: 0 success, 1 usage, 15 output could not be written, else the "
                     "failure reason:\n";
  for (int code = 2; code <= 14; ++code) {
    text += "  " + std::to_string(code) + "  " +
            Tavrin::failureReasonName(static_cast<FailureReason>(code)) + "\n";
  }
  return text;
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"tavrin: read live streams and transaction lists from cameras and recorders"};
  app.require_subcommand(1);
  app.footer(exitCodeTable());
  Common common;
  LiveArgs live;
  int queryTimeoutMs = 30000;
  int keepaliveSeconds = 0;

  auto addCommon = [&](CLI::App* command) {
    command->add_option("url", common.url, "http://[user[:password]@]host[:port]/path?query")
        ->required();
    command->add_option("--user", common.user, "user name (Digest or Basic authorization)");
    command->add_option("--password", common.password,
                        "password (prefer --password-env: options show in process lists)");
    command
        ->add_option("--password-env", common.passwordEnv,
                     "environment variable holding the password")
        ->capture_default_str();
    command->add_option("--connect-timeout", common.connectTimeoutMs, "connect time-out in ms")
        ->capture_default_str();
    command->add_flag("--basic", common.basic, "send Basic credentials with the first request");
    command->add_flag("--digest", common.digest, "answer only a Digest challenge");
    command->add_flag("--anyauth", "answer the strongest scheme the server offers (default)");
    command->add_option("-H,--header", common.headers, "add a request header 'Name: value'");
    command->add_option("--user-agent", common.userAgent, "User-Agent (default tavrin/VERSION)");
    command->add_flag("--json", common.json, "JSON lines on standard output, nothing else");
    command->add_flag("-v,--verbose", common.verbose, "state changes and library messages");
  };

  CLI::App* liveCommand = app.add_subcommand("live", "read a live frame stream");
  addCommon(liveCommand);
  liveCommand->add_option("--frames", live.frames, "stop after N frames");
  liveCommand->add_option("--seconds", live.seconds, "stop after S seconds");
  liveCommand->add_option("--out", live.out, "write frame-000001.jpg ... into DIR");
  liveCommand->add_option("--contact-sheet", live.contactSheet,
                          "write a JPEG grid of sampled frames to FILE");
  liveCommand->add_option("--silence-timeout", live.silenceTimeoutMs, "ms without data; 0: none")
      ->capture_default_str();
  liveCommand->add_option("--max-frame-size", live.maxFrameSize, "largest frame accepted, bytes")
      ->capture_default_str();

  CLI::App* playbackCommand =
      app.add_subcommand("playback", "read a recorded span (URL ...?start=MS&end=MS)");
  addCommon(playbackCommand);
  playbackCommand->add_option("--frames", live.frames, "stop after N frames");
  playbackCommand->add_option("--out", live.out, "write frame-000001.jpg ... into DIR");
  playbackCommand
      ->add_option("--silence-timeout", live.silenceTimeoutMs, "ms without data; 0: none")
      ->capture_default_str();

  CLI::App* queryCommand =
      app.add_subcommand("query", "list transaction items (source, start, duration, bytes)");
  addCommon(queryCommand);
  queryCommand->add_option("--timeout", queryTimeoutMs, "longest wait for the answer, ms")
      ->capture_default_str();

  CLI::App* keepaliveCommand = app.add_subcommand("keepalive", "hold a keep-alive channel");
  addCommon(keepaliveCommand);
  keepaliveCommand->add_option("--seconds", keepaliveSeconds, "how long")->required();

  CLI::App* authCommand =
      app.add_subcommand("auth", "check whether the server accepts the credentials");
  addCommon(authCommand);
  bool signedRequest = false;
  authCommand->add_flag("--signed", signedRequest,
                        "get a session key (POST /api/authentication_keys), then sign the request");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? 0 : kExitUsage;
  }
  {
    std::vector<Tavrin::Header> headers;
    std::string bad;
    if (!parseHeaders(common, headers, bad)) {
      std::fprintf(stderr, "tavrin: -H takes 'Name: value', not '%s'\n", terminalText(bad).c_str());
      return kExitUsage;
    }
    if (common.basic && common.digest) {
      std::fprintf(stderr, "tavrin: --basic and --digest exclude each other\n");
      return kExitUsage;
    }
  }
  if (!common.verbose) {
    setenv("TAVRIN_LOG_LEVEL", "warn", 0);
  }
  // Each line reaches a reader of the pipe as it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  if (liveCommand->parsed()) {
    return runLive(common, live);
  }
  if (queryCommand->parsed()) {
    return runQuery(common, queryTimeoutMs);
  }
  if (authCommand->parsed()) {
    return runAuth(common, signedRequest);
  }
  if (playbackCommand->parsed()) {
    return runPlayback(common, live);
  }
  return runKeepAlive(common, keepaliveSeconds);
}
