# Sourced: console_read waits at most 0.2 s for what is typed on standard input. It returns
# 0 with a whole line in console_line; 1 when no line is complete yet; 2 at the end of the
# input. What came of a line before a wait ended is kept for the next call: a terminal
# that is not in line mode hands over each key as it is typed, and read drops nothing of it
# only if the caller keeps what a timed-out read got.
console_pending=""
console_line=""
console_read() {
  local part="" status=0
  IFS= read -r -t 0.2 part || status=$?
  if ((status == 0)); then
    console_line=$console_pending$part
    console_pending=""
    return 0
  fi
  if ((status > 128)); then
    console_pending+=$part
    return 1
  fi
  return 2
}
