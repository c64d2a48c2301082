#!/bin/sh
# Plays what the index, cut and record commands write in flv.js, in headless
# Chromium, as a viewer would (tests/player/play.mjs): flv.js must read the
# duration and the keyframe index, and a seek far past what has been loaded
# must land on the keyframe at or before the target and play on. The
# recordings, made here by ffmpeg, are those people index: without a
# duration (written with -flvflags no_duration_filesize, or into a pipe),
# cut inside a tag, without their last back-pointer, without onMetaData, with
# B-frames and MP3 audio, of one keyframe group, with every video tag flagged
# a keyframe, and as other recorders and injectors write them; then a cut of
# an indexed one, by offsets and by time, and one by time of the flagged one;
# and a stream recorded by flvkeys-record, as it stands when the stream ends
# and after the recorder was killed.
# Each is seeked three quarters in, some a quarter in too. Two files that
# must fail the seek check show that it can fail: a recording without an
# index, and an indexed one whose duration says 0.
#
#   tests/player.sh [DIR]
#
# DIR holds flvkeys-index, flvkeys-cut and flvkeys-record (by default, build/release). Needs
# ffmpeg, ffprobe, python3, node and chromium, with puppeteer-core and flv.js
# installed in FLVKEYS_PLAYER_NPM (HACKING.md, The player test, says how).
set -u
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:-$here/../build/release}
index=$dir/flvkeys-index cut=$dir/flvkeys-cut record=$dir/flvkeys-record
export FLVKEYS_PLAYER_NPM="${FLVKEYS_PLAYER_NPM:-${XDG_CACHE_HOME:-$HOME/.cache}/flvkeys-player/puppeteer-core-24.43.1-flv.js-1.6.2}"
export CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"
for tool in ffmpeg ffprobe python3 node timeout "$CHROMIUM" "$index" "$cut" "$record"; do
  command -v "$tool" >/dev/null || { echo "player: no $tool" >&2; exit 2; }
done
for package in puppeteer-core flv.js; do
  [ -f "$FLVKEYS_PLAYER_NPM/node_modules/$package/package.json" ] ||
    { echo "player: no $package in $FLVKEYS_PLAYER_NPM (HACKING.md, The player test, says how to install it)" >&2; exit 2; }
done

