#!/usr/bin/env bash
# Idle footprint of nv-master supervising five stub clients and nv-updater,
# side by side with its floor: a pair of processes that only link libcurl and
# OpenSSL and made one TLS request to the same controller. For every process:
# RSS, PSS and USS (its private pages) at the end, CPU time and wake-ups
# (times it was scheduled, from /proc/<pid>/schedstat) over the window. The master talks to the local test
# controller on loopback, which registers it, hands it the client list, asks
# it to start the updater and then idles both for 300 s at a time (the
# library's default), inside a mount namespace of its own with stand-ins for
# the kernel's core-dump settings.
#
#
#   bash bench/master_footprint.sh [BUILD_DIR [SECONDS]]     (defaults: build 300)
#
# Needs: a build configured with -DNV_TEST_CA=ON (its test CA, in
# BUILD_DIR/test-pki, signs the controller's and the host's certificates),
# Debian's /usr/bin/python3 for the test controller, a C compiler with
# libcurl's development files for the floor, and root for the mount
# namespace. Stops at once with a message when the controller or the master
# ends before the window is over.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=$(cd "${1:-build}" && pwd)
window=${2:-300}
pki=$build/test-pki
die() {
  echo "master_footprint: $*" >&2
  exit 1
}
[ -s "$pki/ca.crt" ] && [ -s "$pki/ca.key" ] ||
  die "$build has no test CA; configure it with -DNV_TEST_CA=ON and build it again"
name=$(sed -n 's/^NV_DEFAULT_CONTROLLER:[A-Z]*=//p' "$build/CMakeCache.txt")
work=$(mktemp -d /tmp/nv-footprint.XXXXXX)
export PYTHONPATH=$repo/tests/peers
pids=()
master_pid=
cleanup() {
  [ -n "$master_pid" ] && kill -TERM "$master_pid" 2>/dev/null && sleep 2
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the controller
/usr/bin/python3 -m nvpeers.controller --work "$work/ctl" --ca-dir "$pki" --name "$name" \
  --proto-dir "$repo/proto" 2>"$work/ctl.err" &
controller_pid=$!
pids+=($controller_pid)
controller_gone() {
  cat "$work/ctl.err" >&2
  die "the test controller ended"
}
for _ in $(seq 600); do
  [ -s "$work/ctl/ready.json" ] && break
  kill -0 "$controller_pid" 2>/dev/null || controller_gone
  sleep 0.1
done
[ -s "$work/ctl/ready.json" ] || die "the test controller did not start within 60 s"
port=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["https"])' \
  "$work/ctl/ready.json")
/usr/bin/python3 - "$work/ctl/script.json" <<'EOF'
import json, sys
idle = {"message": {"name": "nvc_idle", "instance_id": True},
        "payload_pb": {"type": "nvc_control_proto.idle_message", "fields": {"timeout": 300}}}
clients = {"request": {"name": "master_config"},
           "payload_pb": {"type": "master_proto.config_input",
                          "fields": {"client": [{"name": "kwo", "instance_count": 5}]}}}
register = {"request": {"name": "nvc_register"},
            "payload_pb": {"type": "nvc_control_proto.register_input",
                           "fields": {"host_uuid": "0A1B2C3D-0000-4000-8000-00000000F007"}}}
start_updater = {"request": {"name": "start_updater"}}
json.dump({"on": {"message:nvc_unregistered": register, "response:master_config": start_updater},
           "answers": [clients], "default": idle},
          open(sys.argv[1], "w"))
EOF

# ---- the host: credentials of the test CA, the master, five-times-one stub client
root=$work/root share=$work/share
mkdir -p "$root/bin" "$root/etc" "$share/etc"
cp "$pki/ca.crt" "$root/etc/ca_crt.pem"
/usr/bin/python3 -m nvpeers pki client --ca-dir "$pki" --out "$work/pki" --cn host >/dev/null
cp "$work/pki/client.crt" "$share/etc/host_crt.pem"
install -m 600 "$work/pki/client.key" "$share/etc/host_key.pem"
cp "$build/master/nv-master" "$build/updater/nv-updater" "$root/bin/"
printf '#!/bin/sh\nif [ "$1" = version ]; then echo "Version 2.24.1"; exit 0; fi\nexec sleep 100000\n' \
  >"$root/bin/nv-kwo"
