#!/usr/bin/env bash
# Builds the flight program and the scripted client, starts the program on the
# simulated board inside a network namespace of its own (a veth "ath0" holds
# the aircraft's address 192.168.1.1, its peer the client's 192.168.1.2), and
# flies a short scripted flight from the peer side: demo navdata, flat trim,
# take-off, a few seconds of hover, landing, with the navdata printed as it
# comes and a summary. Then it stops the program and removes the namespaces.
#
#   scripts/run.sh             the scripted flight
#   scripts/run.sh --manual    the aircraft only, to fly with your own client
#                              from the peer namespace (the usage text says how)
#   scripts/run.sh --help      the usage text
# Needs root for the namespaces.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
for arg in "$@"; do
  if [ "$arg" = "-h" ] || [ "$arg" = "--help" ]; then
    exec tools/netns/kelvane_netns.sh --help
  fi
done
bash scripts/setup.sh

cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target kelvane kelvane_client -j "$(nproc)"

exec tools/netns/kelvane_netns.sh "$@" build/bin/kelvane build/bin/kelvane_client
