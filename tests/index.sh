#!/bin/sh
# Runs the installed flvkeys-index on the samples and on files made from
# them, and checks what it wrote with readers that owe it nothing:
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
#   with the index those readers gave and the figures that describe OUT.
# Then the 20,000-keyframe file (its index thinned) and its time, files cut
# short (indexed, the rest copied as it stands), -i, and bad inputs and
# faults: a message, status 1 (2 for a wrong call), nothing on standard
# output. Every command runs under a timeout, every file written under a
# size cap, and the scratch folder goes on any exit.
#
#   tests/index.sh [BINDIR]
#
# Needs ffmpeg, flvmeta, python3 and node, with node-av installed in
# NODE_AV_DIR (by default where tests/data/make-fixtures.sh installs it).
set -u
here=$(cd "$(dirname "$0")" && pwd)
index=${1:-$here/../build/release}/flvkeys-index
data=$here/data
oracle=$here/index_oracle.py
export NODE_AV_DIR="${NODE_AV_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/flvkeys-fixtures/node-av-6.1.1}"
for tool in ffmpeg ffprobe flvmeta python3 node script timeout; do
  command -v "$tool" >/dev/null || { echo "index: no $tool on PATH" >&2; exit 2; }
done
[ -f "$NODE_AV_DIR/node_modules/node-av/package.json" ] ||
  { echo "index: no node-av in $NODE_AV_DIR (HACKING.md, Fixtures, says how to install it)" >&2; exit 2; }

[ -x "$index" ] || { echo "index: no $index" >&2; exit 2; }
# No file written here passes 1 GiB; no command takes a minute.
ulimit -f 2097152
limit="timeout -k 5 60"

work=$(mktemp -d) || exit 2
trap 'umount "$work/small" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 2' HUP INT TERM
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
  $limit "$@" >"$work/out" 2>"$work/err"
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
      $limit ffprobe -v warning -select_streams v -show_entries packet=pos,dts,flags -of compact=p=0 "$2" 2>"$work/said" |
        awk -F '|' '{ for (i = 1; i <= NF; i++) { split($i, f, "="); v[f[1]] = f[2] } }
                    v["flags"] ~ /^K/ { print v["pos"], v["dts"] }' ;;
    node)
      $limit node "$data/enhanced.mjs" times "$2" 2>"$work/said" &&
        $limit node "$data/enhanced.mjs" decode "$2" 2>>"$work/said" >/dev/null ;;
    flvmeta)
      # The keyframe tags that hold a frame: for H.264, AVC NALU tags.
      { $limit flvmeta --full-dump --xml "$2" 2>"$work/said"; } |
        awk '/<tag type="video"/ { match($0, /offset="[0-9]+"/); at = substr($0, RSTART + 8, RLENGTH - 9)
                                   match($0, /timestamp="[0-9]+"/); time = substr($0, RSTART + 11, RLENGTH - 12) }
             /<videoData / { key = $0 ~ /frameType="(keyframe|seekable frame)"/ }
             /<AVCData / && !/packetType="AVC NALU"/ { key = 0 }
             /<\/videoData>/ { if (key) print at, time; key = 0 }' ;;
    oracle) : >"$work/said" ;;  # the oracle finds them itself
    starts)
      # The made file's own list, moved by as much as onMetaData grew.
      awk -v d=$(($(wc -c <"$2") - $(wc -c <"$work/starts.flv"))) '{ print $1 + d, $2 }' "$work/starts.want"
      : >"$work/said" ;;
  esac >"$work/want"
}

