#!/usr/bin/env bash
# Remakes the encoder files here, their expected keyframe offsets, and the
# enhanced sample among the fuzz seeds. The test suite needs none of the tools
# named here.
#
# The original-layout files (H.264 with AAC, Sorenson H.263 with MP3) need
# ffmpeg and flvmeta (Debian's packages). Their offsets come from flvmeta's
# dump of every tag: the video tags that it calls a keyframe (Sorenson H.263)
# or a seekable frame (H.264, whose codec configuration and end-of-sequence
# tags are marked that way too).
#
# h264_late.flv is H.264 whose timestamps start at 16,776,867 ms (4 h 39 min),
# so that its last two keyframes need TimestampExtended, the 8 bits above
# Timestamp's 24.
#
# The enhanced files (FourCC-signalled HEVC with AAC, AV1, VP9 with MP3) need
# ffmpeg, node and npm. Debian's ffmpeg 5.1 encodes these codecs but cannot
# write them into FLV, so it writes Matroska, and enhanced.mjs copies the
# streams into FLV with the npm package node-av, whose prebuilt module carries
# a current FFmpeg's libraries. npm installs node-av into NODE_AV_DIR, by
# default a folder in the user's cache, never into this repository. Their
# offsets come from node-av's demuxer, not from flvmeta, which does not know
# that layout: the video packets that it marks as keyframes, and the codec
# configuration tags (SequenceStart), which it takes as codec parameters
# rather than packets (enhanced.mjs says more).
#
# codecid12.flv is hevc_aac.flv rewritten by codecid12.py into the original
# layout with CodecID 12, as live-streaming services write HEVC; its offsets
# come from flvmeta, which knows no codec 12 but reads every FrameType.
#
# For the example scripts (tests/examples.sh), examples/ holds:
# - NAME.times: the keyframes that hold a frame, "OFFSET TIME", from node-av's
#   demuxer (enhanced.mjs times): its video packets marked as keyframes,
#   with their timestamps; a codec configuration or end of sequence is no
#   packet there;
# - NAME-cut.keys and NAME-cut.times: the same, and the keyframe offsets as
#   above, for flvkeys-cut's copy of NAME.flv that starts at its second
#   frame, which node-av decodes here without an error;
# - oversize.keys and oversized.keys: flvmeta's keyframe offsets for
#   oversize.flv and for what oversized.sh writes, whose tags over flvkeys's
#   limit flvmeta reads like any other.
set -euo pipefail
cd "$(dirname "$0")"

ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=320x240:rate=15 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 2 -c:v libx264 -preset veryfast -g 10 -pix_fmt yuv420p -c:a aac -b:a 48k h264_aac.flv
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=176x144:rate=15 -f lavfi -i sine=frequency=660:sample_rate=22050 \
  -t 2 -c:v flv1 -g 8 -q:v 6 -c:a libmp3lame -b:a 32k -ar 22050 h263_mp3.flv
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=160x120:rate=15 \
  -t 2 -c:v libx264 -preset veryfast -g 10 -pix_fmt yuv420p -output_ts_offset 16777 h264_late.flv

# flvmeta_keys FILE: the video tags of FILE that flvmeta's dump calls a
# keyframe or a seekable frame. flvmeta's status says whether the file ended
# inside a tag, which oversize.flv does.
flvmeta_keys() {
  { flvmeta --full-dump --xml "$1" || true; } |
    awk '/<tag type="video"/ { match($0, /offset="[0-9]+"/); offset = substr($0, RSTART + 8, RLENGTH - 9) }
         /<videoData .*frameType="(keyframe|seekable frame)"/ { print offset }'
}

for name in h264_aac h263_mp3 h264_late; do
  flvmeta_keys "$name.flv" >"$name.keys"
done

node_av_version=6.1.1
export NODE_AV_DIR="${NODE_AV_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/flvkeys-fixtures/node-av-$node_av_version}"
if [ ! -f "$NODE_AV_DIR/node_modules/node-av/package.json" ]; then
  mkdir -p "$NODE_AV_DIR"
  # The install scripts only look for or fetch an ffmpeg program; the
  # libraries come in the prebuilt module, an optional dependency.
  npm install --prefix "$NODE_AV_DIR" --no-save --no-audit --no-fund --ignore-scripts "node-av@$node_av_version"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Three keyframes each (every tenth of 30 frames). HEVC without B-frames, so
# that every frame has its composition time equal to its decoding time and is
# written as CodedFramesX; AV1 and VP9 frames are written as CodedFrames.
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=320x240:rate=15 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 2 -c:v libx265 -preset veryfast -x265-params log-level=error:keyint=10:min-keyint=10:scenecut=0:bframes=0 \
  -pix_fmt yuv420p -c:a aac -b:a 48k "$work/hevc_aac.mkv"
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=320x240:rate=15 \
  -t 2 -c:v libaom-av1 -cpu-used 8 -g 10 -crf 40 -b:v 0 -pix_fmt yuv420p "$work/av1.mkv"
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=320x240:rate=15 -f lavfi -i sine=frequency=660:sample_rate=22050 \
  -t 2 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 10 -crf 40 -b:v 0 -pix_fmt yuv420p \
  -c:a libmp3lame -b:a 32k -ar 22050 "$work/vp9_mp3.mkv"

for name in hevc_aac av1 vp9_mp3; do
  node enhanced.mjs copy "$work/$name.mkv" "$name.flv"
  node enhanced.mjs keys "$name.flv" >"$name.keys"
done

python3 codecid12.py hevc_aac.flv codecid12.flv
flvmeta_keys codecid12.flv >codecid12.keys

mkdir -p examples
for name in h264_aac h263_mp3 h264_late hevc_aac av1 vp9_mp3 codecid12; do
  node enhanced.mjs times "$name.flv" >"examples/$name.times"
  at=$(awk 'NR == 2 { print $1 }' "examples/$name.times")
  flvkeys-cut "$name.flv" "$at" >"$work/$name-cut.flv" 2>/dev/null
  node enhanced.mjs decode "$work/$name-cut.flv" >/dev/null
  node enhanced.mjs times "$work/$name-cut.flv" >"examples/$name-cut.times"
  case $name in
    hevc_aac | av1 | vp9_mp3) node enhanced.mjs keys "$work/$name-cut.flv" >"examples/$name-cut.keys" ;;
    *) flvmeta_keys "$work/$name-cut.flv" >"examples/$name-cut.keys" ;;
  esac
done
flvmeta_keys oversize.flv >examples/oversize.keys
./oversized.sh >"$work/oversized.flv"
flvmeta_keys "$work/oversized.flv" >examples/oversized.keys

# The fuzz seed: the first six tags of the AV1 file (metadata, configuration,
# colour metadata, the first keyframe and two inter frames).
end=$(node enhanced.mjs tags av1.flv | awk 'NR == 7 { print $1 }')
head -c "$end" av1.flv >../../fuzz/seeds/enhanced.flv

# Every cut of every sample, at each keyframe that holds a frame, decodes.
./decode-cuts.sh
