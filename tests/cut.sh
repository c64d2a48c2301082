#!/usr/bin/env bash
# Runs flvkeys-cut on the samples and on files made from them, and checks
# what it wrote with readers that owe it nothing:
# - tests/cut_oracle.py, written from FLV's and AMF0's description: OUT is
#   FILE's header, its script and configuration tags before FROM, then its
#   tags from FROM up to TO, byte for byte but the timestamps --zero
#   rebases, and its onMetaData describes OUT;
# - flvkeys and flvkeys-times (or the times example where that is not
#   built) on the cut at each sample's second frame, against what
#   make-fixtures.sh found in it with independent tools (tests/data/examples,
#   NAME-cut.keys and NAME-cut.times, whose offsets past onMetaData move by
#   as much as the cut's onMetaData grew);
# - the decoders: the cut's video frames are the source's from the keyframe
#   on, picture for picture (ffmpeg's framemd5 for the original layout,
#   node-av's decoders through tests/data/enhanced.mjs for the enhanced one
#   and CodecID 12, which Debian's ffmpeg cannot read).
# Then FROM and TO as times, against the offsets that ffprobe's keyframes
# give, and bad files and faults: a message, a status of 1 (2 for a wrong call
# and for an output that cannot be written to), nothing on standard output.
#
#   tests/cut.sh [BIN-DIR]
#
# BIN-DIR holds flvkeys-cut and flvkeys (PATH is searched otherwise). Needs
# ffmpeg, python3, script and node, with node-av installed in NODE_AV_DIR
# (by default where tests/data/make-fixtures.sh installs it).
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 0 ] || PATH=$1:$PATH
data=$here/data
want=$data/examples
export NODE_AV_DIR="${NODE_AV_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/flvkeys-fixtures/node-av-6.1.1}"
for tool in flvkeys flvkeys-cut flvkeys-times ffmpeg python3 node script; do
  command -v "$tool" >/dev/null || { echo "cut: no $tool on PATH" >&2; exit 2; }
done
[ -f "$NODE_AV_DIR/node_modules/node-av/package.json" ] ||
  { echo "cut: no node-av in $NODE_AV_DIR (HACKING.md, Fixtures, says how to install it)" >&2; exit 2; }
times=$(command -v flvkeys-times)

work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
# No file written here grows past 256 MiB, whatever a fault makes a run do.
ulimit -f $((256 << 10))
checked=0 failed=0

# oracle ARGS...: tests/cut_oracle.py; py ARGS...: the python after it, on
# standard input; each for 60 s at most.
oracle() { timeout 60 python3 "$here/cut_oracle.py" "$@"; }
py() { timeout 60 python3 - "$@"; }

# fail NAME WHAT: counts a failed check.
fail() {
  failed=$((failed + 1))
  echo "FAILED: $1: $2"
}

# run NAME STATUS ERR COMMAND...: runs COMMAND for 60 s at most, which must
# end with STATUS and write the text ERR (a newline added unless it is
# empty) to standard error, and nothing to standard output unless STATUS is
# 0. What it printed stays in $work/out.
run() {
  run_name=$1 run_status=$2
  if [ -n "$3" ]; then printf '%s\n' "$3" >"$work/want-err"; else : >"$work/want-err"; fi
  shift 3
  timeout 60 "$@" >"$work/out" 2>"$work/err"
  run_got=$?
  checked=$((checked + 1))
  if [ "$run_got" -ne "$run_status" ] || ! cmp -s "$work/want-err" "$work/err" ||
    { [ "$run_status" -ne 0 ] && [ -s "$work/out" ]; }; then
    fail "$run_name" "status $run_got ($run_status expected), $(wc -c <"$work/out") bytes out, standard error:"
    diff "$work/want-err" "$work/err" | head -n 10
  fi
}

# same NAME WANT GOT: the files WANT and GOT must be the same.
same() {
  checked=$((checked + 1))
  cmp -s "$2" "$3" || { fail "$1" "differs:"; diff "$2" "$3" | head -n 6; }
}

# pictures NAME FLV: the MD5 of each video frame that FLV (NAME or a cut
# of it) decodes to, one a line; what the decoder said into $work/said. A
# keyframe index of one entry is one that FFmpeg's reader passes over with
# a warning: that warning alone is no fault of the cut.
pictures() {
  case $1 in
    h264_aac | h263_mp3 | h264_late)
      timeout 60 ffmpeg -nostdin -v error -i "$2" -map 0:v -f framemd5 - 2>"$work/said" |
        awk -F ', *' '!/^#/ { print $6 }' ;;
    *) timeout 60 node "$data/enhanced.mjs" framemd5 "$2" 2>"$work/said" ;;
  esac
  if [ "$(oracle keyframes "$2" | wc -l)" -eq 1 ]; then
    grep -v '^\[flv @ 0x[0-9a-f]*\] Invalid keyframes object, skipping\.$' "$work/said" >"$work/said-more"
    mv "$work/said-more" "$work/said"
  fi
}

