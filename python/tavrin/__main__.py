"""python3 -m tavrin live|playback|query URL ...: what the ``tavrin`` tool
prints, from Python (a terminal gets a progress line; a pipe one line per
frame; --json JSON lines). Diagnostics go to standard error; the exit status
is the failure reason's number (1: usage, 15: output could not be written).
The password comes from --password, the URL, or the environment variable
named by --password-env (TAVRIN_PASSWORD by default), and is never printed."""

import argparse
import json
import os
import sys
import time
import urllib.parse

import tavrin

EXIT_USAGE = 1
EXIT_IO = 15


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print(f"tavrin: {message}", file=sys.stderr)
        sys.exit(EXIT_USAGE)


def _terminal_text(text):
    return "".join(c if " " <= c != "\x7f" else f"\\x{ord(c):02x}" for c in text)


def _json_text(text):
    return json.dumps(text, ensure_ascii=False)


def _fail(args, error):
    print(f"tavrin: {error}", file=sys.stderr)
    if args.json:
        print(f'{{"error":{_json_text(str(error))},"reason":{_json_text(error.reason_name)},'
              f'"status":{error.http_status}}}', flush=True)
    return error.reason or EXIT_USAGE


def _request_options(args):
    """Credentials and headers as the tool takes them."""
    parts = urllib.parse.urlsplit(args.url)
    try:
        url_user = urllib.parse.unquote(parts.username or "")
        url_password = urllib.parse.unquote(parts.password or "")
    except ValueError:
        url_user = url_password = ""
    options = {}
    user = args.user or url_user
    password = args.password or url_password or os.environ.get(args.password_env, "")
    if user:
        options["user"] = user
    if password:
        options["password"] = password
    options["auth"] = "basic" if args.basic else ("digest" if args.digest else "auto")
    headers = []
    for line in args.header:
        name, colon, value = line.partition(":")
        if not colon or not name:
            print(f"tavrin: -H takes 'Name: value', not '{_terminal_text(line)}'",
                  file=sys.stderr)
            sys.exit(EXIT_USAGE)
        headers.append((name, value.lstrip(" \t")))
    options["headers"] = headers
    options["user_agent"] = args.user_agent
    if args.cacert:
        options["ca_file"] = args.cacert
    options["pin_sha256"] = args.pin_sha256
    options["insecure"] = args.insecure
    options["connect_timeout"] = args.connect_timeout / 1000.0
    return options


def _read_frames(args, opener):
    if args.out:
        try:
            os.makedirs(args.out, exist_ok=True)
        except OSError as error:
            print(f"tavrin: cannot create {args.out}: {error.strerror}", file=sys.stderr)
            return EXIT_IO
    options = _request_options(args)
    options["silence_timeout"] = args.silence_timeout / 1000.0
    options["max_frame_size"] = getattr(args, "max_frame_size", 16 << 20)
    options["queue_size"] = 256
    try:
        stream = opener(args.url, **options)
    except tavrin.Error as error:
        return _fail(args, error)
    print(f"tavrin: reading {stream.url}", file=sys.stderr)
    terminal = not args.json and sys.stdout.isatty()
    start = last_progress = time.monotonic()
    frames = received_bytes = 0
    status = 0
    ended = interrupted = False
    failure = None
    seconds_limit = getattr(args, "seconds", 0) or 0
    try:
        while True:
            elapsed = time.monotonic() - start
            if (args.frames > 0 and frames >= args.frames) or (
                    seconds_limit > 0 and elapsed >= seconds_limit):
                break
            try:
                frame = stream.read(timeout=0.1)
            except tavrin.Error as error:
                failure, ended = error, True
                break
            if frame is False:
                ended = True
                break
            if frame is None:
                continue
            frames += 1
            received_bytes += frame.size
            if args.out:
                path = os.path.join(args.out, f"frame-{frames:06d}.jpg")
                try:
                    with open(path, "wb") as file:
                        file.write(frame.data)
                except OSError:
                    print(f"tavrin: cannot write {path}", file=sys.stderr)
                    status = EXIT_IO
                    break
            if args.json:
                print(f'{{"frame":{frames},"bytes":{frame.size},'
                      f'"contentType":{_json_text(frame.content_type)},"time":{frame.time},'
                      f'"keyFrame":{"true" if frame.key_frame else "false"}}}', flush=True)
            elif terminal:
                now = time.monotonic()
                if now - last_progress >= 0.2:
                    last_progress = now
                    rate = frames / elapsed if elapsed > 0 else 0.0
                    print(f"\r{frames} frames, {received_bytes / 1e6:.1f} MB, {rate:.1f} frames/s   ",
                          end="", flush=True)
            else:
                print(f"frame {frames}: {frame.size} bytes of "
                      f"{_terminal_text(frame.content_type)}", flush=True)
    except KeyboardInterrupt:
        interrupted = True
    completed = ended and failure is None and stream.state == "ended"
    dropped = stream.frames_dropped
    stream.close()
    seconds = time.monotonic() - start
    if terminal:
        print()
    playback = opener is tavrin.playback
    if interrupted:
        why = end = "interrupted"
    elif completed:
        why = "span complete" if playback else "stream ended: the server finished the answer"
        end = "span complete" if playback else "finished"
    elif ended:
        why = f"stream failed: {failure}" if failure is not None else "stream ended"
        end = "failed" if failure is not None else "ended"
    else:
        why = end = "done"
    if args.json:
        reason = (f',"reason":{_json_text(failure.reason_name)}'
                  if failure is not None and ended else "")
        print(f'{{"summary":{{"frames":{frames},"bytes":{received_bytes},"seconds":{seconds:.3f},'
              f'"dropped":{dropped},"end":{_json_text(end)}{reason}}}}}', flush=True)
    print(f"tavrin: {frames} frames, {received_bytes} bytes in {seconds:.2f} s ({why})",
          file=sys.stderr)
    if status:
        return status
    # A stream that failed before what was asked for (the frames, the time,
    # or without either the end of the answer) reports why.
    if failure is not None and ended:
        return _fail(args, failure)
    enough = frames >= args.frames if args.frames > 0 else frames > 0
    if failure is not None and not enough:
        return _fail(args, failure)
    return 0


