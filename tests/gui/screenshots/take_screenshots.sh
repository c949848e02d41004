#!/bin/bash
# Runs the desktop program under Xvfb on a fresh simulated host and saves a
# screenshot of the whole screen for each state it shows: no core service,
# Connecting (a scripted core), Connected and Paused (the core's test build,
# whose tunnels come up). Each shot waits for the program's own log line.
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
    cp "$bin/kyvcore_testconn" "$KYV_SIM_ROOT/C/Program Files/KYV Connect/kyvcore.exe"
    # Plain-text logs, which this script waits on.
    "$bin/kyvsim" reg set 'HKLM\SOFTWARE\WOW6432Node\KYV\KYV Connect' 3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4 1
    # An enrolled device with canned home, identity and CA certificate replies
    # and a default gateway: the core's start-up waits for those jobs.
    key='HKLM\SOFTWARE\WOW6432Node\KYV\KYV Connect'
    "$bin/kyvsim" reg set "$key" UDID 2b7e1c4a-9d3f-4e60-8a15-c0d2f3e4a5b6
    printf '{"assets":{}}' > "$KYV_SIM_ROOT/C/ProgramData/KYV Connect/test-home.json"
    printf '{"auth_level":1}' > "$KYV_SIM_ROOT/C/ProgramData/KYV Connect/test-identity.json"
    "$bin/kyvsim" reg set "$key" homePath 'C:\ProgramData\KYV Connect\test-home.json'
    "$bin/kyvsim" reg set "$key" identityPath 'C:\ProgramData\KYV Connect\test-identity.json'
    echo '{}' > "$KYV_SIM_ROOT/C/ProgramData/KYV Connect/certificate-reply.txt"
    "$bin/kyvsim" reg set "$key" certificatePath 'C:\ProgramData\KYV Connect\certificate-reply.txt'
    "$bin/kyvsim" adapter add Ethernet --type 6 --status up --index 7 --address 192.168.1.20/24 --gateway 192.168.1.1 > /dev/null
    "$bin/kyvsim" route add 0.0.0.0 0.0.0.0 192.168.1.1 7 --metric 5 > /dev/null
    "$bin/kyvsim" arp add 192.168.1.1 00-15-5d-0a-0b-0c 7 > /dev/null
    KYV_SCREENSHOT_INNER=1 xvfb-run -a -s "-screen 0 700x460x24" "$0" "$bin" "$out"
    exit $?
fi

unset QT_QPA_PLATFORM
# Chromium (the web engine) refuses to run as root with its sandbox on.
export QTWEBENGINE_DISABLE_SANDBOX=1
product="$KYV_SIM_ROOT/C/Program Files/KYV Connect"
log_folder="$KYV_SIM_ROOT/C/ProgramData/KYV Connect/log"
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done; wait 2> /dev/null || true; }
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

shot() {
    import -window root "$out/$1.png"
}

"$product/5.6.19/kyvconnect.exe" > /dev/null 2>&1 &
pids+=($!)
wait_for_log "starting app"
# The second attempt comes from the running event loop: the window is up.
wait_for_log "Not connecting to core yet" 2
shot no-core

# A scripted core that reports Connecting and then stays silent.
python3 "$here/scripted_core.py" "$bin/kyvsim" &
pids+=($!)
wait_for_log "Window shows VPN state Connecting"
shot connecting
kill "${pids[1]}"
wait_for_log "Socket"

"$bin/kyvsim" reg del 'HKLM\SOFTWARE\WOW6432Node\KYV\KYV Connect' winCoreListPort > /dev/null 2>&1 || true
"$product/kyvcore.exe" > /dev/null 2>&1 &
pids+=($!)
wait_for_log "Window shows VPN state Connected"
shot connected

python3 "$here/scripted_core.py" "$bin/kyvsim" --pause
wait_for_log "Window shows VPN state User Paused"
shot paused