# Each sample cut at each keyframe that holds a frame, up to its end and up
# to the next such keyframe, with and without --zero.
samples="h264_aac h263_mp3 h264_late codecid12 hevc_aac av1 vp9_mp3"
for name in $samples; do
  flv=$data/$name.flv
  pictures "$name" "$flv" >"$work/source.md5"
  cut -d ' ' -f 1 "$want/$name.times" >"$work/starts"
  echo >>"$work/starts"
  tail -n +2 "$work/starts" | paste -d ' ' "$work/starts" - | sed '$d' |
    while read -r at to; do
      for zero in '' --zero; do
        for end in '' ${to:+"$to"}; do
          what="cut $zero $name $at $end"
          # shellcheck disable=SC2086 # the empty words go
          run "$what" 0 '' flvkeys-cut $zero "$flv" "$at" $end
          mv "$work/out" "$work/cut.flv"
          checked=$((checked + 1))
          # shellcheck disable=SC2086
          oracle check "$flv" "$work/cut.flv" "$at" $end $zero >"$work/said" ||
            fail "$what" "not FILE's cut: $(head -n 3 "$work/said")"
          # The frames of the source from the keyframe on, as many as the
          # tags from FROM (up to TO) hold.
          # shellcheck disable=SC2086
          frames=$(oracle frames "$flv" "$at" $end)
          before=$(oracle frames "$flv" 0 "$at")
          sed -n "$((before + 1)),$((before + frames))p" "$work/source.md5" >"$work/want.md5"
          pictures "$name" "$work/cut.flv" >"$work/cut.md5"
          checked=$((checked + 1))
          if [ -s "$work/said" ]; then
            fail "$what decodes" "the decoder said: $(head -n 3 "$work/said")"
          elif [ "$frames" -eq 0 ] || ! cmp -s "$work/want.md5" "$work/cut.md5"; then
            fail "$what decodes" "$(wc -l <"$work/cut.md5") frames, not the source's $frames from frame $((before + 1))"
          fi
        done
      done
      echo "$checked $failed" >"$work/counts"
    done
  read -r checked failed <"$work/counts"

  # At the second frame: the fixtures' offsets, past onMetaData (at 13)
  # moved by as much as the cut grew.
  at=$(sed -n '2s/ .*//p' "$want/$name.times")
  run "cut $name $at" 0 '' flvkeys-cut "$flv" "$at"
  mv "$work/out" "$work/cut.flv"
  moved=$(($(wc -c <"$work/cut.flv") - $(wc -c <"$flv") + at - $(sed -n '1s/ .*//p' "$want/$name-cut.times")))
  awk -v d="$moved" '{ $1 += $1 > 13 ? d : 0; print }' "$want/$name-cut.keys" >"$work/want.keys"
  awk -v d="$moved" '{ $1 += $1 > 13 ? d : 0; print }' "$want/$name-cut.times" >"$work/want.times"
  # shellcheck disable=SC2016 # the inner shell expands its own argument
  run "flvkeys on cut $name" 0 '' sh -c 'flvkeys <"$1"' sh "$work/cut.flv"
  same "flvkeys on cut $name" "$work/want.keys" "$work/out"
  run "times on cut $name" 0 '' "$times" "$work/cut.flv"
  same "times on cut $name" "$work/want.times" "$work/out"
done

flv=$data/h264_aac.flv
size=$(wc -c <"$flv")
# Tags over flvkeys's limit spliced in before FROM (tests/data/oversized.sh)
# are walked over, and not kept: the cut at the third frame is the sample's.
timeout 60 "$data/oversized.sh" >"$work/oversized.flv"
run "cut $flv 20538" 0 '' flvkeys-cut "$flv" 20538
mv "$work/out" "$work/cut.flv"
run "cut oversized 590568" 0 '' flvkeys-cut "$work/oversized.flv" 590568
same "cut oversized 590568" "$work/cut.flv" "$work/out"
# A file without onMetaData gets one right after its header; a second right
# after the first, before the first audio or video tag, is merged into it
# (its properties the first lacks added, the tag left out), as two more are
# (premeta), while one among the frames (midmeta) is kept as it stands. The
# figures count frames alone (late: the frames 5,000 s after the
# configuration tags); an onMetaData cut short inside its keyframes object
# (cutkeys) is read, the property named and left out; datasize, videosize
# and audiosize (flvmeta -U's) describe the cut as flvmeta --check counts
# them.
py "$flv" "$work/bare.flv" "$work/twice.flv" <<'END'
import sys
src = open(sys.argv[1], "rb").read()
meta = 13 + 15 + int.from_bytes(src[14:17], "big")
open(sys.argv[2], "wb").write(src[:13] + src[meta:])
open(sys.argv[3], "wb").write(src[:meta] + src[13:meta] + src[meta:])
END
for made in premeta midmeta late cutkeys; do
  timeout 60 python3 "$here/index_oracle.py" make "$made" "$flv" "$work/$made.flv"
