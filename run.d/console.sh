# shellcheck shell=bash
# Sourced by ./run: the console's part.

# Step 13: the console enrols a second fresh root with a deploy key against
# that root's own back end and zips its logs; then that root's services and
# back end go and its logs are searched for the run's secrets. Runs in a
# subshell on that root; a failure there fails the run.
console_step() (
  export KYV_SIM_ROOT=$console_root
  rm -rf "$console_root"
  mkdir -p "$console_root"
  kyvsim init >/dev/null
  kyvsim install "$bin" >/dev/null
  out=$(kyvsim backend start 2>&1) || fail "the console root's back end to start" "$out"
  start_service "KYV Connect"
  wait_for is_state "KYV Connect" RUNNING || fail "the console root's core RUNNING" "$(service_state "KYV Connect")"
  wait_for has_port || fail "the console root's core to publish its command port" "no port after ${limit} s"
  console=$(kyvsim path 'C:\Program Files\KYV Connect\consolevelto.exe')
  # An administrator's session with a profile of its own: the core puts the
  # archive only into a user's folders.
  profile_key='HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList\S-1-5-21-1001'
  kyvsim reg set "$profile_key" >/dev/null
  kyvsim reg set "$profile_key" ProfileImagePath 'C:\Users\demo' >/dev/null
  mkdir -p "$(kyvsim path 'C:\Users\demo\Desktop')" "$(kyvsim path 'C:\Users\demo\AppData\Local\Temp')"
  as_demo() { USERPROFILE='C:\Users\demo' TEMP='C:\Users\demo\AppData\Local\Temp' timeout "$limit" "$@"; }
  key=$(openssl rand -hex 16)
  add_secret "console deploy key" "$key"
  enrol_code=0
  enrol_out=$(as_demo "$console" /deployKey "$key" 2>&1) || enrol_code=$?
  [ "$enrol_code" = 0 ] || fail "consolevelto /deployKey to exit 0" "exit $enrol_code: $(echo "$enrol_out" | tail -n 1)"
  ! grep -qF -- "$key" <<<"$enrol_out" || fail "the console's output without the deploy key" "the key printed"
  wait_for has_udid || fail "a UDID in the console root's registry" "none after /deployKey exited 0"
  deploys=$(kyvsim backend requests | awk -F'\t' '$1 == "POST" && $2 == "/v1/agent/deploy"' | wc -l)
  [ "$deploys" -gt 0 ] || fail "POST /v1/agent/deploy in the console root's back end" "$(kyvsim backend requests | cut -f 1,2 | tr '\n' ' ')"
  ! grep -rqF -- "$key" "$KYV_SIM_ROOT/host/backend" || fail "the back end's request log without the deploy key" "the key in it"
  zip_code=0
  zip_out=$(as_demo "$console" /zipLogs 2>&1) || zip_code=$?
  [ "$zip_code" = 0 ] || fail "consolevelto /zipLogs to exit 0" "exit $zip_code: $(echo "$zip_out" | tail -n 1)"
  # The core zips after it acknowledged the command: the archive is whole
  # once unzip accepts it.
  archive_found() {
    archive=$(kyvsim path 'C:\Users\demo\Desktop\kyvlogs.zip')
    [ -f "$archive" ] || archive=
    [ -n "$archive" ] && unzip -tq "$archive"
  }
  wait_for archive_found || fail "a kyvlogs.zip that unzip -t accepts" "${archive:-no archive}"
  archive_found >/dev/null
  entries=$(unzip -Z1 "$archive" | wc -l)
  pids=("$(service_pid "KYV Connect")")
  stop_services
  for pid in "${pids[@]}"; do
    wait_for ended "$pid" || fail "the console root's core to end" "pid $pid running"
  done
  add_world_secrets
  out=$(kyvsim backend stop 2>&1) || fail "the console root's back end to stop" "$out"
  scan_logs
  say "console on a second fresh root: /deployKey exited $enrol_code (UDID $(setting UDID)), its back end saw POST /v1/agent/deploy $deploys time$([ "$deploys" = 1 ] || echo s) and logged no key; /zipLogs exited $zip_code, kyvlogs.zip on the desktop of C:\\Users\\demo with $entries entries, unzip -t accepts it; services and back end stopped, $logs_read logs decrypted, none holds one of $(wc -l <"$secrets") secrets"
)
