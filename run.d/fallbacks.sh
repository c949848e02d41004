# Step 10 of ./run (sourced by it): the fallbacks. The core starts
# connected over WireGuard through the agent; the network protection rules
# of that connection are shown with what they do to a packet on the LAN.
# Then the tenant enforces LAN ZeroTrust, and the core connects again over
# its own WireGuard with packet capture on: the user pauses LAN ZeroTrust
# and resumes it (command 16), and the captures of that connect are read
# with tcpdump. Then the gateway's WireGuard peer stops and a real openvpn
# server starts in the gateway's namespace: the next connect falls back to
# OpenVPN (the management interface reports CONNECTED and the tunnel
# address, a ping crosses the tunnel). Once that server refuses the
# password as well, the next connect falls back to IPsec over the
# simulated remote-access service. The step leaves the core connected over
# IPsec; the disconnect after it ends that, and the gateway's stop ends the
# openvpn server.

# The verdict of the filtering engine on a packet from the machine's LAN
# (not on the tunnel's interface), as "permit" or "block" and the filter
# that decided it.
lan_verdict() {
  kyvsim wfp classify --direction out --remote "$@" 2>&1 | cut -f 1,7 | tr '\t' ' '
}

# The back end's OpenVPN document requests so far.
ovpn_fetches() { kyvsim backend requests | awk -F'\t' '$1 == "POST" && $2 == "/v3/agent/ovpnfile"' | wc -l; }
# Whether the core fetches its OpenVPN document again at its next connect:
# it does once its last fetch is 30 s old (the connect that used the
# document deleted it, and without one the core would not go on to IPsec).
# A fetch seen meanwhile starts the count again.
refetchable() {
  local now
  now=$(ovpn_fetches)
  if [ "$now" != "$fetches" ]; then
    fetches=$now
    fetched_at=$SECONDS
  fi
  [ $((SECONDS - fetched_at)) -gt 31 ]
}

# Starts the core and reads its notifications as they come until a tunnel
# address (code 3) of openvpn's pool, which it prints. The WireGuard
# attempt before OpenVPN's sends code 3 as well, with its endpoint
# 198.18.99.2: its statistics report it once the agent took the tunnel's
# configuration, while the attempt waits for the gateway's peer that is
# gone (under load a report falls due before it gives up). False, saying
# which addresses and which last state came, when none came within the
# limit. kyvsim prints each notification until the core's quit (code 7),
# which is not asked for here, or the limit; it goes once the address came.
openvpn_address_after_start() {
  local stream reader line address addresses= state=
  exec {stream}< <(exec "$bin/kyvsim" core send 1 --until 7 --wait "$limit" 2>&1)
  reader=$!
  while IFS= read -r -u "$stream" line; do
    address=$(sed -n 's/.*"code":3,.*"ip":"\([0-9.]*\)".*/\1/p' <<<"$line")
    if [[ $address == 198.19.37.* ]]; then
      kill "$reader" 2>/dev/null || true
      exec {stream}<&-
      echo "$address"
      return 0
    fi
    [ -z "$address" ] || addresses+="${addresses:+, }$address"
    [[ $line != *'"code":0,'* ]] || state=$line
  done
  exec {stream}<&-
  echo "addresses: ${addresses:-none}; last state: ${state:-none}"
  return 1
}

