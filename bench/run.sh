#!/usr/bin/env bash
# Times flvkeys against copying the same bytes, on a regular file (in the
# page cache, and read from the disk), a pipe and a Unix stream socket fed
# by sendfile(2), and measures its peak memory; then the commands beside it
# (flvkeys-times, -frames, -past) against flvkeys on the same input, and
# flvkeys-index and flvkeys-cut, where they were built beside flvkeys,
# against `cat FILE > OUT`; and flvkeys-index -i in place against
# `cp FILE COPY` at 1 and 8 GiB, with the bytes each writes.
#
# The 1 GiB inputs are made from the four short encoder files here:
# typical.flv (1280x720 H.264 at 2.5 Mbit/s with AAC, tags of about 4.7 KB),
# small.flv (192x144 at 200 kbit/s, tags of about 450 B), 1080p.flv
# (1920x1080 at 8 Mbit/s, tags of about 14 KB, the video ones about 33 KB,
# none over 100 KB) and 4k.flv (3840x2160 at 40 Mbit/s, video tags of about
# 166 KB, none over 204 KB, between audio tags of about 320 B). Each input is the file's header once, then its tags over
# and over, so every offset is a real tag's. Each ratio is of two medians
# measured in the same hyperfine run; with BENCH_REPEAT the whole set of
# cases runs several times over, since one run's ratios move with the
# machine's load, and each row gives the run with the median ratio and the
# range of the ratios. Needs hyperfine, GNU time
# (/usr/bin/time), python3 and cc; installs nothing.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bench/run.sh [FLVKEYS]
Times FLVKEYS (default build/release/flvkeys) against copying the same bytes,
and measures its peak memory; then the commands in FLVKEYS's folder
(flvkeys-times, -frames, -past) against FLVKEYS on the same input. Settings come from the environment:
  BENCH_RUNS=N           runs per case (default 10; start-up cases run 30 times as many)
  BENCH_REPEAT=N         time every case N times over (default 1); each row then
                         is the run with the median ratio, with the lowest and
                         highest ratio of all N
  BENCH_DIR=DIR          where the inputs are made (default /tmp/flvkeys-bench, 5.1 GiB;
                         -i in place takes 9 GiB more, and 8 GiB while it runs)
  BENCH_ONLY=in-place    time flvkeys-index -i in place against cp alone
  BENCH_ONLY=record      time flvkeys-record against tee -p alone (1 GiB)
  BENCH_IN_PLACE_RUNS=N  runs per -i in place case (default 5)
  BENCH_LIVE_RUNS=N      runs per live flvkeys-record case (default 9)
  BENCH_KEEP=1           keep the inputs there for the next run instead of removing them
  FLVKEYS_STATIC=EXE     also time EXE's start-up and measure its peak memory
  FLVKEYS_BASELINE=EXE   also compare FLVKEYS with EXE on regular-file typical tags
EOF
}
case ${1:-} in
  -h | --help) usage; exit 0 ;;
  -*) usage >&2; exit 2 ;;
esac
[ $# -le 1 ] || { usage >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd)
flvkeys=$(realpath -- "${1:-$here/../build/release/flvkeys}")
static=${FLVKEYS_STATIC:+$(realpath -- "$FLVKEYS_STATIC")}
# flvkeys-index, built beside FLVKEYS: timed against cat where it is there.
index=$(dirname "$flvkeys")/flvkeys-index
[ -x "$index" ] || index=
# flvkeys-cut likewise.
cut=$(dirname "$flvkeys")/flvkeys-cut
[ -x "$cut" ] || cut=
# flvkeys-record likewise, against tee -p; its live case needs ffmpeg.
record=$(dirname "$flvkeys")/flvkeys-record
[ -x "$record" ] || record=
baseline=${FLVKEYS_BASELINE:+$(realpath -- "$FLVKEYS_BASELINE")}
dir=${BENCH_DIR:-/tmp/flvkeys-bench}
runs=${BENCH_RUNS:-10}
repeat=${BENCH_REPEAT:-1}
case $repeat in '' | *[!0-9]* | 0) echo "bench: BENCH_REPEAT must be a positive number" >&2; exit 2 ;; esac

for tool in hyperfine /usr/bin/time python3 cc; do
  command -v "$tool" >/dev/null || { echo "bench: needs $tool (Debian: hyperfine, time, python3, gcc)" >&2; exit 1; }
