#!/usr/bin/env bash
# Screenshots of the desktop program as a user sees it: starts dorvek on a private Xvfb with a
# scratch home (mappings connected and relaying, one without a device, one inactive, one held
# open by a program, one highlighted), drives it with the keyboard (xdotool) and writes PNGs of
# the main window, its menus and every dialog, and of the service manager zelksvcctl, in English
# and in Chinese.
#   scripts/screenshots.sh [BUILD_DIR] [OUT_DIR]     defaults: build docs/screenshots
# Everything stays on this machine: the devices are devsim on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
OUT=${2:-docs/screenshots}
BIN=$BUILD/bin
for p in "$BIN/dorvek" "$BIN/devsim" "$BIN/zelksvcctl"; do
  [ -x "$p" ] || { echo "screenshots: $p is missing; build first" >&2; exit 1; }
done
for t in Xvfb xdotool import convert python3; do
  command -v "$t" >/dev/null || { echo "screenshots: $t is missing (bash scripts/deps.sh installs it)" >&2; exit 1; }
done
mkdir -p "$OUT"
WORK=$(mktemp -d /tmp/dorvek-shots.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$WORK/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$WORK/display")"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

"$BIN/devsim" --echo 0 --echo 0 --ready-file "$WORK/devsim.ready" >"$WORK/devsim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$WORK/devsim.ready" ] && break; sleep 0.1; done
mapfile -t ECHO < <(grep -o '[0-9]\+' "$WORK/devsim.ready" | head -n 2)
# Devices for the discovery window: searches go to this loopback address (ScanDevAddr), port 6799.
DISC_ADDR=127.0.0.83
"$BIN/devsim" --disc-device name=QX-2400,mac=02-5A-00-00-24-01,ip=127.0.0.1,mask=255.0.0.0,mode=1,ports=4,fw=V3.2 \
  --disc-device name=QX-800,mac=02-5A-00-00-08-02,ip=127.0.0.1,mask=255.0.0.0,mode=2,ports=2,fw=V2.7 \
  --disc-device name=UDPBOX,mac=02-5A-00-00-0B-03,ip=127.0.0.1,mask=255.0.0.0,mode=4,ports=8,fw=V1.1 \
  --discovery "$DISC_ADDR:6799" --ready-file "$WORK/disc.ready" >"$WORK/disc.log" 2>&1 &
pids+=($!)
FREE=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# Waits for a visible window whose title holds $1; prints its id.
wait_window() {
  local id=""
  for _ in $(seq 100); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -n1) && [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  echo "screenshots: no window \"$1\"" >&2
  return 1
}
# The whole screen with the empty (black) border trimmed: a window with its open menus.
shot() {
  sleep 0.4
  import -window root "$WORK/raw.png"
  convert "$WORK/raw.png" -trim +repage "$OUT/$1.png" 2>/dev/null
  # A window gone before the shot leaves an empty screen: no picture then.
  if [ "$(identify -format %w "$OUT/$1.png" 2>/dev/null)" = 1 ]; then rm -f "$OUT/$1.png"; echo "  ($1: the window was gone)"; return; fi
  echo "  $OUT/$1.png"
}

# Starts dorvek on home $1 (log suffix $2) and waits for the window titled $3; sets DORVEK, WIN.
launch() {
  "$BIN/dorvek" --home "$1" >>"$WORK/dorvek-$2.log" 2>&1 &
  DORVEK=$!
  pids+=($DORVEK)
  WIN=$(wait_window "$3")
  focus
}
# Ends it like a stop signal does (open dialogs are closed, the ports released).
stop() {
  kill "$DORVEK" 2>/dev/null || true
  for _ in $(seq 300); do kill -0 "$DORVEK" 2>/dev/null || break; sleep 0.1; done
}
focus() { xdotool windowfocus --sync "$WIN" 2>/dev/null || true; }
# Opens menu alt+$1 of the main window; with $2, picks that entry by its key.
menu() {
  focus
  xdotool key "alt+$1"
  sleep 0.5
  if [ -n "${2:-}" ]; then xdotool key "$2"; sleep 0.5; fi
}