# seek NAME READER FLVMETA-ERRORS FILE [ERR]: index FILE must succeed,
# saying ERR (or nothing), READER must read OUT without a message, and OUT
# must hold the index that READER gives and everything else of FILE.
# FLVMETA-ERRORS: the error codes that flvmeta --check may report in OUT,
# comma-separated ("none" for none, "-" not to run it on a layout it does
# not know).
seek() {
  run "index $1" 0 "${5:-}" "$index" "$4"
  mv "$work/out" "$work/$1.out"
  keyframes "$2" "$work/$1.out"
  reader_list=$work/want
  [ "$2" != oracle ] || reader_list=
  checked=$((checked + 1))
  if [ -s "$work/said" ]; then
    fail "$2 on index $1" "it said: $(head -n 3 "$work/said")"
  elif ! python3 "$oracle" check "$4" "$work/$1.out" ${reader_list:+"$reader_list"}; then
    fail "index $1" "OUT is not FILE with its index (above)"
  fi
  [ "$3" != - ] || return
  checked=$((checked + 1))
  errors=$($limit flvmeta --check "$work/$1.out" | sed -n 's/.*: error \(E[0-9]*\):.*/\1/p' | sort -u | paste -s -d ,)
  [ "${errors:-none}" = "$3" ] || fail "flvmeta --check on index $1" "errors ${errors:-none}, $3 expected"
}

# The made inputs: onMetaData as an object (as OBS writes it), with a
# property of every other AMF0 type, with another value after it, or left
# out, without its end marker, twice, or with a first property that ffmpeg
# cannot step over; no onMetaData and a keyframe right after the header; a
# recording without duration or filesize (as a live recorder writes it), and
# one of audio alone; a keyframe index from flvmeta -U (-s: without the onLastSecond tag,
# which ffprobe takes for a data stream it cannot read); tags over flvkeys's
# limit, spliced in by oversized.sh or from a lossless encode of noise, whose
# every video tag is about 480 KB; and 20,000 keyframes (an 800-second
# encode with a keyframe in every frame).
cp "$data/h264_aac.flv" "$work/h264_aac.flv"
for kind in object zoo trailing bare noend twice keyfirst premeta midmeta prefixes zero late bigreset \
  hard:7 hard:12 hard:15 hard:16 hard:deep hard:long hard:null; do
  python3 "$oracle" make "$kind" "$data/h264_aac.flv" "$work/$kind.flv"
done
ffmpeg -hide_banner -loglevel error -i "$data/h264_aac.flv" -c copy -flvflags no_duration_filesize "$work/live.flv"
ffmpeg -hide_banner -loglevel error -i "$data/h264_aac.flv" -c copy -vn "$work/audio.flv"
$limit flvmeta -U -s "$data/h264_aac.flv" "$work/indexed.flv"
"$data/oversized.sh" >"$work/oversized.flv"
$limit ffmpeg -hide_banner -loglevel error -f lavfi -i "nullsrc=size=640x480:rate=5,geq=lum='random(1)*255':cb=128:cr=128" \
  -t 2 -c:v libx264 -preset ultrafast -qp 0 -g 3 -pix_fmt yuv420p "$work/large.flv"
$limit ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 \
  -t 800 -c:v libx264 -preset ultrafast -g 1 -pix_fmt yuv420p "$work/many.flv"
# Keyframes a decoder cannot start at: every video tag flagged a keyframe,
# of H.264 with an IDR every second and of the samples of HEVC and AV1,
# whose readers' parsers flag only the IDR, IRAP or key frames; an open GOP,
# whose I-frames carry recovery points, which stay; and a tag for each rule
# made by the oracle, with the entries it must give.
$limit ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 \
  -f lavfi -i sine -t 6 -c:v libx264 -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 \
  -pix_fmt yuv420p -c:a aac "$work/idr.flv"
python3 "$oracle" make flagged "$work/idr.flv" "$work/flagged.flv"
for name in hevc_aac codecid12 av1; do
  python3 "$oracle" make flagged "$data/$name.flv" "$work/$name-flagged.flv"
done
$limit ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 \
  -t 6 -c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -x264-params open-gop=1 \
  -pix_fmt yuv420p "$work/opengop.flv"
