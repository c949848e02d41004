# shellcheck shell=bash
# Sourced by ./run: the recovery part, steps 8a to 8e. After the main job
# the core is connected through the agent; each step ends one of the
# product's programs, or moves it out of its way, and times how long the
# product took to be Connected again by itself: (8a) the core killed while
# its own in-process WireGuard manager owns the tunnel, (8b) the core killed
# while the agent owns it, (8c) the agent killed, (8d) the agent's service
# stopped and started cleanly, (8e) a second OpenVPN connect of one core with
# openvpn's management port taken by another listener. The part ends
# connected through the agent again, so the steps after find the product as
# before.

# Milliseconds since $1 (date +%s%N) as "S.mmm s".
elapsed_since() {
  local ms=$((($(date +%s%N) - $1) / 1000000))
  echo "$((ms / 1000)).$(printf %03d $((ms % 1000))) s"
}

# The machine's wireguard-go processes for the tunnel adapter, "PID PARENT"
# a line (the stand-in starts each as a child of the process that created
# the adapter).
tunnel_daemons() {
  local pid
  for pid in $(ip netns pids "$machine_ns" 2>/dev/null); do
    [ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" = "wireguard-go -f KYVTramvex " ] || continue
    ended "$pid" || echo "$pid $(awk '$1 == "PPid:" {print $2}' "/proc/$pid/status" 2>/dev/null)"
  done
}
# The tunnel's daemon as the step's line tells it.
daemons_said() {
  local daemons
  daemons=$(tunnel_daemons)
  [ -n "$daemons" ] || { echo "no wireguard-go for KYVTramvex"; return; }
  echo "$daemons" | awk '{printf "%swireguard-go %s (child of %s)", (NR > 1 ? ", " : ""), $1, $2}'
}

# Whether the core says Connected with exactly one wireguard-go for
# KYVTramvex, a child of service $1's process, which is not $2 (the process
# that ended, or none).
connected_through() {
  local owner daemons
  owner=$(service_pid "$1")
  [ -n "$owner" ] && [ "$owner" != 0 ] && [ "$owner" != "$2" ] && core_connected || return 1
  daemons=$(tunnel_daemons)
  [ "$(grep -c . <<<"$daemons")" = 1 ] && [ "${daemons#* }" = "$owner" ]
}
# What the wait for connected_through saw, for a failed step.
connection_seen() {
  echo "$1 $(service_state "$1") pid $(service_pid "$1"), $(core_status | sed 's/^status: //'), $(daemons_said); WireGuard adapters: $(kyvsim wireguard list | tr '\n' ';')"
}

# Three pings through the tunnel to the gateway's 192.0.0.1; the replies
# in $replies.
ping_tunnel() {
  local pinged
  pinged=$(ip netns exec "$machine_ns" ping -c 3 -W 2 192.0.0.1 2>&1 || true)
  replies=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' <<<"$pinged")
  [ "${replies:-0}" -gt 0 ] || fail "replies from 192.0.0.1 through the tunnel" "$(tail -n 2 <<<"$pinged" | tr '\n' ' ')"
}

# The tunnel adapter's interface index, as the IP Helper lists it.
tunnel_interface() { kyvsim adapter list | grep KYVTramvex | head -n 1 | cut -d ' ' -f 1; }

# The tunnel adapter's LUID, as the WireGuard library lists it.
tunnel_luid() { kyvsim wireguard list | sed -n 's/.* luid=\([0-9]*\).*/\1/p' | head -n 1; }

# Fails the step unless the tunnel is there once, as itself: one KYVTramvex
# interface, one WireGuard device entry and adapter (no orphan), no route
# or filter on the interface $1 (LUID $2) of the tunnel before (gone now),
# and in the machine's namespace no link but the LAN's and one for the
# tunnel.
nothing_stale() {
  local old=$1 old_luid=$2 adapters devices orphans routes filters links
  adapters=$(kyvsim adapter list | grep -c KYVTramvex || true)
  [ "$adapters" = 1 ] || fail "one KYVTramvex adapter" "$adapters: $(kyvsim adapter list | grep KYVTramvex | tr '\n' ';')"
  devices=$(kyvsim device list | grep -ci 'SWD\\Wireguard' || true)
  [ "$devices" = 1 ] || fail "one WireGuard device entry" "$devices: $(kyvsim device list | grep -i wireguard | tr '\n' ';')"
  orphans=$(kyvsim wireguard list | grep -c orphaned || true)
  [ "$orphans" = 0 ] && [ "$(kyvsim wireguard list | grep -c .)" = 1 ] || fail "one WireGuard adapter, no orphan" "$(kyvsim wireguard list | tr '\n' ';')"
  routes=$(kyvsim route list | grep -E " if=$old( |$)" || true)
  [ -z "$routes" ] || fail "no route on the dead tunnel's interface $old" "$(tr '\n' ';' <<<"$routes")"
  filters=$(kyvsim wfp list | grep -E "(INTERFACE_INDEX=$old|IP_LOCAL_INTERFACE=${old_luid:-none})([^0-9]|$)" || true)
  [ -z "$filters" ] || fail "no filter on the dead tunnel's interface $old" "$(tr '\n' ';' <<<"$filters")"
  links=$(ip -n "$machine_ns" -o link | awk -F': ' '{print $2}' | sed 's/@.*//' | grep -v -e '^lo$' -e '^kyvlan0' || true)
  [ "$(grep -c . <<<"$links")" = 1 ] || fail "one tunnel link in $machine_ns" "$(tr '\n' ' ' <<<"$links")"
  stale_said="left: 1 KYVTramvex adapter (interface $(tunnel_interface)), 1 WireGuard device entry, no orphan, no route or filter on interface $old, 1 tunnel link ($links) in $machine_ns; $(kyvsim wfp list | wc -l) filters"
}

# The states the front ends were told (code 0) while $1 (a file of `core
# watch`'s output) was written, repeats folded: "2 → 1 → 2".
states_told() {
  sed -n 's/.*"code":0,.*"state":\([0-9]*\).*/\1/p' "$1" | uniq | tr '\n' ' ' | sed 's/ $//; s/ / → /g'
}

# The machine's openvpn processes (the core's, not the gateway's server).
client_openvpns() {
  local pid
  for pid in $(ip netns pids "$machine_ns" 2>/dev/null); do
    [[ $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) == */openvpn\ * ]] && ! ended "$pid" && echo "$pid"
  done
  return 0
}
# Pauses the core (command 2) and waits until it is paused (phase 3) with
# no tunnel left: no KYVTramvex adapter, no wireguard-go, no openvpn.
pause_core() {
  local out
  out=$(kyvsim core send 2 --until 0 --state 7 --wait "$limit" 2>&1) || fail "state 7 (paused) $1" "$(tail -n 1 <<<"$out")"
  paused_without_tunnel() {
    [[ $(core_status) == "status: phase 3 "* ]] && [ -z "$(tunnel_daemons)" ] && [ -z "$(client_openvpns)" ] &&
      ! kyvsim adapter list | grep -q KYVTramvex
  }
  wait_for paused_without_tunnel || fail "paused (phase 3) with no tunnel left $1" "$(core_status | sed 's/^status: //'), $(daemons_said), openvpn $(client_openvpns | tr '\n' ' ')"
}
# Starts the connect (command 1); its end is waited for by what it makes.
start_connect() {
  local out
  out=$(kyvsim core send 1 --wait "$limit" 2>&1) || fail "the start command (command 1) acknowledged $1" "$(tail -n 1 <<<"$out")"
}

