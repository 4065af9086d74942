"""live: recording live Icecast mounts on 127.0.0.1. For each N of
LIVE_STREAMS, N mounts fed in real time, each recorded side by side by one
brenlo per decoder and one ffmpeg; then decode-only listeners in the pipeline
shapes of the compare part; meanwhile a frozen (SIGSTOP) brenlo listener per
PROBE_RATES bitrate shows how long Icecast lets a reader fall behind."""

import signal
import statistics
import time
from pathlib import Path

from . import gst
from .compare import ffmpeg_decoder
from .common import CLK_TCK, SEG, SEG_AUDIO_S, die, load, say
from .icecast import Icecast
from .procs import alive, context_switches, count_lines, cpu_ticks, memory, run
from .stats import Table, f


JOIN_AFTER_S = 10  # seconds the sources play before the recorders connect

# ---- listeners -------------------------------------------------------------

class Listener:
    """One recorder on one mount. CPU and context switches are read at its
    first and second segment: the window between holds one segment of audio
    and one encode."""

    def __init__(self, kind, decoder, folder):
        self.kind, self.decoder, self.dir = kind, decoder, folder
        self.proc = None
        self.cpu = []  # ticks at each segment read so far (first two)
        self.switches = []  # context switches of all its threads at the same moments
        self.at = []  # monotonic time of the same moments
        self.mem = None

    def start(self, procs, brenlo, url):
        raise NotImplementedError

    def segments(self):
        raise NotImplementedError

    def window_audio_s(self):
        return SEG_AUDIO_S

    def poll(self, procs):
        """Reads CPU at new segments; after the second, memory, then stops it."""
        if self.done or not alive(self.proc):
            return
        if self.segments() > len(self.cpu):
            ticks = cpu_ticks(self.proc.pid)
            if ticks is not None:
                self.cpu.append(ticks)
                self.switches.append(context_switches(self.proc.pid) or 0)
                self.at.append(time.monotonic())
        if self.done:
            self.mem = memory(self.proc.pid)
            procs.stop(self.proc)

    @property
    def done(self):
        return len(self.cpu) >= 2

    def used(self):
        return self.decoder


class BrenloListener(Listener):
    """This build, or with BINARY the build of PREVIOUS (kind "previous")."""

    def __init__(self, decoder, folder, binary=None):
        super().__init__("previous" if binary else "brenlo", decoder, folder)
        self.binary = binary

    def start(self, procs, brenlo, url):
        env = gst.decoder_env(self.decoder, log_dir=self.dir)
        self.proc = procs.start([self.binary or brenlo, url, SEG], cwd=self.dir, env=env,
                                out=self.dir / "log.txt")

    def segments(self):
        return count_lines(self.dir / "log.txt", "encoding: succeeded")

    def console(self):
        """Its lines up to its second segment's outcome line."""
        try:
            lines = (self.dir / "log.txt").read_text(errors="replace").splitlines()
        except OSError:
            return []
        ends = [i for i, line in enumerate(lines) if line == "encoding: succeeded"]
        return lines[:ends[1] + 1] if len(ends) >= 2 else lines

    def used(self):
        return gst.decoder_used(self.dir)


class FfmpegListener(Listener):
    """ffmpeg doing brenlo's job: decode, mix to mono 16-bit 44100 Hz, FLAC
    level 5 in 60 s segments; its segment list says when each is closed."""

    def __init__(self, folder, decoder):
        super().__init__("ffmpeg", decoder, folder)

    def start(self, procs, brenlo, url):
        self.proc = procs.start(ffmpeg_args(url), cwd=self.dir, out=self.dir / "log.txt")

    def list_rows(self):
        try:
            return [r.split(",") for r in (self.dir / "segments.csv").read_text().splitlines() if r]
        except OSError:
            return []

    def segments(self):
        return len(self.list_rows())

    def window_audio_s(self):
        _, start, end = self.list_rows()[1][:3]
        return float(end) - float(start)


def ffmpeg_args(url):
    return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", url,
            "-ac", "1", "-ar", "44100", "-sample_fmt", "s16", "-c:a", "flac", "-compression_level", "5",
            "-f", "segment", "-segment_time", str(SEG), "-segment_list", "segments.csv",
            "-segment_list_type", "csv", "out%03d.flac"]


# ---- frozen listeners ------------------------------------------------------

