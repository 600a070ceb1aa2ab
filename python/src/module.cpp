// The compiled part of the Python package `tavrin`: the client layer's
// streams, queries and session keys, frames exposed through the buffer
// protocol (no copy of their bytes) and JPEG decoding to numpy arrays with
// TurboJPEG. The pure-Python layer (tavrin/__init__.py) adds the exception
// classes, asyncio iteration and the documentation users read.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/eventfd.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/buffer/ext_buf_mgr.h"
#include "tavrin/client/client.h"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;
using Tavrin::FrameDescriptor;

// Text that came from a server: invalid UTF-8 is replaced, never an error.
py::str text(const std::string& value) {
  // PyUnicode_DecodeUTF8 returns null only on errors other than bad bytes, such as running out of
  // memory. Those are rethrown as the pending Python exception, and reinterpret_steal takes over
  // the new reference.
  PyObject* object =
      PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
  if (object == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(object);
}

// ---------------------------------------------------------------- errors

// reason number -> exception class, registered by the Python layer. Kept for
// the life of the process (never destroyed after the interpreter).
py::dict& errorClasses() {
  static py::dict* classes = new py::dict();
  return *classes;
}

// Lookup order: the exact reason number, then the catch-all class stored under -1, then
// RuntimeError when the Python layer registered neither (for example before _register_errors has
// run).
py::object errorClass(int reason) {
  py::dict& classes = errorClasses();
  py::int_ key(reason);
  if (classes.contains(key)) {
    return classes[key];
  }
  if (classes.contains(py::int_(-1))) {
    return classes[py::int_(-1)];
  }
  return py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
}

// Raises the exception of `failure`'s reason with the library's text (which
// never carries a password).
[[noreturn]] void raiseFailure(const Tavrin::Failure& failure) {
  const int reason = static_cast<int>(failure.reason);
  py::object type = errorClass(reason);
  // The registered class is called with the message plus these keyword fields, so every class in
  // the dict must accept them. Server strings go through text(), so bad UTF-8 cannot fail here.
  py::object error = type(text(failure.text()), py::arg("reason") = reason,
                          py::arg("reason_name") = Tavrin::failureReasonName(failure.reason),
                          py::arg("http_status") = failure.httpStatus,
                          py::arg("content_type") = text(failure.contentType),
                          py::arg("detail") = text(failure.detail));
  // Setting the instance with its own type makes it the pending error. error_already_set then lets
  // pybind11 carry that exact exception out of C++ to the Python caller.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// Raises an option rejected in this module with the same keyword set as raiseFailure, using reason
// InvalidOption, http_status 0 and an empty content type. The Failure object only supplies the
// reason and its name.
[[noreturn]] void raiseInvalid(const std::string& message) {
  Tavrin::Failure failure;
  failure.reason = Tavrin::FailureReason::InvalidOption;
  failure.detail = message;
  py::object type = errorClass(static_cast<int>(failure.reason));
  py::object error =
      type(message, py::arg("reason") = static_cast<int>(failure.reason),
           py::arg("reason_name") = Tavrin::failureReasonName(failure.reason),
           py::arg("http_status") = 0, py::arg("content_type") = "", py::arg("detail") = message);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// ---------------------------------------------------------------- frames

const unsigned char kNoBytes[1] = {0};

// A frame as Python sees it: a copy of the record, which holds one reference
// to the bytes' holder, so the bytes stay valid for as long as this object
// (or a memoryview of it) lives.
struct Frame {
  FrameDescriptor record;
  // Position assigned when the frame is queued or listed, starting at 1; a default Frame has 0.
  std::uint64_t number = 0;

  // Never returns null: a holderless or empty frame points at kNoBytes, so the buffer protocol and
  // py::bytes always get a valid address. size() reports 0 for a missing holder to match.
  const unsigned char* bytes() const {
    if (record.data.holder == nullptr || record.size == 0) {
      return kNoBytes;
    }
    return record.data.holder->getData();
  }
  std::size_t size() const { return record.data.holder == nullptr ? 0 : record.size; }
};

// The TurboJPEG handle of the calling thread (made on first use).
tjhandle decoder() {
  // tjInitDecompress runs on the thread's first call, and a failure leaves handle null, which
  // decode() reports. The thread_local destructor frees the handle at thread exit, so threads
  // decoding without the GIL never share one.
  struct Handle {
    tjhandle handle = tjInitDecompress();
    ~Handle() {
      if (handle != nullptr) {
        tjDestroy(handle);
      }
    }
  };
  thread_local Handle handle;
  return handle.handle;
}

// Uses the class the Python layer registered under the string key "decode" (the same dict holds
// the integer reason keys), else ValueError. The exception is created here, not raised.
py::object decodeError(const std::string& message) {
  py::dict& classes = errorClasses();
  if (classes.contains("decode")) {
    return classes["decode"](message);
  }
  return py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
}

[[noreturn]] void raiseDecode(const std::string& message) {
  py::object error = decodeError(message);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// pixels selects the TurboJPEG output format and channel count. "grey" is accepted as well as
// "gray", and any other string raises ValueError before TurboJPEG is touched.
py::array decode(const Frame& frame, const std::string& pixels) {
  int format = TJPF_RGB;
  int channels = 3;
  if (pixels == "bgr") {
    format = TJPF_BGR;
  } else if (pixels == "gray" || pixels == "grey") {
    format = TJPF_GRAY;
    channels = 1;
  } else if (pixels != "rgb") {
    throw py::value_error("pixels must be \"rgb\", \"bgr\" or \"gray\", not \"" + pixels + "\"");
  }
  tjhandle handle = decoder();
  if (handle == nullptr) {
    raiseDecode("TurboJPEG could not start");
  }
  const unsigned char* source = frame.bytes();
  const unsigned long size = frame.size();
  // The JPEG start-of-image marker 0xFF 0xD8 is checked first. Non-JPEG parts, such as audio,
  // therefore get a message naming their content type and size instead of a TurboJPEG error.
  if (size < 2 || source[0] != 0xFF || source[1] != 0xD8) {
    raiseDecode("not a JPEG picture (" + frame.record.attr.contentType + ", " +
                std::to_string(size) + " bytes)");
  }
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle, source, size, &width, &height, &subsampling, &colorspace) != 0) {
    raiseDecode(std::string("JPEG header: ") + tjGetErrorStr2(handle));
  }
  // The array is allocated from the header's dimensions before decoding. A 640x480 picture gives
  // shape (480, 640, 3) for rgb or bgr, and (480, 640) for gray.
  std::vector<py::ssize_t> shape{height, width};
  if (channels > 1) {
    shape.push_back(channels);
  }
  py::array_t<std::uint8_t> out(shape);
  unsigned char* target = out.mutable_data();
  int status = 0;
  {
    py::gil_scoped_release release;
    // Pitch 0 makes TurboJPEG use rows of width*channels bytes, matching the contiguous array. The
    // GIL can be released because this call keeps both the frame and the array referenced.
    status = tjDecompress2(handle, source, size, target, width, 0, height, format, 0);
  }
  // A warning-level result still returns the decoded array; only fatal TurboJPEG errors raise.
  if (status != 0 && tjGetErrorCode(handle) != TJERR_WARNING) {
    raiseDecode(std::string("JPEG data: ") + tjGetErrorStr2(handle));
  }
  return std::move(out);
}

// ---------------------------------------------------------------- streams

// What the stream's handlers share with the Python side: the frame queue,
// the end of the stream, and an eventfd that wakes an asyncio loop. Kept by a
// shared_ptr so that a handler still running during close() finds it alive.
struct StreamCore {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Frame> queue;
  // Frames kept before the oldest is dropped. PyStream's constructor replaces this default with
  // queue_size.
  std::size_t capacity = 64;
  // Counts every pushed frame, including those later dropped, and numbers them, so drops leave
  // gaps in Frame::number.
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  // Set once by finish(). After that push() ignores frames and failure no longer changes.
  bool finished = false;
  Tavrin::Failure failure;
  int wakeFd = -1;
  // Set by arm() before an asyncio task waits. wake() writes the eventfd only when it can clear
  // this flag, so a burst of frames causes one write per wait.
  std::atomic<bool> armed{false};

  // EFD_NONBLOCK lets drain() read until the counter is empty. If eventfd fails, wakeFd stays
  // negative and wake() does nothing.
  StreamCore() : wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~StreamCore() {
    if (wakeFd >= 0) {
      ::close(wakeFd);
    }
  }

  // A waiting asyncio task wants to hear of the next change.
  void wake() {
    if (wakeFd >= 0 && armed.exchange(false)) {
      const std::uint64_t one = 1;
      ssize_t written;
      do {
        // Adds 1 to the eventfd counter. A write interrupted by a signal is retried; other errors
        // are ignored.
        written = ::write(wakeFd, &one, sizeof one);
      } while (written < 0 && errno == EINTR);
    }
  }

  void push(const FrameDescriptor& record) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (finished) {
        return;
      }
      // A full queue drops its oldest frame so the newest is kept. With capacity 64, the 65th push
      // removes frame 1 and dropped becomes 1.
      if (queue.size() >= capacity) {
        queue.pop_front();
        ++dropped;
      }
      queue.emplace_back();
      queue.back().record = record;
      queue.back().number = ++received;
    }
    // Notification happens after the lock is released, so the woken reader can take the mutex at
    // once; one frame wakes one waiter.
    changed.notify_one();
    wake();
  }

  void finish(const Tavrin::Failure& why, bool discard) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Only the first end is recorded, so a later close() keeps the earlier failure. discard
      // still empties the queue, releasing the frames' buffer references.
      if (!finished) {
        finished = true;
        failure = why;
      }
      if (discard) {
        queue.clear();
      }
    }
    changed.notify_all();
    // armed is forced true so wake() writes even when no task armed. An asyncio wait that is
    // pending, or starts later, then sees the end.
    armed.store(true);
    wake();
  }

  enum class Take { Frame, Empty, Ended };

  // Takes the oldest frame, waiting up to `wait` (zero: not at all).
  Take take(Frame& frame, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition variable is skipped for a zero wait or when something is already ready, and
    // the predicate absorbs spurious wake-ups. Frames still queued after the end come out first;
    // Ended is returned only once the queue is empty.
    if (queue.empty() && !finished && wait.count() > 0) {
      changed.wait_for(lock, wait, [this] { return !queue.empty() || finished; });
    }
    if (!queue.empty()) {
      frame = std::move(queue.front());
      queue.pop_front();
      return Take::Frame;
    }
    return finished ? Take::Ended : Take::Empty;
  }
};

