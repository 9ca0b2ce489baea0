#!/usr/bin/env bash
# Runs the flight program on the simulated board in a network namespace of
# its own and flies it with the scripted client from a second namespace.
# A veth pair joins them: "ath0" on the aircraft side, "gnd0" on the client
# side. No other interface exists in either namespace, so no packet leaves.
set -euo pipefail

usage() {
  cat <<USAGE
usage: $0 [--manual] [--hover SECONDS] PROGRAM CLIENT

Starts PROGRAM (the flight program) in namespace kelvane-air-<pid>, where
"ath0" holds the aircraft's address ${KELVANE_AIR_ADDRESS:-192.168.1.1}/24,
and runs CLIENT (the scripted client) in namespace kelvane-gnd-<pid>, whose
"gnd0" holds ${KELVANE_GROUND_ADDRESS:-192.168.1.2}/24. The client asks for
demo navdata, trims flat, takes off, hovers, lands and prints a summary;
then the program is stopped and both namespaces are removed.

  --manual          start the aircraft only, and wait (ctrl+C ends it) so
                    that you can fly it with your own client:
                      sudo ip netns exec kelvane-gnd-<pid> YOUR-CLIENT
                    Send any datagram to 192.168.1.1:5554 from port 5554
                    for navdata, AT commands to 192.168.1.1:5556 (AT*COMWDG
                    first, then a command at least every 250 ms; AT*REF
                    word 0x11540000 is neutral, bit 9 is take-off).
  --hover SECONDS   hover time of the scripted flight (default 5)

The board root is KELVANE_ROOT (default: a fresh temporary directory); the
program's output is kept in KELVANE_ROOT/kelvane.log. Needs root.
USAGE
}

manual=0
hover=5
while [ $# -gt 0 ]; do
  case "$1" in
    --manual) manual=1; shift ;;
    --hover) hover="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    --*) usage >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 2 ]; then
  usage >&2
  exit 2
fi
program=$(realpath "$1")
client=$(realpath "$2")
if [ "$(id -u)" -ne 0 ]; then
  echo "network namespaces need root: run it with sudo" >&2
  exit 2
fi

air_address="${KELVANE_AIR_ADDRESS:-192.168.1.1}"
ground_address="${KELVANE_GROUND_ADDRESS:-192.168.1.2}"
air="kelvane-air-$$"
ground="kelvane-gnd-$$"
if [ -z "${KELVANE_ROOT:-}" ]; then
  KELVANE_ROOT=$(mktemp -d /tmp/kelvane-root-XXXXXX)
fi
export KELVANE_ROOT
mkdir -p "$KELVANE_ROOT"
log="$KELVANE_ROOT/kelvane.log"

# Stops what runs in the aircraft's namespace (only this script's own
# processes live there), then removes both namespaces.
cleanup() {
  set +e
  if ip netns list | grep -qw "$air"; then
    pids=$(ip netns pids "$air")
    if [ -n "$pids" ]; then
      kill -QUIT $pids 2>/dev/null
      for _ in $(seq 50); do
        [ -z "$(ip netns pids "$air")" ] && break
        sleep 0.1
      done
      pids=$(ip netns pids "$air")
      [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
    fi
    ip netns del "$air"
  fi
  if ip netns list | grep -qw "$ground"; then
    pids=$(ip netns pids "$ground")
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
    ip netns del "$ground"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$air"
ip netns add "$ground"
ip link add name ath0 netns "$air" type veth peer name gnd0 netns "$ground"
ip -n "$air" link set lo up
ip -n "$air" addr add "$air_address/24" dev ath0
ip -n "$air" link set ath0 up
ip -n "$ground" link set lo up
ip -n "$ground" addr add "$ground_address/24" dev gnd0
ip -n "$ground" link set gnd0 up

echo "board root: $KELVANE_ROOT"
echo "aircraft: $air_address in namespace $air; client: $ground_address in namespace $ground"
# A terminal for its standard output, as on the board's console, so that
# its lines reach the log as they are printed.
ip netns exec "$air" script -qfec "$(printf '%q' "$program")" "$log" </dev/null >/dev/null 2>&1 &

# The start block comes once the sensor board answers and the link is up.
for _ in $(seq 600); do
  grep -q '</starting info>' "$log" 2>/dev/null && break
  if ! kill -0 $! 2>/dev/null; then
    echo "the flight program ended during start-up; its output:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
grep -a -o '<starting info>.*</starting info>' "$log" || echo "(no start block yet)"

if [ "$manual" -eq 1 ]; then
  echo "the aircraft runs; fly it with:  sudo ip netns exec $ground YOUR-CLIENT"
  echo "its output: tail -f $log; ctrl+C stops it"
  while kill -0 $! 2>/dev/null; do
    sleep 1
  done
  exit 0
fi

status=0
ip netns exec "$ground" "$client" --aircraft "$air_address" --hover "$hover" || status=$?
echo "client finished with status $status; the program's output is in $log"
exit "$status"
