"""tavrin: live streams, recorded spans and transaction lists from cameras and
recorders, on the tavrin C++ client layer.

    import tavrin
    with tavrin.live("http://admin:admin@127.0.0.1:8080/live", timeout=5.0) as stream:
        for frame in stream:                  # waits without holding the GIL
            picture = frame.decode()          # numpy array, height x width x 3
            print(frame.number, frame.time, len(frame.data), picture.shape)

Frames share their bytes with the library's buffer pool: ``frame.data`` is a
read-only memoryview, no copy is made, and the bytes stay valid for as long
as the frame or a view of it is alive.

Failures raise subclasses of :class:`tavrin.Error`, one per failure reason of
the library, with the library's text (never the password).

When loaded, the package sets ``TAVRIN_QUIET=1`` (no start and stop lines on
standard output) and ``TAVRIN_LOG_LEVEL=warn`` unless they are set already.
"""

import asyncio as _asyncio
import os as _os

_os.environ.setdefault("TAVRIN_QUIET", "1")
_os.environ.setdefault("TAVRIN_LOG_LEVEL", "warn")

from . import _tavrin  # noqa: E402

__all__ = [
    "live", "playback", "query", "session_key", "LiveStream", "PlaybackStream", "Frame",
    "pool_stats", "Error", "InvalidOption", "InvalidUrl", "ConnectionRefused", "NameNotResolved",
    "ConnectTimeout", "SilenceTimeout", "ClosedByPeer", "HttpStatusError", "WrongCredentials",
    "NotMultipart", "MalformedStream", "FrameTooLarge", "Timeout", "NotSupported", "SendFailed",
    "AuthenticationRequired", "AuthNotSupported", "TooManyRedirects", "TlsError", "DecodeError",
]

Frame = _tavrin.Frame
pool_stats = _tavrin.pool_stats


class Error(Exception):
    """A failure of the client layer.

    ``str(error)`` is the library's one-line text. Attributes: ``reason``
    (the library's stable reason number, also the ``tavrin`` tool's exit
    status), ``reason_name`` ("refused", "http-status", ...), ``http_status``
    (for HTTP status failures), ``content_type`` (for NotMultipart) and
    ``detail``. No attribute ever holds a password.
    """

    def __init__(self, message, reason=0, reason_name="", http_status=0, content_type="",
                 detail=""):
        super().__init__(message)
        self.reason = reason
        self.reason_name = reason_name
        self.http_status = http_status
        self.content_type = content_type
        self.detail = detail


class InvalidOption(Error, ValueError):
    """An option cannot be used as given (a header value with a line break, a negative time)."""


class InvalidUrl(Error, ValueError):
    """The URL does not parse or is not http://."""


class ConnectionRefused(Error, ConnectionError):
    """The connection was refused (or failed before it was up)."""


class NameNotResolved(Error, OSError):
    """The host name does not resolve."""


class ConnectTimeout(Error, TimeoutError):
    """The connect did not complete within the connect time-out."""


class SilenceTimeout(Error, TimeoutError):
    """Connected, but nothing arrived within the silence time-out."""


class ClosedByPeer(Error, ConnectionError):
    """The server closed (or reset) the connection."""


class HttpStatusError(Error):
    """The server answered with a status other than 200 (``http_status``)."""


class WrongCredentials(HttpStatusError):
    """The server answered 401 to the credentials given."""


class NotMultipart(Error):
    """The answer is not a multipart frame stream (``content_type`` says what came)."""


class MalformedStream(Error):
    """The answer cannot be read (bad header, framing, XML)."""


class FrameTooLarge(Error):
    """A frame is larger than ``max_frame_size``."""


class Timeout(Error, TimeoutError):
    """A query got no complete answer within its time-out."""


class NotSupported(Error):
    """The option asked for is not available in this build."""


class SendFailed(Error, ConnectionError):
    """The request could not be sent."""


class AuthenticationRequired(Error):
    """The server answered 401 and no user name or password was given."""


class AuthNotSupported(Error):
    """The server's 401 offers only schemes this build cannot answer."""


class TooManyRedirects(Error):
    """More redirects than allowed, or a redirect loop (the last Location is
    in the text)."""


class TlsError(Error):
    """An https failure: certificate not trusted, for another name, expired,
    not the pinned one, no TLS version in common, or a failed handshake."""


class DecodeError(Error, ValueError):
    """A frame could not be decoded as a JPEG picture."""


_BY_REASON = {
    1: InvalidOption, 2: InvalidUrl, 3: ConnectionRefused, 4: NameNotResolved,
    5: ConnectTimeout, 6: SilenceTimeout, 7: ClosedByPeer, 8: HttpStatusError, 9: NotMultipart,
    10: MalformedStream, 11: FrameTooLarge, 12: Timeout, 13: NotSupported, 14: SendFailed,
    16: AuthenticationRequired, 17: AuthNotSupported, 18: TooManyRedirects,
    21: TlsError, 22: TlsError, 23: TlsError, 24: TlsError, 25: TlsError, 26: TlsError,
}


class _WrongCredentialsOr:
    """HttpStatusError, or WrongCredentials for a 401."""

    def __call__(self, message, reason=8, http_status=0, **kwargs):
        cls = WrongCredentials if http_status == 401 else HttpStatusError
        return cls(message, reason=reason, http_status=http_status, **kwargs)