python3 "$oracle" starts "$data/h264_aac.flv" "$work/starts.flv" >"$work/starts.want"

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
noend ffprobe none $work/noend.flv
twice ffprobe none $work/twice.flv
keyfirst oracle - $work/keyfirst.flv
premeta ffprobe none $work/premeta.flv
midmeta ffprobe none $work/midmeta.flv
prefixes ffprobe none $work/prefixes.flv
zero oracle none $work/zero.flv
late ffprobe E40021 $work/late.flv
live ffprobe none $work/live.flv
audio ffprobe none $work/audio.flv
indexed ffprobe none $work/indexed.flv
oversized flvmeta none $work/oversized.flv
large ffprobe none $work/large.flv
flagged ffprobe none $work/flagged.flv
hevc_aac-flagged node - $work/hevc_aac-flagged.flv
codecid12-flagged node - $work/codecid12-flagged.flv
av1-flagged node - $work/av1-flagged.flv
opengop ffprobe none $work/opengop.flv
starts starts - $work/starts.flv
END
# Those files are what they say: 150 tags flagged a keyframe, of which the
# index lists the 6 IDRs; an open GOP of one IDR and 5 recovery points,
# all listed.
for name in flagged opengop; do
  checked=$((checked + 1))
  keyframes ffprobe "$work/$name.out"
  got="$("$(dirname "$index")/flvkeys-frames" "$work/$name.flv" | wc -l) $(wc -l <"$work/want")"
  case $name in flagged) expected='150 6' ;; *) expected='6 6' ;; esac
  [ "$got" = "$expected" ] || fail "index $name" "frames and entries $got, not $expected"
done

# ffmpeg reads the figures written before a value it cannot step over: a
# reference, a long string, an XML document, a typed object, objects nested
# 20 deep, a string of 2,000 bytes; a null, where flv.js stops.
for type in 7 12 15 16 deep long null; do
  run "index hard:$type" 0 '' "$index" "$work/hard:$type.flv"
  checked=$((checked + 1))
  python3 "$oracle" check "$work/hard:$type.flv" "$work/out" || fail "index hard:$type" "OUT is not FILE with its index (above)"
  keyframes ffprobe "$work/out"
  got=$($limit ffprobe -v quiet -show_entries format_tags=lastkeyframelocation -of csv=p=0 "$work/out")
  [ "$got" = "$(tail -n 1 "$work/want" | cut -d ' ' -f 1)" ] ||
    fail "ffprobe on index hard:$type" "lastkeyframelocation $got"
done

# The 20,000 keyframes, their index thinned to stay within flvkeys's limit
# (flvkeys reads OUT). What it costs is the benchmark's to say.
seek many ffprobe none "$work/many.flv" \
  "flvkeys-index: $work/many.flv: 14544 of its 20000 keyframes in the index, so that onMetaData stays within 262144 bytes"
checked=$((checked + 1))
# Its 20,000 frames and the configuration and end of sequence around them.
if ! { $limit "$(dirname "$index")/flvkeys" <"$work/many.out" >"$work/keys" && [ "$(wc -l <"$work/keys")" -eq 20002 ]; }; then
  fail "flvkeys on index many" "$(wc -l <"$work/keys") offsets, not 20002"
fi
checked=$((checked + 1))
[ "$(wc -l <"$work/want")" -eq 20000 ] || fail "index many" "$(wc -l <"$work/want") keyframes, not 20000"

# The same tags twice over, their timestamps starting again from 0 half way
# (two recordings joined): thinned evenly in number, not in time.
{ cat "$work/many.flv"; tail -c +14 "$work/many.flv"; } >"$work/reset.flv"
seek reset oracle - "$work/reset.flv" \
  "flvkeys-index: $work/reset.flv: 14544 of its 40000 keyframes in the index, so that onMetaData stays within 262144 bytes"
