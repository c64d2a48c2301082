#!/bin/sh
# Runs the index example on the samples and on files made from them, and
# checks what it wrote with readers that owe it nothing:
# - ffprobe (Debian's FFmpeg) for the original layout: it must read OUT
#   without a message, and its video packets flagged K give the positions
#   and decoding times that the index must hold;
# - node-av's demuxer (FFmpeg 8.1, tests/data/enhanced.mjs) for the enhanced
#   layout and CodecID 12, which Debian's ffprobe cannot read, the same way,
#   and its decoders must decode OUT without a message;
# - flvmeta's dump where the frames are not real ones (the tags that
#   oversized.sh splices in), and flvmeta --check, which must find no error
#   in OUT but those named;
# - tests/index_oracle.py, written from FLV's and AMF0's description: OUT
#   is FILE but for onMetaData, whose other properties are the same bytes,
#   with the index those readers gave.
# Then the 20,000-keyframe file's time, and bad inputs and faults: a message,
# status 1 (2 for a wrong call), nothing on standard output.
#
#   tests/index.sh [EXAMPLES-DIR]
#
# Needs ffmpeg, flvmeta, python3 and node, with node-av installed in
# NODE_AV_DIR (by default where tests/data/make-fixtures.sh installs it).
set -u
here=$(cd "$(dirname "$0")" && pwd)
index=${1:-$here/../examples}/index
data=$here/data
oracle=$here/index_oracle.py
export NODE_AV_DIR="${NODE_AV_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/flvkeys-fixtures/node-av-6.1.1}"
for tool in ffmpeg ffprobe flvmeta python3 node script; do
  command -v "$tool" >/dev/null || { echo "index: no $tool on PATH" >&2; exit 2; }
done
[ -f "$NODE_AV_DIR/node_modules/node-av/package.json" ] ||
  { echo "index: no node-av in $NODE_AV_DIR (HACKING.md, Fixtures, says how to install it)" >&2; exit 2; }

work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
checked=0 failed=0

# fail NAME WHAT: counts a failed check.
fail() {
  failed=$((failed + 1))
  echo "FAILED: $1: $2"
}

# run NAME STATUS ERR COMMAND...: runs COMMAND, which must end with STATUS
# and write the text ERR (a newline added unless it is empty) to standard
# error, and nothing to standard output unless STATUS is 0. What it printed
# stays in $work/out.
run() {
  run_name=$1 run_status=$2
  if [ -n "$3" ]; then printf '%s\n' "$3" >"$work/want-err"; else : >"$work/want-err"; fi
  shift 3
  "$@" >"$work/out" 2>"$work/err"
  run_got=$?
  checked=$((checked + 1))
  if [ "$run_got" -ne "$run_status" ] || ! cmp -s "$work/want-err" "$work/err" ||
    { [ "$run_status" -ne 0 ] && [ -s "$work/out" ]; }; then
    fail "$run_name" "status $run_got ($run_status expected), $(wc -c <"$work/out") bytes out, standard error:"
    diff "$work/want-err" "$work/err" | head -n 10
  fi
}

# keyframes READER OUT: "POS DTS" of each video packet of OUT that READER
# calls a keyframe, into $work/want; what the reader says on standard error
# into $work/said.
keyframes() {
  case $1 in
    ffprobe)
      ffprobe -v warning -select_streams v -show_entries packet=pos,dts,flags -of compact=p=0 "$2" 2>"$work/said" |
        awk -F '|' '{ for (i = 1; i <= NF; i++) { split($i, f, "="); v[f[1]] = f[2] } }
                    v["flags"] ~ /^K/ { print v["pos"], v["dts"] }' ;;
    node)
      node "$data/enhanced.mjs" times "$2" 2>"$work/said" &&
        node "$data/enhanced.mjs" decode "$2" 2>>"$work/said" >/dev/null ;;
    flvmeta)
      # The keyframe tags that hold a frame: for H.264, AVC NALU tags.
      { flvmeta --full-dump --xml "$2" 2>"$work/said"; } |
        awk '/<tag type="video"/ { match($0, /offset="[0-9]+"/); at = substr($0, RSTART + 8, RLENGTH - 9)
                                   match($0, /timestamp="[0-9]+"/); time = substr($0, RSTART + 11, RLENGTH - 12) }
             /<videoData / { key = $0 ~ /frameType="(keyframe|seekable frame)"/ }
             /<AVCData / && !/packetType="AVC NALU"/ { key = 0 }
             /<\/videoData>/ { if (key) print at, time; key = 0 }' ;;
  esac >"$work/want"
}

