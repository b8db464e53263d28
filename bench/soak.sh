#!/usr/bin/env bash
# Soak: the real program in a window under a private Xvfb against the relay
# simulator for a given time, with periodic symbol switches and relay restarts.
# Reports, per minute, the resident memory (RSS) of the native process and of
# its WebKit web and network processes and the depth frames and trades per
# second that reached the page; then the growth after warm-up, crashes and
# sanitizer reports. Exits non-zero, with the reasons on its last lines, when
# the program crashed or did not exit cleanly after closing its window, when
# a sanitizer reported anything (LeakSanitizer runs as the window closes), or
# when the resident memory grew after warm-up by more than the bounds.
#
#   bench/soak.sh [--duration S] [--rate MSGS_PER_S] [--trade-rate TRADES_PER_S]
#                 [--rows N] [--switch S] [--restart S] [--sample S] [--warmup S] [--binary PATH]
#                 [--out DIR] [--max-native-growth MIB] [--max-web-growth MIB]
#                 [--crash-at S]
#
# --trade-rate sets the simulator's prints per second (at most --rate; by default
# about one depth message in eight comes with one): with a fast tape, e.g.
# --rate 5000 --trade-rate 2000, every frame rewrites most of the tape's rows.
# --crash-at S aborts the program (SIGABRT) after S seconds: the soak must then fail
# (a check of the soak itself).
# --binary build/asan/bin/varnex runs the sanitizer build (the simulator and the
# drive client then come from the same bin directory when they are there).
# Everything the run leaves (logs, samples, the report) is kept in --out.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=120    # seconds of soak
rate=200        # depth messages per second from the simulator
trade_rate=""   # prints per second from the simulator; default: its own
rows=40         # row positions per side of the simulated book
switch=60       # seconds between symbol switches
restart=300     # seconds between relay restarts
sample=5        # seconds between samples
warmup=""       # seconds; default: a fifth of the duration, at most 5 minutes
bin=build/bin/varnex
out=""
max_native_growth=16  # MiB of native RSS growth after warm-up
max_web_growth=48     # MiB of web-process RSS growth after warm-up
crash_at=""
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --trade-rate) trade_rate=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    --switch) switch=$2; shift 2 ;;
    --restart) restart=$2; shift 2 ;;
    --sample) sample=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --binary) bin=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --max-native-growth) max_native_growth=$2; shift 2 ;;
    --max-web-growth) max_web_growth=$2; shift 2 ;;
    --crash-at) crash_at=$2; shift 2 ;;
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    *) echo "soak: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$warmup" ] || warmup=$(( duration / 5 < 300 ? duration / 5 : 300 ))
bindir=$(dirname "$bin")
sim=$bindir/varnex-relay-sim
drive=$bindir/varnex-drive
[ -x "$sim" ] || sim=build/bin/varnex-relay-sim
[ -x "$drive" ] || drive=build/bin/varnex-drive
for f in "$bin" "$sim" "$drive"; do
  [ -x "$f" ] || { echo "soak: no program at $f" >&2; exit 1; }
done
[ -n "$out" ] || out=build/soak/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$out"
out=$(cd "$out" && pwd)
mkdir -p "$out/home"

xvfb_pid=""
app_pid=""
sim_pid=""
# The automation socket's own short directory: --out can be too deep to bind a
# socket in.
sock_dir=$(scripts/socket-dir)
cleanup() {
  set +e
  for p in "$app_pid" "$sim_pid" "$xvfb_pid"; do
    if [ -n "$p" ]; then kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; fi
  done
  rm -rf "$sock_dir"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$out/display" \
  2>"$out/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 200); do [ -s "$out/display" ] && break; sleep 0.05; done
[ -s "$out/display" ] || { echo "soak: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$out/display")" DBUS_SESSION_BUS_ADDRESS=disabled: NO_COLOR=1
export HOME="$out/home" XDG_STATE_HOME="$out/state" GDK_CORE_DEVICE_EVENTS=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:fast_unwind_on_malloc=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0}

port=0
sim_runs=0
start_sim() {  # on $port; 0 the first time, then the port it chose
  sim_runs=$((sim_runs + 1))
  local log="$out/sim.$sim_runs.out"
  "$sim" --port "$port" --rate "$rate" ${trade_rate:+--trade-rate "$trade_rate"} --rows "$rows" \
    --band-interval 1 >"$log" \
    2>"$out/sim.$sim_runs.err" &
  sim_pid=$!
  for _ in $(seq 200); do grep -q '^PORT=' "$log" 2>/dev/null && break; sleep 0.05; done
  port=$(sed -n 's/^PORT=//p' "$log")
  [ -n "$port" ] || { echo "soak: the simulator did not start" >&2; exit 1; }
}
start_sim
mkdir -p "$HOME/.config/orbenk"
cat >"$HOME/.config/orbenk/varnex-gui.json" <<EOF
{"remote": "ws://127.0.0.1:$port/api/ws/l2", "api_key": null,
 "luld_ws_url": "ws://127.0.0.1:$port/api/ws/luld"}