done
timeout 60 flvmeta -U -s "$flv" "$work/sized.flv"
# The bare file's first keyframe is its first tag, right after the header.
for made in bare twice premeta midmeta late cutkeys sized; do
  said=
  [ "$made" != cutkeys ] ||
    said="flvkeys-cut: $work/$made.flv: the onMetaData at 13 is cut short in its property keyframes, which is left out"
  for line in 1 2 3; do
    at=$(timeout 60 flvkeys <"$work/$made.flv" | sed -n ${line}p)
    run "cut $made $at" 0 "$said" flvkeys-cut "$work/$made.flv" "$at"
    checked=$((checked + 1))
    oracle check "$work/$made.flv" "$work/out" "$at" >"$work/said" ||
      fail "cut $made $at" "not FILE's cut: $(head -n 3 "$work/said")"
    [ "$made" = sized ] || continue
    checked=$((checked + 1))
    ! timeout 60 flvmeta --check "$work/out" | grep 'size should be' || fail "flvmeta --check on cut $made $at" "sizes"
  done
done

# 30,000 keyframes, each a tag of one byte 40 ms after the one before: the
# index thinned evenly in time, so that OUT's onMetaData stays within
# flvkeys's limit and flvkeys reads all of OUT.
py "$work/many.flv" <<'END'
import sys
tags = b"".join(b"\x09\x00\x00\x01" + (40 * k & 0xFFFFFF).to_bytes(3, "big") + bytes([40 * k >> 24])
                + bytes(3) + b"\x12" + (12).to_bytes(4, "big") for k in range(30000))
open(sys.argv[1], "wb").write(b"FLV\x01\x01" + (9).to_bytes(4, "big") + bytes(4) + tags)
END
for zero in '' --zero; do
  # shellcheck disable=SC2086
  run "cut $zero many.flv 29" 0 "flvkeys-cut: $work/many.flv: 14550 of the cut's 29999 keyframes in the index, so that onMetaData stays within 262144 bytes" \
    flvkeys-cut $zero "$work/many.flv" 29
  mv "$work/out" "$work/cut.flv"
  checked=$((checked + 1))
  # shellcheck disable=SC2086
  oracle check "$work/many.flv" "$work/cut.flv" 29 $zero >"$work/said" ||
    fail "cut $zero many.flv 29" "not FILE's cut: $(head -n 3 "$work/said")"
  # shellcheck disable=SC2016 # the inner shell expands its own argument
  run "flvkeys on cut $zero many.flv" 0 '' sh -c 'flvkeys <"$1" | wc -l' sh "$work/cut.flv"
  same "flvkeys on cut $zero many.flv" <(echo 29999) "$work/out"
done

# Bodies larger than what a run holds, and an audio tag after FROM with a
# time before its keyframe's (--zero makes it 0): tags at 13, 2097180,
# 2097295, 5243038, 5243153 and 5243218, the keyframes at 13 and 5243153.
# With --zero the bytes pass through a piece of 128 KiB: in edges.flv the
# header at 131080 is cut by the piece's end, and the next one, at 393220,
# lies just too far for the piece that begins at 131080 to hold it; the
# times' high bytes change too.
py "$work/big.flv" "$work/edges.flv" <<'END'
import sys
def tag(kind, time, first, size):
    return (bytes([kind]) + size.to_bytes(3, "big") + (time & 0xFFFFFF).to_bytes(3, "big")
            + bytes([time >> 24]) + bytes(3) + bytes([first]) + bytes(size - 1)
            + (11 + size).to_bytes(4, "big"))
header = b"FLV\x01\x05" + (9).to_bytes(4, "big") + bytes(4)
open(sys.argv[1], "wb").write(
    header + tag(9, 1000, 0x12, 2 << 20) + tag(8, 990, 0x2F, 100) + tag(9, 1040, 0x22, 3 << 20)
    + tag(8, 1030, 0x2F, 100) + tag(9, 1080, 0x12, 50) + tag(9, 1120, 0x22, 3 << 19))
open(sys.argv[2], "wb").write(
    header + tag(9, 70000, 0x12, 131052) + tag(8, 69990, 0x2F, 262125) + tag(9, 70040, 0x22, 100)
    + tag(9, 70080, 0x12, 50))