# seek NAME READER FLVMETA-ERRORS FILE: index FILE must succeed in silence,
# READER must read OUT without a message, and OUT must hold the index that
# READER gives and everything else of FILE. FLVMETA-ERRORS: the error codes
# that flvmeta --check may report in OUT, comma-separated ("none" for none,
# "-" not to run it on a layout it does not know).
seek() {
  run "index $1" 0 '' "$index" "$4"
  mv "$work/out" "$work/$1.out"
  keyframes "$2" "$work/$1.out"
  checked=$((checked + 1))
  if [ -s "$work/said" ]; then
    fail "$2 on index $1" "it said: $(head -n 3 "$work/said")"
  elif ! python3 "$oracle" check "$4" "$work/$1.out" "$work/want"; then
    fail "index $1" "OUT is not FILE with its index (above)"
  fi
  [ "$3" != - ] || return
  checked=$((checked + 1))
  errors=$(flvmeta --check "$work/$1.out" | sed -n 's/.*: error \(E[0-9]*\):.*/\1/p' | sort -u | paste -s -d ,)
  [ "${errors:-none}" = "$3" ] || fail "flvmeta --check on index $1" "errors ${errors:-none}, $3 expected"
}

# The made inputs: onMetaData as an object (as OBS writes it), with a
# property of every other AMF0 type, with another value after it, or left
# out; a keyframe index from flvmeta -U (-s: without the onLastSecond tag,
# which ffprobe takes for a data stream it cannot read); tags over flvkeys's
# limit, spliced in by oversized.sh or from a lossless encode of noise, whose
# every video tag is about 480 KB; and 20,000 keyframes (an 800-second
# encode with a keyframe in every frame).
cp "$data/h264_aac.flv" "$work/h264_aac.flv"
for kind in object zoo trailing bare; do
  python3 "$oracle" make "$kind" "$data/h264_aac.flv" "$work/$kind.flv"
done
flvmeta -U -s "$data/h264_aac.flv" "$work/indexed.flv"
"$data/oversized.sh" >"$work/oversized.flv"
ffmpeg -hide_banner -loglevel error -f lavfi -i "nullsrc=size=640x480:rate=5,geq=lum='random(1)*255':cb=128:cr=128" \
  -t 2 -c:v libx264 -preset ultrafast -qp 0 -g 3 -pix_fmt yuv420p "$work/large.flv"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 \
  -t 800 -c:v libx264 -preset ultrafast -g 1 -pix_fmt yuv420p "$work/many.flv"

while read -r name reader errors flv; do
  seek "$name" "$reader" "$errors" "$flv"
done <<END
h264_aac ffprobe none $data/h264_aac.flv
h263_mp3 ffprobe none $data/h263_mp3.flv
h264_late ffprobe none $data/h264_late.flv
codecid12 node - $data/codecid12.flv
hevc_aac node - $data/hevc_aac.flv
av1 node - $data/av1.flv
vp9_mp3 node - $data/vp9_mp3.flv
object ffprobe E70046 $work/object.flv
zoo flvmeta none $work/zoo.flv
trailing ffprobe none $work/trailing.flv
bare ffprobe E60077,E60078 $work/bare.flv
indexed ffprobe none $work/indexed.flv
oversized flvmeta none $work/oversized.flv
large ffprobe none $work/large.flv
END

# The 20,000 keyframes, timed: under 2 s.
seek many ffprobe none "$work/many.flv"
started=$(date +%s%N)
"$index" "$work/many.flv" >/dev/null
took=$((($(date +%s%N) - started) / 1000000))
checked=$((checked + 1))
[ "$(wc -l <"$work/want")" -eq 20000 ] || fail "index many" "$(wc -l <"$work/want") keyframes, not 20000"
[ "$took" -lt 2000 ] || fail "index many" "took $took ms"
echo "index: 20,000 keyframes ($(wc -c <"$work/many.flv") bytes) in $took ms"

