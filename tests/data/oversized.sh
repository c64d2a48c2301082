#!/bin/sh
# Writes to standard output h264_aac.flv with two tags over flvkeys's limit
# of 262,144 bytes spliced in, each with its back-pointer:
# - before the first tag, an audio tag of 270,000 bytes whose body begins
#   with 0x17, as an H.264 keyframe's does: no keyframe, being audio;
# - before the keyframe at 20538, an H.264 keyframe of 300,000 bytes (a NALU
#   tag, 0x17 0x01, then zeros) with that keyframe's timestamp, 1333.
set -eu
source=$(dirname "$0")/h264_aac.flv
head -c 13 "$source"
printf '\010\004\036\260\000\000\000\000\000\000\000\027'
head -c 269999 /dev/zero
printf '\000\004\036\273'
head -c 20538 "$source" | tail -c +14
printf '\011\004\223\340\000\005\065\000\000\000\000\027\001'
head -c 299998 /dev/zero
printf '\000\004\223\353'
tail -c +20539 "$source"
