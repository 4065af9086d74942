"""identity: no change in what is recorded. The build of PREVIOUS and this one
each record the file job (the 3600 s MP3, 60 s segments, brenlo's own choice
of decoder) up to its end of stream; their segments are decoded with flac -d
and compared one by one, and so are their standard output and standard error,
line by line. Then both record the first 185 s of the excerpt (three whole
segments) served over HTTP from 127.0.0.1 as a live stream comes, in sips of
1400 bytes at 2.5 x its bitrate, and their segments' SHA-256 are compared."""

import hashlib
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .common import SEG, die, say
from .compare import decoded_pcm, ls_v
from .gst import decoder_env, file_uri
from .procs import alive, count_lines, run
from .stats import Table


def record_file_job(ctx, brenlo, name):
    """BRENLO records the long MP3 in a folder of its own until it prints
    "End of stream" (a local file is never read again), then is stopped."""
    folder = ctx.fresh_dir("identity", name)
    env = decoder_env("default")
    env["LC_ALL"] = "C"
    proc = ctx.procs.start([brenlo, file_uri(ctx.inputs.mp3_long), SEG], cwd=folder, env=env,
                           out=folder / "stdout.txt", err=folder / "stderr.txt")
    deadline = time.monotonic() + ctx.settings.run_timeout
    while alive(proc) and time.monotonic() < deadline:
        if count_lines(folder / "stdout.txt", "End of stream"):
            break
        time.sleep(0.2)
    ended = count_lines(folder / "stdout.txt", "End of stream") == 1
    ctx.procs.stop(proc)
    if not ended:
        say(f"identity: {name} did not reach the end of the stream")
    return folder


def pcm_digest(path):
    raw = decoded_pcm(path)
    return hashlib.sha256(raw).hexdigest() if raw else None


def file_digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def lines(path):
    return path.read_text(errors="replace").splitlines()


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"line {i + 1}: {x!r} / {y!r}"
    return f"{len(a)} / {len(b)} lines"


def compare(before, after):
    """What the target needs from the two folders, and the report's rows."""
    old, new = ls_v(before), ls_v(after)
    pcm = [(pcm_digest(a), pcm_digest(b)) for a, b in zip(old, new)]
    same_pcm = sum(1 for a, b in pcm if a is not None and a == b)
    same_bytes = sum(1 for a, b in zip(old, new) if file_digest(a) == file_digest(b))
    result = {"segments": (len(old), len(new)), "pcm": same_pcm, "bytes": same_bytes}
    table = Table(("what", -34), ("previous", 9), ("this", 9), ("same", -40), indent="  ")
    table.add("segments (*.flac)", len(old), len(new), f"{same_pcm} decode to the same PCM")
    table.add("", "", "", f"{same_bytes} are byte for byte the same file")
    for stream in ("stdout", "stderr"):
        a, b = lines(before / f"{stream}.txt"), lines(after / f"{stream}.txt")
        result[stream] = a == b
        table.add(f"{stream} lines", len(a), len(b), "identical" if a == b else first_difference(a, b))
    result["ok"] = (len(old) == len(new) > 0 and same_pcm == len(old)
                    and result["stdout"] and result["stderr"])
    return result, table.text()


HTTP_S = 185  # three whole 60 s segments
SIP = 1400
SIP_RATE = 2.5 * 128000 / 8  # bytes a second


class SipServer:
    """Serves BODY (with its length) to every GET, SIP bytes at a time at
    SIP_RATE, on a port of 127.0.0.1 the kernel picks."""

    def __init__(self, body):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "audio/mpeg")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                start = time.monotonic()
                try:
                    for at in range(0, len(body), SIP):
                        time.sleep(max(0.0, start + at / SIP_RATE - time.monotonic()))
                        self.wfile.write(body[at:at + SIP])
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/station.mp3"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def http_job(ctx):
    """Both builds record the excerpt's first HTTP_S s served in sips, at once."""
    mp3 = ctx.work / f"first-{HTTP_S}s.mp3"
    done = run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", ctx.inputs.mp3_short, "-t", HTTP_S,
                "-c", "copy", mp3], timeout=300)
    if done.returncode != 0:
        die(f"cannot cut the first {HTTP_S} s of {ctx.inputs.mp3_short.name}")
    server = SipServer(mp3.read_bytes())
    try:
        folders = {}
        procs = {}
        for name, brenlo in (("previous", ctx.previous), ("this", ctx.brenlo)):
            folders[name] = ctx.fresh_dir("identity-http", name)
            procs[name] = ctx.procs.start([brenlo, server.url(), SEG], cwd=folders[name],
                                          env=dict(decoder_env("default"), LC_ALL="C"),
                                          out=folders[name] / "stdout.txt", err=folders[name] / "stderr.txt")
        deadline = time.monotonic() + ctx.settings.run_timeout
        while time.monotonic() < deadline and not all(
                count_lines(f / "stdout.txt", "End of stream") for f in folders.values()):
            time.sleep(0.5)
        ctx.procs.stop_all(procs.values())
    finally:
        server.close()
    digests = {name: [file_digest(p) for p in ls_v(folder)] for name, folder in folders.items()}
    same = sum(a == b for a, b in zip(digests["previous"], digests["this"]))
    ok = len(digests["previous"]) == len(digests["this"]) == same >= HTTP_S // SEG
    return {"segments": (len(digests["previous"]), len(digests["this"])), "same": same, "ok": ok,
            "digests": digests}


def part(ctx):
    say(f"identity: the file job by the build of {ctx.settings.previous} and by this one")
    before = record_file_job(ctx, ctx.previous, "previous")
    after = record_file_job(ctx, ctx.brenlo, "this")
    result, table = compare(before, after)
    say(f"identity: the first {HTTP_S} s of the excerpt over HTTP, in sips, by both builds")
    result["http"] = http_job(ctx)
    ctx.results["identity"] = result
    http = result["http"]
    return "\n".join([
        f"== Identity: the file job ({ctx.inputs.mp3_long.name}, {SEG} s segments, no GST_PLUGIN_FEATURE_RANK)",
        f"recorded to its end of stream by brenlo built from {ctx.settings.previous} and by this build;",
        "segments compared in ls -v order (flac -d), console lines one by one:",
        table,
        f"The first {HTTP_S} s of {ctx.inputs.mp3_short.name} served over HTTP (Content-Length, {SIP}-byte sips "
        f"at {SIP_RATE * 8 / 1000:.0f} kbit/s), recorded by both builds at once: {http['segments'][0]} and "
        f"{http['segments'][1]} segments, {http['same']} with the same SHA-256:",
        *[f"  {a[:16]}  {b[:16]}" for a, b in zip(http["digests"]["previous"], http["digests"]["this"])],
    ])