# The program in language $1 (file), shots named with suffix $2, window title $3, the keys of
# the Ports menu, the bound-programs entry, the run-mode entry and the options entry ($4 $5 $6 $7).
run_language() {
  local lang=$1 sfx=$2 title=$3 home=$WORK/home-$2
  mkdir -p "$home/ports"
  cat >"$home/ZELK.INI" <<INI
[GlobalSet]
RunMode=Client
Global_Language=$lang
VSPDir=ports
Start_FormMode=1
Start_restvsp=0
GUIUpdateInterval=1
notekeyword=line 2
ScanDevAddr=$DISC_ADDR
ScanDevPort=0
[thread_priority_list]
0=Normal
1=Higher
2=Highest
3=Time critical
4=Lower
[VSP]
COM1=127.0.0.1:${ECHO[0]};Active;Client
COM2=127.0.0.1:${ECHO[1]};Active;Client
COM3=127.0.0.1:$FREE;Active;Client
COM4=127.0.0.1:$FREE;InActive;Client
COM10=127.0.0.1:${ECHO[1]};Active;Client
[VSPNOTE]
COM1=weighing scale, line 1
COM2=PLC, line 2
COM3=barcode reader (switched off)
COM10=second PLC port, line 2
INI
  launch "$home" "$sfx" "$title"
  # Traffic through two ports, and a program that keeps COM10 open.
  /usr/bin/python3 - "$home/ports" <<'PY'
import serial, sys
d = sys.argv[1]
for name, size in (("COM1", 300000), ("COM2", 4000)):
    with serial.Serial(f"{d}/{name}", 115200, timeout=5) as p:
        data = bytes(range(256)) * (size // 256)
        p.write(data); got = b""
        while len(got) < len(data):
            chunk = p.read(len(data) - len(got))
            if not chunk: break
            got += chunk
PY
  /usr/bin/python3 -c "import serial,time,sys; p=serial.Serial(sys.argv[1]); time.sleep(120)" "$home/ports/COM10" &
  local holder=$!
  pids+=($holder)
  sleep 2.5  # two refreshes: counters and rates
  focus
  shot "main-$sfx"
  menu "$4"; shot "menu-ports-$sfx"; xdotool key Escape Escape
  menu s; shot "menu-settings-$sfx"; xdotool key Escape Escape
  menu w; shot "menu-window-$sfx"; xdotool key Escape Escape
  focus; xdotool mousemove --window "$WIN" 200 90 click 1 2>/dev/null || true
  xdotool key Menu; shot "popup-list-$sfx"; xdotool key Escape
  menu a; shot "about-$sfx"; xdotool key Return
  # The discovery window, listing the devices that answered the search made at start.
  menu "$4" f
  if wait_window "Device discovery|设备探测器" >/dev/null 2>&1; then shot "discovery-$sfx"; xdotool key Escape; else xdotool key Escape Escape; fi
  # The mapping dialog, new (type an address to show the reason beside it) and change.
  menu "$4" n; shot "vspinfo-new-$sfx"
  xdotool key alt+a ctrl+a; xdotool type "10.0.0.1;x"; shot "vspinfo-refused-$sfx"; xdotool key Escape
  focus; xdotool mousemove --window "$WIN" 200 90 click 1 2>/dev/null || true
  menu "$4" c; shot "vspinfo-change-$sfx"; xdotool key Escape
  # The options dialog, one shot per page (Ctrl+Tab turns the page); Escape leaves it unsaved.
  menu s "$7"; shot "options-$sfx"
  xdotool key ctrl+Tab; shot "options-network-$sfx"
  xdotool key ctrl+Tab; shot "options-sync-$sfx"; xdotool key Escape
  menu s "$5"; shot "bindapp-$sfx"
  kill "$holder" 2>/dev/null || true
  stop
  launch "$home" "$sfx" "$title"
  menu s "$6"; shot "runmode-$sfx"; xdotool key Return; sleep 0.5; shot "buildmode-$sfx"
  # The build-mode answer writes the run mode; the program then says it must restart.
  xdotool key Return; sleep 0.5; shot "restart-notice-$sfx"; xdotool key Return
  stop
}

# The service manager in language $1 (file), shots named with suffix $2, window title $3: as it
# opens, Install's box (the first button has the focus), and the window once it is installed. It works on a unit
# root of its own, so the system's units are never touched.
run_svcctl() {
  local home=$WORK/svc-home-$2 root=$WORK/svc-root-$2
  mkdir -p "$home" "$root"
  printf '[GlobalSet]\nRunMode=Client\nGlobal_Language=%s\nScanDevAddr=%s\n' "$1" "$DISC_ADDR" >"$home/ZELK.INI"
  "$BIN/zelksvcctl" --home "$home" --root "$root" >>"$WORK/zelksvcctl-$2.log" 2>&1 &
  local pid=$!
  pids+=($pid)
  WIN=$(wait_window "$3")
  focus
  sleep 1.2  # the first tick of the status line
  shot "svcctl-$2"
  xdotool key space; shot "svcctl-installbox-$2"
  xdotool key Return; sleep 1.2; shot "svcctl-installed-$2"
  kill "$pid" 2>/dev/null || true
}

echo "screenshots on $DISPLAY:"
run_language English.ini en "dorvek - client mode" p s m o
run_language Chinese.ini zh "客户端模式" v b m o
run_svcctl English.ini en "ZELK service manager"
run_svcctl Chinese.ini zh "ZELK服务管理器"

# The language chooser and the start-up progress of a large list (2000 mappings, no devices).
home=$WORK/home-big
mkdir -p "$home/ports"
{
  printf '[GlobalSet]\nRunMode=Client\nVSPDir=ports\nStart_FormMode=1\nStart_restvsp=0\nScanDevAddr=%s\n[VSP]\n' "$DISC_ADDR"
  for i in $(seq 1 2000); do printf 'COM%d=127.0.0.1:%d;Active;Client\n' "$i" "$FREE"; done
} >"$home/ZELK.INI"
"$BIN/dorvek" --home "$home" >"$WORK/dorvek-big.log" 2>&1 &
dorvek=$!
pids+=($dorvek)
WIN=$(wait_window "Language")
focus
shot "language-chooser"
xdotool key Down; sleep 0.3; xdotool key Return
if wait_window "正在创建虚拟串口|Making the virtual ports" >/dev/null 2>&1; then shot "progress"; fi
kill "$dorvek" 2>/dev/null || true
echo "done"
