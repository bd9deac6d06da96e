#!/bin/sh
# Runs a test program on a private X server. The first display number tried depends on
# this process's id, so xvfb-run calls started at the same moment (parallel test runs, other
# builds on the machine) do not all race for the same number.
exec xvfb-run -a -n $((100 + $$ % 800)) -s "-screen 0 1280x800x24 -nolisten tcp" "$@"