// Longest wait with the GIL released before signals are checked: Ctrl-C
// is seen within this time.
constexpr std::chrono::milliseconds kSignalSlice(50);

// Rejects NaN, infinities, negatives and more than a year, then rounds to the nearest millisecond.
// For example, 0.0004 s gives 0 ms and 1.5 s gives 1500 ms.
std::chrono::milliseconds toMilliseconds(double seconds, const char* name) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 86400.0 * 365) {
    raiseInvalid(std::string(name) + " must be a number of seconds from 0 to one year");
  }
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

// A file or folder name given as str, bytes or os.PathLike; None: empty.
std::string toPath(const py::object& path) {
  if (path.is_none()) {
    return std::string();
  }
  // os.fsdecode turns bytes and PathLike objects into str using the filesystem encoding, so all
  // three forms reach the same string cast.
  const py::object name = py::module_::import("os").attr("fsdecode")(path);
  return py::cast<std::string>(name);
}

std::vector<Tavrin::Header> toHeaders(const py::object& headers) {
  std::vector<Tavrin::Header> out;
  if (headers.is_none()) {
    return out;
  }
  // A dict is walked through items(); any other iterable must yield two-element sequences. A str
  // is rejected even though it is a sequence, so "ab" is never read as a pair.
  py::iterable pairs = py::isinstance<py::dict>(headers)
                           ? py::iterable(py::reinterpret_borrow<py::dict>(headers).attr("items")())
                           : py::iterable(headers);
  for (py::handle pair : pairs) {
    py::sequence items = py::reinterpret_borrow<py::sequence>(pair);
    if (!py::isinstance<py::sequence>(pair) || py::isinstance<py::str>(pair) || items.size() != 2) {
      raiseInvalid("headers must be a dict or pairs (name, value)");
    }
    Tavrin::Header header;
    header.name = py::cast<std::string>(items[0]);
    header.value = py::cast<std::string>(items[1]);
    out.push_back(std::move(header));
  }
  return out;
}

