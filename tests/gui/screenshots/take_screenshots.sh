#!/bin/bash
# Runs the desktop program under Xvfb on a fresh simulated host, brings its
# window up with a second start ("show") and saves a screenshot of the
# whole screen for each state it shows: the start-up page (no core yet),
# then, driven by a scripted core, Connecting, Connected, Disconnected
# ("Paused"), Core paused, Inactive and IP failure. Each shot waits for the
# window's own log line, written once it has painted the state.
#   take_screenshots.sh BUILD-BIN-FOLDER OUTPUT-FOLDER
# Needs xvfb-run, import (ImageMagick) and python3.
set -euo pipefail

bin=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${KYV_SCREENSHOT_INNER:-}" ]; then
    export KYV_SIM_ROOT
    KYV_SIM_ROOT=$(mktemp -d /tmp/kyvshots-XXXXXX)
    trap 'rm -rf "$KYV_SIM_ROOT"' EXIT
    "$bin/kyvsim" install "$bin" > /dev/null
    key='HKLM\SOFTWARE\WOW6432Node\KYV\KYV Connect'
    # Plain-text logs, which this script waits on; an enrolled device; the
    # walkthrough already seen.
    "$bin/kyvsim" reg set "$key" 3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4 1
    "$bin/kyvsim" reg set "$key" UDID 5f0e1c2a-screenshots
    "$bin/kyvsim" reg set 'HKCU\Software\KYV\KYV Connect' > /dev/null 2>&1 || true
    "$bin/kyvsim" reg set 'HKCU\Software\KYV\KYV Connect' FTUDone true
    KYV_SCREENSHOT_INNER=1 xvfb-run -a -s "-screen 0 700x460x24" "$0" "$bin" "$out"
    exit $?
fi

unset QT_QPA_PLATFORM
# Chromium (the web engine) refuses to run as root with its sandbox on.
export QTWEBENGINE_DISABLE_SANDBOX=1
product="$KYV_SIM_ROOT/C/Program Files/KYV Connect"
log_folder="$KYV_SIM_ROOT/C/ProgramData/KYV Connect/log"
pids=()
cleanup() {
    exec 3>&- 2> /dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    wait 2> /dev/null || true
}
trap cleanup EXIT

# Waits until the GUI log holds the text (the given number of times; 60 s at most).
wait_for_log() {
    for _ in $(seq 600); do
        local seen
        seen=$(cat "$log_folder"/*-debug.log* 2> /dev/null | tr -d '\0' | grep -cF -- "$1" || true)
        if [ "$seen" -ge "${2:-1}" ]; then return 0; fi
        sleep 0.1
    done
    echo "take_screenshots: no \"$1\" in the GUI log" >&2
    exit 1
}

count_log() {
    cat "$log_folder"/*-debug.log* 2> /dev/null | tr -d '\0' | grep -cF -- "$1" || true
}

shot() {
    import -window root "$out/$1.png"
}

# Sends a notification record from the scripted core and waits until the
# window has painted the GUI state it leads to.
show_state() {
    local line="Window shows GUI state $2"
    local before
    before=$(count_log "$line")
    echo "$1" >&3
    wait_for_log "$line" $((before + 1))
}

"$product/5.6.19/kyvconnect.exe" > /dev/null 2>&1 &
pids+=($!)
wait_for_log "starting app"
# The window starts in the tray; a second start brings it up.
"$product/5.6.19/kyvconnect.exe" > /dev/null 2>&1 || true
wait_for_log "Window shows GUI state 11"
shot startup

coproc_fifo="$KYV_SIM_ROOT/scripted-core.fifo"
mkfifo "$coproc_fifo"
python3 "$here/scripted_core.py" "$bin/kyvsim" < "$coproc_fifo" &
pids+=($!)
exec 3> "$coproc_fifo"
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
