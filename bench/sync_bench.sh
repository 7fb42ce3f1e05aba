#!/usr/bin/env bash
# Sync benchmark: two qmnode processes on loopback sync (a) one large file and
# (b) many small files in many directories, timed against `rsync -a` over ssh
# on loopback (a private sshd with throwaway keys) and against `cp -a` + `sync`
# (the disk floor), all on the same data in the same run. Then the time from
# saving one small file on A until it is on B (median of 10).
#
# Usage: bench/sync_bench.sh [BUILD_DIR]        (default: build/release)
#   Build first:  scripts/build release   or   cmake --build build/release --target qmnode
# Environment:
#   QM_BENCH_TMP    parent of the work directory (default /var/tmp); it must
#                   be on the disk being measured, with room for 4x the data
#   QM_BENCH_BIG_MIB  size of the large file in MiB (default 1024)
#   QM_BENCH_DIRS / QM_BENCH_PER_DIR / QM_BENCH_FILE_KIB  small-file set
#                   (default 200 directories x 100 files x 4 KiB)
#   QM_BENCH_KEEP=1 keeps the work directory
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/release}
qmnode=$build/tests/qmnode
[[ -x $qmnode ]] || qmnode=$(find "$build" -name qmnode -type f -perm -u+x 2>/dev/null | head -1)
if [[ -z ${qmnode:-} || ! -x $qmnode ]]; then
  echo "sync_bench: no qmnode under $build (cmake --build $build --target qmnode)" >&2
  exit 2
fi
sshd_bin=$(command -v sshd || echo /usr/sbin/sshd)
for tool in rsync ssh ssh-keygen python3 "$sshd_bin"; do
  command -v "$tool" >/dev/null || { echo "sync_bench: $tool missing (bash scripts/setup)" >&2; exit 2; }
done

big_mib=${QM_BENCH_BIG_MIB:-1024}
ndirs=${QM_BENCH_DIRS:-200}
perdir=${QM_BENCH_PER_DIR:-100}
fkib=${QM_BENCH_FILE_KIB:-4}

work=$(mktemp -d -p "${QM_BENCH_TMP:-/var/tmp}" qmsync-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ ${QM_BENCH_KEEP:-0} != 1 ]]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT

# Timing helpers, in Python for sub-millisecond clocks and a cheap tree poll.
cat >"$work/helper.py" <<'EOF'
import hashlib, os, statistics, subprocess, sys, time

def listing(root):
    out = {}
    for d, dirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        for n in dirs:
            out[os.path.join(rel, n)] = -1
        for n in files:
            try:
                out[os.path.join(rel, n)] = os.lstat(os.path.join(d, n)).st_size
            except FileNotFoundError:
                pass
    return out

def digest(root):
    h = {}
    for d, _, files in os.walk(root):
        for n in files:
            p = os.path.join(d, n)
            m = hashlib.sha256()
            with open(p, "rb") as f:
                while b := f.read(1 << 20):
                    m.update(b)
            h[os.path.relpath(p, root)] = m.hexdigest()
    return h

def names(root):
    out = set()
    for d, dirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        out.update(os.path.join(rel, n) for n in dirs)
        out.update(os.path.join(rel, n) for n in files)
    return out

def wait_listing(dst, want, end):
    # Polls the cheap way (names only) and with pauses that grow with the
    # tree, so the poll never takes more than a quarter of a core from the
    # contenders on this 2-core machine; sizes are compared once the names
    # match. Until the path that sorts last exists, only it is watched, so
    # the end is seen within milliseconds when it arrives last.
    want_names = set(want)
    last = os.path.join(dst, max(want)) if want else dst
    while time.monotonic() < end:
        if not os.path.lexists(last):
            time.sleep(0.005)
            continue
        t = time.monotonic()
        if os.path.isdir(dst) and names(dst) == want_names and listing(dst) == want:
            return True
        time.sleep(max(0.02, 3 * (time.monotonic() - t)))
    return False

cmd = sys.argv[1]
if cmd == "move-sync":
    # Moves a finished tree into A's folder; the clock runs from the move
    # until B's copy lists the same and sync(1) returned.
    stage, src, dst, timeout = sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
    want = listing(stage)
    t0 = time.monotonic()
    os.rename(stage, src)
    if not wait_listing(dst, want, t0 + timeout):
        print("timeout", file=sys.stderr); sys.exit(1)
    os.sync()
    print(f"{time.monotonic() - t0:.3f}")
