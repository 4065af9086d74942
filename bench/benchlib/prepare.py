"""What a fresh clone needs before measuring: packages, the build, the input."""

import os
import subprocess
from pathlib import Path

from .common import Inputs, die, say
from .procs import output, run

PACKAGES = (
    "build-essential cmake pkg-config libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libflac-dev "
    "libbenchmark-dev "
    "gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav "
    "ffmpeg sox libsox-fmt-mp3 flac time procps icecast2 valgrind heaptrack linux-perf"
).split()


def installed(package):
    status = output(["dpkg-query", "-W", "-f=${Status}", package], timeout=60)
    return "install ok installed" in status


def install_missing():
    missing = [p for p in PACKAGES if not installed(p)]
    if not missing:
        return
    sudo = []
    if os.getuid() != 0:
        if not output(["sh", "-c", "command -v sudo"], timeout=10):
            die(f"need {' '.join(missing)}: run as root or with sudo")
        sudo = ["sudo"]
    say(f"installing {' '.join(missing)}")
    apt = sudo + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get"]
    for args, timeout in ((["update", "-qq"], 600),
                          (["install", "-y", "-qq", "--no-install-recommends", *missing], 1800)):
        done = run(apt + args, timeout=timeout)
        if done.returncode != 0:
            die(f"apt-get {args[0]} failed: {done.stderr.strip()[-500:]}")


def cmake_build(src, build_dir, targets, options=(), what="build"):
    """A Release build of TARGETS from SRC in BUILD_DIR, without the tests."""
    # -g adds symbols for callgrind and heaptrack; it does not change the code.
    steps = (
        ["cmake", "-S", src, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
         *options, "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g"],
        ["cmake", "--build", build_dir, "-j", str(os.cpu_count()), "--target", *targets],
    )
    for step in steps:
        done = run(step, timeout=1800)
        if done.returncode != 0:
            die(f"{what} failed:\n{(done.stdout + done.stderr).strip()[-2000:]}")


def program(build_dir):
    """The brenlo a build made: in src/brenlo/ since the sources were split
    by program, at the top before."""
    split = build_dir / "src" / "brenlo" / "brenlo"
    return split if split.exists() else build_dir / "brenlo"


def build(ctx):
    build_dir = ctx.settings.build_dir
    say(f"building brenlo and encode_stall (Release) in {build_dir}")
    cmake_build(ctx.root, build_dir, ["brenlo", "encode_stall"], ["-DBRENLO_BENCHMARKS=ON"])
    ctx.brenlo = program(build_dir)
    ctx.stall_bin = build_dir / "bench" / "encode_stall"


def build_previous(ctx):
    """brenlo as of the commit PREVIOUS names, built the same way from its own
    tree (git archive into the work folder), for the side-by-side rows."""
    rev = ctx.settings.previous
    if not rev:
        return
    src, build_dir = ctx.work / "previous-src", ctx.work / "previous-build"
    src.mkdir()
    say(f"building brenlo as of {rev} in {build_dir}")
    archive = subprocess.run(["git", "-C", str(ctx.root), "archive", rev], stdout=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, timeout=300)
    if archive.returncode != 0:
        die(f"git archive {rev} failed: no such commit?")
    subprocess.run(["tar", "-x", "-C", str(src)], input=archive.stdout, check=True, timeout=300)
    cmake_build(src, build_dir, ["brenlo"], what=f"build of {rev}")
    ctx.previous = program(build_dir)


def make_input(ctx):
    """bench/make-input prints the 3600 s MP3, the 300 s excerpt and the mono WAV."""
    done = subprocess.run([str(ctx.root / "bench" / "make-input")], stdout=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, text=True, timeout=3600)
    paths = done.stdout.split()
    if done.returncode != 0 or len(paths) != 3:
        die("bench/make-input did not print three paths")
    ctx.inputs = Inputs(*map(Path, paths))
