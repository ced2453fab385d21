#!/usr/bin/env bash
# Runs a check whose probe server the client library starts as it would for a user: such a
# server listens on the default telnet ports 3025 and 4025 (the library hands it only the
# server port), and the README's commands use the default server port 3490 as well. These
# ports belong to the host, not to one run of the suite, so such checks take turns
# host-wide: the lock is taken before the check starts and given back once the ports are
# free again, whichever build tree or run the next check comes from.
# Usage: default_ports.sh COMMAND [ARG...]
set -u
. "$(dirname "${BASH_SOURCE[0]}")/free_port.sh"

ports_free() {
  local p
  for p in 3490 3025 4025; do
    listening "$p" && return 1
  done
  return 0
}

# A server stops on its own about a second after its last client has gone. A server that
# some other check or program keeps running is not waited for longer than this: a server
# started beside it serves without the taken telnet port (and says so).
wait_ports_free() {
  local i
  for i in $(seq 50); do
    ports_free && return 0
    sleep 0.1
  done
}

exec 9>>"${PELLOW_DEFAULT_PORTS_LOCK:-/tmp/pellow-default-ports.lock}"
flock 9
wait_ports_free
"$@" 9>&-
rc=$?
wait_ports_free
exit $rc
