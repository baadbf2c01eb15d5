#!/usr/bin/env bash
# The status page as a person sees it: the real daemon (this build) controls
# the demo virtual site (tools/sitesim, on addresses 127.N.x.y of its own)
# that backendsim serves on the suite's broker, with one more charger at a
# closed port whose polls and writes fail. Headless Chromium loads
# /status and what it renders is held against /status.json
# (page_check.py): the fuse tree's rows and per-phase figures, the failing
# charger's error. Then the configuration moves the main meter to a closed
# port, and the page must show it silent.
#   page_test.sh SOURCE_DIR WORK_DIR LOADWARDEN BACKENDSIM SITESIM BROKER_URL_FILE
set -euo pipefail
here=$(dirname "$0")
source "$here/../packaging/lib.sh"
src=$1 work=$2 loadwarden=$3 backendsim=$4 sitesim=$5 url_file=$6
command -v chromium >/dev/null || skip "chromium is not installed (scripts/setup installs it)"
command -v python3 >/dev/null || skip "python3 is not installed"
url=$(cat "$url_file") || fail "the shared broker is not running ($url_file)"

tmp=$work/status-page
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

# The demo site on a network of this run (the metrics test uses 30-69, the
# end-to-end tests 100-249), polled every second.
site=status-page-test-$$
network=$((70 + $$ % 20))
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

# What backendsim serves: the site with a charger at port 1 of 127.0.0.1,
# where nothing listens; with "silent", its main meter there too.
site_config() {
  python3 - "$tmp/site-config.json" "$1" >"$tmp/config.json.new" <<'PY'
import copy, json, sys
path, mode = sys.argv[1:]
config = json.load(open(path))
devices = config["DeviceConfigurations"]
alfen = next(i for i, d in devices.items() if d["DriverType"] == "ALFEN")
dead = copy.deepcopy(devices[alfen])
dead.update({"Name": "Unreachable charger", "EvseControllerId": "evse-dead-charger"})
dead["DriverParams"]["Modbus"]["Tcp"] = {"Host": "127.0.0.1", "Port": 1}
devices["dead-charger"] = dead
if mode == "silent":
    main = next(i for i, d in devices.items() if d.get("IsMainMeter"))
    devices[main]["DriverParams"]["Modbus"]["Tcp"] = {"Host": "127.0.0.1", "Port": 1}
print(json.dumps(config, indent=2))
PY
  mv "$tmp/config.json.new" "$tmp/config.json"
}
site_config normal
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
wait_for 30 pid_serves_metrics "$daemon" || fail "the daemon does not listen on port $METRICS_PORT. $(describe)"
base=http://127.0.0.1:$METRICS_PORT
status_has() { curl -sf --max-time 5 "$base/status.json" | grep -q "$1"; }
wait_for 60 status_has '"id":"dead-charger".*"lastWrite":{[^}]*"ok":false' ||
  fail "the status never shows the dead charger's failed write. $(describe)"

python3 "$here/page_check.py" "$base" --expect-write-error dead-charger || fail "the page differs from /status.json"

site_config silent
"$backendsim" trigger --url "$url" --site "$site" >"$tmp/trigger.out" 2>&1 || fail "trigger: $(cat "$tmp/trigger.out")"
wait_for 90 status_has '"mainMeter":{[^}]*"status":"silent"' || fail "the main meter never became silent. $(describe)"
python3 "$here/page_check.py" "$base" --expect-silent --expect-write-error dead-charger ||
  fail "the page of a site with a silent main meter differs from /status.json"

pid_serves_metrics "$daemon" || fail "port $METRICS_PORT is no longer this daemon's"
kill -TERM "$daemon"
code=0
wait "$daemon" || code=$?
daemon=""
((code == 0)) || fail "the daemon exited $code on SIGTERM. $(describe)"
