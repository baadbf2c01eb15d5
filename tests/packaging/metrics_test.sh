#!/usr/bin/env bash
# A real scrape of the daemon: loadwarden (this build) controls the demo
# virtual site (tools/sitesim, on addresses 127.N.x.y of its own) that
# backendsim serves on the suite's broker, first with EQUAL_DISTRIBUTION,
# then, after a configuration trigger, with DYNAMIC_CHARGE_MODE, so that both
# strategies' gauges are in the scrape; one more meter, at a closed port,
# fails every poll (device_failures), and one more charger there fails every
# target write (device_write_failures_total). The control cycle's own metrics
# (fuses and grid against their maximums, cycle durations and outcomes) must
# be there with the site file's values. Then:
#  - promtool check metrics passes, but for the "no help text" it reports
#    for the device and strategy gauges, which are registered without one;
#  - every metric, label and label value the Grafana dashboard's queries use
#    is in the scrape (check_dashboard.py).
#   metrics_test.sh SOURCE_DIR WORK_DIR LOADWARDEN BACKENDSIM SITESIM BROKER_URL_FILE
set -euo pipefail
here=$(dirname "$0")
source "$here/lib.sh"
src=$1 work=$2 loadwarden=$3 backendsim=$4 sitesim=$5 url_file=$6
command -v promtool >/dev/null || skip "promtool is not installed (Debian package prometheus; scripts/setup)"
command -v python3 >/dev/null || skip "python3 is not installed"
url=$(cat "$url_file") || fail "the shared broker is not running ($url_file)"

tmp=$work/metrics
rm -rf "$tmp"
mkdir -p "$tmp/storage"
daemon="" sim="" site_pid=""
cleanup() {
  local status=$?
  [[ -n $daemon ]] && kill -KILL "$daemon" 2>/dev/null
  for pid in $sim $site_pid; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  exit "$status"
}
trap cleanup EXIT

# The demo site on a network of this run (the demo uses 77, the end-to-end
# tests 100-249, bench/site 121 and 122), polled every second.
site=metrics-test-$$
network=$((30 + $$ % 40))
python3 - "$src/tools/sitesim/sites/demo.json" "$network" >"$tmp/site.json" <<'PY'
import json, sys
site = json.load(open(sys.argv[1]))
site["Network"] = int(sys.argv[2])
site.setdefault("Daemon", {})["PollingIntervalSeconds"] = 1
print(json.dumps(site, indent=2))
PY
"$sitesim" run "$tmp/site.json" --config-out "$tmp/site-config.json" --speed 20 --quiet 2>"$tmp/sitesim.err" &
site_pid=$!
wait_for 60 grep -q "sitesim: ready" "$tmp/sitesim.err" || fail "sitesim did not start: $(cat "$tmp/sitesim.err")"

# What backendsim serves: the site's configuration with STRATEGY, and a
# SunSpec meter and a copy of the site's Alfen at port 1 of 127.0.0.1, where
# nothing listens.
site_config() {
  python3 - "$tmp/site-config.json" "$1" >"$tmp/config.json.new" <<'PY'
import json, sys
path, strategy = sys.argv[1:]
config = json.load(open(path))
root = config["RootDeviceID"]
config["DeviceConfigurations"]["dead-meter"] = {
    "DriverType": "METER", "ParentDeviceId": root, "Name": "Unreachable meter",
    "DriverParams": {"RegisterOffset": 40000, "Modbus": {"ConnectionType": "TCP", "Tcp": {"Host": "127.0.0.1", "Port": 1},
                                                          "ByteOrder": "BIG_ENDIAN", "WordOrder": "HIGH_WORD_FIRST"}},
    "IgnoreState": True, "PhaseMapping": {"L1": 1, "L2": 2, "L3": 3}}
charger = next(c for c in config["DeviceConfigurations"].values() if c["DriverType"] == "ALFEN")
dead = json.loads(json.dumps(charger))
dead.update({"Name": "Unreachable charger", "EvseControllerId": "evse-dead-charger", "Description": "nothing listens"})
dead["DriverParams"]["Modbus"]["Tcp"] = {"Host": "127.0.0.1", "Port": 1}
config["DeviceConfigurations"]["dead-charger"] = dead
config["CollectMetrics"] = True
config["Strategy"] = strategy
if strategy == "DYNAMIC_CHARGE_MODE":
    config["StrategyParameters"] = {"DefaultChargeMode": "now", "CollectMetrics": True}
print(json.dumps(config, indent=2))
PY
  mv "$tmp/config.json.new" "$tmp/config.json"
}
site_config EQUAL_DISTRIBUTION
"$backendsim" serve --url "$url" --site "$site" --config "$tmp/config.json" \
  --idtags "$src/tools/backendsim/demo/idtags.json" >"$tmp/backendsim.out" 2>"$tmp/backendsim.err" &
sim=$!
wait_for 30 grep -q "backendsim: ready" "$tmp/backendsim.err" || fail "backendsim did not start: $(cat "$tmp/backendsim.err")"

