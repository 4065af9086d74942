# What packaging/systemd-check and scripts/image-check share: their PASS and
# FAIL lines, a bounded wait, ending a process of theirs by its PID, and an
# Icecast server on the host's loopback fed by ffmpeg. Sourced, not run.
#
# The caller sets $work (a folder of its own, removed at its end) and
# $password before start_icecast; start_icecast sets $port and $icecast (the
# server's PID), feed_mp3 appends each source's PID to the array feeds.

failures=0
pass() { echo "PASS: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# Ends the run at once, for a step the later checks cannot do without.
fatal() {
  echo "FAIL: $*"
  echo "${0##*/}: FAILED (stopped early)"
  exit 1
}

# Waits up to LIMIT tenths of a second for a command to succeed.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Ends the process PID that the caller started: SIGTERM, then SIGKILL once
# DELAY tenths of a second have passed.
end_process() {
  local pid=$1 delay=$2
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq "$delay"); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
listening() { python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; }
# Whether the mount MOUNT serves audio.
mounted() { python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/$1', timeout=2).read(1)" 2>/dev/null; }

# Starts icecast2 on 127.0.0.1 and a free port, as nobody, with its files in
# $work; LOCATION names the caller in its settings.
start_icecast() {
  local location=$1
  port=$(free_port)
  mkdir "$work/icecast"
  chown nobody "$work/icecast"
  cat >"$work/icecast.xml" <<EOF
<icecast>
  <location>$location</location>
  <admin>brenlo@localhost</admin>
  <hostname>127.0.0.1</hostname>
  <limits><sources>4</sources><source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect><burst-size>65536</burst-size></limits>
  <authentication><source-password>$password</source-password>
    <admin-user>admin</admin-user><admin-password>$password-admin</admin-password></authentication>
  <listen-socket><port>$port</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <paths><basedir>$work/icecast</basedir><logdir>$work/icecast</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>-</accesslog><errorlog>-</errorlog><loglevel>3</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner></security>
</icecast>
EOF
  icecast2 -c "$work/icecast.xml" >"$work/icecast.log" 2>&1 &
  icecast=$!
  wait_for 100 listening || fatal "icecast2 did not listen on 127.0.0.1:$port: $(cat "$work/icecast.log")"
}

# A live MP3 mount MOUNT fed in real time by ffmpeg at RATE Hz (its messages
# in $work/MOUNT.log).
feed_mp3() {
  local mount=$1 rate=$2
  ffmpeg -nostdin -v error -re -f lavfi -i "sine=frequency=440:sample_rate=$rate" -ac 2 \
    -c:a libmp3lame -b:a 128k -content_type audio/mpeg -f mp3 \
    "icecast://source:$password@127.0.0.1:$port/$mount" >"$work/$mount.log" 2>&1 &
  feeds+=($!)
}
