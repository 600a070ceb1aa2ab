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
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "contact_sheet.h"
#include "frame_output.h"
#include "keepalive.h"
#include "probe.h"
#include "tavrin/client/client.h"
#include "wall.h"

namespace {

using Clock = std::chrono::steady_clock;
using Tavrin::Failure;
using Tavrin::FailureReason;

// Set by the signal handler and polled by every stream loop, the probe and auth loops and the
// keep-alive call, so Ctrl-C or SIGTERM ends each at its next pass.
std::atomic<bool> g_interrupted{false};

// Installed for SIGINT and SIGTERM in main(); it does nothing but the atomic store.
void onSignal(int) { g_interrupted.store(true); }

// Serialises lines on standard output and standard error between streams.
std::mutex g_lines;

// kExitUsage is the code the exit table lists as a usage error, and kExitIo is 15, which
// exitCodeTable() lists as "output could not be written" in place of the library's reason name for
// that number.
constexpr int kExitUsage = 1;
constexpr int kExitIo = 15;

// The options shared by every subcommand; runStreams and runStream take copies, so prefix, jsonTag
// and url can differ per stream thread without touching main's copy.
struct Common {
  std::string url;
  std::string user;
  std::string password;
  std::string passwordEnv = "TAVRIN_PASSWORD";
  bool json = false;
  bool verbose = false;
  // Also caps the query's connect time-out, which runQuery limits to the whole --timeout.
  int connectTimeoutMs = 15000;
  bool basic = false;               // Basic with the first request
  bool digest = false;              // only Digest answers a challenge
  std::vector<std::string> headers; // "Name: value"
  std::string userAgent;
  // Passed to both stream and query options; the command line limits it to 0..100.
  int maxRedirects = 5;
  bool signedRequest = false;    // --signed
  std::string sessionKey;        // --session-key; empty: requested first
  std::string secret;            // --secret; empty: the password
  std::string caFile;            // --cacert
  std::string pinSha256;         // --pin-sha256
  bool insecure = false;         // --insecure
  std::vector<std::string> urls; // live and playback: one or more
  // main() switches this to standard error for --out -, so standard output carries pictures only.
  FILE* info = stdout;           // status lines; standard error with --out -
  std::string prefix;            // "[N] " before a stream's lines when there are several
  std::string jsonTag;           // ,"stream":N,"url":"..." in a stream's JSON lines
};

// The request headers given with -H; false (and `bad` set) for one without
// a colon. Values are checked by the library.
bool parseHeaders(const Common& common, std::vector<Tavrin::Header>& out, std::string& bad) {
  // Every -H line in order; with no -H the result is true and `out` is unchanged.
  for (const std::string& line : common.headers) {
    const std::size_t colon = line.find(':');
    // A colon at position 0 means an empty name, as in ": x", which is rejected like a line
    // without a colon.
    if (colon == std::string::npos || colon == 0) {
      bad = line;
      return false;
    }
    Tavrin::Header header;
    header.name = line.substr(0, colon);
    // Spaces and tabs after the colon are dropped, trailing ones kept: "Accept:  image/jpeg" gives
    // name "Accept" and value "image/jpeg"; "X-A:" gives an empty value; "Name : v" keeps the
    // space in the name "Name ".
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
  // Bytes from 0x80 up are copied as they are, so UTF-8 text survives; only the C0 controls and
  // DEL are escaped, e.g. ESC becomes \x1b.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      // Eight bytes hold the four characters of "\xNN" and the terminating NUL.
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

// The exit status is the failure reason's number, the same numbers exitCodeTable() prints with
// their names.
int exitCode(const Failure& failure) { return static_cast<int>(failure.reason); }

// Reports `failure` on standard error (and as a JSON line with --json).
int fail(const Common& common, const Failure& failure) {
  // One lock over both lines so another stream's output cannot fall between this error and its
  // JSON line.
  std::lock_guard<std::mutex> lock(g_lines);
  // The prefix is "[N] " only when several streams run, empty otherwise.
  std::fprintf(stderr, "tavrin: %s%s\n", common.prefix.c_str(), failure.text().c_str());
  if (common.json) {
    // The JSON line goes to common.info, which is standard error with --out -; jsonTag is empty
    // outside the stream subcommands, so the object closes right after the status.
    std::fprintf(common.info, "{\"error\":%s,\"reason\":%s,\"status\":%d%s}\n",
                 jsonText(failure.text()).c_str(),
                 jsonText(Tavrin::failureReasonName(failure.reason)).c_str(), failure.httpStatus,
                 common.jsonTag.c_str());
  }
  // Returned so callers can end with `return fail(...)`.
  return exitCode(failure);
}

// Credentials: --user/--password, else the URL's user with the password from
// the environment variable, else the URL as it is.
void credentials(const Common& common, Tavrin::Auth& auth, std::string& user,
                 std::string& password) {
  // An unset variable leaves fromEnv empty; main() already refused an unset one that was named
  // explicitly with --password-env.
  std::string fromEnv;
  if (const char* value = std::getenv(common.passwordEnv.c_str())) {
    fromEnv = value;
  }
  Tavrin::Url url;
  std::string error;
  // A URL that does not parse adds no user or password here; the other sources still apply.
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
  // Used with StreamOptions, QueryOptions and KeepAliveOptions, so each must have these fields;
  // signRequests relies on user and password being filled here first.
  credentials(common, options.auth, options.user, options.password);
  std::string bad;
  // The result is ignored because main() rejects a bad -H line before any subcommand runs.
  parseHeaders(common, options.headers, bad);
  options.userAgent = common.userAgent;
  options.caFile = common.caFile;
  options.pinSha256 = common.pinSha256;
  options.insecure = common.insecure;
}

// The TLS settings for the authentication-key request.
Tavrin::QueryOptions tlsOf(const Common& common) {
  // Only the TLS fields are set; the rest keep the library's defaults.
  Tavrin::QueryOptions options;
  options.caFile = common.caFile;
  options.pinSha256 = common.pinSha256;
  options.insecure = common.insecure;
  return options;
}

// Zero for frames or seconds means no such limit; reconnect is derived in main() from whether
// --reconnect was given, and reconnectDelayMs takes its value.
struct LiveArgs {
  long frames = 0;
  double seconds = 0;
  std::string out;
  bool raw = false;
  std::string contactSheet;
  std::string wall;
  int silenceTimeoutMs = 15000;
  // 16 << 20 is 16 777 216 bytes (16 MiB).
  unsigned maxFrameSize = 16u << 20;
  bool reconnect = false;
  int reconnectDelayMs = 3000;
};

// One stream of a live or playback run: what its thread reports to the
// progress lines, the wall and the exit status.
struct StreamRun {
  int index = 0;     // 1-based, as in the JSON lines
  std::string url;   // as given
  std::string shown; // redacted (no password)
  std::string outDir;
  // The counters, the state and the reconnect count are written by the stream's thread and read by
  // the main thread's progress lines and wall without a lock, hence atomics.
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  // Stays -1 until the first frame; progressLine then shows the age as "-".
  std::atomic<long long> lastFrameMs{-1}; // since the run's start
  // Holds a StreamState as int so it fits an atomic; progressLine casts it back.
  std::atomic<int> state{static_cast<int>(Tavrin::StreamState::Idle)};
  std::atomic<int> reconnects{0};
  // Stored last by runStream, after status, and polled by runStreams every 50 ms.
  std::atomic<bool> done{false};
  std::mutex latestMutex; // guards latest, latestNumber, fileName
  Tavrin::FrameDescriptor latest;
  std::uint64_t latestNumber = 0;
  std::string fileName;
  // A plain int is enough: it is written before `done` is stored and read only after the thread is
  // joined.
  int status = 0; // set by the stream's thread before `done`
};

// The text that tags a stream's JSON lines: ,"stream":N,"url":"..."
std::string jsonTag(const StreamRun& run) {
  return ",\"stream\":" + std::to_string(run.index) + ",\"url\":" + jsonText(run.shown);
}

// Reads frames from a LiveStream or a PlaybackStream until enough came, the
// time is up, the stream ended or Ctrl-C; the exit status in run.status.
template <class Stream>
int readFrames(const Common& common, const LiveArgs& args, Stream& stream,
               const Tavrin::StreamOptions& options, StreamRun& run, Clock::time_point start,
               tavrin_tool::PipeWriter* pipe) {
  // tag, prefix and info are copied into the state-change callback by value; run and common are
  // captured by reference.
  FILE* info = common.info;
  const std::string tag = jsonTag(run);
  const std::string prefix = common.prefix;
  const bool several = !prefix.empty();
  // Every state goes into run.state for the progress lines; Reconnecting is always reported on
  // standard error (and as JSON), the other states only with --verbose.
  stream.onStateChange([&, tag, prefix, info](const Tavrin::StateChange& change) {
    run.state.store(static_cast<int>(change.state));
    if (change.state == Tavrin::StreamState::Reconnecting) {
      // fetch_add returns the old value, so the first reconnect is numbered 1.
      const int count = run.reconnects.fetch_add(1) + 1;
      std::lock_guard<std::mutex> lock(g_lines);
      std::fprintf(stderr, "tavrin: %sreconnecting (%d): %s\n", prefix.c_str(), count,
                   change.failure.text().c_str());
      if (common.json) {
        std::fprintf(info, "{\"reconnect\":%d,\"reason\":%s,\"error\":%s%s}\n", count,
                     jsonText(Tavrin::failureReasonName(change.failure.reason)).c_str(),
                     jsonText(change.failure.text()).c_str(), tag.c_str());
      }
    } else if (common.verbose) {
      std::lock_guard<std::mutex> lock(g_lines);
      std::fprintf(stderr, "tavrin: %s%s (%s)%s%s\n", prefix.c_str(),
                   Tavrin::streamStateName(change.state), Tavrin::tcpStateName(change.tcpState),
                   change.failure ? ": " : "", change.failure ? change.failure.text().c_str() : "");
    }
  });
  // A Failure tests true when it holds a failure; a failed open is reported and its reason becomes
  // the exit status.
  if (Failure failure = stream.open(run.url, options)) {
    return fail(common, failure);
  }
  {
    std::lock_guard<std::mutex> lock(g_lines);
    std::fprintf(stderr, "tavrin: %sreading %s\n", prefix.c_str(), stream.url().c_str());
  }

  // Per-frame lines only for one stream off a terminal; progress lines are
  // drawn by the run for all streams.
  const bool terminal = isatty(fileno(info)) == 1;
  tavrin_tool::FrameSampler sampler(16);
  // `whole` carries the descriptor with the arrival times and the key-frame flag; `frame` is a
  // reference into it, refilled by every next().
  Tavrin::Frame whole;
  const Tavrin::FrameDescriptor& frame = whole.descriptor;
  int status = 0;
  bool ended = false;
  std::uint64_t skipped = 0;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  bool pipeClosed = false;
  // The limits are checked before each pull, so --frames 10 stops right after the tenth frame; the
  // 100 ms wait of next() bounds how late Ctrl-C or --seconds is noticed.
  while (!g_interrupted.load()) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if ((args.frames > 0 && count >= static_cast<std::uint64_t>(args.frames)) ||
        (args.seconds > 0 && elapsed >= args.seconds)) {
      break;
    }
    const typename Stream::Pull pull = stream.next(whole, std::chrono::milliseconds(100));
    if (pull == Stream::Pull::Ended) {
      ended = true;
      break;
    }
    // Any other result, such as nothing within 100 ms, loops back to the limit checks.
    if (pull != Stream::Pull::Frame) {
      continue;
    }
    ++count;
    bytes += frame.size;
    // Published for the progress lines: counts, bytes and the frame's age in milliseconds since
    // the shared start.
    run.frames.store(count);
    run.bytes.store(bytes);
    run.lastFrameMs.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    std::string fileName;
    {
      // The latest frame is copied only with --wall, so without it no descriptor is copied per
      // frame; fileName is read under the same lock because playback's onFileName callback sets
      // it.
      std::lock_guard<std::mutex> lock(run.latestMutex);
      if (!args.wall.empty()) {
        run.latest = frame;
        run.latestNumber = count;
      }
      fileName = run.fileName;
    }
    // With a pipe no files are written; runStreams also leaves outDir empty in that case.
    if (pipe != nullptr) {
      const tavrin_tool::PipeWriter::Result result = pipe->write(frame);
      if (result == tavrin_tool::PipeWriter::Result::Skipped) {
        ++skipped;
      } else if (result == tavrin_tool::PipeWriter::Result::Closed) {
        // Closed breaks the loop with status 0 and is named "output closed" in the summary.
        pipeClosed = true; // the reader went away: a normal end
        break;
      } else if (result == tavrin_tool::PipeWriter::Result::Failed) {
        std::lock_guard<std::mutex> lock(g_lines);
        std::fprintf(stderr, "tavrin: cannot write to standard output: %s\n", std::strerror(errno));
        status = kExitIo;
        break;
      }
    } else if (!run.outDir.empty() && frame.data.holder != nullptr) {
      // E.g. frame 42 of image/jpeg gives "/frame-000042.jpg"; %06llu pads to six digits and uses
      // more past 999999, which 40 bytes still hold.
      char name[40];
      std::snprintf(name, sizeof name, "/frame-%06llu.%s", static_cast<unsigned long long>(count),
                    tavrin_tool::extensionFor(frame.attr.contentType));
      const std::string path = run.outDir + name;
      FILE* file = std::fopen(path.c_str(), "wb");
      // `written` requires the whole frame; a short write, a failed open and a failed close each
      // end the stream with kExitIo.
      const bool written = file != nullptr && std::fwrite(frame.data.holder->getData(), 1,
                                                          frame.size, file) == frame.size;
      // fclose is evaluated before !written, so an opened file is always closed, even after a
      // short write.
      if (file == nullptr || std::fclose(file) != 0 || !written) {
        std::lock_guard<std::mutex> lock(g_lines);
        std::fprintf(stderr, "tavrin: cannot write %s\n", path.c_str());
        status = kExitIo;
        break;
      }
    }
    // The sampler sees every frame; which ones end on the sheet is its choice.
    if (!args.contactSheet.empty()) {
      sampler.offer(frame);
    }
    // With --json a line goes out for every frame, on a terminal and with a pipe alike.
    if (common.json) {
      std::lock_guard<std::mutex> lock(g_lines);
      // time: the server's (0 when it sent none); arrival: when the last
      // byte came, in microseconds on the monotonic and the wall clock.
      std::fprintf(info,
                   "{\"frame\":%llu,\"bytes\":%u,\"contentType\":%s,\"time\":%lld,"
                   "\"arrivalSteady\":%lld,\"arrivalWall\":%lld,\"keyFrame\":%s%s%s%s}\n",
                   static_cast<unsigned long long>(count), frame.size,
                   jsonText(frame.attr.contentType).c_str(), static_cast<long long>(frame.time),
                   static_cast<long long>(whole.arrivalSteady),
                   static_cast<long long>(whole.arrivalWall), whole.keyFrame ? "true" : "false",
                   fileName.empty() ? "" : ",\"fileName\":",
                   fileName.empty() ? "" : jsonText(fileName).c_str(), tag.c_str());
    } else if (!terminal && pipe == nullptr) {
      std::lock_guard<std::mutex> lock(g_lines);
      std::fprintf(info, "%sframe %llu: %u bytes of %s\n", prefix.c_str(),
                   static_cast<unsigned long long>(count), frame.size,
                   terminalText(frame.attr.contentType).c_str());
    }
  }
  // Failure, state and the counters are read before close() ends the stream.
  const Failure failure = stream.failure();
  // completed: the stream ended on its own, in state Ended and without a failure; `ended` alone
  // may also be an end by failure.
  const bool completed = ended && !failure && stream.state() == Tavrin::StreamState::Ended;
  const std::uint64_t dropped = stream.framesDropped();
  const std::uint64_t handshakes = stream.tlsHandshakes();
  const std::uint64_t resumed = stream.tlsResumptions();
  stream.close();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // No sheet is written when no frame was sampled, e.g. when the stream failed before its first
  // frame.
  if (!args.contactSheet.empty() && !sampler.frames().empty()) {
    std::string error;
    std::string path = args.contactSheet;
    // The index goes before the extension only when the last dot follows the last slash:
    // "out.d/sheet" becomes "out.d/sheet-2", not "out-2.d/sheet".
    if (several) { // sheet.jpg -> sheet-2.jpg
      const std::size_t dot = path.rfind('.');
      const std::size_t slash = path.rfind('/');
      const std::string suffix = "-" + std::to_string(run.index);
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        path.insert(dot, suffix);
      } else {
        path += suffix;
      }
    }
    if (!tavrin_tool::writeContactSheet(sampler.frames(), path, 4, 320, error)) {
      std::lock_guard<std::mutex> lock(g_lines);
      std::fprintf(stderr, "tavrin: %scontact sheet: %s\n", prefix.c_str(), error.c_str());
      // An earlier write error keeps its status; kExitIo only when there was none.
      status = status != 0 ? status : kExitIo;
    }
  }
  // Why the run of this stream ended: for people, and a word for --json.
  constexpr bool playback = std::is_same<Stream, Tavrin::PlaybackStream>::value;
  std::string why = "done";
  const char* end = "done";
  // Checked in this order: Ctrl-C, the pipe's reader leaving, the stream's own end, an end by
  // failure; a reached --frames or --seconds limit keeps "done".
  if (g_interrupted.load()) {
    why = end = "interrupted";
  } else if (pipeClosed) {
    why = end = "output closed";
  } else if (completed) {
    why = playback ? "span complete" : "stream ended: the server finished the answer";
    end = playback ? "span complete" : "finished";
  } else if (ended) {
    why = failure ? "stream failed: " + failure.text() : std::string("stream ended");
    end = failure ? "failed" : "ended";
  }
  {
    std::lock_guard<std::mutex> lock(g_lines);
    if (common.json) {
      // "reason" appears only for an end by failure, and the TLS counts only when at least one
      // handshake took place.
      std::fprintf(info,
                   "{\"summary\":{\"frames\":%llu,\"bytes\":%llu,\"seconds\":%.3f,\"dropped\":%"
                   "llu,\"reconnects\":%d,\"end\":%s%s%s%s}%s}\n",
                   static_cast<unsigned long long>(count), static_cast<unsigned long long>(bytes),
                   seconds, static_cast<unsigned long long>(dropped), run.reconnects.load(),
                   jsonText(end).c_str(), failure && ended ? ",\"reason\":" : "",
                   failure && ended ? jsonText(Tavrin::failureReasonName(failure.reason)).c_str()
                                    : "",
                   handshakes == 0 ? ""
                                   : (",\"tlsHandshakes\":" + std::to_string(handshakes) +
                                      ",\"tlsResumed\":" + std::to_string(resumed))
                                         .c_str(),
                   tag.c_str());
    }
    if (handshakes > 0 && common.verbose) {
      std::fprintf(stderr, "tavrin: %sTLS: %llu handshakes, %llu resumed a session\n",
                   prefix.c_str(), static_cast<unsigned long long>(handshakes),
                   static_cast<unsigned long long>(resumed));
    }
    std::fprintf(stderr, "tavrin: %s%llu frames, %llu bytes in %.2f s (%s)\n", prefix.c_str(),
                 static_cast<unsigned long long>(count), static_cast<unsigned long long>(bytes),
                 seconds, terminalText(why).c_str());
    // Parts PipeWriter returned as Skipped, i.e. those not written to the pipe.
    if (skipped > 0) {
      std::fprintf(stderr, "tavrin: %s%llu parts that are not JPEG pictures not written\n",
                   prefix.c_str(), static_cast<unsigned long long>(skipped));
    }
  }
  // A write error outranks any stream failure.
  if (status != 0) {
    return status;
  }
  // A stream that failed before what was asked for (the frames, the time,
  // or without either the end of the answer) reports why: a camera that
  // closed, reset or went silent is not a success.
  if (failure && ended) {
    return fail(common, failure);
  }
  // So does one that kept reconnecting without a frame until the time was up.
  const bool enough =
      args.frames > 0 ? count >= static_cast<std::uint64_t>(args.frames) : count > 0;
  // E.g. --reconnect --seconds 10 to a camera that never answers: no frame, a failure, so the
  // failure is the exit status instead of 0.
  if (failure && !enough && args.reconnect && !g_interrupted.load()) {
    return fail(common, failure);
  }
  return 0;
}

// Signed requests (--signed): the session key given, or one requested
// first with the user and password; the secret given, or the password.
template <class Options> Failure signRequests(const Common& common, Options& options) {
  // Without --signed the options are left as they are.
  if (!common.signedRequest) {
    return Failure{};
  }
  std::string key = common.sessionKey;
  if (key.empty()) {
    // The key is requested from common.url with the user and password that requestOptions put into
    // `options`, so this must run after requestOptions.
    const Tavrin::SessionKeyResult result = Tavrin::requestSessionKey(
        common.url, options.user, options.password,
        std::chrono::milliseconds(common.connectTimeoutMs), tlsOf(common));
    if (!result.ok()) {
      return result.failure;
    }
    key = result.sessionKey;
  }
  options.auth = Tavrin::Auth::Signed;
  options.sessionKey = key;
  // The secret defaults to the password, which may come from the environment.
  options.secret = !common.secret.empty() ? common.secret : options.password;
  return Failure{};
}

// Shared by live, playback and probe; probe passes default LiveArgs, so it runs with a 15 s
// silence time-out and without reconnects.
Tavrin::StreamOptions streamOptions(const Common& common, const LiveArgs& args) {
  Tavrin::StreamOptions options;
  requestOptions(common, options);
  options.connectTimeout = std::chrono::milliseconds(common.connectTimeoutMs);
  options.silenceTimeout = std::chrono::milliseconds(args.silenceTimeoutMs);
  options.maxFrameSize = args.maxFrameSize;
  options.queueCapacity = 256;
  options.maxRedirects = common.maxRedirects;
  options.autoReconnect = args.reconnect;
  options.reconnectDelay = std::chrono::milliseconds(args.reconnectDelayMs);
  return options;
}

// One stream's thread: opens it, reads it, sets run.status; a playback span
// cut short is a failure.
template <class Stream>
void runStream(Common common, const LiveArgs& args, StreamRun& run, Clock::time_point start,
               tavrin_tool::PipeWriter* pipe) {
  // `common` is this thread's own copy, so setting url and jsonTag here affects no other stream.
  common.url = run.url;
  common.jsonTag = jsonTag(run);
  Stream stream;
  Tavrin::StreamOptions options = streamOptions(common, args);
  int status = 0;
  // A signing failure still sets run.status and done below, so runStreams never waits on this
  // stream.
  if (Failure failure = signRequests(common, options)) {
    status = fail(common, failure);
  } else {
    if constexpr (std::is_same<Stream, Tavrin::PlaybackStream>::value) {
      // The recorded file's name is printed once, when the first one arrives and without --json;
      // it is kept for the JSON frame lines. latestMutex is taken before g_lines here, and
      // readFrames never holds g_lines while taking latestMutex.
      stream.onFileName([&run, &common](const std::string& name) {
        std::lock_guard<std::mutex> lock(run.latestMutex);
        if (run.fileName.empty() && !common.json) {
          std::lock_guard<std::mutex> lines(g_lines);
          std::fprintf(stderr, "tavrin: %srecorded file %s\n", common.prefix.c_str(),
                       terminalText(name).c_str());
        }
        run.fileName = name;
      });
    }
    status = readFrames(common, args, stream, options, run, start, pipe);
    // readFrames returns 0 for a playback whose stream failed without ending; with neither
    // --frames nor --seconds the whole span was asked for, so any failure then makes it a failure.
    if constexpr (std::is_same<Stream, Tavrin::PlaybackStream>::value) {
      const Failure failure = stream.failure();
      if (status == 0 && failure && !g_interrupted.load() && args.frames == 0 &&
          args.seconds == 0) {
        status = fail(common, failure); // a span cut short is a failure
      }
    }
  }
  run.status = status;
  run.done.store(true);
}

// The name of a stream on the wall and in progress lines: its index and
// redacted URL without the scheme.
std::string streamName(const StreamRun& run) {
  std::string text = run.shown;
  if (text.compare(0, 7, "http://") == 0) {
    text.erase(0, 7);
  }
  const std::size_t at = text.find('@'); // the user name takes room the place needs
  if (at != std::string::npos && at < text.find('/')) {
    text.erase(0, at + 1);
  }
  return std::to_string(run.index) + " " + text;
}

// The progress line of a stream: state, frames/s and kbit/s since the last
// line, age of the last frame, reconnects.
std::string progressLine(const StreamRun& run, double interval, std::uint64_t framesBefore,
                         std::uint64_t bytesBefore, Clock::time_point start) {
  const std::uint64_t frames = run.frames.load();
  const std::uint64_t bytes = run.bytes.load();
  const long long last = run.lastFrameMs.load();
  const long long now =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // "-" until the stream's first frame.
  char age[32] = "-";
  if (last >= 0) {
    std::snprintf(age, sizeof age, "%.1f s", (now - last) / 1000.0);
  }
  char line[512];
  // The name is padded and cut to 32 columns; rates cover the time since the previous line: 125000
  // bytes in 1.0 s give 125000 * 8 / 1000 / 1.0 = 1000 kbit/s.
  std::snprintf(line, sizeof line,
                "%-32.32s %-12s %6.1f frames/s %8.0f kbit/s  last %-7s %8llu frames  %d "
                "reconnects",
                streamName(run).c_str(),
                run.done.load()
                    ? "done"
                    : Tavrin::streamStateName(static_cast<Tavrin::StreamState>(run.state.load())),
                interval > 0 ? (frames - framesBefore) / interval : 0.0,
                interval > 0 ? (bytes - bytesBefore) * 8 / 1000.0 / interval : 0.0, age,
                static_cast<unsigned long long>(frames), run.reconnects.load());
  return line;
}

// Writes the wall from the latest frame of each stream; with --json one
// line naming the frame number of each tile.
bool writeWall(const Common& common, const LiveArgs& args,
               std::vector<std::unique_ptr<StreamRun>>& runs) {
  // One tile per stream in run order; a stream without a frame yet gives a default descriptor and
  // frame number 0.
  std::vector<tavrin_tool::WallTile> tiles;
  std::string numbers;
  for (auto& run : runs) {
    tavrin_tool::WallTile tile;
    tile.name = streamName(*run);
    std::uint64_t number = 0;
    {
      std::lock_guard<std::mutex> lock(run->latestMutex);
      tile.frame = run->latest;
      number = run->latestNumber;
    }
    // E.g. "12,0,40" for three streams, the middle one still without a frame.
    numbers += (numbers.empty() ? "" : ",") + std::to_string(number);
    tiles.push_back(std::move(tile));
  }
  std::string error;
  if (!tavrin_tool::writeWall(tiles, args.wall, error)) {
    std::lock_guard<std::mutex> lock(g_lines);
    std::fprintf(stderr, "tavrin: wall: %s\n", error.c_str());
    return false;
  }
  if (common.json) {
    std::lock_guard<std::mutex> lock(g_lines);
    std::fprintf(common.info, "{\"wall\":%s,\"frames\":[%s]}\n", jsonText(args.wall).c_str(),
                 numbers.c_str());
  }
  return true;
}

// Several streams in one run, each on its own connection and thread. The
// exit status is the worst (highest) of the streams'.
template <class Stream> int runStreams(const Common& common, const LiveArgs& args) {
  // `several` decides the "[N] " prefixes, the DIR/stream-N folders and the FILE-N contact sheets.
  const bool several = common.urls.size() > 1;
  std::unique_ptr<tavrin_tool::PipeWriter> pipe;
  // One PipeWriter on standard output; main() allows --out - with a single URL only.
  if (args.out == "-") {
    pipe = std::make_unique<tavrin_tool::PipeWriter>(stdout, args.raw);
  } else if (!args.out.empty() && mkdir(args.out.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "tavrin: cannot create %s: %s\n", args.out.c_str(), std::strerror(errno));
    return kExitIo;
  }
  std::vector<std::unique_ptr<StreamRun>> runs;
  for (std::size_t i = 0; i < common.urls.size(); ++i) {
    auto run = std::make_unique<StreamRun>();
    run->index = static_cast<int>(i) + 1;
    run->url = common.urls[i];
    run->shown = Tavrin::redactUrl(run->url);
    if (!args.out.empty() && !pipe) {
      // A single stream writes straight into DIR; several get DIR/stream-1, DIR/stream-2, ...
      // created here.
      run->outDir = several ? args.out + "/stream-" + std::to_string(run->index) : args.out;
      if (several && mkdir(run->outDir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "tavrin: cannot create %s: %s\n", run->outDir.c_str(),
                     std::strerror(errno));
        return kExitIo;
      }
    }
    // StreamRun holds atomics and mutexes and cannot move, so the vector holds pointers and each
    // thread's reference stays valid.
    runs.push_back(std::move(run));
  }
  // One start for all threads, so lastFrameMs, elapsed times and the progress ages agree.
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& run : runs) {
    Common copy = common;
    if (several) {
      copy.prefix = "[" + std::to_string(run->index) + "] ";
    }
    // Each thread gets its own Common by value, args by const reference, its StreamRun by
    // reference and the shared pipe or nullptr.
    threads.emplace_back(runStream<Stream>, copy, std::cref(args), std::ref(*run), start,
                         pipe.get());
  }
  // Progress lines on a terminal (redrawn in place), the wall every second.
  const bool terminal = !common.json && isatty(fileno(common.info)) == 1;
  std::vector<std::uint64_t> framesBefore(runs.size(), 0);
  std::vector<std::uint64_t> bytesBefore(runs.size(), 0);
  Clock::time_point lastLines = start;
  Clock::time_point lastWall = start;
  bool drawn = false;
  int status = 0;
  // After the first draw the cursor moves up one line per stream and each line is cleared and
  // rewritten in place; a final draw leaves the lines standing.
  const auto draw = [&](bool final) {
    const Clock::time_point now = Clock::now();
    const double interval = std::chrono::duration<double>(now - lastLines).count();
    std::lock_guard<std::mutex> lock(g_lines);
    if (drawn) {
      std::fprintf(common.info, "\x1b[%zuA", runs.size());
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      std::fprintf(
          common.info, "\r\x1b[K%s\n",
          progressLine(*runs[i], interval, framesBefore[i], bytesBefore[i], start).c_str());
      framesBefore[i] = runs[i]->frames.load();
      bytesBefore[i] = runs[i]->bytes.load();
    }
    std::fflush(common.info);
    drawn = !final;
    lastLines = now;
  };
  // Polls every 50 ms until every stream is done; the progress lines and the wall are redrawn at
  // most once a second.
  for (;;) {
    bool all = true;
    for (auto& run : runs) {
      all = all && run->done.load();
    }
    if (all) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Clock::time_point now = Clock::now();
    if (terminal && now - lastLines >= std::chrono::seconds(1)) {
      draw(false);
    }
    if (!args.wall.empty() && now - lastWall >= std::chrono::seconds(1)) {
      lastWall = now;
      // A failed wall sets kExitIo but the streams go on.
      if (!writeWall(common, args, runs)) {
        status = kExitIo;
      }
    }
  }
  // All threads are joined before the last drawing, so every status and counter is final.
  for (std::thread& thread : threads) {
    thread.join();
  }
  if (terminal) {
    draw(true);
  }
  if (!args.wall.empty() && !writeWall(common, args, runs)) {
    status = kExitIo;
  }
  // The worst stream wins: the highest status.
  for (auto& run : runs) {
    status = std::max(status, run->status);
  }
  return status;
}

