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

telnet_ports_free() {
  ! listening 3025 && ! listening 4025
}

# A server stops on its own about a second after its last client has gone. The default
# server port is waited for (a client would talk to that server); a telnet port held by a
# server that some other check or program keeps running is not waited for longer than
# $1 tenths of a second: a server started beside it serves without the taken port (and says
# so). A check's own server gives up its telnet ports with its server port, so after the
# check a short grace is enough.
wait_ports_free() {
  local i
  for i in $(seq 600); do
    if ! listening 3490; then
      telnet_ports_free && return 0
      [ "$i" -ge "$1" ] && return 0
    fi
    sleep 0.1
  done
  echo "default_ports.sh: port 3490 is still taken after 60 s; running all the same" >&2
}

exec 9>>"${PELLOW_DEFAULT_PORTS_LOCK:-/tmp/pellow-default-ports.lock}"
flock 9
wait_ports_free 50
"$@" 9>&-
rc=$?
wait_ports_free 10
exit $rc
