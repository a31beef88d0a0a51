#!/usr/bin/env bash
# The Debian package as a user meets it. lintian finds no error in it; apt-get installs
# it; the installed system runs on a private session bus that finds the daemon's .service
# file under /usr/share/dbus-1/services: MossfeatherCli from /usr/bin activates the
# daemon, which finds a kbemu keyboard, and mossfeather from /usr/bin (as the menu entry
# starts it) opens the installed page in the browser and reaches the daemon through the
# installed bridge; apt-get remove then leaves no file of the package behind.
# Needs root (or sudo without a password); the package is removed whatever happens.
#   package_test.sh PACKAGE.deb KBEMU
set -euo pipefail
deb=$(realpath "$1")
kbemu=$(realpath "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/private-bus.sh"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "package test: needs root, or sudo" >&2; exit 1; }
  SUDO="sudo -n"
fi
apt() { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=300 "$@"; }
package=$(dpkg-deb -f "$deb" Package)
installed() { dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q ' installed$'; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mossfeather-package.XXXXXX")
bus_pid=""
host_pid=""
kbemu_pid=""
kb_in=""
we_installed=0
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
await_gone() {
  local deadline=$((SECONDS + $1)) pid
  shift
  for pid in "$@"; do
    while alive "$pid"; do
      ((SECONDS < deadline)) || return 1
      sleep 0.1
    done
  done
}
daemon_pid() {
  timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:MossfeatherDaemon.Daemon 2>/dev/null |
    sed -n 's/.*uint32 \([0-9]*\).*/\1/p' || true
}
stop_system() {
  local pid
  if [ -n "$bus_pid" ]; then
    pid=$(daemon_pid)
    if [ -n "$pid" ]; then
      timeout 5 dbus-send --session --type=method_call --print-reply \
        --dest=MossfeatherDaemon.Daemon /MossfeatherDaemon MossfeatherDaemon.DaemonStatics.Quit \
        >/dev/null 2>&1
      await_gone 10 "$pid" || kill -KILL "$pid"
    fi
  fi
  if [ -n "$host_pid" ]; then
    kill -TERM "$host_pid" 2>/dev/null
    await_gone 10 "$host_pid" || kill -KILL "$host_pid"
    wait "$host_pid" 2>/dev/null
    host_pid=""
  fi
  if [ -n "$kbemu_pid" ]; then
    { printf 'quit\n' >&"$kb_in"; } 2>/dev/null
    await_gone 5 "$kbemu_pid" || kill -KILL "$kbemu_pid"
    wait "$kbemu_pid" 2>/dev/null
    kbemu_pid=""
  fi
  if [ -n "$bus_pid" ]; then
    kill -TERM "$bus_pid" 2>/dev/null
    await_gone 5 "$bus_pid" || kill -KILL "$bus_pid"
    bus_pid=""
  fi
}
cleanup() {
  set +e
  trap '' PIPE
  stop_system || true
  if ((we_installed)) && installed; then
    apt remove "$package" >/dev/null 2>&1 || $SUDO dpkg --remove "$package" >/dev/null 2>&1
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "package test FAILED: $*" >&2
  for f in "$tmp"/*.log; do [ -s "$f" ] && { echo "--- $f"; tail -n 20 "$f"; } >&2; done
  exit 1
}
ok() { echo "ok: $*"; }

# The package's files and its own folders; none may be here before the install, or the
# checks after the removal would prove nothing.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^/\?$' >"$tmp/contents"
grep -E "/$package(/|$)" "$tmp/contents" >"$tmp/own" || true
# on_machine: the files of the package, and its own folders, that are on this machine.
on_machine() {
  local path
  while read -r path; do
    if [ -d "$path" ]; then
      grep -qxF -- "$path" "$tmp/own" && echo "$path"
    elif [ -e "$path" ] || [ -L "$path" ]; then
      echo "$path"
    fi
  done <"$tmp/contents"
  return 0
}
installed && fail "$package is installed on this machine already; remove it first"
left=$(on_machine)
[ -z "$left" ] || fail "files of the package are on this machine already: $left"

lintian --fail-on error --display-info "$deb" >"$tmp/lintian.log" 2>&1 ||
  fail "lintian: $(grep '^E:' "$tmp/lintian.log")"
sed 's/^/  lintian | /' "$tmp/lintian.log"
ok "lintian reports no error"

# As a user installs it, less the recommended session bus package (it would bring a
# systemd user session onto the CI machine; the test starts a bus of its own).
we_installed=1
apt install --no-install-recommends "$deb" >"$tmp/apt.log" 2>&1 || fail "apt-get install $deb"
installed || fail "apt-get install left $package not installed"
ok "apt-get install ./$(basename "$deb")"

service=/usr/share/dbus-1/services/MossfeatherDaemon.Daemon.service
for file in /usr/bin/MossfeatherDaemon /usr/bin/mossfeatherFT /usr/bin/MossfeatherCli \
            /usr/bin/mossfeather "$service" /usr/lib/systemd/user/mossfeather-daemon.service \
            /usr/share/mossfeather/bundle/index.html /usr/share/mossfeather/icons \
            /usr/lib/udev/rules.d/70-mossfeather-uinput.rules \
            /usr/lib/udev/rules.d/70-mossfeather-keyboard.rules \
            /usr/share/applications/mossfeather.desktop; do
  [ -e "$file" ] || fail "the package does not hold $file"
done
grep -qx "Exec=/usr/bin/MossfeatherDaemon" "$service" || fail "$service: $(cat "$service")"
grep -qx "ExecStart=/usr/bin/MossfeatherDaemon" /usr/lib/systemd/user/mossfeather-daemon.service ||
  fail "the systemd unit does not name /usr/bin/MossfeatherDaemon"
ok "the programs, the activation files, the udev rules, the icons, the page and the menu entry are in place"

# The menu entry: valid, its program on the path, its icon in the hicolor theme.
entry=/usr/share/applications/mossfeather.desktop
desktop-file-validate "$entry" >"$tmp/desktop-file-validate.log" 2>&1 ||
  fail "desktop-file-validate: $(cat "$tmp/desktop-file-validate.log")"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
icon=$(sed -n 's/^Icon=//p' "$entry")
[ "$(command -v "${exec_line%% *}")" = /usr/bin/mossfeather ] || fail "the entry runs $exec_line"
compgen -G "/usr/share/icons/hicolor/*/apps/$icon.*" >/dev/null || fail "no hicolor icon $icon"
ok "the menu entry is valid, runs /usr/bin/mossfeather and has the icon $icon"

# The system from /usr, on a private bus whose service folder is the system's.
mkdir -p "$tmp/devices" "$tmp/run" "$tmp/bin"
export MOSSFEATHER_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" \
  MOSSFEATHER_INPUT=recording
unset MOSSFEATHER_BUNDLE_DIR MOSSFEATHER_BRIDGE_PATH MOSSFEATHER_DAEMON_PATH \
  MOSSFEATHER_ICON_THEME_PATH MOSSFEATHER_NO_BROWSER
start_private_bus "$tmp" /usr/share/dbus-1/services "MOSSFEATHER_DEVICE_DIR=$tmp/devices" ||
  fail "dbus-daemon did not start"
bus_pid=$private_bus_pid

mkfifo "$tmp/kbemu.in"
"$kbemu" --layout "$root/tools/kbemu/layouts/lumen-two-layers.json" --device-dir "$tmp/devices" \
  --id kb1 --name "Emulated lumen" --product-id 1 <"$tmp/kbemu.in" >"$tmp/kbemu.log" 2>&1 &
kbemu_pid=$!
exec {kb_in}>"$tmp/kbemu.in"
deadline=$((SECONDS + 20))
until grep -q '^plugged kb1$' "$tmp/kbemu.log"; do
  ((SECONDS < deadline)) && alive "$kbemu_pid" || fail "kbemu did not plug its keyboard in"
  sleep 0.1
done

# A key beyond the layer's width: the answer names the layer's width, so the daemon has
# the keyboard and its layout, and nothing is pressed.
deadline=$((SECONDS + 30))
answer=""
until [[ $answer == "fatal: X index of out bound. X size: "* ]]; do
  ((SECONDS < deadline)) || fail "MossfeatherCli did not find the keyboard: $answer"
  answer=$(timeout 30 /usr/bin/MossfeatherCli --simulate-physical-key-press Emulated 0,999,0 2>&1 |
    tail -n 1) || true
  sleep 0.2
done
owner=$(daemon_pid)
[ -n "$owner" ] && [ "$(readlink "/proc/$owner/exe")" = /usr/bin/MossfeatherDaemon ] ||
  fail "the daemon on the bus is ${owner:+$(readlink "/proc/$owner/exe")}"
ok "MossfeatherCli activates /usr/bin/MossfeatherDaemon, which finds kbemu's keyboard ($answer)"

# As from the menu: the browser opener (a stand-in that notes its argument) gets the page.
# A mark in the installed page tells it from the repository's.
echo "<!-- installed page -->" | $SUDO tee -a /usr/share/mossfeather/bundle/index.html >/dev/null
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$tmp/opened" >"$tmp/bin/xdg-open"
chmod +x "$tmp/bin/xdg-open"
PATH="$tmp/bin:$PATH" mossfeather >"$tmp/mossfeather.log" 2>&1 &
host_pid=$!
deadline=$((SECONDS + 20))
until [ -s "$tmp/opened" ]; do
  ((SECONDS < deadline)) || fail "mossfeather opened no page in the browser"
  sleep 0.1
done
page=$(head -n 1 "$tmp/opened")
[[ $page == http://127.0.0.1:* ]] || fail "the browser was sent to $page"
curl -sS --max-time 10 "$page" | cmp -s - /usr/share/mossfeather/bundle/index.html ||
  fail "the page served is not /usr/share/mossfeather/bundle/index.html"
ok "mossfeather opens $page in the browser and serves the installed page"
deadline=$((SECONDS + 30))
answer=""
until [[ $answer == *'"ok":true'* && $answer == *kb1* ]]; do
  ((SECONDS < deadline)) || fail "keyboards through the installed bridge answered: $answer"
  sleep 0.2
  answer=$(curl -sS --max-time 10 -H 'Content-Type: application/json' \
    -d '{"module":"MossfeatherJs","method":"keyboards","args":[]}' "${page}mossfeather/call" || true)
done
bridge=$(pgrep -P "$host_pid" -x mossfeatherFT | head -n 1 || true)
[ -n "$bridge" ] && [ "$(readlink "/proc/$bridge/exe")" = /usr/bin/mossfeatherFT ] ||
  fail "the host's bridge is ${bridge:+$(readlink "/proc/$bridge/exe")}"
ok "the page lists kb1 through /usr/bin/mossfeatherFT and the daemon"

stop_system || true
apt remove "$package" >>"$tmp/apt.log" 2>&1 || fail "apt-get remove $package"
installed && fail "$package is still installed"
left=$(on_machine)
[ -z "$left" ] || fail "apt-get remove left: $left"
we_installed=0
ok "apt-get remove leaves no file of the package"
