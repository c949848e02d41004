# shellcheck shell=bash
# Sourced by ./run: the desktop program's part.

# shellcheck source=tests/gui/screenshots/xvfb.sh
. "$top/tests/gui/screenshots/xvfb.sh"

# Where the step's pictures go; the suite points it into its build folder.
run_output=${KYV_RUN_OUTPUT:-$top/run-output}
screen_size=700x460
# The tray's icon in the screen's bottom right corner.
tray_x=670 tray_y=430 tray_size=24

# Why the desktop program cannot be shown here, or nothing.
desktop_missing() {
  [ "${no_gui:-}" != 1 ] || { echo "--no-gui"; return; }
  runs main || { echo "it shows the main job's core, and KYV_RUN_STEPS has no main"; return; }
  local tool
  for tool in Xvfb import convert xdotool; do
    command -v "$tool" >/dev/null || { echo "no $tool here"; return; }
  done
  xlib_python >/dev/null || echo "no python3-xlib here"
}

# The interpreter that has python3-xlib (Debian's, where another python3
# comes first on the path).
xlib_python() {
  local python
  for python in python3 /usr/bin/python3; do
    if command -v "$python" >/dev/null && "$python" -c 'import Xlib' 2>/dev/null; then
      echo "$python"
      return 0
    fi
  done
  return 1
}

# The desktop program (its whole process group: the web engine's helpers
# too), the tray and the X server go.
stop_desktop() {
  local pid
  for pid in ${desktop_pid:-} ${tray_pid:-}; do
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in ${desktop_pid:-} ${tray_pid:-}; do
    wait_for ended "$pid" || kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  desktop_pid= tray_pid=
}

# The desktop program's lines of process $1, from its oldest rotated file
# to its newest (a rotation meanwhile can only hide lines, never repeat
# them); false while a file is being written and does not decrypt yet.
desktop_lines() {
  local pid=$1 file n plain=$KYV_SIM_ROOT/host/run-desktop.txt
  for n in 9 8 7 6 5 4 3 2 1 0 ''; do
    file="$desktop_logs/$desktop_user-debug.log${n:+.$n}"
    [ -s "$file" ] || continue
    openssl enc -d -aes-256-cbc -K "$desktop_key" -iv "$desktop_iv" -in "$file" \
      -out "$plain" 2>/dev/null || { rm -f "$plain"; return 1; }
    tr -d '\0' <"$plain" | grep -a "^[^ ]* $pid:" || true
  done
  rm -f "$plain"
}
# The GUI state the window painted last ("Window shows GUI state N").
painted_state() {
  local lines
  lines=$(desktop_lines "$desktop_pid") || return 1
  sed -n 's/.*Window shows GUI state \([0-9]*\).*/\1/p' <<<"$lines" | tail -n 1
}
# Whether the window's last painting shows one of the GUI states given.
painted() {
  local state
  state=$(painted_state) || return 1
  [[ " $* " == *" $state "* ]]
}
# Whether the window painted after its line "MARKER".
painted_after() {
  desktop_lines "$desktop_pid" | awk -v marker="$1" 'index($0, marker) { seen = 1 }
    seen && index($0, "Window shows GUI state") { found = 1 } END { exit !found }'
}

