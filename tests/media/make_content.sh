#!/usr/bin/env bash
# Generates the media the tests push (never committed): 10 s of 640x480 at
# 30 fps as H.264 (also at 2 Mbit/s), H.265 and MJPEG, and 48 kHz stereo noise as raw S16BE/S24BE;
# with "bench" also 10 s of 1080p30 H.264.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
gen() {  # gen <file> <ffmpeg arguments...>
  local file=$1
  shift
  [ -s "$file" ] && return 0
  ffmpeg -hide_banner -loglevel error -y "$@" "$file.tmp" && mv "$file.tmp" "$file"
}
video="-f lavfi -i testsrc=size=640x480:rate=30 -t 10"
gen test480.264 $video -c:v libx264 -preset veryfast -profile:v baseline -bf 0 -g 30 -pix_fmt yuv420p \
  -x264-params repeat-headers=1 -f h264
gen test480.265 $video -c:v libx265 -preset veryfast -bf 0 -g 30 -pix_fmt yuv420p \
  -x265-params repeat-headers=1:log-level=error -f hevc
# The load test's stream: 640x480 at about 2 Mbit/s, every picture different.
gen test480_2M.264 -f lavfi -i testsrc2=size=640x480:rate=30 -t 10 -vf noise=alls=10:allf=t+u -c:v libx264 \
  -preset ultrafast -tune zerolatency -bf 0 -g 30 -b:v 2M -maxrate 2M -bufsize 1M -pix_fmt yuv420p \
  -x264-params repeat-headers=1 -f h264
gen test480.mjpeg $video -c:v mjpeg -huffman default -pix_fmt yuvj420p -q:v 5 -f mjpeg
# Noise rather than a tone, so that any run of samples is found only once.
audio="-f lavfi -i anoisesrc=color=pink:sample_rate=48000:amplitude=0.3:seed=7 -t 10 -ac 2"
gen test.s16be $audio -f s16be
gen test.s24be $audio -f s24be
# The benchmarks' 1080p30 stream, about 150 KB per access unit (noise keeps
# the encoder at its bitrate).
if [ "${2:-}" = bench ]; then
  gen test1080.264 -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 10 -vf noise=alls=21:allf=t+u -c:v libx264 \
    -preset ultrafast -tune zerolatency -bf 0 -g 30 -crf 25.5 -pix_fmt yuv420p \
    -x264-params repeat-headers=1 -f h264
  # The fan-out's 8 Mbit/s stream.
  gen test1080_8M.264 -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 10 -vf noise=alls=10:allf=t+u -c:v libx264 \
    -preset ultrafast -tune zerolatency -bf 0 -g 30 -b:v 8M -maxrate 8M -bufsize 2M -pix_fmt yuv420p \
    -x264-params repeat-headers=1 -f h264
fi