END
for zero in '' --zero; do
  for end in '' 393335; do
    # shellcheck disable=SC2086 # the empty words go
    run "cut $zero edges.flv 13 $end" 0 '' flvkeys-cut $zero "$work/edges.flv" 13 $end
    checked=$((checked + 1))
    # shellcheck disable=SC2086
    oracle check $zero "$work/edges.flv" "$work/out" 13 $end >"$work/said" ||
      fail "cut $zero edges.flv 13 $end" "not FILE's cut: $(head -n 3 "$work/said")"
  done
done
for call in '13' '13 5243153' '5243153' '--zero 13' '--zero 13 5243153' '--zero 5243153'; do
  # shellcheck disable=SC2086 # the words of the call
  run "cut big.flv $call" 0 '' flvkeys-cut "$work/big.flv" $call
  checked=$((checked + 1))
  # shellcheck disable=SC2086
  oracle check "$work/big.flv" "$work/out" $call >"$work/said" ||
    fail "cut big.flv $call" "not FILE's cut: $(head -n 3 "$work/said")"
done

# What is kept before FROM: in kept.flv, onMetaData at 15000 and another
# script tag at 12000, empty audio and video tags, an AAC configuration and
# a body of its first byte alone (after a tag whose second byte is 0), an
# H.264 configuration flagged inter frame, an enhanced Multitrack audio
# SequenceStart, its CodedFrames and a track of PacketType 5 (which only
# video's MPEG2TSSequenceStart has), then the keyframe at 10000 (--zero
# rebases each script tag's own time, onMetaData's too). Then the most
# configuration tags kept, 65,536, and one more; a last header cut short by
# the file's end just before its TimestampExtended and just after it; a file
# without its last back-pointer alone, whose last tag is timed.
py "$work/kept.flv" "$work/limit.flv" "$work/over.flv" "$work/end7.flv" "$work/end8.flv" "$work/bare-end.flv" <<'END'
import sys
def tag(kind, time, body):
    return (bytes([kind]) + len(body).to_bytes(3, "big") + (time & 0xFFFFFF).to_bytes(3, "big")
            + bytes([time >> 24]) + bytes(3) + body + (11 + len(body)).to_bytes(4, "big"))
def amf(name):
    return b"\x02" + len(name).to_bytes(2, "big") + name
header = b"FLV\x01\x05" + (9).to_bytes(4, "big") + bytes(4)
meta = tag(18, 15000, amf(b"onMetaData") + b"\x08\x00\x00\x00\x01" + amf(b"fps")[1:] + b"\x00" + bytes(8) + b"\x00\x00\x09")
key = tag(9, 10000, b"\x17\x01" + bytes(10)) + tag(8, 10010, b"\xaf\x01xyz") + tag(9, 10040, b"\x27\x01" + bytes(4))
open(sys.argv[1], "wb").write(
    header + meta + tag(18, 12000, amf(b"onCuePoint") + b"\x05") + tag(8, 100, b"") + tag(9, 100, b"")
    + tag(8, 200, b"\xaf\x00\x12\x10") + tag(8, 300, b"\xaf") + tag(9, 400, b"\x27\x00\x01\x64")
    + tag(8, 500, b"\x95\x00Opus\x01") + tag(8, 600, b"\x95\x01Opus\x01") + tag(8, 650, b"\x95\x05Opus\x01")
    + key)
config = tag(8, 0, b"\xaf\x00")
open(sys.argv[2], "wb").write(header + config * 65536 + key)
open(sys.argv[3], "wb").write(header + config * 65537 + key)
for n, path in ((7, sys.argv[4]), (8, sys.argv[5])):
    open(path, "wb").write(header + key + tag(8, 0x01000040, b"\xaf\x01")[:n])
open(sys.argv[6], "wb").write(header + key[:-4])
END
for zero in '' --zero; do
  for made in kept:242 end7:13 end8:13 bare-end:13; do
    # shellcheck disable=SC2086 # the empty words go
    run "cut $zero ${made%:*}.flv ${made#*:}" 0 '' flvkeys-cut $zero "$work/${made%:*}.flv" "${made#*:}"
    checked=$((checked + 1))
    # shellcheck disable=SC2086
    oracle check $zero "$work/${made%:*}.flv" "$work/out" "${made#*:}" >"$work/said" ||
      fail "cut $zero ${made%:*}.flv ${made#*:}" "not FILE's cut: $(head -n 3 "$work/said")"
  done
done
at=$((13 + 17 * 65536))
run "cut limit.flv $at" 0 '' flvkeys-cut "$work/limit.flv" "$at"
checked=$((checked + 1))
oracle check "$work/limit.flv" "$work/out" "$at" >"$work/said" ||
  fail "cut limit.flv $at" "not FILE's cut: $(head -n 3 "$work/said")"
