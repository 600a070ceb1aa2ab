"""The Python package against the recorder simulator and the C++ tool."""

import asyncio
import gc
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc

import pytest

import tavrin
from conftest import Sim, free_port, read_number, run_tool, wait_for

try:
    import numpy
except ImportError:  # decoding needs numpy
    numpy = None


def read_all(stream):
    """Every frame until the stream ends (a finite live stream ends with the
    server's close)."""
    frames = []
    try:
        for frame in stream:
            frames.append(frame)
    except tavrin.ClosedByPeer:
        pass
    return frames


def test_frames_are_byte_equal_to_the_tools(sim, tool):
    url = sim.url("/live?rate=0&frames=40&first=100", password=None)
    with tempfile.TemporaryDirectory() as out:
        status, _, err = run_tool("live", url, "--frames", "40", "--out", out)
        assert status == 0, err
        written = [open(os.path.join(out, name), "rb").read() for name in sorted(os.listdir(out))]
    with tavrin.live(url, password="admin", timeout=10) as stream:
        frames = read_all(stream)
    assert len(written) == 40
    assert [bytes(frame.data) for frame in frames] == written
    assert [frame.number for frame in frames] == list(range(1, 41))
    first = frames[0]
    assert first.content_type == "image/jpeg" and first.key_frame and not first.audio
    assert first.size == len(first) == len(first.data) and first.time > 0
    assert first.data.readonly
    with pytest.raises(TypeError):
        first.data[0] = 0


@pytest.mark.skipif(numpy is None, reason="numpy is not installed")
@pytest.mark.parametrize("width,height,first", [(640, 480, 12345678), (320, 240, 4321)])
def test_decoded_pictures_show_the_frame_number(sim, width, height, first):
    url = sim.url(f"/live?rate=0&frames=3&first={first}&width={width}&height={height}")
    with tavrin.live(url, timeout=10) as stream:
        frames = read_all(stream)
    assert len(frames) == 3
    for offset, frame in enumerate(frames):
        rgb = frame.decode()
        assert rgb.shape == (height, width, 3) and rgb.dtype == numpy.uint8
        grey = frame.decode("gray")
        assert grey.shape == (height, width)
        digits = 8 if width >= 640 else 4
        assert read_number(grey) == (first + offset) % 10 ** digits
        bgr = frame.decode("bgr")
        assert (bgr[..., ::-1] == rgb).all()


@pytest.mark.skipif(numpy is None, reason="numpy is not installed")
def test_decode_refuses_what_is_not_a_jpeg(sim):
    with tavrin.live(sim.url("/live?rate=0&frames=2&audio=1"), timeout=10) as stream:
        frames = read_all(stream)
    audio = [frame for frame in frames if frame.audio]
    assert audio and audio[0].content_type == "audio/basic"
    with pytest.raises(tavrin.DecodeError, match="not a JPEG"):
        audio[0].decode()
    with pytest.raises(ValueError):
        frames[0].decode("cmyk")


def test_query_items_match_the_tools(sim, tool):
    url = sim.url("/transactions?items=9&sources=3", password=None)
    items = tavrin.query(url, password="admin", timeout=10)
    status, out, err = run_tool("query", url, "--json")
    assert status == 0, err
    import json
    expected = [json.loads(line) for line in out.splitlines()]
    assert len(items) == len(expected) == 9
    for item, row in zip(items, expected):
        assert f"{item.source[0]}/{item.source[1]}" == row["source"]
        assert (item.time, item.duration, item.size) == (row["start"], row["duration"],
                                                         row["bytes"])
        assert len(item.line_info) == 2 and item.line_info[0][0] >= item.time


def test_playback_reads_a_span_to_its_end(sim):
    now = int(time.time() * 1000)
    url = sim.url(f"/playback?start={now - 62000}&end={now - 60000}")
    with tavrin.playback(url, timeout=10) as stream:
        frames = list(stream)  # StopIteration at the closing delimiter
        assert stream.state == "ended" and stream.failure is None
    assert len(frames) == 50
    assert all(frame.content_type == "image/jpeg" for frame in frames)
    assert frames[0].time < frames[-1].time