work=$(mktemp -d) && mkdir "$work/out" || exit 2
# The player and the browser it starts, in a process group of its own, end
# with this script, whatever ends it.
export FLVKEYS_PLAYER_PIDFILE="$work/browser.pid"
player=
stop() {
  [ -z "$player" ] || kill "$player" 2>/dev/null
  [ -s "$work/browser.pid" ] && kill -KILL -- "-$(cat "$work/browser.pid")" 2>/dev/null
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 1' HUP INT TERM
failed=0

# case NAME EXPECT FILE [SHARES]: a line of the table that play.mjs plays.
# EXPECT is plays, unseekable for a file the seek check must catch, or
# timeline for one flv.js cannot seek in whatever its index; SHARES, where
# it is seeked to, in percent of its keyframes (75, or 75,25).
case_() {
  echo "$1 $2 $3 ${4:-}" >>"$work/table"
}

# out NAME EXPECT[:SHARES] COMMAND...: runs COMMAND, which must end with
# status 0, into $work/out/NAME.flv, and adds it to the table; a command
# that fails is reported here.
out() {
  name=$1 expect=${2%%:*} shares=${2#"${2%%:*}"}
  shift 2
  if "$@" >"$work/out/$name.flv" 2>"$work/out/$name.err"; then
    case_ "$name" "$expect" "$work/out/$name.flv" "${shares#:}"
  else
    status=$?
    failed=$((failed + 1))
    printf '%-6s %s: %s ended with status %s: %s\n' FAILED "$name" "$(basename "$1")" "$status" "$(head -n 1 "$work/out/$name.err")"
  fi
}

# packets FILE: ffprobe's video packets of FILE, a line each: offset, size,
# decoding time in seconds and flags.
packets() {
  ffprobe -v quiet -select_streams v -show_entries packet=pos,size,dts_time,flags -of compact=p=0 "$1" |
    awk -F '|' '{ for (i = 1; i <= NF; i++) { split($i, f, "="); v[f[1]] = f[2] }
                  print v["pos"], v["size"], v["dts_time"], v["flags"] }'
}

# keyframe FILE SECONDS: the offset of FILE's first video keyframe at or after
# SECONDS.
keyframe() {
  packets "$1" | awk -v at="$2" '$4 ~ /^K/ && $3 >= at { print $1; exit }'
}

# The recordings: 40 s of 320x240 at 25 frames a second with a keyframe every
# 2 s, noise making it about 1.5 Mbit/s so that the server's 512 KB/s takes
# most of the run to send it; H.264 with AAC, and H.264 with B-frames with MP3.
# The rest are remuxed or cut from the first.
ffmpeg=$(printf '%s ' -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=44100 -t 40 -vf noise=alls=12:allf=t \
  -b:v 1500k -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p -b:a 64k)
# shellcheck disable=SC2086 # the words above are meant to split
if ! { ffmpeg $ffmpeg -c:v libx264 -preset ultrafast -c:a aac "$work/rec.flv" &&
  ffmpeg $ffmpeg -c:v libx264 -preset veryfast -bf 3 -c:a libmp3lame "$work/bframes.flv" &&
  ffmpeg -hide_banner -loglevel error -i "$work/rec.flv" -c copy -flvflags no_duration_filesize "$work/live.flv" &&
  ffmpeg -hide_banner -loglevel error -i "$work/rec.flv" -c copy -f flv - | cat >"$work/piped.flv" &&
  ffmpeg -hide_banner -loglevel error -i "$work/rec.flv" -c copy -flvflags no_metadata "$work/bare.flv" &&
  ffmpeg $ffmpeg -c:v libx264 -preset ultrafast -g 1000 -keyint_min 1000 -c:a aac "$work/group.flv"; }; then
  echo "player: ffmpeg could not make the recordings" >&2
  exit 2
fi
# A live recording whose recorder stopped in the middle of a video tag's
# body, the first after nine tenths that is not a keyframe's (so that every
# keyframe ffprobe finds is whole); one without its last 4 bytes, the
# back-pointer.
packets "$work/live.flv" >"$work/packets"
head -c "$(awk -v from="$(($(wc -l <"$work/packets") * 9 / 10))" \
  'NR >= from && $4 !~ /^K/ { print $1 + 11 + int($2 / 2); exit }' "$work/packets")" \
  "$work/live.flv" >"$work/crashed.flv"
head -c "$(($(wc -c <"$work/rec.flv") - 4))" "$work/rec.flv" >"$work/pointerless.flv"
# The recording with every video tag flagged a keyframe, as some recorders
# write them, its IDRs every 2 s: the index must list the IDRs alone, which
# ffprobe's parser flags, so that a seek lands on one.
python3 "$here/index_oracle.py" make flagged "$work/rec.flv" "$work/flagged.flv"

# What other recorders and injectors write (tests/index_oracle.py makes
# them): a media server's onMetaData tags, two before the first audio or
# video tag and one every 100 tags among them; an onMetaData that ends
# right after its keyframes object's last filepositions number; a null,
# objects 20 deep and a string of 2,000 bytes before duration; and the
# frames 5,000 s after the configuration tags.
make() {
  python3 "$here/index_oracle.py" make "$1" "$2" "$3"
}
if ! { make midmeta "$work/rec.flv" "$work/mid.flv" && make premeta "$work/mid.flv" "$work/server.flv" &&
  make cutkeys "$work/rec.flv" "$work/cutkeys.flv" && make stops "$work/rec.flv" "$work/stops.flv" &&
  make late "$work/rec.flv" "$work/late.flv"; }; then
  echo "player: the recordings could not be made" >&2
  exit 2
fi

#   NAME               EXPECT  COMMAND
out recording          plays   "$index" "$work/rec.flv"
out no-duration        plays   "$index" "$work/live.flv"
out piped              plays   "$index" "$work/piped.flv"
out cut-inside-a-tag   plays   "$index" "$work/crashed.flv"
out no-back-pointer    plays   "$index" "$work/pointerless.flv"
out no-onmetadata      plays   "$index" "$work/bare.flv"
out b-frames-mp3       plays   "$index" "$work/bframes.flv"
out flagged            plays:75,25 "$index" "$work/flagged.flv"
# Those that show what other writers do, a quarter in too.
out one-keyframe-group plays:75,25 "$index" "$work/group.flv"
out media-server       plays:75,25 "$index" "$work/server.flv"
out keyframes-cut      plays:75,25 "$index" "$work/cutkeys.flv"
out stops-before-duration plays:75,25 "$index" "$work/stops.flv"
# flv.js seeks on a timeline that starts at the first frame with the index's
# times as they stand: in a recording whose frames start at 5,000 s it
# cannot seek, whatever the index, but it must read its duration.
out late-frames        timeline "$index" "$work/late.flv"
# A clip from the keyframe at 10 s of the indexed recording; the commands
# end it at the one at 34 s and start it at 0, as flv.js seeks in a file
# whose timestamps start at 0.
from=$(keyframe "$work/out/recording.flv" 10) to=$(keyframe "$work/out/recording.flv" 34)
out cut              plays   "$cut" --zero "$work/out/recording.flv" "$from" "$to"
# The same clip cut by time, and one cut by time from the flagged recording,
# which starts and ends at IDRs.
out cut-by-time      plays   "$cut" --zero "$work/out/recording.flv" 10.5s 0:33.5
out flagged-cut      plays   "$cut" --zero "$work/flagged.flv" 0:09 31s
# A live stream recorded by flvkeys-record, played as it stands the moment
# the stream ends: the recording sent through a pipe at 20 times its rate.
if ffmpeg -hide_banner -loglevel error -readrate 20 -i "$work/rec.flv" -c copy -f flv - |
  "$record" "$work/out/recorded.flv" >/dev/null 2>"$work/out/recorded.err"; then
  case_ recorded plays "$work/out/recorded.flv"
else
  failed=$((failed + 1))
  echo "FAILED recorded: flvkeys-record failed: $(head -n 1 "$work/out/recorded.err")"
fi
# The same killed (SIGKILL, by the fault shim, FLVKEYS_FAULT_SHIM or the
# release build's) right after the fill at 34 s of the stream's time, fills
# coming every 2 s: the 36th fdatasync, the fill's second.
shim=${FLVKEYS_FAULT_SHIM:-$here/../build/release/tests/fault_shim.so}
if [ -f "$shim" ]; then
  ffmpeg -hide_banner -loglevel error -readrate 20 -i "$work/rec.flv" -c copy -f flv - |
    FLVKEYS_FAULT_KILL_AFTER_SYNC=36 LD_PRELOAD=$shim "$record" --every 2 "$work/out/killed.flv" >/dev/null
  case_ recorded-killed plays "$work/out/killed.flv"
else
  echo "player: no fault shim at $shim: the killed recording left out"
fi
# The controls: the recording as ffmpeg wrote it, without an index, and
# indexed but with its duration set to 0.
case_ no-index unseekable "$work/rec.flv"
[ -s "$work/out/recording.flv" ] && python3 - "$work/out/recording.flv" "$work/zero.flv" <<'END'
import sys
flv = bytearray(open(sys.argv[1], 'rb').read())
# The AMF0 property "duration": its name's length, the name, the number marker.
at = flv.index(b'\x00\x08duration\x00') + 11
flv[at:at + 8] = bytes(8)
open(sys.argv[2], 'wb').write(flv)
END
case_ duration-zero unseekable "$work/zero.flv"

# In the background, so that a signal to this script is taken at once
# (while a command runs in the foreground, sh takes it only after).
timeout -k 5 320 node "$here/player/play.mjs" "$work/table" &
player=$!
wait "$player" || failed=$((failed + 1))
player=
[ "$failed" -eq 0 ] || { echo "player: FAILED"; exit 1; }
echo "player: every case as expected"
