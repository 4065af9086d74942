"""cpu: brenlo against ffmpeg on live Icecast mounts, side by side in one
window, so that the figure is a ratio of two things measured at the same time
on the same machine. For each N of CPU_STREAMS and each of CPU_REPEATS rounds:
N mounts on 127.0.0.1 fed in real time with 128 kbit/s MP3 music, each recorded
at once by one brenlo (this build), by one ffmpeg doing the same job (16-bit
mono FLAC in 60 s segments), and, as asked, by one brenlo pinned to one CPU
(CPU_PINNED=1, taskset, the CPUs taken in turn) and by the build of PREVIOUS.
After CPU_WARMUP s every process's CPU time and context switches are read from
/proc, again CPU_WINDOW s later (180 s holds three encodes of each), and its
private memory at the end; perf samples the first CPU_PERF_PROCS processes of
each kind over the same window, by thread. Reported: medians over the
recorders of a round, then the median of the rounds, and the machine's load."""

import os
import signal
import statistics
import subprocess
import time
from collections import defaultdict

from .common import CLK_TCK, SEG, die, load, say
from .icecast import Icecast
from .live import JOIN_AFTER_S, ffmpeg_args
from .procs import context_switches, cpu_ticks, memory, output
from .stats import Table, f

PERF_HZ = 499


def settings():
    def words(name, default):
        return os.environ.get(name, default).split()

    def whole(name, default):
        text = os.environ.get(name, str(default))
        if not text.isdigit():
            die(f"{name} must be a whole number")
        return int(text)

    return {
        "streams": [int(n) for n in words("CPU_STREAMS", "16 64")],
        "repeats": max(1, whole("CPU_REPEATS", 3)),
        "warmup": whole("CPU_WARMUP", 30),
        "window": whole("CPU_WINDOW", 180),
        "pinned": os.environ.get("CPU_PINNED", "1") == "1",
        "perf_procs": whole("CPU_PERF_PROCS", 4),
    }


class Kind:
    """One kind of recorder: how to start it on a mount, and its readings."""

    def __init__(self, key, label, argv):
        self.key, self.label, self.argv = key, label, argv
        self.procs = []

    def start(self, ctx, url, folder, index):
        folder.mkdir(parents=True)
        env = dict(os.environ, LC_ALL="C")
        env.pop("GST_PLUGIN_FEATURE_RANK", None)
        self.procs.append(ctx.procs.start(self.argv(url, index), cwd=folder, env=env,
                                          out=folder / "log.txt"))


def kinds(ctx, cfg):
    cpus = os.cpu_count()
    out = [Kind("brenlo", "brenlo", lambda url, i: [ctx.brenlo, url, SEG])]
    if cfg["pinned"]:
        out.append(Kind("pinned", "brenlo, taskset to 1 CPU",
                        lambda url, i: ["taskset", "-c", str(i % cpus), ctx.brenlo, url, SEG]))
    if ctx.previous:
        out.append(Kind("previous", f"brenlo {ctx.settings.previous}",
                        lambda url, i: [ctx.previous, url, SEG]))
    out.append(Kind("ffmpeg", "ffmpeg", lambda url, i: ffmpeg_args(url)))
    return out


def reading(pid):
    return cpu_ticks(pid), context_switches(pid), time.monotonic()


def perf_start(ctx, folder, pids):
    if not pids or not output(["sh", "-c", "command -v perf"], 10):
        return None
    return ctx.procs.start(["perf", "record", "-q", "-F", PERF_HZ, "-o", folder / "perf.data",
                            "-p", ",".join(map(str, pids))], out=folder / "perf.txt")


def perf_threads(folder, procs, seconds):
    """CPU s per stream-hour of each thread name, from perf's samples."""
    text = subprocess.run(["perf", "report", "-i", str(folder / "perf.data"), "--sort", "comm",
                           "-F", "sample,comm", "--stdio", "-q"], capture_output=True, text=True,
                          timeout=300, stdin=subprocess.DEVNULL).stdout
    out = {}
    for line in text.splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and parts[0].isdigit():
            out[parts[1].strip()] = int(parts[0]) / PERF_HZ / seconds * 3600 / procs
    return out