EOF
chmod 600 "$HOME/.config/orbenk/varnex-gui.json"

sock=$sock_dir/automation.sock
symbols=(ABAT MSFT NVDA AAPL TSLA AMD)
VARNEX_AUTOMATION=$sock "$bin" "${symbols[0]}" --luld-enabled --depth 20 >"$out/varnex.out" \
  2>"$out/varnex.err" &
app_pid=$!
"$drive" "$sock" --wait-ms 30000 --wait-until "document.body.dataset.ready === 'true'" \
  --timeout-ms 60000 >/dev/null

# Counts depth frames and trades reaching the page; installed again after a reload.
count_js="(window.__soak || (window.__soak = {f: 0, t: 0}, \
window.__VARNEX__.listen('depth-update', () => window.__soak.f++), \
window.__VARNEX__.listen('trade-update', () => window.__soak.t++)), \
window.__soak.f + ' ' + window.__soak.t)"
page_counts() {  # "frames trades" since the page's counter was installed
  local reply
  reply=$("$drive" "$sock" --wait-ms 2000 "{\"op\":\"eval\",\"js\":\"$count_js\"}" \
    2>/dev/null) || { echo "- -"; return; }
  sed -n 's/.*"value":"\([0-9]*\) \([0-9]*\)".*/\1 \2/p' <<<"$reply"
}
invoke() {  # fire-and-forget command through the page's bridge
  "$drive" "$sock" --wait-ms 2000 \
    "{\"op\":\"eval\",\"js\":\"window.__VARNEX__.invoke('$1', $2).catch(() => {}), true\"}" \
    >/dev/null 2>&1 || true
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
children_rss() {  # "web network" RSS KiB of the program's WebKit processes
  local web=0 net=0 p name
  for p in $(pgrep -P "$app_pid" || true); do
    name=$(cat "/proc/$p/comm" 2>/dev/null || true)
    case "$name" in
      WebKitWebProces*) web=$((web + $(rss_kib "$p"))) ;;
      WebKitNetworkPr*) net=$((net + $(rss_kib "$p"))) ;;
    esac
  done
  echo "$web $net"
}

page_counts >/dev/null
echo "soak: $bin for ${duration}s at $rate msgs/s${trade_rate:+ and $trade_rate trades/s}, switch every ${switch}s, relay restart every" \
  "${restart}s, warm-up ${warmup}s; files in $out"
