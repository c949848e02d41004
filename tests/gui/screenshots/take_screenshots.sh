#!/bin/bash
# Runs the desktop program under Xvfb on fresh simulated hosts and saves a
# screenshot of the whole screen for each state it shows:
# - pin: the PIN page of a device that is not registered (no UDID);
# - startup-core: an enrolled device's start-up page against the installed
#   core, once the core's log shows the status request;
# - driven by a scripted core: the start-up page (no core yet), Connecting,
#   Connected, Disconnected ("Paused"), Core paused, Inactive, IP failure;
# - with --clicks, a user's clicks (xdotool) on that window: cardback-click
#   (the tunnel card clicked open), pause-question (the tunnel toggle
#   switched off, then "Stay Connected"), exit-question (the tray menu's
#   "Exit", the icon docked in tray_host.py since Xvfb has no notification
#   area).
# The window comes up with a second start ("show"). Each shot waits for the
# window's own log line, written once it has painted what it shows, and is
# retaken until it shows its marks where the test gives its checker.
#   take_screenshots.sh BUILD-BIN-FOLDER OUTPUT-FOLDER [--clicks]
#   take_screenshots.sh --can-click   exits 0 if --clicks can be used, else
#                                     prints what is missing
# Needs Xvfb, import (ImageMagick) and python3; --clicks also xdotool and
# python3-xlib.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/gui/screenshots/xvfb.sh
. "$here/xvfb.sh"

# The interpreter that has python3-xlib (Debian's, where another python3
# comes first on the path).
xlib_python() {
    local python
    for python in python3 /usr/bin/python3; do
        if command -v "$python" > /dev/null && "$python" -c 'import Xlib' 2> /dev/null; then
            echo "$python"
            return 0
        fi
    done
    return 1
}

if [ "${1:-}" = --can-click ]; then
    command -v xdotool > /dev/null || { echo "xdotool is missing"; exit 1; }
    xlib_python > /dev/null || { echo "python3-xlib is missing"; exit 1; }
    exit 0
fi

bin=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
clicks=${3:-}

product_key='HKLM\SOFTWARE\WOW6432Node\KYV\KYV Connect'
user_key='HKCU\Software\KYV\KYV Connect'
roots=()
pids=()
core=
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kyvshots-XXXXXX")

# Each program this script leaves running starts in a session of its own
# (setsid), so that its whole process group can be ended: the children it
# forks (the web engine's helpers, a fork that never reached its exec) go
# with it.

# Whether no process of group $1 is left (zombies aside).
group_gone() {
    ps -e -o pgid= -o stat= | awk -v group="$1" '$1 == group && $2 !~ /^Z/ { found = 1 } END { exit found }'
}

# Ends the process groups of the pids given: asked first, killed where any
# of a group is still there after 30 s (a program hung on its way out), and
# the leaders reaped.
end_groups() {
    local pid waits
    for pid in "$@"; do kill -TERM -- "-$pid" 2> /dev/null || kill -TERM "$pid" 2> /dev/null || true; done
    for pid in "$@"; do
        for ((waits = 0; waits < 300; waits++)); do
            if group_gone "$pid"; then break; fi
            sleep 0.1
        done
        kill -KILL -- "-$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
}

