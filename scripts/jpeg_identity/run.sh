#!/usr/bin/env bash
# Identity check of the JPEG decoder: decodes a fixed corpus of cjpeg files
# and mutated copies with the decoder of a build and prints one line per
# file (begin result, status, lines delivered, hash of the lines). Run each
# checkout's copy of it on that checkout's build (the tool is compiled with
# the checkout's headers) and compare the outputs: a change that must keep
# the output gives no difference.
#
#   scripts/jpeg_identity/run.sh BUILD_DIR OUT.txt [CORPUS_DIR]
#
# With DEFAULT_PATHS=1 in the environment the tool sees a processor without
# AVX2 or BMI2, so that the default paths are checked on any machine.
#
# The decode tool it builds also decodes one file to PNM, for timing a whole
# process against djpeg: BUILD_DIR/jpeg_identity_decode -d FILE OUT.pnm
set -eu
build=$(cd "$1" && pwd)
out=$2
here=$(cd "$(dirname "$0")" && pwd)
corpus=${3:-${TMPDIR:-/tmp}/jpeg_identity_corpus}
tool=$build/jpeg_identity_decode
extra=
if [ "${DEFAULT_PATHS:-0}" = 1 ]; then
    g++ -O2 -std=c++17 -I"$here/../.." -c -o "$build/no_cpu_features.o" "$here/no_cpu_features.cpp"
    extra=$build/no_cpu_features.o
fi
g++ -O2 -std=c++17 -I"$here/../.." -o "$tool" "$here/decode.cpp" $extra \
    "$build/lib_jpeg/libvelmoran_jpeg.a" "$build/engine/base/libtavoro_base.a" -lpthread -lz -ldl
if [ ! -f "$corpus/list.txt" ]; then
    mkdir -p "$corpus"
    python3 "$here/corpus.py" "$corpus"
fi
"$tool" "$corpus/list.txt" > "$out"
wc -l < "$out"