run "cut over.flv $((at + 17))" 1 "flvkeys-cut: $work/over.flv: more than 65536 script and configuration tags before $((at + 17))" \
  flvkeys-cut "$work/over.flv" $((at + 17))

# Cut short: at every byte of the first 40, then on each side of the
# keyframe at 407: a cut needs its keyframe tag's first body byte, and
# copies what follows as it stands.
for n in $(seq 0 40) $(seq 405 420); do
  head -c "$n" "$flv" >"$work/short.flv"
  if [ "$n" -lt 9 ]; then
    run "cut short at $n" 1 "flvkeys-cut: $work/short.flv: not an FLV file of version 1" \
      flvkeys-cut "$work/short.flv" 407
  elif [ "$n" -lt 419 ]; then
    run "cut short at $n" 1 "flvkeys-cut: 407 is not the offset of a keyframe tag in $work/short.flv" \
      flvkeys-cut "$work/short.flv" 407
  else
    run "cut short at $n" 0 '' flvkeys-cut "$work/short.flv" 407
    checked=$((checked + 1))
    oracle check "$work/short.flv" "$work/out" 407 >"$work/said" ||
      fail "cut short at $n" "not FILE's cut: $(head -n 3 "$work/said")"
  fi
done

# Bad headers, a DataSize of 16,777,215 at FROM (the file from there on
# copied as it stands) and before it, bad onMetaData.
bad=$work/bad.flv
for header in 'FLX\001' 'FLV\002' 'FLV\001\005\000\000\000\010'; do
  # shellcheck disable=SC2059 # the header's bytes are the format
  { printf "$header"; tail -c +$(($(printf "$header" | wc -c) + 1)) "$flv"; } >"$bad"
  run "header $header" 1 "flvkeys-cut: $bad: not an FLV file of version 1" flvkeys-cut "$bad" 407
done
{ head -c 13 "$flv" && printf '\011\377\377\377\000\000\144\000\000\000\000\027\001\000\000\000'; } >"$bad"
run "DataSize 16777215 at FROM" 0 '' flvkeys-cut "$bad" 13
checked=$((checked + 1))
oracle check "$bad" "$work/out" 13 >"$work/said" ||
  fail "DataSize 16777215 at FROM" "not FILE's cut: $(head -n 3 "$work/said")"
{ head -c 13 "$flv" && printf '\010\377\377\377\000\000\000\000\000\000\000' && tail -c +14 "$flv"; } >"$bad"
run "DataSize 16777215 before FROM" 1 "flvkeys-cut: 418 is not the offset of a keyframe tag in $bad" \
  flvkeys-cut "$bad" 418
# onMetaData a string, or holding AMF0 types a reader cannot step over, or
# a property without a name.
for kind in 2 4 14 17 name; do
  py "$flv" "$bad" "$kind" <<'END'
import sys
src = bytearray(open(sys.argv[1], "rb").read())
kind = sys.argv[3]
value = 13 + 11 + 13  # the value after the name, in the tag at 13
if kind == "name":
    src[value + 5:value + 7] = bytes(2)  # the first property's name
elif kind == "2":
    src[value] = 2  # a string, not an ECMA array
else:
    name = int.from_bytes(src[value + 5:value + 7], "big")
    src[value + 7 + name] = int(kind)  # the first property's value
open(sys.argv[2], "wb").write(src)
END
  if [ "$kind" = 2 ]; then
    message="flvkeys-cut: $bad: the onMetaData at 13 is of AMF0 type 2, not an ECMA array or an object"
  elif [ "$kind" = name ]; then
    message="flvkeys-cut: $bad: the onMetaData at 13 holds a property with no name"
  else
    message="flvkeys-cut: $bad: the onMetaData at 13 holds AMF0 type $kind, which this reader does not know"
  fi
  run "onMetaData, AMF0 type $kind" 1 "$message" flvkeys-cut "$bad" 10264
done

# onMetaData of the most a tag holds with the cut's index, and a byte more:
# found from what the cut adds to one 1,000,000 bytes short of that.
# huge SHORT: bad.flv with onMetaData SHORT bytes short of that, and the
# offset of its second frame in $at.
huge() {
  python3 "$here/index_oracle.py" make "huge:$1" "$flv" "$bad"
  at=$(timeout 60 "$times" "$bad" | sed -n '2s/ .*//p')
}
huge 1000000
run "cut with onMetaData 1,000,000 bytes short" 0 '' flvkeys-cut "$bad" "$at"
grown=$(($(od -An -tu1 -j14 -N3 "$work/out" | awk '{ print $1 * 65536 + $2 * 256 + $3 }') - 16777215 + 1000000))
huge "$grown"
run "cut with onMetaData of 16,777,215 bytes" 0 '' flvkeys-cut "$bad" "$at"
checked=$((checked + 1))
[ "$(od -An -tu1 -j14 -N3 "$work/out" | tr -s ' ')" = " 255 255 255" ] ||
  fail "cut with onMetaData of 16,777,215 bytes" "its DataSize is not 16,777,215"
