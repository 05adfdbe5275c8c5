#!/bin/sh
# Runs a test program in private network, mount and process namespaces with
# the loopback interface up: servers bind ports 80 and 443 without meeting
# another test's, bind mounts stay private, and every process the test leaves
# behind ends with it. Without root there are no namespaces to make; the
# program then runs as it is and its server tests skip.
if [ "$(id -u)" != 0 ]; then exec "$@"; fi
exec unshare --net --mount --pid --fork --kill-child --mount-proc \
  sh -c 'ip link set lo up && exec "$@"' sh "$@"
