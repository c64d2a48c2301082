#!/usr/bin/env bash
# Times flvkeys against copying the same bytes, and measures its memory.
#
#   bench/run.sh [FLVKEYS]
#
# FLVKEYS defaults to build/release/flvkeys; BENCH_RUNS (default 10) sets the
# runs per case. Needs hyperfine, GNU time
# (/usr/bin/time) and python3; installs nothing. The 1 GiB inputs are made
# in ${BENCH_DIR:-/tmp/flvkeys-bench} from the two short encoder files here:
# typical.flv (1280x720 H.264 at 2.5 Mbit/s with AAC, tags of about 4.7 KB)
# and small.flv (192x144 at 200 kbit/s, tags of about 500 B). Each input is
# the file's header once, then its tags over and over, so every offset is a
# real tag's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
flvkeys=$(realpath "${1:-$here/../build/release/flvkeys}")
dir=${BENCH_DIR:-/tmp/flvkeys-bench}
runs=${BENCH_RUNS:-10}

for tool in hyperfine /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "bench: needs $tool (Debian: hyperfine, time, python3)" >&2; exit 1; }
done
[ -x "$flvkeys" ] || { echo "bench: no executable at $flvkeys; build first" >&2; exit 1; }
mkdir -p "$dir"

# Header once, then the tags repeated until the file holds `bytes`.
make_input() {
  local source=$1 bytes=$2 out=$3
  [ -f "$out" ] && [ "$(stat -c %s "$out")" -ge "$bytes" ] && return
  local tags="$dir/tags.tmp" chunk="$dir/chunk.tmp"
  tail -c +14 "$source" >"$tags"
  : >"$chunk"
  while [ "$(stat -c %s "$chunk")" -lt $((64 << 20)) ] && [ "$(stat -c %s "$chunk")" -lt "$bytes" ]; do
    cat "$tags" >>"$chunk"
  done
  head -c 13 "$source" >"$out"
  while [ "$(stat -c %s "$out")" -lt "$bytes" ]; do cat "$chunk" >>"$out"; done
  rm -f "$tags" "$chunk"
}

make_input "$here/typical.flv" $((1 << 30)) "$dir/typical-1g.flv"
make_input "$here/small.flv" $((1 << 30)) "$dir/small-1g.flv"
make_input "$here/typical.flv" $((1 << 20)) "$dir/typical-1m.flv"
head -c 13 "$here/typical.flv" >"$dir/header.flv"

# One hyperfine run: the reference, then flvkeys; prints the ratio of medians.
ratio() {
  local name=$1 reference=$2 ours=$3 count=${4:-$runs}
  hyperfine --style none --warmup 2 --runs "$count" --export-json "$dir/run.json" \
    -n reference "$reference" -n flvkeys "$ours" >/dev/null
  python3 - "$name" "$dir/run.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[2]))["results"]}
ref, ours = results["reference"]["median"], results["flvkeys"]["median"]
print(f"| {sys.argv[1]} | {ref * 1000:.2f} ms | {ours * 1000:.2f} ms | {ours / ref:.2f}x |")
PY
}

# Peak resident memory in KiB, the median of 9 runs: the C library's own
# pages vary by a hundred KiB or so from one run to the next.
peak_kib() {
  for _ in 1 2 3 4 5 6 7 8 9; do
    if [ "$1" = pipe ]; then
      cat "$2" | /usr/bin/time -f %M "$flvkeys" 2>&1 >/dev/null | tail -n 1
    else
      /usr/bin/time -f %M "$flvkeys" <"$2" 2>&1 >/dev/null | tail -n 1
    fi
  done | sort -n | sed -n 5p
}

echo "| case | reference (median) | flvkeys (median) | ratio |"
echo "|---|---|---|---|"
ratio "regular file, typical tags (cat FILE >/dev/null)" \
  "cat $dir/typical-1g.flv >/dev/null" "$flvkeys <$dir/typical-1g.flv >/dev/null"
ratio "regular file, small tags (cat FILE >/dev/null)" \
  "cat $dir/small-1g.flv >/dev/null" "$flvkeys <$dir/small-1g.flv >/dev/null"
ratio "pipe, typical tags (cat FILE \\| cat >/dev/null)" \
  "cat $dir/typical-1g.flv | cat >/dev/null" "cat $dir/typical-1g.flv | $flvkeys >/dev/null"
ratio "13-byte header only (/bin/true)" \
  "/bin/true <$dir/header.flv" "$flvkeys <$dir/header.flv" $((runs * 30))
echo
echo "| peak resident memory (median of 9) | KiB |"
echo "|---|---|"
echo "| 1 MiB input, regular file | $(peak_kib file "$dir/typical-1m.flv") |"
echo "| 1 GiB input, regular file | $(peak_kib file "$dir/typical-1g.flv") |"
echo "| 1 MiB input, pipe | $(peak_kib pipe "$dir/typical-1m.flv") |"
echo "| 1 GiB input, pipe | $(peak_kib pipe "$dir/typical-1g.flv") |"
