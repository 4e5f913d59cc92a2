#!/usr/bin/env bash
# Soak run: dorvek relays N mappings to devsim echo ports on 127.0.0.1 while worker processes
# open and close the ports and check every echoed byte (small lock-step writes, bursts, several
# ports at once; half through pyserial, half through plain descriptors). Fails (exit 1) when a
# byte came back wrong or missing, or when dorvek's RSS grew by more than 5% or its descriptor
# or thread count grew between the start and the end of the traffic.
# The start figures are taken after a warm-up (every port once with the largest burst, then
# mixed traffic), so that buffers and allocator arenas made on first use are in them: under
# this traffic dorvek's RSS climbs from about 16 to 26 MB over the first five minutes and then
# stays, so a shorter warm-up measures that climb, not a leak.
#   scripts/soak.sh [--minutes N] [--mappings N] [--workers N] [--warmup SECONDS] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

MINUTES=10 MAPPINGS=64 WORKERS=8 WARMUP=300 BUILD=build
usage() { sed -n '2,11s/^# \{0,1\}//p' "$0"; exit 2; }
while (($#)); do
  case $1 in
    --minutes) MINUTES=${2:?}; shift 2 ;;
    --mappings) MAPPINGS=${2:?}; shift 2 ;;
    --workers) WORKERS=${2:?}; shift 2 ;;
    --warmup) WARMUP=${2:?}; shift 2 ;;
    --build) BUILD=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    *) echo "soak: unknown argument $1" >&2; usage ;;
  esac
done
for v in MINUTES MAPPINGS WORKERS; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "soak: --${v,,} needs a positive whole number" >&2; exit 2; }
done
[[ $WARMUP =~ ^[0-9]+$ ]] || { echo "soak: --warmup needs a whole number of seconds" >&2; exit 2; }
((WORKERS <= MAPPINGS)) || WORKERS=$MAPPINGS
PY=/usr/bin/python3
for p in "$BUILD/bin/dorvek" "$BUILD/bin/devsim"; do
  [ -x "$p" ] || { echo "soak: $p is missing; build first" >&2; exit 2; }
done
"$PY" -c 'import serial' 2>/dev/null || { echo "soak: $PY lacks pyserial (bash scripts/deps.sh)" >&2; exit 2; }

RUN=$(mktemp -d "${TMPDIR:-/tmp}/zelk-soak-XXXXXX")
HOME_DIR=$RUN/home PORTS=$RUN/home/ports
mkdir -p "$HOME_DIR"
DEVSIM_PID="" DORVEK_PID="" WORKER_PIDS=() KEEP_RUN=0

# Ends what this script started, by pid: workers, then dorvek, then devsim.
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 150; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  trap - EXIT INT TERM
  for pid in "${WORKER_PIDS[@]}"; do stop_pid "$pid"; done
  stop_pid "$DORVEK_PID"
  stop_pid "$DEVSIM_PID"
  if ((KEEP_RUN)); then echo "soak: logs kept in $RUN" >&2; else rm -rf "$RUN"; fi
}
trap cleanup EXIT
trap 'KEEP_RUN=1; exit 130' INT TERM

# Polls `cmd` every 0.1 s for at most `seconds`.
wait_for() {
  local seconds=$1 i; shift
  for ((i = 0; i < seconds * 10; i++)); do "$@" && return 0; sleep 0.1; done
  "$@"
}
alive() { kill -0 "$1" 2>/dev/null; }
gone() { ! alive "$1"; }