done
for exe in "$flvkeys" "$static" "$baseline"; do
  [ -z "$exe" ] || [ -x "$exe" ] || { echo "bench: no executable at $exe; build first" >&2; exit 1; }
done

mkdir -p "$dir"
made=(typical-1g.flv small-1g.flv 1080p-1g.flv 4k-1g.flv typical-1m.flv header.flv sockfeed drop.py
  run.json ratios.tsv warnings.log tags.tmp chunk.tmp time.tmp out.flv rec.flv record.tsv strace.log
  usage.py)
clean_up() {
  if [ "${BENCH_KEEP:-}" = 1 ]; then
    echo "bench: inputs kept in $dir" >&2
  else
    (cd "$dir" && rm -f -- "${made[@]}")
    rmdir -- "$dir" 2>/dev/null || true
  fi
}
trap clean_up EXIT

# The feeder that puts a command's standard input on a stream socket.
cc -O2 -static -o "$dir/sockfeed" "$here/sockfeed.c" 2>/dev/null ||
  cc -O2 -o "$dir/sockfeed" "$here/sockfeed.c"
feed=$dir/sockfeed

# Header once, then the tags repeated until the file holds `bytes`. Reuses a
# kept input that is already large enough.
make_input() {
  local source=$1 bytes=$2 out=$3
  [ -f "$out" ] && [ "$(stat -c %s "$out")" -ge "$bytes" ] && return
  local tags="$dir/tags.tmp" chunk="$dir/chunk.tmp" size
  tail -c +14 "$source" >"$tags"
  : >"$chunk"
  while [ "$(stat -c %s "$chunk")" -lt $((64 << 20)) ] && [ "$(stat -c %s "$chunk")" -lt "$bytes" ]; do
    cat "$tags" >>"$chunk"
  done
  head -c 13 "$source" >"$out"
  # A line on standard error every 256 MiB: the large inputs take a while.
  local shown=-1
  while size=$(stat -c %s "$out") && [ "$size" -lt "$bytes" ]; do
    if [ "$bytes" -gt $((256 << 20)) ] && [ $((size >> 28)) -ne "$shown" ]; then
      shown=$((size >> 28))
      printf 'bench: making %s: %d of %d MiB\n' "$out" $((size >> 20)) $((bytes >> 20)) >&2
    fi
    cat "$chunk" >>"$out"
  done
  rm -f "$tags" "$chunk"
}

# flvkeys-index -i in place against cp FILE COPY, on 1080p tags, 1 GiB and 8
# GiB (4 GiB where BENCH_DIR's disk has less than twice that and 2 GiB more
# free), on BENCH_DIR's file system, which must insert room into a file
# (ext4, XFS): the first -i inserts a block and writes the head, the second
# rewrites the head alone, in the room the first left. Each first -i starts
# from the file as made: before each run the room is taken out and the old
# head written back, as a stopped mend is put back; each run of either
# starts with no copy, the disk synced and FILE in the page cache, which
# taking out the room (as inserting it) empties. The bytes each writes are GNU
# time's %O (blocks of 512 bytes, the writes it sent to the disk), of one
# more run.
in_place_runs=${BENCH_IN_PLACE_RUNS:-5}
in_place_cases() {
  [ -n "$index" ] || return 0
  local fs size bytes input original copy=$dir/copy.flv head=$dir/head.tmp restore=$dir/restore.sh
  fs=$(stat -f -c %T "$dir")
  case $fs in
    ext2/ext3 | xfs) ;;
    *) echo "bench: $dir is on $fs, which inserts no room into a file: -i in place left out" >&2; return 0 ;;
  esac
  made+=(copy.flv head.tmp restore.sh first.json second.json)
  echo
  echo "| flvkeys-index -i in place, 1080p tags | cp FILE COPY (median) | -i (median) | ratio | written by cp | written by -i |"
  echo "|---|---|---|---|---|---|"
  for size in 1 8; do
    bytes=$((size << 30))
    if [ "$size" -eq 8 ] && [ "$(df --output=avail -B1 "$dir" | tail -n 1)" -lt $((2 * bytes + (2 << 30))) ]; then
      size=4 bytes=$((4 << 30))
    fi
    input=$dir/1080p-${size}g.flv
    made+=("1080p-${size}g.flv")
    make_input "$here/1080p.flv" "$bytes" "$input"
    original=$(stat -c %s "$input")
    head -c $((1 << 20)) "$input" >"$head"
    cat >"$restore" <<EOF
