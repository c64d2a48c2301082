#!/usr/bin/env bash
# Fuzzes the real flvkeys executable on standard input with AFL++.
#
#   fuzz/run.sh MINUTES [file|pipe|socket|both]
#
# file: the test case is standard input as a regular file (looked at with
# pread); pipe: feed pipes it in (looked at with tee); socket: feed sends
# it through a Unix stream socket (looked at with a peeking recv); both:
# differ runs it all three ways and aborts where any two differ in output,
# status or bytes taken. Without a way named all four
# run side by side. flvkeys is built with AFL++'s compiler and
# AddressSanitizer and UndefinedBehaviorSanitizer, so a memory fault is a
# crash too. Needs Debian's afl++ and clang; installs nothing. Findings go to
# ${FUZZ_DIR:-/tmp/flvkeys-fuzz}/WAY/default/{crashes,hangs}.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
minutes=${1:?usage: fuzz/run.sh MINUTES [file|pipe|socket|both]}
ways=${2:-file pipe socket both}
dir=${FUZZ_DIR:-/tmp/flvkeys-fuzz}
command -v afl-clang-fast++ >/dev/null || { echo "fuzz: needs afl++ (Debian: afl++ clang)" >&2; exit 1; }

mkdir -p "$dir/seeds"
cp "$here"/seeds/*.flv "$dir/seeds/"
for sample in "$here"/../tests/data/*.flv; do cp "$sample" "$dir/seeds/sample-$(basename "$sample")"; done
AFL_USE_ASAN=1 AFL_USE_UBSAN=1 cmake -S "$here/.." -B "$dir/build" -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_COMPILER=afl-clang-fast++ -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=all" >/dev/null
AFL_USE_ASAN=1 AFL_USE_UBSAN=1 cmake --build "$dir/build" >/dev/null
cc -O2 -o "$dir/feed" "$here/feed.c"
cc -O2 -o "$dir/differ" "$here/differ.c"

# Each afl-fuzz binds itself and its targets to a core it finds free, but
# those started together all find the same one; the scheduler spreads them.
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
for way in $ways; do
  case $way in
    file) target=("$dir/build/flvkeys") settings=() ;;
    # flvkeys runs in a child of the feeder, which the fork server cannot
    # reach; the coverage map reaches it all the same.
    pipe | socket) target=("$dir/feed" "$way" "$dir/build/flvkeys" @@) settings=(AFL_NO_FORKSRV=1 AFL_SKIP_BIN_CHECK=1) ;;
    both) target=("$dir/differ" "$dir/build/flvkeys" @@) settings=(AFL_NO_FORKSRV=1 AFL_SKIP_BIN_CHECK=1) ;;
    *) echo "fuzz: the way is file, pipe, socket or both" >&2; exit 1 ;;
  esac
  env "${settings[@]}" afl-fuzz -i "$dir/seeds" -o "$dir/$way" -t 1000 -m none -V $((minutes * 60)) -- "${target[@]}" \
    >"$dir/$way.log" 2>&1 &
done
wait
for way in $ways; do
  echo "== $way"
  grep -E '^(execs_done|corpus_count|saved_crashes|saved_hangs|run_time)' "$dir/$way/default/fuzzer_stats"
done