def failure_cases(port):
    refused = f"http://admin:Secr3tPw@127.0.0.1:{free_port()}/live"
    return [
        # (URL, options, class, reason name, tool arguments)
        ("/live", dict(password="Secr3tPw"), tavrin.WrongCredentials, "http-status", []),
        ("/live", dict(user=None), tavrin.AuthenticationRequired, "authentication-required", []),
        ("/nothing-here", {}, tavrin.HttpStatusError, "http-status", []),
        ("/transactions", {}, tavrin.NotMultipart, "not-multipart", []),
        ("/live?rate=0", dict(max_frame_size=1000), tavrin.FrameTooLarge, "frame-too-large",
         ["--max-frame-size", "1000"]),
        ("/live?stall_after=1", dict(silence_timeout=1), tavrin.SilenceTimeout,
         "silence-timeout", ["--silence-timeout", "1000"]),
        (refused, {}, tavrin.ConnectionRefused, "refused", []),
        ("ftp://admin:Secr3tPw@127.0.0.1/live", {}, tavrin.InvalidUrl, "invalid-url", []),
        ("/redirect?loop=1", {}, tavrin.TooManyRedirects, "too-many-redirects", []),
    ]


@pytest.mark.parametrize("case", range(9))
def test_each_failure_raises_its_class_with_the_librarys_text(sim, tool, case):
    path, options, cls, name, tool_args = failure_cases(sim.port)[case]
    user = options.pop("user", "admin")
    password = options.pop("password", "admin")
    url = path if "://" in path else sim.url(path, user=user, password=password)
    with pytest.raises(cls) as caught:
        with tavrin.live(url, timeout=10, **options) as stream:
            for _ in stream:
                pass
    error = caught.value
    assert isinstance(error, tavrin.Error)
    assert error.reason_name == name
    status, _, err = run_tool("live", url, "--seconds", "20", "--frames", "1000000", *tool_args,
                              password="" if user is None else "admin")
    assert status == error.reason
    measured = re.compile(r"\d+ ms\b")  # a silence's measured length differs
    assert measured.sub("N ms", err.splitlines()[-1]) == measured.sub("N ms", f"tavrin: {error}")
    for shown in (str(error), repr(error), error.detail, error.content_type, str(error.args)):
        assert "Secr3tPw" not in shown
    if cls is tavrin.WrongCredentials:
        assert error.http_status == 401


def test_query_and_session_key_failures(sim):
    with pytest.raises(tavrin.WrongCredentials) as caught:
        tavrin.query(sim.url("/transactions", password="Secr3tPw"), timeout=10)
    assert "Secr3tPw" not in str(caught.value)
    with pytest.raises(tavrin.MalformedStream):
        tavrin.query(sim.url("/transactions?error=1"), timeout=10)
    with pytest.raises(tavrin.WrongCredentials):
        tavrin.session_key(sim.url("/", user=None), "admin", "Secr3tPw", timeout=10)
    with pytest.raises(tavrin.InvalidOption):
        tavrin.live(sim.url("/live"), headers={"X-Bad": "a\r\nInjected: 1"})
    with pytest.raises(tavrin.InvalidOption):
        tavrin.live(sim.url("/live"), timeout=-1)
    with pytest.raises(tavrin.InvalidOption):
        tavrin.live(sim.url("/live"), auth="kerberos")


def test_signed_requests_with_a_session_key(sim):
    key = tavrin.session_key(sim.url("/", user=None), "admin", "admin", timeout=10)
    assert len(key) == 32
    with tavrin.live(sim.url("/live?rate=0&frames=5", user=None), auth="signed",
                     session_key=key, secret="admin", timeout=10) as stream:
        assert len(read_all(stream)) == 5
    items = tavrin.query(sim.url("/transactions", user=None), auth="signed", session_key=key,
                         secret="admin", timeout=10)
    assert len(items) == 12


def in_use():
    return sum(pool["buffers_in_use"] for pool in tavrin.pool_stats())


def test_ten_thousand_frames_with_memory_flat(sim):
    url = sim.url("/live?rate=0&frames=10000&width=160&height=128")
    gc.collect()
    buffers_before = in_use()
    tracemalloc.start()
    try:
        count = peak_buffers = last = 0
        early = None
        with tavrin.live(url, timeout=10, queue_size=1024) as stream:
            try:
                for frame in stream:
                    count += 1
                    last = frame.number
                    view = frame.data
                    assert view[0] == 0xFF
                    if early is None and last >= 1000:
                        gc.collect()
                        early = tracemalloc.take_snapshot()
                    if count % 100 == 0:
                        peak_buffers = max(peak_buffers, in_use())
            except tavrin.ClosedByPeer:  # after the last frame
                pass
            gc.collect()
            late = tracemalloc.take_snapshot()
            dropped = stream.frames_dropped
    finally:
        tracemalloc.stop()
    # Read as fast as the stream comes: a slower reader (a busy machine, the
    # sanitized build) gets fewer, the others counted as dropped.
    assert last == 10000 and count + dropped == 10000 and count >= 2000
    grown = sum(stat.size_diff for stat in late.compare_to(early, "filename"))
    assert grown < 64 * 1024, f"Python memory grew by {grown} bytes over 9000 frames"
    # The pool holds at most the queue and the frames in hand.
    assert peak_buffers - buffers_before <= 1024 + 8
    del frame, view
    gc.collect()
    assert wait_for(lambda: in_use() <= buffers_before), (in_use(), buffers_before)