huge $((grown - 1))
run "cut with onMetaData a byte over 16,777,215" 1 "flvkeys-cut: $bad: the index makes onMetaData too large for a tag" \
  flvkeys-cut "$bad" "$at"

# Offsets that are not a keyframe tag's: a script tag, inside a tag, an
# inter frame, an audio tag, past the end (19 digits, the most an offset
# is given in, among them); a TO not past FROM.
for at in 13 408 4905 10265 13726 $size 99999999 9999999999999999999; do
  run "cut at $at" 1 "flvkeys-cut: $at is not the offset of a keyframe tag in $flv" flvkeys-cut "$flv" "$at"
  [ "${#at}" -gt 5 ] || [ "$at" -gt 10264 ] || continue
  run "cut up to $at" 1 "flvkeys-cut: $at is not the offset of a keyframe tag in $flv" \
    flvkeys-cut "$flv" 407 "$at"
done
for to in 10264 407; do
  run "cut 10264 up to $to" 1 "flvkeys-cut: $to is not the offset of a keyframe tag past 10264" \
    flvkeys-cut "$flv" 10264 "$to"
done

# FROM and TO as times, on a recording whose every video tag is flagged a
# keyframe and whose IDRs come every second (index_oracle.py flags them):
# each cut must be the one at the offsets that ffprobe's keyframes (its
# parser flags the IDRs alone) give for those times: FROM the last at or
# before its time (the first where it comes before them all), TO the first
# after FROM at or after its time (none: to the end).
flagged=$work/flagged.flv
timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 \
  -f lavfi -i sine -t 6 -c:v libx264 -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 \
  -pix_fmt yuv420p -c:a aac "$work/idr.flv"
timeout 60 python3 "$here/index_oracle.py" make flagged "$work/idr.flv" "$flagged"
timeout 60 ffprobe -v error -select_streams v -show_entries packet=pos,dts,flags -of compact=p=0 "$flagged" |
  awk -F '|' '{ for (i = 1; i <= NF; i++) { split($i, f, "="); v[f[1]] = f[2] } }
              v["flags"] ~ /^K/ { print v["pos"], v["dts"] }' >"$work/idrs"
# at MS: the offset of the last IDR at or before MS, or of the first; after
# FROM MS: the first past FROM at or after MS, or nothing.
at() { awk -v ms="$1" 'NR == 1 || $2 <= ms { at = $1 } END { print at }' "$work/idrs"; }
after() { awk -v from="$1" -v ms="$2" '$1 > from && $2 >= ms { print $1; exit }' "$work/idrs"; }
# A time in seconds with three decimals, from MS.
seconds() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }
t2=$(sed -n '3s/.* //p' "$work/idrs") t4=$(sed -n '5s/.* //p' "$work/idrs")
checked=$((checked + 1))
[ "$(wc -l <"$work/idrs") $(timeout 60 flvkeys-times "$flagged" | wc -l)" = "6 150" ] ||
  fail "the flagged recording" "not 6 IDRs among 150 keyframe tags"
# FROM-TIME FROM-MS [TO-TIME TO-MS]: the time as given, and in milliseconds:
# at or before (FROM) or at or after (TO).
while read -r from from_ms to to_ms; do
  start=$(at "$from_ms")
  end=${to:+$(after "$start" "$to_ms")}
  for zero in '' --zero; do
    what="cut $zero flagged $from $to"
    # shellcheck disable=SC2086 # the empty words go
    run "$what" 0 '' flvkeys-cut $zero "$flagged" "$from" $to
    mv "$work/out" "$work/timed.flv"
    # shellcheck disable=SC2086
    run "cut $zero flagged $start $end" 0 '' flvkeys-cut $zero "$flagged" "$start" $end
    same "$what is the cut at $start $end" "$work/out" "$work/timed.flv"
    checked=$((checked + 1))
    # shellcheck disable=SC2086
    oracle check "$flagged" "$work/timed.flv" "$start" $end $zero >"$work/said" ||
      fail "$what" "not FILE's cut: $(head -n 3 "$work/said")"
  done
