"""stall: bench/encode_stall (Google Benchmark), how long one compressBuffer of
a 60, 600 and 3600 s segment holds the handoff thread."""

import csv
import os
from collections import defaultdict

from .common import die, say
from .procs import run
from .stats import Table, f

SEGMENTS = (60, 600, 3600)


def run_benchmark(ctx):
    csv_path = ctx.work / "stall.csv"
    done = run([ctx.stall_bin, f"--benchmark_repetitions={ctx.settings.stall_reps}",
                "--benchmark_report_aggregates_only=true", f"--benchmark_out={csv_path}",
                "--benchmark_out_format=csv", ctx.inputs.wav],
               timeout=ctx.settings.run_timeout * 4, cwd=ctx.work, env=dict(os.environ, TMPDIR=str(ctx.work)))
    if done.returncode != 0:
        die(f"encode_stall failed: {done.stderr.strip()[-500:]}")
    return done.stdout, csv_path


def parse(csv_path):
    """(benchmark, segment s) -> {median|min|max: (real_time ms, worst_ms)}."""
    text = csv_path.read_text()
    table = defaultdict(dict)
    for rec in csv.DictReader(text[text.index("name,"):].splitlines()):
        bench, seg, *rest = rec["name"].split("/")
        value = (float(rec["real_time"]), float(rec.get("worst_ms") or 0))
        tail = rest[-1] if rest else ""
        if tail.endswith(("_median", "_min", "_max")):
            table[bench, int(seg)][tail.rsplit("_", 1)[1]] = value
        elif tail == "real_time":  # one repetition: no aggregates
            table[bench, int(seg)].update(median=value, min=value, max=value)
    return table


def med_range(t):
    return f"{f(t['median'][0], 1)} ({f(t['min'][0], 1)}-{f(t['max'][0], 1)})"


def part(ctx):
    say(f"stall: encode_stall, {ctx.settings.stall_reps} repetitions")
    stdout, csv_path = run_benchmark(ctx)
    data = parse(csv_path)
    table = Table(("segment", -9), ("Compress med (min-max)", -26), ("worst", 9), ("copy", 9), ("clear", 9),
                  ("stall est.", 12), ("Proposed med (min-max)", -26), ("gain", 7))
    stall_ms, worst_ms = {}, {}
    for s in SEGMENTS:
        comp, copy, clear, prop = (data.get((b, s)) for b in ("BM_Compress", "BM_Copy", "BM_Clear", "BM_Proposed"))
        if not (comp and copy and clear and prop):
            continue
        overhead = clear["median"][0] - copy["median"][0]
        stall_ms[s] = round(comp["median"][0] + overhead, 1)
        worst_ms[s] = round(comp["max"][1] + overhead, 1)
        gain = 100 * (comp["median"][0] - prop["median"][0]) / comp["median"][0]
        table.add(f"{s} s", med_range(comp), f(comp["max"][1], 1), f(copy["median"][0]), f(clear["median"][0]),
                  f(stall_ms[s], 1), med_range(prop), f"{gain:.1f}%")
    ctx.results["stall"] = {"ms": stall_ms, "worst_ms": worst_ms}
    return "\n".join([
        "== 2. Encode stall: one compressBuffer of a full segment on the handoff thread",
        f"bench/encode_stall, real music from {ctx.inputs.wav.name}, each iteration the next stretch of it,",
        f"files written to a temporary folder and deleted; {ctx.settings.stall_reps} repetitions, ms.",
        *[line for line in stdout.splitlines() if line.startswith(("proposed", "encodes"))],
        table.text(),
        "Compress = the peer's copy of the segment into the buffer + compressBuffer; stall est. =",
        "Compress - copy + clear, i.e. compressBuffer + the memset addToBuffer runs after it (both",
        "on the handoff thread); worst = slowest single iteration. Proposed = the same encode with",
        "FLAC__stream_encoder_process on 4608-sample blocks (see the proposed change).",
    ])
