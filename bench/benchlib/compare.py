"""compare: the file job (3600 s MP3 into 60 s segments) by brenlo, ffmpeg and
sox, and the limits: decode only in brenlo's pipeline shape and in lighter
ones, libFLAC's encode only, and decode + encode. RUNS rounds after a warm-up,
the rows alternating within each round; then every tool's segments checked."""

import functools
import re
import shutil
import statistics
from collections import Counter, defaultdict
from dataclasses import dataclass

from . import gst
from .common import SEG, SEG_SAMPLES, load, say
from .procs import output, run, run_timed
from .stats import Table, min_med_max


@dataclass
class Row:
    id: str
    label: str
    decoder: str = None  # decoder setting of a GStreamer row


@dataclass
class Measured:
    round: int
    id: str
    wall: float
    cpu: float
    rss_kb: int
    decoder: str


SHAPE_LABELS = {
    "pipe": "decode only, brenlo's pipeline shape",
    "q1": "decode only, queue ! identity, one queue",
    "id": "decode only, identity, no queue",
    "bare": "decode only, no queues or identity",
}


def rows(decoders):
    out = [Row(f"brenlo-{d}", f"brenlo, {SEG} s segments", d) for d in decoders]
    out += [Row("ffmpeg", f"ffmpeg -f segment -segment_time {SEG}"),
            Row("sox", f"sox trim 0 {SEG} : newfile : restart")]
    for shape, label in SHAPE_LABELS.items():
        out += [Row(f"{shape}-{d}", label, d) for d in decoders]
    out.append(Row("flac", "encode only: flac -5 -V on the mono WAV"))
    return out


class Compare:
    def __init__(self, ctx):
        self.ctx = ctx
        self.inputs = ctx.inputs
        self.rows = rows(ctx.settings.decoders)
        self.fixed_decoder = {"ffmpeg": ffmpeg_decoder(self.inputs.mp3_short) + " (libavcodec)",
                              "sox": sox_decoder(), "flac": "-"}

    def measure(self, row, mp3, cwd):
        """One run of ROW on MP3 in CWD; None if it failed."""
        brenlo = row.id.startswith("brenlo-")
        env = (gst.decoder_env(row.decoder, log_dir=cwd, like_brenlo=not brenlo)
               if row.decoder else None)
        if brenlo:
            full = self.inputs.full_short if mp3 == self.inputs.mp3_short else self.inputs.full_long
            res = gst.run_brenlo(self.ctx, cwd, gst.file_uri(mp3), full, env)
            wall, cpu, rss, ok = res.wall, res.cpu, res.rss_kb, res.ok
        else:
            args = (gst.gst_launch(gst.file_uri(mp3), row.id.split("-")[0]) if row.decoder
                    else self.tool_args(row.id, mp3))
            t = run_timed(self.ctx.procs, args, cwd, cwd / "log.txt", self.ctx.settings.run_timeout, env=env)
            wall, cpu, rss, ok = t.wall, t.cpu, t.rss_kb, t.rc == 0
        if not ok:
            return None
        decoder = gst.decoder_used(cwd) if row.decoder else self.fixed_decoder[row.id]
        return Measured(0, row.id, wall, cpu, rss, decoder)

    def tool_args(self, row_id, mp3):
        if row_id == "ffmpeg":
            return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", mp3, "-ac", "1",
                    "-sample_fmt", "s16", "-c:a", "flac", "-compression_level", "5",
                    "-f", "segment", "-segment_time", str(SEG), "out%03d.flac"]
        if row_id == "sox":
            return ["sox", mp3, "-c", "1", "-b", "16", "-C", "5", "out.flac",
                    "trim", "0", str(SEG), ":", "newfile", ":", "restart"]
        return ["flac", "-5", "-V", "-f", "-s", "-o", "out.flac", self.inputs.wav]

    def warm_up(self):
        say("compare: warm-up on the 300 s excerpt")
        for f in (self.inputs.mp3_long, self.inputs.mp3_short, self.inputs.wav):
            with open(f, "rb") as fh:
                while fh.read(1 << 24):
                    pass
        for row in self.rows:
            self.measure(row, self.inputs.mp3_short, self.ctx.fresh_dir("run", row.id))
        shutil.rmtree(self.ctx.work / "run", ignore_errors=True)

    def rounds(self):
        runs = self.ctx.settings.runs
        measured = []
        for r in range(1, runs + 1):
            # Each round starts one row later, so no row always follows the same one.
            k = (r - 1) % len(self.rows)
            order = self.rows[k:] + self.rows[:k]
            say(f"compare: round {r} of {runs} (load {load()})")
            for row in order:
                cwd = self.ctx.fresh_dir("run", row.id)
                m = self.measure(row, self.inputs.mp3_long, cwd)
                if m:
                    m.round = r
                    measured.append(m)
                else:
                    say(f"compare: {row.id} failed in round {r}; not counted")
                if r < runs or not row.id.startswith(("brenlo-", "ffmpeg", "sox")):
                    shutil.rmtree(cwd, ignore_errors=True)
        return measured