# Cut short: at every byte of the first 40 and on each side of every tag's
# edge. Where the cut falls on an edge the file is whole, and shorter.
flv=$work/short.flv
python3 "$oracle" tags "$data/h264_aac.flv" >"$work/tags"
length=$(wc -c <"$data/h264_aac.flv")
{
  seq 0 40
  awk '{ print $1 - 1; print $1 + 1 }' "$work/tags"
  echo $((length - 1))
} | sort -n -u | while read -r n; do
  head -c "$n" "$data/h264_aac.flv" >"$flv"
  if [ "$n" -lt 3 ]; then
    run "cut at $n" 1 "index: $flv: not an FLV file" "$index" "$flv"
  elif [ "$n" -lt 13 ]; then
    run "cut at $n" 1 "index: $flv: cut short in its header" "$index" "$flv"
  else
    message=$(awk -v n="$n" -v f="$flv" '
      n == $1 { exit }
      n < $1 + 11 { print "index: " f ": cut short in the tag header at " $1; exit }
      n < $1 + 15 + $2 { print "index: " f ": the tag at " $1 " (DataSize " $2 ") runs past the end of the file, at " n; exit }' "$work/tags")
    if [ -n "$message" ]; then
      run "cut at $n" 1 "$message" "$index" "$flv"
    else
      run "cut at $n" 0 '' "$index" "$flv"
    fi
  fi
  echo "$checked $failed" >"$work/counts"
done
read -r checked failed <"$work/counts"

# onMetaData cut short at every byte of its body, as its DataSize says: the
# sample's, and the one with every type nested.
for kind in h264_aac zoo; do
  mkdir "$work/$kind-cuts"
  python3 "$oracle" cuts "$work/$kind.flv" "$work/$kind-cuts"
  for flv in "$work/$kind-cuts"/*.flv; do
    run "$kind onMetaData cut at $(basename "$flv" .flv)" 1 "index: $flv: the onMetaData at 13 is cut short" "$index" "$flv"
  done
done

# Other bad files.
flv=$work/bad.flv
{ printf 'FLX'; tail -c +4 "$data/h264_aac.flv"; } >"$flv"
run "not FLV" 1 "index: $flv: not an FLV file" "$index" "$flv"
{ printf 'FLV\002'; tail -c +5 "$data/h264_aac.flv"; } >"$flv"
run "version 2" 1 "index: $flv: FLV version 2, not 1" "$index" "$flv"
python3 "$oracle" make datasize "$data/h264_aac.flv" "$flv"
run "DataSize 16,777,215" 1 "index: $flv: the tag at 13 (DataSize 16777215) runs past the end of the file, at $length" \
  "$index" "$flv"
python3 "$oracle" make string "$data/h264_aac.flv" "$flv"
run "onMetaData a string" 1 "index: $flv: the onMetaData at 13 is of AMF0 type 2, not an ECMA array or an object" \
  "$index" "$flv"
# MovieClip and RecordSet are reserved, 17 switches to AMF3, the rest are
# not AMF0's.
for type in 4 14 17 18 255; do
  python3 "$oracle" make "type:$type" "$data/h264_aac.flv" "$flv"
  run "AMF0 type $type" 1 "index: $flv: the onMetaData at 13 holds AMF0 type $type, which this reader does not know" \
    "$index" "$flv"
done

# Wrong calls and the script's own errors.
usage=$("$index" --help)
run "index with no argument" 2 "$usage" "$index"
run "index with two" 2 "$usage" "$index" a b
run "index with an option" 2 "$usage" "$index" -x
run "index on a missing file" 1 "index: $work/missing: No such file or directory" "$index" "$work/missing"
run "index on a folder" 1 "index: $work: not a regular file" "$index" "$work"
cp "$data/h264_aac.flv" "$flv"
# shellcheck disable=SC2016 # the inner shell expands its own arguments
run "index onto FILE" 2 "index: standard output is $flv itself: send it to another file" \
  sh -c '"$1" "$2" >>"$2"' sh "$index" "$flv"
run "FILE left as it was" 0 '' cmp "$flv" "$data/h264_aac.flv"
# script(1) runs it with its standard streams on a terminal of its own, and
# copies what it writes there, line ends as \r\n.
checked=$((checked + 1))
script -qec "'$index' '$data/h264_aac.flv'" /dev/null >"$work/out" 2>&1
got="$? $(tr -d '\r' <"$work/out")"
[ "$got" = "2 index: standard output is a terminal: send it to a file" ] || fail "index to a terminal" "$got"

# Standard output on a full disk, and a reader that goes away after 100
# bytes of a file larger than a pipe holds, with SIGPIPE as it comes and
# ignored.
# shellcheck disable=SC2016
run "index on a full disk" 1 "index: write error: No space left on device" \
  sh -c '"$1" "$2" >/dev/full' sh "$index" "$data/h264_aac.flv"
for pipe in default ignored; do
  # shellcheck disable=SC2016
  sh -c '[ "$1" = default ] || trap "" PIPE; { "$2" "$3"; echo $? >"$4"; } | head -c 100 >/dev/null' \
    sh "$pipe" "$index" "$work/large.flv" "$work/status" 2>"$work/err"
  case $pipe in
    default) want='141 ' ;;
    *) want='1 index: write error: Broken pipe' ;;
  esac
  checked=$((checked + 1))
  got="$(cat "$work/status") $(cat "$work/err")"
  [ "$got" = "$want" ] || fail "index to a reader that goes away, SIGPIPE $pipe" "$got"
done

echo "index: $((checked - failed)) of $checked checks passed"
[ "$failed" -eq 0 ]
