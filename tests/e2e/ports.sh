# shellcheck shell=bash
# Sourced by the end-to-end scripts: programs started on loopback ports that
# the script hands them, surviving another process that takes such a port
# between the pick and the program's bind. Needs $python.

# A loopback port that was free a moment ago, the kernel's pick. A script
# may define its own after sourcing this file.
freePort() {
  # shellcheck disable=SC2154 # set by the script that sources this file
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Whether process $1 itself listens on 127.0.0.1:$2. A connection that is
# accepted would not tell: another process may have taken the port, while
# the program, about to fail its bind, still runs for a moment.
listensOn() {
  local hex inode fd
  hex=$(printf '0100007F:%04X' "$2")
  for inode in $(awk -v a="$hex" '$2 == a && $4 == "0A" { print $10 }' /proc/net/tcp); do
    for fd in /proc/"$1"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && return 0
    done
  done
  return 1
}

# waitListening PID PORT...: waits (at most 10 s) until process PID listens
# on every PORT. Status 0 once it does, 1 when it ended first, 2 when it
# still runs at the time-out.
waitListening() {
  local pid=$1 i port all
  shift
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    all=1
    for port in "$@"; do
      listensOn "$pid" "$port" || { all=; break; }
    done
    [ -n "$all" ] && return 0
    sleep 0.1
  done
  return 2
}

# startOnFreePorts N LAUNCH: picks N distinct free ports into the array
# ports and calls the function LAUNCH, which starts the program in the
# background with them; then waits until the program ($! after LAUNCH)
# listens on all of them, and sets startedPid. A program that ends first may
# have lost a port to another process: it is started again on new ports, a
# few times. Status 0 when it listens, 1 when it never stayed up, 2 when it
# runs but does not listen (it is left running, in startedPid).
startOnFreePorts() {
  local count=$1 launch=$2 attempt port status
  for ((attempt = 0; attempt < 5; attempt++)); do
    ports=()
    while [ ${#ports[@]} -lt "$count" ]; do
      port=$(freePort) || return 1
      [[ " ${ports[*]} " == *" $port "* ]] || ports+=("$port")
    done
    "$launch"
    startedPid=$!
    waitListening "$startedPid" "${ports[@]}" && return 0
    status=$?
    [ "$status" -eq 2 ] && return 2
    wait "$startedPid" 2>/dev/null || true
  done
  return 1
}