now=\$(stat -c %s $input)
[ "\$now" -eq $original ] || fallocate --collapse-range --offset 0 --length \$((now - $original)) $input
dd if=$head of=$input conv=notrunc status=none
rm -f $copy
sync
cat $input >/dev/null
EOF
    # written COMMAND...: the bytes it wrote, in KiB.
    written() {
      /usr/bin/time -o "$dir/time.tmp" -f %O "$@" >/dev/null
      echo $(($(tail -n 1 "$dir/time.tmp") / 2))
    }
    hyperfine --prepare "sh $restore" --style none --warmup 1 --runs "$in_place_runs" \
      --export-json "$dir/first.json" -n cp "cp $input $copy" -n index "$index -i $input" \
      >/dev/null 2>>"$dir/warnings.log"
    sh "$restore"
    local cp_kib first_kib second_kib
    cp_kib=$(written cp "$input" "$copy")
    sh "$restore"
    first_kib=$(written "$index" -i "$input")
    hyperfine --prepare "rm -f $copy; sync; cat $input >/dev/null" --style none --warmup 1 --runs "$in_place_runs" \
      --export-json "$dir/second.json" -n cp "cp $input $copy" -n index "$index -i $input" \
      >/dev/null 2>>"$dir/warnings.log"
    second_kib=$(written "$index" -i "$input")
    python3 - "$size GiB" "$dir/first.json" "$dir/second.json" "$cp_kib" "$first_kib" "$second_kib" <<'PY'
import json, sys
size, first, second, cp_kib, first_kib, second_kib = sys.argv[1:]
for name, path, kib in (("first -i", first, first_kib), ("second -i", second, second_kib)):
    r = {x["command"]: x["median"] for x in json.load(open(path))["results"]}
    print(f"| {size}, {name} | {r['cp'] * 1000:.0f} ms | {r['index'] * 1000:.1f} ms | "
          f"{r['index'] / r['cp']:.3f}x | {int(cp_kib):,} KiB | {int(kib):,} KiB |")