rm "$work/reset.flv" "$work/reset.out"
# Every tag at time 0: the times do not spread, and the index is thinned
# evenly in number.
python3 "$oracle" make zero "$work/many.flv" "$work/flat.flv"
seek flat oracle - "$work/flat.flv" \
  "flvkeys-index: $work/flat.flv: 14544 of its 20000 keyframes in the index, so that onMetaData stays within 262144 bytes"
rm "$work/flat.flv" "$work/flat.out"
# FILE's own properties over flvkeys's limit, its times going back: the
# index keeps the first keyframe and the last.
seek bigreset oracle - "$work/bigreset.flv" \
  "flvkeys-index: $work/bigreset.flv: its onMetaData holds 300507 bytes, over the 262144 that flvkeys reads"

# Cut short: at every byte of the first 40 and on each side of every tag's
# edge. Where the cut falls on an edge the file is whole, and shorter; past
# the header, the tags that are whole are indexed (one without its
# back-pointer too), and the rest is copied as it stands.
flv=$work/short.flv
python3 "$oracle" tags "$data/h264_aac.flv" >"$work/tags"
length=$(wc -c <"$data/h264_aac.flv")
{
  seq 0 40
  awk '{ print $1 - 1; print $1 + 1 }' "$work/tags"
  echo $((length - 4))
  echo $((length - 1))
} | sort -n -u | while read -r n; do
  head -c "$n" "$data/h264_aac.flv" >"$flv"
  if [ "$n" -lt 3 ]; then
    run "cut at $n" 1 "flvkeys-index: $flv: not an FLV file" "$index" "$flv"
  elif [ "$n" -lt 13 ]; then
    run "cut at $n" 1 "flvkeys-index: $flv: cut short in its header" "$index" "$flv"
  else
    message=$(awk -v n="$n" -v f="$flv" '
      n == $1 { exit }
      n < $1 + 11 { print "flvkeys-index: " f ": cut short in the tag header at " $1 "; copied as it stands from there"; exit }
      n < $1 + 11 + $2 { print "flvkeys-index: " f ": the tag at " $1 " (DataSize " $2 ") runs past the end of the file, at " n "; copied as it stands from there"; exit }
      n < $1 + 15 + $2 { print "flvkeys-index: " f ": the tag at " $1 " lacks its back-pointer; indexed, and copied as it stands"; exit }' "$work/tags")
    run "cut at $n" 0 "$message" "$index" "$flv"
    checked=$((checked + 1))
    python3 "$oracle" check "$flv" "$work/out" || fail "index cut at $n" "OUT is not FILE with its index (above)"
  fi
  echo "$checked $failed" >"$work/counts"
done
read -r checked failed <"$work/counts"

# onMetaData cut short at every byte of its body, as its DataSize says: the
# sample's, and the one with every type nested. Where only its end marker,
# or some of it, is missing, it is read; where it ends inside a property,
# however deeply nested, the whole ones before it are kept and the cut one
# is named and left out; inside the value's type or count it is refused.
for kind in h264_aac zoo; do
  mkdir "$work/$kind-cuts"
  python3 "$oracle" cuts "$work/$kind.flv" "$work/$kind-cuts" >"$work/$kind-edges"
  while read -r cut left; do
    flv=$work/$kind-cuts/$cut.flv
    said="flvkeys-index: $flv: the onMetaData at 13 is cut short"
    case $left in
      cut) run "$kind onMetaData cut at $cut" 1 "$said" "$index" "$flv"; continue ;;
      whole) said= ;;
      -) said="$said in the name of a property, which is left out" ;;
      *) said="$said in its property $left, which is left out" ;;
    esac
    run "$kind onMetaData cut at $cut" 0 "$said" "$index" "$flv"
    checked=$((checked + 1))
    python3 "$oracle" check "$flv" "$work/out" || fail "index $kind onMetaData cut at $cut" "OUT is not FILE with its index (above)"
  done <"$work/$kind-edges"
done

