#!/usr/bin/env bash
# Runs the recipes of docs/formats.md and docs/operating.md as written, read
# from those pages with only the host (a python http.server on 127.0.0.1) and
# the paths changed, and checks what each gives: the playlist recipes, the
# rate check, checking and joining segments, the segment for a clock time, and
# the archive recipe on a folder that is a symbolic link, as under
# DynamicUser=. A recipe no longer found on its page fails the test.
#
# Usage: tests/brenlo/recipes_test.sh BRENLO
set -euo pipefail
brenlo=$(readlink -f "$1")
docs=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../docs" && pwd)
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

# Prints the first line of a code block in docs/PAGE that begins with START
# (or, where none does, the first `code` in its text that does), with each
# FROM TO pair after it replaced (literally, in turn).
recipe() {
  local page=$1 start=$2 line
  shift 2
  line=$(awk -v start="$start" '/^ *```/ { code = !code; next }
    code { sub(/^ +/, ""); if (block == "" && index($0, start) == 1) block = $0; next }
    inline == "" { n = split($0, part, "`")
      for (i = 2; i <= n; i += 2) if (inline == "" && index(part[i], start) == 1) inline = part[i] }
    END { print (block != "" ? block : inline) }' "$docs/$page")
  [ -n "$line" ] || fail "docs/$page holds no recipe beginning: $start"
  while [ "$#" -ge 2 ]; do
    line=${line//"$1"/"$2"}
    shift 2
  done
  printf '%s\n' "$line"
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
# -u: the "Serving HTTP on ... port N" line must reach server.out at once,
# not when a block of output has filled, whatever PYTHONUNBUFFERED says.
/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 --directory site >server.out 2>&1 &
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

# docs/formats.md: the stream's URL out of a playlist.
site=http://radio.example.org/
pls=$(recipe formats.md "curl -s ${site}listen.pls" "$site" "http://$host/")
m3u=$(recipe formats.md "curl -s ${site}listen.m3u" "$site" "http://$host/")
[ "$(eval "$pls")" = "http://$host/live.wav" ] || fail ".pls recipe: $pls"
[ "$(eval "$m3u")" = "http://$host/live.wav" ] || fail ".m3u recipe: $m3u"

# docs/formats.md: the rate check.
rate=$(recipe formats.md "gst-discoverer-1.0 " radio.example.org:8000/live.aac "$host/live.wav")
eval "$rate" | grep -q 'Sample rate: 44100' || fail "gst-discoverer-1.0 recipe: $rate"

# docs/formats.md, and the man page's EXAMPLES: brenlo on the URL a .pls
# names (in 1-second segments here, and stopped at the stream's end).
listed=$(recipe formats.md 'brenlo "$(curl -s '"${site}listen.pls" "$site" "http://$host/")
[ "${listed#brenlo \"\$(}" = "${pls})\" 3600" ] || fail "the brenlo recipe does not use the .pls recipe: $listed"
mkdir rec && cd rec
record "$(eval "$pls")"
# Three whole segments and the last half second, written at the end as the tail.
[ "$(ls -v *.flac | wc -l)" -eq 4 ] || fail "4 segments expected: $(ls)"

# docs/operating.md, Running it for real: checking segments.
eval "$(recipe operating.md 'flac -t ')" 2>flac.err || fail "flac -t: $(cat flac.err)"
first=$(ls -v *.flac | head -1)
eval "$(recipe operating.md 'metaflac --list ' 1767152400.flac "$first")" | grep -q 'ARTIST=artist' ||
  fail "metaflac recipe"

# docs/operating.md: joining, both ways give the same samples (the second
# joins the segments alone, now that joined.flac is there too).
eval "$(recipe operating.md 'sox $(ls -v *.flac) joined.flac')"
eval "$(recipe operating.md 'for f in $(ls -v *.flac)' '*.flac' '[0-9]*.flac')
$(recipe operating.md 'flac -s --force-raw-format ' joined.flac joined2.flac)"
raw() { flac -d -s -c --force-raw-format --endian=little --sign=signed "$1"; }
cmp <(raw joined.flac) <(raw joined2.flac) || fail "the two joins differ"
[ "$(raw joined.flac | wc -c)" -eq $((154350 * 2)) ] || fail "joined length: all 3.5 s"
rm joined.flac joined2.flac

# docs/operating.md: the segment for a clock time (the time of the last
# segment's name).
last=$(ls -v *.flac | tail -1)
t=$(date -d "@${last%%[.-]*}" +%s)
[ "$(eval "$(recipe operating.md 'ls -v *.flac | awk ')")" = "$(ls -v *.flac | awk -F'[.-]' -v t="$t" '$1 == t { print; exit }')" ] ||
  fail "clock time recipe"
cd ..

# docs/operating.md, Scaling out: the archive recipe on a folder that is a
# symbolic link, as /var/lib/brenlo/NAME is under DynamicUser=;
# archive:/srv/brenlo/ is a local folder here.
mkdir -p lib/private/one archive
ln -s private/one lib/one
cp rec/*.flac lib/private/one/
touch -d '5 minutes ago' lib/private/one/*.flac
archive=$(recipe operating.md 'find -H ' /var/lib/brenlo/one "$work/lib/one" archive:/srv/brenlo/ "$work/archive/")
eval "${archive/find -H /find }"
[ -z "$(ls -A archive)" ] || fail "without -H find was expected to follow no link"
eval "$archive"
[ "$(ls "$work/archive$work/lib/one" | wc -l)" -eq 4 ] || fail "archive recipe copied: $(find archive)"
[ -z "$(ls -A lib/private/one)" ] || fail "archive recipe left the sources"

echo "recipes: all ran as written"