# The processes started with simulated root $1 (their environment names it),
# read with builtins only: a command started here to read them would carry
# the root in its own environment.
root_programs() {
    local environ entry
    for environ in /proc/[0-9]*/environ; do
        { while IFS= read -r -d '' entry; do
            if [ "$entry" = "KYV_SIM_ROOT=$1" ]; then
                environ=${environ#/proc/}
                echo "${environ%/environ}"
                break
            fi
        done < "$environ"; } 2> /dev/null || true
    done
}

# What still runs with one of the roots given goes before its root does:
# the services the core started, a crash handler (in a group of its own).
# All are stopped before any is killed, so that none can start another
# meanwhile.
end_root_programs() {
    local root pid stopped=() found
    for root in "$@"; do
        while :; do
            found=
            for pid in $(root_programs "$root"); do
                [[ " ${stopped[*]} " != *" $pid "* ]] || continue
                kill -STOP "$pid" 2> /dev/null || true
                stopped+=("$pid")
                found=1
            done
            [ -n "$found" ] || break
        done
    done
    for pid in "${stopped[@]}"; do
        echo "take_screenshots: ending $pid ($(tr '\0' ' ' < "/proc/$pid/cmdline" 2> /dev/null)), still running" >&2
        kill -KILL "$pid" 2> /dev/null || true
    done
}

stop_programs() {
    end_groups "${pids[@]}"
    pids=()
    end_root_programs "$KYV_SIM_ROOT"
}

cleanup() {
    exec 3>&- 2> /dev/null || true
    end_groups "${pids[@]}" ${core:+"$core"}
    end_root_programs "${roots[@]}"
    stop_xvfb
    rm -rf "${roots[@]}" "$scratch"
}
trap cleanup EXIT
# A signal to end (the test's own guard against a hang) ends the programs too.
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

unset QT_QPA_PLATFORM
# No session bus: without an address libdbus "autolaunches" one, forking the
# desktop program from its D-Bus thread to run dbus-launch; a sanitized
# program's fork can hang for good before its exec (in the sanitizer's
# allocator), and the program, waiting for it, never gets past its start.
export DBUS_SESSION_BUS_ADDRESS=disabled:
# Chromium (the web engine) refuses to run as root with its sandbox on.
export QTWEBENGINE_DISABLE_SANDBOX=1

if ! start_xvfb 700x460 "$scratch/xvfb"; then
    cat "$scratch/xvfb.log" >&2
    echo "take_screenshots: Xvfb did not start" >&2
    exit 1
fi

# A fresh simulated host with the programs installed, plain-text logs (which
# this script waits on) and the walkthrough already seen.
new_root() {
    KYV_SIM_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kyvshots-XXXXXX")
    export KYV_SIM_ROOT
    roots+=("$KYV_SIM_ROOT")
    "$bin/kyvsim" init > /dev/null
    "$bin/kyvsim" install "$bin" > /dev/null
    "$bin/kyvsim" reg set "$product_key" 3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4 1
    "$bin/kyvsim" reg set "$user_key" > /dev/null 2>&1 || true
    "$bin/kyvsim" reg set "$user_key" FTUDone true
    product="$KYV_SIM_ROOT/C/Program Files/KYV Connect"
    log_folder="$KYV_SIM_ROOT/C/ProgramData/KYV Connect/log"
}

# The desktop program's log, oldest file first.
gui_log() {
    local n file
    for n in 9 8 7 6 5 4 3 2 1 0 ''; do
        for file in "$log_folder"/*-debug.log${n:+.$n}; do
            if [ -f "$file" ]; then tr -d '\0' < "$file"; fi
        done
    done
}

count_log() {
    gui_log | grep -cF -- "$1" || true
}

# Waits until the command succeeds (90 s at most, against a hang).
wait_for() {
    local what=$1
    shift
    for _ in $(seq 900); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    echo "take_screenshots: no $what; the desktop program's log ends:" >&2
    gui_log | tail -n 30 >&2
    if [ -f "$log_folder/core.log" ]; then
        echo "and the core's:" >&2
        tr -d '\0' < "$log_folder/core.log" | tail -n 30 >&2
    fi
    exit 1
}

log_has() {
    [ "$(count_log "$1")" -ge "${2:-1}" ]
}

gone() {
    ! kill -0 "$1" 2> /dev/null
}

core_log_has() {
    cat "$log_folder"/core.log* 2> /dev/null | grep -qaF -- "$1"
}

# Whether the window has painted since the (N+1)-th line holding MARKER.
painted_after() {
    gui_log | awk -v marker="$1" -v nth="$(($2 + 1))" '
        index($0, marker) { seen++ }
        seen >= nth && index($0, "Window shows GUI state") { found = 1 }
        END { exit !found }'
}

# The window's line that it painted can come before its frame reaches the
# X server (after a "show", before the window is even mapped): where the
# test gives its checker (KYV_SHOT_CHECK, "--shows SHOT FILE"),
# the picture is taken again until it shows the shot's marks. After 60 s,
# a guard against a hang, the last picture stays for the test to report.
shot() {
    local deadline=$((SECONDS + 60))
    import -window root "$out/$1.png"
    [ -n "${KYV_SHOT_CHECK:-}" ] || return 0
    until "$KYV_SHOT_CHECK" --shows "$1" "$out/$1.png" 2> "$scratch/marks"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "take_screenshots: $1.png never showed its marks:" >&2
            cat "$scratch/marks" >&2
            return 0
        fi
        sleep 0.1
        import -window root "$out/$1.png"
    done
}

# Starts the desktop program, hidden in the tray, and brings its window up
# with a second start, whose message it logs before it shows the window.
start_window() {
    setsid "$product/5.6.19/kyvconnect.exe" > /dev/null 2>&1 &
    pids+=($!)
    wait_for '"starting app"' log_has "starting app"
    # Its wait for the acknowledgement is 5 s; 90 s at most against a hang.
    timeout -k 5 90 "$product/5.6.19/kyvconnect.exe" > /dev/null 2>&1 || true
}

# Not registered: the PIN page.
new_root
start_window
wait_for "PIN page" log_has "Window shows GUI state 5"
shot pin
stop_programs

# An enrolled device against the installed core, started in the console:
# the start-up page stays until the core has a subscription to pass on,
# which it has not without a back end.
new_root
"$bin/kyvsim" reg set "$product_key" UDID 5f0e1c2a-screenshots
setsid "$product/kyvcore.exe" > /dev/null 2>&1 &
core=$!
start_window
wait_for "status request in the core's log" core_log_has '"cmd":0,'
# Whichever state the core's answer gave.
wait_for "start-up page" painted_after "received: show" 0
shot startup-core
# The core first: what still runs in the root after the programs' end goes.
kill -INT "$core"
wait_for "end of the core" gone "$core"
end_groups "$core"
core=
stop_programs

# A scripted core, first not there yet.
new_root
"$bin/kyvsim" reg set "$product_key" UDID 5f0e1c2a-screenshots
tray_x=670 tray_y=430 tray_size=24
if [ -n "$clicks" ]; then
    setsid "$(xlib_python)" "$here/tray_host.py" $tray_x $tray_y $tray_size > "$scratch/tray.out" &
    pids+=($!)
    tray_has() { grep -qs "^$1" "$scratch/tray.out"; }
    wait_for "system tray" tray_has ready
fi
start_window
wait_for "start-up page" log_has "Window shows GUI state 11"
shot startup

mkfifo "$scratch/scripted-core.fifo"
setsid python3 "$here/scripted_core.py" "$bin/kyvsim" < "$scratch/scripted-core.fifo" &
pids+=($!)
exec 3> "$scratch/scripted-core.fifo"

# Sends a notification record from the scripted core and waits until the
# window has painted the GUI state it leads to.
show_state() {
    local line="Window shows GUI state $2"
    local before
    before=$(count_log "$line")
    echo "$1" >&3
    wait_for "painted GUI state $2" log_has "$line" $((before + 1))
}

# Until the subscription arrives the cards stay behind the start-up page.
show_state '{"code":31,"data":"{\"sase\":true,\"endpoint\":true,\"lzt\":true,\"siem\":true,\"endpointPolicies\":{\"malwareEnabled\":true,\"malwarePrevention\":true,\"malwareDetection\":true}}"}' 11
show_state '{"code":0,"state":1}' 1
shot connecting
show_state '{"code":0,"state":2}' 2
shot connected
show_state '{"code":0,"state":8}' 0
shot paused
show_state '{"code":8}' 7
shot core-paused
show_state '{"code":6,"state":0}' 6
shot inactive
show_state '{"code":9}' 8
shot ip-failure

[ -n "$clicks" ] || exit 0

# A user's clicks, in the order the window gets them (one X connection).
click() {
    xdotool mousemove "$1" "$2" click "${3:-1}"
}

show_state '{"code":0,"state":2}' 2
# The tunnel card opens its back side on release; closing it again.
before=$(count_log "showing card back page 0")
click 82 150
wait_for "painted card back" painted_after "showing card back page 0" "$before"
shot cardback-click
click 619 80

# The tunnel toggle switched off asks whether to pause; "Stay Connected"
# keeps the tunnel.
before=$(count_log "confirming pause")
click 94 250
wait_for "painted pause question" painted_after "confirming pause" "$before"
shot pause-question
before=$(count_log "CheckEnabledToolButton called")
click 322 310
wait_for "tunnel kept" log_has "CheckEnabledToolButton called" $((before + 1))

# The tray icon's menu, its last entry "Exit".
wait_for "docked tray icon" tray_has docked
before=$(count_log "exit triggered")
menus=$(grep -c "^menu" "$scratch/tray.out" || true)
click $((tray_x + tray_size / 2)) $((tray_y + tray_size / 2)) 3
menu_shown() { [ "$(grep -c "^menu" "$scratch/tray.out" || true)" -gt "$menus" ]; }
wait_for "tray menu" menu_shown
read -r _ menu_x menu_y menu_width menu_height < <(grep "^menu" "$scratch/tray.out" | tail -n 1)
click $((menu_x + menu_width / 2)) $((menu_y + menu_height - 12))
wait_for "painted exit question" painted_after "exit triggered" "$before"
shot exit-question