Tavrin::Auth toAuth(const std::string& auth) {
  // "auto" and an empty string are treated exactly like "none"; any unlisted value raises an
  // InvalidOption error.
  if (auth == "auto" || auth == "none" || auth.empty()) {
    return Tavrin::Auth::None;
  }
  if (auth == "basic") {
    return Tavrin::Auth::Basic;
  }
  if (auth == "digest") {
    return Tavrin::Auth::Digest;
  }
  if (auth == "signed") {
    return Tavrin::Auth::Signed;
  }
  raiseInvalid("auth must be \"auto\", \"basic\", \"digest\" or \"signed\"");
}

// The keyword arguments every request shares.
struct Credentials {
  // Empty strings mean not given. auth stays as text until toAuth converts it.
  std::string auth = "auto";
  std::string user;
  std::string password;
  std::string sessionKey;
  std::string secret;
};

// The library takes user and password as a pair (both from the options,
// or both from the URL): a user or password given alone is paired with the
// URL's other half.
Credentials credentials(const std::string& url, const std::string& auth, const py::object& user,
                        const py::object& password, const py::object& sessionKey,
                        const py::object& secret) {
  Credentials out;
  out.auth = auth;
  // A None argument leaves the field empty; any other value must cast to str.
  auto take = [](const py::object& value, std::string& into) {
    if (!value.is_none()) {
      into = py::cast<std::string>(value);
    }
  };
  take(user, out.user);
  take(password, out.password);
  take(sessionKey, out.sessionKey);
  take(secret, out.secret);
  // The URL is parsed only when exactly one of user and password is given. For example, user "a"
  // with password None takes the URL's password. A URL that fails to parse leaves the missing half
  // empty.
  if (user.is_none() != password.is_none()) {
    Tavrin::Url parsed;
    std::string error;
    if (Tavrin::parseUrl(url, parsed, error)) {
      if (user.is_none()) {
        out.user = parsed.user;
      } else {
        out.password = parsed.password;
      }
    }
  }
  return out;
}

