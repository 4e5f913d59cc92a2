#!/usr/bin/env bash
# Runs the demo on a built tree: devsim plays an echo device for every local mapping of the demo
# home, dorvek maps them to ports under build/demo-home/ports. Ctrl-C stops dorvek, then devsim.
# With --server the home is build/demo-server-home (from demo/server): dorvek listens and the
# devices connect in. With --udp it is build/demo-udp-home (from demo/udp): the ports exchange
# datagrams with UDP echo devices, all on loopback.
#   scripts/demo.sh [BUILD_DIR] [--server|--udp] [dorvek options...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build
if [ $# -gt 0 ] && [ -d "$1" ]; then BUILD=$1; shift; fi
BIN=$BUILD/bin
HOME_DIR=$BUILD/demo-home SOURCE_INI=demo/ZELK.INI
case ${1:-} in
  --server) HOME_DIR=$BUILD/demo-server-home SOURCE_INI=demo/server/ZELK.INI; shift ;;
  --udp) HOME_DIR=$BUILD/demo-udp-home SOURCE_INI=demo/udp/ZELK.INI; shift ;;
esac
INI=$HOME_DIR/ZELK.INI

# The one place that decides between windows and a run without them: the window with a
# display, the run without windows otherwise (or with DORVEK_HAS_WINDOWS=0).
DORVEK_HAS_WINDOWS=${DORVEK_HAS_WINDOWS:-1}
if [ "$DORVEK_HAS_WINDOWS" = 1 ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  MODE=()
else
  MODE=(--headless)
fi

for p in "$BIN/dorvek" "$BIN/devsim"; do
  [ -x "$p" ] || { echo "demo: $p is missing; build first (bash scripts/run.sh)" >&2; exit 1; }
done
mkdir -p "$HOME_DIR"
[ -f "$INI" ] || cp "$SOURCE_INI" "$INI"

# Section [VSP]: NAME=ADDRESS:PORT;...  The mappings to 127.x get an echo port each. UDP lines
# name a send end point second (NAME=ADDRESS:PORT;SENDADDR:SENDPORT;...): the device receives
# there, so it must be loopback too.
section_vsp() { sed -n '/^\[VSP\]/I,/^\[/{/^[^[;]*=/p}' "$INI" | tr -d '\r'; }
names=() ports=() sends=()
while IFS='=' read -r name value; do
  endpoint=${value%%;*} rest=${value#*;}
  address=${endpoint%:*} port=${endpoint##*:} send=${rest%%;*}
  case $send in *:*) ;; *) send="" ;; esac
  case $address in 127.*) ;; *) continue ;; esac
  case $send in ""|127.*) names+=("$name"); ports+=("$port"); sends+=("$send") ;; esac
