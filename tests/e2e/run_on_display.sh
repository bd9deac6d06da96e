#!/bin/sh
# Runs a test program on a private X server with a desktop-sized screen. The first display
# number tried depends on this process's id, so runs started at the same moment (parallel
# tests, other builds on the machine) do not all race for one number; -a moves on when taken.
exec xvfb-run -a -n $((100 + $$ % 800)) -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"