class Probes:
    """Per bitrate a mount and a brenlo that reads for 15 s, then is frozen;
    the time until Icecast drops it is read from Icecast's access log."""

    def __init__(self, ctx, ice):
        self.ctx, self.ice = ctx, ice
        self.rates = ctx.settings.probe_rates
        self.limit = ctx.settings.probe_limit
        self.src, self.pid, self.stopped, self.drop, self.bytes = {}, {}, {}, {}, {}

    def stream_for(self, rate):
        if rate == 128:
            return self.ctx.inputs.mp3_long
        mp3 = self.ctx.work / f"probe-{rate}k.mp3"  # long enough to outlast the watch
        seconds = min(self.limit + 60, 3600)
        done = run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-t", seconds, "-i", self.ctx.inputs.mp3_long,
                    "-c:a", "libmp3lame", "-b:a", f"{rate}k", mp3], timeout=1800)
        if done.returncode != 0:
            die(f"cannot encode a {rate} kbit/s probe stream")
        return mp3

    def start(self):
        if not self.rates:
            return
        for rate in self.rates:
            self.src[rate] = self.ice.source(f"/probe{rate}.mp3", self.stream_for(rate))
        self.ice.wait_mounts([f"/probe{r}.mp3" for r in self.rates])
        for rate in self.rates:
            folder = self.ctx.fresh_dir(f"probe{rate}")
            self.pid[rate] = self.ctx.procs.start([self.ctx.brenlo, self.ice.url(f"/probe{rate}.mp3"), SEG],
                                                  cwd=folder, out=folder / "log.txt")
        time.sleep(15)  # reading and decoding for a while, then frozen
        for rate in self.rates:
            self.pid[rate].send_signal(signal.SIGSTOP)
            self.stopped[rate] = time.monotonic()
        say(f"live: frozen listeners on {' '.join(map(str, self.rates))} kbit/s mounts "
            f"(watched up to {self.limit} s)")

    def access_line(self, rate):
        try:
            lines = self.ice.access_log.read_text(errors="replace").splitlines()
        except OSError:
            return None
        return next((line for line in lines if f"GET /probe{rate}.mp3 " in line), None)

    def poll(self):
        for rate in self.rates:
            if rate in self.drop:
                continue
            line = self.access_line(rate)
            waited = time.monotonic() - self.stopped[rate]
            if line and not alive(self.src[rate]):
                self.drop[rate] = "source ended first"
            elif line:
                self.drop[rate] = f"{waited:.0f}"
                words = line.split()
                http = next(i for i, w in enumerate(words) if w.startswith("HTTP/"))
                self.bytes[rate] = words[http + 2]
            elif waited > self.limit:
                self.drop[rate] = f">{self.limit}"
            if rate in self.drop:
                self.ctx.procs.stop(self.pid[rate])

    def wait(self):
        while not all(r in self.drop for r in self.rates):
            self.poll()
            time.sleep(1)
        self.ctx.procs.stop_all(self.src.values())

    def text(self):
        lines = []
        for rate in self.rates:
            line = f"  {rate:4d} kbit/s: {self.drop[rate]} s"
            if self.drop[rate].isdigit():
                line += (f" ({self.bytes.get(rate, '?')} bytes sent to it in all; "
                         f"{rate * 125 * int(self.drop[rate])} bytes of stream in that time)")
            lines.append(line)
        return lines


# ---- one run of N streams --------------------------------------------------

def make_listeners(ctx, folder, n):
    out = [BrenloListener(d, folder / f"brenlo-{d}") for d in ctx.settings.live_decoders]
    if ctx.previous and n <= ctx.settings.live_previous_upto:
        out.append(BrenloListener("default", folder / "previous", binary=ctx.previous))
    if ctx.settings.live_ffmpeg:
        out.append(FfmpegListener(folder / "ffmpeg", ffmpeg_decoder(ctx.inputs.mp3_short)))
    for lis in out:
        lis.dir.mkdir(parents=True)
    return out


def listener_key(lis):
    """brenlo-DECODER for this build's rows, else the kind: previous, ffmpeg."""
    return f"brenlo-{lis.decoder}" if lis.kind == "brenlo" else lis.kind


def listener_name(ctx, lis):
    return {"brenlo": "brenlo", "previous": f"brenlo {ctx.settings.previous}", "ffmpeg": "ffmpeg"}[lis.kind]