chmod 755 "$root/bin/nv-kwo"
: >"$work/core_pattern"
: >"$work/core_uses_pid"
unshare -m --propagation private sh -c \
  'mount --bind "$1" /proc/sys/kernel/core_pattern &&
   mount --bind "$2" /proc/sys/kernel/core_uses_pid || exit 99
   shift 2; exec "$@"' sh "$work/core_pattern" "$work/core_uses_pid" \
  "$root/bin/nv-master" -H 127.0.0.1 -P "$port" --root-dir "$root" --share-dir "$share" \
  -t standalone -l i 2>"$work/master.err" &
master_pid=$!

# ---- the floor: libcurl and OpenSSL, one TLS request, then asleep with the
# connection kept, as an agent program keeps its session
cat >"$work/floor.c" <<'EOF'
#include <curl/curl.h>
#include <unistd.h>
static size_t discard(char *p, size_t s, size_t n, void *u) { (void)p; (void)u; return s * n; }
int main(int argc, char **argv) {
  if (argc < 5) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL *curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_CAINFO, argv[2]);
  curl_easy_setopt(curl, CURLOPT_SSLCERT, argv[3]);
  curl_easy_setopt(curl, CURLOPT_SSLKEY, argv[4]);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  CURLcode result = curl_easy_perform(curl);
  for (;;) pause();
  return result == CURLE_OK ? 0 : 1;
}
EOF
cc -O2 -o "$work/floor" "$work/floor.c" -lcurl -lssl -lcrypto
for _ in 1 2; do
  "$work/floor" "https://127.0.0.1:$port/" "$pki/ca.crt" "$share/etc/host_crt.pem" \
    "$share/etc/host_key.pem" &
  pids+=($!)
done

# ---- settle: five clients and the updater running, then the window
master_gone() {
  tail -n 20 "$work/master.err" >&2
  die "nv-master ended"
}
for _ in $(seq 300); do
  [ "$(wc -w <"/proc/$master_pid/task/$master_pid/children" 2>/dev/null || echo 0)" -ge 6 ] && break
  kill -0 "$controller_pid" 2>/dev/null || controller_gone
  kill -0 "$master_pid" 2>/dev/null || master_gone
  sleep 0.1
done
sleep 2
kill -0 "$controller_pid" 2>/dev/null || controller_gone
kill -0 "$master_pid" 2>/dev/null || master_gone
/usr/bin/python3 - "$window" "$controller_pid" "$master_pid" "${pids[1]}" "${pids[2]}" <<'EOF'
import os, sys, time

window, controller, master = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
floors = [int(p) for p in sys.argv[4:]]
tick = os.sysconf("SC_CLK_TCK")
children = [int(p) for p in open("/proc/%d/task/%d/children" % (master, master)).read().split()]
updater = [p for p in children if open("/proc/%d/comm" % p).read().strip() == "nv-updater"]
clients = [p for p in children if p not in updater]
procs = [("nv-master", master)] + [("nv-updater", p) for p in updater] + \
        [("client %d" % (i + 1), p) for i, p in enumerate(clients)] + \
        [("floor %d" % (i + 1), p) for i, p in enumerate(floors)]

def sample(pid):
    stat = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    cpu = (int(stat[11]) + int(stat[12])) / tick
    runs = int(open("/proc/%d/schedstat" % pid).read().split()[2])
    return cpu, runs

def memory(pid):
    kib = {}
    for line in open("/proc/%d/smaps_rollup" % pid):
        parts = line.split()
        if len(parts) == 3 and parts[2] == "kB":
            kib[parts[0].rstrip(":")] = int(parts[1])
    uss = sum(kib.get(k, 0) for k in ("Private_Clean", "Private_Dirty", "Private_Hugetlb"))
    return kib.get("Rss", 0), kib.get("Pss", 0), uss

def alive(pid):
    try:
        return open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False

before = {pid: sample(pid) for _, pid in procs}
end = time.monotonic() + window
while time.monotonic() < end:
    for label, pid in (("the test controller", controller), ("nv-master", master)):
        if not alive(pid):
            sys.exit("master_footprint: %s ended during the window" % label)
    time.sleep(max(0.0, min(1.0, end - time.monotonic())))
print("idle window: %d s" % window)
print("%-10s %8s %10s %10s %10s %12s %10s" % ("process", "pid", "RSS KiB", "PSS KiB", "USS KiB",
                                              "CPU ms", "wake-ups"))
for label, pid in procs:
    cpu, runs = sample(pid)
    rss, pss, uss = memory(pid)
    print("%-10s %8d %10d %10d %10d %12.0f %10d" % (label, pid, rss, pss, uss,
                                                    (cpu - before[pid][0]) * 1000,
                                                    runs - before[pid][1]))
EOF