# Step 8a or 8b: the core killed with kill -9 while the tunnel is its own
# ($1 "KYV Connect") or the agent's ($1 KYVAgentV2).
core_killed() {
  local owner=$1 core daemon started took
  core=$(service_pid "KYV Connect")
  wait_for connected_through "$owner" "" || fail "Connected with one wireguard-go, a child of $owner, before the kill" "$(connection_seen "$owner")"
  daemon=$(tunnel_daemons)
  daemon=${daemon%% *}
  started=$(date +%s%N)
  kill -9 "$core"
  wait_for ended "$core" || fail "the killed core (pid $core) to end" "it runs"
  if [ "$owner" = "KYV Connect" ]; then
    wait_for connected_through "KYV Connect" "$core" || fail "a new core Connected by itself with one wireguard-go of its own" "$(connection_seen "KYV Connect")"
  else
    wait_for connected_through KYVAgentV2 "" || fail "the core Connected again by itself with one wireguard-go of the agent" "$(connection_seen KYVAgentV2)"
    [ "$(service_pid "KYV Connect")" != "$core" ] || fail "a new core process" "pid $core"
  fi
  took=$(elapsed_since "$started")
  ping_tunnel
  killed_said="core pid $core killed (kill -9) with wireguard-go $daemon of the $([ "$owner" = "KYV Connect" ] && echo core || echo agent); the service manager started pid $(service_pid "KYV Connect"), Connected again by itself in $took: $(daemons_said), ping 192.0.0.1 through the tunnel: $replies of 3 replies"
}