elif cmd == "run-sync":
    # Runs a copy command, then sync(1); prints the seconds both took.
    t0 = time.monotonic()
    subprocess.run(sys.argv[2:], check=True)
    os.sync()
    print(f"{time.monotonic() - t0:.3f}")
elif cmd == "same":
    a, b = digest(sys.argv[2]), digest(sys.argv[3])
    if a != b:
        diff = sorted(set(a.items()) ^ set(b.items()))[:5]
        print(f"DIFFER ({len(a)} vs {len(b)} files) e.g. {diff}"); sys.exit(1)
    print(f"identical ({len(a)} files)")
elif cmd == "make-small":
    root, ndirs, per, kib = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    old = time.time() - 120
    for d in range(ndirs):
        dd = os.path.join(root, f"d{d:03d}")
        os.makedirs(dd)
        for i in range(per):
            p = os.path.join(dd, f"f{i:04d}.dat")
            with open(p, "wb") as f:
                f.write(os.urandom(kib * 1024))
            os.utime(p, (old, old))
elif cmd == "age":
    old = time.time() - 120
    for p in sys.argv[2:]:
        os.utime(p, (old, old))
elif cmd == "latency":
    # Saves one small file on A n times; each time waits for it on B.
    src, dst, n = sys.argv[2], sys.argv[3], int(sys.argv[4])
    os.makedirs(src, exist_ok=True)
    times = []
    for i in range(n):
        body = os.urandom(1000) + f"save {i}\n".encode()
        name = f"note-{i}.txt"
        with open(os.path.join(src, name), "wb") as f:
            f.write(body)
        t0 = time.monotonic()
        target = os.path.join(dst, name)
        while time.monotonic() - t0 < 60:
            try:
                with open(target, "rb") as f:
                    if f.read() == body:
                        break
            except FileNotFoundError:
                pass
            time.sleep(0.005)
        else:
            print("timeout", file=sys.stderr); sys.exit(1)
        times.append(time.monotonic() - t0)
        time.sleep(0.3)
    print(f"{statistics.median(times):.3f} {min(times):.3f} {max(times):.3f}")
elif cmd == "free-port":
    import socket
    kind = socket.SOCK_DGRAM if sys.argv[2] == "udp" else socket.SOCK_STREAM
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1])
EOF
py() { python3 "$work/helper.py" "$@"; }

echo "== sync_bench: work directory $work ($(df -h --output=source "$work" | tail -1 | tr -d ' '))"
echo "   qmnode: $qmnode"
echo "   load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# --- data ------------------------------------------------------------------
# Both sets are made in a staging directory, aged two minutes and flushed, so
# every contender starts from the same complete, clean, cached source.
mkdir -p "$work/stage/big"
head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$work/stage/big/big.bin"
py age "$work/stage/big/big.bin"
py make-small "$work/stage/small" "$ndirs" "$perdir" "$fkib"
sync
echo "   data: 1 file of $big_mib MiB; $((ndirs * perdir)) files of $fkib KiB in $ndirs directories"

# --- two nodes on loopback ---------------------------------------------------
beacon_port=$(py free-port udp)
for n in a b; do
  mkdir -p "$work/node-$n" "$work/folder-$n"
  read -r id pub < <("$qmnode" --data "$work/node-$n" --identity)
  eval "id_$n=\$id; pub_$n=\$pub"
  printf '{"account": {"id": "sync-bench"}}\n' >"$work/node-$n/config.json"
done
printf '{"devices": [{"id": "%s", "name": "b", "pub": "%s"}]}\n' "$id_b" "$pub_b" >"$work/node-a/peers.json"
printf '{"devices": [{"id": "%s", "name": "a", "pub": "%s"}]}\n' "$id_a" "$pub_a" >"$work/node-b/peers.json"
# Beacons go to the loopback broadcast address, which every socket sharing
# the beacon port hears.
for n in a b; do
  "$qmnode" --data "$work/node-$n" --any-ports --lan-host 127.0.0.1 --beacon-port "$beacon_port" \
    --beacon-to 127.255.255.255 --folder bench "$work/folder-$n" \
    >"$work/node-$n.out" 2>"$work/node-$n.log" &
  pids+=($!)
  eval "pid_$n=\$!"