template <class Stream> class PyStream {
public:
  PyStream(const std::string& url, const py::object& timeout, const std::string& auth,
           const py::object& user, const py::object& password, const py::object& sessionKey,
           const py::object& secret, bool reconnect, double reconnectDelay,
           const py::object& connectTimeout, const py::object& silenceTimeout,
           std::uint64_t maxFrameSize, std::size_t queueSize, const py::object& headers,
           const std::string& userAgent, const py::object& caFile, const std::string& pinSha256,
           bool insecure)
      : m_core(std::make_shared<StreamCore>()) {
    Tavrin::StreamOptions options;
    const Credentials given = credentials(url, auth, user, password, sessionKey, secret);
    options.auth = toAuth(given.auth);
    options.user = given.user;
    options.password = given.password;
    options.sessionKey = given.sessionKey;
    options.secret = given.secret;
    options.autoReconnect = reconnect;
    options.reconnectDelay = toMilliseconds(reconnectDelay, "reconnect_delay");
    // timeout sets both the connect and the silence timeout, and the specific arguments below
    // override it. For example, timeout=10 with silence_timeout=2 gives 10 s and 2 s.
    if (!timeout.is_none()) {
      options.connectTimeout = toMilliseconds(py::cast<double>(timeout), "timeout");
      options.silenceTimeout = options.connectTimeout;
    }
    if (!connectTimeout.is_none()) {
      options.connectTimeout = toMilliseconds(py::cast<double>(connectTimeout), "connect_timeout");
    }
    if (!silenceTimeout.is_none()) {
      options.silenceTimeout = toMilliseconds(py::cast<double>(silenceTimeout), "silence_timeout");
    }
    // The limit must fit the library's 32-bit field. The default, 16u << 20, is 16 MiB.
    if (maxFrameSize == 0 || maxFrameSize > 0xFFFFFFFFull) {
      raiseInvalid("max_frame_size must be from 1 to 4294967295 bytes");
    }
    options.maxFrameSize = static_cast<std::uint32_t>(maxFrameSize);
    if (queueSize == 0 || queueSize > 1000000) {
      raiseInvalid("queue_size must be from 1 to 1000000 frames");
    }
    options.queueCapacity = queueSize;
    // The same limit goes to the library and to this module's queue, which enforces it by dropping
    // the oldest frame.
    m_core->capacity = queueSize;
    options.headers = toHeaders(headers);
    options.userAgent = userAgent;
    options.caFile = toPath(caFile);
    options.pinSha256 = pinSha256;
    options.insecure = insecure;

    // The push form: frames go into our queue, which also wakes asyncio.
    std::shared_ptr<StreamCore> core = m_core;
    // The handlers touch only the core, never Python objects, so they need no GIL.
    m_stream.onFrame([core](const FrameDescriptor& frame) { core->push(frame); });
    m_stream.onStateChange([core](const Tavrin::StateChange& change) {
      // Only Failed and Ended finish the queue; other states, such as reconnecting, pass through.
      // discard is false so frames already queued can still be read before the end is reported.
      if (change.state == Tavrin::StreamState::Failed ||
          change.state == Tavrin::StreamState::Ended) {
        core->finish(change.failure, false);
      }
    });
    Tavrin::Failure failure;
    {
      py::gil_scoped_release release; // the name lookup may take a while
      failure = m_stream.open(url, options);
    }
    // A constructor that throws never runs the destructor, so the stream is closed explicitly to
    // stop the handlers before the failure is raised.
    if (failure) {
      closeStream();
      raiseFailure(failure);
    }
  }

  ~PyStream() { closeStream(); }

  void close() {
    // Releasing the GIL lets other Python threads run while the library stops the stream.
    py::gil_scoped_release release;
    closeStream();
  }

  // The next frame, waiting up to `timeout` seconds (None: until one comes);
  // None when the time ran out; raises the stream's failure at its end, or
  // returns `ended` at an end without failure. Ctrl-C raises
  // KeyboardInterrupt (and closes the stream).
  py::object read(double timeoutSeconds, bool forever, const py::object& ended) {
    Frame frame;
    // A first non-waiting take returns a ready frame or the end without computing a deadline.
    StreamCore::Take got = m_core->take(frame, std::chrono::milliseconds(0));
    if (got == StreamCore::Take::Empty) {
      // The deadline is fixed once, so the slices add up to the timeout: 0.12 s gives waits of 50,
      // 50 and 20 ms. With forever, the deadline is never read.
      const Clock::time_point deadline =
          forever ? Clock::time_point::max()
                  : Clock::now() +
                        std::chrono::microseconds(static_cast<long long>(timeoutSeconds * 1e6));
      for (;;) {
        std::chrono::milliseconds slice = kSignalSlice;
        if (!forever) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
          // Running out of time returns None, including right away for a timeout of 0.
          if (left.count() <= 0) {
            return py::none();
          }
          slice = std::min(slice, left);
        }
        {
          // Each wait lasts at most one slice with the GIL released, so other threads run and
          // signals are checked between slices.
          py::gil_scoped_release release;
          got = m_core->take(frame, slice);
        }
        if (got != StreamCore::Take::Empty) {
          break;
        }
        if (PyErr_CheckSignals() != 0) {
          // error_already_set takes the pending exception raised by the signal handler, so close()
          // runs with no error set; the exception is then rethrown.
          py::error_already_set interrupted;
          close();
          throw interrupted;
        }
      }
    }
    if (got == StreamCore::Take::Frame) {
      return py::cast(std::move(frame));
    }
    return endOf(ended);
  }

  // Iteration waits without limit and passes None as ended, so a clean end raises StopIteration.
  py::object next() { return read(0, true, py::none()); }

  // asyncio: the frame at hand or None, never waiting.
  py::object poll() {
    Frame frame;
    const StreamCore::Take got = m_core->take(frame, std::chrono::milliseconds(0));
    if (got == StreamCore::Take::Frame) {
      return py::cast(std::move(frame));
    }
    if (got == StreamCore::Take::Ended) {
      return endOf(py::none());
    }
    return py::none();
  }

  // asyncio: the next push writes the eventfd; true when something is
  // already there (no wake-up will come for it).
  bool arm() {
    // armed is set before the queue is checked under the mutex, so a push landing between the two
    // still writes the eventfd. If something is already there, armed is cleared and true tells the
    // caller to poll instead of waiting.
    m_core->armed.store(true);
    std::lock_guard<std::mutex> lock(m_core->mutex);
    if (!m_core->queue.empty() || m_core->finished) {
      m_core->armed.store(false);
      return true;
    }
    return false;
  }

  void drain() {
    std::uint64_t count;
    // Reads until the non-blocking eventfd reports empty, resetting its counter so the event loop
    // stops seeing it as readable.
    while (::read(m_core->wakeFd, &count, sizeof count) > 0) {
    }
  }

  int wakeFd() const { return m_core->wakeFd; }

  std::string state() const { return Tavrin::streamStateName(m_stream.state()); }
  py::object failure() const {
    const Tavrin::Failure failure = currentFailure();
    if (!failure) {
      return py::none();
    }
    return text(failure.text());
  }
  // Counted by the library, not by the core's received counter.
  std::uint64_t framesReceived() const { return m_stream.framesReceived(); }
  std::uint64_t framesDropped() const {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return m_core->dropped;
  }
  std::size_t queued() const {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return m_core->queue.size();
  }
  bool finished() const {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return m_core->finished;
  }
  std::string url() const { return m_stream.url(); }
  Stream& stream() { return m_stream; }