@functools.lru_cache
def ffmpeg_decoder(mp3):
    text = run(["ffmpeg", "-nostdin", "-hide_banner", "-i", mp3, "-t", "1", "-f", "null", "-"], 120).stderr
    for line in text.splitlines():
        if "mp3 (" in line and "->" in line:
            return line.split("mp3 (", 1)[1].split(")", 1)[0]
    return "?"


def sox_decoder():
    libs = output(["sh", "-c", "ldd /usr/lib/*/sox/libsox_fmt_mp3.so"], 30)
    for name in ("libmad", "libmpg123"):
        if name in libs:
            return name
    return "?"


# ---- statistics ------------------------------------------------------------

def add_sums(measured, decoders):
    """sum-D rows: decode in brenlo's shape + encode, per round."""
    by = {(m.round, m.id): m for m in measured}
    for d in decoders:
        for r in sorted({m.round for m in measured}):
            p, e = by.get((r, f"pipe-{d}")), by.get((r, "flac"))
            if p and e:
                measured.append(Measured(r, f"sum-{d}", p.wall + e.wall, p.cpu + e.cpu,
                                         max(p.rss_kb, e.rss_kb), p.decoder))


def ratio(rows, base, attr):
    base_by_round = {m.round: getattr(m, attr) for m in base}
    values = [getattr(m, attr) / base_by_round[m.round] for m in rows if base_by_round.get(m.round)]
    return f"{statistics.median(values):.3f}" if values else "-"


def decoders_seen(rows):
    count = Counter(m.decoder for m in rows)
    if len(count) == 1:
        return next(iter(count))
    return ", ".join(f"{d} x{n}" for d, n in count.most_common())


def by_row(measured):
    by_id = defaultdict(list)
    for m in measured:
        by_id[m.id].append(m)
    return by_id


def stats_table(measured, row_list, baseline):
    by_id = by_row(measured)
    table = Table(("row", -40), ("decoder", -22), ("n", 3), ("wall s min/med/max", -22),
                  ("CPU s min/med/max", -22), ("peak RSS MiB min/med/max", -22), ("wall x", 6), ("CPU x", 6))
    for row in row_list:
        got = by_id.get(row.id)
        if not got:
            continue
        table.add(row.label, decoders_seen(got), len(got), min_med_max([m.wall for m in got]),
                  min_med_max([m.cpu for m in got]), min_med_max([m.rss_kb for m in got], 1, 1 / 1024),
                  ratio(got, by_id.get(baseline, []), "wall"), ratio(got, by_id.get(baseline, []), "cpu"))
    return table.text()


def medians(measured):
    return {i: (statistics.median(m.wall for m in ms), statistics.median(m.cpu for m in ms))
            for i, ms in by_row(measured).items()}


# ---- segments --------------------------------------------------------------

def ls_v(folder):
    """The FLAC files of FOLDER in ls -v order, which is the order brenlo wrote
    them: T.flac before T-1.flac, T-2.flac, ...; other names by their digit
    runs compared as numbers."""
    def key(path):
        segment = re.fullmatch(r"(\d+)(?:-(\d+))?\.flac", path.name)
        if segment:
            return [int(segment.group(1)), int(segment.group(2) or 0)]
        return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", path.name)]
    return sorted(folder.glob("*.flac"), key=key)


def decoded_pcm(path):
    """PATH decoded by flac -d: raw 16-bit little-endian samples (empty if it fails)."""
    return run(["flac", "-d", "-c", "-s", "--force-raw-format", "--endian=little", "--sign=signed", path],
               120, text=False).stdout


def samples_decoded(path):
    return len(decoded_pcm(path)) // 2


def streaminfo(path, what):
    return output(["metaflac", f"--show-{what}", path], 60).strip()


def flac_test(path):
    return run(["flac", "-t", "-s", path], 120)


@dataclass
class Check:
    files: int = 0
    tested: int = 0
    total: int = 0
    zero: int = 0
    no_md5: int = 0
    decoded: int = 0
    differ: int = 0

    @property
    def ok(self):
        return self.files > 0 and self.tested == self.files and self.differ == 0


