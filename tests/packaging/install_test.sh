#!/usr/bin/env bash
# Installs the package as an operator would and runs the daemon as its
# systemd unit would (systemd itself does not run here): user loadwarden,
# the unit's environment and /etc/default/loadwarden, its umask, limits, no
# new privileges, no capabilities. The daemon runs against the suite's broker
# with backendsim serving the demo site; it must log "Starting..." to
# /var/log/loadwarden/loadwarden.log, serve metrics on port 2112 and exit 0
# on SIGTERM. Then dpkg -r and dpkg -P must leave neither unit nor programs.
#   install_test.sh SOURCE_DIR WORK_DIR BACKENDSIM BROKER_URL_FILE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
src=$1 work=$2 backendsim=$3 url_file=$4

[[ $(id -u) == 0 ]] || skip "installs a package: needs root"
command -v dpkg >/dev/null || skip "dpkg is not available"
[[ -f $work/deb.skipped ]] && skip "no package: $(cat "$work/deb.skipped")"
[[ -s $work/deb ]] || fail "no package: Packaging.Build did not run or failed"
deb=$(cat "$work/deb")
url=$(cat "$url_file") || fail "the shared broker is not running ($url_file)"

# One run at a time on this machine: test runs of other build trees install
# and purge the same package.
exec 8>/run/lock/loadwarden-install-test.lock
flock -w 300 8 || fail "another run of this test holds /run/lock/loadwarden-install-test.lock"

readonly unit=/lib/systemd/system/loadwarden.service
readonly settings=/etc/default/loadwarden
readonly log=/var/log/loadwarden/loadwarden.log
readonly state=/var/lib/loadwarden
tmp=$work/install
rm -rf "$tmp"
mkdir -p "$tmp"
daemon="" sim=""

installed() { dpkg-query -W -f='${Status}' loadwarden 2>/dev/null | grep -q "ok installed"; }
known() { [[ -n $(dpkg-query -W -f='${Status}' loadwarden 2>/dev/null) ]] && ! dpkg-query -W -f='${Status}' loadwarden | grep -q "not-installed"; }

cleanup() {
  local status=$?
  [[ -n $daemon ]] && kill -KILL "$daemon" 2>/dev/null
  [[ -n $sim ]] && kill -TERM "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  # A failed run leaves nothing installed behind.
  if known; then dpkg -P loadwarden >/dev/null 2>&1 || true; fi
  exit "$status"
}
trap cleanup EXIT

if known; then
  echo "loadwarden is installed already (an earlier run?): purging it first"
  dpkg -P loadwarden >/dev/null
fi
require_free_metrics_port

echo "--- dpkg -i $deb"
dpkg -i "$deb" || fail "dpkg -i failed"
installed || fail "dpkg does not list loadwarden as installed"

echo "--- what the package installed"
passwd=$(getent passwd loadwarden) || fail "no user loadwarden"
IFS=: read -r _ _ uid gid _ home shell <<<"$passwd"
((uid < 1000)) || fail "loadwarden is no system user: uid $uid"
[[ $home == "$state" && $shell == /usr/sbin/nologin ]] || fail "user loadwarden: home $home, shell $shell"
[[ $(getent group loadwarden | cut -d: -f3) == "$gid" ]] || fail "no group loadwarden as the user's primary group"
for program in /usr/bin/loadwarden /usr/bin/mbprobe; do
  [[ -x $program ]] || fail "$program is not installed"
  readelf -S "$program" | grep -q '\.symtab' && fail "$program is not stripped"
done
[[ -f $unit ]] || fail "no $unit"
for f in copyright changelog.Debian.gz; do
  [[ -f /usr/share/doc/loadwarden/$f ]] || fail "no /usr/share/doc/loadwarden/$f"
done
[[ $(stat -c '%a %U:%G' "$settings") == "640 root:loadwarden" ]] ||
  fail "$settings is $(stat -c '%a %U:%G' "$settings"), not 640 root:loadwarden"
for dir in "$state" /var/log/loadwarden; do
  [[ $(stat -c '%a %U:%G' "$dir") == "750 loadwarden:loadwarden" ]] ||
    fail "$dir is $(stat -c '%a %U:%G' "$dir"), not 750 loadwarden:loadwarden"
done
[[ $(readlink /etc/systemd/system/multi-user.target.wants/loadwarden.service) == "$unit" ]] ||
  fail "postinst did not enable the service"
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify "$unit" 2>&1) && [[ -z $out ]] || fail "systemd-analyze verify $unit:
$out"
fi
/usr/bin/mbprobe -h >"$tmp/mbprobe.out" 2>&1 || fail "mbprobe -h failed: $(cat "$tmp/mbprobe.out")"
grep -q "^Usage of /usr/bin/mbprobe" "$tmp/mbprobe.out" || fail "mbprobe -h: $(cat "$tmp/mbprobe.out")"