# Other bad files.
flv=$work/bad.flv
{ printf 'FLX'; tail -c +4 "$data/h264_aac.flv"; } >"$flv"
run "not FLV" 1 "flvkeys-index: $flv: not an FLV file" "$index" "$flv"
{ printf 'FLV\002'; tail -c +5 "$data/h264_aac.flv"; } >"$flv"
run "version 2" 1 "flvkeys-index: $flv: FLV version 2, not 1" "$index" "$flv"
python3 "$oracle" make dataoffset "$data/h264_aac.flv" "$flv"
run "DataOffset 8" 1 "flvkeys-index: $flv: its header says DataOffset 8, under 9" "$index" "$flv"
python3 "$oracle" make datasize "$data/h264_aac.flv" "$flv"
run "DataSize 16,777,215" 0 \
  "flvkeys-index: $flv: the tag at 13 (DataSize 16777215) runs past the end of the file, at $length; copied as it stands from there" \
  "$index" "$flv"
python3 "$oracle" make noname "$data/h264_aac.flv" "$flv"
run "a property with no name" 1 "flvkeys-index: $flv: the onMetaData at 13 holds a property with no name" "$index" "$flv"
python3 "$oracle" make huge "$data/h264_aac.flv" "$flv"
run "onMetaData over 16 MiB with the index" 1 "flvkeys-index: $flv: the index makes onMetaData too large for a tag" \
  "$index" "$flv"
# An onMetaData over what flvkeys reads, the most a tag holds, and a byte
# more: found from what the index adds to one 1,000,000 bytes short of that.
python3 "$oracle" make huge:1000000 "$data/h264_aac.flv" "$flv"
grown=$($limit "$index" "$flv" 2>&1 >/dev/null | sed -n 's/.*holds \([0-9]*\) bytes, over the 262144.*/\1/p')
grown=$((${grown:-0} - 16777215 + 1000000))
python3 "$oracle" make "huge:$grown" "$data/h264_aac.flv" "$flv"
run "onMetaData of 16,777,215 bytes with the index" 0 \
  "flvkeys-index: $flv: its onMetaData holds 16777215 bytes, over the 262144 that flvkeys reads" "$index" "$flv"
python3 "$oracle" make "huge:$((16777215 - 300000))" "$data/h264_aac.flv" "$flv"
run "onMetaData of 300,000 bytes with the index" 0 \
  "flvkeys-index: $flv: its onMetaData holds $((300000 + grown)) bytes, over the 262144 that flvkeys reads" "$index" "$flv"
python3 "$oracle" make "huge:$((grown - 1))" "$data/h264_aac.flv" "$flv"
run "onMetaData a byte over 16,777,215 with the index" 1 "flvkeys-index: $flv: the index makes onMetaData too large for a tag" \
  "$index" "$flv"
python3 "$oracle" make string "$data/h264_aac.flv" "$flv"
run "onMetaData a string" 1 "flvkeys-index: $flv: the onMetaData at 13 is of AMF0 type 2, not an ECMA array or an object" \
  "$index" "$flv"
# MovieClip and RecordSet are reserved, 17 switches to AMF3, the rest are
# not AMF0's.
for type in 4 14 17 18 255; do
  python3 "$oracle" make "type:$type" "$data/h264_aac.flv" "$flv"
  run "AMF0 type $type" 1 "flvkeys-index: $flv: the onMetaData at 13 holds AMF0 type $type, which this reader does not know" \
    "$index" "$flv"
done

