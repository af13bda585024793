#!/usr/bin/env bash
# Makes the fuzzing seed corpora in tests/fuzz/corpus/: small files written
# by the system's own savers (through velmoran_headless) and by the
# reference tools (cjpeg, sox, ffmpeg, tar), plus a few programs, profiles
# and formats. The files are committed; run this again only to renew them.
#
#   tests/fuzz/make_corpus.sh BUILD_DIR
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
headless=$(cd "$build" && pwd)/velmoran_headless
corpus=$here/corpus
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmoran_corpus.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

for d in compile code container png gif jpeg wave aiff tar profile printf; do
    rm -rf "${corpus:?}/$d"
    mkdir -p "$corpus/$d"
done

# Programs: the examples and a few small golden programs of different
# areas, as source and as compiled code.
cp "$here/../../examples/"*.velm "$corpus/compile/"
for p in control_flow/loops functions/recursion strings_formatting/printf_formats \
         containers/element_access operators/precedence math/rounding; do
    f="$here/../programs/$p.velm"
    [ -f "$f" ] && cp "$f" "$corpus/compile/$(echo "$p" | tr / _).velm"
done
for f in "$corpus/compile/"*.velm; do
    name=$(basename "$f" .velm)
    cp "$f" "$scratch/$name.velm"
    (cd "$scratch" && HOME="$scratch" "$headless" -c "$name.velm" >/dev/null 2>&1) || true
    [ -f "$scratch/$name.velmcode" ] && cp "$scratch/$name.velmcode" "$corpus/code/"
done

# The system's own savers: images, an animation, sound and container files.
cat > "$scratch/save.velm" <<'PROG'
img = new(12, 8, PIXEL)
y = 0
while y < 8 {
    x = 0
    while x < 12 { img[x, y] = (x * 20) | ((y * 30) << 8) | (90 << 16) x + 1 }
    y + 1
}
save(img, "own.png", FORMAT_PNG)
save(img, "own.jpg", FORMAT_JPEG, 80 | JPEG_H2V2)
save(img, "own_h1v1.jpg", FORMAT_JPEG, 90 | JPEG_H1V1)
save(img, "own.gif", FORMAT_GIF)
img.note = "kept"
img.fps = 7
save(img, "own.velmc", FORMAT_VELMCONTAINER)
set_key_color(img, img[0, 0])
save(img, "own_key.png", FORMAT_PNG)
create_anim(img)
clone_frame(img)
img[1, 1] = 0xFFFFFF
pack_frame(img)
save(img, "own_anim.gif", FORMAT_GIF)
save(img, "own_anim.velmc", FORMAT_VELMCONTAINER)
s = new(64, 1, INT16)
i = 0
while i < 64 { s[i] = i * 500 - 16000 i + 1 }
s.sample_rate = 8000
s.channels = 2
save(s, "own16.wav", FORMAT_WAVE)
f = new(32, 1, FLOAT32)
i = 0
while i < 32 { f[i] = sin(i / 3) i + 1 }
save(f, "own_float.wav", FORMAT_WAVE)
b = new(32, 1, INT8)
i = 0
while i < 32 { b[i] = i * 8 - 128 i + 1 }
save(b, "own8.wav", FORMAT_WAVE)
PROG
(cd "$scratch" && HOME="$scratch" "$headless" save.velm >/dev/null 2>&1) || true
for f in own.png own_key.png; do cp "$scratch/$f" "$corpus/png/"; done
for f in own.jpg own_h1v1.jpg; do cp "$scratch/$f" "$corpus/jpeg/"; done
for f in own.gif own_anim.gif; do cp "$scratch/$f" "$corpus/gif/"; done
for f in own.velmc own_anim.velmc; do cp "$scratch/$f" "$corpus/container/"; done
for f in own16.wav own_float.wav own8.wav; do cp "$scratch/$f" "$corpus/wave/"; done

# The reference tools.
printf 'P6\n9 7\n255\n' > "$scratch/src.ppm"
head -c 189 /dev/urandom > "$scratch/noise"
cat "$scratch/noise" >> "$scratch/src.ppm"
cjpeg -quality 75 -outfile "$corpus/jpeg/cjpeg_h2v2.jpg" "$scratch/src.ppm"
cjpeg -progressive -outfile "$corpus/jpeg/cjpeg_progressive.jpg" "$scratch/src.ppm"
cjpeg -restart 1B -sample 2x1 -outfile "$corpus/jpeg/cjpeg_restart.jpg" "$scratch/src.ppm"
cjpeg -rgb -outfile "$corpus/jpeg/cjpeg_rgb.jpg" "$scratch/src.ppm"
cjpeg -rgb -sample 2x2,1x1,1x1 -outfile "$corpus/jpeg/cjpeg_rgb_h2v2.jpg" "$scratch/src.ppm"
# A progressive file whose data end before its last scan header.
python3 -c "import sys; b = open(sys.argv[1], 'rb').read(); open(sys.argv[2], 'wb').write(b[:b.rfind(b'\xff\xda')])" \
    "$corpus/jpeg/cjpeg_progressive.jpg" "$corpus/jpeg/cjpeg_progressive_cut.jpg"