PY
    rm -f "$copy" "$input"
  done
  rm -f "$head" "$restore" "$dir/first.json" "$dir/second.json"
}
# flvkeys-record against tee -p FILE >/dev/null on the 1080p input: fed at
# full speed through a pipe (the 1 GiB input), and live, as an encoder sends
# it (ffmpeg -re, the 3 s source looped 4 times), and so at four times the
# rate (-readrate 4), where a CPU idles less between writes, which on a
# shared virtual machine makes the live figures vary by half; CPU time
# (user and system) and wall time of the command alone, the median of
# BENCH_RUNS runs (BENCH_LIVE_RUNS live, 9 unless given), each round the
# three commands in turn, FILE removed and the disk synced before each. Beside tee -p, the
# same with `sync FILE` after it, whose CPU counts too: tee leaves its data
# to the kernel's flusher, which no figure of tee's counts, where each fill
# of flvkeys-record makes FILE's data last first. The feeder and the command
# share one CPU, so that the moves between CPUs, which on a shared virtual
# machine cost more than the copy, stay out of the figures. Then its peak
# memory on 1 MiB and on 1 GiB; then each fill's time in one live run of 30
# s under strace, a fill every 10 s (the default) and at the start and the
# end: the fdatasync of the data, the head's pwrite and the fdatasync after
# it.
record_cases() {
  [ -n "$record" ] || return 0
  local rec=$dir/rec.flv pin='' live_runs=${BENCH_LIVE_RUNS:-9}
  if command -v taskset >/dev/null; then pin="taskset -c $(($(nproc) - 1))"; fi
  : >"$dir/record.tsv"
  local live_feed="$pin ffmpeg -hide_banner -loglevel error -re -stream_loop 3 -i $here/1080p.flv -c copy -f flv -"
  # The command's user and system time and wall time, to the microsecond
  # (GNU time gives hundredths of a second, too coarse for the live case):
  # "USER SYSTEM WALL" into $dir/time.tmp, with, where SYNCFILE is set, the
  # times of `sync SYNCFILE` after it added. Its peak memory is GNU time's,
  # below: a child of python's would count python's own pages.
  cat >"$dir/usage.py" <<'PY'
import os, sys, time
def run(argv):
    pid = os.posix_spawnp(argv[0], argv, os.environ,
                          file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, _, r = os.wait4(pid, 0)
    return r.ru_utime, r.ru_stime
start = time.monotonic()
user, system = run(sys.argv[2:])
wall = time.monotonic() - start
if os.environ.get("SYNCFILE"):
    u, s = run(["sync", os.environ["SYNCFILE"]])
    user, system = user + u, system + s
open(sys.argv[1], "w").write(f"{user} {system} {wall}\n")
PY
  # record_run CASE COUNT FEED COMMAND: COUNT runs of FEED | COMMAND, each of
  # the three commands in turn.
  record_run() {
    local name=$1 count=$2 feed_cmd=$3 i
    for ((i = 0; i < count; i++)); do
      for ours in "tee -p" "tee -p, then sync FILE" flvkeys-record; do
        local command="tee -p $rec" sync_file=
        [ "$ours" = flvkeys-record ] && command="$record $rec"
        [ "$ours" = "tee -p, then sync FILE" ] && sync_file=$rec
        rm -f "$rec"
        sync
        SYNCFILE=$sync_file bash -c "$feed_cmd | $pin python3 $dir/usage.py $dir/time.tmp $command"
        printf '%s\t%s\t%s\n' "$name" "$ours" "$(tail -n 1 "$dir/time.tmp")" >>"$dir/record.tsv"
      done
    done
  }
  record_run "full speed" "$runs" "$pin cat $hd1g"
  if command -v ffmpeg >/dev/null; then
    record_run live "$live_runs" "$live_feed"
    record_run "live at 4x" "$live_runs" "${live_feed/-re/-readrate 4}"
  fi
  echo
  echo "| flvkeys-record, 1080p tags (median) | CPU | wall | flvkeys-record's CPU to this (each round's) |"
  echo "|---|---|---|---|"
  python3 - "$dir/record.tsv" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    case, name, figures = line.rstrip("\n").split("\t")
    user, system, wall = (float(f) for f in figures.split())
    rows.setdefault((case, name), []).append((user + system, wall))
for (case, name), runs in rows.items():
    cpu, wall = (statistics.median(r[i] for r in runs) for i in range(2))
    ours_runs = rows[(case, "flvkeys-record")]
    ours = statistics.median(r[0] for r in ours_runs)
    # Each round runs the three in turn: its own ratio shows the spread.
    rounds = sorted(o[0] / r[0] for o, r in zip(ours_runs, runs))
    ratio = "" if name == "flvkeys-record" else (
        f"{ours / cpu:.2f}x ({rounds[0]:.2f}-{rounds[-1]:.2f}x)")
    print(f"| {case}, {name} | {cpu * 1000:.1f} ms | {wall * 1000:.0f} ms | {ratio} |")
PY
  local input
  for input in "$dir/typical-1m.flv" "$hd1g"; do
    for _ in 1 2 3 4 5; do
      /usr/bin/time -o "$dir/time.tmp" -f %M "$record" "$rec" <"$input" >/dev/null
      tail -n 1 "$dir/time.tmp"
    done | sort -n | sed -n 3p >"$dir/chunk.tmp"
    echo "| flvkeys-record peak memory, $(basename "$input") | $(cat "$dir/chunk.tmp") KiB | | |"
  done
  if command -v strace >/dev/null && command -v ffmpeg >/dev/null; then
    rm -f "$rec"
    bash -c "${live_feed/-stream_loop 3/-stream_loop 9} | strace -f -T -e trace=fdatasync,pwrite64 -o $dir/strace.log $record $rec >/dev/null"
    python3 - "$dir/strace.log" <<'PY'
import re, sys
calls = [(m.group(1), float(m.group(3))) for m in
         (re.search(r"(fdatasync|pwrite64)\((.*)\) += \S+ <([0-9.]+)>", l) for l in open(sys.argv[1])) if m]
fills = [sum(t for _, t in calls[i:i + 3]) for i in range(0, len(calls) - 2)
         if [c for c, _ in calls[i:i + 3]] == ["fdatasync", "pwrite64", "fdatasync"]]
if fills:
    print(f"| flvkeys-record, live, 30 s: {len(fills)} fills | longest {max(fills) * 1000:.1f} ms | "
          f"median {sorted(fills)[len(fills) // 2] * 1000:.1f} ms | |")
PY
  fi
  rm -f "$rec" "$dir/chunk.tmp"
}

if [ "${BENCH_ONLY:-}" = record ]; then
  hd1g=$dir/1080p-1g.flv
  make_input "$here/1080p.flv" $((1 << 30)) "$hd1g"
  make_input "$here/typical.flv" $((1 << 20)) "$dir/typical-1m.flv"
  record_cases
  exit 0
fi
if [ "${BENCH_ONLY:-}" = in-place ]; then
  : >"$dir/warnings.log"
  in_place_cases
  if [ -s "$dir/warnings.log" ]; then
    echo "bench: hyperfine warned:" >&2
    awk '!seen[$0]++' "$dir/warnings.log" >&2
  fi
  exit 0
fi

make_input "$here/typical.flv" $((1 << 30)) "$dir/typical-1g.flv"
make_input "$here/small.flv" $((1 << 30)) "$dir/small-1g.flv"
make_input "$here/1080p.flv" $((1 << 30)) "$dir/1080p-1g.flv"
make_input "$here/4k.flv" $((1 << 30)) "$dir/4k-1g.flv"
make_input "$here/typical.flv" $((1 << 20)) "$dir/typical-1m.flv"
head -c 13 "$here/typical.flv" >"$dir/header.flv"
: >"$dir/warnings.log"
: >"$dir/ratios.tsv"

# One hyperfine run, the reference against one executable; adds the two
# medians to the case's row in ratios.tsv. Hyperfine's warnings go to a log, shown
# after the tables, so that they never break them. With -N the commands run
# without a shell, for the start-up cases that are shorter than a shell's own
# start; they run 30 times as often. With --out FILE, both write FILE, which
# is removed and the disk synced before each run, so that no run pays for
# the one before it.
ratio() {
  local shell=() count=$runs prepare=()
  if [ "$1" = -N ]; then shell=(-N) count=$((runs * 30)); shift; fi
  if [ "$1" = --cold ]; then prepare=(--prepare "python3 $dir/drop.py $2"); shift 2; fi
  if [ "$1" = --out ]; then prepare=(--prepare "rm -f $2; sync"); shift 2; fi
  local name=$1 reference=$2 ours=$3
  hyperfine "${shell[@]}" "${prepare[@]}" --style none --warmup 2 --runs "$count" --export-json "$dir/run.json" \
    -n reference "$reference" -n flvkeys "$ours" >/dev/null 2>"$dir/time.tmp" ||
    { cat "$dir/time.tmp" >&2; exit 1; }
  name=$name awk '/Warning/ { sub(/^ +/, ""); print ENVIRON["name"] ": " $0 }' "$dir/time.tmp" >>"$dir/warnings.log"
  python3 - "$name" "$dir/run.json" >>"$dir/ratios.tsv" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[2]))["results"]}
