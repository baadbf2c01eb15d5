# shellcheck shell=bash
# Shared by the packaging tests (sourced).

readonly METRICS_PORT=2112

skip() {
  echo "SKIP: $*"
  exit 77
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false when time is up.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# Who listens on the metrics port, as ss prints it (empty: nobody).
metrics_port_listener() {
  ss -Htlnp "sport = :$METRICS_PORT" 2>/dev/null || true
}

# The daemon under test must get port 2112 itself. Something else there (a
# soak, a demo, a daemon of another test run) would answer our scrapes with
# its own metrics, so that is a failure, named as such.
require_free_metrics_port() {
  local holder
  holder=$(metrics_port_listener)
  if [[ -n $holder ]]; then
    fail "port $METRICS_PORT is already taken by another process, so this test cannot check its own daemon's metrics:
$holder
Stop that process (or run the test when it has ended)."
  fi
}

# True once the process PID listens on the metrics port.
pid_serves_metrics() {
  metrics_port_listener | grep -q "pid=$1,"
}

# The names of the metric families in a scrape (Prometheus text format).
scrape_families() {
  grep -v '^#' "$1" | sed -E 's/[{ ].*//' | sort -u
}