def test_frames_held_after_close_stay_valid(sim):
    stream = tavrin.live(sim.url("/live?rate=100&frames=20"), timeout=10)
    frames = [stream.read(timeout=10) for _ in range(5)]
    copies = [bytes(frame.data) for frame in frames]
    views = [frame.data for frame in frames]
    stream.close()
    assert stream.state == "closed" and stream.read(timeout=0) is False
    with pytest.raises(StopIteration):
        next(stream)
    del stream
    gc.collect()
    churn = tavrin.live(sim.url("/live?rate=0&frames=200"), timeout=10,
                        queue_size=256)  # reuses the freed buffers
    assert len(read_all(churn)) == 200
    churn.close()
    del frames
    gc.collect()
    assert [bytes(view) for view in views] == copies  # the views alone keep the bytes
    if numpy is not None:
        assert read_number(views[0].obj.decode("gray")) == 0


def test_read_waits_without_the_gil(sim):
    stream = tavrin.live(sim.url("/live?stall_after=1"), silence_timeout=0, timeout=10)
    assert stream.read(timeout=10) is not None
    result = {}

    def waiter():
        started = time.monotonic()
        result["frame"] = stream.read(timeout=2.0)
        result["waited"] = time.monotonic() - started

    thread = threading.Thread(target=waiter)
    thread.start()
    gaps, last = [], time.monotonic()
    while thread.is_alive():
        sum(range(1000))
        now = time.monotonic()
        gaps.append(now - last)
        last = now
    thread.join()
    stream.close()
    assert result["frame"] is None and result["waited"] >= 1.9
    assert max(gaps) < 1.0, "the main thread was held while the other one waited"


def test_four_threads_read_four_streams(sim):
    results = {}

    def reader(index):
        url = sim.url(f"/live?rate=0&frames=300&first={index * 1000}&width=160&height=128")
        with tavrin.live(url, timeout=10, queue_size=400) as stream:
            frames = read_all(stream)
            results[index] = ([frame.number for frame in frames],
                              [bytes(frame.data[-2:]) for frame in frames],
                              stream.frames_dropped)

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert sorted(results) == [0, 1, 2, 3]
    for numbers, ends, dropped in results.values():
        assert numbers == list(range(1, 301)) and dropped == 0
        assert all(end == b"\xff\xd9" for end in ends)


def test_async_for_through_the_event_loop(sim):
    async def read(url, count):
        got = []
        async with tavrin.live(url, timeout=10) as stream:
            async for frame in stream:
                got.append(frame.number)
                if len(got) == count:
                    break
        return got

    async def main():
        threads = threading.active_count()
        slow = read(sim.url("/live?rate=50&width=160&height=128"), 20)
        fast = read(sim.url("/live?rate=0&width=160&height=128"), 500)
        results = await asyncio.gather(slow, fast)
        assert threading.active_count() == threads  # no thread per stream or frame
        return results

    slow, fast = asyncio.run(main())
    assert slow == list(range(1, 21))
    # The fast one may drop while the loop serves the other: in order, none twice.
    assert len(fast) == 500 and all(a < b for a, b in zip(fast, fast[1:]))


def test_async_for_ends_and_raises(sim):
    now = int(time.time() * 1000)

    async def main():
        async with tavrin.playback(sim.url(f"/playback?start={now - 62000}&end={now - 61000}"
                                           "&paced=1"), timeout=10) as stream:
            span = [frame async for frame in stream]
        with pytest.raises(tavrin.WrongCredentials):
            async for _ in tavrin.live(sim.url("/live", password="wrong"), timeout=10):
                pass
        return span

    assert len(asyncio.run(main())) == 25


INTERRUPTED = r"""
import sys, tavrin
stream = tavrin.live(sys.argv[1], silence_timeout=0, timeout=10)
try:
    print("waiting", flush=True)
    for frame in stream:
        print("frame", frame.number, flush=True)
finally:
    print("state", stream.state, flush=True)
"""


def test_ctrl_c_interrupts_a_waiting_iteration(sim):
    url = sim.url("/live?stall_after=2")
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, url], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    lines = []
    while len(lines) < 3:
        lines.append(child.stdout.readline().strip())
    assert lines == ["waiting", "frame 1", "frame 2"]
    time.sleep(0.3)  # into the wait for the third frame
    sent = time.monotonic()
    os.kill(child.pid, signal.SIGINT)
    out, err = child.communicate(timeout=10)
    assert time.monotonic() - sent < 2.0
    assert out.strip() == "state closed"
    assert "KeyboardInterrupt" in err and child.returncode != 0


