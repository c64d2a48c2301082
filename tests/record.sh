#!/bin/sh
# Runs the installed flvkeys-record on the samples, on files made from them
# and on a live encode, and checks what it wrote with readers that owe it
# nothing:
# - standard output must be the input, byte for byte, as tee writes it;
# - ffprobe (Debian's FFmpeg) must read FILE to its end without a message,
#   and flvkeys must walk it to its end with status 0;
# - tests/index_oracle.py, written from FLV's and AMF0's description: FILE
#   is the input but for its first tag where that is onMetaData, replaced by
#   one padded to its room with the index and the figures that describe
#   FILE; after a crash, a full disk or a signal, FILE up to the filesize
#   its onMetaData gives is such a recording of as much of the input;
# - a seek by ffprobe to each keyframe the index holds lands on it.
# The crashes, the full disk and the signals are the fault shim's
# (tests/fault_shim.c): SIGKILL after a chosen fdatasync, ENOSPC past a
# chosen byte of FILE, a signal at a chosen byte of the input. Every
# command runs under a timeout, every file written under a size cap, and the
# scratch folder goes on any exit.
#
#   tests/record.sh [BINDIR [SHIM]]
#
# BINDIR holds flvkeys and flvkeys-record (default build/release); SHIM is
# the fault shim built for them (default build/release/tests/fault_shim.so).
# Needs ffmpeg, ffprobe and python3.
set -u
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release}
record=$bin/flvkeys-record
shim=${2:-$here/../build/release/tests/fault_shim.so}
data=$here/data
oracle=$here/index_oracle.py
for tool in ffmpeg ffprobe python3 timeout; do
  command -v "$tool" >/dev/null || { echo "record: no $tool on PATH" >&2; exit 2; }
done
[ -x "$record" ] || { echo "record: no $record" >&2; exit 2; }
[ -f "$shim" ] || { echo "record: no fault shim at $shim" >&2; exit 2; }
ulimit -f 524288
limit="timeout -k 5 60"

work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
trap 'exit 2' HUP INT TERM
checked=0 failed=0

fail() {
  failed=$((failed + 1))
  echo "FAILED: $1: $2"
}

# readable NAME REC: ffprobe reads REC to its end without a message, and
# flvkeys walks it with status 0 and nothing on standard error.
readable() {
  checked=$((checked + 1))
  if ! $limit ffprobe -v warning -show_entries format=duration -of csv=p=0 "$2" >/dev/null 2>"$work/said" ||
    [ -s "$work/said" ]; then
    fail "$1" "ffprobe said: $(head -c 300 "$work/said")"
  fi
  checked=$((checked + 1))
  if ! $limit "$bin/flvkeys" <"$2" >/dev/null 2>"$work/said" || [ -s "$work/said" ]; then
    fail "$1" "flvkeys said: $(head -c 300 "$work/said")"
  fi
}

# oracle NAME MODE IN REC: the oracle's check of REC against IN.
oracle() {
  checked=$((checked + 1))
  python3 "$oracle" "$2" "$3" "$4" >"$work/said" 2>&1 || fail "$1" "$(head -n 5 "$work/said")"
}

# seeks NAME REC: ffprobe, seeking to each keyframe time the index holds
# (past its first entry), finds that keyframe's packet first.
seeks() {
  checked=$((checked + 1))
  python3 -c "
import sys; sys.path.insert(0, '$here')
import index_oracle as o
data = open(sys.argv[1], 'rb').read()
t = o.whole_tags(data)[0]
meta = dict((p[0], p[1]) for p in o.value(t[2], len(o.NAME))[0][1])
kf = dict((p[0], p[1]) for p in meta['keyframes'][1])
# The first entry is the one flv.js passes over, the video configuration.
for pos, time in list(zip(o.numbers(kf['filepositions'], ''), o.numbers(kf['times'], '')))[1:]:
    print(int(pos), '%.3f' % time)
" "$2" >"$work/times" 2>"$work/said" || { fail "$1" "no index: $(head -c 200 "$work/said")"; return; }
  while read -r pos time; do
    got=$($limit ffprobe -v error -read_intervals "$time%+#1" -select_streams v \
      -show_entries packet=pos,flags -of csv=p=0 "$2" 2>/dev/null | head -n 1)
    case $got in
      "$pos,K"*) ;;
      *) fail "$1" "a seek to $time s found '$got', not the keyframe at $pos"; return ;;
    esac
  done <"$work/times"
}

