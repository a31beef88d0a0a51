# Sourced: console_forward FD copies what is typed on standard input to FD as it comes, in a
# process of its own (console_pid), until the input ends. A plain copy keeps every key: a
# timed `read` of a terminal that is not in line mode can lose what it had read when its
# wait ends, and bash 5.2 can crash when a trap exits from inside such a read.
console_pid=""
console_forward() {
  cat <&0 >&"$1" &
  console_pid=$!
}
