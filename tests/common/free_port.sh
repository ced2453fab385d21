# Sourced by the shell checks that start servers: free_port prints a TCP port on 127.0.0.1
# that nobody listens on, for the server to take over; for a minute the kernel hands it to
# no other check (free_port.py says how).
_FREE_PORT_PY="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/free_port.py"
free_port() {
  python3 "$_FREE_PORT_PY"
}

# listening PORT: true when a socket listens on the TCP port, seen in /proc without
# connecting (a probing connection would count as a server's first client).
listening() {
  local hex
  hex=$(printf ':%04X ' "$1")
  awk -v p="$hex" 'NR > 1 && $4 == "0A" && index($2 " ", p) { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# wait_listening PORT PID: polls (up to 60 s) until the port listens; false when the
# process PID ended first or the time ran out.
wait_listening() {
  local i
  for i in $(seq 600); do
    listening "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
