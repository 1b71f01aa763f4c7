#!/usr/bin/env bash
# scripts/demo as a user meets it, in a real terminal (a tmux pane running an
# interactive shell): stopped by Ctrl-C, by the terminal closing right after
# its first reading (SIGHUP), and by SIGTERM. Each time the program must get
# its clean stop (the demo then ends with the program's status 0), and nothing
# may be left: no process, no folder in the temporary directory.
#   tests/demo/demo_test.sh BUILD_DIR     (exit 77: skipped, no sandbox here)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)

if ! why=$("$root/scripts/sandbox" --check 2>&1); then
  echo "demo test: skipped: $why" >&2
  exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/klx74b-demo-test-XXXXXX")
tmux_socket=""
close_terminal() {
  if [ -n "$tmux_socket" ]; then tmux -S "$tmux_socket" kill-server 2>/dev/null || true; fi
}
cleanup() {
  close_terminal
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "demo test: $*" >&2
  [ -f "$scratch/pane" ] && { echo "--- terminal:" >&2; cat "$scratch/pane" >&2; }
  exit 1
}

# Every process of one demo run carries this mark in its environment (the
# demo, the simulator, the sandbox and the program inherit it), and its
# temporary directory is its own, so what a run leaves behind is found without
# mistaking other programs on this machine for it.
run=0
start_demo_environment() {
  run=$((run + 1))
  mark="KLX74B_DEMO_TEST=$$-$run"
  tmp=$scratch/tmp$run
  mkdir "$tmp"
}
processes_left() {
  grep -lza -- "^$mark\$" /proc/[0-9]*/environ 2>/dev/null | sed 's,/proc/\([0-9]*\)/environ,\1,' || true
}
# Waits (up to 10 s) until the run has left no process and no folder.
expect_nothing_left() {
  local pids
  for _ in $(seq 100); do
    pids=$(processes_left)
    [ -z "$pids" ] && [ -z "$(ls -A "$tmp")" ] && return 0
    sleep 0.1
  done
  for pid in $pids; do ps -o pid=,args= -p "$pid" >&2 || true; done
  fail "$1: left behind: processes ${pids:-none}, in the temporary directory: $(ls -A "$tmp")"
}
pane_text() { tmux -S "$tmux_socket" capture-pane -p -J -S - -t demo >"$scratch/pane" 2>/dev/null && cat "$scratch/pane"; }
# Waits until the terminal shows the text.
await_pane() {
  for _ in $(seq "${3:-300}"); do
    pane_text | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  fail "$2: the terminal never showed \"$1\""
}
# Types the demo's command line into the pane's shell. A wrapper shell that
# outlives a hang-up (it traps HUP, which the demo then still gets) writes the
# demo's exit status to a file.
type_demo() {
  local command="env $mark TMPDIR=$tmp KLX74B_DEMO_BUILD=$build $root/scripts/demo"
  tmux -S "$tmux_socket" send-keys -t demo \
    "bash -c 'trap : HUP; $command; echo \$? >$scratch/status$run'" Enter
}
expect_status_0() {
  for _ in $(seq 250); do [ -s "$scratch/status$run" ] && break; sleep 0.1; done
  [ "$(cat "$scratch/status$run" 2>/dev/null)" = 0 ] ||
    fail "$1: the demo ended with status '$(cat "$scratch/status$run" 2>/dev/null)', not the program's clean 0"
}
# A fresh terminal (and tmux server) for each run, so that what the terminal
# shows is this run's.
open_terminal() {
  close_terminal
  tmux_socket=$scratch/tmux$run
  tmux -S "$tmux_socket" new-session -d -s demo -x 160 -y 50 "bash --norc --noprofile -i"
}

# Ctrl-C typed in the terminal.
start_demo_environment
open_terminal
type_demo
await_pane "set addr to 3" "Ctrl-C"
tmux -S "$tmux_socket" send-keys -t demo C-c
await_pane "klx74b ended with status 0" "Ctrl-C" 100
pane_text | grep -qF "Handler:Program stop" || fail "Ctrl-C: no stop line from the program"
expect_status_0 "Ctrl-C"
expect_nothing_left "Ctrl-C"
echo "demo test: Ctrl-C: clean stop, nothing left" >&2

# The terminal closes right after the first reading.
start_demo_environment
open_terminal
type_demo
await_pane "pressure=" "hang-up"
close_terminal
expect_status_0 "hang-up"
expect_nothing_left "hang-up"
echo "demo test: hang-up: clean stop, nothing left" >&2

# SIGTERM to the demo alone, as a service manager or kill would send it.
start_demo_environment
open_terminal
type_demo
await_pane "pressure=" "SIGTERM"
demo_pid=""
for pid in $(processes_left); do
  grep -qzx -- "$root/scripts/demo" "/proc/$pid/cmdline" 2>/dev/null && demo_pid=$pid
done
[ -n "$demo_pid" ] || fail "SIGTERM: the demo's process was not found"
kill -TERM "$demo_pid"
await_pane "klx74b ended with status 0" "SIGTERM" 100
pane_text | grep -qF "Handler:Program stop" || fail "SIGTERM: no stop line from the program"
expect_status_0 "SIGTERM"
expect_nothing_left "SIGTERM"
echo "demo test: SIGTERM: clean stop, nothing left" >&2
