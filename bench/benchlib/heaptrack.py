"""heaptrack: allocations on brenlo's handoff path, 300 s excerpt."""

import time

from . import gst
from .callgrind import wait_for_end
from .common import SEG, die, say
from .procs import alive, children, run
from .stats import Table

HANDOFF = "StreamRecorder::filter_handoff_callback"
ENCODER = ("StreamRecorder::compressBuffer", "encodeFlacSegment")  # before and after the encoder's own unit


def record(ctx, dec):
    """heaptrack's data file of one run to the end of the stream."""
    folder = ctx.fresh_dir(f"ht-{dec}")
    proc = ctx.procs.start(["heaptrack", "-o", folder / "ht", ctx.brenlo, gst.file_uri(ctx.inputs.mp3_short), SEG],
                           cwd=folder, env=gst.decoder_env(dec), out=folder / "out.txt")
    wait_for_end(folder / "out.txt", proc, time.monotonic() + ctx.settings.run_timeout, f"heaptrack run ({dec})")
    # heaptrack runs brenlo as its child: stop that child, by its PID.
    for pid in children(proc.pid, "brenlo"):
        ctx.procs.stop_pid(pid)
    for _ in range(600):  # heaptrack then writes its data
        if not alive(proc):
            break
        time.sleep(0.1)
    ctx.procs.stop(proc)
    data = sorted(folder.glob("ht.*"))
    if not data:
        die(f"heaptrack wrote no data for {dec}")
    return data[0]


def stack_counts(ctx, data):
    """(stack, allocations) pairs from heaptrack_print's flame-graph stacks."""
    stacks = data.parent / "stacks.txt"
    run(["heaptrack_print", "-f", data, "-F", stacks, "--flamegraph-cost-type", "allocations"], 1200)
    out = []
    for line in stacks.read_text(errors="replace").splitlines():
        stack, _, n = line.rpartition(" ")
        if n.isdigit():
            out.append((stack, int(n)))
    return out


def allocations(stacks, through=None, encoder=None):
    """Allocations of the stacks through THROUGH (all, if None) and, when
    ENCODER is True or False, through the encoder or not."""
    return sum(n for s, n in stacks if (through is None or through in s)
               and (encoder is None or encoder == any(e in s for e in ENCODER)))


def part(ctx):
    say("heaptrack: brenlo on the 300 s excerpt, both decoders")
    table = Table(("decoder", -8), ("all allocs", 12), ("in handoff", 14), ("in the encoder", 16),
                  ("handoff, not", 16), ("blocks", 12), ("per block", 14))
    table.add("", "", "", "(per segment)", "the encoder", "", "(handoff path)")
    paths = {}
    for dec in ctx.settings.decoders:
        stacks = stack_counts(ctx, record(ctx, dec))
        inc = allocations(stacks, HANDOFF, encoder=True)
        path = allocations(stacks, HANDOFF, encoder=False)
        blocks = ctx.results.get("callgrind", {}).get(dec, {}).get("blocks")
        paths[dec] = path
        table.add(dec, allocations(stacks), allocations(stacks, HANDOFF),
                  f"{inc:9d} ({inc // ctx.inputs.full_short:4d})", path, blocks or "-",
                  f"{path / blocks:.4f}" if blocks else "-")
    ctx.results["heaptrack"] = paths
    return "\n".join([
        f"== 5. Allocations (heaptrack), brenlo on {ctx.inputs.mp3_short.name}, {SEG} s segments, "
        "to the end of the stream",
        table.text(),
        "Counted from heaptrack's allocation stacks (heaptrack_print -F, cost: allocations): stacks through",
        "StreamRecorder::filter_handoff_callback, and among them those through the encoder (compressBuffer",
        "or encodeFlacSegment, once per segment). Blocks: calls of gst_buffer_map from the handoff (callgrind, same input).",
        "The other allocations per block are the decoder's and GStreamer's (outside the recorder's code).",
    ])
