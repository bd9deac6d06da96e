#!/bin/sh
# Runs a test program on a private X server of its own:
#   run_on_display.sh WIDTHxHEIGHTxDEPTH program [arguments...]
#
# The server picks its own free display number (-displayfd) and says it only once it
# accepts connections, so parallel runs (and other programs on the machine starting X
# servers) never race for one number and the program never starts before its display is
# up, as they could with xvfb-run -a. -noreset keeps the server from resetting each time
# its last client leaves: the tests connect and disconnect short-lived helpers (xwininfo,
# second starts of the program), and a connection made during a reset is refused.
# Only local connections are allowed (no TCP), so no cookie is needed.
set -u
screen=$1
shift

dir=$(mktemp -d "${TMPDIR:-/tmp}/zelvar-display.XXXXXX") || exit 1
server=
finish() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap 'finish; exit 143' TERM
trap 'finish; exit 130' INT
trap 'finish; exit 129' HUP

Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$dir/display" >"$dir/server.log" 2>&1 &
server=$!

# A bound against a hang only; the server is usually up within a fraction of a second.
tries=0
display=
while [ -z "$display" ]; do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "Xvfb ended at start:" >&2
    cat "$dir/server.log" >&2
    server=
    finish
    exit 1
  fi
  if [ "$tries" -ge 600 ]; then
    echo "Xvfb named no display within 60 s:" >&2
    cat "$dir/server.log" >&2
    finish
    exit 1
  fi
  # The number is written whole, with its line end, once the server is ready.
  if grep -q '^[0-9][0-9]*$' "$dir/display" 2>/dev/null; then
    display=$(head -n 1 "$dir/display")
  else
    sleep 0.1
    tries=$((tries + 1))
  fi
done

unset XAUTHORITY
DISPLAY=":$display" "$@"
status=$?
finish
exit "$status"