# described NAME REC: REC up to the filesize its onMetaData gives, into
# $work/described.flv, readable; flvkeys walks all of REC.
described() {
  python3 -c "
import sys; sys.path.insert(0, '$here')
import index_oracle as o
data = open(sys.argv[1], 'rb').read()
t = o.whole_tags(data)[0]
meta = dict((p[0], p[1]) for p in o.value(t[2], len(o.NAME))[0][1])
open(sys.argv[2], 'wb').write(data[:int(meta['filesize'][1])])
" "$2" "$work/described.flv"
  readable "$1" "$work/described.flv"
  checked=$((checked + 1))
  { $limit "$bin/flvkeys" <"$2" >/dev/null 2>"$work/said" && [ ! -s "$work/said" ]; } ||
    fail "$1" "flvkeys said: $(head -c 300 "$work/said")"
}

# recorded NAME IN [ARG...]: IN through a pipe into flvkeys-record REC:
# status 0, standard output IN itself, nothing on standard error; REC
# readable and as the oracle wants it.
recorded() {
  name=$1 in=$2
  shift 2
  $limit "$record" "$@" "$work/rec.flv" <"$in" >"$work/out" 2>"$work/err"
  got=$?
  checked=$((checked + 1))
  if [ "$got" -ne 0 ] || [ -s "$work/err" ] || ! cmp -s "$in" "$work/out"; then
    fail "$name" "status $got, standard output $(cmp "$in" "$work/out" 2>&1 | head -c 100), standard error: $(head -c 300 "$work/err")"
  fi
  [ -n "${unreadable:-}" ] || readable "$name" "$work/rec.flv"
  oracle "$name" recorded "$in" "$work/rec.flv"
}

# The samples in the original layout, whole, without onMetaData, with two,
# with one that is an object, and through a pipe that another command reads.
for f in h264_aac h263_mp3 h264_late; do
  recorded "$f" "$data/$f.flv"
  seeks "$f seeks" "$work/rec.flv"
  for kind in bare twice object; do
    python3 "$oracle" make "$kind" "$data/$f.flv" "$work/$kind.flv"
    recorded "$f $kind" "$work/$kind.flv"
  done
done
checked=$((checked + 1))
$limit "$record" <"$data/h264_aac.flv" "$work/rec.flv" | "$bin/flvkeys" >"$work/out" 2>&1
"$bin/flvkeys" <"$data/h264_aac.flv" >"$work/want"
cmp -s "$work/want" "$work/out" || fail "a pipe on" "flvkeys after it gave $(head -c 100 "$work/out")"

# Tags over flvkeys's limit are copied as any other.
sh "$data/oversized.sh" >"$work/oversized.flv"
# (which flvkeys and ffprobe do not read: the oracle alone).
unreadable=1 recorded "tags over the limit" "$work/oversized.flv"

# Cut short inside the header, inside onMetaData, inside a tag header and
# a body, and without the last back-pointer: the tail kept as it stands,
# the index of whole tags.
size=$(stat -c %s "$data/h264_aac.flv")
for n in 13 20 300 10264 10270 20000 $((size - 2)); do
  head -c "$n" "$data/h264_aac.flv" >"$work/cut.flv"
  $limit "$record" "$work/rec.flv" <"$work/cut.flv" >"$work/out" 2>"$work/err"
  got=$?
  checked=$((checked + 1))
  { [ "$got" -eq 0 ] && [ ! -s "$work/err" ] && cmp -s "$work/cut.flv" "$work/out"; } ||
    fail "cut at $n" "status $got, standard error: $(head -c 300 "$work/err")"
  if [ "$n" -gt 300 ]; then oracle "cut at $n" recorded "$work/cut.flv" "$work/rec.flv"; fi
done

# More keyframes than the room: thinned evenly, said once.
ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 40 -g 25 -c:v libx264 -f flv -y "$work/many.flv"
$limit "$record" --room 10 --every 1 "$work/rec.flv" <"$work/many.flv" >/dev/null 2>"$work/err"
checked=$((checked + 1))
printf 'flvkeys-record: %s: more keyframes than the room for 10: the index thinned to its room\n' \
  "$work/rec.flv" | cmp -s - "$work/err" || fail "room" "standard error: $(cat "$work/err")"
readable "room" "$work/rec.flv"
oracle "room" recorded "$work/many.flv" "$work/rec.flv"
seeks "room seeks" "$work/rec.flv"

# Through a pipe to /dev/null, where the bytes past the first piece are
# spliced from the pipe into FILE directly.
checked=$((checked + 1))
# shellcheck disable=SC2002 # the pipe is the point
cat "$work/many.flv" | $limit "$record" "$work/rec.flv" >/dev/null 2>"$work/err" ||
  fail "a pipe to /dev/null" "$(cat "$work/err")"
readable "a pipe to /dev/null" "$work/rec.flv"
oracle "a pipe to /dev/null" recorded "$work/many.flv" "$work/rec.flv"

