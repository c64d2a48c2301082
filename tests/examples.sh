#!/bin/sh
# shellcheck disable=SC2016 # the inner shells and perls expand their own variables
# Runs the installed commands on the sample files and compares what they
# print with what independent tools said of the same files. make-fixtures.sh
# made those answers in tests/data and tests/data/examples: the keyframes
# that hold a frame and their timestamps (NAME.times) come from node-av's
# demuxer, a current FFmpeg's, as its video packets marked as keyframes with
# their decoding times; every keyframe tag's offset (NAME.keys) from
# flvmeta's dump, or from node-av for the enhanced layout.
#
#   tests/examples.sh BINDIR
#
# BINDIR holds flvkeys, flvkeys-past, flvkeys-frames and flvkeys-times
# (tests/cut.sh checks flvkeys-cut). Every check runs under a timeout, and
# no file written can pass 64 MiB.
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: tests/examples.sh BINDIR" >&2; exit 2; }
bin=$(cd "$1" && pwd) || exit 2
data=$here/data
want=$data/examples
for program in flvkeys flvkeys-past flvkeys-frames flvkeys-times; do
  [ -x "$bin/$program" ] || { echo "examples: no $program in $bin" >&2; exit 2; }
done
ulimit -f $((64 * 2048))
limit=60

work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
checked=0 failed=0

# check NAME STATUS OUT ERR COMMAND...: runs COMMAND, which must end with
# STATUS, print the contents of the file OUT (unless OUT is -), and write
# the text ERR (a newline added unless it is empty) to standard error. What
# it printed stays in $work/out. A COMMAND that is not via (which gives each
# run its own timeout) is ended after $limit seconds (status 124).
# Its variables are named apart from the callers'.
check() {
  check_name=$1 check_status=$2 check_out=$3
  if [ -n "$4" ]; then printf '%s\n' "$4" >"$work/want-err"; else : >"$work/want-err"; fi
  shift 4
  if [ "$1" = via ]; then "$@"; else timeout "$limit" "$@"; fi >"$work/out" 2>"$work/err"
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

# via HOW FLV COMMAND...: runs COMMAND with FLV given as HOW says: as an
# argument (file), on standard input as a regular file (stdin), through a
# pipe, a FIFO or a Unix stream socket; a run that hangs is ended (status
# 124).
via() {
  via_how=$1 via_flv=$2
  shift 2
  case $via_how in
    file) timeout "$limit" "$@" "$via_flv" ;;
    stdin) timeout "$limit" "$@" <"$via_flv" ;;
    pipe)
      # shellcheck disable=SC2002 # a pipe is the point
      cat "$via_flv" | timeout "$limit" "$@" ;;
    fifo)
      rm -f "$work/fifo" && mkfifo "$work/fifo"
      timeout "$limit" cat "$via_flv" >"$work/fifo" &
      timeout "$limit" "$@" <"$work/fifo"
      set -- $? && wait && return "$1" ;;
    socket)
      perl -MSocket -e 'socketpair(my $mine, my $theirs, AF_UNIX, SOCK_STREAM, 0) or die "$!";
        my $flv = shift;
        if (!fork) { close $theirs; open(my $in, "<:raw", $flv) or die; print {$mine} <$in>; exit }
        close $mine; open(STDIN, "<&", $theirs) or die; exec @ARGV or die' \
        "$via_flv" timeout "$limit" "$@" ;;
  esac
}

# Each sample, of each layout: the original one (H.264, Sorenson H.263, HEVC
# with CodecID 12), the enhanced one (HEVC, AV1, VP9), and timestamps past
# 24 bits.
for name in h264_aac h263_mp3 h264_late codecid12 hevc_aac av1 vp9_mp3; do
  flv=$data/$name.flv
  cut -d ' ' -f 1 "$want/$name.times" >"$work/frames"
  for how in file stdin pipe fifo socket; do
    check "frames $name, $how" 0 "$work/frames" '' via "$how" "$flv" "$bin/flvkeys-frames"
    check "times $name, $how" 0 "$want/$name.times" '' via "$how" "$flv" "$bin/flvkeys-times"
    check "past $name, $how" 0 "$data/$name.keys" '' via "$how" "$flv" "$bin/flvkeys-past"
  done
done

# Tags over the limit, on every input: every keyframe from past, every frame
# from frames and times. oversize.flv's one keyframe tag is an H.264
# configuration (0x17 0x00). The spliced file's frames are the sample's,
# after the 270,015 bytes spliced in at 13, and the H.264 keyframe spliced in
# at 20538 with the next one's time (oversized.sh), then after 300,015 more.
awk '{ print $1 + 270015 + ($1 >= 20538 ? 300015 : 0), $2 }
  $1 == 20538 { print $1 + 270015, $2 }' "$want/h264_aac.times" | sort -n >"$work/oversized.times"