# Wrong calls and the command's own errors.
usage=$("$index" --help)
run "index -h" 0 '' "$index" -h
printf '%s\n' "$usage" >"$work/usage"
mv "$work/out" "$work/got"
run "index -h is the usage" 0 '' cmp "$work/got" "$work/usage"
run "index with no argument" 2 "$usage" "$index"
run "index with two" 2 "$usage" "$index" a b
run "index with an option" 2 "$usage" "$index" -x
run "index -i with no file" 2 "$usage" "$index" -i
run "index on a missing file" 1 "flvkeys-index: $work/missing: No such file or directory" "$index" "$work/missing"
run "index on a folder" 1 "flvkeys-index: $work: not a regular file" "$index" "$work"
# Opening a FIFO would wait for a writer: it is refused at once.
mkfifo "$work/fifo"
run "index on a FIFO" 1 "flvkeys-index: $work/fifo: not a regular file" "$index" "$work/fifo"
cp "$data/h264_aac.flv" "$flv"
# shellcheck disable=SC2016 # the inner shell expands its own arguments
run "index onto FILE" 2 "flvkeys-index: standard output is $flv itself: send it to another file" \
  sh -c '"$1" "$2" >>"$2"' sh "$index" "$flv"
ln "$flv" "$work/hard.flv"
ln -s "$flv" "$work/sym.flv"
# shellcheck disable=SC2016
run "index onto a hard link of FILE" 2 "flvkeys-index: standard output is $work/hard.flv itself: send it to another file" \
  sh -c '"$1" "$2" >>"$3"' sh "$index" "$work/hard.flv" "$flv"
# shellcheck disable=SC2016
run "index of a symbolic link onto FILE" 2 "flvkeys-index: standard output is $work/sym.flv itself: send it to another file" \
  sh -c '"$1" "$2" 1<>"$3"' sh "$index" "$work/sym.flv" "$flv"
# shellcheck disable=SC2016
run "index onto FILE as /dev/stdout" 2 "flvkeys-index: standard output is /dev/stdout itself: send it to another file" \
  sh -c '"$1" /dev/stdout 1<>"$2"' sh "$index" "$flv"
run "FILE left as it was" 0 '' cmp "$flv" "$data/h264_aac.flv"
# FILE named -, and FILE while standard input is closed.
mkdir "$work/dash" && cp "$flv" "$work/dash/-"
$limit "$index" "$flv" >"$work/want.flv"
# shellcheck disable=SC2016
run "index of a file named -" 0 '' sh -c 'cd "$1" && "$2" -' sh "$work/dash" "$(cd "$(dirname "$index")" && pwd)/flvkeys-index"
mv "$work/out" "$work/got"
run "index of a file named -: OUT" 0 '' cmp "$work/got" "$work/want.flv"
# shellcheck disable=SC2016
run "index with standard input closed" 0 '' sh -c '"$1" "$2" <&-' sh "$index" "$flv"
mv "$work/out" "$work/got"
run "index with standard input closed: OUT" 0 '' cmp "$work/got" "$work/want.flv"
# > FILE: the shell has emptied FILE before index runs, and it says so.
# shellcheck disable=SC2016
run "index > FILE" 2 "flvkeys-index: standard output is $flv itself, which the shell emptied before flvkeys-index ran: nothing more done; send it to another file" \
  sh -c '"$1" "$2" >"$2"' sh "$index" "$flv"
cp "$data/h264_aac.flv" "$flv"
# A closed standard output, which FILE would otherwise be opened as.
# shellcheck disable=SC2016
run "index >&-" 2 "flvkeys-index: standard output is closed: send it to a file" \
  sh -c '"$1" "$2" >&-' sh "$index" "$flv"
run "FILE left as it was after >&-" 0 '' cmp "$flv" "$data/h264_aac.flv"
# -i mends in place (ext4, XFS) or clones (XFS, btrfs) where the file
# system lets it, its onMetaData padded.
case $(stat -f -c %T "$work") in
  ext2/ext3 | xfs | btrfs) padded=yes ;;
  *) padded=no ;;