_registered = {reason: cls for reason, cls in _BY_REASON.items()}
_registered[8] = _WrongCredentialsOr()
_registered[-1] = Error
_registered["decode"] = DecodeError
_tavrin._register_errors(_registered)


class _AsyncMixin:
    """``async for frame in stream``: the stream's eventfd is watched by the
    running event loop (add_reader); no thread is started."""

    _loop = None
    _waiter = None
    _ready_in_a_row = 0
    # Frames taken from the queue without a wait before the task lets the
    # others of its loop run: a stream that is always ahead must not starve them.
    _FAIRNESS = 8

    def __aiter__(self):
        return self

    async def __anext__(self):
        loop = _asyncio.get_running_loop()
        while True:
            try:
                frame = self._poll()
            except StopIteration:
                self._unwatch()
                raise StopAsyncIteration from None
            except BaseException:
                self._unwatch()
                raise
            if frame is not None:
                self._ready_in_a_row += 1
                if self._ready_in_a_row >= self._FAIRNESS:
                    self._ready_in_a_row = 0
                    await _asyncio.sleep(0)
                return frame
            self._ready_in_a_row = 0
            if self._loop is not loop:
                self._unwatch()
                loop.add_reader(self._wake_fd, self._on_wake)
                self._loop = loop
            waiter = loop.create_future()
            self._waiter = waiter
            if self._arm():
                self._waiter = None
                continue
            try:
                await waiter
            finally:
                self._waiter = None

    def _on_wake(self):
        self._drain()
        waiter = self._waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    def _unwatch(self):
        loop, self._loop = self._loop, None
        if loop is not None and not loop.is_closed():
            try:
                loop.remove_reader(self._wake_fd)
            except (RuntimeError, ValueError):
                pass

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        self.close()

    def close(self):
        """Stops the stream and releases the connection. Idempotent."""
        self._unwatch()
        super().close()


class LiveStream(_AsyncMixin, _tavrin.LiveStream):
    """A live multipart frame stream (a camera's MJPEG, a recorder's live
    stream). See :func:`live` for the options."""

    def __repr__(self):
        return f"<tavrin.LiveStream {self.url} {self.state}>"


class PlaybackStream(_AsyncMixin, _tavrin.PlaybackStream):
    """A recorded span read to its end. See :func:`playback` for the options."""

    def __repr__(self):
        return f"<tavrin.PlaybackStream {self.url} {self.state}>"


def live(url, **options):
    """Opens a live frame stream and returns it (a :class:`LiveStream`).

    Iterate it (``for frame in stream`` or ``async for``), or call
    ``stream.read(timeout)``. Use it as a context manager, or call ``close()``.

    Keyword options (times in seconds):
      timeout: sets connect_timeout and silence_timeout at once.
      connect_timeout: longest connect (default 15).
      silence_timeout: longest silence once connected (default 15; 0: none).
      auth: "auto" (the default: the scheme the server's 401 asks for,
        Digest or Basic), "basic" (Basic with the first request), "digest"
        (only Digest) or "signed" (session_key and secret).
      user, password: credentials (they override the URL's).
      session_key, secret: for auth="signed" (see :func:`session_key`).
      reconnect: reconnect after connection-level failures (default False).
      reconnect_delay: wait before a reconnect (default 3).
      max_frame_size: largest frame accepted in bytes (default 16 MiB).
      queue_size: frames kept for a slow reader; the oldest is dropped and
        counted in ``frames_dropped`` when it is full (default 64).
      headers: a dict or pairs (name, value) added to the request.
      user_agent: the User-Agent (default "tavrin/<version>").
      ca_file: https: a PEM file (or hashed folder) of trusted certificates
        instead of the system's trust store.
      pin_sha256: https: the SHA-256 fingerprint of the one server
        certificate to accept (self-signed cameras).
      insecure: https: accept any certificate (a warning is logged).

    Raises the :class:`Error` subclass of what can be known at once (an
    invalid URL or option); later failures are raised by the iteration.
    """
    return LiveStream(url, **options)


def playback(url, **options):
    """Opens a recorded span (``...?start=MS&end=MS``) and returns it (a
    :class:`PlaybackStream`). Iteration ends when the span is complete and
    raises the failure that cut it short. Options as for :func:`live`
    (``reconnect`` is ignored: a span is read once)."""
    return PlaybackStream(url, **options)


def query(url, **options):
    """Sends one transaction query and returns its items (a list of
    :class:`Frame`: ``time`` the start, ``duration``, ``source`` (server,
    device), ``line_info``, and the decoded content in ``data``).

    Keyword options: timeout (longest wait for the whole answer, default 30),
    connect_timeout, body (a POST body; None: GET), content_type (of the body,
    default "text/xml"), auth, user, password, session_key, secret, headers,
    user_agent, ca_file, pin_sha256, insecure as for :func:`live`. Blocks (without the GIL) until the answer.
    """
    return _tavrin.query(url, **options)


def session_key(url, user, password, timeout=15.0, **tls):
    """Asks the recorder at ``url`` for a session key (POST
    /api/authentication_keys) and returns it; use it with
    ``auth="signed", session_key=key, secret=password``. For https, the
    keyword options ca_file, pin_sha256 and insecure as for :func:`live`."""
    return _tavrin.session_key(url, user, password, timeout=timeout, **tls)