done <<END
0s 0
2.5s 2500 4500ms 4500
2.5 2500 0:04.5 4500
0:03 3000 1:00:00 3600000
${t2}ms $t2 ${t4}ms $t4
$((t2 - 1))ms $((t2 - 1)) $((t4 + 1))ms $((t4 + 1))
$(seconds $((t2 - 1)))5s $((t2 - 1)) $(seconds "$t4")5 $((t4 + 1))
$(seconds "$t2")0001 $t2 $(seconds "$t4")s $t4
99s 99000
1:00 60000
0:00:01.9 1900 99.5s 99500
END
# An offset and a time.
start=$(at 2000)
end=$(after "$start" 4000)
run "cut flagged $start 4s" 0 '' flvkeys-cut "$flagged" "$start" 4s
mv "$work/out" "$work/timed.flv"
run "cut flagged $start $end" 0 '' flvkeys-cut "$flagged" "$start" "$end"
same "cut flagged $start 4s is the cut at $start $end" "$work/out" "$work/timed.flv"
run "cut flagged 2s $end" 0 '' flvkeys-cut "$flagged" 2s "$end"
same "cut flagged 2s $end is the cut at $start $end" "$work/out" "$work/timed.flv"
run "cut flagged 3s $start" 1 "flvkeys-cut: $start is not the offset of a keyframe tag past $(at 3000)" \
  flvkeys-cut "$flagged" 3s "$start"
for times in '5s 5s' '3s 2.999s' '1:00 59s'; do
  # shellcheck disable=SC2086 # the words of the call
  set -- $times
  run "cut flagged $times" 1 "flvkeys-cut: $2 is not a time past $1" flvkeys-cut "$flagged" "$@"
done
timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -i "$flv" -c copy -vn "$work/audio.flv"
run "cut audio 1s" 1 "flvkeys-cut: $work/audio.flv: no keyframe that a decoder can start at" \
  flvkeys-cut "$work/audio.flv" 1s

# Wrong calls, and files that cannot be cut: FROM or TO with a character
# past the digits, empty, or past 2^64 (refused, not wrapped to 407).
usage=$(timeout 60 flvkeys-cut --help)
run "cut --help" 0 '' flvkeys-cut --help
run "cut -h" 0 '' flvkeys-cut -h
same "cut -h" <(printf '%s\n' "$usage") "$work/out"
for call in '' "$flv" "--zero $flv" "$flv 407 20538 31537" "-x $flv 407" "$flv 40x" "$flv -407" "$flv 407 2e4" \
  "$flv 40:" "$flv :30" "$flv 1:60" "$flv 1:2:3:4" "$flv 1::2" "$flv 1:002" "$flv 1.s" "$flv .5s" "$flv 1h" \
  "$flv 5s5" "$flv 1:00s" "$flv 2.5ms5" "$flv 407 12.5x" "$flv 5S" "$flv 407 20538:" "$flv 18446744073709552023"; do
  # shellcheck disable=SC2086 # the words of the call
  run "cut $call" 2 "$usage" flvkeys-cut $call
done
run "cut with an empty FROM" 2 "$usage" flvkeys-cut "$flv" ''
run "cut with an empty TO" 2 "$usage" flvkeys-cut "$flv" 407 ''
# An offset of 19 digits is the offset it says; FILE may be named -, and
# found while standard input is closed.
run "cut at 407" 0 '' flvkeys-cut "$flv" 407
mv "$work/out" "$work/cut.flv"
run "cut at 407 in 19 digits" 0 '' flvkeys-cut "$flv" 0000000000000000407
same "cut at 407 in 19 digits" "$work/cut.flv" "$work/out"
mkdir "$work/dash" && cp "$flv" "$work/dash/-"
# shellcheck disable=SC2016 # the inner shells expand their own arguments
run "cut of a file named -" 0 '' sh -c 'cd "$1" && flvkeys-cut - 407' sh "$work/dash"
same "cut of a file named -" "$work/cut.flv" "$work/out"
for zero in '' --zero; do
  # shellcheck disable=SC2016,SC2086
  run "cut $zero with standard input closed" 0 '' sh -c 'flvkeys-cut $2 "$1" 407 <&-' sh "$flv" "$zero"
  # shellcheck disable=SC2086
  [ -n "$zero" ] || same "cut with standard input closed" "$work/cut.flv" "$work/out"
done
# A file of 8 bytes holds no DataOffset, though its first three bytes of it
# say where a first tag could be.
printf 'FLV\001\005\000\000\001' >"$bad"
run "cut of 8 bytes" 1 "flvkeys-cut: $bad: not an FLV file of version 1" flvkeys-cut "$bad" 13
run "cut of a missing file" 1 "flvkeys-cut: $work/missing: No such file or directory" flvkeys-cut "$work/missing" 407
run "cut of a folder" 1 "flvkeys-cut: $work: not a regular file" flvkeys-cut "$work" 407
mkfifo "$work/fifo"
run "cut of a FIFO" 1 "flvkeys-cut: $work/fifo: not a regular file" flvkeys-cut "$work/fifo" 407