cut -d ' ' -f 1 "$work/oversized.times" >"$work/oversized.frames"
timeout "$limit" "$data/oversized.sh" >"$work/oversized.flv"
for how in file stdin pipe socket; do
  check "past oversize, $how" 0 "$want/oversize.keys" '' via "$how" "$data/oversize.flv" "$bin/flvkeys-past"
  check "frames oversize, $how" 0 "$none" '' via "$how" "$data/oversize.flv" "$bin/flvkeys-frames"
  check "past oversized, $how" 0 "$want/oversized.keys" '' via "$how" "$work/oversized.flv" "$bin/flvkeys-past"
  check "frames oversized, $how" 0 "$work/oversized.frames" '' via "$how" "$work/oversized.flv" "$bin/flvkeys-frames"
  check "times oversized, $how" 0 "$work/oversized.times" '' via "$how" "$work/oversized.flv" "$bin/flvkeys-times"
done

# Input cut short, at every byte of the first 40 and around each keyframe
# tag of the sample: fewer than 3 bytes are not FLV, 3 have no version; a
# keyframe counts for past once its body's first byte came, and for frames
# and times once its second (AVCPacketType, 1 for a frame) came too.
flv=$data/h264_aac.flv
for length in $(seq 0 40) $(awk '{ for (d = -1; d <= 13; d++) print $1 + d }' "$data/h264_aac.keys"); do
  head -c "$length" "$flv" >"$work/short.flv"
  case $length in
    0 | 1 | 2) status=255 message="Fatal: FLV file not starting with FLV '$(head -c "$length" "$flv")'" ;;
    3) status=255 message="Fatal: I don't support FLV version other than 1" ;;
    *) status=0 message= ;;
  esac
  awk -v n="$length" '$1 + 12 <= n' "$data/h264_aac.keys" >"$work/short.keys"
  awk -v n="$length" '$1 + 13 <= n' "$want/h264_aac.times" >"$work/short.times"
  cut -d ' ' -f 1 "$work/short.times" >"$work/short.frames"
  for how in stdin pipe; do
    check "past on $length bytes, $how" "$status" "$work/short.keys" "$message" via "$how" "$work/short.flv" "$bin/flvkeys-past"
    [ "$length" -gt 40 ] || continue
    check "frames on $length bytes, $how" "$status" "$work/short.frames" "$message" via "$how" "$work/short.flv" "$bin/flvkeys-frames"
    check "times on $length bytes, $how" "$status" "$work/short.times" "$message" via "$how" "$work/short.flv" "$bin/flvkeys-times"
  done
done

# A DataSize of 16,777,215 (0xFFFFFF), a keyframe's, whose body ends early;
# a tag header cut short after the spliced tags over the limit.
{ head -c 13 "$flv" && printf '\011\377\377\377\000\000\144\000\000\000\000\027\001\000\000\000'; } >"$work/huge.flv"
echo 13 >"$work/huge.keys"
echo '13 100' >"$work/huge.times"
head -c $((590568 + 5)) "$work/oversized.flv" >"$work/huge-late.flv"
head -n 3 "$work/oversized.times" >"$work/huge-late.times"
for how in file pipe; do
  check "past, DataSize 16777215, $how" 0 "$work/huge.keys" '' via "$how" "$work/huge.flv" "$bin/flvkeys-past"
  check "frames, DataSize 16777215, $how" 0 "$work/huge.keys" '' via "$how" "$work/huge.flv" "$bin/flvkeys-frames"
  check "times, DataSize 16777215, $how" 0 "$work/huge.times" '' via "$how" "$work/huge.flv" "$bin/flvkeys-times"
  check "times, a header cut short past the limit, $how" 0 "$work/huge-late.times" '' \
    via "$how" "$work/huge-late.flv" "$bin/flvkeys-times"
done

# flvkeys's other messages, with its status.
printf 'FLX\001' >"$work/signature.flv"
printf 'FLV\002' >"$work/version.flv"
for flv in "$work/signature.flv" "$work/version.flv"; do
  message=$("$bin/flvkeys" <"$flv" 2>&1)
  for command in frames times past; do
    check "$command $(basename "$flv")" 255 "$none" "$message" "$bin/flvkeys-$command" "$flv"
  done
done

