#!/usr/bin/env bash
# Remakes the encoder files here and their expected keyframe offsets.
# Needs ffmpeg and flvmeta (Debian's packages); the test suite needs neither.
# The offsets come from flvmeta's dump of every tag: the video tags that it
# calls a keyframe (Sorenson H.263) or a seekable frame (H.264, whose codec
# configuration and end-of-sequence tags are marked that way too).
set -euo pipefail
cd "$(dirname "$0")"

ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=320x240:rate=15 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 2 -c:v libx264 -preset veryfast -g 10 -pix_fmt yuv420p -c:a aac -b:a 48k h264_aac.flv
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=176x144:rate=15 -f lavfi -i sine=frequency=660:sample_rate=22050 \
  -t 2 -c:v flv1 -g 8 -q:v 6 -c:a libmp3lame -b:a 32k -ar 22050 h263_mp3.flv

for flv in h264_aac.flv h263_mp3.flv; do
  flvmeta --full-dump --xml "$flv" |
    awk '/<tag type="video"/ { match($0, /offset="[0-9]+"/); offset = substr($0, RSTART + 8, RLENGTH - 9) }
         /<videoData .*frameType="(keyframe|seekable frame)"/ { print offset }' >"${flv%.flv}.keys"
done