esac
# probe_said FILE: what ffprobe says of FILE, without addresses or names.
probe_said() {
  $limit ffprobe -v warning -show_entries format=duration "$1" 2>&1 >/dev/null | sed 's/0x[0-9a-f]*//g; s#[^ ]*\.\(flv\|out\)##g'
}
# mended NAME GOT WANT: GOT, once its padding is taken out where it is
# padded, is WANT byte for byte.
mended() {
  checked=$((checked + 1))
  if [ "$padded" = yes ]; then
    python3 "$oracle" unpad "$2" "$work/unpadded" && cmp -s "$work/unpadded" "$3"
  else
    cmp -s "$2" "$3"
  fi || fail "$1" "$2 is not what index wrote"
}
# -- ends the options: a file whose name begins with -, indexed and mended.
cp "$data/h264_aac.flv" "$work/-i"
absolute=$(cd "$(dirname "$index")" && pwd)/flvkeys-index
# shellcheck disable=SC2016
run "index -- -i" 0 '' sh -c 'cd "$1" && "$2" -- -i' sh "$work" "$absolute"
$limit "$index" "$data/h264_aac.flv" >"$work/want"
checked=$((checked + 1))
cmp -s "$work/out" "$work/want" || fail "index -- -i" "not what index FILE writes"
# shellcheck disable=SC2016
run "index -i -- -i" 0 '' sh -c 'cd "$1" && "$2" -i -- -i' sh "$work" "$absolute"
mended "index -i -- -i" "$work/-i" "$work/want"
run "index -i -i" 2 "$usage" "$index" -i -i "$flv"
rm "$work/-i"

# -i: each FILE mended, with its mode, as index FILE > OUT writes it but
# for the padding of its onMetaData where the file system lets it be
# mended in place (ext4, XFS) or clones (XFS, btrfs); a symbolic link, a
# file with another hard link and a bad file left as they were, each named,
# the others mended all the same; nothing left beside them.
mkdir "$work/mend"
cp "$data/h264_aac.flv" "$work/mend/a.flv"
cp "$work/live.flv" "$work/mend/b.flv"
chmod 640 "$work/mend/a.flv"
chmod 604 "$work/mend/b.flv"
printf 'FLX' >"$work/mend/bad.flv"
cp "$data/h264_aac.flv" "$work/mend/linked.flv"
ln "$work/mend/linked.flv" "$work/linked.flv"
ln -s a.flv "$work/mend/sym.flv"
$limit "$index" "$data/h264_aac.flv" >"$work/a.want"
$limit "$index" "$work/live.flv" >"$work/b.want"
m=$work/mend
run "index -i" 1 "flvkeys-index: $m/bad.flv: not an FLV file
flvkeys-index: $m/bad.flv: left as it was
flvkeys-index: $m/sym.flv: a symbolic link: give the file it names
flvkeys-index: $m/linked.flv: has other hard links, which would go on naming the old file
flvkeys-index: $m/missing.flv: No such file or directory" \
  "$index" -i "$m/a.flv" "$m/bad.flv" "$m/sym.flv" "$m/linked.flv" "$m/missing.flv" "$m/b.flv"
checked=$((checked + 1))
got="$(stat -c '%n %a' "$m/a.flv" "$m/b.flv" | tr '\n' ' ')$(find "$m" -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ')"
[ "$got" = "$m/a.flv 640 $m/b.flv 604 a.flv b.flv bad.flv linked.flv sym.flv " ] || fail "index -i" "$got"
mended "index -i" "$m/a.flv" "$work/a.want"
mended "index -i" "$m/b.flv" "$work/b.want"
if ! { [ "$(cat "$m/bad.flv")" = FLX ] && cmp -s "$m/linked.flv" "$data/h264_aac.flv"; }; then
  fail "index -i" "a file that failed changed"
fi

