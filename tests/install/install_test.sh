#!/usr/bin/env bash
# Installs a build into a temporary prefix and runs the system from there, on a private
# session bus whose service folder is the prefix's: the installed .service file names the
# installed daemon, the command-line tool from the prefix gets its answer through
# activation, and the installed mossfeather serves the installed page and starts the
# installed bridge.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
source "$(dirname "$0")/../../scripts/lib/private-bus.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mossfeather-install.XXXXXX")
prefix="$tmp/prefix"
bus_pid=""
host_pid=""
cleanup() {
  set +e
  [ -n "$host_pid" ] && { kill -TERM "$host_pid"; wait "$host_pid"; }
  if [ -n "$bus_pid" ]; then
    timeout 5 dbus-send --session --type=method_call --print-reply --dest=MossfeatherDaemon.Daemon \
      /MossfeatherDaemon MossfeatherDaemon.DaemonStatics.Quit >/dev/null 2>&1
    sleep 0.5
    kill -TERM "$bus_pid"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; for f in "$tmp"/*.log; do [ -s "$f" ] && { echo "--- $f"; tail -n 20 "$f"; } >&2; done; exit 1; }
ok() { echo "ok: $*"; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || fail "cmake --install"
for file in bin/MossfeatherDaemon bin/mossfeatherFT bin/MossfeatherCli bin/mossfeather \
            share/dbus-1/services/MossfeatherDaemon.Daemon.service \
            share/mossfeather/bundle/index.html share/mossfeather/icons \
            lib/systemd/user/mossfeather-daemon.service \
            lib/udev/rules.d/70-mossfeather-uinput.rules lib/udev/rules.d/70-mossfeather-keyboard.rules \
            share/applications/mossfeather.desktop share/icons/hicolor/scalable/apps/mossfeather.svg; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
grep -q 'ATTRS{idVendor}=="[0-9a-f]\{4\}", TAG+="uaccess"' \
  "$prefix/lib/udev/rules.d/70-mossfeather-keyboard.rules" || fail "the keyboards' udev rule names no vendor id"
ok "the programs, the .service file, the systemd unit, the udev rules, the icons, the page and the menu entry are installed"
grep -qx "Exec=$prefix/bin/MossfeatherDaemon" "$prefix/share/dbus-1/services/MossfeatherDaemon.Daemon.service" ||
  fail "the .service file does not name the installed daemon: $(cat "$prefix/share/dbus-1/services/MossfeatherDaemon.Daemon.service")"
grep -qx "ExecStart=$prefix/bin/MossfeatherDaemon" "$prefix/lib/systemd/user/mossfeather-daemon.service" ||
  fail "the systemd unit does not name the installed daemon"
ok "the .service file and the unit name $prefix/bin/MossfeatherDaemon"
unit="$prefix/lib/systemd/user/mossfeather-daemon.service"
# One restart rule, the bridge's: systemd starts nothing again and limits no start.
grep -qx "Restart=no" "$unit" && grep -qx "StartLimitIntervalSec=0" "$unit" &&
  ! grep -q "^StartLimitBurst=\|^RestartSec=" "$unit" ||
  fail "the systemd unit restarts the daemon or limits its starts by a rule of its own: $(cat "$unit")"
if command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$tmp/verify-run"
  verify=$(XDG_RUNTIME_DIR="$tmp/verify-run" systemd-analyze verify --user "$unit" 2>&1 || true)
  [ -z "$verify" ] || fail "systemd-analyze finds fault with the unit: $verify"
fi
ok "the unit leaves restarts to the bridge: it restarts nothing and limits no start"

mkdir -p "$tmp/devices" "$tmp/run"
export MOSSFEATHER_DEVICE_DIR="$tmp/devices" MOSSFEATHER_RUNTIME_DIR="$tmp/run" \
  MOSSFEATHER_NO_BROWSER=1 XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
unset MOSSFEATHER_BUNDLE_DIR MOSSFEATHER_BRIDGE_PATH MOSSFEATHER_DAEMON_PATH MOSSFEATHER_ICON_THEME_PATH
start_private_bus "$tmp" "$prefix/share/dbus-1/services" || fail "dbus-daemon did not start"
bus_pid=$private_bus_pid

answer=$(timeout 30 "$prefix/bin/MossfeatherCli" --boot-loader nothing-here 2>&1) && fail "the tool found a keyboard"
[[ $answer == "fatal: No keyboard found with name nothing-here" ]] ||
  fail "the installed tool got no answer from the daemon: $answer"
owner=$(timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:MossfeatherDaemon.Daemon |
  sed -n 's/.*uint32 \([0-9]*\).*/\1/p')
[ "$(readlink "/proc/$owner/exe")" = "$prefix/bin/MossfeatherDaemon" ] ||
  fail "the daemon on the bus is $(readlink "/proc/$owner/exe")"
ok "MossfeatherCli from the prefix is answered by the installed daemon, activated by its .service file"

# A mark in the installed page shows which bundle is served.
echo "<!-- installed page -->" >>"$prefix/share/mossfeather/bundle/index.html"
"$prefix/bin/mossfeather" >"$tmp/mossfeather.log" 2>"$tmp/mossfeather.err.log" &
host_pid=$!
for _ in $(seq 100); do grep -q 'page at http' "$tmp/mossfeather.log" && break; sleep 0.1; done
page=$(sed -n 's/.*page at \(http[^ ]*\).*/\1/p' "$tmp/mossfeather.log" | head -n 1)
[ -n "$page" ] || fail "mossfeather printed no page address"
curl -sS --max-time 10 "$page" | grep -q 'installed page' || fail "mossfeather does not serve the installed page"
ok "the installed mossfeather serves share/mossfeather/bundle"
answer=""
for _ in $(seq 100); do
  answer=$(curl -sS --max-time 10 -H 'Content-Type: application/json' \
    -d '{"module":"MossfeatherJs","method":"keyboards","args":[]}' "${page}mossfeather/call" || true)
  [[ $answer == *'"ok":true'* ]] && break
  sleep 0.1
done
[[ $answer == *'"ok":true'* ]] || fail "keyboards through the installed bridge answered: $answer"
bridge=$(ps --ppid "$host_pid" -o pid= | head -n 1 | tr -d ' ')
[ "$(readlink "/proc/$bridge/exe")" = "$prefix/bin/mossfeatherFT" ] ||
  fail "the host's bridge is $(readlink "/proc/$bridge/exe")"
ok "it starts the installed bridge, which reaches the daemon ($answer)"