require_free_metrics_port
env SITE_ID="$site" AMQP_SERVER_URL="$url" STORAGE_BASE_DIR="$tmp/storage" LOG_FILE_PATH="$tmp/loadwarden.log" \
  LOG_LEVEL=INFO "$loadwarden" >"$tmp/loadwarden.out" 2>&1 &
daemon=$!
describe() {
  echo "daemon output: $(cat "$tmp/loadwarden.out")"
  echo "its log:"
  tail -n 20 "$tmp/loadwarden.log" 2>/dev/null
}
if ! wait_for 30 pid_serves_metrics "$daemon"; then
  grep -q "Error while running metrics HTTP server" "$tmp/loadwarden.log" 2>/dev/null &&
    fail "the daemon could not open port $METRICS_PORT: $(metrics_port_listener)"
  fail "the daemon does not listen on port $METRICS_PORT. $(describe)"
fi
scrape() { curl -sf --max-time 5 "http://127.0.0.1:$METRICS_PORT/metrics" >"$tmp/scrape.txt"; }
has() { scrape && grep -q "$1" "$tmp/scrape.txt"; }
wait_for 60 has "^device_failures{id=\"dead-meter\"" || fail "no device_failures of the dead meter. $(describe)"
wait_for 60 has '^device_target_state{.*part="ac3_total"' || fail "no targets of the site's chargers. $(describe)"
wait_for 30 has '^device_state{.*part="requested_current"' || fail "no requested currents. $(describe)"
wait_for 30 has '^strategy_state_equal_distribution{' || fail "no equal distribution gauges. $(describe)"

# The metrics each cycle's status record makes. Without them the daemon does
# not record its cycles (status::RecordCycle, status::RecordWriteFailure).
wait_for 30 has '^site_cycles_total ' || fail "no site_cycles_total: the cycles are not recorded. $(describe)"
cycles=$(awk '$1 == "site_cycles_total" { print $2 }' "$tmp/scrape.txt")
grows() { scrape && awk -v before="$cycles" '$1 == "site_cycles_total" && $2 > before { found = 1 } END { exit !found }' "$tmp/scrape.txt"; }
wait_for 30 grows || fail "site_cycles_total stays at $cycles. $(describe)"
has '^site_cycle_duration_seconds_bucket{le="+Inf"} ' || fail "no site_cycle_duration_seconds histogram"
for reason in dry_run invalid_strategy strategy_error invalid_target_state; do
  has "^site_cycles_not_applied_total{reason=\"$reason\"} " || fail "no site_cycles_not_applied_total of $reason"
done
# The demo site's fuses (garage-north: 32 A a phase) and its grid connection
# (AvailableGridCurrent 189 A: 63 A a phase).
wait_for 30 has '^site_node_max_amperes{id="garage-north",name="garage-north",phase="l2"} 32$' ||
  fail "no maximum of the fuse garage-north: $(grep '^site_node_' "$tmp/scrape.txt")"
has '^site_node_load_amperes{id="garage-north",name="garage-north",phase="l2"} ' || fail "no load of garage-north"
has '^site_grid_max_amperes{phase="l3"} 63$' || fail "no grid limit: $(grep '^site_grid_' "$tmp/scrape.txt")"
has '^site_grid_load_amperes{phase="l3"} ' || fail "no grid load"
wait_for 30 has '^device_write_failures_total{id="dead-charger",name="Unreachable charger"} ' ||
  fail "no device_write_failures_total of the dead charger. $(describe)"

site_config DYNAMIC_CHARGE_MODE
"$backendsim" trigger --url "$url" --site "$site" >"$tmp/trigger.out" 2>&1 || fail "trigger: $(cat "$tmp/trigger.out")"
wait_for 60 has '^strategy_state_dynamic_charge_mode{' || fail "no dynamic charge mode gauges after the trigger. $(describe)"
wait_for 30 has '^strategy_state_dynamic_charge_mode_device_state{' || true
scrape || fail "the last scrape failed"
pid_serves_metrics "$daemon" || fail "port $METRICS_PORT is no longer this daemon's"
echo "scrape: $(grep -vc '^#' "$tmp/scrape.txt") series of $(scrape_families "$tmp/scrape.txt" | tr '\n' ' ')"

# promtool: exit 0 is clean, 3 means lint problems, anything else a scrape it
# cannot parse. The gauges the daemon registers without a help text are expected.
set +e
promtool check metrics <"$tmp/scrape.txt" >"$tmp/promtool.out" 2>&1
code=$?
set -e
cat "$tmp/promtool.out"
case $code in
  0) ;;
  3)
    unexpected=$(grep -vE '^(device_state|device_target_state|device_failures|strategy_state_[a-z_]+) no help text$' \
      "$tmp/promtool.out" || true)
    [[ -z $unexpected ]] || fail "promtool check metrics found problems:
$unexpected"
    echo "promtool: only \"no help text\" of the gauges registered without one"
    ;;
  *) fail "promtool check metrics cannot read the scrape (exit $code)" ;;
esac

python3 "$here/check_dashboard.py" "$src/packaging/grafana/loadwarden.json" "$tmp/scrape.txt"

kill -TERM "$daemon"
code=0
wait "$daemon" || code=$?
daemon=""
((code == 0)) || fail "the daemon exited $code on SIGTERM. $(describe)"