# The share (in percent) of the picture's pixels in the region W H X Y for
# which the awk condition over r, g and b (0-255) holds.
region_share() {
  convert "$1" -crop "${2}x${3}+${4}+${5}" +repage -depth 8 txt:- | awk -v w="$2" -v h="$3" '
    /^[0-9]+,[0-9]+:/ {
      sub(/^[^(]*\(/, ""); split($0, c, /[,)]/)
      r = c[1] + 0; g = c[2] + 0; b = c[3] + 0
      if ('"$6"') hits++
    }
    END { printf "%d", 100 * hits / (w * h) }'
}
near() { echo "(r - $1 <= $4 && $1 - r <= $4 && g - $2 <= $4 && $2 - g <= $4 && b - $3 <= $4 && $3 - b <= $4)"; }
# The tunnel card's header strip: blue only while connected, grey otherwise;
# its state icon blue only while connected (the window sits at the
# screen's top left, there is no window manager).
strip_blue='b > 100 && b - r > 50 && g > 70 && g < 140'
strip_grey=$(near 212 214 215 8)
icon_blue=$(near 43 128 187 40)
# Whether the tunnel card of picture $1 shows Connected (connected) or not
# (anything else); what it saw in card_seen.
card_shows() {
  local picture=$run_output/$1.png blue grey icon
  blue=$(region_share "$picture" 148 4 8 60 "$strip_blue")
  grey=$(region_share "$picture" 148 4 8 60 "$strip_grey")
  icon=$(region_share "$picture" 90 90 40 100 "$icon_blue")
  card_seen="header strip $blue% blue, $grey% grey, state icon $icon% blue"
  if [ "$2" = connected ]; then
    [ "$blue" -gt 75 ] && [ "$icon" -gt 20 ]
  else
    [ "$grey" -gt 75 ] && [ "$blue" -lt 10 ] && [ "$icon" -lt 5 ]
  fi
}
# Photographs the window as $1.png once it painted the state $2, taking
# the picture again while the screen still shows the paint before; fails
# the step when the card never shows the state.
picture() {
  shows() { shot "$1" && card_shows "$1" "$2"; }
  wait_for shows "$1" "$2" ||
    fail "$1.png with the tunnel card $2 (strip blue and icon blue only while connected)" "$card_seen"
  pictures+=("$1.png ($card_seen)")
}
shot() { import -window root "$run_output/$1.png"; }

# Starts the core with the back end holding its answer to the home policy,
# and photographs the window as connecting.png while it shows Connecting;
# false, the core connected and the answer let go, when the window went on
# before its picture.
connecting_pictured() {
  local out shown= state
  out=$(kyvsim backend hold GET /v2/agent/home 2>&1) || fail "the back end to hold the home policy" "$out"
  out=$(kyvsim core send 1 2>&1) || fail "the start command acknowledged" "$(echo "$out" | tail -n 1)"
  wait_for painted 1 2 || fail "the window painted Connecting (GUI state 1)" "GUI state $(painted_state)"
  # The window's state, looked at again while its log is being written.
  read_state() { state=$(painted_state); }
  # Until the window shows Connecting no more, or a picture shows its card
  # not connected.
  pictured_or_gone() {
    read_state || return 1
    [ "$state" = 1 ] || return 0
    shot connecting && card_shows connecting connecting && shown=1
  }
  wait_for pictured_or_gone || fail "connecting.png with the tunnel card connecting (strip blue and icon blue only while connected)" "$card_seen"
  # The picture counts when the window still shows Connecting after it.
  wait_for read_state || fail "the desktop program's log readable" "it does not decrypt"
  [ "$state" = 1 ] || shown=
  out=$(kyvsim backend release GET /v2/agent/home 2>&1) || fail "the back end to answer the home policy again" "$out"
  [ -z "$shown" ] || return 0
  wait_for core_connected || fail "the core Connected after the home policy's answer" "$(core_status)"
  return 1
}

# Step 7: the desktop program against the running core, as a user meets
# it, under Xvfb. Its window is photographed Connected, then Paused (a
# stop leaves the core paused until the next start) and Connecting as
# another front end stops and starts the core (the back end holding the
# answer the connect waits for meanwhile, see below), paused for 30 minutes
# once Connected again (the same window: a timed pause shows as Paused
# too), and its tray icon's menu
# (the icon docked in tests/gui/screenshots/tray_host.py: Xvfb has no
# notification area).
# Each picture waits for the window's own line that it painted the state,
# and its tunnel card is checked by colour. The step ends with the core
# connected and the desktop program and the X server gone.
desktop_step() {
  local missing product tray_out pictures=() menu_x menu_y menu_width menu_height ink menus
  missing=$(desktop_missing)
  if [ -z "$missing" ] && ! start_xvfb $screen_size "$KYV_SIM_ROOT/host/run-xvfb"; then
    missing="no X server: Xvfb did not start (${xvfb_failure:-no display})"
  fi
  if [ -n "$missing" ]; then
    say "desktop program skipped: $missing"
    return
  fi
  mkdir -p "$run_output"
  rm -f "$run_output"/*.png
  product=$(kyvsim path 'C:\Program Files\KYV Connect')
  # A user's session: the walkthrough seen, the desktop program's log named
  # after the user.
  desktop_user=demo
  desktop_key=$(protected LogCipherKey) desktop_iv=$(protected LogCipherIV)
  desktop_logs=$(kyvsim path 'C:\ProgramData\KYV Connect\log')
  kyvsim reg set 'HKCU\Software\KYV\KYV Connect' >/dev/null 2>&1 || true
  kyvsim reg set 'HKCU\Software\KYV\KYV Connect' FTUDone true >/dev/null
  tray_out=$KYV_SIM_ROOT/host/run-tray.txt
  setsid "$(xlib_python)" "$top/tests/gui/screenshots/tray_host.py" $tray_x $tray_y $tray_size >"$tray_out" 2>&1 &
  tray_pid=$!
  tray_has() { grep -qs "^$1" "$tray_out"; }
  wait_for tray_has ready || fail "the tray host to own the system tray" "$(tail -n 1 "$tray_out")"
  # The core's command socket is on the machine's loopback: the desktop
  # program runs in the machine's network namespace, as the services do.
  # Chromium (its web engine) refuses to run as root with its sandbox on.
  # In a sanitized build Qt's and the web engine's own allocations at exit
  # read as leaks (the desktop suites are left out of that run for it): the
  # leak check is off for this program only, its other checks stay. No
  # session bus: without an address libdbus forks the program to launch one
  # (dbus-launch), and a sanitized program's fork can hang before its exec.
  local desktop=(ip netns exec "$machine_ns" env -u QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS=disabled: USER=$desktop_user
    QTWEBENGINE_DISABLE_SANDBOX=1 "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    "$product/$("$bin/kyvcore" --version)/kyvconnect.exe")
  # A session of its own: its web engine's helpers go with it.
  setsid "${desktop[@]}" >/dev/null 2>&1 &
  desktop_pid=$!
  started() { desktop_lines "$desktop_pid" | grep -q 'starting app'; }
  wait_for started || fail "the desktop program's line \"starting app\"" "$(desktop_lines "$desktop_pid" | tail -n 1)"
  # A second start brings the window up, hidden in the tray until then; it
  # exits 1 once the running one acknowledged its "show" (a slow first
  # instance, e.g. a sanitized one, may not answer the first time).
  forwarded_show() {
    local code=0
    timeout "$limit" "${desktop[@]}" >/dev/null 2>&1 || code=$?
    [ "$code" = 1 ]
  }
  wait_for forwarded_show || fail "a second start to forward \"show\" (exit 1)" "no acknowledgement"
  shown_connected() { painted_after "received: show" && painted 2; }
  wait_for shown_connected || fail "the window painted Connected (GUI state 2)" "GUI state $(painted_state)"
  picture connected connected

  out=$(kyvsim core send 2 --until 0 --state 7 --wait "$limit" 2>&1) || fail "state 7 after the stop command" "$(echo "$out" | tail -n 1)"
  wait_for painted 0 || fail "the window painted Paused (GUI state 0)" "GUI state $(painted_state)"
  picture paused paused

  # The connect fetches the home policy through the agent first, and takes
  # well under a second here: the back end holds its answer until the
  # window's picture is taken, and the core goes on once it answers. The
  # agent stays itself meanwhile (its heartbeats answered), so the connect
  # goes over WireGuard through it as before. The agent gives the back end
  # 10 s and then answers from its cache, and the core connects: a window
  # that went on before its picture is photographed at the next start.
  local end=$((SECONDS + limit))
  until connecting_pictured; do
    [ $SECONDS -lt $end ] || fail "connecting.png while the window shows Connecting (GUI state 1)" "the window went on before each picture"
    out=$(kyvsim core send 2 --until 0 --state 7 --wait "$limit" 2>&1) || fail "state 7 after the stop command" "$(echo "$out" | tail -n 1)"
    wait_for painted 0 || fail "the window painted Paused (GUI state 0)" "GUI state $(painted_state)"
  done
  pictures+=("connecting.png ($card_seen)")
  wait_for core_connected || fail "the core Connected again (phase 2, state 2)" "$(core_status)"
  wait_for painted 2 || fail "the window painted Connected again" "GUI state $(painted_state)"

  out=$(kyvsim core send 2 minutes:=30 --until 0 --state 7 --wait "$limit" 2>&1) || fail "state 7 after the pause" "$(echo "$out" | tail -n 1)"
  wait_for painted 0 || fail "the window painted Paused (GUI state 0)" "GUI state $(painted_state)"
  picture paused-30-minutes paused

  # The tray icon's menu, opened with a right click.
  wait_for tray_has docked || fail "the desktop program's tray icon docked" "$(tail -n 1 "$tray_out")"
  menus=$(grep -c '^menu' "$tray_out" || true)
  xdotool mousemove $((tray_x + tray_size / 2)) $((tray_y + tray_size / 2)) click 3
  menu_shown() { [ "$(grep -c '^menu' "$tray_out" || true)" -gt "$menus" ]; }
  wait_for menu_shown || fail "the tray menu shown" "no menu mapped"
  read -r _ menu_x menu_y menu_width menu_height < <(grep '^menu' "$tray_out" | tail -n 1)
  # Mapped comes before painted: the picture counts once it shows the
  # entries' dark text on the menu's light ground.
  menu_painted() {
    shot tray-menu
    ink=$(region_share "$run_output/tray-menu.png" "$menu_width" "$menu_height" "$menu_x" "$menu_y" 'r + g + b < 300')
    [ "$ink" -gt 0 ]
  }
  wait_for menu_painted || fail "the tray menu's entries in tray-menu.png" "no dark text in ${menu_width}x${menu_height} at $menu_x,$menu_y"
  pictures+=("tray-menu.png (${menu_width}x${menu_height} menu, $ink% text)")
  xdotool key Escape

  out=$(kyvsim core send 1 2>&1) || fail "the start command acknowledged" "$(echo "$out" | tail -n 1)"
  wait_for core_connected || fail "the core Connected again after the pause" "$(core_status)"
  stop_desktop
  stop_xvfb
  rm -f "$tray_out" "$KYV_SIM_ROOT/host/run-xvfb.log"
  desktop_ran=1
  wait_for core_connected || fail "the core still Connected once the desktop program closed" "$(core_status)"
  local IFS=';'
  say "desktop program under Xvfb against the core, pictures in $run_output:${pictures[*]/#/ }; core Connected again, desktop program closed"
}
