#!/bin/sh
# Makes the MPEG-2 low-sampling-rate layer II test streams and their
# references: twolame (16 and 24 kHz, and joint stereo at 22.05 kHz) and
# ffmpeg's mp2 encoder (22.05 kHz mono and stereo), mono, stereo and joint
# stereo; the reference is mpg123's float decoding rounded to 16 bits.  Needs: sox twolame ffmpeg mpg123 python3.
#   tests/audiodec/data/make_lsf_layer2.sh
set -eu
out=$(cd "$(dirname "$0")" && pwd)/lsf-layer2
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for rate in 16000 22050 24000; do
    sox -R -n -r $rate -c 2 -b 16 "$tmp/src$rate.wav" synth 0.4 sine 300-2500 sine 440 remix 1 1v0.5,2 \
        gain -3 2>/dev/null
    sox -R -n -r $rate -c 1 -b 16 "$tmp/noise$rate.wav" synth 0.4 pinknoise gain -14 2>/dev/null
    sox -m "$tmp/src$rate.wav" "$tmp/noise$rate.wav" "$tmp/mix$rate.wav" 2>/dev/null || \
        cp "$tmp/src$rate.wav" "$tmp/mix$rate.wav"
    sox "$tmp/mix$rate.wav" -c 1 "$tmp/mono$rate.wav"
    for mode in mono stereo joint; do
        src=$tmp/mix$rate.wav
        [ $mode = mono ] && src=$tmp/mono$rate.wav
        name=$out/l2-${rate}-${mode}.mp2
        if [ $rate = 22050 ] && [ $mode != joint ]; then
            case $mode in mono) b=64k ;; stereo) b=128k ;; esac
            ffmpeg -loglevel error -y -i "$src" -c:a mp2 -b:a $b -f mp2 "$name"
        else
            case $mode in mono) b=64; m=m ;; stereo) b=128; m=s ;; joint) b=48; m=j ;; esac
            twolame --quiet -b $b -m $m "$src" "$name"
        fi
        mpg123 -q -e f32 -s "$name" > "$tmp/ref.f32"
        python3 - "$tmp/ref.f32" "${name%.mp2}.pcm" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
f = struct.unpack('<%df' % (len(d) // 4), d)
s = [max(-32768, min(32767, int(round(v * 32768.0)))) for v in f]
open(sys.argv[2], 'wb').write(struct.pack('<%dh' % len(s), *s))
PY
    done
done
ls -l "$out"