done
for i in $(seq 200); do
  grep -q '^linked ' "$work/node-a.out" && grep -q '^linked ' "$work/node-b.out" && break
  sleep 0.1
done
if ! grep -q '^linked ' "$work/node-b.out"; then
  echo "sync_bench: the nodes did not link; logs:" >&2
  cat "$work/node-a.out" "$work/node-a.log" "$work/node-b.out" "$work/node-b.log" >&2
  exit 1
fi
echo "   nodes linked: $(grep '^linked ' "$work/node-b.out" | head -1 | cut -d' ' -f3-)"
sleep 1

# --- private sshd on a free loopback port --------------------------------------
ssh_port=$(py free-port tcp)
mkdir -p "$work/ssh"
chmod 700 "$work/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/user_key"
cp "$work/ssh/user_key.pub" "$work/ssh/authorized_keys"
cat >"$work/ssh/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile $work/ssh/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
EOF
mkdir -p /run/sshd 2>/dev/null || true
"$sshd_bin" -D -e -f "$work/ssh/sshd_config" 2>"$work/ssh/sshd.log" &
pids+=($!)
ssh_cmd="ssh -p $ssh_port -i $work/ssh/user_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
for i in $(seq 50); do
  $ssh_cmd 127.0.0.1 true 2>/dev/null && break
  sleep 0.1
done
$ssh_cmd 127.0.0.1 true || { cat "$work/ssh/sshd.log" >&2; exit 1; }

# --- measurements ----------------------------------------------------------
declare -A T
measure() {  # name set
  local set=$1
  mkdir -p "$work/cp" "$work/rsync"
  T[qm_$set]=$(py move-sync "$work/stage/$set" "$work/folder-a/$set" "$work/folder-b/$set" 1800)
  echo "   quillmere $set: ${T[qm_$set]} s  ($(py same "$work/folder-a/$set" "$work/folder-b/$set"))"
  T[rsync_$set]=$(py run-sync rsync -a -e "$ssh_cmd" "$work/folder-a/$set/" "127.0.0.1:$work/rsync/$set/")
  echo "   rsync     $set: ${T[rsync_$set]} s  ($(py same "$work/folder-a/$set" "$work/rsync/$set"))"
  T[cp_$set]=$(py run-sync cp -a "$work/folder-a/$set" "$work/cp/$set")
  echo "   cp -a     $set: ${T[cp_$set]} s  ($(py same "$work/folder-a/$set" "$work/cp/$set"))"
}
echo "== (a) one $big_mib MiB file"
measure big
echo "== (b) $((ndirs * perdir)) files of $fkib KiB in $ndirs directories"
measure small

echo "== save-to-arrival latency of one small file, A to B (10 saves)"
read -r lat_med lat_min lat_max < <(py latency "$work/folder-a/latency" "$work/folder-b/latency" 10)
hwm() { awk '/^VmHWM/ {print $2 " " $3}' "/proc/$1/status"; }
hwm_a=$(hwm "$pid_a")
hwm_b=$(hwm "$pid_b")

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
echo
echo "== results"
printf '%-28s %10s %10s %10s %16s %16s\n' "data" "quillmere" "rsync+ssh" "cp+sync" "rsync/quillmere" "quillmere/cp"
for set in big small; do
  label="1 x $big_mib MiB"
  [[ $set == small ]] && label="$((ndirs * perdir)) x $fkib KiB"
  printf '%-28s %9ss %9ss %9ss %16s %16s\n' "$label" "${T[qm_$set]}" "${T[rsync_$set]}" "${T[cp_$set]}" \
    "$(ratio "${T[rsync_$set]}" "${T[qm_$set]}")" "$(ratio "${T[qm_$set]}" "${T[cp_$set]}")"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "peak memory (VmHWM): node A (sender) $hwm_a, node B (receiver) $hwm_b"
echo "save-to-arrival: median $lat_med s (min $lat_min, max $lat_max) over 10 saves"
echo "  floor by design ~2.9 s: the watcher's 400 ms quiet period runs the scan, which leaves"
echo "  files younger than 1.5 s for the re-scan 2.5 s later (so half-written files are not"
echo "  sent); the file is indexed at ~0.4 + 2.5 s, then B is told and pulls it."
echo "  (the large sets were moved in already complete and two minutes old, so they skip that wait)"
echo
echo "reproduce: cmake --build build/release --target qmnode && bench/sync_bench.sh build/release"