done < <(section_vsp)
if ((${#ports[@]} == 0)); then
  echo "demo: $INI maps no port to 127.0.0.1; nothing to echo" >&2
  exit 1
fi
vspdir=$(sed -n '/^\[GlobalSet\]/I,/^\[/{s/^VSPDir=//Ip}' "$INI" | tr -d '\r' | head -n1)
vspdir=${vspdir:-/dev}
case $vspdir in /*) ;; *) vspdir=$HOME_DIR/$vspdir ;; esac
runmode=$(sed -n '/^\[GlobalSet\]/I,/^\[/{s/^RunMode=//Ip}' "$INI" | tr -d '\r' | head -n1)

# Own process groups: a Ctrl-C reaches only this script, which then stops them in order.
set -m
RUN=$(mktemp -d "${TMPDIR:-/tmp}/zelk-demo-XXXXXX")
DEVSIM_PID="" DORVEK_PID=""
stop() {
  trap - INT TERM EXIT
  if [ -n "$DORVEK_PID" ] && kill -0 "$DORVEK_PID" 2>/dev/null; then
    echo "demo: stopping dorvek"
    kill -TERM "$DORVEK_PID" 2>/dev/null || true
    wait "$DORVEK_PID" 2>/dev/null || true
  fi
  if [ -n "$DEVSIM_PID" ] && kill -0 "$DEVSIM_PID" 2>/dev/null; then
    echo "demo: stopping devsim"
    kill -TERM "$DEVSIM_PID" 2>/dev/null || true
    wait "$DEVSIM_PID" 2>/dev/null || true
  fi
  rm -rf "$RUN"
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

# Client mode: devsim listens and dorvek connects. Server mode: dorvek listens and devsim
# connects in, retrying until dorvek is up.
args=()
if [ "$runmode" = Server ]; then
  args+=(--retry-ms 200)
  for p in "${ports[@]}"; do args+=(--connect-echo "127.0.0.1:$p"); done
elif [ "$runmode" = UDP_BC ]; then
  # The device receives on the port's send end point and answers to its receive end point.
  for i in "${!ports[@]}"; do args+=(--udp-echo "${sends[$i]}:127.0.0.1:${ports[$i]}"); done
else
  for p in "${ports[@]}"; do args+=(--echo "127.0.0.1:$p"); done
fi
"$BIN/devsim" --ready-file "$RUN/ready" "${args[@]}" >/dev/null 2>"$RUN/devsim.log" &
DEVSIM_PID=$!
for _ in $(seq 100); do
  [ -f "$RUN/ready" ] || ! kill -0 "$DEVSIM_PID" 2>/dev/null && break
  sleep 0.1
done
if [ ! -f "$RUN/ready" ]; then
  echo "demo: devsim could not listen on 127.0.0.1 port(s) ${ports[*]}:" >&2
  sed 's/^/  /' "$RUN/devsim.log" >&2
  echo "demo: those ports are taken (another demo still running? see: ss -ltnp)." >&2
  echo "      Stop that program or change the ports in $INI." >&2
  exit 1
fi
if [ "$runmode" = Server ]; then
  echo "demo: devsim connects to dorvek on 127.0.0.1 port(s) ${ports[*]} and echoes"
elif [ "$runmode" = UDP_BC ]; then
  echo "demo: devsim echoes datagrams from ${sends[*]} back to 127.0.0.1 port(s) ${ports[*]}"
else
  echo "demo: devsim echoes on 127.0.0.1 port(s) ${ports[*]}"
fi

"$BIN/dorvek" "${MODE[@]}" --home "$HOME_DIR" "$@" &
DORVEK_PID=$!
links_ready() {
  for n in "${names[@]}"; do [ -e "$vspdir/$n" ] || return 1; done
}
for _ in $(seq 150); do
  links_ready || ! kill -0 "$DORVEK_PID" 2>/dev/null && break
  sleep 0.1
done
if ! kill -0 "$DORVEK_PID" 2>/dev/null; then
  wait "$DORVEK_PID" && rc=0 || rc=$?
  DORVEK_PID=""
  echo "demo: dorvek ended at start (exit $rc)" >&2
  exit 1
fi
if ! links_ready; then
  echo "demo: dorvek runs but the ports under $vspdir did not all appear" >&2
fi

echo
echo "Open a port with any serial program and type: devsim sends every byte back."
for n in "${names[@]}"; do echo "  picocom -b 115200 $vspdir/$n"; done
echo "(picocom: C-a C-x leaves.)  Ctrl-C here stops dorvek, then devsim."

# Until Ctrl-C, or until one of them ends by itself.
while kill -0 "$DORVEK_PID" 2>/dev/null && kill -0 "$DEVSIM_PID" 2>/dev/null; do
  wait -n "$DORVEK_PID" "$DEVSIM_PID" 2>/dev/null || true
done
if ! kill -0 "$DEVSIM_PID" 2>/dev/null; then
  echo "demo: devsim ended by itself:" >&2
  sed 's/^/  /' "$RUN/devsim.log" >&2
else
  echo "demo: dorvek ended by itself" >&2
fi
exit 1