cjpeg -grayscale -optimize -outfile "$corpus/jpeg/cjpeg_grey.jpg" "$scratch/src.ppm"
ffmpeg -loglevel error -y -i "$scratch/src.ppm" "$corpus/png/ffmpeg_rgb.png"
ffmpeg -loglevel error -y -i "$scratch/src.ppm" -pix_fmt pal8 "$corpus/png/ffmpeg_pal8.png"
ffmpeg -loglevel error -y -i "$scratch/src.ppm" -pix_fmt gray16be "$corpus/png/ffmpeg_grey16.png"
ffmpeg -loglevel error -y -i "$scratch/src.ppm" -pix_fmt rgba "$corpus/png/ffmpeg_rgba.png"
ffmpeg -loglevel error -y -i "$scratch/src.ppm" "$corpus/gif/ffmpeg.gif"
# Thirty frames, each drawing only what changed.
ffmpeg -loglevel error -y -f lavfi -i testsrc=size=16x12:rate=10 -frames:v 30 \
    "$corpus/gif/ffmpeg_frames.gif"
for spec in "-b 16 -e signed wave_16.wav" "-b 24 -e signed wave_24.wav" \
            "-b 32 -e signed wave_32.wav" "-b 8 -e unsigned wave_8.wav" \
            "-b 32 -e float wave_float.wav" "-b 8 -e u-law wave_ulaw.wav" \
            "-b 16 -e signed aiff_16.aiff" "-b 24 -e signed aiff_24.aiff" \
            "-b 8 -e signed aiff_8.aiff" "-b 32 -e float aifc_float.aifc"; do
    set -- $spec
    out=$5
    dir=wave
    case $out in aif*) dir=aiff ;; esac
    sox -n -r 8000 -c 2 "$1" "$2" "$3" "$4" "$corpus/$dir/$out" synth 0.004 sine 440
done

# Archives: a member at the top, one in a folder, an empty one.
mkdir -p "$scratch/tar/sub"
printf 'hello\n' > "$scratch/tar/hello.txt"
head -c 300 /dev/urandom > "$scratch/tar/sub/data.bin"
: > "$scratch/tar/empty"
(cd "$scratch/tar" && tar --format=ustar -cf "$corpus/tar/ustar.tar" hello.txt sub/data.bin empty)
(cd "$scratch/tar" && tar --format=gnu -cf "$corpus/tar/gnu.tar" hello.txt sub)

# Profiles.
printf 'audiodriver oss\nbuffer 512\nwidth 640\nheight 480\n' > "$corpus/profile/plain.ini"
printf '// comment\nwidth=100000\nheight -5\nfullscreen\n\n\ntheme "dark"\nbuffer\t2048\r\n' \
    > "$corpus/profile/unusual.ini"

# Formats for sprintf: the format up to a zero byte, then arguments of a
# type byte and four value bytes (0 integer, 1 float, 2 text, 3 container).
python3 - "$corpus/printf" <<'PY'
import struct, sys, os
d = sys.argv[1]
def arg(kind, value):
    if kind == 1:
        return bytes([1]) + struct.pack('<f', value)
    return bytes([kind]) + struct.pack('<i', value)
cases = {
    'ints': b'%d %5d %-5d|%05d %x %X %o %u %c\0' + b''.join(arg(0, v) for v in (42, -7, 3, 12, 255, 255, 8, 9, 65)),
    'floats': b'%f %.3f %10.2f %e %g %%\0' + b''.join(arg(1, v) for v in (1.5, -2.25, 3.0, 1e10, 0.0001)),
    'texts': b'%s [%10s] [%-6s] %.2s\0' + b''.join(arg(2, 0) for _ in range(4)),
    'mixed': b'%d %s %f %d%%\0' + arg(0, 1) + arg(2, 0) + arg(1, 2.5) + arg(3, 5),
    'too_few': b'%d %d %d %s\0' + arg(0, 1),
}
for name, data in cases.items():
    open(os.path.join(d, name), 'wb').write(data)
PY
du -sh "$corpus"