# OUT that is FILE, through a hard link, a symbolic link, /dev/stdout or
# appended to: refused, and FILE left as it was.
self=$work/self.flv
cp "$flv" "$self"
ln "$self" "$work/hard.flv"
ln -s "$self" "$work/sym.flv"
refused="flvkeys-cut: standard output is %s itself: send it to another file"
# shellcheck disable=SC2016 # the inner shells expand their own arguments
for way in 'flvkeys-cut "$2" 407 >>"$1"' 'flvkeys-cut "$2" 407 1<>"$1"' \
  'exec >>"$1"; flvkeys-cut "$2" 407 >>/dev/stdout'; do
  for name in self hard sym; do
    # shellcheck disable=SC2059 # the message is the format
    run "$way, $name.flv" 2 "$(printf "$refused" "$work/$name.flv")" sh -c "$way" sh "$self" "$work/$name.flv"
    same "$way, $name.flv: FILE left as it was" "$flv" "$self"
  done
done
# script(1) runs it with its standard streams on a terminal of its own, and
# copies what it writes there, line ends as \r\n.
checked=$((checked + 1))
timeout 60 script -qec "flvkeys-cut '$flv' 407" /dev/null >"$work/out" 2>&1
got="$? $(tr -d '\r' <"$work/out")"
[ "$got" = "2 flvkeys-cut: standard output is a terminal: send it to a file" ] || fail "cut to a terminal" "$got"

# Standard output on a full disk; a reader that goes away after 100 bytes of
# a file larger than a pipe holds, with SIGPIPE as it comes and ignored; a
# full non-blocking pipe, waited out: all of OUT comes.
# Lossless, so that its 3 MB are many times what the pipe and the run's
# own buffers hold.
timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=640x480:rate=25 \
  -f lavfi -i sine -t 24 -c:v libx264 -preset ultrafast -qp 0 -g 50 -pix_fmt yuv420p -c:a aac \
  "$work/large.flv"
large=$(timeout 60 flvkeys <"$work/large.flv" | sed -n 3p)
for zero in '' --zero; do
  # shellcheck disable=SC2016,SC2086
  run "cut $zero on a full disk" 1 "flvkeys-cut: write error: No space left on device" \
    sh -c 'flvkeys-cut $3 "$1" "$2" >/dev/full' sh "$work/large.flv" "$large" "$zero"
  for pipe in default ignored; do
    # shellcheck disable=SC2016
    timeout 60 sh -c '[ "$1" = default ] || trap "" PIPE; { flvkeys-cut $4 "$2" "$3"; echo $? >"$5"; } | head -c 100 >/dev/null' \
      sh "$pipe" "$work/large.flv" "$large" "$zero" "$work/status" 2>"$work/err"
    case $pipe in
      default) expected='141 ' ;;
      *) expected='1 flvkeys-cut: write error: Broken pipe' ;;
    esac
    checked=$((checked + 1))
    got="$(cat "$work/status") $(cat "$work/err")"
    [ "$got" = "$expected" ] || fail "cut $zero to a reader that goes away, SIGPIPE $pipe" "$got"
  done
  # shellcheck disable=SC2086
  run "cut $zero large.flv $large" 0 '' flvkeys-cut $zero "$work/large.flv" "$large"
  mv "$work/out" "$work/whole.flv"
  checked=$((checked + 1))
  # shellcheck disable=SC2086
  oracle check "$work/large.flv" "$work/whole.flv" "$large" $zero >"$work/said" ||
    fail "cut $zero large.flv $large" "not FILE's cut: $(head -n 3 "$work/said")"
  run "cut $zero into a full non-blocking pipe" 0 '' python3 - "$work/large.flv" "$large" "$zero" <<'END'
import os, subprocess, sys, time
read_end, write_end = os.pipe()
os.set_blocking(write_end, False)
args = ["flvkeys-cut"] + [a for a in sys.argv[3:] if a] + sys.argv[1:3]
child = subprocess.Popen(args, stdout=write_end)
os.close(write_end)
# Nothing is read until the pipe is full: the run must wait, not fail.
while "poll" not in open(f"/proc/{child.pid}/wchan").read():
    time.sleep(0.001)
out = b""
while chunk := os.read(read_end, 1 << 16):
    out += chunk
sys.stdout.buffer.write(out)
sys.exit(child.wait())
END
  same "cut $zero into a full non-blocking pipe" "$work/whole.flv" "$work/out"
done

echo "cut: $((checked - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