def test_module_main_prints_what_the_tool_prints(sim, tool):
    url = sim.url("/live?rate=0&frames=50", password=None)
    env = dict(os.environ, TAVRIN_PASSWORD="admin")
    for args in (["--frames", "7"], ["--frames", "3", "--json"]):
        ours = subprocess.run([sys.executable, "-m", "tavrin", "live", url, *args],
                              capture_output=True, text=True, env=env, timeout=60)
        theirs = subprocess.run([tool, "live", url, *args], capture_output=True, text=True,
                                env=env, timeout=60)
        assert ours.returncode == theirs.returncode == 0, ours.stderr
        if "--json" in args:  # without the summary (time taken) and the frames' times
            import json
            lines = [[json.loads(line) for line in done.stdout.splitlines()[:-1]]
                     for done in (ours, theirs)]
            for line in lines[0] + lines[1]:
                line.pop("time")
                # The tool adds each frame's arrival time (the client layer's).
                line.pop("arrivalSteady", None)
                line.pop("arrivalWall", None)
                # The tool tags each line with its stream (it reads several).
                line.pop("stream", None)
                line.pop("url", None)
            assert lines[0] == lines[1] and len(lines[0]) == 3
        else:
            assert ours.stdout == theirs.stdout
    wrong = subprocess.run([sys.executable, "-m", "tavrin", "live", url], capture_output=True,
                           text=True, env=dict(env, TAVRIN_PASSWORD="Secr3tPw"), timeout=60)
    assert wrong.returncode == 8 and "Secr3tPw" not in wrong.stderr + wrong.stdout
    assert wrong.stderr.splitlines()[-1].startswith("tavrin: HTTP status 401")


def test_the_readme_example_runs(sim):
    readme = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")).read()
    section = readme[readme.index("## Python"):]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    assert len(example.strip().splitlines()) == 5
    done = subprocess.run([sys.executable, "-c", example, str(sim.port)], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 10 and lines[-1].startswith("10 ")
    assert lines[0].endswith("(480, 640, 3)")


def test_an_async_stream_always_ahead_lets_other_tasks_run(sim):
    async def main():
        ticks = 0
        done = False

        async def ticker():
            nonlocal ticks
            while not done:
                ticks += 1
                await asyncio.sleep(0)

        task = asyncio.ensure_future(ticker())
        await asyncio.sleep(0)
        async with tavrin.live(sim.url("/live?rate=0&width=160&height=128"), timeout=10,
                               queue_size=1000) as stream:
            assert wait_for(lambda: stream.queued >= 500)  # frames ready, no wait needed
            before = ticks
            for _ in range(400):
                await stream.__anext__()
            ran = ticks - before
        done = True
        await task
        return ran

    assert asyncio.run(main()) >= 400 // 8 - 1


@pytest.fixture(scope="module")
def tls_sim(tmp_path_factory):
    """tavrin-sim over TLS with a throw-away self-signed certificate for
    127.0.0.1 (made with the openssl command; nothing is kept)."""
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "server.pem", folder / "server.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out",
                    str(cert)], check=True, capture_output=True)
    fingerprint = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                  str(cert)], check=True, capture_output=True,
                                 text=True).stdout.strip().split("=", 1)[1]
    server = Sim("--tls", str(cert), str(key))
    yield server, str(cert), fingerprint
    server.stop()


@pytest.mark.parametrize("how", ["ca_file", "pin_sha256", "insecure", "none"])
def test_https_is_verified_unless_told_otherwise(tls_sim, how):
    server, cert, fingerprint = tls_sim
    url = server.url("/live?rate=0&frames=3").replace("http://", "https://", 1)
    options = {"ca_file": {"ca_file": cert}, "pin_sha256": {"pin_sha256": fingerprint},
               "insecure": {"insecure": True}, "none": {}}[how]
    if how == "none":
        # The system's trust store does not know the throw-away certificate.
        with pytest.raises(tavrin.TlsError) as caught:
            read_all(tavrin.live(url, timeout=10, **options))
        assert caught.value.reason == 21, caught.value
        assert "admin:admin" not in str(caught.value)
    else:
        frames = read_all(tavrin.live(url, timeout=10, **options))
        assert len(frames) == 3
        assert all(bytes(f.data)[:2] == b"\xff\xd8" for f in frames)
    # The query path takes the same options.
    if how == "ca_file":
        query_url = server.url("/transactions?items=2").replace("http://", "https://", 1)
        assert len(tavrin.query(query_url, timeout=10, ca_file=cert)) == 2