private:
  Tavrin::Failure currentFailure() const {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    // After the end, the failure recorded by finish() wins; before it, the library's current
    // failure is reported.
    return m_core->finished ? m_core->failure : m_stream.failure();
  }

  // The end: the failure that ended the stream, or `ended` (StopIteration
  // when None).
  py::object endOf(const py::object& ended) {
    const Tavrin::Failure failure = currentFailure();
    if (failure) {
      raiseFailure(failure);
    }
    // Read through the bound read() passes False and gets it back at a clean end; __next__ and
    // _poll pass None and get StopIteration.
    if (ended.is_none()) {
      throw py::stop_iteration();
    }
    return ended;
  }

  void closeStream() {
    // finish() then discards queued frames, releasing their buffers, and makes later pushes
    // no-ops. Repeating both is harmless, since finish keeps the first end.
    m_stream.close();
    m_core->finish(Tavrin::Failure(), true);
  }

  // Declared before m_stream, so the core is destroyed after the stream.
  std::shared_ptr<StreamCore> m_core;
  Stream m_stream;
};

using PyLive = PyStream<Tavrin::LiveStream>;
using PyPlayback = PyStream<Tavrin::PlaybackStream>;

template <class T> void bindStream(py::module_& m, const char* name, const char* doc) {
  py::class_<T>(m, name, doc)
      .def(py::init<const std::string&, const py::object&, const std::string&, const py::object&,
                    const py::object&, const py::object&, const py::object&, bool, double,
                    const py::object&, const py::object&, std::uint64_t, std::size_t,
                    const py::object&, const std::string&, const py::object&, const std::string&,
                    bool>(),
           py::arg("url"), py::kw_only(), py::arg("timeout") = py::none(), py::arg("auth") = "auto",
           py::arg("user") = py::none(), py::arg("password") = py::none(),
           py::arg("session_key") = py::none(), py::arg("secret") = py::none(),
           py::arg("reconnect") = false, py::arg("reconnect_delay") = 3.0,
           py::arg("connect_timeout") = py::none(), py::arg("silence_timeout") = py::none(),
           py::arg("max_frame_size") = 16u << 20, py::arg("queue_size") = 64,
           py::arg("headers") = py::none(), py::arg("user_agent") = "",
           py::arg("ca_file") = py::none(), py::arg("pin_sha256") = "", py::arg("insecure") = false)
      .def("close", &T::close, "Stops the stream and releases the connection. Idempotent.")
      .def(
          "read",
          [](T& self, const py::object& timeout) {
            // None waits without limit. This read returns False at a clean end, unlike __next__,
            // which raises StopIteration.
            if (timeout.is_none()) {
              return self.read(0, true, py::bool_(false));
            }
            const double seconds = py::cast<double>(timeout);
            // Negative, NaN or infinite timeouts raise ValueError here, before any wait.
            if (!std::isfinite(seconds) || seconds < 0) {
              throw py::value_error("timeout must be a number of seconds >= 0");
            }
            return self.read(seconds, false, py::bool_(false));
          },
          py::arg("timeout") = py::none(),
          "The next frame, waiting up to `timeout` seconds (None: until one comes). "
          "Returns None when the time ran out, False at the end of the stream; "
          "raises the stream's failure.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &T::next)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](T& self, py::args) { self.close(); })
      .def("_poll", &T::poll)
      .def("_arm", &T::arm)
      .def("_drain", &T::drain)
      .def_property_readonly("_wake_fd", &T::wakeFd)
      .def_property_readonly("state", &T::state,
                             "\"connecting\", \"streaming\", \"reconnecting\", \"failed\", "
                             "\"ended\", \"closed\", ...")
      .def_property_readonly("failure", &T::failure, "The last failure's text, or None.")
      .def_property_readonly("frames_received", &T::framesReceived,
                             "Frames received from the server.")
      .def_property_readonly("frames_dropped", &T::framesDropped,
                             "Frames dropped from a full queue (the reader was slower).")
      .def_property_readonly("queued", &T::queued, "Frames waiting in the queue.")
      .def_property_readonly("ended", &T::finished, "True once the stream has ended or closed.")
      .def_property_readonly("url", &T::url, "The URL opened, without its password.");
}

// ---------------------------------------------------------------- calls

py::list query(const std::string& url, double timeout, const py::object& connectTimeout,
               const py::object& body, const std::string& contentType, const std::string& auth,
               const py::object& user, const py::object& password, const py::object& sessionKey,
               const py::object& secret, const py::object& headers, const std::string& userAgent,
               const py::object& caFile, const std::string& pinSha256, bool insecure) {
  Tavrin::QueryOptions options;
  options.caFile = toPath(caFile);
  options.pinSha256 = pinSha256;
  options.insecure = insecure;
  const Credentials given = credentials(url, auth, user, password, sessionKey, secret);
  options.auth = toAuth(given.auth);
  options.user = given.user;
  options.password = given.password;
  options.sessionKey = given.sessionKey;
  options.secret = given.secret;
  options.timeout = toMilliseconds(timeout, "timeout");
  // Without connect_timeout, the connect phase gets the smaller of the overall timeout and
  // QueryOptions' own default. For example, timeout=5 with a larger default gives 5 s.
  options.connectTimeout =
      connectTimeout.is_none()
          ? std::min(options.timeout, options.connectTimeout)
          : toMilliseconds(py::cast<double>(connectTimeout), "connect_timeout");
  if (!body.is_none()) {
    // bytes are taken as they are; a str is cast to its UTF-8 text; other types fail in the cast.
    options.body = py::isinstance<py::bytes>(body) ? py::cast<std::string>(py::bytes(body))
                                                   : py::cast<std::string>(body);
  }
  options.contentType = contentType;
  options.headers = toHeaders(headers);
  options.userAgent = userAgent;
  Tavrin::QueryResult result;
  {
    py::gil_scoped_release release;
    result = Tavrin::runTransactionQuery(url, options);
  }
  if (!result.ok()) {
    raiseFailure(result.failure);
  }
  py::list items;
  std::uint64_t number = 0;
  // Items are numbered from 1 in result order, like stream frames; nothing is dropped here, so
  // there are no gaps.
  for (const FrameDescriptor& record : result.items) {
    Frame item;
    item.record = record;
    item.number = ++number;
    items.append(py::cast(std::move(item)));
  }
  return items;
}

std::string sessionKey(const std::string& url, const std::string& user, const std::string& password,
                       double timeout, const py::object& caFile, const std::string& pinSha256,
                       bool insecure) {
  // The timeout is validated while the GIL is still held, before any network work.
  const std::chrono::milliseconds wait = toMilliseconds(timeout, "timeout");
  Tavrin::QueryOptions tls;
  tls.caFile = toPath(caFile);
  tls.pinSha256 = pinSha256;
  tls.insecure = insecure;
  Tavrin::SessionKeyResult result;
  {
    py::gil_scoped_release release;
    result = Tavrin::requestSessionKey(url, user, password, wait, tls);
  }
  if (!result.ok()) {
    raiseFailure(result.failure);
  }
  return result.sessionKey;
}

py::list poolStats() {
  py::list pools;
  Tavrin::ExtBufMgr* manager = Tavrin::ExtBufMgr::instance();
  for (unsigned index = 0; index < Tavrin::ExtBufMgr::kPoolCount; ++index) {
    Tavrin::ExtBufMgr::PoolStats stats{};
    // Pools whose stats the manager does not report are skipped. The list can then be shorter than
    // kPoolCount, and each dict's pool field says which pool it describes.
    if (!manager->getPoolStats(index, &stats)) {
      continue;
    }
    py::dict pool;
    pool["pool"] = index;
    pool["buffers_in_use"] = stats.buffersInUse;
    pool["slots"] = stats.slotCount;
    pool["bytes"] = stats.totalSize;
    pools.append(pool);
  }
  return pools;
}

} // namespace

