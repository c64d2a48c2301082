#!/bin/sh
# Runs the example scripts on the sample files and compares what they print
# with what independent tools said of the same files. make-fixtures.sh made
# those answers in tests/data and tests/data/examples: the keyframes that
# hold a frame and their timestamps (NAME.times) come from node-av's
# demuxer, a current FFmpeg's, as its video packets marked as keyframes with
# their decoding times; every keyframe tag's offset (NAME.keys) from
# flvmeta's dump, or from node-av for the enhanced layout.
#
#   tests/examples.sh [EXAMPLES-DIR]
#
# flvkeys must be on PATH; EXAMPLES-DIR is examples/ unless given.
set -u
here=$(cd "$(dirname "$0")" && pwd)
examples=${1:-$here/../examples}
data=$here/data
want=$data/examples
command -v flvkeys >/dev/null || { echo "examples: no flvkeys on PATH" >&2; exit 2; }

work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
checked=0 failed=0

# check NAME STATUS OUT ERR COMMAND...: runs COMMAND, which must end with
# STATUS, print the contents of the file OUT (unless OUT is -), and write
# the text ERR (a newline added unless it is empty) to standard error. What
# it printed stays in $work/out.
# Its variables are named apart from the callers'.
check() {
  check_name=$1 check_status=$2 check_out=$3
  if [ -n "$4" ]; then printf '%s\n' "$4" >"$work/want-err"; else : >"$work/want-err"; fi
  shift 4
  "$@" >"$work/out" 2>"$work/err"
  check_got=$?
  checked=$((checked + 1))
  [ "$check_out" != - ] || check_out=$work/out
  if [ "$check_got" -ne "$check_status" ] || ! cmp -s "$check_out" "$work/out" ||
    ! cmp -s "$work/want-err" "$work/err"; then
    failed=$((failed + 1))
    echo "FAILED: $check_name: status $check_got, $check_status expected"
    diff "$check_out" "$work/out" | head -n 10
    diff "$work/want-err" "$work/err" | head -n 10
  fi
}

none=$work/none
: >"$none"

# Each sample, of each layout: the original one (H.264, Sorenson H.263, HEVC
# with CodecID 12), the enhanced one (HEVC, AV1, VP9), and timestamps past
# 24 bits.
for name in h264_aac h263_mp3 h264_late codecid12 hevc_aac av1 vp9_mp3; do
  flv=$data/$name.flv
  cut -d ' ' -f 1 "$want/$name.times" >"$work/frames"
  check "frames $name" 0 "$work/frames" '' "$examples/frames" "$flv"
  check "times $name" 0 "$want/$name.times" '' "$examples/times" "$flv"
  check "past $name" 0 "$data/$name.keys" '' "$examples/past" "$flv"

  # A cut at the second frame: every byte from there on, after what the
  # independent tools found in the copy that make-fixtures.sh decoded.
  at=$(sed -n '2s/ .*//p' "$want/$name.times")
  check "cut $name $at" 0 - "cut: the metadata kept still describes all of $flv (its duration, and its keyframe index if it has one), not the cut" \
    "$examples/cut" "$flv" "$at"
  cp "$work/out" "$work/cut.flv"
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  check "flvkeys on cut $name" 0 "$want/$name-cut.keys" '' sh -c 'flvkeys <"$1"' sh "$work/cut.flv"
  check "times on cut $name" 0 "$want/$name-cut.times" '' "$examples/times" "$work/cut.flv"
  tail -c +$((at + 1)) "$flv" >"$work/tail"
  # shellcheck disable=SC2016
  check "cut $name keeps all from $at" 0 "$work/tail" '' \
    sh -c 'tail -c "$1" "$2"' sh "$(wc -c <"$work/tail")" "$work/cut.flv"
done

# Tags over the limit: flvkeys's message and status from frames and times,
# and every offset from past. The spliced file's cut past them at its third
# frame is the same file as the sample's at the same frame.
flv=$data/oversize.flv
message='Fatal: Cannot handle frame size bigger than 262144 (size found is 262145) [offset 104]'
check "past oversize" 0 "$want/oversize.keys" '' "$examples/past" "$flv"
check "frames oversize" 255 "$none" "$message" "$examples/frames" "$flv"
check "times oversize" 255 "$none" "$message" "$examples/times" "$flv"
"$data/oversized.sh" >"$work/oversized.flv"
flv=$work/oversized.flv
message='Fatal: Cannot handle frame size bigger than 262144 (size found is 270000) [offset 24]'
check "past oversized" 0 "$want/oversized.keys" '' "$examples/past" "$flv"
check "frames oversized" 255 "$none" "$message" "$examples/frames" "$flv"
"$examples/cut" "$data/h264_aac.flv" 20538 >"$work/cut.flv" 2>/dev/null
check "cut oversized" 0 "$work/cut.flv" "cut: the metadata kept still describes all of $flv (its duration, and its keyframe index if it has one), not the cut" \
  "$examples/cut" "$flv" 590568

# flvkeys's other messages, with its status.
printf 'FLX\001' >"$work/signature.flv"
printf 'FLV\002' >"$work/version.flv"
for flv in "$work/signature.flv" "$work/version.flv"; do
  message=$(flvkeys <"$flv" 2>&1)
  for example in frames times past; do
    check "$example $(basename "$flv")" 255 "$none" "$message" "$examples/$example" "$flv"
  done
done

# The examples' own errors: a wrong call (status 2), a file that cannot be
# read, an offset that is not a keyframe tag's, no flvkeys (status 1).
for example in frames times past cut; do
  usage=$("$examples/$example" --help)
  check "$example with no argument" 2 "$none" "$usage" "$examples/$example"
  check "$example with three" 2 "$none" "$usage" "$examples/$example" a b c
done
for example in frames times past; do
  check "$example on a missing file" 1 "$none" "$example: $work/missing: No such file or directory" \
    "$examples/$example" "$work/missing"
done
check "cut on a missing file" 1 "$none" "cut: $work/missing: No such file or directory" \
  "$examples/cut" "$work/missing" 13
for example in frames times past; do
  check "$example on a folder" 1 "$none" "$example: $work: not a regular file" "$examples/$example" "$work"
done
check "cut on a folder" 1 "$none" "cut: $work: not a regular file" "$examples/cut" "$work" 13
check "cut at a script tag" 1 "$none" "cut: 13 is not the offset of a keyframe tag in $data/h264_aac.flv" \
  "$examples/cut" "$data/h264_aac.flv" 13
check "cut inside a tag" 1 "$none" "cut: 408 is not the offset of a keyframe tag in $data/h264_aac.flv" \
  "$examples/cut" "$data/h264_aac.flv" 408
check "cut at an inter frame" 1 "$none" "cut: 4905 is not the offset of a keyframe tag in $data/h264_aac.flv" \
  "$examples/cut" "$data/h264_aac.flv" 4905
check "cut of a file that is not FLV" 1 "$none" "cut: $work/signature.flv: not an FLV file of version 1" \
  "$examples/cut" "$work/signature.flv" 13
for example in frames times past; do
  check "$example with no flvkeys" 1 "$none" "$example: cannot run flvkeys: No such file or directory" \
    env PATH=/nonexistent "$examples/$example" "$data/h264_aac.flv"
done

# Standard output on a full disk: a write error, never a success.
for example in frames times past; do
  check "$example on a full disk" 1 "$none" "$example: write error: No space left on device" \
    sh -c '"$@" >/dev/full' sh "$examples/$example" "$data/h264_aac.flv"
done

echo "examples: $((checked - failed)) of $checked checks passed"
[ "$failed" -eq 0 ]