print(sys.argv[1], results["reference"]["median"], results["flvkeys"]["median"], sep="\t")
PY
}

# Drops a file's pages from the page cache, so that the next run reads it
# from the disk: hyperfine runs it before each run of a cold case.
cat >"$dir/drop.py" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fdatasync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
PY

# Peak resident memory in KiB of EXE on INPUT given as a file, a pipe or a
# socket: the median of 9 runs, since the C library's own pages vary by a
# hundred KiB or so from one run to the next.
peak_kib() {
  local exe=$1 how=$2 input=$3 out="$dir/time.tmp"
  for _ in 1 2 3 4 5 6 7 8 9; do
    # shellcheck disable=SC2002 # the pipe is the point
    case $how in
      file) /usr/bin/time -o "$out" -f %M "$exe" <"$input" >/dev/null ;;
      pipe) cat "$input" | /usr/bin/time -o "$out" -f %M "$exe" >/dev/null ;;
      socket) "$feed" "$input" /usr/bin/time -o "$out" -f %M "$exe" >/dev/null ;;
    esac
    tail -n 1 "$out"
  done | sort -n | sed -n 5p
}

t1g=$dir/typical-1g.flv s1g=$dir/small-1g.flv hd1g=$dir/1080p-1g.flv uhd1g=$dir/4k-1g.flv
header=$dir/header.flv
cases() {
  ratio "regular file, typical tags (cat FILE >/dev/null)" \
    "cat $t1g >/dev/null" "$flvkeys <$t1g >/dev/null"
  ratio "regular file, small tags (cat FILE >/dev/null)" \
    "cat $s1g >/dev/null" "$flvkeys <$s1g >/dev/null"
  ratio "regular file, 1080p tags (cat FILE >/dev/null)" \
    "cat $hd1g >/dev/null" "$flvkeys <$hd1g >/dev/null"
  ratio "regular file, 4K-like tags (cat FILE >/dev/null)" \
    "cat $uhd1g >/dev/null" "$flvkeys <$uhd1g >/dev/null"
  ratio --cold "$t1g" "regular file, typical tags, cold cache (cat FILE >/dev/null, cold)" \
    "cat $t1g >/dev/null" "$flvkeys <$t1g >/dev/null"
  ratio --cold "$s1g" "regular file, small tags, cold cache (cat FILE >/dev/null, cold)" \
    "cat $s1g >/dev/null" "$flvkeys <$s1g >/dev/null"
  ratio --cold "$hd1g" "regular file, 1080p tags, cold cache (cat FILE >/dev/null, cold)" \
    "cat $hd1g >/dev/null" "$flvkeys <$hd1g >/dev/null"
  ratio --cold "$uhd1g" "regular file, 4K-like tags, cold cache (cat FILE >/dev/null, cold)" \
    "cat $uhd1g >/dev/null" "$flvkeys <$uhd1g >/dev/null"
  ratio "pipe, typical tags (cat FILE \\| cat >/dev/null)" \
    "cat $t1g | cat >/dev/null" "cat $t1g | $flvkeys >/dev/null"
  ratio "pipe, small tags (cat FILE \\| cat >/dev/null)" \
    "cat $s1g | cat >/dev/null" "cat $s1g | $flvkeys >/dev/null"
  ratio "pipe, 1080p tags (cat FILE \\| cat >/dev/null)" \
    "cat $hd1g | cat >/dev/null" "cat $hd1g | $flvkeys >/dev/null"
  ratio "pipe, 4K-like tags (cat FILE \\| cat >/dev/null)" \
    "cat $uhd1g | cat >/dev/null" "cat $uhd1g | $flvkeys >/dev/null"
  ratio "Unix socket, typical tags (cat on the same sendfile feeder)" \
    "$feed $t1g cat >/dev/null" "$feed $t1g $flvkeys >/dev/null"
  ratio "Unix socket, small tags (cat on the same sendfile feeder)" \
    "$feed $s1g cat >/dev/null" "$feed $s1g $flvkeys >/dev/null"
  ratio "Unix socket, 4K-like tags (cat on the same sendfile feeder)" \
    "$feed $uhd1g cat >/dev/null" "$feed $uhd1g $flvkeys >/dev/null"
  if [ -n "$index" ]; then
    # OUT on the same file system as FILE, where the kernel can copy in place.
    local out=$dir/out.flv
    ratio "flvkeys-index FILE > OUT, typical tags (cat FILE > OUT)" \
      "cat $t1g >$out" "$index $t1g >$out"
    ratio "flvkeys-index FILE > OUT, small tags (cat FILE > OUT)" \
      "cat $s1g >$out" "$index $s1g >$out"
    ratio "flvkeys-index FILE > OUT, 4K-like tags (cat FILE > OUT)" \
      "cat $uhd1g >$out" "$index $uhd1g >$out"
  fi
  ratio -N "13-byte header only (/bin/true)" \
    "$feed --file $header /bin/true" "$feed --file $header $flvkeys"
  # flvkeys-cut, where it was built beside FLVKEYS: a cut at the second
  # keyframe copies nearly all of FILE.
  if [ -n "$cut" ]; then
    local out=$dir/out.flv input name
    for input in "$t1g typical" "$s1g small" "$uhd1g 4K-like"; do
      name=${input#* } input=${input% *}
      ratio --out "$out" "flvkeys-cut FILE at its second keyframe, $name tags (cat FILE >OUT)" \
        "cat $input >$out" "$cut $input $("$flvkeys" <"$input" | sed -n 2p) >$out"
    done
    ratio --out "$out" "flvkeys-cut --zero FILE at its second keyframe, typical tags (cat FILE >OUT)" \
      "cat $t1g >$out" "$cut --zero $t1g $("$flvkeys" <"$t1g" | sed -n 2p) >$out"
  fi
  if [ -n "$static" ]; then
    ratio -N "13-byte header only, FLVKEYS_STATIC (/bin/true)" \
      "$feed --file $header /bin/true" "$feed --file $header $static"
  fi
  if [ -n "$baseline" ]; then
    ratio "regular file, typical tags (FLVKEYS_BASELINE)" \
      "$baseline <$t1g >/dev/null" "$flvkeys <$t1g >/dev/null"
  fi
}
# The commands beside flvkeys, found in its folder, against flvkeys itself
# on the same input, which no tag over the limit stops: each walks all of
# it as flvkeys does, and flvkeys-frames and flvkeys-times examine 16 bytes
# of each keyframe tag more.
commands=$(dirname "$flvkeys")
command_cases() {
  local command exe
  for command in times frames past; do
    exe=$commands/flvkeys-$command
    [ -x "$exe" ] || { echo "bench: no $exe; its cases are left out" >&2; continue; }
    ratio "flvkeys-$command, regular file, typical tags (flvkeys)" \
      "$flvkeys <$t1g >/dev/null" "$exe <$t1g >/dev/null"
    ratio "flvkeys-$command, pipe, typical tags (flvkeys)" \
      "cat $t1g | $flvkeys >/dev/null" "cat $t1g | $exe >/dev/null"
    ratio "flvkeys-$command, Unix socket, typical tags (flvkeys)" \
      "$feed $t1g $flvkeys >/dev/null" "$feed $t1g $exe >/dev/null"
  done
}

for ((pass = 1; pass <= repeat; pass++)); do
  [ "$repeat" -eq 1 ] || echo "bench: timing, pass $pass of $repeat" >&2
  cases
  command_cases
done

# The table: per case the run with the median ratio (of an even number, the
# lower of the two in the middle), so that its times give its ratio.
python3 - "$repeat" "$dir/ratios.tsv" <<'PY'
import sys
repeat, rows = int(sys.argv[1]), {}
for line in open(sys.argv[2]):
    name, ref, ours = line.rstrip("\n").split("\t")
    rows.setdefault(name, []).append((float(ref), float(ours)))
if repeat == 1:
    print("| case | reference (median) | flvkeys (median) | ratio |")
    print("|---|---|---|---|")
else:
    print(f"| case | reference (median) | flvkeys (median) | ratio (median of {repeat}) | ratio (range) |")
    print("|---|---|---|---|---|")
for name, runs in rows.items():
    runs.sort(key=lambda run: run[1] / run[0])
    ref, ours = runs[(len(runs) - 1) // 2]
    row = f"| {name} | {ref * 1000:.2f} ms | {ours * 1000:.2f} ms | {ours / ref:.2f}x |"
    if repeat > 1:
        low, high = runs[0][1] / runs[0][0], runs[-1][1] / runs[-1][0]
        row += f" {low:.2f}-{high:.2f}x |"
    print(row)
PY

echo
echo "| peak resident memory (median of 9) | KiB |"
echo "|---|---|"
for how in file pipe socket; do
  case $how in file) kind="regular file" ;; pipe) kind=pipe ;; socket) kind="stream socket" ;; esac
  echo "| 1 MiB input, $kind | $(peak_kib "$flvkeys" $how "$dir/typical-1m.flv") |"
  echo "| 1 GiB input, $kind | $(peak_kib "$flvkeys" $how "$t1g") |"
done
if [ -n "$index" ]; then
  # Its keyframe table grows by 16 bytes a keyframe.
  for input in "$dir/typical-1m.flv" "$t1g" "$s1g"; do
    for _ in 1 2 3 4 5 6 7 8 9; do
      /usr/bin/time -o "$dir/time.tmp" -f %M "$index" "$input" >"$dir/out.flv" 2>/dev/null
      tail -n 1 "$dir/time.tmp"
    done | sort -n | sed -n 5p >"$dir/chunk.tmp"
    echo "| flvkeys-index, $(basename "$input") | $(cat "$dir/chunk.tmp") |"
  done
  rm -f "$dir/out.flv" "$dir/chunk.tmp"
fi
if [ -n "$static" ]; then
  echo "| 1 MiB input, regular file, FLVKEYS_STATIC | $(peak_kib "$static" file "$dir/typical-1m.flv") |"
  echo "| 1 GiB input, regular file, FLVKEYS_STATIC | $(peak_kib "$static" file "$t1g") |"
fi

record_cases
in_place_cases

if [ -s "$dir/warnings.log" ]; then
  echo "bench: hyperfine warned:" >&2
  awk '!seen[$0]++' "$dir/warnings.log" >&2
fi