def _query(args):
    options = _request_options(args)
    options["timeout"] = args.timeout / 1000.0
    try:
        items = tavrin.query(args.url, **options)
    except tavrin.Error as error:
        return _fail(args, error)
    if not args.json:
        print(f"{'source':<12} {'start':>20} {'duration':>12} {'bytes':>10}")
    for item in items:
        source = f"{item.source[0]}/{item.source[1]}"
        if args.json:
            print(f'{{"source":{_json_text(source)},"start":{item.time},'
                  f'"duration":{item.duration},"bytes":{item.size}}}')
        else:
            print(f"{source:<12} {item.time:>20} {item.duration:>12} {item.size:>10}")
    return 0


def main(argv=None):
    parser = _Parser(prog="python3 -m tavrin",
                     description="read live streams, recorded spans and transaction lists")
    commands = parser.add_subparsers(dest="command", required=True)

    def common(command):
        command.add_argument("url", help="http://[user[:password]@]host[:port]/path?query")
        command.add_argument("--user", default="", help="user name")
        command.add_argument("--password", default="",
                             help="password (prefer --password-env: options show in process lists)")
        command.add_argument("--password-env", default="TAVRIN_PASSWORD",
                             help="environment variable holding the password")
        command.add_argument("--connect-timeout", type=int, default=15000,
                             help="connect time-out in ms")
        command.add_argument("--basic", action="store_true",
                             help="send Basic credentials with the first request")
        command.add_argument("--digest", action="store_true", help="answer only a Digest challenge")
        command.add_argument("--anyauth", action="store_true",
                             help="answer the strongest scheme the server offers (default)")
        command.add_argument("-H", "--header", action="append", default=[],
                             help="add a request header 'Name: value'")
        command.add_argument("--user-agent", default="", help="User-Agent")
        command.add_argument("--cacert", default="",
                             help="https: trusted certificates (PEM file or hashed folder)")
        command.add_argument("--pin-sha256", default="",
                             help="https: accept only the certificate with this SHA-256")
        command.add_argument("-k", "--insecure", action="store_true",
                             help="https: accept any certificate (for tests only)")
        command.add_argument("--json", action="store_true", help="JSON lines on standard output")
        command.add_argument("-v", "--verbose", action="store_true", help="library messages")

    live = commands.add_parser("live", help="read a live frame stream")
    common(live)
    live.add_argument("--frames", type=int, default=0, help="stop after N frames")
    live.add_argument("--seconds", type=float, default=0, help="stop after S seconds")
    live.add_argument("--out", default="", help="write frame-000001.jpg ... into DIR")
    live.add_argument("--silence-timeout", type=int, default=15000, help="ms without data; 0: none")
    live.add_argument("--max-frame-size", type=int, default=16 << 20,
                      help="largest frame accepted, bytes")

    playback = commands.add_parser("playback", help="read a recorded span (URL ...?start=MS&end=MS)")
    common(playback)
    playback.add_argument("--frames", type=int, default=0, help="stop after N frames")
    playback.add_argument("--out", default="", help="write frame-000001.jpg ... into DIR")
    playback.add_argument("--silence-timeout", type=int, default=15000,
                          help="ms without data; 0: none")

    query = commands.add_parser("query", help="list transaction items")
    common(query)
    query.add_argument("--timeout", type=int, default=30000, help="longest wait for the answer, ms")

    args = parser.parse_args(argv)
    if args.basic and args.digest:
        print("tavrin: --basic and --digest exclude each other", file=sys.stderr)
        return EXIT_USAGE
    if args.command == "live":
        return _read_frames(args, tavrin.live)
    if args.command == "playback":
        return _read_frames(args, tavrin.playback)
    return _query(args)


if __name__ == "__main__":
    sys.exit(main())
