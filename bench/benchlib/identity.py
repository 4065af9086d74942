"""identity: no change in what is recorded. The build of PREVIOUS and this one
each record the file job (the 3600 s MP3, 60 s segments, brenlo's own choice
of decoder) up to its end of stream; their segments are decoded with flac -d
and compared one by one, and so are their standard output and standard error,
line by line."""

import hashlib
import time

from .common import SEG, say
from .compare import decoded_pcm, ls_v
from .gst import decoder_env, file_uri
from .procs import alive, count_lines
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


def part(ctx):
    say(f"identity: the file job by the build of {ctx.settings.previous} and by this one")
    before = record_file_job(ctx, ctx.previous, "previous")
    after = record_file_job(ctx, ctx.brenlo, "this")
    result, table = compare(before, after)
    ctx.results["identity"] = result
    return "\n".join([
        f"== Identity: the file job ({ctx.inputs.mp3_long.name}, {SEG} s segments, no GST_PLUGIN_FEATURE_RANK)",
        f"recorded to its end of stream by brenlo built from {ctx.settings.previous} and by this build;",
        "segments compared in ls -v order (flac -d), console lines one by one:",
        table,
    ])
