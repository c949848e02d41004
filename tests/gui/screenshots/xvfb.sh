# shellcheck shell=bash
# Sourced by take_screenshots.sh and by ./run's desktop step: an X server
# of their own for the desktop program.

# start_xvfb WIDTHxHEIGHT FILES: starts Xvfb on a display it picks itself
# (-displayfd: no race with other runs for a number) and returns once it
# accepts clients; DISPLAY names it, xvfb_pid is its process. Its log is
# FILES.log, FILES.fifo passes the display number while it starts. False,
# with the log's last line in xvfb_failure and no server left, when it does
# not start (60 s at most, against a hang).
start_xvfb() {
    local fifo=$2.fifo log=$2.log display
    rm -f "$fifo"
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp -noreset 3> "$fifo" 2> "$log" &
    xvfb_pid=$!
    if ! read -r -t 60 display < "$fifo"; then
        rm -f "$fifo"
        # shellcheck disable=SC2034 # the caller tells why
        xvfb_failure=$(tail -n 1 "$log" 2> /dev/null)
        stop_xvfb
        return 1
    fi
    rm -f "$fifo"
    export DISPLAY=":$display"
}

# The X server goes, if there is one.
stop_xvfb() {
    [ -n "${xvfb_pid:-}" ] || return 0
    kill "$xvfb_pid" 2> /dev/null || true
    wait "$xvfb_pid" 2> /dev/null || true
    xvfb_pid=
}
