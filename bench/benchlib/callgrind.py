"""callgrind: instruction counts of brenlo on the 300 s excerpt, per object and
function, and the share of brenlo's own handoff path."""

import gzip
import os
import re
import shutil
import time
from collections import defaultdict

from . import gst
from .common import SEG, die, say
from .procs import alive, output

# The recorder's functions, as patterns on callgrind's names. The encoder was
# compressBuffer's own code and is now encodeFlacSegment's unit; the compiler
# may inline either, so each role lists every name it may have.
HANDOFF = r"StreamRecorder::filter_handoff_callback\("
HANDOFF_PATH = HANDOFF + r"|StreamRecorder::addToBuffer\("
ENCODER_ENTRIES = (r"StreamRecorder::compressBuffer\(", r"encodeFlacSegment\(")  # outermost first
ENCODER = "|".join(ENCODER_ENTRIES) + r"|(\(anonymous namespace\)::)?(submitSegment|feedSegment)\("


class Profile:
    """A callgrind file (name compression, one event: Ir): exclusive cost per
    object and function, inclusive cost and count of each caller -> callee."""

    def __init__(self, path):
        self.total = 0
        self.by_object = defaultdict(int)
        self.by_function = defaultdict(int)
        self.calls = defaultdict(lambda: [0, 0])  # (caller, callee) -> [Ir, count]
        self._parse(path)

    def _parse(self, path):
        names = {}

        def name(text, kind):
            m = re.match(r"\((\d+)\)(?: (.*))?", text)
            if not m:
                return text
            if m.group(2):
                names[kind, m.group(1)] = m.group(2)
            return names.get((kind, m.group(1)), "")

        ob = fn = callee = ""
        count = None
        summary = totals = None
        with open(path, errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                key, _, value = line.partition("=")
                if key in ("ob", "cob", "fn", "cfn"):
                    got = name(value, key.lstrip("c"))
                    if key == "ob":
                        ob = got
                    elif key == "fn":
                        fn = got
                    elif key == "cfn":
                        callee = got
                elif key == "calls":
                    count = int(value.split()[0])
                elif line and (line[0].isdigit() or line[0] in "+-*"):
                    fields = line.split()
                    cost = int(fields[1]) if len(fields) > 1 else 0
                    if count is not None:
                        self.calls[fn, callee][0] += cost
                        self.calls[fn, callee][1] += count
                        count = None
                    else:
                        self.by_object[ob] += cost
                        self.by_function[fn] += cost
                elif line.startswith("summary:"):
                    summary = int(line.split()[1])
                elif line.startswith("totals:"):
                    totals = int(line.split()[1])
        self.total = summary if summary is not None else totals or 0

    def exclusive(self, pattern):
        """Exclusive Ir of the functions whose names start with a match of PATTERN."""
        fn = re.compile(pattern)
        return sum(c for f, c in self.by_function.items() if fn.match(f))

    def called(self, caller, callee, field=0):
        """Inclusive Ir (FIELD 0) or count (1) of the calls from functions
        matching CALLER (at the start) to those matching CALLEE (anywhere)."""
        a_re, b_re = re.compile(caller), re.compile(callee)
        return sum(v[field] for (a, b), v in self.calls.items() if a_re.match(a) and b_re.search(b))

    def encode(self):
        """Inclusive Ir of the encodes: the calls into the outermost encoder entry."""
        for entry in ENCODER_ENTRIES:
            cost = self.called(".", "^" + entry)
            if cost:
                return cost
        return 0


def top_functions(annotate_text, count=8):
    """The first COUNT rows of callgrind_annotate's function table."""
    lines = annotate_text.splitlines()
    start = next((i for i, line in enumerate(lines) if "file:function" in line), None)
    if start is None:
        return []
    rows = []
    for line in lines[start + 2:]:
        if not line.strip() or len(rows) == count:
            break
        rows.append("  " + line)
    return rows


def run_profiles(ctx):
    """Both decoders at once under callgrind, each to the end of the stream."""
    procs = {}
    for dec in ctx.settings.decoders:
        folder = ctx.fresh_dir(f"cg-{dec}")
        args = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={folder / 'callgrind.out'}",
                ctx.brenlo, gst.file_uri(ctx.inputs.mp3_short), SEG]
        procs[dec] = ctx.procs.start(args, cwd=folder, env=gst.decoder_env(dec), out=folder / "out.txt")
    deadline = time.monotonic() + 2 * ctx.settings.run_timeout
    for dec, proc in procs.items():
        wait_for_end(ctx.work / f"cg-{dec}" / "out.txt", proc, deadline, f"callgrind run ({dec})")
        # All segments are written before the end of the stream is reported;
        # callgrind writes its file when the process is ended.
        ctx.procs.stop(proc)


