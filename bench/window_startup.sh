#!/usr/bin/env bash
# Window start-up: time from exec to the page's load-finished, and memory after
# load (PSS of the UI process and of its WebKit network and web processes).
#
#   bench/window_startup.sh [--json FILE] [--name NAME] [path/to/varnex] [runs]
#
# Runs the program under a private Xvfb with VARNEX_SNAPSHOT set: the program
# logs "Page loaded" (UTC time stamp) at load-finished and "Saved a window
# snapshot" just after; the load time is that log stamp minus the exec time
# taken here, and the memory is read from /proc/PID/smaps_rollup once the
# snapshot line is out. Prints one line per run and the medians; with --json,
# also writes them as Google Benchmark JSON: benchmark "startup" (real time =
# load time) with the counters load_ms and pss_mib, one entry per run and
# their median. --name gives the benchmark another name: "startup/minimal" for
# build/bin/minimal_window, the least WebKitGTK window, which logs the same two
# lines, so that both are measured alike.
set -euo pipefail
json_out=""
bench_name=startup
positional=()
while [ $# -gt 0 ]; do
  case "$1" in
    --json) json_out=$(realpath -m "$2"); shift 2 ;;
    --name) bench_name=$2; shift 2 ;;
    *) positional+=("$1"); shift ;;
  esac
done
cd "$(dirname "$0")/.."
bin=${positional[0]:-build/bin/varnex}
runs=${positional[1]:-5}
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  set +e  # a killed process's status must not stop the cleanup half-way
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")" DBUS_SESSION_BUS_ADDRESS=disabled: NO_COLOR=1
export HOME="$work"  # no settings file of the user's

pss_kib() {  # PSS of one process, KiB
  awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0
}
descendants() {
  local p
  for p in $(pgrep -P "$1" || true); do
    echo "$p"
    descendants "$p"
  done
}

loads=()
totals=()
for run in $(seq "$runs"); do
  out="$work/out.$run.log"
  start_ns=$(date +%s%N)
  VARNEX_SNAPSHOT="$work/snap.$run.png" "$bin" >"$out" 2>/dev/null &
  app_pid=$!
  for _ in $(seq 600); do
    grep -qE "Saved a window snapshot|Could not save|FATAL" "$out" 2>/dev/null && break
    sleep 0.05
  done
  loaded_at=$(grep -m1 "Page loaded" "$out" | cut -d' ' -f1)
  [ -n "$loaded_at" ] || { echo "run $run: the page did not load" >&2; cat "$out" >&2; exit 1; }
  load_ms=$(( ($(date -d "$loaded_at" +%s%N) - start_ns) / 1000000 ))

  ui=$(pss_kib "$app_pid")
  web=0
  net=0
  other=0
  for p in $(descendants "$app_pid"); do
    name=$(cat "/proc/$p/comm" 2>/dev/null || true)
    kib=$(pss_kib "$p")
    case "$name" in
      WebKitWebProces*) web=$((web + kib)) ;;
      WebKitNetworkPr*) net=$((net + kib)) ;;
      *) other=$((other + kib)) ;;
    esac
  done
  total=$((ui + web + net + other))
  awk -v r="$run" -v l="$load_ms" -v u="$ui" -v w="$web" -v n="$net" -v o="$other" -v t="$total" \
    'BEGIN { printf "run %d: load-finished %4d ms after exec; PSS MiB: ui %.1f, web %.1f, network %.1f, other %.1f, total %.1f\n", r, l, u/1024, w/1024, n/1024, o/1024, t/1024 }'
  loads+=("$load_ms")
  totals+=("$total")
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
median_load=$(median "${loads[@]}")
median_total=$(median "${totals[@]}")
awk -v r="$runs" -v l="$median_load" -v t="$median_total" \
  'BEGIN { printf "median of %d runs: load-finished %d ms after exec, total PSS %.1f MiB\n", r, l, t/1024 }'

if [ -n "$json_out" ]; then
  entry() {  # entry-name run_type aggregate load_ms pss_kib
    local aggregate=""
    [ "$2" = aggregate ] && aggregate=", \"aggregate_name\": \"$3\""
    awk -v n="$1" -v b="$bench_name" -v t="$2" -v a="$aggregate" -v r="$runs" -v l="$4" -v p="$5" 'BEGIN {
      printf "    {\"name\": \"%s\", \"run_name\": \"%s\", \"run_type\": \"%s\"%s, \"repetitions\": %d, \"threads\": 1, \"iterations\": 1, \"real_time\": %d, \"cpu_time\": %d, \"time_unit\": \"ms\", \"load_ms\": %d, \"pss_mib\": %.1f}", n, b, t, a, r, l, l, l, p/1024 }'
  }
  {
    printf '{\n  "context": {"date": "%s", "host_name": "%s", "executable": "%s", "num_cpus": %d},\n' \
      "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$(hostname)" "$bin" "$(nproc)"
    printf '  "benchmarks": [\n'
    for i in "${!loads[@]}"; do
      entry "$bench_name" iteration "" "${loads[$i]}" "${totals[$i]}"
      printf ',\n'
    done
    entry "${bench_name}_median" aggregate median "$median_load" "$median_total"
    printf '\n  ]\n}\n'
  } >"$json_out"
  echo "wrote $json_out"
fi