# RSS in KiB, open descriptors, threads of dorvek.
figures() {
  local rss threads fds
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$DORVEK_PID/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$DORVEK_PID/status")
  fds=$(find "/proc/$DORVEK_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  echo "$rss $fds $threads"
}
# Descriptors and threads unchanged over three samples a second apart (at most 30 s): the
# program has finished reacting to the last close before it is measured.
settle() {
  local prev="" same=0 i cur
  for ((i = 0; i < 30 && same < 3; i++)); do
    cur=$(figures | cut -d' ' -f2-)
    if [ "$cur" = "$prev" ]; then same=$((same + 1)); else same=1 prev=$cur; fi
    sleep 1
  done
}

# --- the echo peers
args=()
for ((i = 0; i < MAPPINGS; i++)); do args+=(--echo 0); done
"$BUILD/bin/devsim" --ready-file "$RUN/ready" "${args[@]}" >/dev/null 2>"$RUN/devsim.log" &
DEVSIM_PID=$!
if ! wait_for 20 test -f "$RUN/ready"; then
  echo "soak: devsim did not get ready:" >&2; sed 's/^/  /' "$RUN/devsim.log" >&2; KEEP_RUN=1; exit 1
fi
mapfile -t ECHO_PORTS < <(awk '$1 == "echo" {print $2}' "$RUN/ready")
((${#ECHO_PORTS[@]} == MAPPINGS)) || { echo "soak: devsim listed ${#ECHO_PORTS[@]} ports" >&2; exit 1; }

# --- dorvek with one client mapping per echo port
NAMES=()
{
  printf '[GlobalSet]\nRunMode=Client\nVSPDir=ports\nStart_restvsp=1\nNetworktimeout=2000\n[VSP]\n'
  for ((i = 0; i < MAPPINGS; i++)); do
    NAMES+=("$(printf 'soak%03d' "$i")")
    printf '%s=127.0.0.1:%s;Active;Client\n' "${NAMES[i]}" "${ECHO_PORTS[i]}"
  done
} >"$HOME_DIR/ZELK.INI"
"$BUILD/bin/dorvek" --headless --home "$HOME_DIR" >/dev/null 2>"$RUN/dorvek.log" &
DORVEK_PID=$!
running() { grep -qs 'mapping(s) listed; running' "$RUN/dorvek.log"; }
if ! wait_for 120 running || ! alive "$DORVEK_PID"; then
  echo "soak: dorvek did not start its mappings:" >&2; tail -n 20 "$RUN/dorvek.log" >&2; KEEP_RUN=1; exit 1
fi
links=$(find "$PORTS" -maxdepth 1 -type l | wc -l)
((links == MAPPINGS)) || { echo "soak: $links of $MAPPINGS port links exist" >&2; KEEP_RUN=1; exit 1; }
read -r RSS0 FDS0 THR0 < <(figures)
echo "soak: dorvek pid $DORVEK_PID, $MAPPINGS mappings, idle after the build: RSS ${RSS0} KiB, $FDS0 fds, $THR0 threads"

# --- the traffic helper
cat >"$RUN/worker.py" <<'PY'
"""Opens ports, writes, and checks that every byte comes back as written.
worker.py ID SECONDS SEED SWEEP LINK...   (SWEEP 1: one round trip per port, then exit)"""
import json, os, random, select, shutil, subprocess, sys, termios, time
import serial

STALL = 20.0        # seconds without progress before the missing bytes count as lost
WINDOW = 16384      # bytes written but not yet echoed, per port

def snapshot():
    """At the first stall of the run: what every dorvek thread waits in (kernel side, and the
    user side when gdb is there), written once to stall-threads.txt next to the logs."""
    pid, out = os.environ.get("SOAK_DORVEK_PID"), os.environ.get("SOAK_RUN", ".") + "/stall-threads.txt"
    try:
        fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    except OSError:
        return ""
    with os.fdopen(fd, "w") as f:
        f.write(f"{time.strftime('%H:%M:%S')} dorvek {pid}\n")
        for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
            t = f"/proc/{pid}/task/{tid}"
            try:
                stat = open(f"{t}/stat").read()
                state = stat[stat.rindex(")") + 2]
                f.write(f"\n{tid} {open(t + '/comm').read().strip()} state {state} wchan {open(t + '/wchan').read()}\n")
                f.write(open(f"{t}/stack").read())
            except OSError:
                pass
        f.flush()
        if shutil.which("gdb"):
            try:
                subprocess.run(["gdb", "-p", pid, "-batch", "-nx", "-ex", "thread apply all bt"], stdout=f,
                               stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=120)
            except subprocess.TimeoutExpired:
                f.write("gdb did not finish\n")
    return "; dorvek's threads: stall-threads.txt"

class Port:
    def __init__(self, path, use_pyserial):
        self.path = path
        self.ser = None
        if use_pyserial:
            self.ser = serial.Serial(path, 115200, timeout=0, write_timeout=STALL)
            self.fd = self.ser.fileno()
        else:
            self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
            a = termios.tcgetattr(self.fd)
            a[0] &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR
                      | termios.IGNCR | termios.ICRNL | termios.IXON)
            a[1] &= ~termios.OPOST
            a[2] = (a[2] & ~(termios.CSIZE | termios.PARENB)) | termios.CS8
            a[3] &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
            a[4] = a[5] = termios.B115200
            a[6][termios.VMIN], a[6][termios.VTIME] = 1, 0
            termios.tcsetattr(self.fd, termios.TCSANOW, a)

    def write(self, data):
        if self.ser:
            return self.ser.write(data)
        try:
            return os.write(self.fd, data)
        except BlockingIOError:
            return 0

    def read(self):
        if self.ser:
            return self.ser.read(max(1, self.ser.in_waiting))
        try:
            return os.read(self.fd, 65536)
        except BlockingIOError:
            return b""

    def close(self):
        if self.ser:
            self.ser.close()
        else:
            os.close(self.fd)

class Worker:
    def __init__(self, wid, seed):
        self.wid, self.rng = wid, random.Random(seed)
        self.sent = self.checked = self.opens = self.sessions = self.exchanges = 0
        self.errors = []

    def note(self, names, what):
        """An error with its time and the length of dorvek's log then, to line the two up."""
        try:
            with open(os.environ["SOAK_DORVEK_LOG"], "rb") as f:
                line = f" (dorvek log line {sum(1 for _ in f)})"
        except (KeyError, OSError):
            line = ""
        self.errors.append(f"{time.strftime('%H:%M:%S')} {','.join(os.path.basename(n) for n in names)}: {what}{line}")

    def fail(self, port, what):
        self.note([port.path], what)

    def exchange(self, jobs, max_piece):
        """Writes each payload to its port in pieces and compares the echo; True when all came back."""
        state = [{"port": p, "data": d, "sent": 0, "got": 0} for p, d in jobs]
        by_fd = {s["port"].fd: s for s in state}
        last = time.monotonic()
        while any(s["got"] < len(s["data"]) for s in state):
            if time.monotonic() - last > STALL:
                for s in state:
                    if s["got"] < len(s["data"]):
                        threads = snapshot()
                        self.fail(s["port"], f"{len(s['data']) - s['got']} of {len(s['data'])} bytes never came back"
                                             f" ({s['sent']} written); {self.nudge(s['port'])}{threads}")
                return False
            poller = select.poll()
            for s in state:
                ev = select.POLLIN
                if s["sent"] < len(s["data"]) and s["sent"] - s["got"] < WINDOW:
                    ev |= select.POLLOUT
                poller.register(s["port"].fd, ev)
            for fd, ev in poller.poll(200):
                s = by_fd[fd]
                port, data = s["port"], s["data"]
                if ev & (select.POLLHUP | select.POLLERR | select.POLLNVAL):
                    self.fail(port, "port hung up")
                    return False
                if ev & select.POLLIN:
                    got = port.read()
                    if got:
                        last = time.monotonic()
                        want = data[s["got"]:s["got"] + len(got)]
                        if got != want:
                            at = next((i for i in range(len(want)) if got[i] != want[i]), len(want))
                            extra = f", {len(got) - len(want)} bytes too many" if len(got) > len(want) else ""
                            self.fail(port, f"wrong byte at offset {s['got'] + at} of {len(data)}{extra}")
                            return False
                        s["got"] += len(got)
                        self.checked += len(got)
                if ev & select.POLLOUT:
                    room = min(len(data) - s["sent"], WINDOW - (s["sent"] - s["got"]))
                    n = port.write(data[s["sent"]:s["sent"] + min(room, self.rng.randint(1, max_piece))])
                    if n:
                        last = time.monotonic()
                        s["sent"] += n
                        self.sent += n
        self.exchanges += 1
        return True

    def nudge(self, port):
        """After a stall: does one more byte bring the missing ones? Tells a missed wake-up from a loss."""
        try:
            port.write(b"\0")
        except (OSError, serial.SerialException):
            return "the port takes no more bytes"
        got, end = b"", time.monotonic() + 5
        while time.monotonic() < end:
            r, _, _ = select.select([port.fd], [], [], 0.2)
            if r:
                got += port.read()
        return f"one more byte written, {len(got)} bytes came back within 5 s"

    def quiet(self, ports):
        """Nothing may arrive that was not written."""
        for p in ports:
            r, _, _ = select.select([p.fd], [], [], 0)
            if r and p.read():
                self.fail(p, "bytes arrived that were never written")
                return False
        return True

    def session(self, links, deadline):
        use_pyserial = self.rng.random() < 0.5
        chosen = self.rng.sample(links, self.rng.randint(1, min(3, len(links))))
        ports = []
        path = chosen[0]
        try:
            for path in chosen:
                ports.append(Port(path, use_pyserial))
                self.opens += 1
            for _ in range(self.rng.randint(1, 6)):
                if time.monotonic() > deadline:
                    break
                kind = self.rng.choice(("small", "burst", "together"))
                if kind == "small":
                    p = self.rng.choice(ports)
                    for _ in range(self.rng.randint(20, 200)):
                        if not self.exchange([(p, self.rng.randbytes(self.rng.randint(1, 16)))], 16):
                            return
                elif kind == "burst":
                    p = self.rng.choice(ports)
                    if not self.exchange([(p, self.rng.randbytes(self.rng.randint(4096, 131072)))], 16384):
                        return
                else:
                    jobs = [(p, self.rng.randbytes(self.rng.randint(256, 65536))) for p in ports]
                    if not self.exchange(jobs, 4096):
                        return
            self.quiet(ports)
        except (OSError, serial.SerialException) as e:
            where = [path] if len(ports) < len(chosen) else chosen  # the failed open, or the session
            self.note(where, str(e))
        finally:
            for p in ports:
                try:
                    p.close()
                except OSError:
                    pass
            self.sessions += 1

def main():
    wid, seconds, seed, sweep, links = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1", sys.argv[5:]
    w = Worker(wid, seed)
    if sweep:
        for path in links:
            try:
                p = Port(path, False)
                w.opens += 1
                w.exchange([(p, w.rng.randbytes(131072))], 16384)
                p.close()
            except OSError as e:
                w.note([path], str(e))
    else:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and len(w.errors) < 20:
            w.session(links, deadline)
            time.sleep(w.rng.random() * 0.05)
    print(json.dumps({"worker": wid, "seed": seed, "sessions": w.sessions, "opens": w.opens,
                      "exchanges": w.exchanges, "sent": w.sent, "checked": w.checked, "errors": w.errors}))
    return 1 if w.errors else 0

sys.exit(main())
PY

# Workers: each owns every WORKERS-th port, so no port is opened by two at once.
run_workers() {
  local seconds=$1 sweep=$2 count=$3 k i ports rc=0
  WORKER_PIDS=()
  for ((k = 0; k < count; k++)); do
    ports=()
    for ((i = k; i < MAPPINGS; i += count)); do ports+=("$PORTS/${NAMES[i]}"); done
    SOAK_RUN=$RUN SOAK_DORVEK_PID=$DORVEK_PID SOAK_DORVEK_LOG=$RUN/dorvek.log "$PY" "$RUN/worker.py" "$k" "$seconds" "$((RANDOM * 32768 + RANDOM))" "$sweep" "${ports[@]}" \
      >"$RUN/worker$k.json" 2>"$RUN/worker$k.err" &
    WORKER_PIDS+=($!)
  done
  # Workers end by themselves; one that is still there a minute after its time is stuck.
  local stop_at=$((SECONDS + seconds + 60)) last_report=$SECONDS
  while :; do
    local left=0
    for pid in "${WORKER_PIDS[@]}"; do alive "$pid" && left=$((left + 1)); done
    ((left == 0)) && break
    if ((SECONDS > stop_at)); then echo "soak: $left worker(s) stuck; ending them" >&2; rc=1; break; fi
    if ((sweep == 0 && SECONDS - last_report >= 60)); then
      last_report=$SECONDS
      alive "$DORVEK_PID" && read -r r f t < <(figures) && echo "soak: $((SECONDS - T0)) s: RSS $r KiB, $f fds, $t threads"
    fi
    sleep 1
  done
  for pid in "${WORKER_PIDS[@]}"; do
    if alive "$pid"; then stop_pid "$pid"; rc=1; else wait "$pid" || rc=1; fi
  done
  WORKER_PIDS=()
  return $rc
}

summarise() {  # the workers' JSON lines -> one line of totals, and every error
  "$PY" - "$RUN" "$1" <<'PY'
import glob, json, sys
t = {"sessions": 0, "opens": 0, "exchanges": 0, "sent": 0, "checked": 0}
errors = []
for f in sorted(glob.glob(sys.argv[1] + "/worker*.json")):
    try:
        r = json.loads(open(f).read())
    except ValueError:
        errors.append(f"{f}: no summary (see its .err file)")
        continue
    for k in t:
        t[k] += r[k]
    errors += [f"worker {r['worker']} (seed {r['seed']}): {e}" for e in r["errors"]]
print(f"soak: {sys.argv[2]}: {t['sessions']} sessions, {t['opens']} opens, {t['exchanges']} exchanges, "
      f"{t['sent']} bytes written, {t['checked']} bytes checked, {len(errors)} error(s)")
for e in errors[:50]:
    print("  " + e)
sys.exit(1 if errors else 0)
PY
}

FAILED=0
T0=$SECONDS
run_workers 0 1 1 || FAILED=1
summarise "warm-up, one 128 KiB round trip per port" || FAILED=1
rm -f "$RUN"/worker*.json
run_workers "$WARMUP" 0 "$WORKERS" || FAILED=1
summarise "warm-up, $WARMUP s of traffic" || FAILED=1
rm -f "$RUN"/worker*.json
settle
read -r RSS1 FDS1 THR1 < <(figures)
echo "soak: start (after the warm-up): RSS ${RSS1} KiB, $FDS1 fds, $THR1 threads"

echo "soak: $MINUTES minute(s) of traffic, $WORKERS workers"
T0=$SECONDS
run_workers $((MINUTES * 60)) 0 "$WORKERS" || FAILED=1
summarise "traffic" || FAILED=1
if ! alive "$DORVEK_PID"; then
  echo "soak: dorvek ended during the run" >&2; KEEP_RUN=1; exit 1
fi
settle
read -r RSS2 FDS2 THR2 < <(figures)
echo "soak: end: RSS ${RSS2} KiB, $FDS2 fds, $THR2 threads"

growth=$(awk -v a="$RSS1" -v b="$RSS2" 'BEGIN {printf "%.1f", (b - a) * 100 / a}')
echo "soak: RSS ${growth}% (limit 5%), descriptors $FDS1 -> $FDS2, threads $THR1 -> $THR2"
if awk -v a="$RSS1" -v b="$RSS2" 'BEGIN {exit !(b > a * 1.05)}'; then echo "soak: FAIL: RSS grew by ${growth}%"; FAILED=1; fi
((FDS2 > FDS1)) && { echo "soak: FAIL: descriptors grew from $FDS1 to $FDS2"; FAILED=1; }
((THR2 > THR1)) && { echo "soak: FAIL: threads grew from $THR1 to $THR2"; FAILED=1; }

kill -TERM "$DORVEK_PID"
wait_for 30 gone "$DORVEK_PID" || true
if alive "$DORVEK_PID"; then
  echo "soak: FAIL: dorvek still runs 30 s after SIGTERM"; FAILED=1
else
  wait "$DORVEK_PID" && rc=0 || rc=$?
  DORVEK_PID=""
  ((rc == 0)) || { echo "soak: FAIL: dorvek ended with $rc after SIGTERM"; FAILED=1; }
fi
left=$(find "$PORTS" -mindepth 1 -maxdepth 1 | wc -l)
((left == 0)) || { echo "soak: FAIL: $left entries left in the port folder after the stop"; FAILED=1; }
echo "soak: dorvek reported $(grep -c '^\[error\]' "$RUN/dorvek.log" || true) error line(s)"

if ((FAILED)); then KEEP_RUN=1; echo "soak: FAILED"; exit 1; fi
echo "soak: passed"