# Killed (SIGKILL) after each fdatasync of the fills, every second of the
# stream's time: FILE up to what the last fill describes is a recording,
# readable to its end, seekable to the keyframes of the last fill.
for k in 6 7 20 21 40 41; do
  FLVKEYS_FAULT_KILL_AFTER_SYNC=$k LD_PRELOAD=$shim $limit "$record" --every 1 "$work/rec.flv" \
    <"$work/many.flv" >/dev/null 2>"$work/err"
  got=$?
  checked=$((checked + 1))
  [ "$got" -eq 137 ] || fail "killed after sync $k" "status $got"
  described "killed after sync $k" "$work/rec.flv"
  oracle "killed after sync $k" filled "$work/many.flv" "$work/rec.flv"
  seeks "killed after sync $k seeks" "$work/described.flv"
done

# A signal, through a pipe: filled, FILE ending with its whole tags, then
# ended by it (FILE's head is about 262 KB, the input's 150,000th byte
# stands at about 412 KB in FILE, and the walk goes ahead of the bytes
# taken by what the pipe holds at most).
for sig in 1 2 15; do
  # shellcheck disable=SC2002 # through a pipe, where each take is a call
  cat "$work/many.flv" | FLVKEYS_FAULT_SIGNAL_AT=150000 FLVKEYS_FAULT_SIGNAL=$sig LD_PRELOAD=$shim \
    $limit "$record" "$work/rec.flv" >"$work/out" 2>"$work/err"
  got=$?
  checked=$((checked + 1))
  [ "$got" -eq $((128 + sig)) ] || fail "signal $sig" "status $got"
  readable "signal $sig" "$work/rec.flv"
  oracle "signal $sig" filled "$work/many.flv" "$work/rec.flv"
  checked=$((checked + 1))
  python3 "$oracle" tags "$work/rec.flv" >/dev/null 2>"$work/said" || fail "signal $sig" "$(cat "$work/said")"
  checked=$((checked + 1))
  size=$(stat -c %s "$work/rec.flv")
  { [ "$size" -gt 400000 ] && [ "$size" -lt 480000 ]; } || fail "signal $sig" "FILE holds $size bytes"
done

# A full disk past the head: its message, status 1, FILE its whole tags,
# described; from a file, and through a pipe to /dev/null, where the bytes
# are spliced from the pipe into FILE directly.
for at in 300000 450000; do
  if [ "$at" -eq 300000 ]; then
    FLVKEYS_FAULT_NOSPACE_AT=$at LD_PRELOAD=$shim $limit "$record" "$work/rec.flv" \
      <"$work/many.flv" >/dev/null 2>"$work/err"
  else
    # shellcheck disable=SC2002 # the pipe is the point
    cat "$work/many.flv" | FLVKEYS_FAULT_NOSPACE_AT=$at LD_PRELOAD=$shim $limit "$record" \
      "$work/rec.flv" >/dev/null 2>"$work/err"
  fi
  got=$?
  checked=$((checked + 1))
  { printf 'flvkeys-record: %s: No space left on device\n' "$work/rec.flv" | cmp -s - "$work/err" &&
    [ "$got" -eq 1 ]; } || fail "full disk at $at" "status $got, $(cat "$work/err")"
  readable "full disk at $at" "$work/rec.flv"
  oracle "full disk at $at" filled "$work/many.flv" "$work/rec.flv"
done

# Not FLV: flvkeys's message and status; a wrong call.
printf 'FLX\001' >"$work/bad.flv"
$limit "$record" "$work/rec.flv" <"$work/bad.flv" >/dev/null 2>"$work/err"
got=$?
checked=$((checked + 1))
{ echo "Fatal: FLV file not starting with FLV 'FLX'" | cmp -s - "$work/err" && [ "$got" -eq 255 ]; } ||
  fail "not FLV" "status $got, $(cat "$work/err")"
for call in "" "--room" "--room 1 x" "--every x x" "a b"; do
  # shellcheck disable=SC2086
  $limit "$record" $call </dev/null >/dev/null 2>"$work/err"
  got=$?
  checked=$((checked + 1))
  { [ "$got" -eq 2 ] && head -n 1 "$work/err" | grep -q '^usage: flvkeys-record'; } ||
    fail "call '$call'" "status $got"
done

# A live encode, two seconds at its own rate, through a pipe on into
# flvkeys-times: what that prints is what it prints of FILE.
ffmpeg -v error -re -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 2 -g 25 \
  -c:v libx264 -c:a aac -f flv - 2>"$work/said" |
  $limit "$record" "$work/live.flv" | tee "$work/stream.flv" | "$bin/flvkeys-times" >"$work/out"
"$bin/flvkeys-times" <"$work/stream.flv" >"$work/want"
checked=$((checked + 1))
{ cmp -s "$work/want" "$work/out" && [ -s "$work/out" ]; } || fail "live" "flvkeys-times differs"
readable "live" "$work/live.flv"
oracle "live" recorded "$work/stream.flv" "$work/live.flv"
seeks "live seeks" "$work/live.flv"

echo "record: $((checked - failed)) of $checked checks passed"
[ "$failed" -eq 0 ]
