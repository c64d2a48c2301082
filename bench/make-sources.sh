#!/usr/bin/env bash
# Remakes the three short encoder files that the benchmark repeats into its
# 1 GiB inputs. Needs ffmpeg (Debian's package); the benchmark itself does not.
# Noise keeps the encoder from making the frames smaller than the bitrate.
set -euo pipefail
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=1280x720:rate=30,noise=alls=30:allf=t" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 1 \
  -c:v libx264 -preset veryfast -b:v 2500k -maxrate 2500k -bufsize 2500k -g 30 -pix_fmt yuv420p \
  -c:a aac -b:a 128k typical.flv
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=192x144:rate=30,noise=alls=20:allf=t" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 2 \
  -c:v libx264 -preset veryfast -b:v 200k -maxrate 200k -bufsize 200k -g 30 -pix_fmt yuv420p \
  -c:a aac -b:a 64k small.flv
# Constant bitrate as a live encoder sends it (nal-hrd=cbr fills up to the
# rate), with a 2 Mbit buffer so that no frame, the first keyframe included,
# comes near the 262,144-byte limit on a tag's body, where flvkeys stops.
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=1920x1080:rate=30,noise=alls=30:allf=t" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 3 \
  -c:v libx264 -preset veryfast -b:v 8M -maxrate 8M -bufsize 2M -x264-params nal-hrd=cbr \
  -g 30 -pix_fmt yuv420p -c:a aac -b:a 128k 1080p.flv
# Large tags, as a 4K camera or a high-rate live encoder sends them: 40
# Mbit/s at 30 frames a second is about 166 KB a frame, and the same 2 Mbit
# buffer keeps every frame under the limit (the keyframe, the largest, is
# about 204 KB).
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=3840x2160:rate=30,noise=alls=30:allf=t" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 0.6 \
  -c:v libx264 -preset veryfast -b:v 40M -maxrate 40M -bufsize 2M -x264-params nal-hrd=cbr \
  -g 30 -pix_fmt yuv420p -c:a aac -b:a 128k 4k.flv
