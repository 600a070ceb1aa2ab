#!/usr/bin/env python3
"""The Python package beside the C++ client, PyAV and OpenCV, in one run on
the same simulator stream (tavrin-sim /live?rate=0: frames as fast as the
client reads, 640x480 JPEG, a fixed count).

    python_bench.py <build folder> [frames]

Each contender runs in a process of its own and measures its own CPU time
(user + system, every thread) around its loop (the C++ tool: the whole
process, from its wait status). Frames per second are wall-clock; the
ratios compare CPU per frame. Reading: tavrin's iteration (each frame's
memoryview taken), PyAV demuxing packets; decoding: tavrin's frame.decode()
(TurboJPEG, BGR) against PyAV (frame.to_ndarray, bgr24) and OpenCV's
VideoCapture (FFmpeg backend, BGR)."""

import json
import os
import re
import resource
import signal
import subprocess
import sys
import time


def worker(kind, url, count):
    """Runs one contender in this process; prints a JSON line."""
    frames = 0
    nbytes = 0
    dropped = 0
    start_cpu = resource.getrusage(resource.RUSAGE_SELF)
    if kind.startswith("tavrin"):
        import tavrin
        decode = kind == "tavrin-decode"
        cpu0 = time.process_time()
        wall0 = time.monotonic()
        # Reading: the tool's queue size (frames dropped, none when the loop
        # keeps up, are counted and left out). Decoding is slower than the
        # stream, which has no back-pressure: a queue for every frame.
        stream = tavrin.live(url, timeout=10, queue_size=count + 1 if decode else 256)
        try:
            for frame in stream:
                nbytes += len(frame.data)
                if decode:
                    frame.decode("bgr")
                frames += 1
        except tavrin.ClosedByPeer:
            pass
        dropped = stream.frames_dropped
        stream.close()
    elif kind.startswith("pyav"):
        import av
        decode = kind == "pyav-decode"
        cpu0 = time.process_time()
        wall0 = time.monotonic()
        with av.open(url, format="mpjpeg") as container:
            stream = container.streams.video[0]
            try:
                if decode:
                    stream.thread_type = "NONE"
                    for picture in container.decode(stream):
                        picture.to_ndarray(format="bgr24")
                        frames += 1
                else:
                    for packet in container.demux(stream):
                        if packet.size:
                            nbytes += packet.size
                            frames += 1
            except av.error.OSError:  # the end of the finite stream
                if frames == 0:
                    raise
    elif kind == "opencv-decode":
        import cv2
        cv2.setNumThreads(1)
        cpu0 = time.process_time()
        wall0 = time.monotonic()
        capture = cv2.VideoCapture(url, cv2.CAP_FFMPEG)
        while True:
            ok, picture = capture.read()
            if not ok:
                break
            frames += 1
        capture.release()
    else:
        raise SystemExit(f"unknown contender {kind}")
    wall = time.monotonic() - wall0
    cpu = time.process_time() - cpu0
    del start_cpu
    print(json.dumps({"frames": frames, "bytes": nbytes, "wall": wall, "cpu": cpu,
                      "dropped": dropped}))


def run_worker(kind, url, count):
    done = subprocess.run([sys.executable, __file__, "--worker", kind, url, str(count)],
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        return {"error": (done.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_tool(tool, url, count):
    env = dict(os.environ, TAVRIN_LOG_LEVEL="warn", TAVRIN_QUIET="1")
    wall0 = time.monotonic()
    child = subprocess.Popen([tool, "live", url, "--frames", str(count)], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - wall0
    match = re.search(r"tavrin: (\d+) frames, (\d+) bytes in ([\d.]+) s", err)
    if status != 0 or not match:
        return {"error": err.strip().splitlines()[-1] if err.strip() else f"status {status}"}
    return {"frames": int(match.group(1)), "bytes": int(match.group(2)),
            "wall": float(match.group(3)) or wall, "cpu": usage.ru_utime + usage.ru_stime}


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return 0
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    sim_path = os.path.join(build, "tools", "sim", "tavrin-sim")
    tool = os.path.join(build, "tools", "tavrin", "tavrin")
    sys.path.insert(0, os.path.join(build, "python"))
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (os.path.join(build, "python"), os.environ.get("PYTHONPATH")) if p)

    sim = subprocess.Popen([sim_path, "--port", "0", "--user", "admin", "--password", "admin"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = sim.stdout.readline().strip()
        port = int(re.fullmatch(r"tavrin-sim listening on 127\.0\.0\.1:(\d+)", line).group(1))
        url = f"http://admin:admin@127.0.0.1:{port}/live?rate=0&frames={count}"
        rows = []
        for label, run in [
                ("C++ tool (tavrin live)", lambda: run_tool(tool, url, count)),
                ("python: for frame in tavrin.live", lambda: run_worker("tavrin", url, count)),
                ("python: PyAV demux (packets)", lambda: run_worker("pyav", url, count)),
                ("python: tavrin frame.decode()", lambda: run_worker("tavrin-decode", url, count)),
                ("python: PyAV decode", lambda: run_worker("pyav-decode", url, count)),
                ("python: OpenCV VideoCapture", lambda: run_worker("opencv-decode", url, count))]:
            rows.append((label, run()))
    finally:
        os.kill(sim.pid, signal.SIGTERM)
        sim.wait(timeout=10)

    def per_frame(result):
        return result["cpu"] / result["frames"] * 1e6 if result.get("frames") else None

    base_read = per_frame(rows[0][1])
    base_decode = per_frame(rows[5][1])
    print(f"Python package benchmark: {count} frames of 640x480 JPEG from tavrin-sim "
          "(rate=0), one process per contender")
    print(f"{'contender':<36} {'frames':>7} {'dropped':>7} {'frames/s':>9} {'CPU us/frame':>13} "
          f"{'vs C++':>7} {'vs OpenCV':>10}")
    for index, (label, result) in enumerate(rows):
        if "error" in result:
            print(f"{label:<36} failed: {result['error']}")
            continue
        cpu = per_frame(result)
        fps = result["frames"] / result["wall"] if result["wall"] > 0 else 0.0
        vs_cpp = f"{cpu / base_read:.2f}x" if base_read and index < 3 else ""
        vs_cv = f"{cpu / base_decode:.2f}x" if base_decode and index >= 3 else ""
        print(f"{label:<36} {result['frames']:>7} {result.get('dropped', 0):>7} {fps:>9.0f} "
              f"{cpu:>13.1f} {vs_cpp:>7} {vs_cv:>10}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
