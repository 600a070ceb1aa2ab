#!/usr/bin/env bash
# The main job of `make run`: the recorder simulator on a free loopback port,
# then the command-line tool against it: a few seconds of live frames saved
# with a contact sheet, four cameras at once on a camera wall (wall.jpg), the
# transaction list, and a recorded span. The
# simulator is stopped by its pid when the script ends, however it ends.
#
#   sim-demo.sh <tavrin tool> <tavrin-sim> [live seconds] [output folder]
#
# The credentials are the simulator's test defaults (admin/admin); the
# password reaches the tool through TAVRIN_PASSWORD, never its command line.
set -euo pipefail
tool=${1:?usage: sim-demo.sh <tavrin tool> <tavrin-sim> [seconds] [folder]}
sim=${2:?usage: sim-demo.sh <tavrin tool> <tavrin-sim> [seconds] [folder]}
seconds=${3:-4}
out=${4:-./frames}

log=$(mktemp -d)
sim_pid=
cleanup() {
  if [[ -n $sim_pid ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The file exists before the simulator starts: the shell of a background
# job opens its redirections only when it runs.
: >"$log/sim.out"
"$sim" --port 0 --user admin --password admin >"$log/sim.out" 2>"$log/sim.err" &
sim_pid=$!
port=
for _ in $(seq 1 200); do
  port=$(sed -n '1s/^tavrin-sim listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$log/sim.out")
  [[ -n $port ]] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n $port ]] || { echo "sim-demo: the simulator did not start" >&2; cat "$log/sim.err" >&2; exit 1; }
# Runs the tool with its output kept in $log/<name>.out and .err; on failure
# shows its messages and ends with its exit status.
step() {
  local name=$1 status=0
  shift
  "$tool" "$@" >"$log/$name.out" 2>"$log/$name.err" || status=$?
  if [[ $status -ne 0 ]]; then
    cat "$log/$name.out" "$log/$name.err" >&2
    echo "sim-demo: tavrin $1 failed with exit status $status" >&2
    exit "$status"
  fi
}

echo "== tavrin-sim (pid $sim_pid) listening on 127.0.0.1:$port"

export TAVRIN_PASSWORD=admin
base="http://admin@127.0.0.1:$port"
mkdir -p "$out"
rm -f "$out"/frame-*.jpg "$out"/contact-sheet.jpg "$out"/wall.jpg
rm -rf "$out/playback"

echo "== tavrin live $base/live --seconds $seconds --out $out --contact-sheet $out/contact-sheet.jpg"
step live live "$base/live" --seconds "$seconds" --out "$out" --contact-sheet "$out/contact-sheet.jpg"
head -n 3 "$log/live.out"
echo "..."
tail -n 1 "$log/live.out"
grep -v '^tavrin: reading' "$log/live.err" || true
echo "   $(ls "$out"/frame-*.jpg | wc -l) frame files and the contact sheet $out/contact-sheet.jpg"

echo "== tavrin live (four cameras) --seconds $seconds --wall $out/wall.jpg"
step wall live "$base/live" "$base/live?width=320&height=240&first=5000" "$base/live?rate=5&first=90000" \
  "$base/live?quality=30&first=12345" --seconds "$seconds" --wall "$out/wall.jpg"
grep -v '^tavrin: \[[0-9]\] reading' "$log/wall.err" || true
echo "   the camera wall $out/wall.jpg (the latest frame of each stream, rewritten every second)"

echo "== tavrin query $base/transactions"
step query query "$base/transactions"
cat "$log/query.out"
echo "   $(($(wc -l <"$log/query.out") - 1)) transaction items"

now=$(($(date +%s) * 1000))
span="start=$((now - 62000))&end=$((now - 60000))"
echo "== tavrin playback '$base/playback?$span' --out $out/playback"
step playback playback "$base/playback?$span" --out "$out/playback"
head -n 2 "$log/playback.out"
echo "..."
tail -n 1 "$log/playback.out"
grep -v '^tavrin: reading' "$log/playback.err" || true
echo "== done; stopping tavrin-sim (pid $sim_pid)"