def one_round(ctx, ice, cfg, n, round_no):
    folder = ctx.fresh_dir("cpu", f"{n}-{round_no}")
    mounts = [f"/cpu{n}-{round_no}-{i}.mp3" for i in range(1, n + 1)]
    sources = ice.sources(mounts, ctx.inputs.mp3_long)
    time.sleep(JOIN_AFTER_S)  # listeners join stations on air, as on a real one
    group = kinds(ctx, cfg)
    for i, mount in enumerate(mounts):
        for kind in group:
            kind.start(ctx, ice.url(mount), folder / kind.key / str(i), i)
    time.sleep(cfg["warmup"])
    load_start = load()
    before = {p.pid: reading(p.pid) for kind in group for p in kind.procs}
    perf = {}
    for kind in group:
        pids = [p.pid for p in kind.procs[:cfg["perf_procs"]]]
        perf[kind.key] = (perf_start(ctx, folder / kind.key, pids), len(pids))
    time.sleep(cfg["window"])
    after = {p.pid: reading(p.pid) for kind in group for p in kind.procs}
    mem = {p.pid: memory(p.pid) for kind in group for p in kind.procs}
    for proc, _ in perf.values():
        if proc:
            proc.send_signal(signal.SIGINT)  # perf writes its file on SIGINT
            proc.wait(timeout=120)
            ctx.procs.stop(proc)
    load_end = load()
    ctx.procs.stop_all([p for kind in group for p in kind.procs] + sources)
    result = {"load": (load_start, load_end)}
    for kind in group:
        rows = []
        for p in kind.procs:
            (t0, c0, m0), (t1, c1, m1) = before[p.pid], after[p.pid]
            if None in (t0, t1, c0, c1):
                continue  # it ended during the window
            secs = m1 - m0
            rows.append(((t1 - t0) / CLK_TCK / secs * 3600, (c1 - c0) / secs, mem[p.pid].private_kb / 1024))
        proc, count = perf[kind.key]
        threads = perf_threads(folder / kind.key, count, cfg["window"]) if proc else {}
        result[kind.key] = {"label": kind.label, "rows": rows, "threads": threads}
    return result


def medians(rounds, key):
    per_round = []
    for r in rounds:
        rows = r[key]["rows"]
        if rows:
            per_round.append([statistics.median(col) for col in zip(*rows)] + [len(rows)])
    if not per_round:
        return None
    return [statistics.median(col) for col in zip(*per_round)], per_round


def report(ctx, cfg, results):
    table = Table(("N", 3), ("recorder", -26), ("CPU s/h", 8), ("x ffmpeg", 8), ("rounds", -22),
                  ("cs/s", 5), ("private MiB", 11), ("ok", 5))
    threads = []
    figures = {}
    for n, rounds in results.items():
        ff = medians(rounds, "ffmpeg")
        for key in rounds[0]:
            if key == "load":
                continue
            got = medians(rounds, key)
            if not got:
                table.add(n, rounds[0][key]["label"], "-", "-", "-", "-", "-", "0")
                continue
            (cpu, cs, priv, ok), per_round = got
            ratio = cpu / ff[0][0] if ff else float("nan")
            each = " ".join(f(r[0], 1) for r in per_round)
            table.add(n, rounds[0][key]["label"], f(cpu, 1), f(ratio, 2), each, f(cs, 0), f(priv, 1),
                      f"{ok:.0f}")
            figures.setdefault(n, {})[key] = {"cpu": cpu, "ratio": ratio, "switches": cs, "private": priv}
            merged = defaultdict(list)
            for r in rounds:
                for name, value in r[key]["threads"].items():
                    merged[name].append(value)
            if merged:
                top = sorted(((statistics.median(v), name) for name, v in merged.items()), reverse=True)
                threads.append(f"  N={n} {rounds[0][key]['label']}: " +
                               ", ".join(f"{name} {value:.1f}" for value, name in top[:8]))
    loads = [f"N={n}: " + "; ".join(f"{a} -> {b}" for a, b in (r["load"] for r in rounds))
             for n, rounds in results.items()]
    ctx.results["cpu"] = figures
    return "\n".join([
        f"== CPU side by side: N live Icecast mounts (127.0.0.1, 128 kbit/s MP3 music), each recorded at once",
        f"by every recorder below, {SEG} s segments; CPU from /proc over {cfg['window']} s after "
        f"{cfg['warmup']} s, {cfg['repeats']} rounds",
        "ffmpeg: " + " ".join(ffmpeg_args("URL")[1:]),
        "CPU s/h: CPU seconds per hour of audio per stream, median of the recorders of a round, then median of",
        "the rounds (each round's median under 'rounds'); x ffmpeg: that over ffmpeg's of the same rounds;",
        "cs/s: context switches a second of all a process's threads; private: Private_Clean + Private_Dirty",
        "at the window's end (medians likewise); ok: recorders measured in a round.",
        table.text(),
        "load average (1, 5, 15 min) at each window's start -> end, from all work on the machine:",
        *[f"  {line}" for line in loads],
        f"perf (-F {PERF_HZ}) by thread, CPU s per stream-hour, on the first {cfg['perf_procs']} recorders "
        "of each kind, median of the rounds:",
        *threads,
    ])


def part(ctx):
    cfg = settings()
    ice = Icecast(ctx)
    ice.start()
    say(f"cpu: icecast2 on 127.0.0.1:{ice.port}")
    results = {}
    for n in cfg["streams"]:
        results[n] = []
        for r in range(1, cfg["repeats"] + 1):
            say(f"cpu: {n} stations, round {r} of {cfg['repeats']} (load {load()})")
            results[n].append(one_round(ctx, ice, cfg, n, r))
    ctx.procs.stop(ice.proc)
    return report(ctx, cfg, results)
