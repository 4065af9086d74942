"""Settings from the environment, the context every part gets, logging."""

import os
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

RATE = 44100
FRAME = 1152
SEG = 60  # segment length of every brenlo run, seconds
SEG_FRAMES = (SEG * RATE + FRAME - 1) // FRAME
SEG_SAMPLES = SEG_FRAMES * FRAME
SEG_BYTES = SEG_SAMPLES * 2
SEG_AUDIO_S = SEG_SAMPLES / RATE
RSS_LIMIT_KB = (SEG_BYTES + 60 * 1024 * 1024) // 1024
SHORT_S = 300  # length of the excerpt
CLK_TCK = os.sysconf("SC_CLK_TCK")

ALL_PARTS = "compare stall identity live cpu callgrind heaptrack"

_started = time.monotonic()


def elapsed():
    return int(time.monotonic() - _started)


def say(text):
    print(f"bench: [{elapsed():4d} s] {text}", file=sys.stderr, flush=True)


class BenchError(Exception):
    """A failure that ends the run with one line saying why."""


def die(text):
    raise BenchError(text)


def _words(name, default):
    return os.environ.get(name, default).split()


def _whole(name, default, least=0):
    text = os.environ.get(name, str(default))
    if not text.isdigit() or int(text) < least:
        die(f"{name} must be a whole number of at least {least}")
    return int(text)


@dataclass
class Settings:
    runs: int
    parts: list
    decoders: list
    baseline: str
    previous: str
    live_streams: list
    live_decoders: list
    live_ffmpeg: bool
    live_previous_upto: int
    live_shape_streams: int
    probe_rates: list
    probe_limit: int
    stall_reps: int
    run_timeout: int
    build_dir: Path
    out_dir: Path
    keep_work: bool

    @classmethod
    def from_env(cls, root):
        decoders = _words("DECODERS", "avdec mpg123")
        return cls(
            runs=_whole("RUNS", 5, least=1),
            parts=_words("PARTS", ALL_PARTS),
            decoders=decoders,
            baseline=os.environ.get("BASELINE", "brenlo-mpg123"),
            previous=os.environ.get("PREVIOUS", ""),
            live_streams=[int(n) for n in _words("LIVE_STREAMS", "8 64")],
            live_decoders=_words("LIVE_DECODERS", "default"),
            live_ffmpeg=os.environ.get("LIVE_FFMPEG", "1") == "1",
            live_previous_upto=_whole("LIVE_PREVIOUS_UPTO", 8),
            live_shape_streams=_whole("LIVE_SHAPE_STREAMS", 8),
            probe_rates=[int(r) for r in _words("PROBE_RATES", "128 320")],
            probe_limit=_whole("PROBE_LIMIT", 900),
            stall_reps=_whole("STALL_REPS", 3, least=1),
            run_timeout=_whole("RUN_TIMEOUT", 900, least=1),
            build_dir=Path(os.environ.get("BUILD_DIR", root / "build-bench")),
            out_dir=Path(os.environ.get("OUT_DIR", root / "bench" / "out")),
            keep_work=os.environ.get("KEEP_WORK", "0") == "1",
        )

    def has(self, part):
        if part == "identity" and not self.previous:
            return False  # it needs a previous build to compare with
        return part in self.parts


@dataclass
class Inputs:
    mp3_long: Path
    mp3_short: Path
    wav: Path

    @property
    def wav_samples(self):
        return (self.wav.stat().st_size - 44) // 2

    @property
    def full_long(self):
        return self.wav_samples // SEG_SAMPLES

    @property
    def full_short(self):
        return SHORT_S * RATE // SEG_SAMPLES


@dataclass
class Context:
    """What every part gets: settings, tools, input, a work folder, and the
    results the parts leave for the targets and for each other."""

    settings: Settings
    root: Path
    procs: object
    brenlo: Path = None
    previous: Path = None  # brenlo built from PREVIOUS, when it is set
    stall_bin: Path = None
    inputs: Inputs = None
    work: Path = None
    stamp: str = ""
    results: dict = field(default_factory=dict)

    def make_work(self):
        self.work = Path(tempfile.mkdtemp(prefix="brenlo-bench.", dir=os.environ.get("TMPDIR")))
        self.work.chmod(0o755)  # Icecast, dropped to its own user, writes below it
        self.settings.out_dir.mkdir(parents=True, exist_ok=True)
        self.stamp = time.strftime("%Y%m%d-%H%M%S")

    def out_file(self, suffix):
        return self.settings.out_dir / f"bench-{self.stamp}{suffix}"

    def fresh_dir(self, *names):
        path = self.work.joinpath(*names)
        shutil.rmtree(path, ignore_errors=True)
        path.mkdir(parents=True)
        return path

    def remove_work(self):
        if not self.work or not self.work.is_dir():
            return
        if self.settings.keep_work:
            say(f"work files kept in {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def load():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])