# Step 8c or 8d: the agent ended ($1 kill, or stop for its service's clean
# stop and start) while the core is connected through it.
agent_ended() {
  local how=$1 agent old old_luid watched watcher started took states back
  wait_for connected_through KYVAgentV2 "" || fail "Connected through the agent before its end" "$(connection_seen KYVAgentV2)"
  agent=$(service_pid KYVAgentV2)
  old=$(tunnel_interface)
  old_luid=$(tunnel_luid)
  watched=$KYV_SIM_ROOT/host/run-watch.txt
  "$bin/kyvsim" core watch --wait "$limit" >"$watched" 2>&1 &
  watcher=$!
  # It listens once it was greeted: the first notification.
  wait_for test -s "$watched" || true
  started=$(date +%s%N)
  if [ "$how" = kill ]; then
    kill -9 "$agent"
    wait_for ended "$agent" || fail "the killed agent (pid $agent) to end" "it runs"
  else
    stop_service KYVAgentV2
    wait_for ended "$agent" || fail "the agent's process to end after its stop" "pid $agent running"
    stopped_took=$(elapsed_since "$started")
    started=$(date +%s%N)
    start_service KYVAgentV2
  fi
  back=1
  wait_for connected_through KYVAgentV2 "$agent" || back=
  took=$(elapsed_since "$started")
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  states=$(states_told "$watched")
  rm -f "$watched"
  [ -n "$back" ] || fail "Connected again by itself through a new agent" "$(connection_seen KYVAgentV2); front ends told state ${states:-nothing} since the agent's end"
  ping_tunnel
  nothing_stale "$old" "$old_luid"
  if [ "$how" = kill ]; then
    ended_said="the service manager started pid $(service_pid KYVAgentV2)"
  else
    ended_said="its process now pid $(service_pid KYVAgentV2)"
  fi
  ended_said+="; Connected again by itself in $took (front ends told state ${states:-nothing}): $(daemons_said), ping 192.0.0.1: $replies of 3 replies; $stale_said"
}

# The core's log lines holding $1 so far.
core_lines() { product_log core.log | grep -cF -- "$1" || true; }
# Whether something listens on 127.0.0.1:$1 in the machine's namespace.
listening() { ip netns exec "$machine_ns" ss -Hltn "sport = :$1" | grep -q '127\.0\.0\.1:'; }
# The openvpn launches so far on management port $1.
launches_on() { core_lines "--management 127.0.0.1 $1"; }

# Step 8e: two OpenVPN connects in one core, the second with openvpn's
# management port 6733 held by another listener. The agent refuses to
# create WireGuard adapters meanwhile (kyvsim wireguard fault create), so
# each connect falls back to OpenVPN; the gateway's openvpn server serves.
openvpn_twice() {
  local out core server_said password first second holder started took moved launched routes_before routes_after routes openvpn_routes fetches fetched_at connected_before
  server_said=$(kyvsim gateway openvpn start 2>&1) || fail "the gateway's openvpn server to start" "$server_said"
  password=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["password"])' "$KYV_SIM_ROOT/host/gateway/openvpn/openvpn.json" 2>/dev/null || true)
  add_secret "OpenVPN password" "$password"
  kyvsim wireguard fault create 5
  core=$(service_pid "KYV Connect")
  pause_core "before the first OpenVPN connect"
  first=$(openvpn_address_after_start) || fail "the first connect's tunnel address (code 3) from openvpn's pool 198.19.37.0/24" "$first"
  wait_for core_connected || fail "state 2 (Connected) over OpenVPN" "$(core_status)"
  fetches=$(ovpn_fetches)
  fetched_at=$SECONDS
  [ "$(launches_on 6733)" -gt 0 ] || fail "the first openvpn launched with its management interface on 127.0.0.1:6733" "$(product_log core.log | grep -o -- '--management [0-9.]* [0-9]*' | sort | uniq -c | tr '\n' ';')"
  pause_core "after the first OpenVPN connect"
  ip netns exec "$machine_ns" python3 -c '
