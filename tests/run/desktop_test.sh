#!/usr/bin/env bash
# The system on a desktop, as a user meets it through scripts/run: Xvfb, openbox, a session
# bus, xfce4-panel (its status-notifier watcher and host), xfce4-notifyd, and Chromium as
# the browser the run opens. The tray is worked through the item's own D-Bus interfaces,
# as the panel does when the user clicks.
#   1. Panel first, build tree: the icon registers and finds its images beside the daemon;
#      its menu lists the keyboard; a left click starts the UI host; with the page open
#      and connected, three left clicks open no tab and each brings the page's window
#      forward from behind another window; one update notification, with the icon; the tray's Quit ends scripts/run within seconds while
#      the browser window it opened stays open.
#   2. The daemon from an install prefix, the panel started after it: the icon appears
#      with the prefix's images; Ctrl-C ends the run, leaves the browser and nothing of
#      the run.
# Every process the test starts is ended by its pid. Expects build/run to be built.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD

work=$(mktemp -d)
pids=()
run_pid=""
fail() {
  echo "desktop test FAILED: $*" >&2
  for out in "$work"/run*.out; do
    [ -f "$out" ] && { echo "--- $(basename "$out")" >&2; sed 's/^/  | /' "$out" >&2; }
  done
  exit 1
}
say() { echo "desktop test: $*"; }
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
# await SECONDS COMMAND...: true once the command succeeds.
await() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
bus_call() { gdbus call --session "$@" 2>/dev/null; }
# The pids of every connection on the rig's bus (activated services among them).
bus_pids() {
  local name
  for name in $(bus_call -d org.freedesktop.DBus -o /org/freedesktop/DBus \
                  -m org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    bus_call -d org.freedesktop.DBus -o /org/freedesktop/DBus \
      -m org.freedesktop.DBus.GetConnectionUnixProcessID "$name" | grep -o '[0-9]\+' | tail -n 1
  done | sort -u
}
end_pids() {
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    await 5 eval "! alive $pid" || kill -KILL "$pid" 2>/dev/null || true
  done
}
browser_pids() { pgrep -f -- "--user-data-dir=$work/chromium" || true; }
cleanup() {
  set +e
  [ -n "$run_pid" ] && alive "$run_pid" && { kill -INT -- "-$run_pid"; await 30 eval "! alive $run_pid"; }
  end_pids $(browser_pids)
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && end_pids $(bus_pids)
  end_pids "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT

# --- the rig ---
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CACHE_HOME="$work/cache" NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY SESSION_MANAGER
mkdir -p "$HOME" "$XDG_DATA_HOME/applications" "$XDG_CACHE_HOME" \
  "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
mkdir -m 700 "$XDG_RUNTIME_DIR"

display=""
for d in $(seq 90 199); do
  if [ ! -e "/tmp/.X11-unix/X$d" ] && [ ! -e "/tmp/.X$d-lock" ]; then display=$d; break; fi
done
[ -n "$display" ] || fail "no free X display"
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$display"
await 20 test -e "/tmp/.X11-unix/X$display" || fail "Xvfb did not start"

# The update document names another version: the daemon's check shows a notification.
mkdir "$work/site"
printf '{"versionWin": "9.9.9.9"}\n' >"$work/site/appVersion.json"
python3 -m http.server --bind 127.0.0.1 --directory "$work/site" 0 >"$work/site.log" 2>&1 &
pids+=($!)
await 20 grep -q 'port [0-9]' "$work/site.log" || fail "the update site did not start"
port=$(grep -o 'port [0-9]*' "$work/site.log" | head -n 1 | cut -d' ' -f2)
export MOSSFEATHER_UPDATE_URL="http://127.0.0.1:$port/appVersion.json"
export MOSSFEATHER_DOWNLOADS_URL="http://127.0.0.1:$port/downloads"

# The browser: Chromium with a profile of the test's own, through xdg-open's default.
cat >"$work/browser" <<BROWSER
#!/bin/sh
exec chromium --no-sandbox --no-first-run --disable-gpu --remote-debugging-port=0 \\
  --user-data-dir=$work/chromium "\$@"
BROWSER
chmod +x "$work/browser"
printf '[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;\n' \
  "$work/browser" >"$XDG_DATA_HOME/applications/test-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n' \
  >"$XDG_CONFIG_HOME/mimeapps.list"
export BROWSER="$work/browser"

dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$work/bus.address" 4>"$work/bus.pid"
pids+=("$(cat "$work/bus.pid")")
export DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus.address")

openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
# Every notification sent on the bus, as the server receives it.
dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
  >"$work/notifications.log" 2>&1 &
pids+=($!)

cat >"$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'PANEL'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
PANEL
panel_pid=""
watcher() { bus_call -d org.freedesktop.DBus -o /org/freedesktop/DBus \
              -m org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher | grep -q true; }
start_panel() {
  xfce4-panel >>"$work/panel.log" 2>&1 &
  panel_pid=$!
  pids+=("$panel_pid")
  await 30 watcher || fail "the panel's status-notifier watcher did not appear"
}
stop_panel() {
  local plugins
  plugins=$(pgrep -P "$panel_pid" || true)
  end_pids "$panel_pid" $plugins
  await 10 eval '! watcher' || fail "the panel's watcher stayed"
}

# The item the watcher holds: its bus name (one item on this bus).
item() {
  bus_call -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
    RegisteredStatusNotifierItems | grep -o "'[^']*'" | tr -d "'" | cut -d/ -f1 | head -n 1
}
item_property() {
  bus_call -d "$1" -o /StatusNotifierItem -m org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem "$2" | sed -n "s/^(<'\(.*\)'>,)$/\1/p"
}
menu_layout() {
  bus_call -d "$1" -o /MenuBar -m com.canonical.dbusmenu.GetLayout 0 -- -1 '[]'
}
# start_run NAME [VARIABLE=VALUE...]: scripts/run in a process group of its own, as from
# a terminal; waits until it says it runs.
start_run() {
  local name=$1
  shift
  env "$@" setsid scripts/run </dev/null >"$work/$name.out" 2>&1 &
  run_pid=$!
  await 600 grep -q '^==> Running' "$work/$name.out" ||
    fail "$name: scripts/run never said it runs"
}
page_opens() { grep -c 'page at http' build/run/logs/mossfeather.log || true; }
check_icon() {
  local name=$1 icons=$2 item_name icon
  await 20 eval '[ -n "$(item)" ]' || fail "$name: the panel holds no item"
  item_name=$(item)
  icon=$(item_property "$item_name" IconName)
  [ -n "$icon" ] || fail "$name: the item has no icon name"
  [ "$(item_property "$item_name" IconThemePath)" = "$icons" ] ||
    fail "$name: icon folder $(item_property "$item_name" IconThemePath), not $icons"
  [ -f "$icons/hicolor/scalable/apps/$icon.svg" ] || fail "$name: no image for $icon"
  say "$name: the panel shows $icon from $icons"
}

# --- 1. panel first, build tree ---
start_panel
start_run run1
check_icon "build tree" "$repo/build/run/daemon/icons"
item_name=$(item)
await 20 eval 'menu_layout "$item_name" | grep -q "Emulated lumen"' ||
  fail "the tray menu does not list the keyboard: $(menu_layout "$item_name")"
say "the tray menu lists the keyboard"
await 60 eval '[ -n "$(browser_pids)" ]' || fail "no browser window was opened"
browser=$(pgrep -o -f -- "--user-data-dir=$work/chromium")  # the first, the browser itself

opened=$(page_opens)
bus_call -d "$item_name" -o /StatusNotifierItem -m org.kde.StatusNotifierItem.Activate 0 0 \
  >/dev/null || fail "the item took no left click"
await 20 eval '(( $(page_opens) > opened ))' || fail "the left click did not start the UI host"
say "a left click starts the UI host (it shows the page again)"

# The page open and connected: three left clicks open no tab, and each brings the page's
# window forward from behind another window.
log=build/run/logs/mossfeather.log
page_address=$(grep -o 'page at http[^ ]*' "$log" | head -n 1 | cut -d' ' -f3)
await 30 test -s "$work/chromium/DevToolsActivePort" || fail "Chromium opened no DevTools port"
devtools=$(head -n 1 "$work/chromium/DevToolsActivePort")
# "<tabs showing the page> <of them connected>"
page_tabs() { node tests/browser/page_tabs.mjs "$devtools" "$page_address" 2>&1; }
active_class() {
  local id
  id=$(xprop -root _NET_ACTIVE_WINDOW | grep -o '0x[0-9a-f]*$')
  xprop -id "$id" WM_CLASS 2>/dev/null || true
}
forward_count() { grep -c "the open page's window is brought forward" "$log" || true; }
tabs_status=0
page_tabs >/dev/null || tabs_status=$?
if ((tabs_status == 77)); then
  say "tabs not counted: playwright-core is not installed (scripts/setup --browser-tests)"
else
  ((tabs_status == 0)) || fail "the browser's tabs cannot be read: $(page_tabs)"
  await 60 eval '(( $(page_tabs | cut -d" " -f2) >= 1 ))' ||
    fail "no tab of the page connected: $(page_tabs)"
  tabs=$(page_tabs | cut -d' ' -f1)
  for click in 1 2 3; do
    forward=$(forward_count)
    xmessage "a window in front of the page" >/dev/null 2>&1 &
    other=$!
    pids+=("$other")
    await 20 eval 'active_class | grep -q Xmessage' ||
      fail "click $click: the other window did not come in front: $(active_class)"
    bus_call -d "$item_name" -o /StatusNotifierItem -m org.kde.StatusNotifierItem.Activate 0 0 \
      >/dev/null || fail "the item took no left click"
    await 20 eval '(( $(forward_count) > forward ))' ||
      fail "click $click did not bring the page's window forward: $(tail -n 5 "$log")"
    active_class | grep -qi chromium || fail "click $click: in front is $(active_class)"
    end_pids "$other"
  done
  after=$(page_tabs | cut -d' ' -f1)
  ((after == tabs)) || fail "three clicks with the page open changed its tabs from $tabs to $after"
  say "three left clicks with the page open open no tab and bring its window forward"
fi

# The daemon's first update check comes 10 s after it starts.
await 60 grep -q 'Notify' "$work/notifications.log" || fail "no update notification"
sleep 3  # a second notification at start would come at once after the first
notices=$(grep -c 'member=Notify' "$work/notifications.log" || true)
((notices == 1)) || fail "$notices notifications at start, not one"
grep -A3 'member=Notify' "$work/notifications.log" |
  grep -q "string \"file://$repo/build/run/daemon/icons/hicolor/scalable/apps/mossfeather.svg\"" ||
  fail "the notification carries no icon: $(cat "$work/notifications.log")"
say "one update notification at start, with the application's icon"

# The menu's Quit (command 1), clicked as the panel sends it.
bus_call -d "$item_name" -o /MenuBar -m com.canonical.dbusmenu.Event 1 clicked '<0>' 0 >/dev/null
await 15 eval '! alive $run_pid' || fail "the tray's Quit did not end scripts/run within 15 s"
status=0
wait "$run_pid" || status=$?
run_pid=""
((status == 0)) || fail "scripts/run ended with $status after the Quit"
alive "$browser" || fail "the browser window did not stay open"
say "the tray's Quit ends scripts/run; the browser stays open"
stop_panel

# --- 2. install prefix, panel after the daemon, Ctrl-C ---
# An install needs the whole tree built (scripts/run builds only its programs).
cmake --build build/run >/dev/null || fail "build/run does not build whole"
cmake --install build/run --prefix "$work/prefix" >/dev/null || fail "the install failed"
start_run run2 MOSSFEATHER_DAEMON_PATH="$work/prefix/bin/MossfeatherDaemon"
start_panel
check_icon "install prefix, panel started after the daemon" "$work/prefix/share/mossfeather/icons"
kill -INT -- "-$run_pid"
await 30 eval '! alive $run_pid' || fail "Ctrl-C did not end scripts/run"
wait "$run_pid" || true
run_pid=""
alive "$browser" || fail "Ctrl-C ended the browser"
sleep 0.5  # a process that outlived the run would still be there now
left=$(pgrep -af "$repo/build/run/|$work/prefix" | grep -v pgrep || true)
[ -z "$left" ] || fail "processes left behind: $left"
say "Ctrl-C ends scripts/run; the browser stays, nothing of the run does"