def check_segments(folder):
    c = Check()
    for path in ls_v(folder):
        c.files += 1
        c.tested += flac_test(path).returncode == 0
        total = int(streaminfo(path, "total-samples") or 0)
        n = samples_decoded(path)
        c.total += total
        c.zero += total == 0
        c.no_md5 += streaminfo(path, "md5sum") == "0" * 32
        c.decoded += n
        c.differ += n != total
    return c


def check_table(checks):
    """CHECKS: (tool name, Check, expected total) triples."""
    table = Table(("tool", -24), ("files", 5), ("flac -t", 8), ("STREAMINFO", 13), ("total=0", 8),
                  ("no MD5", 8), ("decoded", 13), ("info!=dec", 10), ("expected", 13))
    for name, c, expected in checks:
        table.add(name, c.files, c.tested, c.total, c.zero, c.no_md5, c.decoded, c.differ, expected)
    return table.text()


def last_ffmpeg_file(folder):
    files = ls_v(folder)
    if not files:
        return ""
    last = files[-1]
    test = flac_test(last)
    said = " ".join((test.stdout + test.stderr).split("\n")).strip()
    return (f"ffmpeg's last file {last.name}: STREAMINFO {streaminfo(last, 'total-samples')} samples, "
            f"decodes to {samples_decoded(last)}; flac -t: {said}")


# ---- the part --------------------------------------------------------------

def last_round_checks(ctx, measured):
    """(name, Check, expected samples) for each tool's segments of the last round."""
    inp, run_dir = ctx.inputs, ctx.work / "run"
    last = [m for m in measured if m.round == ctx.settings.runs]
    checks = []
    for d in ctx.settings.decoders:
        used = decoders_seen([m for m in last if m.id == f"brenlo-{d}"]) if last else "?"
        checks.append((f"brenlo ({used})", check_segments(run_dir / f"brenlo-{d}"), inp.full_long * SEG_SAMPLES))
    return checks + [(t, check_segments(run_dir / t), inp.wav_samples) for t in ("ffmpeg", "sox")]


def describe(ctx, table, checks):
    inp, decoders = ctx.inputs, ctx.settings.decoders
    return "\n".join([
        f"== 1. {SEG} s segments of the 3600 s MP3 ({inp.mp3_long.name}, {inp.wav_samples} samples decoded)",
        f"RUNS={ctx.settings.runs} rounds after a warm-up; the rows alternate within each round. Wall: start until",
        f"the last file is written (brenlo: until its {inp.full_long}th \"encoding: succeeded\", "
        f"floor({inp.wav_samples} / {SEG_SAMPLES});",
        "it does not exit at the end of the stream). CPU: user + sys of the process and its children.",
        "decoder: the MP3 decoder each run created, from GStreamer's log (GST_DEBUG=GST_ELEMENT_FACTORY:4);",
        "the rows choose it with " + "; ".join(f"{d}: {gst.env_words(d)}" for d in decoders) + ".",
        f"Ratios: median over rounds of (row / {ctx.settings.baseline} in the same round).",
        table,
        "",
        "Segments written by the last round (flac -t, metaflac --show-total-samples, flac -d):",
        check_table(checks),
        f"expected: brenlo writes only full segments, {inp.full_long} x {SEG_SAMPLES}; the others the whole stream,",
        f"{inp.wav_samples} samples as lame --decode gives them (a decoder that keeps the encoder delay and",
        "padding gives more). info!=dec: files whose STREAMINFO count differs from the samples decoded.",
        last_ffmpeg_file(ctx.work / "run" / "ffmpeg"),
    ])


def part(ctx):
    job = Compare(ctx)
    job.warm_up()
    measured = job.rounds()
    ctx.out_file("-runs.txt").write_text(
        "".join(f"{m.round} {m.id} {m.wall:.3f} {m.cpu:.2f} {m.rss_kb} {m.decoder}\n" for m in measured))
    decoders = ctx.settings.decoders
    add_sums(measured, decoders)
    sum_rows = [Row(f"sum-{d}", "decode (brenlo's shape) + encode", d) for d in decoders]
    checks = last_round_checks(ctx, measured)
    ctx.results["compare"] = {"medians": medians(measured), "measured": measured,
                              "checks": {d: c.ok for d, (_, c, _) in zip(decoders, checks)}}
    text = describe(ctx, stats_table(measured, job.rows + sum_rows, ctx.settings.baseline), checks)
    shutil.rmtree(ctx.work / "run", ignore_errors=True)
    return text