import signal, socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 6733))
s.listen(8)
signal.pause()' &
  holder=$!
  wait_for listening 6733 || fail "another listener on 127.0.0.1:6733" "none"
  moved=$(core_lines "Management port is now 6734")
  launched=$(launches_on 6734)
  routes_before=$(core_lines "Adding route change line")
  connected_before=$(core_lines "connectToVPN: **** ovpn connected")
  # The core fetches the OpenVPN document again once its last fetch is 30 s old.
  wait_for refetchable || fail "the core's last OpenVPN document fetch 30 s old" "a fetch every $limit s"
  started=$(date +%s%N)
  second=$(openvpn_address_after_start) || fail "the second connect's tunnel address (code 3) from openvpn's pool with 6733 held" "$second; $(core_lines "Management port is now 6734") moves to 6734 in core.log"
  wait_for core_connected || fail "state 2 (Connected) over OpenVPN with 6733 held" "$(core_status)"
  took=$(elapsed_since "$started")
  [ "$(service_pid "KYV Connect")" = "$core" ] || fail "one core for both connects (pid $core)" "pid $(service_pid "KYV Connect")"
  [ "$(core_lines "Management port is now 6734")" -gt "$moved" ] || fail "\"Management port is now 6734\" in core.log" "none"
  [ "$(launches_on 6734)" -gt "$launched" ] || fail "openvpn launched again with its management interface on 127.0.0.1:6734" "$(product_log core.log | grep -o -- '--management [0-9.]* [0-9]*' | sort | uniq -c | tr '\n' ';')"
  second_connected() { [ "$(core_lines "connectToVPN: **** ovpn connected")" -gt "$connected_before" ]; }
  wait_for second_connected || fail "\"ovpn connected\" in core.log for the second connect" "none"
  routes_after=$(core_lines "Adding route change line")
  routes=$((routes_after - routes_before))
  # The core records the route.exe lines of openvpn's log to undo them after
  # a kill; openvpn on Linux adds its routes over netlink and writes none, so
  # the line says what each side saw instead of requiring them.
  openvpn_routes=$(grep -c 'net_route_v4_add' "$(kyvsim path 'C:\Program Files\KYV Connect\log\velto-openvpn.log')" 2>/dev/null || true)
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  # Back to WireGuard through the agent for the steps after.
  pause_core "after the second OpenVPN connect"
  kyvsim wireguard clear
  kyvsim wireguard backed 1
  out=$(kyvsim gateway openvpn stop 2>&1) || fail "the gateway's openvpn server to stop" "$out"
  start_connect "over WireGuard again after the OpenVPN connects"
  wait_for connected_through KYVAgentV2 "" || fail "Connected through the agent again" "$(connection_seen KYVAgentV2)"
  openvpn_said="two OpenVPN connects in core pid $core (agent's WireGuard adapters refused): the first with $first, management on 127.0.0.1:6733; the second with 6733 held by another listener: the core moved to 6734 and was Connected in $took with $second, $routes route line$([ "$routes" = 1 ] || echo s) recorded (openvpn added ${openvpn_routes:-0} route$([ "${openvpn_routes:-0}" = 1 ] || echo s) itself, which it logs without route.exe here); back on WireGuard through the agent"
}

recovery_step() {
  local killed_said ended_said stale_said stopped_took openvpn_said replies
  runs main || fail "the main job's connection to recover (KYV_RUN_STEPS with main)" "KYV_RUN_STEPS=\"${KYV_RUN_STEPS:-}\""
  wait_for core_connected || fail "the core Connected as the part begins" "$(core_status)"

  step=8a
  kyvsim reg set "$product_key" localForceLegacyWireguard 1
  pause_core "before the connect in process"
  start_connect "in process (\"localForceLegacyWireguard\" 1)"
  core_killed "KYV Connect"
  product_log core.log | grep -q 'connectToVPN: force wireguard sentrel' || fail "the core's own WireGuard manager (\"force wireguard sentrel\" in core.log)" "none"
  say "recovery, the core killed in process: $killed_said"

  step=8b
  kyvsim reg set "$product_key" localForceLegacyWireguard 0
  pause_core "before the connect through the agent"
  start_connect "through the agent"
  core_killed KYVAgentV2
  say "recovery, the core killed through the agent: $killed_said"

  step=8c
  agent_ended kill
  say "recovery, the agent killed (kill -9) while connected: $ended_said"

  step=8d
  agent_ended stop
  say "recovery, the agent's service stopped (its process ended in $stopped_took) and started: $ended_said"

  step=8e
  openvpn_twice
  say "recovery, OpenVPN's management port taken: $openvpn_said"
}