// Shared through a shared_ptr so a worker that runQuery gave up on can still write its result into
// it after runQuery has returned.
struct QueryCall {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  Tavrin::QueryResult result;
};

// The query within `timeoutMs` in all (key request, connect and answer):
// the library bounds the connect and the answer each, so the call runs on a
// thread of its own and the tool gives up on it at the deadline.
int runQuery(const Common& common, int timeoutMs) {
  // One deadline for the key request, the connect and the answer together.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto state = std::make_shared<QueryCall>();
  std::thread worker([state, common, timeoutMs, deadline] {
    Tavrin::QueryOptions options;
    requestOptions(common, options);
    options.connectTimeout =
        std::chrono::milliseconds(std::min(common.connectTimeoutMs, timeoutMs));
    options.maxRedirects = common.maxRedirects;
    Tavrin::QueryResult result;
    if (Failure failure = signRequests(common, options)) {
      result.failure = failure;
    } else {
      // What is left after a key request; at least 1 ms, so a budget already spent still gives the
      // library a positive time-out.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      options.timeout = std::max(std::chrono::milliseconds(1), left);
      result = Tavrin::runTransactionQuery(common.url, options);
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->result = std::move(result);
    state->done = true;
    state->cond.notify_all();
  });
  Tavrin::QueryResult result;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    // A little grace for the library's own time-out to be the one reported.
    if (!state->cond.wait_until(lock, deadline + std::chrono::milliseconds(200),
                                [&] { return state->done; })) {
      lock.unlock();
      // The worker cannot be stopped, so it is detached, and std::_Exit ends the process without
      // destructors or atexit handlers; the streams are flushed first so the error reaches its
      // reader.
      worker.detach();
      fail(common, Failure{FailureReason::Timeout, 0, "",
                           "no complete answer within " + std::to_string(timeoutMs) + " ms"});
      std::fflush(nullptr);
      std::_Exit(static_cast<int>(FailureReason::Timeout)); // the call still runs: do not wait
    }
    // Copied under the lock before joining the worker that finished.
    result = state->result;
  }
  worker.join();
  if (!result.ok()) {
    return fail(common, result.failure);
  }
  if (!common.json) {
    std::printf("%-12s %20s %12s %10s\n", "source", "start", "duration", "bytes");
  }
  for (const Tavrin::FrameDescriptor& item : result.items) {
    // The source shows as "serverId/deviceId", e.g. "3/17".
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
  // The answer's status comes from onStatus of a live stream on the URL; whatever the body is,
  // only the status decides.
  Tavrin::StreamOptions options;
  requestOptions(common, options);
  options.connectTimeout = std::chrono::milliseconds(common.connectTimeoutMs);
  if (signedRequest) {
    const Tavrin::SessionKeyResult key = Tavrin::requestSessionKey(
        common.url, options.user, options.password,
        std::chrono::milliseconds(common.connectTimeoutMs), tlsOf(common));
    if (!key.ok()) {
      return fail(common, key.failure);
    }
    if (!common.json) {
      std::printf("session key received (%zu characters)\n", key.sessionKey.size());
    }
    options.auth = Tavrin::Auth::Signed;
    options.sessionKey = key.sessionKey;
    // The secret is always the password here; --secret is not used by this subcommand.
    options.secret = options.password;
  }
  std::atomic<int> status{0};
  Tavrin::LiveStream stream;
  stream.onStatus([&](int code) { status.store(code); });
  if (Failure failure = stream.open(common.url, options)) {
    return fail(common, failure);
  }
  Tavrin::FrameDescriptor frame;
  // The loop waits up to 30 s for any status, Ctrl-C or the stream's end; its body is empty,
  // next() only paces it in 100 ms steps.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (status.load() == 0 && !g_interrupted.load() && Clock::now() < deadline &&
         stream.next(frame, std::chrono::milliseconds(100)) != Tavrin::LiveStream::Pull::Ended) {
  }
  const Failure failure = stream.failure();
  stream.close();
  // 200 means accepted; another status is reported as an HttpStatus failure with that code; no
  // status at all reports the stream's failure, else a time-out.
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
int runKeepAlive(const Common& common, int seconds, int intervalMs) {
  // The heartbeat callback runs on the library's scheduler thread, so the count it last saw is
  // kept in an atomic for the summary.
  tavrin_tool::KeepAliveOptions options;
  requestOptions(common, options);
  options.connectTimeout = std::chrono::milliseconds(common.connectTimeoutMs);
  options.duration = std::chrono::seconds(seconds);
  options.interval = std::chrono::milliseconds(intervalMs);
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

// `tavrin probe URL`: a few seconds of the stream read with the credentials
// (statuses, part types and sizes, rates, key frames, time stamps, JPEG
// picture sizes), then the answer's head as the server sends it to a client
// without credentials (status, headers, the schemes it asks for, boundary,
// the first part's headers; again with Basic when only Basic is asked for).
int runProbe(const Common& common, double seconds, long frameLimit) {
  // Parsed here because fetchAnswerHead takes the parsed URL; an unparsable one ends the probe
  // before any connection.
  Tavrin::Url url;
  std::string error;
  if (!Tavrin::parseUrl(common.url, url, error)) {
    return fail(common, Failure{FailureReason::InvalidUrl, 0, "", error});
  }
  // The -H headers as name/value pairs for fetchAnswerHead; bad lines were already refused in
  // main().
  tavrin_tool::HeaderList extra;
  {
    std::vector<Tavrin::Header> headers;
    std::string bad;
    parseHeaders(common, headers, bad);
    for (const Tavrin::Header& header : headers) {
      extra.emplace_back(header.name, header.value);
    }
  }
  LiveArgs args;
  Tavrin::StreamOptions options = streamOptions(common, args);
  if (Failure failure = signRequests(common, options)) {
    return fail(common, failure);
  }
  Tavrin::LiveStream stream;
  std::mutex statusMutex;
  std::vector<int> statuses;
  // Every status the stream reports is kept in order; the mutex guards the list against the
  // callback while it is copied below.
  stream.onStatus([&](int code) {
    std::lock_guard<std::mutex> lock(statusMutex);
    statuses.push_back(code);
  });
  if (Failure failure = stream.open(common.url, options)) {
    return fail(common, failure);
  }
  tavrin_tool::PartStats stats;
  const Clock::time_point start = Clock::now();
  Tavrin::FrameDescriptor frame;
  // Stops at --frames, at --seconds, at the stream's end or on Ctrl-C.
  while (!g_interrupted.load() && static_cast<long>(stats.frames()) < frameLimit &&
         Clock::now() - start < std::chrono::duration<double>(seconds)) {
    const Tavrin::LiveStream::Pull pull = stream.next(frame, std::chrono::milliseconds(100));
    if (pull == Tavrin::LiveStream::Pull::Ended) {
      break;
    }
    if (pull == Tavrin::LiveStream::Pull::Frame) {
      stats.offer(frame, std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  const Failure failure = stream.failure();
  stream.close();
  std::vector<int> seen;
  {
    std::lock_guard<std::mutex> lock(statusMutex);
    seen = statuses;
  }
  // The head comes second: a server that takes one client at a time (ffmpeg's)
  // still shows its stream.
  tavrin_tool::AnswerHead head;
  std::string headError;
  const bool headRead = tavrin_tool::fetchAnswerHead(url, extra, common.userAgent,
                                                     common.connectTimeoutMs, head, headError);
  std::vector<std::string> schemes;
  bool partLength = false;
  int firstStatus = 0;
  if (headRead) {
    firstStatus = head.status;
    // basicOnly stays true only while every WWW-Authenticate scheme is Basic; with none it is
    // vacuously true, which the test below excludes by requiring at least one scheme.
    bool basicOnly = true;
    for (const auto& header : head.headers) {
      // mediaType lower-cases, so the header name matches in any case, e.g. "WWW-Authenticate".
      if (tavrin_tool::mediaType(header.first) == "www-authenticate") {
        // The scheme is the text before the first space: "Digest realm=..." gives "Digest".
        schemes.push_back(header.second.substr(0, header.second.find(' ')));
        basicOnly = basicOnly && tavrin_tool::mediaType(schemes.back()) == "basic";
      }
    }
    // A server that asks for Basic only gets it, as the stream would send
    // it: the head of the real answer (its boundary, its first part) shows.
    Tavrin::Auth auth = Tavrin::Auth::None;
    std::string user;
    std::string password;
    credentials(common, auth, user, password);
    // Basic is sent only to a 401 that asks for Basic alone, when Digest and signing were not
    // asked for and there is a user.
    if (head.status == 401 && !schemes.empty() && basicOnly && !common.digest &&
        !common.signedRequest && !user.empty()) {
      tavrin_tool::HeaderList withAuth = extra;
      withAuth.emplace_back("Authorization", "Basic " + tavrin_tool::base64(user + ":" + password));
      tavrin_tool::AnswerHead second;
      std::string secondError;
      if (tavrin_tool::fetchAnswerHead(url, withAuth, common.userAgent, common.connectTimeoutMs,
                                       second, secondError)) {
        // If the second request fails, the unauthenticated head is kept and shown.
        head = second;
      }
    }
    for (const auto& header : head.partHeaders) {
      // True when the first part carries a Content-Length header.
      partLength = partLength || tavrin_tool::mediaType(header.first) == "content-length";
    }
  }

  const std::string shown = Tavrin::redactUrl(common.url);
  if (common.json) {
    // The whole probe is assembled into one JSON object and printed as a single line.
    std::string out = "{\"url\":" + jsonText(shown) + ",\"statuses\":[";
    for (std::size_t i = 0; i < seen.size(); ++i) {
      out += (i ? "," : "") + std::to_string(seen[i]);
    }
    out += "]";
    if (headRead) {
      out += ",\"firstStatus\":" + std::to_string(firstStatus) +
             ",\"answer\":{\"status\":" + std::to_string(head.status) + ",\"headers\":[";
      for (std::size_t i = 0; i < head.headers.size(); ++i) {
        out += std::string(i ? "," : "") + "[" + jsonText(head.headers[i].first) + "," +
               jsonText(head.headers[i].second) + "]";
      }
      out += "]}";
    } else {
      out += ",\"answerError\":" + jsonText(headError);
    }
    out += ",\"authSchemes\":[";
    for (std::size_t i = 0; i < schemes.size(); ++i) {
      out += (i ? "," : "") + jsonText(schemes[i]);
    }
    out +=
        "],\"boundary\":" + (head.boundary.empty() ? std::string("null") : jsonText(head.boundary));
    if (head.partSeen) {
      out += ",\"partHeaders\":[";
      for (std::size_t i = 0; i < head.partHeaders.size(); ++i) {
        out += (i ? "," : "") + jsonText(head.partHeaders[i].first);
      }
      out += std::string("],\"partLengths\":") + (partLength ? "true" : "false");
    }
    out += ",\"parts\":{";
    bool first = true;
    for (const auto& type : stats.types()) {
      char numbers[160];
      std::snprintf(numbers, sizeof numbers,
                    "{\"count\":%llu,\"bytes\":%llu,\"smallest\":%u,\"largest\":%u}",
                    static_cast<unsigned long long>(type.second.count),
                    static_cast<unsigned long long>(type.second.bytes), type.second.smallest,
                    type.second.largest);
      out += (first ? "" : ",") + jsonText(type.first) + ":" + numbers;
      first = false;
    }
    char numbers[256];
    std::snprintf(numbers, sizeof numbers,
                  "},\"frames\":%llu,\"framesPerSecond\":%.2f,\"timeStampFramesPerSecond\":%.2f,"
                  "\"keyFrames\":%llu,\"timeStamps\":%llu,\"undecodablePictures\":%llu",
                  static_cast<unsigned long long>(stats.frames()), stats.arrivalRate(),
                  stats.timeStampRate(), static_cast<unsigned long long>(stats.keyFrames()),
                  static_cast<unsigned long long>(stats.timed()),
                  static_cast<unsigned long long>(stats.undecodable()));
    out += numbers;
    out += ",\"pictureSizes\":[";
    for (std::size_t i = 0; i < stats.pictureSizes().size(); ++i) {
      out += (i ? "," : "") + jsonText(stats.pictureSizes()[i]);
    }
    out += "]";
    if (failure) {
      out += ",\"failure\":" + jsonText(failure.text());
    }
    std::printf("%s}\n", out.c_str());
  } else {
    std::printf("url            %s\n", terminalText(shown).c_str());
    std::string list;
    for (int code : seen) {
      list += (list.empty() ? "" : ", ") + std::to_string(code);
    }
    std::printf("statuses       %s\n", list.empty() ? "(no answer)" : list.c_str());
    if (headRead) {
      if (firstStatus != head.status) {
        std::printf("first answer   %d without credentials\n", firstStatus);
      }
      std::printf("answer         %d %s%s\n", head.status, terminalText(head.reason).c_str(),
                  firstStatus != head.status ? " (with Basic credentials)" : "");
      for (const auto& header : head.headers) {
        std::printf("  %s: %s\n", terminalText(header.first).c_str(),
                    terminalText(header.second).c_str());
      }
    } else {
      std::printf("answer         none: %s\n", headError.c_str());
    }
    std::string schemeList;
    for (const std::string& scheme : schemes) {
      schemeList += (schemeList.empty() ? "" : ", ") + terminalText(scheme);
    }
    std::printf("auth asked     %s\n", schemeList.empty() ? "none" : schemeList.c_str());
    std::printf("boundary       %s\n",
                head.boundary.empty() ? "none" : terminalText(head.boundary).c_str());
    if (head.partSeen) {
      std::string names;
      for (const auto& header : head.partHeaders) {
        names += (names.empty() ? "" : ", ") + terminalText(header.first);
      }
      std::printf("part headers   %s\n", names.c_str());
      std::printf("part lengths   %s\n",
                  partLength ? "given (Content-Length)" : "not given (parts end at the boundary)");
    }
    for (const auto& type : stats.types()) {
      // The average is the type's bytes divided by its count, rounded down.
      std::printf("parts          %s: %llu, %u..%u bytes, %llu on average\n",
                  terminalText(type.first).c_str(),
                  static_cast<unsigned long long>(type.second.count), type.second.smallest,
                  type.second.largest,
                  static_cast<unsigned long long>(type.second.bytes / type.second.count));
    }
    std::printf("frames         %llu in %.1f s\n", static_cast<unsigned long long>(stats.frames()),
                std::chrono::duration<double>(Clock::now() - start).count());
    std::printf("frames/s       %.2f as they arrived, %.2f by their time stamps\n",
                stats.arrivalRate(), stats.timeStampRate());
    std::printf("key frames     %llu of %llu\n", static_cast<unsigned long long>(stats.keyFrames()),
                static_cast<unsigned long long>(stats.frames()));
    // "present" only when every frame had a time stamp and there was at least one frame.
    std::printf("time stamps    %s (%llu of %llu)\n",
                stats.timed() == stats.frames() && stats.frames() > 0 ? "present"
                : stats.timed() > 0                                   ? "partly present"
                                                                      : "absent",
                static_cast<unsigned long long>(stats.timed()),
                static_cast<unsigned long long>(stats.frames()));
    std::string sizes;
    for (const std::string& size : stats.pictureSizes()) {
      sizes += (sizes.empty() ? "" : ", ") + size;
    }
    std::printf("picture        %s%s\n", sizes.empty() ? "no JPEG picture" : sizes.c_str(),
                stats.undecodable() > 0 ? " (some JPEG parts unreadable)" : "");
  }
  // The facts are out; the status tells whether the stream itself is sound (a
  // recorded span read to its end is closed by the server, not a fault).
  if (failure && failure.reason != FailureReason::ClosedByPeer) {
    return fail(common, failure);
  }
  // A sound-looking stream that gave no frame still fails: with the stream's failure if any, else
  // as a silence time-out.
  if (stats.frames() == 0) {
    return fail(common, failure ? failure
                                : Failure{FailureReason::SilenceTimeout, 0, "",
                                          "no frame within the probe's time"});
  }
  return 0;
}

// The codes listed are 2..19 and 21..26; 15 is described with the tool's own text, the others with
// the library's reason names, and single-digit codes get an extra space so the columns line up.
std::string exitCodeTable() {
  std::string text = "Exit status (of the worst stream when there are several):\n"
                     "  0  success\n  1  usage error or invalid option\n";
  const int codes[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                       14, 15, 16, 17, 18, 19, 21, 22, 23, 24, 25, 26};
  for (int code : codes) {
    text += (code < 10 ? "  " : " ") + std::to_string(code) + "  " +
            (code == 15 ? std::string("output could not be written")
                        : Tavrin::failureReasonName(static_cast<FailureReason>(code))) +
            "\n";
  }
  return text;
}

std::string versionText() {
  return std::string("tavrin ") + TAVRIN_TOOL_VERSION + " (libtavrin " + TAVRIN_TOOL_VERSION +
         ", " + TAVRIN_TOOL_BUILD_TYPE +
         " build)\n"
         "features: http:// and https:// (OpenSSL 3, certificates verified "
         "by default), authentication Basic, Digest (MD5, SHA-256) and signed "
         "requests, redirects, reconnects, TurboJPEG pictures (contact sheet, wall, probe); "
         "Python package: " +
         (TAVRIN_TOOL_PYTHON ? std::string("built with this build") : std::string("not built"));
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"tavrin: read live streams and transaction lists from cameras and recorders"};
  // Exactly one subcommand is required.
  app.require_subcommand(1);
  app.footer(exitCodeTable());
  app.set_version_flag("--version", versionText());
  Common common;
  LiveArgs live;
  int queryTimeoutMs = 30000;
  int keepaliveSeconds = 0;
  int keepaliveIntervalMs = 1000;
  // Each subcommand has its own --password-env option object, all bound to common.passwordEnv;
  // main() checks whichever was given.
  std::vector<CLI::Option*> passwordEnvOptions;

  // `many`: one or more URLs (live, playback), else exactly one.
  auto addCommon = [&](CLI::App* command, bool many) {
    if (many) {
      command
          ->add_option("url", common.urls, "http[s]://[user[:password]@]host[:port]/path?query ...")
          ->required();
    } else {
      command->add_option("url", common.url, "http[s]://[user[:password]@]host[:port]/path?query")
          ->required();
    }
    command->add_option("--user", common.user, "user name (Digest or Basic authorization)");
    command->add_option("--password", common.password,
                        "password (prefer --password-env: options show in process lists)");
    passwordEnvOptions.push_back(
        command
            ->add_option("--password-env", common.passwordEnv,
                         "environment variable holding the password (an error when unset)")
            ->capture_default_str());
    command->add_option("--connect-timeout", common.connectTimeoutMs, "connect time-out in ms")
        ->capture_default_str();
    command->add_flag("--basic", common.basic, "send Basic credentials with the first request");
    command->add_flag("--digest", common.digest, "answer only a Digest challenge");
    // --anyauth is bound to nothing: it is accepted and leaves the default negotiation.
    command->add_flag("--anyauth", "answer the strongest scheme the server offers (default)");
    command->add_option("-H,--header", common.headers, "add a request header 'Name: value'");
    command->add_option("--user-agent", common.userAgent, "User-Agent (default tavrin/VERSION)");
    command->add_option("--max-redirs", common.maxRedirects, "redirects followed; 0: none")
        ->capture_default_str()
        ->check(CLI::Range(0, 100));
    command->add_flag("--json", common.json, "JSON lines on standard output, nothing else");
    command->add_flag("-v,--verbose", common.verbose, "state changes and library messages");
    command->add_option("--cacert", common.caFile,
                        "https: trust the CA certificates of this PEM file or hashed folder "
                        "(default: the system's)");
    command->add_option("--pin-sha256", common.pinSha256,
                        "https: accept exactly the server certificate with this SHA-256 "
                        "fingerprint (hex, ':' allowed), e.g. a camera's self-signed one");
    command->add_flag("-k,--insecure", common.insecure,
                      "https: do not check the server's certificate (a warning is printed)");
  };
  auto addSigned = [&](CLI::App* command) {
    command->add_flag("--signed", common.signedRequest,
                      "sign requests: with --session-key, else a key requested first "
                      "(POST /api/authentication_keys with the user and password)");
    command->add_option("--session-key", common.sessionKey, "session key for --signed");
    command->add_option("--secret", common.secret,
                        "secret for --signed (default: the password; prefer --password-env)");
  };
  CLI::Option* reconnectOption = nullptr;
  std::vector<CLI::Option*> reconnectOptions;
  auto addStream = [&](CLI::App* command) {
    addCommon(command, true);
    addSigned(command);
    command->add_option("--frames", live.frames, "stop after N frames (per stream)");
    command->add_option("--seconds", live.seconds, "stop after S seconds");
    command->add_option("--out", live.out,
                        "write frame-000001.jpg ... into DIR (DIR/stream-N with several "
                        "URLs; .jpg .h264 .aac .ulaw .xml .bin by part type); '-': JPEG "
                        "pictures to standard output as multipart/x-mixed-replace");
    command->add_flag("--raw", live.raw, "with --out -: the bare JPEG pictures, one after another");
    command->add_option("--contact-sheet", live.contactSheet,
                        "write a JPEG grid of sampled frames to FILE (FILE-N with several URLs)");
    command->add_option("--wall", live.wall,
                        "write a JPEG grid with the latest frame of each stream to FILE, "
                        "every second");
    command->add_option("--silence-timeout", live.silenceTimeoutMs, "ms without data; 0: none")
        ->capture_default_str();
    command->add_option("--max-frame-size", live.maxFrameSize, "largest frame accepted, bytes")
        ->capture_default_str();
    // "{3000}" makes a bare --reconnect store 3000, while --reconnect=MS stores MS; main() decides
    // from the count whether it was given at all.
    reconnectOptions.push_back(command->add_flag(
        "--reconnect{3000}", live.reconnectDelayMs,
        "--reconnect[=MS]: reconnect after a connection failure, MS ms later (default 3000)"));
  };

  CLI::App* liveCommand = app.add_subcommand("live", "read live frame streams (URL ...)");
  addStream(liveCommand);

  CLI::App* playbackCommand =
      app.add_subcommand("playback", "read recorded spans (URL ...?start=MS&end=MS ...)");
  addStream(playbackCommand);

  CLI::App* queryCommand =
      app.add_subcommand("query", "list transaction items (source, start, duration, bytes)");
  addCommon(queryCommand, false);
  addSigned(queryCommand);
  // The range allows 1 ms to 24 h.
  queryCommand
      ->add_option("--timeout", queryTimeoutMs,
                   "longest wait for the whole call (key request, connect, answer), ms")
      ->capture_default_str()
      ->check(CLI::Range(1, 24 * 3600 * 1000));

  CLI::App* keepaliveCommand = app.add_subcommand("keepalive", "hold a keep-alive channel");
  addCommon(keepaliveCommand, false);
  keepaliveCommand->add_option("--seconds", keepaliveSeconds, "how long")->required();
  keepaliveCommand
      ->add_option("--interval", keepaliveIntervalMs,
                   "the server's heartbeat interval in ms; no heartbeat within two fails "
                   "(no-heartbeat); 0: no check")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);

  CLI::App* probeCommand =
      app.add_subcommand("probe", "show what a stream URL answers: head, parts, rate, pictures");
  addCommon(probeCommand, false);
  addSigned(probeCommand);
  double probeSeconds = 3;
  long probeFrames = 50;
  probeCommand->add_option("--seconds", probeSeconds, "read the stream for at most S seconds")
      ->capture_default_str();
  probeCommand->add_option("--frames", probeFrames, "or until N frames came")
      ->capture_default_str();

  CLI::App* authCommand =
      app.add_subcommand("auth", "check whether the server accepts the credentials");
  addCommon(authCommand, false);
  addSigned(authCommand);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // app.exit prints help, the version or the parse error; help and version return 0, any error
    // becomes kExitUsage.
    const int code = app.exit(error);
    return code == 0 ? 0 : kExitUsage;
  }
  // Only the parsed subcommand's --reconnect can have a count, so at most one is picked.
  for (CLI::Option* option : reconnectOptions) {
    if (option->count() > 0) {
      reconnectOption = option;
    }
  }
  live.reconnect = reconnectOption != nullptr;
  {
    std::vector<Tavrin::Header> headers;
    std::string bad;
    // Headers are checked once here so requestOptions and runProbe can ignore parseHeaders'
    // result.
    if (!parseHeaders(common, headers, bad)) {
      std::fprintf(stderr, "tavrin: -H takes 'Name: value', not '%s'\n", terminalText(bad).c_str());
      return kExitUsage;
    }
    if (common.basic && common.digest) {
      std::fprintf(stderr, "tavrin: --basic and --digest exclude each other\n");
      return kExitUsage;
    }
    if (common.insecure && !common.pinSha256.empty()) {
      std::fprintf(stderr, "tavrin: --insecure and --pin-sha256 exclude each other\n");
      return kExitUsage;
    }
    if (common.insecure) {
      std::fprintf(stderr, "tavrin: warning: --insecure: the servers' certificates are not "
                           "checked; anyone on the path can read and change the traffic\n");
    }
    for (CLI::Option* option : passwordEnvOptions) {
      // Only an explicitly given --password-env must name a set variable; an unset default just
      // gives no password.
      if (option->count() > 0 && std::getenv(common.passwordEnv.c_str()) == nullptr) {
        std::fprintf(stderr, "tavrin: --password-env names %s, which is not set\n",
                     terminalText(common.passwordEnv).c_str());
        return kExitUsage;
      }
    }
    // E.g. --reconnect=-5 is refused.
    if (live.reconnect && live.reconnectDelayMs < 0) {
      std::fprintf(stderr, "tavrin: --reconnect takes a delay in ms (0 or more)\n");
      return kExitUsage;
    }
    if (live.out == "-" && common.urls.size() > 1) {
      std::fprintf(stderr, "tavrin: --out - takes one URL (one stream of pictures)\n");
      return kExitUsage;
    }
    if (live.raw && live.out != "-") {
      std::fprintf(stderr, "tavrin: --raw goes with --out -\n");
      return kExitUsage;
    }
    if (!common.sessionKey.empty() && !common.signedRequest) {
      std::fprintf(stderr, "tavrin: --session-key goes with --signed\n");
      return kExitUsage;
    }
  }
  // Set before any thread copies Common, so all stream output of info goes to standard error.
  if (live.out == "-") {
    common.info = stderr; // standard output carries the pictures
  }
  if (!common.verbose) {
    // The last argument 0 keeps a TAVRIN_LOG_LEVEL the user already set.
    setenv("TAVRIN_LOG_LEVEL", "warn", 0);
  }
  // Each line reaches a reader of the pipe as it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN); // a reader that went away is seen as EPIPE

  if (liveCommand->parsed()) {
    return runStreams<Tavrin::LiveStream>(common, live);
  }
  if (queryCommand->parsed()) {
    return runQuery(common, queryTimeoutMs);
  }
  if (probeCommand->parsed()) {
    return runProbe(common, probeSeconds, probeFrames);
  }
  if (authCommand->parsed()) {
    return runAuth(common, common.signedRequest);
  }
  if (playbackCommand->parsed()) {
    return runStreams<Tavrin::PlaybackStream>(common, live);
  }
  // With exactly one subcommand required, keepalive is the one left.
  return runKeepAlive(common, keepaliveSeconds, keepaliveIntervalMs);
}