# The tenant's LAN ZeroTrust from now on: enforced, the user may pause it,
# and 10.9.0.0/16 is blocked on the LAN. The subscription switches it on.
enforce_lzt() {
  local routes=$KYV_SIM_ROOT/host/lzt-routes.json out
  cat >"$routes" <<'EOF'
{"routes": [
  {"method": "GET", "path": "/v1/agent/subscription", "body": {"sase": true, "lzt": true}},
  {"method": "POST", "path": "/v2/agent/lzt",
   "body": {"enabled": true, "canDisable": true,
            "adapterFilters": [{"adapterCIDR": "0.0.0.0/0", "blockedCIDRs": ["10.9.0.0/16"]}], "tunnelFilters": [],
            "outboundPortFilters": {}, "inboundPortFilters": {}}}]}
EOF
  out=$(kyvsim backend routes "$routes" 2>&1) || fail "the back end to take the LAN ZeroTrust routes" "$out"
}
lzt_filters() { kyvsim wfp list --name "KYV LAN ZeroTrust" | wc -l; }
lzt_verdict() { lan_verdict 10.9.3.4 | sed 's/ *$//'; }
# The host route LAN ZeroTrust keeps to the LAN's default gateway.
gateway_route() {
  kyvsim route list | awk '$1 == "0.0.0.0" && $2 == "0.0.0.0" && !gateway { gateway = $3 }
    { line[NR] = $0; to[NR] = $1; mask[NR] = $2 }
    END { for (i = 1; i <= NR; i++) if (to[i] == gateway && mask[i] == "255.255.255.255") print line[i] }'
}
lzt_enforced() { [ "$(lzt_filters)" -gt 0 ] && [[ $(lzt_verdict) == "block "* ]] && [ -n "$(gateway_route)" ]; }
lzt_lifted() { [ "$(lzt_filters)" = 0 ] && [ "$(lzt_verdict)" = permit ] && [ -z "$(gateway_route)" ]; }
# The core asks for its subscription as it connects once its last request
# is a minute old; the seconds until then (0 when it is). The log's
# rotated files come after it, so the latest request is found by its time.
subscription_due_in() {
  local at age
  at=$(product_log core.log | sed -n 's/^\([0-9T:-]*\)+0000 .*getSubscription: >>>> Fetching API subscription.*/\1/p' | sort | tail -n 1)
  [ -n "$at" ] || { echo 0; return; }
  age=$(($(date -u +%s) - $(date -u -d "${at}Z" +%s)))
  echo $((age > 61 ? 0 : 62 - age))
}
# The newest capture file of a prefix in the core's log folder.
newest_capture() {
  find "$(kyvsim path 'C:\ProgramData\KYV Connect\log')" -maxdepth 1 -name "$1.*.pcap" | sort | tail -n 1
}
# Packets of a capture file as tcpdump reads them, matching $2.
captured() { tcpdump -nn -r "$1" 2>/dev/null | grep -c -- "$2" || true; }

