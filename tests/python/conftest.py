"""Fixtures of the Python package's tests: the recorder simulator on a port
of the kernel's choosing (stopped by its pid), the C++ tool, and helpers.

The paths come from the environment (ctest sets them): TAVRIN_SIM,
TAVRIN_TOOL, and PYTHONPATH with the build's python/ folder."""

import os
import re
import signal
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVRIN_BUILD_DIR", os.path.join(ROOT, "build"))
PACKAGE_DIR = os.path.join(BUILD, "python")
# The package from the build (also for the subprocesses the tests start).
if PACKAGE_DIR not in os.environ.get("PYTHONPATH", "").split(os.pathsep):
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (PACKAGE_DIR, os.environ.get("PYTHONPATH")) if p)
    sys.path.insert(0, PACKAGE_DIR)

SIM = os.environ.get("TAVRIN_SIM", os.path.join(BUILD, "tools", "sim", "tavrin-sim"))
TOOL = os.environ.get("TAVRIN_TOOL", os.path.join(BUILD, "tools", "tavrin", "tavrin"))
DIGIT_FONT = os.path.join(ROOT, "tools", "sim", "digit_font.h")


class Sim:
    """A running tavrin-sim: ``url(path, user, password)`` builds URLs."""

    def __init__(self, *args):
        self.process = subprocess.Popen([SIM, "--port", "0", "--user", "admin", "--password",
                                         "admin", *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline().strip()
        match = re.fullmatch(r"tavrin-sim listening on 127\.0\.0\.1:(\d+)", line)
        if not match:
            self.stop()
            raise RuntimeError(f"tavrin-sim did not start: {line!r}")
        self.port = int(match.group(1))

    def url(self, path, user="admin", password="admin"):
        auth = "" if user is None else (f"{user}:{password}@" if password is not None
                                        else f"{user}@")
        return f"http://{auth}127.0.0.1:{self.port}{path}"

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process.stdout.close()


@pytest.fixture(scope="session")
def sim():
    server = Sim()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def tool():
    if not os.access(TOOL, os.X_OK):
        pytest.skip(f"the tavrin tool is not built ({TOOL})")
    return TOOL


def run_tool(*args, password="admin", timeout=60):
    """Runs the C++ tool; returns (status, stdout, stderr)."""
    env = dict(os.environ, TAVRIN_PASSWORD=password)
    done = subprocess.run([TOOL, *args], capture_output=True, text=True, env=env,
                          timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def free_port():
    """A loopback port nobody listens on (bound, then released)."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds=10.0):
    """Polls `condition` until it is true or the time is up; its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.01)


def digit_font():
    """The simulator's digit font and layout, read from its header."""
    text = open(DIGIT_FONT).read()
    constants = {name: value for name, value in
                 re.findall(r"constexpr int (k\w+) = (\d+);", text)}
    layout = {name: int(value) for name, value in constants.items()}
    layout["kDigitWidth"] = layout["kDigitWidthMcus"] * layout["kMcuSize"]
    layout["kDigitHeight"] = layout["kDigitHeightMcus"] * layout["kMcuSize"]
    layout["kDigitLeft"] = layout["kDigitLeftMcus"] * layout["kMcuSize"]
    layout["kDigitTop"] = layout["kDigitTopMcus"] * layout["kMcuSize"]
    rows = re.findall(r"\{((?:0x[0-9A-Fa-f]{2},?\s*){7})\},\s*//\s*(\d)", text)
    font = {int(d): [int(v, 16) for v in re.findall(r"0x[0-9A-Fa-f]{2}", r)] for r, d in rows}
    assert sorted(font) == list(range(10))
    return font, layout


def read_number(grey):
    """The frame number the simulator drew into a grey picture (H x W)."""
    font, L = digit_font()
    height, width = grey.shape
    if height < L["kDigitTop"] + L["kDigitHeight"]:
        return -1
    digits = min(L["kMaxDigits"], (width // L["kMcuSize"] - L["kDigitLeftMcus"])
                 // L["kDigitWidthMcus"])
    number = 0
    for k in range(digits):
        rows = []
        for r in range(L["kFontRows"]):
            bits = 0
            for c in range(L["kFontColumns"]):
                x = (L["kDigitLeft"] + k * L["kDigitWidth"] + L["kGlyphInsetX"]
                     + c * L["kCellSize"] + L["kCellSize"] // 2)
                y = L["kDigitTop"] + L["kGlyphInsetY"] + r * L["kCellSize"] + L["kCellSize"] // 2
                if grey[y, x] > 128:
                    bits |= 1 << (L["kFontColumns"] - 1 - c)
            rows.append(bits)
        found = [d for d, glyph in font.items() if glyph == rows]
        if not found:
            return -1
        number = number * 10 + found[0]
    return number