def wait_for_end(out, proc, deadline, what):
    """Until brenlo's output OUT says "End of stream"."""
    while not ended(out):
        if not alive(proc):
            die(f"{what} ended early: {out.read_text(errors='replace')[-300:]}")
        if time.monotonic() > deadline:
            die(f"{what} took too long")
        time.sleep(0.5)


def ended(out):
    try:
        return any(line.startswith("End of stream") for line in out.read_text(errors="replace").splitlines())
    except OSError:
        return False


def pct(value, total):
    return f"{value:13.0f} Ir {100 * value / total:7.3f} %"


def report_decoder(ctx, dec, p, annotate):
    """The lines of one decoder's profile; leaves the handoff share in ctx.results."""
    total = p.total
    own = p.by_object.get(str(ctx.brenlo), 0) or p.by_object.get(os.path.realpath(ctx.brenlo), 0)
    memcpy_h, memset_h = p.called(HANDOFF_PATH, "mem(cpy|move)"), p.called(HANDOFF_PATH, "memset")
    memcpy_c = p.called(ENCODER, "mem(cpy|move)")
    path = p.exclusive(HANDOFF) + p.called(HANDOFF, ".") - p.encode()
    blocks = p.called(HANDOFF, "^gst_buffer_map$", field=1)
    ctx.results.setdefault("callgrind", {})[dec] = {"total": total, "handoff": path, "blocks": blocks,
                                                    "share": 100 * path / total}
    objects = sorted(((c, o) for o, c in p.by_object.items() if c / total >= 0.001), reverse=True)
    return [
        "",
        f"-- decoder: {dec} ({gst.env_words(dec)}): {total} Ir in all",
        *[f"  {c:13.0f} Ir {100 * c / total:6.2f} %  {os.path.basename(o)}" for c, o in objects],
        "  top functions (exclusive):",
        *top_functions(annotate),
        "  brenlo's own code and the copies it calls:",
        "    handoff path (filter_handoff_callback and what it calls, less the encodes)",
        f"                                 {pct(path, total)}, {blocks} blocks, "
        f"{path / blocks if blocks else 0:.0f} Ir per block",
        f"      memcpy in addToBuffer      {pct(memcpy_h, total)}",
        f"      memset after each segment  {pct(memset_h, total)}",
        f"      gst_buffer_map/unmap       {pct(p.called(HANDOFF, '^gst_buffer_(map|unmap)'), total)}",
        "    the encoder's own code (compressBuffer or encodeFlacSegment and its helpers), with the",
        "    inlined sample assembly loop",
        f"                                 {pct(p.exclusive(ENCODER), total)}",
        f"    memcpy in the encoder        {pct(memcpy_c, total)}",
        "    everything in brenlo's binary (exclusive)",
        f"                                 {pct(own, total)}",
        "    the recorder outside libFLAC and GStreamer (binary + its memcpy/memset)",
        f"                                 {pct(own + memcpy_h + memset_h + memcpy_c, total)}",
        "  libFLAC's FLAC__stream_encoder_process_interleaved, exclusive (its per-sample copy loop)",
        f"                                 {pct(p.exclusive('FLAC__stream_encoder_process_interleaved'), total)}",
    ]


def part(ctx):
    say("callgrind: brenlo on the 300 s excerpt, both decoders at once (about a minute)")
    run_profiles(ctx)
    lines = [f"== 4. Instructions (callgrind), brenlo on {ctx.inputs.mp3_short.name}, {SEG} s segments, "
             "run to the end of",
             f"the stream ({ctx.inputs.full_short} full segments), then stopped. Exclusive Ir per object "
             "(>= 0.1 %), then brenlo's own parts."]
    for dec in ctx.settings.decoders:
        out = ctx.work / f"cg-{dec}" / "callgrind.out"
        if not out.is_file() or out.stat().st_size == 0:
            die(f"callgrind wrote no profile for {dec}")
        annotate = output(["callgrind_annotate", "--inclusive=no", out], 600)
        lines += report_decoder(ctx, dec, Profile(out), annotate)
        with open(out, "rb") as src, gzip.open(ctx.out_file(f"-callgrind-{dec}.out.gz"), "wb") as dst:
            shutil.copyfileobj(src, dst)
    return "\n".join(lines)