def listener_row(ctx, n, group):
    """One table row for the listeners of one kind in a run of N streams, and
    the figures the targets read (None when none wrote two segments)."""
    done = [lis for lis in group if lis.done]
    first = group[0]
    name = listener_name(ctx, first)
    used = sorted({lis.used() for lis in done}) or ["?"]
    if not done:
        return [n, name, "/".join(used), 0] + ["-"] * 9, None
    per_hour = [(lis.cpu[1] - lis.cpu[0]) / CLK_TCK / lis.window_audio_s() * 3600 for lis in done]
    median = statistics.median(per_hour)
    private = statistics.median(lis.mem.private_kb / 1024 for lis in done)
    switches = statistics.mean((lis.switches[1] - lis.switches[0]) / (lis.at[1] - lis.at[0]) for lis in done)
    hwm = [lis.mem.hwm_kb / 1024 for lis in done]
    row = [n, name, "/".join(used), len(done), f(median, 1), f(statistics.mean(per_hour), 1),
           f(min(per_hour), 1), f(max(per_hour), 1),
           f(statistics.mean(lis.cpu[0] / CLK_TCK for lis in done)), f(statistics.mean(hwm), 1),
           f(private, 1), f(switches, 0), f(3600 / median, 0)]
    return row, {"cpu": median, "private": private, "switches": switches}


def console_check(per_mount):
    """Per mount, whether this build and the previous one printed the same
    lines up to their second segment; None without previous listeners."""
    pairs = [(lis, other) for group in per_mount for lis in group for other in group
             if lis.kind == "brenlo" and lis.decoder == "default" and other.kind == "previous"
             and lis.done and other.done]
    if not pairs:
        return None
    return sum(a.console() == b.console() for a, b in pairs), len(pairs)


def live_run(ctx, ice, probes, n):
    """N mounts, every listener kind on each; returns (table rows, Icecast line)."""
    folder = ctx.fresh_dir("live", str(n))
    mounts = [f"/live{i}.mp3" for i in range(1, n + 1)]
    sources = ice.sources(mounts, ctx.inputs.mp3_short)
    # Listeners join stations on air, part-way through a frame, as on a real
    # station (a listener there from the first byte gets frame-aligned data,
    # which GStreamer's MP3 typefinder is sure of at once).
    time.sleep(JOIN_AFTER_S)
    per_mount = [make_listeners(ctx, folder / m.strip("/"), n) for m in mounts]
    for mount, group in zip(mounts, per_mount):
        for lis in group:
            lis.start(ctx.procs, ctx.brenlo, ice.url(mount))
    everyone = [lis for group in per_mount for lis in group]
    ice0, t0 = ice.cpu_ticks(), time.monotonic()
    deadline = t0 + 3 * SEG + 120
    while not all(lis.done for lis in everyone) and time.monotonic() < deadline:
        time.sleep(0.2)
        for lis in everyone:
            lis.poll(ctx.procs)
        probes.poll()
    ice_s, secs = (ice.cpu_ticks() - ice0) / CLK_TCK, time.monotonic() - t0
    ctx.procs.stop_all([lis.proc for lis in everyone] + sources)
    missing = sum(not lis.done for lis in everyone)
    if missing:
        say(f"live: {missing} of {len(everyone)} listeners did not write two segments")
    rows = [listener_row(ctx, n, [g[k] for g in per_mount]) for k in range(len(per_mount[0]))]
    figures = {listener_key(per_mount[0][k]): fig for k, (_, fig) in enumerate(rows)}
    same = console_check(per_mount)
    lines = [f"  N={n}: icecast2 {ice_s / secs * 3600 / len(everyone):.1f} CPU s per hour of audio per "
             f"listener ({len(per_mount[0])} listeners a mount)"]
    if same:
        lines.append(f"  N={n}: console lines up to the second segment the same as the previous build's "
                     f"on {same[0]} of {same[1]} mounts")
    return [row for row, _ in rows], figures, same, lines


# ---- decode-only listeners -------------------------------------------------

def shapes(ctx, ice):
    """Decode-only listeners in the compare part's pipeline shapes, all on one
    live mount: their CPU over 60 s shows what the queues and identity cost
    when audio comes in at real time."""
    k = ctx.settings.live_shape_streams
    say(f"live: decode-only listeners, {k} per pipeline shape and decoder, for 75 s")
    src = ice.sources(["/shapes.mp3"], ctx.inputs.mp3_short)
    groups = []
    for dec in ctx.settings.live_decoders:
        env = gst.decoder_env(dec, like_brenlo=True)
        for shape in gst.SHAPES:
            args = gst.gst_launch(ice.url("/shapes.mp3"), shape)
            groups.append((f"{shape}-{dec}", [ctx.procs.start(args, env=env) for _ in range(k)]))
    time.sleep(15)
    everyone = [p for _, ps in groups for p in ps]
    before = {p.pid: cpu_ticks(p.pid) for p in everyone}
    time.sleep(60)
    after = {p.pid: (cpu_ticks(p.pid), memory(p.pid).hwm_kb) for p in everyone}
    ctx.procs.stop_all(everyone + src)
    table = Table(("shape-decoder", -16), ("n", 3), ("CPU s/h mean", 12), ("HWM MiB", 10), indent="  ")
    for name, ps in groups:
        ok = [p for p in ps if before[p.pid] is not None and after[p.pid][0] is not None]
        if ok:
            cpu = statistics.mean((after[p.pid][0] - before[p.pid]) / CLK_TCK / 60 * 3600 for p in ok)
            table.add(name, len(ok), f(cpu, 1), f(statistics.mean(after[p.pid][1] / 1024 for p in ok), 1))
    return table.text()


