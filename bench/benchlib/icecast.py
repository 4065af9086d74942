"""An Icecast server on 127.0.0.1 for the live part, and its real-time sources."""

import grp
import os
import pwd
import random
import re
import shutil
import socket
import time

from .common import die
from .procs import alive, cpu_ticks

CONFIG = """<icecast>
  <location>bench</location>
  <admin>bench@localhost</admin>
  <limits>
    <clients>512</clients>
    <sources>80</sources>
    <queue-size>524288</queue-size>
    <client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect>
    <burst-size>65535</burst-size>
  </limits>
  <authentication>
    <source-password>{pw}</source-password>
    <relay-password>{pw}</relay-password>
    <admin-user>admin</admin-user>
    <admin-password>{pw}</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket>
    <port>{port}</port>
    <bind-address>127.0.0.1</bind-address>
  </listen-socket>
  <fileserve>0</fileserve>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>{logdir}</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging>
    <accesslog>access.log</accesslog>
    <errorlog>error.log</errorlog>
    <loglevel>3</loglevel>
  </logging>
  <security>{security}</security>
</icecast>
"""


def port_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def free_port():
    for _ in range(100):
        port = random.randint(20000, 59999)
        if not port_open(port):
            return port
    die("no free port on 127.0.0.1")


def security():
    """Icecast refuses to run as root: then it drops to an unprivileged user."""
    if os.getuid() != 0:
        return "<chroot>0</chroot>", None
    try:
        user = pwd.getpwnam("icecast2")
    except KeyError:
        user = pwd.getpwnam("nobody")
    group = grp.getgrgid(user.pw_gid).gr_name
    return (f"<chroot>0</chroot><changeowner><user>{user.pw_name}</user><group>{group}</group></changeowner>",
            user)


class Icecast:
    def __init__(self, ctx):
        self.procs = ctx.procs
        self.dir = ctx.work / "icecast"
        self.port = free_port()
        self.password = f"bench{random.randrange(10**9)}"
        self.proc = None

    @property
    def access_log(self):
        return self.dir / "log" / "access.log"

    def url(self, mount):
        return f"http://127.0.0.1:{self.port}{mount}"

    def start(self):
        logdir = self.dir / "log"
        logdir.mkdir(parents=True)
        sec, user = security()
        if user:
            shutil.chown(logdir, user.pw_uid, user.pw_gid)
        conf = self.dir / "icecast.xml"
        conf.write_text(CONFIG.format(pw=self.password, port=self.port, logdir=logdir, security=sec))
        self.proc = self.procs.start(["icecast2", "-c", conf], out=self.dir / "stdout.txt")
        for _ in range(100):
            if port_open(self.port):
                return
            if not alive(self.proc):
                break
            time.sleep(0.1)
        die(f"icecast2 did not start: {(self.dir / 'stdout.txt').read_text()[-500:]}")

    def source(self, mount, mp3):
        """Plays MP3 into MOUNT in real time."""
        return self.procs.start(
            ["gst-launch-1.0", "-q", "filesrc", f"location={mp3}", "!", "mpegaudioparse", "!", "shout2send",
             "ip=127.0.0.1", f"port={self.port}", f"password={self.password}", f"mount={mount}", "sync=true"],
            out=self.dir / f"source-{mount.strip('/')}.txt")

    def mounts(self):
        """The mount points Icecast serves now."""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(b"GET /status-json.xsl HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
                body = b""
                while chunk := s.recv(65536):
                    body += chunk
        except OSError:
            return set()
        return set(re.findall(r'"listenurl":"[^"]*?(/[^/"]*)"', body.decode(errors="replace")))

    def wait_mounts(self, mounts):
        for _ in range(150):
            if set(mounts) <= self.mounts():
                return
            time.sleep(0.2)
        die(f"Icecast did not get all of these sources: {' '.join(mounts)}")

    def sources(self, mounts, mp3):
        """One source a mount, each playing MP3; returns when Icecast serves them all."""
        procs = [self.source(m, mp3) for m in mounts]
        self.wait_mounts(mounts)
        return procs

    def cpu_ticks(self):
        return cpu_ticks(self.proc.pid) or 0
