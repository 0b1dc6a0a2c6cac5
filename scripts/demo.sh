#!/usr/bin/env bash
# The main job: sets the machine up, builds, and runs nv-master in the
# foreground against the project's local test controller on loopback. The
# master provisions its host certificate with a generated API key, is
# registered, runs one command for the controller and starts nv-updater,
# and then both check in every 15 seconds; the controller prints everything
# it receives, host metadata included. Ctrl-C stops them all (the master
# stops the updater). Nothing outside a temporary directory is
# written: the root and share directories live there, and the master runs
# at info level (inside a mount namespace of its own with stand-ins for the
# kernel's core-dump settings when the machine allows one).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
bash scripts/setup.sh

build=${NV_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DNV_TEST_CA=ON
cmake --build "$build"

controller_name=$(sed -n 's/^NV_DEFAULT_CONTROLLER:[A-Z]*=//p' "$build/CMakeCache.txt")
pki=$repo/$build/test-pki
work=$(mktemp -d /tmp/nv-demo.XXXXXX)
root=$work/root
share=$work/share
controller_pid=

cleanup() {
  if [ -n "$controller_pid" ]; then
    kill "$controller_pid" 2>/dev/null || true
    wait "$controller_pid" 2>/dev/null || true
  fi
  if [ -z "${NV_DEMO_KEEP:-}" ]; then rm -rf "$work"; else echo "demo: kept $work"; fi
}
trap cleanup EXIT

# The host: the master and the updater in the root's bin directory (each
# writes a log file next to its executable until its first successful
# check-in; from then on its log lines reach the controller only), the test
# CA as the installed CA file, and the identity with which a host without
# credentials asks for them.
mkdir -p "$root/bin" "$root/etc" "$share/etc"
cp "$build/master/nv-master" "$build/updater/nv-updater" "$root/bin/"
cp "$pki/ca.crt" "$root/etc/ca_crt.pem"
export PYTHONPATH=$repo/tests/peers
/usr/bin/python3 -m nvpeers pki client --ca-dir "$pki" --out "$work/pki" \
  --cn provisioning-identity --stem prov >/dev/null
cp "$work/pki/prov.crt" "$root/etc/prov_crt.pem"
cp "$work/pki/prov.key" "$root/etc/prov_key.pem"

# A fresh API key, stored owner-only by the master's own configure command
# rather than passed on a command line that every user can read.
key=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
# Its log lines are shown only when it fails.
if ! "$root/bin/nv-master" configure --key "$key" --root-dir "$root" --share-dir "$share" \
  -t standalone >"$work/configure.out" 2>&1; then
  cat "$work/configure.out" >&2
  echo "demo: nv-master configure failed" >&2
  exit 1
fi

/usr/bin/python3 -m nvpeers.demo --work "$work/controller" --ca-dir "$pki" \
  --name "$controller_name" --proto-dir "$repo/proto" --idle 15 &
controller_pid=$!
for _ in $(seq 600); do
  [ -s "$work/controller/ready.json" ] && break
  kill -0 "$controller_pid" 2>/dev/null || { echo "demo: the controller did not start" >&2; exit 1; }
  sleep 0.1
done
port=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["https"])' \
  "$work/controller/ready.json")

master=("$root/bin/nv-master" -H 127.0.0.1 -P "$port" --root-dir "$root" --share-dir "$share"
        -t standalone -l i)
echo "demo: ${master[*]}"
echo "demo: Ctrl-C stops the master, the updater it starts and the controller"
: >"$work/core_pattern"
: >"$work/core_uses_pid"
if unshare -m --propagation private true 2>/dev/null; then
  unshare -m --propagation private sh -c \
    'mount --bind "$1" /proc/sys/kernel/core_pattern &&
     mount --bind "$2" /proc/sys/kernel/core_uses_pid || exit 99
     shift 2; exec "$@"' sh "$work/core_pattern" "$work/core_uses_pid" "${master[@]}" || true
else
  "${master[@]}" || true
fi