# ---- the part --------------------------------------------------------------

def kernel(name):
    return " ".join(Path(f"/proc/sys/net/ipv4/{name}").read_text().split())


def describe(ctx, table, ice_lines, shape_table, probes):
    decoders = "; ".join(f"{d}: {gst.env_words(d)}" for d in ctx.settings.live_decoders)
    lines = [
        f"== 3. Live recording: N Icecast mounts (127.0.0.1), each recorded side by side by "
        f"{' and '.join(listener_kinds(ctx))}, {SEG} s segments",
        "Each mount is fed in real time by its own gst-launch-1.0 filesrc ! mpegaudioparse ! shout2send",
        f"playing {ctx.inputs.mp3_short.name} (128 kbit/s). brenlo's decoder is chosen with {decoders};",
        "the decoder column names the one it created (GStreamer's log). ffmpeg: " + " ".join(ffmpeg_args("URL")[1:]),
        "(decode, mix to mono, 16-bit, 44100 Hz, FLAC level 5 with ffmpeg's own encoder, no verification; the",
        "segment list says when a segment is closed). The recorders connect once the sources have played",
        f"{JOIN_AFTER_S} s; each is stopped after its second segment.",
        "CPU/h: CPU seconds per hour of audio per stream, from the window between its first and second",
        "segment (one segment of decoding and one encode): median, mean, min, max; startup: CPU s up to its",
        "first segment; HWM: VmHWM (mean), private: Private_Clean + Private_Dirty of smaps_rollup (median;",
        "pages no other process maps, read while all recorders of the run are alive) at its second segment",
        "(MiB); cs/s: context switches a second of all its threads in the window (mean); str/core:",
        f"3600 / median CPU/h. Previous build's rows: the build of PREVIOUS, on runs of at most "
        f"{ctx.settings.live_previous_upto} mounts.",
        table,
        *ice_lines,
    ]
    if shape_table:
        lines += [
            "",
            "Decode-only gst-launch-1.0 listeners, all on one live mount, CPU over 60 s after 15 s (shapes as in",
            "the comparison above: pipe = brenlo's, ! queue ! identity ! queue !; q1 = ! queue ! identity !; "
            "id = ! identity !;",
            "bare = straight to fakesink):",
            shape_table,
        ]
    return "\n".join(lines + [
        "",
        "Frozen listener: a brenlo that had been reading for 15 s, then stopped with SIGSTOP, on a mount",
        f"of its own; Icecast queue-size 524288, burst-size 65535; kernel: tcp_rmem {kernel('tcp_rmem')},",
        f"tcp_wmem {kernel('tcp_wmem')}. Seconds from SIGSTOP until Icecast dropped it:",
        *probes.text(),
    ])


def listener_kinds(ctx, n=None):
    kinds = [f"brenlo ({d})" for d in ctx.settings.live_decoders]
    if ctx.previous and (n is None or n <= ctx.settings.live_previous_upto):
        kinds.append(f"brenlo {ctx.settings.previous} (default)")
    return kinds + (["ffmpeg"] if ctx.settings.live_ffmpeg else [])


def part(ctx):
    ice = Icecast(ctx)
    ice.start()
    say(f"live: icecast2 on 127.0.0.1:{ice.port}")
    probes = Probes(ctx, ice)
    probes.start()
    table = Table(("N", 3), ("rec", -16), ("decoder", -14), ("ok", 3), ("CPU/h med", 9), ("mean", 6),
                  ("min", 6), ("max", 6), ("startup", 7), ("HWM", 6), ("private", 7), ("cs/s", 5),
                  ("str/core", 8))
    ice_lines, figures, consoles = [], {}, {}
    for n in ctx.settings.live_streams:
        say(f"live: {n} stream(s), each recorded by {' + '.join(listener_kinds(ctx, n))} (load {load()})")
        rows, figures[n], consoles[n], lines = live_run(ctx, ice, probes, n)
        for row in rows:
            table.add(*row)
        ice_lines += lines
    shape_table = shapes(ctx, ice) if ctx.settings.live_shape_streams else ""
    probes.wait()
    ctx.procs.stop(ice.proc)
    ctx.results["live"] = {"drop": probes.drop, "figures": figures, "consoles": consoles}
    return describe(ctx, table.text(), ice_lines, shape_table, probes)