fallbacks_step() {
  local out filters dns_verdict smb_verdict openvpn_said agent_pid due lzt_on lzt_on_verdict lzt_on_route lzt_paused_verdict lzt_back lzt_back_verdict primary_file tunnel_file primary_out primary_in tunnel_out tunnel_in gateway password tunnel_ip replies pinged ovpn_filters ipsec_filters ipsec_address fetches fetched_at refusals openvpn_end ipsec_said silent_before
  [[ $(core_status) == "status: phase 2 "* ]] || fail "the core connected over WireGuard as the step begins (phase 2)" "$(core_status)"
  # --- the protection rules while connected over WireGuard ---
  filters=$(kyvsim wfp list | wc -l)
  [ "$filters" -gt 0 ] || fail "the tunnel's filters while connected" "no filter"
  dns_verdict=$(lan_verdict 198.18.99.2 --remote-port 53 --protocol udp)
  [[ $dns_verdict == "block "* ]] || fail "a DNS query to the LAN's server blocked while connected" "$dns_verdict"
  smb_verdict=$(lan_verdict 198.18.99.2 --remote-port 445 --protocol tcp)

  # --- LAN ZeroTrust, paused and resumed; a capture of the connect ---
  enforce_lzt
  # The agent hands out its cached subscription until it starts again.
  add_secret "bridge secret before the agent's restart" "$(setting sharedSecret)"
  agent_pid=$(service_pid KYVAgentV2)
  stop_service KYVAgentV2
  wait_for ended "$agent_pid" || fail "the agent's process to end after its stop" "pid $agent_pid running"
  start_service KYVAgentV2
  wait_for is_state KYVAgentV2 RUNNING || fail "KYVAgentV2 RUNNING again" "$(service_state KYVAgentV2)"
  out=$(kyvsim core send 2 --until 0 --state 7 --wait "$limit" 2>&1) || fail "state 7 (paused) before the LAN ZeroTrust connect" "$(echo "$out" | tail -n 1)"
  # Captures are made by the core's own WireGuard, not the agent's.
  kyvsim reg set "$product_key" enablePacketCap 1
  kyvsim reg set "$product_key" localForceLegacyWireguard 1
  due=$(subscription_due_in)
  [ "$due" -le "$limit" ] || fail "the core's last subscription request at most $limit s from a minute old" "$due s to go"
  sleep "$due"
  out=$(kyvsim core send 1 --until 0 --state 2 --wait "$limit" 2>&1) ||
    fail "state 2 (Connected) over the core's own WireGuard" "$(echo "$out" | grep '"code":0,' | tail -n 1)"
  wait_for lzt_enforced || fail "LAN ZeroTrust enforced: filters \"KYV LAN ZeroTrust\", 10.9.3.4 blocked, a host route to the gateway" \
    "$(lzt_filters) filters, 10.9.3.4: $(lzt_verdict), route \"$(gateway_route)\""
  lzt_on=$(lzt_filters)
  lzt_on_verdict=$(lzt_verdict)
  lzt_on_route=$(gateway_route | cut -d ' ' -f 1-4)
  out=$(kyvsim core send 16 pause:=1 minutes:=15 2>&1) || fail "the core to take the LAN ZeroTrust pause (command 16)" "$out"
  wait_for lzt_lifted || fail "no LAN ZeroTrust filter, 10.9.3.4 permitted and no host route to the gateway while paused" \
    "$(lzt_filters) filters, 10.9.3.4: $(lzt_verdict), route \"$(gateway_route)\""
  lzt_paused_verdict=$(lzt_verdict)
  out=$(kyvsim core send 16 pause:=1 minutes:=0 2>&1) || fail "the core to take the LAN ZeroTrust resume (command 16)" "$out"
  wait_for lzt_enforced || fail "LAN ZeroTrust enforced again after the resume" \
    "$(lzt_filters) filters, 10.9.3.4: $(lzt_verdict), route \"$(gateway_route)\""
  lzt_back=$(lzt_filters)
  lzt_back_verdict=$(lzt_verdict)
  # The primary adapter's capture keeps ICMP: a ping to the LAN's gateway
  # goes out and comes back on it. The tunnel's holds the connect's own
  # checks through the tunnel.
  gateway=$(kyvsim route list | awk '$1 == "0.0.0.0" && $2 == "0.0.0.0" { print $3; exit }')
  ip netns exec "$machine_ns" ping -c 3 -W 2 "$gateway" >/dev/null 2>&1 || true
  both_ways() {
    primary_file=$(newest_capture primaryadapter)
    tunnel_file=$(newest_capture kyvadapter)
    [ -n "$primary_file" ] && [ -n "$tunnel_file" ] || return 1
    primary_out=$(captured "$primary_file" " > $gateway: ICMP echo request")
    primary_in=$(captured "$primary_file" "IP $gateway > .*: ICMP echo reply")
    tunnel_out=$(captured "$tunnel_file" "ICMP echo request")
    tunnel_in=$(captured "$tunnel_file" "ICMP echo reply")
    [ "$primary_out" -gt 0 ] && [ "$primary_in" -gt 0 ] && [ "$tunnel_out" -gt 0 ] && [ "$tunnel_in" -gt 0 ]
  }
  wait_for both_ways || fail "captures of the connect with echo requests and replies (tcpdump -r)" \
    "primary ${primary_file:-none}: ${primary_out:-0} out, ${primary_in:-0} in; tunnel ${tunnel_file:-none}: ${tunnel_out:-0} out, ${tunnel_in:-0} in"
  kyvsim reg del "$product_key" enablePacketCap
  kyvsim reg del "$product_key" localForceLegacyWireguard

  # --- OpenVPN: the WireGuard peer stops, a real openvpn server serves ---
  openvpn_said=$(kyvsim gateway openvpn start 2>&1) || fail "the gateway's openvpn server to start" "$openvpn_said"
  password=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["password"])' "$KYV_SIM_ROOT/host/gateway/openvpn/openvpn.json" 2>/dev/null || true)
  add_secret "OpenVPN password" "$password"
  # The gateway's key is read from its wireguard-go, which goes now.
  add_world_secrets
  out=$(kyvsim gateway wireguard stop 2>&1) || fail "the gateway's WireGuard peer to stop" "$out"
  out=$(kyvsim core send 2 --until 0 --state 7 --wait "$limit" 2>&1) || fail "state 7 (paused) before the fallback" "$(echo "$out" | tail -n 1)"
  fetches=$(ovpn_fetches)
  # OpenVPN's tunnel address (code 3) comes as openvpn reports it: with
  # ASSIGN_IP, or with CONNECTED after the connect thread has already sent
  # Connected. The connect is waited for by its address, then by the
  # status; a Connected seen before it could be any tunnel's.
  tunnel_ip=$(openvpn_address_after_start) ||
    fail "the tunnel address (code 3) from openvpn's pool 198.19.37.0/24 over OpenVPN" "$tunnel_ip"
  wait_for core_connected || fail "state 2 (Connected) over OpenVPN" "$(core_status)"
  fetched_at=$SECONDS
  [ "$(ovpn_fetches)" -gt "$fetches" ] || fail "the OpenVPN document fetched for the fallback" "no POST /v3/agent/ovpnfile"
  product_log core.log | grep -q 'connectToVPN: Launching wireguard failed, trying ovpn config next' ||
    fail "the core's WireGuard attempt to fail first" "no \"Launching wireguard failed\" in core.log"
  # The connect thread logs its end after it sent Connected.
  management_connected() { product_log core.log | grep -q ",CONNECTED,SUCCESS,$tunnel_ip,"; }
  wait_for management_connected || fail "CONNECTED with $tunnel_ip on openvpn's management interface" "none in core.log"
  ovpn_connected() { product_log core.log | grep -q 'connectToVPN: \*\*\*\* ovpn connected'; }
  wait_for ovpn_connected || fail "\"ovpn connected\" in core.log" "none"
  pinged=$(ip netns exec "$machine_ns" ping -c 3 -W 2 198.19.37.1 2>&1 || true)
  replies=$(echo "$pinged" | sed -n 's/.* \([0-9]*\) received.*/\1/p')
  [ "${replies:-0}" -gt 0 ] || fail "replies from 198.19.37.1 through the OpenVPN tunnel" "$(echo "$pinged" | tail -n 2 | tr '\n' ' ')"
  ovpn_filters=$(kyvsim wfp list | wc -l)

  # --- IPsec: the openvpn server refuses the password too ---
  out=$(kyvsim core send 2 --until 0 --state 7 --wait "$limit" 2>&1) || fail "state 7 (paused) before the IPsec fallback" "$(echo "$out" | tail -n 1)"
  out=$(kyvsim gateway openvpn refuse 2>&1) || fail "the gateway's openvpn server to refuse the password" "$out"
  # The host's remote-access devices, and how its IKEv2 dial goes: the
  # device opens, authenticates and connects with the tunnel's address.
  kyvsim ras devices add vpn "WAN Miniport (SSTP)"
  kyvsim ras devices add vpn "WAN Miniport (IKEV2)"
  kyvsim ras script "3 0 50, 5 0 50, 14 0 50, 8192 0 50" 198.19.40.2
  fetches=$(ovpn_fetches)
  silent_managements() { product_log core.log | grep -c 'Connecting to openvpn management socket failed, stopping openvpn to try again' || true; }
  silent_before=$(silent_managements)
  wait_for refetchable || fail "the core's last OpenVPN document fetch 30 s old" "a fetch every $limit s"
  out=$(kyvsim core send 1 --until 0 --state 2 --wait "$limit" 2>&1) ||
    fail "state 2 (Connected) over IPsec" "$(echo "$out" | grep '"code":0,' | tail -n 1)"
  # An IPsec dial sends no Connected of its own: the state 2 above is a
  # re-send, the status's ("ipsec":"1") or the connection's idle one
  # (without). The status says which tunnel it is.
  ipsec_status() {
    ipsec_said=$(kyvsim core send 0 --until 0 --state 2 --wait 5 2>&1 | grep '"code":0,' | tail -n 1)
    [[ $ipsec_said == *'"ipsec":"1"'*'"state":2'* ]]
  }
  ipsec_said=
  wait_for ipsec_status || fail "Connected over IPsec (\"ipsec\":\"1\") in the status" "$ipsec_said"
  kyvsim ras connections | grep -q $'\tKYV Connection\t' || fail "the remote-access connection \"KYV Connection\"" "$(kyvsim ras connections | tr '\n' ' ')"
  product_log core.log | grep -q 'connectToVPN: \*\*\*\* Trying to connect to primary server via IPSec: 198.18.99.2' ||
    fail "the core's IPsec attempt after OpenVPN" "none in core.log"
  # The refusal ends openvpn at once, often before the core reaches its
  # management interface; and the core gives up on an interface that does
  # not answer within a few tenths of a second, so an openvpn slow to start
  # is stopped before it asked the server. Either ends the OpenVPN attempt.
  refusals=$(grep -c "SENT CONTROL .*'AUTH_FAILED'" "$KYV_SIM_ROOT/host/gateway/openvpn/server.log" 2>/dev/null || true)
  if [ "${refusals:-0}" -gt 0 ]; then
    openvpn_end="once the openvpn server refused the password too (AUTH_FAILED $refusals time$([ "$refusals" = 1 ] || echo s))"
  elif [ "$(silent_managements)" -gt "$silent_before" ]; then
    openvpn_end="with the openvpn server refusing the password (the core stopped its openvpn before it asked: its management interface did not answer)"
  else
    fail "the openvpn server to refuse the core's password (AUTH_FAILED in its log) or the core to stop a silent openvpn" "neither"
  fi
  ipsec_interface() {
    ipsec_address=$(kyvsim adapter list | grep -A 1 '"KYV Connection"' | sed -n 's/^ *address \([0-9.]*\).*/\1/p' | head -n 1)
    [ "$ipsec_address" = 198.19.40.2 ]
  }
  wait_for ipsec_interface || fail "the IPsec interface with 198.19.40.2" "\"$ipsec_address\""
  ipsec_filters=$(kyvsim wfp list | wc -l)
  say "fallbacks: over WireGuard $filters filters; a packet to the LAN's 198.18.99.2 off the tunnel, UDP 53: $dns_verdict, TCP 445: $smb_verdict; LAN ZeroTrust enforced (10.9.0.0/16 blocked), connected again over the core's own WireGuard with packet capture: $lzt_on filters \"KYV LAN ZeroTrust\", 10.9.3.4: $lzt_on_verdict, host route $lzt_on_route; paused for 15 minutes (command 16): no filter, 10.9.3.4: $lzt_paused_verdict, no host route to the gateway; resumed: $lzt_back filters, 10.9.3.4: $lzt_back_verdict, the host route again; tcpdump -r $(basename "$primary_file"): ping $gateway $primary_out echo requests out, $primary_in replies in; $(basename "$tunnel_file"): the core's checks through the tunnel $tunnel_out echo requests out, $tunnel_in replies in; gateway's WireGuard peer stopped, ${openvpn_said}: the core fell back to OpenVPN, its management interface reports CONNECTED with $tunnel_ip, ping 198.19.37.1 through the tunnel: $replies of 3 replies; $ovpn_filters filters over OpenVPN; $openvpn_end, the core fell back to IPsec: remote-access connection \"KYV Connection\" with $ipsec_address, $ipsec_filters filters over IPsec"
}