# -i on the made inputs, twice (the second time onMetaData has room where
# the first padded it): what index wrote but for the padding, of which
# ffprobe and flvmeta --check say what they say of what index wrote, no
# more.
for name in h264_aac h263_mp3 object zoo trailing bare noend twice keyfirst live audio indexed; do
  flv=$data/$name.flv
  [ -f "$flv" ] || flv=$work/$name.flv
  cp "$flv" "$m/$name.flv"
  for pass in 1 2; do
    run "index -i $name, pass $pass" 0 '' "$index" -i "$m/$name.flv"
    # A second onMetaData before the media (twice) is merged into the first
    # and left out, which moves the bytes after it: such a file is copied,
    # as where nothing is padded.
    was=$padded
    [ "$name:$pass" != twice:1 ] || padded=no
    mended "index -i $name, pass $pass" "$m/$name.flv" "$work/$name.out"
    padded=$was
    checked=$((checked + 1))
    said=$(probe_said "$m/$name.flv") want=$(probe_said "$work/$name.out")
    [ "$said" = "$want" ] || fail "ffprobe on index -i $name" "it said: $said"
    if [ "$name" != keyfirst ]; then
      checked=$((checked + 1))
      errors=$($limit flvmeta --check "$m/$name.flv" | sed -n 's/.*: error \(E[0-9]*\):.*/\1/p' | sort -u | paste -s -d ,)
      want=$($limit flvmeta --check "$work/$name.out" | sed -n 's/.*: error \(E[0-9]*\):.*/\1/p' | sort -u | paste -s -d ,)
      [ "$errors" = "$want" ] || fail "flvmeta --check on index -i $name" "errors ${errors:-none}, ${want:-none} expected"
    fi
  done
  rm "$m/$name.flv"
done
# A full disk: nothing written where the new file was to go (its folder is a
# small file system of its own, where one can be mounted), FILE as it was.
if mkdir "$work/small" && mount -t tmpfs -o size=64k tmpfs "$work/small" 2>/dev/null; then
  cp "$data/h264_aac.flv" "$work/small/a.flv"
  head -c 20000 /dev/zero >"$work/small/filler" 2>/dev/null
  run "index -i on a full disk" 1 "flvkeys-index: write error: No space left on device
flvkeys-index: $work/small/a.flv: left as it was" "$index" -i "$work/small/a.flv"
  checked=$((checked + 1))
  left=$(find "$work/small" -mindepth 1 -printf '%f\n' | sort | paste -s -d ' ')
  if ! cmp -s "$work/small/a.flv" "$data/h264_aac.flv" || [ "$left" != "a.flv filler" ]; then
    fail "index -i on a full disk" "FILE changed, or a file left beside it: $left"
  fi
  umount "$work/small"
fi
# script(1) runs it with its standard streams on a terminal of its own, and
# copies what it writes there, line ends as \r\n.
checked=$((checked + 1))
$limit script -qec "'$index' '$data/h264_aac.flv'" /dev/null >"$work/out" 2>&1
got="$? $(tr -d '\r' <"$work/out")"
[ "$got" = "2 flvkeys-index: standard output is a terminal: send it to a file" ] || fail "index to a terminal" "$got"

# Standard output on a full disk, and a reader that goes away after 100
# bytes of a file larger than a pipe holds, with SIGPIPE as it comes and
# ignored.
# shellcheck disable=SC2016
run "index on a full disk" 1 "flvkeys-index: write error: No space left on device" \
  sh -c '"$1" "$2" >/dev/full' sh "$index" "$data/h264_aac.flv"
for pipe in default ignored; do
  # shellcheck disable=SC2016
  $limit sh -c '[ "$1" = default ] || trap "" PIPE; { "$2" "$3"; echo $? >"$4"; } | head -c 100 >/dev/null' \
    sh "$pipe" "$index" "$work/large.flv" "$work/status" 2>"$work/err"
  case $pipe in
    default) want='141 ' ;;
    *) want='1 flvkeys-index: write error: Broken pipe' ;;
  esac
  checked=$((checked + 1))
  got="$(cat "$work/status") $(cat "$work/err")"
  [ "$got" = "$want" ] || fail "index to a reader that goes away, SIGPIPE $pipe" "$got"
done

echo "index: $((checked - failed)) of $checked checks passed"
[ "$failed" -eq 0 ]
