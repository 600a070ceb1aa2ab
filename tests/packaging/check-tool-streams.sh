#!/usr/bin/env bash
# The command-line tool with several streams and pipes, against the recorder
# simulator and ffmpeg: four streams with a camera wall, pictures piped into
# ffmpeg, reconnects across a simulator restart, files named by part type,
# signed queries and spans, option errors, --version.
#   check-tool-streams.sh <tavrin tool> <tavrin-sim> <with-ffmpeg.sh>
set -euo pipefail
tool=$1 sim=$2 runner=$3
work=$(mktemp -d)
simpid=
cleanup() { [[ -n $simpid ]] && kill "$simpid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
die() { echo "check-tool-streams: $*"; exit 1; }

# Starts the simulator (on port $1, 0: the kernel's choice); sets simpid, port.
start_sim() {
  : >"$work/sim.out" # read below before the background job may have opened it
  "$sim" --port "$1" --rate 10 "${@:2}" >"$work/sim.out" 2>/dev/null &
  simpid=$!
  port=
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^tavrin-sim listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
    [[ -n $port ]] && break
    sleep 0.05
  done
  [[ -n $port ]] || die "the simulator did not start"
}
stop_sim() { kill "$simpid"; wait "$simpid" 2>/dev/null || true; simpid=; }

start_sim 0
base="http://admin@127.0.0.1:$port"
export TAVRIN_PASSWORD=admin

# Four streams, one run: JSON lines tagged per stream, a folder per stream,
# and a wall of four tiles whose frame numbers advance. Each stream stops
# after 40 frames (4 s at full speed; a scaled stream from a simulator built
# with sanitizers on a busy machine takes longer, hence no shorter bound).
"$tool" live "$base/live" "$base/live?width=320&height=240" "$base/live?first=1000" "$base/live" \
  --frames 40 --seconds 120 --json --wall "$work/wall.jpg" --out "$work/four" >"$work/out" 2>"$work/err" ||
  { cat "$work/err"; die "four streams failed"; }
python3 -c '
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
for n in range(1, 5):
    frames = [l for l in lines if "frame" in l and l["stream"] == n]
    assert len(frames) == 40, (n, len(frames))
    assert [f["frame"] for f in frames] == list(range(1, len(frames) + 1)), n
    assert all(f["url"].startswith("http://admin@127.0.0.1:") for f in frames)
    assert [l for l in lines if "summary" in l and l["stream"] == n], n
walls = [l["frames"] for l in lines if "wall" in l]
assert len(walls) >= 3, walls
assert all(len(w) == 4 for w in walls), walls
assert all(a <= b for w1, w2 in zip(walls, walls[1:]) for a, b in zip(w1, w2)), walls
assert all(a < b for a, b in zip(walls[0], walls[-1])), walls  # every tile advanced
' "$work/out" || { head -c 3000 "$work/out"; die "four streams: JSON lines"; }
grep -q admin:admin "$work/out" "$work/err" && die "the password was shown"
for n in 1 2 3 4; do
  [[ $(ls "$work/four/stream-$n" | grep -c '^frame-[0-9]*\.jpg$') -eq 40 ]] || die "files of stream $n"
done
# The wall decodes to a 2 x 2 grid of 320 x 240 tiles, each with a picture.
ffmpeg -v error -i "$work/wall.jpg" -f rawvideo -pix_fmt rgb24 "$work/wall.rgb" || die "the wall does not decode"
python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
w, h = 2 * 320 + 3 * 4, 2 * (20 + 240) + 3 * 4
assert len(data) == w * h * 3, len(data)
for n in range(4):
    x0, y0 = 4 + (n % 2) * 324, 4 + (n // 2) * 264 + 20
    row = data[((y0 + 150) * w + x0) * 3:((y0 + 150) * w + x0 + 320) * 3]
    colours = {tuple(b // 64 for b in row[i:i + 3]) for i in range(0, len(row), 3)}
    assert len(colours) >= 4, (n, colours)  # the test pattern, not an empty tile
' "$work/wall.rgb" || die "the wall has not four pictures"

# --out -: a multipart stream ffmpeg decodes frame by frame; status lines on
# standard error only. --raw: bare pictures for ffmpeg's mjpeg reader.
"$tool" live "$base/live" --frames 25 --out - 2>"$work/err" |
  ffmpeg -nostats -v info -f mpjpeg -i - -f null - >"$work/ff" 2>&1 || { cat "$work/err" "$work/ff"; die "--out - | ffmpeg"; }
grep -Eq 'frame= *25 ' "$work/ff" || { cat "$work/ff"; die "ffmpeg did not decode 25 frames"; }
grep -q '25 frames' "$work/err" || die "--out -: no summary on standard error"
"$tool" live "$base/live" --frames 12 --out - --raw 2>/dev/null |
  ffmpeg -nostats -v info -f mjpeg -i - -f null - >"$work/ff" 2>&1 || die "--raw | ffmpeg"
grep -Eq 'frame= *12 ' "$work/ff" || { cat "$work/ff"; die "ffmpeg did not decode 12 raw frames"; }
# A reader that stops early ends the run normally.
"$tool" live "$base/live" --out - 2>"$work/err" | head -c 1000 >/dev/null
grep -q 'output closed' "$work/err" || { cat "$work/err"; die "closed pipe"; }

# Files by part type (audio parts after each picture) and the recorded file
# name in playback's JSON lines.
"$tool" live "$base/live?audio=1" --frames 6 --out "$work/typed" >/dev/null 2>&1 || die "typed live"
[[ $(ls "$work/typed" | tr '\n' ' ') == "frame-000001.jpg frame-000002.ulaw frame-000003.jpg frame-000004.ulaw frame-000005.jpg frame-000006.ulaw " ]] ||
  { ls "$work/typed"; die "files by part type"; }
"$tool" playback "$base/playback?start=5000&end=6000" --json >"$work/out" 2>/dev/null || die "playback"
python3 -c '
import json, sys
frames = [json.loads(l) for l in open(sys.argv[1]) if "\"frame\"" in l]
assert len(frames) == 10 and all(f.get("fileName") for f in frames), frames[:2]
' "$work/out" || { head -3 "$work/out"; die "playback JSON without the file name"; }

# Signed query and playback: the key request first, or a key given.
"$tool" query --signed "$base/transactions" --json >"$work/out" 2>"$work/err" || { cat "$work/err"; die "signed query"; }
[[ $(grep -c '"source"' "$work/out") -eq 12 ]] || die "signed query items"
"$tool" playback --signed "$base/playback?start=0&end=500" --frames 3 >/dev/null 2>"$work/err" ||
  { cat "$work/err"; die "signed playback"; }
set +e
"$tool" query --signed --session-key nosuchkey "$base/transactions" >/dev/null 2>&1; status=$?
set -e
[[ $status -eq 8 ]] || die "a wrong session key: status $status"

# --reconnect across a restart on the same port: frames before and after.
"$tool" live "$base/live" --reconnect=300 --seconds 8 --json >"$work/out" 2>"$work/err" &
toolpid=$!
for _ in $(seq 1 100); do grep -q '"frame":5,' "$work/out" 2>/dev/null && break; sleep 0.05; done
stop_sim
sleep 1
start_sim "$port"
wait "$toolpid" || { cat "$work/err"; die "--reconnect: status $?"; }
python3 -c '
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
reconnects = [i for i, l in enumerate(lines) if "reconnect" in l]
assert reconnects, "no reconnect line"
after = [l for l in lines[reconnects[-1]:] if "frame" in l]
assert len(after) >= 5, len(after)
assert lines[-1]["summary"]["reconnects"] >= 1
' "$work/out" || { cat "$work/out" | head -50; die "--reconnect"; }

# probe: the simulator (Basic asked for, its boundary, part lengths, 640x480
# at 10 frames/s with time stamps and key frames), ffmpeg's server (no
# authentication, no time stamps), a server whose parts have no length.
"$tool" probe "$base/live" --seconds 2 --json >"$work/probe" 2>"$work/err" || { cat "$work/err"; die "probe"; }
python3 -c '
import json, sys
p = json.load(open(sys.argv[1]))
assert p["firstStatus"] == 401 and p["authSchemes"] == ["Basic"], p
assert p["answer"]["status"] == 200 and p["boundary"] == "tavrinsim", p
assert p["partLengths"] is True and "X-Frame-Number" in p["partHeaders"], p
assert p["pictureSizes"] == ["640x480"] and list(p["parts"]) == ["image/jpeg"], p
assert 8 <= p["timeStampFramesPerSecond"] <= 12 and 7 <= p["framesPerSecond"] <= 13, p
assert p["keyFrames"] == p["frames"] == p["timeStamps"] >= 10, p
assert "admin" not in json.dumps(p["answer"]), p
' "$work/probe" || { cat "$work/probe"; die "probe: simulator facts"; }
"$tool" probe "$base/live" --seconds 1 >"$work/probe" 2>/dev/null || die "probe (plain)"
grep -q '^boundary *tavrinsim$' "$work/probe" && grep -q '^picture *640x480$' "$work/probe" ||
  { cat "$work/probe"; die "probe: plain lines"; }
"$runner" 60 "$tool" probe --seconds 1.5 --json >"$work/probe" 2>/dev/null || die "probe ffmpeg"
python3 -c '
import json, sys
p = json.load(open(sys.argv[1]))
assert p["statuses"] == [200] and p["authSchemes"] == [], p  # one client: no second answer
assert p["pictureSizes"] == ["640x480"] and p["frames"] >= 10 and p["timeStamps"] == 0, p
' "$work/probe" || { cat "$work/probe"; die "probe: ffmpeg facts"; }
picture=$(ls "$work/four/stream-2"/frame-*.jpg | head -n 1)
python3 -c '
import socket, sys, threading, time
picture = open(sys.argv[1], "rb").read()
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
def serve(c):
    try:
        c.recv(65536)
        c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=nolen\r\n\r\n")
        for _ in range(40):
            c.sendall(b"--nolen\r\nContent-Type: image/jpeg\r\n\r\n" + picture + b"\r\n")
            time.sleep(0.1)
    except OSError:
        pass
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
' "$picture" >"$work/nolen" &
nolenpid=$!
for _ in $(seq 1 100); do [[ -s $work/nolen ]] && break; sleep 0.05; done
set +e
"$tool" probe "http://127.0.0.1:$(cat "$work/nolen")/" --seconds 1.5 --json >"$work/probe" 2>"$work/err"; status=$?
set -e
kill "$nolenpid"
# Parts without a length are read to their boundary: the probe sees frames
# and says the parts carry no length.
[[ $status -eq 0 ]] || { cat "$work/err"; die "probe without part lengths: status $status"; }
python3 -c '
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
p = lines[0]
assert p["boundary"] == "nolen" and p["partLengths"] is False and p["partHeaders"] == ["Content-Type"], p
assert p["statuses"] == [200], p
assert sum(t["count"] for t in p["parts"].values()) > 0 and all(t["smallest"] > 0 for t in p["parts"].values()), p
' "$work/probe" || { cat "$work/probe"; die "probe: facts without part lengths"; }

# A stream that never came while reconnecting: the last failure's status (3),
# and the worst stream's status for the run.
closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
set +e
"$tool" live "$base/live" "http://127.0.0.1:$closed/live" --reconnect=200 --seconds 1.5 --json >"$work/out" 2>/dev/null; status=$?
set -e
[[ $status -eq 3 ]] || die "reconnecting to a closed port: status $status"
grep -q '"reconnect":3,.*"stream":2' "$work/out" || die "reconnect lines of stream 2"

# Option errors: status 1. Exit statuses in the help.
for args in "live --password-env NO_SUCH_VARIABLE_SET $base/live" "live --out - $base/live $base/live" \
  "live --raw $base/live" "query --max-redirs -1 $base/transactions"; do
  set +e
  env -u NO_SUCH_VARIABLE_SET "$tool" $args >/dev/null 2>"$work/err"; status=$?
  set -e
  [[ $status -eq 1 ]] || die "'$args': status $status (1 expected)"
done
grep -q 'NO_SUCH' <("$tool" live --password-env NO_SUCH_VARIABLE_SET "$base/live" 2>&1) || die "unset variable: message"
"$tool" --help | grep -q '18  too-many-redirects' || die "exit statuses in the help"
"$tool" --version | grep -Eq '^tavrin [0-9]+\.[0-9]+\.[0-9]+ .*build' || die "--version"

# query --timeout bounds the whole call: a server that accepts and never answers.
python3 -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
time.sleep(30)' >"$work/silent" &
silentpid=$!
for _ in $(seq 1 100); do [[ -s $work/silent ]] && break; sleep 0.05; done
begin=$(date +%s%N)
set +e
"$tool" query --timeout 1000 "http://127.0.0.1:$(cat "$work/silent")/transactions" >/dev/null 2>&1; status=$?
set -e
elapsed=$((($(date +%s%N) - begin) / 1000000))
kill "$silentpid"
[[ $status -eq 12 ]] || die "query --timeout: status $status"
[[ $elapsed -lt 5000 ]] || die "query --timeout 1000 took $elapsed ms"
echo "check-tool-streams: all good"
