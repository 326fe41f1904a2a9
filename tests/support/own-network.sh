#!/bin/sh
# Runs a test program in a network, process and /proc of its own, with the
# loopback interface up: the program it starts binds the fixed ports and
# takes its program's lock (an abstract socket, one per network), so several
# such tests run side by side without seeing each other. Whatever the test
# leaves running ends with it (the namespace's first process ends, and with it
# every process inside).
exec unshare --net --pid --fork --mount-proc --kill-child \
  sh -c 'ip link set lo up || exit 125; "$@"' own-network "$@"
