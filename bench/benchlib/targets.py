"""The targets, checked on what the parts left in ctx.results: PASS or FAIL each."""

from .common import RSS_LIMIT_KB, SEG_BYTES


def verdict(ok):
    return "PASS" if ok else "FAIL"


def wall_targets(ctx, medians):
    for dec in ctx.settings.decoders:
        b, p, e = (medians.get(i, (None,))[0] for i in (f"brenlo-{dec}", f"pipe-{dec}", "flac"))
        if None in (b, p, e):
            yield f"FAIL  wall ({dec} decoder): no figures"
            continue
        r = b / (p + e)
        yield (f"{verdict(r <= 1.05)}  wall ({dec} decoder): brenlo median {b:.2f} s <= 1.05 x "
               f"(decode {p:.2f} s + encode {e:.2f} s = {p + e:.2f} s): ratio {r:.3f}")


def compare_targets(ctx):
    res = ctx.results["compare"]
    yield from wall_targets(ctx, res["medians"])
    peak = max((m.rss_kb for m in res["measured"] if m.id.startswith("brenlo-")), default=0)
    yield (f"{verdict(0 < peak <= RSS_LIMIT_KB)}  peak RSS: largest of all brenlo runs {peak} kB "
           f"({peak / 1024:.1f} MiB) <= segment buffer {SEG_BYTES} bytes + 60 MiB = {RSS_LIMIT_KB} kB")
    for dec, ok in res["checks"].items():
        yield f"{verdict(ok)}  (extra) brenlo's segments ({dec} decoder): all pass flac -t, STREAMINFO counts match the audio"


def heaptrack_targets(ctx):
    for dec, path in ctx.results["heaptrack"].items():
        blocks = ctx.results.get("callgrind", {}).get(dec, {}).get("blocks", "?")
        yield (f"{verdict(path == 0)}  no allocation per block on the handoff path ({dec}): "
               f"{path} allocations outside the encoder over {blocks} blocks")


def callgrind_targets(ctx):
    for dec, cg in ctx.results["callgrind"].items():
        yield (f"{verdict(cg['share'] < 1)}  handoff path under 1 % of instructions ({dec}): "
               f"{cg['handoff']} of {cg['total']} Ir = {cg['share']:.3f} %")


def stall_margins(ctx):
    yield "Stall margin (seconds Icecast tolerated a frozen listener / estimated stall of one encode):"
    stall = ctx.results["stall"]
    for rate in ctx.settings.probe_rates:
        drop = ctx.results["live"]["drop"][rate]
        if not drop.isdigit():
            yield f"  {rate} kbit/s: drop time {drop}"
            continue
        for s, ms in stall["ms"].items():
            worst = stall["worst_ms"][s]
            yield (f"  {rate} kbit/s, {s} s segments: {drop} s / {ms:.1f} ms (worst {worst:.1f} ms) = "
                   f"{int(drop) * 1000 / worst:.0f} x")


CPU_RATIO = 1.5  # brenlo's median CPU per stream-hour at most this times ffmpeg's
PRIVATE_MARGIN_MIB = 1.0  # brenlo's private memory at most ffmpeg's plus this


def live_targets(ctx):
    """brenlo as it starts (the default decoder) against ffmpeg, each N of LIVE_STREAMS."""
    res = ctx.results["live"]
    for n, fig in res["figures"].items():
        b, ff = fig.get("brenlo-default"), fig.get("ffmpeg")
        if not b or not ff:
            yield f"FAIL  live N={n}: no figures for brenlo (default decoder) and ffmpeg"
            continue
        r = b["cpu"] / ff["cpu"]
        yield (f"{verdict(r <= CPU_RATIO)}  live N={n}: brenlo median CPU {b['cpu']:.1f} s per stream-hour "
               f"<= {CPU_RATIO} x ffmpeg's {ff['cpu']:.1f} s: ratio {r:.2f}")
        yield (f"{verdict(b['private'] <= ff['private'] + PRIVATE_MARGIN_MIB)}  live N={n}: brenlo median "
               f"private memory {b['private']:.1f} MiB <= ffmpeg's {ff['private']:.1f} MiB + "
               f"{PRIVATE_MARGIN_MIB:.0f} MiB")
        same = res["consoles"].get(n)
        if same:
            yield (f"{verdict(same[0] == same[1])}  live N={n}: console lines the same as the previous build's "
                   f"on {same[0]} of {same[1]} mounts")


SIDE_BY_SIDE_RATIO = 1.15  # brenlo's CPU per stream-hour at most this times ffmpeg's, same window


def cpu_targets(ctx):
    for n, fig in ctx.results["cpu"].items():
        b, ff = fig.get("brenlo"), fig.get("ffmpeg")
        if not b or not ff:
            yield f"FAIL  side by side N={n}: no figures for brenlo and ffmpeg"
            continue
        yield (f"{verdict(b['ratio'] <= SIDE_BY_SIDE_RATIO)}  side by side N={n}: brenlo {b['cpu']:.1f} s per "
               f"stream-hour <= {SIDE_BY_SIDE_RATIO} x ffmpeg's {ff['cpu']:.1f} s: ratio {b['ratio']:.2f}")


def identity_targets(ctx):
    res = ctx.results["identity"]
    old, new = res["segments"]
    yield (f"{verdict(res['ok'])}  file job: {new} segments of this build against {old} of the previous one, "
           f"{res['pcm']} decode to the same PCM; stdout {'identical' if res['stdout'] else 'differs'}, "
           f"stderr {'identical' if res['stderr'] else 'differs'}")
    http = res["http"]
    yield (f"{verdict(http['ok'])}  over HTTP in sips: {http['segments'][1]} segments of this build against "
           f"{http['segments'][0]} of the previous one, {http['same']} with the same SHA-256")


def lines(ctx):
    out = ["== Targets"]
    for needs, make in ((["compare"], compare_targets), (["identity"], identity_targets),
                        (["live"], live_targets), (["cpu"], cpu_targets), (["heaptrack"], heaptrack_targets),
                        (["callgrind"], callgrind_targets), (["stall", "live"], stall_margins)):
        if all(ctx.settings.has(p) for p in needs):
            out += make(ctx)
    return "\n".join(out)
