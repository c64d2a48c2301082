#!/usr/bin/env bash
# Cuts each sample with flvkeys-cut at every keyframe that holds a frame
# and decodes the cut: Debian's ffmpeg for the original layout, node-av
# (enhanced.mjs decode, FFmpeg 8.1) for the enhanced layout and CodecID 12,
# which Debian's ffmpeg cannot read. Any message of the decoder, or a stream
# the sample does not have, fails it; but FFmpeg's reader warns of a keyframe
# index of one entry, as a cut at the last keyframe has, and passes over it.
# tests/cut.sh checks the cuts' pictures too. Needs flvkeys-cut on PATH, ffmpeg, ffprobe
# and, in NODE_AV_DIR, node-av (make-fixtures.sh installs it).
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
streams() { ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$1" | sort; }
for name in h264_aac h263_mp3 h264_late codecid12 hevc_aac av1 vp9_mp3; do
  while read -r at _; do
    flvkeys-cut "$name.flv" "$at" >"$work/cut.flv" 2>/dev/null
    case $name in
      h264_aac | h263_mp3 | h264_late)
        ffmpeg -nostdin -v error -i "$work/cut.flv" -f null - >"$work/said" 2>&1
        diff <(streams "$name.flv") <(streams "$work/cut.flv") >>"$work/said" || true ;;
      *)
        node enhanced.mjs decode "$work/cut.flv" </dev/null 2>&1 >"$work/cut.streams" |
          { grep -v 'Invalid keyframes object, skipping\.$' || true; } >"$work/said"
        node enhanced.mjs decode "$name.flv" </dev/null 2>/dev/null | cut -d , -f 1 |
          diff - <(cut -d , -f 1 "$work/cut.streams") >>"$work/said" || true ;;
    esac
    if [ -s "$work/said" ]; then
      failed=1
      echo "cut $name.flv $at:"
      cat "$work/said"
    fi
  done <"examples/$name.times"
done
[ "$failed" -eq 0 ] && echo "decode-cuts: every cut decodes without a message"
