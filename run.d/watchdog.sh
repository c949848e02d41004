# shellcheck shell=bash
# Sourced by ./run: the watchdog's part.

# Restarts the watchdog's service, whose process reads the clock rate
# (kyvsim os clock_rate) when it starts; returns once the new watchdog
# logged that it initialized (its lines carry its pid), so that it has read
# the rate.
restart_watchdog() {
  local old new
  old=$(service_pid "KYV Watchdog")
  stop_service "KYV Watchdog"
  [ -z "$old" ] || [ "$old" = 0 ] || wait_for ended "$old" || fail "the watchdog's process to end after its stop" "pid $old running"
  start_service "KYV Watchdog"
  watchdog_initialized() {
    new=$(service_pid "KYV Watchdog")
    [ -n "$new" ] && [ "$new" != 0 ] && [ "$new" != "$old" ] &&
      product_log watchdog.log | grep -q "[^0-9]$new:.*Done initializing watchdog\."
  }
  wait_for watchdog_initialized || fail "the restarted watchdog to initialize" "pid ${new:-none}, no \"Done initializing watchdog.\" of it in its log"
}

# Step 8: the watchdog. The core is frozen; the watchdog, on a fast clock,
# finds it silent, ends it and restarts its service. After the main job the
# core was connected, and the new one connects again by itself; only the
# watchdog runs on the fast clock, and it starts again on the normal one at
# the end, so the steps after find the product as before. Alone, the step
# starts the core on the fast clock, and the new core answers.
watchdog_step() {
  local rate=${KYV_RUN_CLOCK_RATE:-10} first second ended_by answer= wanted
  if runs main; then
    wait_for core_connected || fail "the core Connected before the freeze" "$(core_status)"
    kyvsim os clock_rate="$rate" >/dev/null
    restart_watchdog
    # The core the watchdog starts anew reads the normal rate.
    kyvsim os clock_rate=1 >/dev/null
    wanted="connected again by itself"
  else
    kyvsim install "$bin" >/dev/null
    # The services read the rate when they start.
    kyvsim os clock_rate="$rate" >/dev/null
    start_service "KYV Connect"
    wait_for is_state "KYV Connect" RUNNING || fail "KYV Connect RUNNING" "$(service_state "KYV Connect")"
    # The core makes and starts its watchdog's service.
    watchdog_up() { is_state "KYV Watchdog" RUNNING || { ! is_state "KYV Watchdog" STOPPED || as_system kyvsim svc start "KYV Watchdog"; false; }; }
    wait_for watchdog_up || fail "KYV Watchdog RUNNING" "$(service_state "KYV Watchdog")"
    wanted="answers"
  fi
  wait_for core_answers || fail "the core to answer its status" "no answer"
  first=$(service_pid "KYV Connect")
  freeze_process "$first" || fail "the core frozen without a lock on the host state" "pid $first always held one"
  wait_for ended "$first" || fail "the watchdog to end the frozen core (pid $first)" "it still runs"
  frozen=
  new_core() {
    second=$(service_pid "KYV Connect")
    [ -n "$second" ] && [ "$second" != 0 ] && [ "$second" != "$first" ] && is_state "KYV Connect" RUNNING || return 1
    # The answer the wait saw is the one the line reports: a second request
    # may find the core busy.
    answer=$(core_status)
    if runs main; then [[ $answer == "status: phase 2 "*" state 2 ("* ]]; else [ -n "$answer" ]; fi
  }
  wait_for new_core || fail "a new core that $wanted" "KYV Connect $(service_state "KYV Connect"), pid ${second:-none}, ${answer:-no status}"
  if product_log watchdog.log | grep -q "Core did not stop within .* ending its process $first"; then
    ended_by="the watchdog ended it after its stop limit"
  else
    ended_by="it ended"
  fi
  silent=$(product_log watchdog.log | grep -c "Last notification from core was more than 45 seconds ago three times" || true)
  if runs main; then
    restart_watchdog
    say "watchdog (its clock x$rate): core pid $first frozen while connected; the watchdog found it silent ($silent restart$([ "$silent" = 1 ] || echo s) for silence), $ended_by, and restarted its service: pid $second $wanted, \"${answer#status: }\"; watchdog started again on the clock x1"
    return
  fi
  kyvsim os clock_rate=1 >/dev/null
  watchdog_pid=$(service_pid "KYV Watchdog")
  stop_services
  for pid in "$second" "$watchdog_pid"; do
    wait_for ended "$pid" || fail "the services' processes to end" "pid $pid running"
  done
  scan_logs
  say "watchdog (services' clock x$rate): core pid $first frozen; the watchdog found it silent ($silent restart$([ "$silent" = 1 ] || echo s) for silence), $ended_by, and restarted its service: pid $second $wanted \"${answer#status: }\"; clock back to x1, services stopped; $logs_read logs decrypted, none holds one of $(wc -l <"$secrets") secrets"
}