samples=$out/samples.txt
echo "# t_s native_kib web_kib network_kib page_frames page_trades symbol" >"$samples"
begin=$(date +%s)
next_switch=$switch
next_restart=$restart
symbol_index=0
crashed=""
while :; do
  sleep "$sample"
  now=$(( $(date +%s) - begin ))
  if ! kill -0 "$app_pid" 2>/dev/null; then
    crashed="the program ended at ${now}s"
    break
  fi
  read -r web net < <(children_rss)
  read -r frames trades < <(page_counts)
  echo "$now $(rss_kib "$app_pid") $web $net ${frames:--} ${trades:--} ${symbols[$symbol_index]}" \
    >>"$samples"
  [ "$now" -lt "$duration" ] || break
  if [ -n "$crash_at" ] && [ "$now" -ge "$crash_at" ]; then
    kill -ABRT "$app_pid" 2>/dev/null || true
    crash_at=""
  fi
  if [ "$now" -ge "$next_switch" ]; then
    symbol_index=$(( (symbol_index + 1) % ${#symbols[@]} ))
    invoke connect "{symbol: '${symbols[$symbol_index]}', depth: 20}"
    next_switch=$((next_switch + switch))
  fi
  if [ "$now" -ge "$next_restart" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    start_sim
    next_restart=$((next_restart + restart))
  fi
done

# A normal exit: in a sanitizer build LeakSanitizer checks as the window closes.
exit_status=""
if [ -z "$crashed" ]; then
  invoke close_window "{}"
  for _ in $(seq 600); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app_pid" 2>/dev/null; then
    crashed="the program did not exit after close_window"
    kill "$app_pid" 2>/dev/null || true
  fi
fi
set +e
wait "$app_pid"
exit_status=$?
set -e
app_pid=""

report=$out/report.txt
{
  echo "soak of $bin: ${duration}s, $rate depth msgs/s${trade_rate:+, $trade_rate trades/s}, $rows rows per side, symbol switch" \
    "every ${switch}s, relay restart every ${restart}s (relay runs: $sim_runs)"
  echo
  awk -v warmup="$warmup" '
    /^#/ { next }
    {
      t = $1; m = int((t - 1) / 60) + 1
      nat[m] = $2; web[m] = $3; net[m] = $4; sym[m] = $7; last = m
      if ($5 != "-" && pf != "" && $5 + 0 >= pf + 0) { fr[m] += $5 - pf; tr[m] += $6 - pt; dt[m] += t - pt_t }
      if ($5 != "-") { pf = $5; pt = $6; pt_t = t } else { pf = "" }
      if (t >= warmup) {
        n++; sx += t; sn += $2; sw += $3; sxx += t * t; sxn += t * $2; sxw += t * $3
        if (n == 1) { n0 = $2; w0 = $3; t0 = t }
        n1 = $2; w1 = $3; t1 = t
      }
    }
    END {
      printf "%6s %12s %12s %12s %10s %10s  %s\n", "minute", "native MiB", "web MiB",
        "network MiB", "frames/s", "trades/s", "symbol"
      for (i = 1; i <= last; i++) {
        fps = (dt[i] > 0) ? sprintf("%.1f", fr[i] / dt[i]) : "-"
        tps = (dt[i] > 0) ? sprintf("%.0f", tr[i] / dt[i]) : "-"
        printf "%6d %12.1f %12.1f %12.1f %10s %10s  %s\n", i, nat[i] / 1024, web[i] / 1024,
          net[i] / 1024, fps, tps, sym[i]
      }
      print ""
      if (n >= 2 && t1 > t0) {
        d = n * sxx - sx * sx
        sn_slope = (d > 0) ? (n * sxn - sx * sn) / d * 3600 / 1024 : 0
        sw_slope = (d > 0) ? (n * sxw - sx * sw) / d * 3600 / 1024 : 0
        printf "after warm-up (%ds .. %ds, %d samples):\n", t0, t1, n
        printf "  native RSS %.1f -> %.1f MiB (%+.1f), least-squares slope %+.2f MiB/hour\n",
          n0 / 1024, n1 / 1024, (n1 - n0) / 1024, sn_slope
        printf "  web RSS    %.1f -> %.1f MiB (%+.1f), least-squares slope %+.2f MiB/hour\n",
          w0 / 1024, w1 / 1024, (w1 - w0) / 1024, sw_slope
      } else {
        print "after warm-up: too few samples"
      }
    }' "$samples"
  echo
  tf=0; tt=0; tsec=0
  read -r tf tt tsec < <(awk '!/^#/ && $5 != "-" {
      if (pf != "" && $5 + 0 >= pf + 0) { f += $5 - pf; t += $6 - pt; s += $1 - pt_t }
      pf = $5; pt = $6; pt_t = $1 }
    END { print f + 0, t + 0, s + 0 }' "$samples")
  awk -v f="$tf" -v t="$tt" -v s="$tsec" 'BEGIN {
    if (s > 0) printf "page: %.1f depth frames/s, %.0f trades/s over the run\n", f / s, t / s }'
  echo "program: ${crashed:-ran to the end}; exit status $exit_status"
  echo "web process ends (reloads): $(grep -c 'The web process of window' "$out/varnex.out" || true)"
  echo "sanitizer reports: $(cat "$out/varnex.out" "$out/varnex.err" | grep -cE \
    'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' || true)"
  echo "log lines: $(wc -l <"$out/varnex.out") (warnings $(grep -c ' WARN ' "$out/varnex.out" \
    || true), errors $(grep -cE ' (ERROR|CRITICAL) ' "$out/varnex.out" || true))"
} | tee "$report"

# The verdict.
failures=()
[ -z "$crashed" ] || failures+=("$crashed")
[ "$exit_status" = 0 ] || failures+=("the program's exit status was $exit_status")
reports=$(cat "$out/varnex.out" "$out/varnex.err" |
  grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' || true)
[ "$reports" = 0 ] || failures+=("$reports sanitizer report(s), see $out/varnex.err")
read -r native_growth web_growth < <(awk -v warmup="$warmup" '
  !/^#/ && $1 >= warmup { if (n++ == 0) { n0 = $2; w0 = $3 } n1 = $2; w1 = $3 }
  END { if (n >= 2) print (n1 - n0) / 1024, (w1 - w0) / 1024; else print 0, 0 }' "$samples")
if awk -v g="$native_growth" -v b="$max_native_growth" 'BEGIN { exit !(g > b) }'; then
  failures+=("native RSS grew ${native_growth} MiB after warm-up (bound ${max_native_growth})")
fi
if awk -v g="$web_growth" -v b="$max_web_growth" 'BEGIN { exit !(g > b) }'; then
  failures+=("web RSS grew ${web_growth} MiB after warm-up (bound ${max_web_growth})")
fi
if [ ${#failures[@]} -gt 0 ]; then
  for f in "${failures[@]}"; do echo "soak: FAILED: $f" | tee -a "$report" >&2; done
  exit 1
fi
echo "soak: passed" | tee -a "$report"