PYBIND11_MODULE(_tavrin, m) {
  m.doc() = "The compiled part of tavrin (use the package `tavrin`).";

  py::class_<Frame>(m, "Frame", py::buffer_protocol(),
                    "One frame (or transaction item). Its bytes are shared with the library's "
                    "pool, never copied, and stay valid for as long as the frame or a "
                    "memoryview of it is alive.")
      .def_buffer([](Frame& frame) {
        // Exposes a one-dimensional uint8 view with stride 1, marked read-only by the final true.
        // const_cast only satisfies buffer_info's pointer type.
        return py::buffer_info(const_cast<unsigned char*>(frame.bytes()), 1,
                               py::format_descriptor<std::uint8_t>::format(), 1,
                               {static_cast<py::ssize_t>(frame.size())}, {1}, true);
      })
      .def_property_readonly(
          "data",
          [](py::object self) {
            // The memoryview holds a reference to the Frame through the buffer protocol, which
            // keeps the bytes valid while the view lives.
            PyObject* view = PyMemoryView_FromObject(self.ptr());
            if (view == nullptr) {
              throw py::error_already_set();
            }
            return py::reinterpret_steal<py::object>(view);
          },
          "A read-only memoryview of the bytes (no copy).")
      .def_property_readonly("size", &Frame::size, "Number of bytes.")
      .def("__len__", &Frame::size)
      .def_property_readonly(
          "time", [](const Frame& frame) { return frame.record.time; },
          "The frame's time as the server sent it (ms since the epoch); an item's start.")
      .def_property_readonly(
          "duration", [](const Frame& frame) { return frame.record.duration; },
          "An item's duration in ms (0 for frames).")
      .def_property_readonly(
          "content_type", [](const Frame& frame) { return text(frame.record.attr.contentType); },
          "The part's Content-Type.")
      .def_property_readonly(
          "key_frame", [](const Frame& frame) { return frame.record.isKeyFrame != 0; },
          "True when the server marks the frame a key frame.")
      .def_property_readonly(
          "audio", [](const Frame& frame) { return frame.record.isAudio != 0; },
          "True for an audio part.")
      .def_property_readonly(
          "number", [](const Frame& frame) { return frame.number; },
          "1 for the stream's first frame (or a query's first item), then counting up; "
          "frames dropped from a full queue leave gaps.")
      .def_property_readonly(
          "source",
          [](const Frame& frame) {
            return py::make_tuple(frame.record.attr.sourceServerId,
                                  frame.record.attr.sourceDeviceId);
          },
          "(server, device) of a transaction item.")
      .def_property_readonly(
          "line_info",
          [](const Frame& frame) {
            py::list lines;
            const Tavrin::otherattr& attr = frame.record.attr;
            if (attr.lineInfo.holder == nullptr) {
              return lines;
            }
            const unsigned char* bytes = attr.lineInfo.holder->getData();
            // lineInfo holds lineInfoCount LineInfoEntry records back to back. memcpy copies each
            // out, so the raw bytes need no particular alignment.
            for (std::uint32_t i = 0; i < attr.lineInfoCount; ++i) {
              Tavrin::LineInfoEntry entry;
              std::memcpy(&entry, bytes + i * sizeof entry, sizeof entry);
              lines.append(py::make_tuple(entry.time, entry.startPos, entry.endPos));
            }
            return lines;
          },
          "A transaction item's line information: (time, start, end) tuples.")
      .def("decode", &decode, py::arg("pixels") = "rgb",
           "The JPEG picture as a numpy array (height x width x 3 for \"rgb\" or \"bgr\", "
           "height x width for \"gray\"), decoded with TurboJPEG without the GIL.")
      .def("__bytes__",
           [](const Frame& frame) {
             // The one accessor that copies the frame's bytes into a new Python object.
             return py::bytes(reinterpret_cast<const char*>(frame.bytes()), frame.size());
           })
      .def("__repr__", [](const Frame& frame) {
        return "<tavrin.Frame " + std::to_string(frame.number) + ": " +
               std::to_string(frame.size()) + " bytes of " +
               (frame.record.attr.contentType.empty() ? std::string("?")
                                                      : frame.record.attr.contentType) +
               ", time " + std::to_string(frame.record.time) + ">";
      });

  bindStream<PyLive>(m, "LiveStream", "A live frame stream (see tavrin.live).");
  bindStream<PyPlayback>(m, "PlaybackStream", "A recorded span (see tavrin.playback).");

  m.def("query", &query, py::arg("url"), py::kw_only(), py::arg("timeout") = 30.0,
        py::arg("connect_timeout") = py::none(), py::arg("body") = py::none(),
        py::arg("content_type") = "text/xml", py::arg("auth") = "auto",
        py::arg("user") = py::none(), py::arg("password") = py::none(),
        py::arg("session_key") = py::none(), py::arg("secret") = py::none(),
        py::arg("headers") = py::none(), py::arg("user_agent") = "",
        py::arg("ca_file") = py::none(), py::arg("pin_sha256") = "", py::arg("insecure") = false,
        "The transaction items of an XML query (see tavrin.query).");
  m.def("session_key", &sessionKey, py::arg("url"), py::arg("user"), py::arg("password"),
        py::kw_only(), py::arg("timeout") = 15.0, py::arg("ca_file") = py::none(),
        py::arg("pin_sha256") = "", py::arg("insecure") = false,
        "The session key of the authentication-key request (see tavrin.session_key).");
  m.def("pool_stats", &poolStats,
        "The counters of the library's buffer pools (buffers in use, slots, bytes).");
  m.def(
      "_register_errors", [](const py::dict& classes) { errorClasses() = classes; },
      "Used by the package: reason number -> exception class.");
  m.def(
      "reason_name",
      [](int reason) {
        return Tavrin::failureReasonName(static_cast<Tavrin::FailureReason>(reason));
      },
      py::arg("reason"), "The short name of a failure reason number.");
}
