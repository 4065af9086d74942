"""Processes the benchmark starts: each is tracked, has a time bound, and is
ended by its own PID. Readings of CPU time and memory from /proc."""

import os
import select
import signal
import subprocess
import threading
import time
from dataclasses import dataclass

from .common import CLK_TCK, say


class Procs:
    """Every background process goes in here; end_all() ends those still alive."""

    def __init__(self):
        self.live = []

    def start(self, args, cwd=None, env=None, out=None, merge=True, err=None):
        """Starts ARGS with stdout (and stderr, when MERGE) to OUT: a path, or
        subprocess.PIPE; with ERR, a path, stderr goes there instead."""
        handle = open(out, "wb") if isinstance(out, (str, os.PathLike)) else out
        err_handle = open(err, "wb") if err is not None else None
        try:
            proc = subprocess.Popen(
                [str(a) for a in args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                stdout=handle if handle is not None else subprocess.DEVNULL,
                stderr=err_handle or (subprocess.STDOUT if merge else subprocess.DEVNULL))
        finally:
            if handle not in (None, subprocess.PIPE):
                handle.close()
            if err_handle is not None:
                err_handle.close()
        self.live.append(proc)
        return proc

    def stop(self, proc, grace=5.0):
        """Ends PROC (frozen too) and reaps it."""
        if proc.poll() is None:
            _end(proc.pid, lambda: proc.poll() is not None, grace)
            proc.wait()
        if proc in self.live:
            self.live.remove(proc)
        if proc.stdout:
            proc.stdout.close()

    @staticmethod
    def stop_pid(pid, grace=5.0):
        """Ends PID, a child of one of ours (its parent reaps it)."""
        _end(pid, lambda: not os.path.exists(f"/proc/{pid}") or _zombie(pid), grace)

    def stop_all(self, procs):
        for proc in procs:
            self.stop(proc)

    def end_all(self):
        self.stop_all(list(self.live))


def _end(pid, gone, grace):
    """SIGCONT, SIGTERM, then SIGKILL if not GONE() after GRACE s."""
    for sig in (signal.SIGCONT, signal.SIGTERM):
        _signal(pid, sig)
    deadline = time.monotonic() + grace
    while not gone():
        if time.monotonic() > deadline:
            _signal(pid, signal.SIGKILL)
            return
        time.sleep(0.05)


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def _signal(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def alive(proc):
    return proc.poll() is None


def run(args, timeout=600, text=True, **kw):
    """A helper command with a time bound (subprocess ends it by its PID)."""
    return subprocess.run([str(a) for a in args], timeout=timeout, stdin=subprocess.DEVNULL,
                          capture_output=True, text=text, **kw)


def output(args, timeout=600, **kw):
    return run(args, timeout, **kw).stdout


def cpu_ticks(pid):
    """utime + stime + cutime + cstime of PID, in clock ticks; None if it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return sum(int(v) for v in fields[11:15])


def cpu_seconds(pid):
    ticks = cpu_ticks(pid)
    return None if ticks is None else ticks / CLK_TCK


@dataclass
class Memory:
    hwm_kb: int = 0  # VmHWM: peak resident set
    private_kb: int = 0  # Private_Clean + Private_Dirty: pages no other process maps


def _kb_fields(path, keys):
    found = {}
    try:
        with open(path) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in keys:
                    found[key] = int(rest.split()[0])
    except (OSError, ValueError, IndexError):
        pass
    return found


def memory(pid):
    status = _kb_fields(f"/proc/{pid}/status", ("VmHWM",))
    rollup = _kb_fields(f"/proc/{pid}/smaps_rollup", ("Private_Clean", "Private_Dirty"))
    return Memory(status.get("VmHWM", 0), sum(rollup.values()))


def context_switches(pid):
    """Voluntary and involuntary switches of all PID's threads so far; None if it is gone."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for tid in tasks:
        counts = _kb_fields(f"/proc/{pid}/task/{tid}/status",
                            ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"))
        total += sum(counts.values())
    return total


@dataclass
class Timed:
    wall: float  # s
    cpu: float  # s, user + sys of the command and the children it waited for
    rss_kb: int  # peak RSS, kB
    rc: int


def children(pid, name=None):
    """PIDs of PID's children (those whose command is NAME)."""
    rows = [line.split(None, 1) for line in output(["ps", "-o", "pid=,comm=", "--ppid", pid], 30).splitlines()]
    return [int(p) for p, comm in rows if name is None or comm.strip() == name]


def _overrun(procs, proc, name, timeout):
    say(f"{name}: no result after {timeout} s")
    for pid in children(proc.pid):
        procs.stop_pid(pid)


def run_timed(procs, args, cwd, log, timeout, env=None):
    """Runs ARGS to its end (at most TIMEOUT s) under /usr/bin/time: wall time,
    and CPU and peak RSS from the rusage of ARGS and the children it waited
    for. (The rusage this process could read itself would count its own
    memory: a child's peak RSS includes that of the image it replaced.)"""
    usage = cwd / "time.txt"
    t0 = time.monotonic()
    proc = procs.start(["/usr/bin/time", "-f", "%U %S %M", "-o", usage, *args], cwd=cwd, env=env, out=log)
    # A blocking wait sees the end at once (a wait with a timeout polls);
    # the time bound is kept by a timer thread.
    bound = threading.Timer(timeout, _overrun, (procs, proc, args[0], timeout))
    bound.start()
    proc.wait()
    bound.cancel()
    wall = time.monotonic() - t0
    procs.stop(proc)
    if proc.returncode != 0:
        say(f"{' '.join(map(str, args))} exited with {proc.returncode} (see {log})")
    try:
        user, system, rss = usage.read_text().splitlines()[-1].split()
    except (OSError, IndexError, ValueError):
        user = system = rss = 0
    return Timed(wall, float(user) + float(system), int(rss), proc.returncode)


class Lines:
    """Lines of a process's piped output, each with a wait of at most TIMEOUT s."""

    def __init__(self, proc):
        self.fd = proc.stdout.fileno()
        self.buf = b""
        self.eof = False

    def next(self, timeout):
        """A line, '' when none came within TIMEOUT, None at the end of output."""
        while b"\n" not in self.buf:
            if self.eof:
                return None
            ready, _, _ = select.select([self.fd], [], [], timeout)
            if not ready:
                return ""
            chunk = os.read(self.fd, 65536)
            self.eof = not chunk
            self.buf += chunk if chunk else b"\n" if self.buf else b""
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode(errors="replace")


def count_lines(path, text):
    """How many lines of PATH are TEXT (0 if it does not exist yet)."""
    try:
        with open(path, errors="replace") as f:
            return sum(1 for line in f if line.rstrip("\n") == text)
    except OSError:
        return 0