# The commands' own errors: a wrong call (status 2), a file that cannot be
# read (status 1). -h is --help; a FILE named -, or given while standard
# input is closed, is read as any other.
mkdir "$work/dash" && cp "$data/h264_aac.flv" "$work/dash/-"
for command in frames times past; do
  usage=$("$bin/flvkeys-$command" --help)
  printf '%s\n' "$usage" >"$work/usage"
  check "$command -h" 0 "$work/usage" '' "$bin/flvkeys-$command" -h
  "$bin/flvkeys-$command" "$data/h264_aac.flv" >"$work/want"
  check "$command on a file named -" 0 "$work/want" '' sh -c 'cd "$1" && "$2" -' sh "$work/dash" "$bin/flvkeys-$command"
  check "$command with standard input closed" 0 "$work/want" '' sh -c '"$1" "$2" <&-' sh "$bin/flvkeys-$command" "$data/h264_aac.flv"
  check "$command with three" 2 "$none" "$usage" "$bin/flvkeys-$command" a b c
  check "$command with an option" 2 "$none" "$usage" "$bin/flvkeys-$command" -x
  check "$command on a missing file" 1 "$none" \
    "flvkeys-$command: $work/missing: No such file or directory" \
    "$bin/flvkeys-$command" "$work/missing"
  check "$command on a folder" 1 "$none" "flvkeys-$command: $work: Is a directory" \
    "$bin/flvkeys-$command" "$work"
done

# Standard output on a full disk: a write error, never a success. A reader
# that went away: SIGPIPE's status, as flvkeys's, and no message; with
# SIGPIPE ignored, the write message. Each ends at once, whatever the input.
gone='pipe(my $r, my $w) or die; close $r; open(STDOUT, ">&", $w) or die;
  $SIG{PIPE} = "IGNORE" if $ENV{IGNORE}; exec @ARGV or die'
for command in frames times past; do
  program=$bin/flvkeys-$command flv=$work/oversized.flv
  check "$command on a full disk" 1 "$none" "flvkeys-$command: write error: No space left on device" \
    sh -c '"$1" "$2" >/dev/full' sh "$program" "$flv"
  check "$command on a full disk, pipe" 1 "$none" "flvkeys-$command: write error: No space left on device" \
    sh -c 'cat "$2" | "$1" >/dev/full' sh "$program" "$flv"
  check "$command to a reader gone" 141 "$none" '' perl -e "$gone" "$program" "$flv"
  check "$command to a reader gone, pipe" 141 "$none" '' perl -e "$gone" sh -c 'cat "$2" | "$1"' sh "$program" "$flv"
  check "$command to a reader gone, SIGPIPE ignored" 1 "$none" "flvkeys-$command: write error: Broken pipe" \
    env IGNORE=1 perl -e "$gone" "$program" "$flv"
done

# Each line out before the walk waits for more input: a writer that holds
# back the rest of the input until the line it waits for has come (60 s at
# most, then the check fails). The keyframe at 10264 is one that flvkeys
# finds; the one at 290553 lies past the limit.
live='use IO::Handle; my ($flv, $split, $line) = splice(@ARGV, 0, 3);
  open(my $in, "<:raw", $flv) or die; read($in, my $all, -s $in);
  pipe(my $from, my $to) or die; pipe(my $feed, my $into) or die;
  if (!fork) { open(STDIN, "<&", $feed); open(STDOUT, ">&", $to); exec @ARGV or die }
  close $feed; close $to; $into->autoflush(1);
  print {$into} substr($all, 0, $split);
  my $got = ""; local $SIG{ALRM} = sub { print $got, "no $line yet\n"; exit 1 }; alarm 60;
  sysread($from, $got, 4096, length $got) || last until $got =~ /^$line\b/m;
  alarm 0; print {$into} substr($all, $split); close $into;
  print $got, <$from>; wait; exit($? >> 8)'
for command in frames times past; do
  for at in 290553 10264; do
    if [ "$at" -lt 20538 ]; then flv=$data/h264_aac.flv; else flv=$work/oversized.flv; fi
    via file "$flv" "$bin/flvkeys-$command" >"$work/all"
    check "$command shows $at before more input comes" 0 "$work/all" '' \
      perl -e "$live" "$flv" $((at + 27)) "$at" "$bin/flvkeys-$command"
  done
done

# What follows a version flvkeys rejects is left to the next reader of a
# file; after a walk past the limit, the input is left at its end.
printf 'FLV\002, and the rest\n' >"$work/v2.flv"
printf ', and the rest\n' >"$work/rest"
for command in frames times past; do
  check "$command leaves the rest" 0 "$work/rest" "Fatal: I don't support FLV version other than 1" \
    sh -c '"$1" 2>&1 >/dev/null | cat >&2; cat' sh "$bin/flvkeys-$command" <"$work/v2.flv"
  check "$command leaves the input at its end" 0 "$none" '' \
    sh -c '"$1" >/dev/null; cat' sh "$bin/flvkeys-$command" <"$work/oversized.flv"
done

echo "examples: $((checked - failed)) of $checked checks passed"
[ "$failed" -eq 0 ]