# --- the unit, read as systemd reads it (the parts this test relies on) ---
unit_values() { sed -n "s/^$1=//p" "$unit"; }
unit_value() {
  local value
  value=$(unit_values "$1" | tail -n 1)
  [[ -n $value ]] || fail "the unit has no $1="
  echo "$value"
}
user=$(unit_value User)
group=$(unit_value Group)
supplementary=$(unit_value SupplementaryGroups)
umask_value=$(unit_value UMask)
workdir=$(unit_value WorkingDirectory)
nofile=$(unit_value LimitNOFILE)
exec_start=$(unit_value ExecStart)
env_file=$(unit_value EnvironmentFile)
[[ $env_file == "$settings" ]] || fail "EnvironmentFile= is $env_file"
[[ $exec_start == /usr/bin/loadwarden ]] || fail "ExecStart= is $exec_start"
grep -q '^NoNewPrivileges=yes$' "$unit" && grep -q '^CapabilityBoundingSet=$' "$unit" ||
  fail "the unit does not drop privileges as this test assumes"

# Environment= lines (one plain assignment each), then the file, whose
# assignments win (systemd.exec: EnvironmentFile= overrides Environment=).
environment=()
while read -r assignment; do
  [[ $assignment =~ ^[A-Z_]+=[^\ \"\']*$ ]] || fail "unexpected Environment= form: $assignment"
  environment+=("$assignment")
done < <(unit_values Environment)
read_settings() {
  local line key value
  environment_file=()
  while IFS= read -r line || [[ -n $line ]]; do
    line=${line#"${line%%[![:space:]]*}"}
    [[ -z $line || $line == \#* || $line == \;* || $line != *=* ]] && continue
    key=${line%%=*} value=${line#*=}
    value=${value%"${value##*[![:space:]]}"}
    if [[ $value =~ ^\'(.*)\'$ || $value =~ ^\"(.*)\"$ ]]; then value=${BASH_REMATCH[1]}; fi
    environment_file+=("$key=$value")
  done <"$settings"
}

# as_unit: the command line that runs a program with the unit's user, groups,
# environment, umask, working directory and descriptor limit, without
# privileges; each program in it execs the next, so its pid is the program's.
unit_command() {
  read_settings
  local groups
  groups=$(id -Gn "$user" | tr ' ' ','),$supplementary
  as_unit=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${environment[@]}"
    "${environment_file[@]}" prlimit --nofile="$nofile:$nofile"
    setpriv --reuid="$user" --regid="$group" --groups="$groups" --no-new-privs --inh-caps=-all --bounding-set=-all
    bash -c 'cd "$1" && umask "$2" && shift 2 && exec "$@"' unit "$workdir" "$umask_value")
}

# ExecCondition=, with systemd's $$ for $: an unconfigured controller does
# not start the daemon (the unit is skipped), a configured one does.
condition=$(unit_value ExecCondition)
condition=${condition//\$\$/\$}
condition_argv=()
eval "condition_argv=($condition)"
echo "--- ExecCondition with the settings as installed"
unit_command
if "${as_unit[@]}" "${condition_argv[@]}" 2>"$tmp/condition.err"; then
  fail "ExecCondition lets the daemon start without SITE_ID"
fi
cat "$tmp/condition.err"
grep -q "SITE_ID" "$tmp/condition.err" || fail "ExecCondition does not say what is missing"

# --- the operator's part: the site and its broker ---
site=package-test-$$
sed -i -e "s|^SITE_ID=.*|SITE_ID=$site|" -e "s|^AMQP_SERVER_URL=.*|AMQP_SERVER_URL=$url|" "$settings"
[[ $(stat -c '%a %U:%G' "$settings") == "640 root:loadwarden" ]] || fail "editing changed the settings' mode"
unit_command
"${as_unit[@]}" "${condition_argv[@]}" || fail "ExecCondition refuses the configured settings"

# backendsim serves the demo site; the names carry this run's site id.
sed "s/\"Name\": \"Demo charger \\([0-9]\\)\"/\"Name\": \"Demo charger \\1 at $site\"/" \
  "$src/tools/backendsim/demo/config.json" >"$tmp/config.json"
grep -q "at $site" "$tmp/config.json" || fail "could not name the demo chargers"
"$backendsim" serve --url "$url" --site "$site" --config "$tmp/config.json" \
  --idtags "$src/tools/backendsim/demo/idtags.json" >"$tmp/backendsim.out" 2>"$tmp/backendsim.err" &
sim=$!
wait_for 30 grep -q "backendsim: ready" "$tmp/backendsim.err" || fail "backendsim did not start: $(cat "$tmp/backendsim.err")"

echo "--- the daemon, as the unit runs it"
require_free_metrics_port
"${as_unit[@]}" "$exec_start" >"$tmp/daemon.out" 2>&1 &
daemon=$!
describe() {
  echo "daemon output:"
  cat "$tmp/daemon.out"
  echo "its log:"
  tail -n 20 "$log" 2>/dev/null
}
running_daemon() { [[ $(cat "/proc/$daemon/comm" 2>/dev/null) == loadwarden ]]; }
wait_for 10 running_daemon || fail "the daemon did not start. $(describe)"
status=/proc/$daemon/status
[[ $(awk '/^Uid:/ {print $2}' "$status") == "$uid" ]] || fail "the daemon does not run as loadwarden"
[[ $(awk '/^NoNewPrivs:/ {print $2}' "$status") == 1 ]] || fail "the daemon may gain privileges"
[[ $(awk '/^CapBnd:/ {print $2}' "$status") == 0000000000000000 ]] || fail "the daemon has capabilities in its bounding set"
[[ $(awk '/^Umask:/ {print $2}' "$status") == "$umask_value" ]] || fail "the daemon's umask is not $umask_value"
dialout=$(getent group dialout | cut -d: -f3)
awk '/^Groups:/' "$status" | grep -qw "$dialout" || fail "the daemon is not in the group dialout (serial lines)"

wait_for 30 grep -q '"msg":"Starting..."' "$log" || fail "no \"Starting...\" in $log. $(describe)"
[[ $(stat -c '%a %U' "$log") == "600 loadwarden" ]] || fail "$log is $(stat -c '%a %U' "$log")"
if ! wait_for 30 pid_serves_metrics "$daemon"; then
  grep -q "Error while running metrics HTTP server" "$log" &&
    fail "the daemon could not open port $METRICS_PORT: $(grep 'metrics HTTP server' "$log"; metrics_port_listener)"
  fail "the daemon does not listen on port $METRICS_PORT. $(describe)"
fi
scrape_ok() {
  curl -sf --max-time 5 "http://127.0.0.1:$METRICS_PORT/metrics" >"$tmp/metrics.txt" &&
    grep -q "name=\"Demo charger 1 at $site\"" "$tmp/metrics.txt"
}
wait_for 60 scrape_ok || fail "no gauges of this site on 127.0.0.1:$METRICS_PORT. $(describe)"
grep -q "^process_max_fds $nofile\$" "$tmp/metrics.txt" || fail "the daemon's descriptor limit is not $nofile: $(grep process_max_fds "$tmp/metrics.txt")"
# The stores write their files 0644 whatever the umask; the directory is 0750.
[[ $(stat -c '%U' "$state/config.json") == loadwarden ]] ||
  fail "$state/config.json: $(stat -c '%a %U' "$state/config.json" 2>&1)"
echo "metrics on port $METRICS_PORT: $(grep -c '^device_' "$tmp/metrics.txt") device series"

kill -TERM "$daemon"
code=0
wait "$daemon" || code=$?
daemon=""
((code == 0)) || fail "the daemon exited $code on SIGTERM. $(describe)"
[[ $(tail -n 1 "$log") == *'"msg":"Stopped"'* ]] || fail "\"Stopped\" is not the log's last line: $(tail -n 3 "$log")"
echo "SIGTERM: exit 0, \"Stopped\" logged"

echo "--- dpkg -r"
dpkg -r loadwarden || fail "dpkg -r failed"
for path in /usr/bin/loadwarden /usr/bin/mbprobe "$unit"; do
  [[ ! -e $path ]] || fail "dpkg -r left $path"
done
[[ -f $settings ]] || fail "dpkg -r removed the settings (a conffile stays until purge)"
dpkg-query -W -f='${Status}' loadwarden | grep -q "config-files" || fail "not in state config-files after dpkg -r"

echo "--- dpkg -P"
dpkg -P loadwarden || fail "dpkg -P failed"
for path in "$settings" "$state" /var/log/loadwarden /etc/systemd/system/multi-user.target.wants/loadwarden.service \
  /usr/bin/loadwarden /usr/bin/mbprobe "$unit"; do
  [[ ! -e $path && ! -L $path ]] || fail "dpkg -P left $path"
done
known && fail "dpkg still knows loadwarden after purge"
# Debian keeps system users: files may still belong to them.
getent passwd loadwarden >/dev/null || fail "purge removed the user loadwarden"
echo "installed, ran, removed and purged"
