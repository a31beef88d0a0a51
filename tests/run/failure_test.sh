#!/usr/bin/env bash
# scripts/run's failure reporting: a program that is missing or fails at its start ends the
# run with the program named on the terminal (and its error line), a non-zero status, and
# the run's logs kept. Each case runs on a private bus of the run's own; nothing of a run
# may be left behind. Expects build/run to be built.
set -euo pipefail
cd "$(dirname "$0")/../.."

command -v pgrep >/dev/null || { echo "failure test: pgrep (procps) is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Stand-ins that fail at their start as a broken program would.
printf '#!/bin/sh\necho "MossfeatherDaemon: cannot open the settings: broken" >&2\nexit 3\n' \
  >"$work/daemon"
printf '#!/bin/sh\necho "kbemu: no pseudo-terminal" >&2\nexit 4\n' >"$work/kbemu"
chmod +x "$work/daemon" "$work/kbemu"

# case NAME VARIABLE=VALUE EXPECTED-LINE...: runs scripts/run with the variable set.
case_() {
  local name=$1 setting=$2
  shift 2
  local out="$work/${name// /-}.out" tmp="$work/${name// /-}.tmp" status=0 line
  mkdir "$tmp"
  env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$tmp" \
    MOSSFEATHER_NO_BROWSER=1 "$setting" timeout 120 setsid scripts/run </dev/null >"$out" 2>&1 ||
    status=$?
  local problems=()
  ((status != 0 && status != 124)) || problems+=("exit status $status")
  for line in "$@"; do
    grep -qF -- "$line" "$out" || problems+=("no line \"$line\"")
  done
  ls build/run/logs/*.log >/dev/null 2>&1 || problems+=("no logs kept in build/run/logs")
  sleep 0.5  # a process that outlived the run would still be there now
  local left
  left=$(pgrep -af "$tmp|$work|$PWD/build/run/" | grep -v pgrep || true)
  [ -z "$left" ] || problems+=("processes left behind: $left")
  [ -z "$(ls -A "$tmp")" ] || problems+=("files left behind: $(ls -A "$tmp")")
  if ((${#problems[@]})); then
    echo "failure test FAILED: $name: ${problems[*]}" >&2
    sed 's/^/  | /' "$out" >&2
    failures=$((failures + 1))
  else
    echo "failure test: $name: named on the terminal, exit $status, logs kept"
  fi
}

case_ "bridge missing" MOSSFEATHER_BRIDGE_PATH=/nonexistent/mossfeatherFT \
  "run FAILED: the bridge mossfeatherFT not started: No such file or directory"
case_ "daemon failing at start" MOSSFEATHER_DAEMON_PATH="$work/daemon" \
  "MossfeatherDaemon ! MossfeatherDaemon: cannot open the settings: broken" \
  "run FAILED: MossfeatherDaemon ended unexpectedly (exit code 3)"
case_ "kbemu failing at start" MOSSFEATHER_KBEMU_PATH="$work/kbemu" \
  "kbemu ! kbemu: no pseudo-terminal" \
  "run FAILED: kbemu ended unexpectedly (exit code 4)"

((failures == 0))
