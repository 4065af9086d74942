"""GStreamer's side: which MP3 decoder a run gets, the pipeline shapes of the
decode-only rows, and one measured brenlo run."""

import os
import re
import subprocess
import time
from dataclasses import dataclass

from .common import RATE, SEG, die, say
from .procs import Lines, cpu_seconds, memory

# How each decoder setting is chosen: through GStreamer's environment only.
DECODER_RANKS = {
    "default": None,  # whatever brenlo and GStreamer pick by themselves
    "avdec": "avdec_mp3:MAX",
    "mpg123": "mpg123audiodec:MAX",
}


# brenlo's own pick with no GST_PLUGIN_FEATURE_RANK, for the gst-launch-1.0
# rows, which have no such preference of their own.
BRENLO_DEFAULT_RANK = "mpg123audiodec:MAX"


def decoder_env(decoder, log_dir=None, like_brenlo=False):
    """The environment for DECODER; with LOG_DIR, GStreamer also logs the
    elements it creates there, which names the decoder the run really used.
    LIKE_BRENLO: a gst-launch-1.0 row, given brenlo's pick for "default"."""
    if decoder not in DECODER_RANKS:
        die(f"unknown decoder {decoder} (known: {' '.join(DECODER_RANKS)})")
    env = dict(os.environ)
    env.pop("GST_PLUGIN_FEATURE_RANK", None)
    rank = DECODER_RANKS[decoder] or (BRENLO_DEFAULT_RANK if like_brenlo else None)
    if rank:
        env["GST_PLUGIN_FEATURE_RANK"] = rank
    if log_dir is not None:
        env["GST_DEBUG"] = "GST_ELEMENT_FACTORY:4"
        env["GST_DEBUG_FILE"] = str(log_dir / "gst-debug.txt")
    return env


def env_words(decoder):
    rank = DECODER_RANKS[decoder]
    return f"GST_PLUGIN_FEATURE_RANK={rank}" if rank else "no GST_PLUGIN_FEATURE_RANK"


_CREATED = re.compile(r'creating element "([a-z0-9_]*(?:mp3|mpg123|mpeg)[a-z0-9_]*)"')


def decoder_used(log_dir):
    """The MP3 decoder GStreamer created, from the log decoder_env asked for."""
    try:
        text = (log_dir / "gst-debug.txt").read_text(errors="replace")
    except OSError:
        return "?"
    names = [n for n in _CREATED.findall(text) if "parse" not in n and "dec" in n]
    return names[0] if names else "?"


SHAPES = {
    "pipe": "queue ! identity ! queue ! fakesink",  # brenlo's shape
    "q1": "queue ! identity ! fakesink",
    "id": "identity ! fakesink",
    "bare": "fakesink",
}


def gst_launch(uri, shape):
    head = f"uridecodebin uri={uri} ! audioconvert ! audio/x-raw,format=S16LE,channels=1,rate={RATE}"
    return ["gst-launch-1.0", "-q", *f"{head} ! {SHAPES[shape]}".split()]


def file_uri(path):
    return f"file://{path}"


@dataclass
class BrenloResult:
    wall: float = 0.0  # s from start until the last segment counted
    cpu: float = 0.0  # s of CPU at that moment
    rss_kb: int = 0  # peak RSS
    segments: int = 0
    ok: bool = False


def run_brenlo(ctx, cwd, uri, full, env):
    """Runs brenlo in CWD until its FULL-th "encoding: succeeded" line, taking
    the time and CPU at each; then its peak RSS, and stops it."""
    res = BrenloResult()
    t0 = time.monotonic()
    proc = ctx.procs.start([ctx.brenlo, uri, SEG], cwd=cwd, env=env, out=subprocess.PIPE)
    lines = Lines(proc)
    deadline = t0 + ctx.settings.run_timeout
    while res.segments < full:
        line = lines.next(1.0)
        if line is None:
            break  # end of output: brenlo is gone
        if line == "encoding: succeeded":
            res.wall = time.monotonic() - t0
            res.cpu = cpu_seconds(proc.pid) or res.cpu
            res.segments += 1
        elif line == "encoding: FAILED" or line.startswith("Error: "):
            say(f"brenlo: {line}")
            break
        elif line == "End of stream":
            break
        elif time.monotonic() > deadline:
            say(f"brenlo: no result after {ctx.settings.run_timeout} s")
            break
    res.rss_kb = memory(proc.pid).hwm_kb
    ctx.procs.stop(proc)
    res.ok = res.segments == full
    return res
