#!/bin/sh
# Runs a program on the current X display under a window manager (openbox), as a user's
# desktop has one: it maximises, decorates and places windows, and tells the work area.
#   with_window_manager.sh [--panel PX] program [arguments...]
# --panel keeps PX pixels at the top of the screen out of the work area, as a desktop panel
# does (openbox's screen margin, which it publishes as _NET_WORKAREA).
set -u
panel=0
if [ "${1:-}" = "--panel" ]; then
  panel=$2
  shift 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/zelvar-wm.XXXXXX") || exit 1
cat >"$dir/rc.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>$panel</top><bottom>0</bottom><left>0</left><right>0</right></margins>
  <placement><policy>Smart</policy><center>yes</center></placement>
  <desktops><number>1</number></desktops>
</openbox_config>
XML
# A home of its own: openbox reads and writes its session files there.
HOME="$dir" openbox --config-file "$dir/rc.xml" >"$dir/wm.log" 2>&1 &
wm=$!
finish() {
  kill "$wm" 2>/dev/null
  wait "$wm" 2>/dev/null
  rm -rf "$dir"
}
trap 'finish; exit 143' TERM
trap 'finish; exit 130' INT

# The manager is up once it names itself on the root window and publishes the work area.
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' &&
  xprop -root _NET_WORKAREA 2>/dev/null | grep -q '='; do
  if ! kill -0 "$wm" 2>/dev/null || [ "$tries" -ge 300 ]; then
    echo "openbox did not start:" >&2
    cat "$dir/wm.log" >&2
    finish
    exit 1
  fi
  sleep 0.1
  tries=$((tries + 1))
done

"$@"
status=$?
finish
exit "$status"
