#!/usr/bin/env bash
# Runs the recipes of the README and the man page as written, with only the
# host (a python http.server on 127.0.0.1) and the paths changed, and checks
# what each gives: the playlist recipes, the rate check, checking and joining
# segments, the segment for a clock time, and the archive recipe on a folder
# that is a symbolic link, as under DynamicUser=.
#
# Usage: tests/brenlo/recipes_test.sh BRENLO
set -euo pipefail
brenlo=$(readlink -f "$1")
export LC_ALL=C
work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Records URI into 1-second segments in the current folder until the source
# ends (60 s at most), then stops brenlo (only the one started here).
record() {
  "$brenlo" "$1" 1 >brenlo.out 2>brenlo.err &
  local pid=$! tenths=0
  until grep -q '^End of stream$' brenlo.out; do
    kill -0 "$pid" 2>/dev/null || fail "brenlo ended: $(cat brenlo.out brenlo.err)"
    tenths=$((tenths + 1))
    [ "$tenths" -le 600 ] || { kill "$pid"; fail "no end of stream: $(cat brenlo.out brenlo.err)"; }
    sleep 0.1
  done
  kill "$pid"
  wait "$pid" || true
}

cd "$work"
mkdir site
sox -n -r 44100 -c 1 -b 16 site/live.wav synth 3.5 pinknoise
python3 -m http.server 0 --bind 127.0.0.1 --directory site >server.out 2>&1 &
server=$!
for _ in $(seq 100); do
  grep -q 'port [0-9]*' server.out && break
  sleep 0.1
done
port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' server.out | head -1)
[ -n "$port" ] || fail "http.server did not start: $(cat server.out)"
host=127.0.0.1:$port
printf '[playlist]\r\nFile1=http://%s/live.wav\r\nTitle1=live\r\nNumberOfEntries=1\r\n' "$host" \
  >site/listen.pls
printf '#EXTM3U\r\n#EXTINF:-1,live\r\nhttp://%s/live.wav\r\n' "$host" >site/listen.m3u

# README, Formats: the stream's URL out of a playlist.
[ "$(curl -s "http://$host/listen.pls" | tr -d '\r' | sed -n 's/^File1=//p')" = "http://$host/live.wav" ] ||
  fail ".pls recipe"
[ "$(curl -s "http://$host/listen.m3u" | tr -d '\r' | grep -v '^#' | grep -m1 .)" = "http://$host/live.wav" ] ||
  fail ".m3u recipe"

# README, Formats: the rate check.
gst-discoverer-1.0 "http://$host/live.wav" | grep -E 'audio #|Sample rate' | grep -q 'Sample rate: 44100' ||
  fail "gst-discoverer-1.0 recipe"

# README, Formats, and the man page's EXAMPLES: brenlo on the URL a .pls names.
mkdir rec && cd rec
record "$(curl -s "http://$host/listen.pls" | tr -d '\r' | sed -n 's/^File1=//p')"
# Three whole segments and the last half second, written at the end as the tail.
[ "$(ls -v *.flac | wc -l)" -eq 4 ] || fail "4 segments expected: $(ls)"

# README, Running it for real: checking segments.
flac -t $(ls -v *.flac) 2>flac.err || fail "flac -t: $(cat flac.err)"
first=$(ls -v *.flac | head -1)
metaflac --list --block-type=STREAMINFO,VORBIS_COMMENT,PADDING "$first" | grep -q 'ARTIST=artist' ||
  fail "metaflac recipe"

# README: joining, both ways give the same samples.
sox $(ls -v *.flac) joined.flac
for f in $(ls -v [0-9]*.flac); do flac -d -s -c --force-raw-format --endian=little --sign=signed "$f"; done |
  flac -s --force-raw-format --endian=little --sign=signed --channels=1 --bps=16 --sample-rate=44100 -o joined2.flac -
raw() { flac -d -s -c --force-raw-format --endian=little --sign=signed "$1"; }
cmp <(raw joined.flac) <(raw joined2.flac) || fail "the two joins differ"
[ "$(raw joined.flac | wc -c)" -eq $((154350 * 2)) ] || fail "joined length: all 3.5 s"
rm joined.flac joined2.flac

# README: the segment for a clock time (the time of the last segment's name).
last=$(ls -v *.flac | tail -1)
t=$(date -d "@${last%%[.-]*}" +%s)
[ "$(ls -v *.flac | awk -F'[.-]' -v t="$t" '$1 >= t { print; exit }')" = "$(ls -v *.flac | awk -F'[.-]' -v t="$t" '$1 == t { print; exit }')" ] ||
  fail "clock time recipe"
cd ..

# README, Scaling out: the archive recipe on a folder that is a symbolic link,
# as /var/lib/brenlo/NAME is under DynamicUser=; archive:/srv/brenlo/ is a
# local folder here.
mkdir -p lib/private/one archive
ln -s private/one lib/one
cp rec/*.flac lib/private/one/
touch -d '5 minutes ago' lib/private/one/*.flac
find "$work/lib/one" -name '*.flac' -mmin +1 -print0 | rsync -a --from0 --files-from=- --remove-source-files / "$work/archive/"
[ -z "$(ls -A archive)" ] || fail "without -H find was expected to follow no link"
find -H "$work/lib/one" -name '*.flac' -mmin +1 -print0 | rsync -a --from0 --files-from=- --remove-source-files / "$work/archive/"
[ "$(ls "$work/archive$work/lib/one" | wc -l)" -eq 4 ] || fail "archive recipe copied: $(find archive)"
[ -z "$(ls -A lib/private/one)" ] || fail "archive recipe left the sources"

echo "recipes: all ran as written"
