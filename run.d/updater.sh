# shellcheck shell=bash disable=SC2154
# The updater step of ./run, sourced by it: it uses ./run's helpers
# (kyvsim, setting, service_pid, product_log, fail, say, ...).

# A service's program as the service manager holds it, without its quotes.
service_path() {
  kyvsim svc query "$1" 2>/dev/null | tr -d '\r' | sed -n 's/^ *BINARY_PATH_NAME *: *//p' | head -n 1 | sed 's/^"\(.*\)" *$/\1/'
}
# Every product service's program, one line.
service_paths() {
  local service
  for service in "${product_services[@]}"; do printf '%s=%s; ' "$service" "$(service_path "$service")"; done
}
# The folder a program path names: c:\...\5.6.19\kyvcore.exe gives 5.6.19.
folder_of() { awk -F'\\' '{ print $(NF - 1) }' <<<"$1"; }
# The image path the simulated host records for process $1.
image_of() { kyvsim ps 2>/dev/null | awk -F'\t' -v pid="$1" '$1 == pid { print $2 }'; }

# The back end offers release $next_version with MD5 $1: the version
# document at the running version's route, the installer it names served as
# the file in $offer_folder is at each request.
offer_release() {
  local out
  cat >"$offer_folder/routes.json" <<EOF
{"routes": [
  {"method": "GET", "path": "/v2/agent/version/$installed_version/exe",
   "body": {"version": "$next_version", "file": "KYVConnect_v$next_version.exe", "updater_version": "$updater_folder",
            "md5": "$1", "signature": "s", "url": "https://\${apiHost}/KYVConnect_v$next_version.exe"}},
  {"method": "GET", "path": "/KYVConnect_v$next_version.exe", "file": "KYVConnect_v$next_version.exe"}]}
EOF
  out=$(kyvsim backend routes "$offer_folder/routes.json" 2>&1) || fail "the back end to take the offer's routes" "$out"
}

# The updater checks for a release first thing when it starts: it is
# started afresh, its new process id in updater_pid.
restart_updater() {
  local old
  old=$(service_pid "KYV Updater")
  stop_service "KYV Updater"
  wait_for is_state "KYV Updater" STOPPED || fail "KYV Updater STOPPED" "$(service_state "KYV Updater")"
  if [ -n "$old" ] && [ "$old" != 0 ]; then
    wait_for ended "$old" || fail "the updater's process to end" "pid $old running"
  fi
  start_service "KYV Updater"
  new_updater() {
    updater_pid=$(service_pid "KYV Updater")
    [ -n "$updater_pid" ] && [ "$updater_pid" != 0 ] && [ "$updater_pid" != "$old" ]
  }
  wait_for new_updater || fail "a new updater process" "pid ${updater_pid:-none}"
}
# The lines of the updater process $updater_pid in its log (the time cut off).
updater_lines() { product_log updater.log | grep -F " $updater_pid:" | cut -d ' ' -f 2- || true; }
check_done() { updater_lines | grep -qF "Version check done, waiting for "; }
# Its last lines that are errors or warnings, for a failed step's message.
updater_complaints() { updater_lines | grep -E 'UPDATER: (Error|Warn):' | tail -n 2 | sed 's/^[^ ]* UPDATER: //; s/(at src.*//' | tr '\n' ' '; }

# One check of an offer the updater must refuse, saying $1 in its log: it
# counts the failure, deletes the installer, and the product stays as it was.
refused_offer() {
  restart_updater
  wait_for check_done || fail "the updater's check to end (\"Version check done\")" "$(updater_lines | tail -n 1)"
  updater_lines | grep -qF -- "$1" || fail "the updater to refuse the offer with \"$1\"" "$(updater_complaints)"
  counter=$(updater_lines | sed -n 's/.*update failed counter is now \([0-9]*\).*/\1/p' | tail -n 1)
  [ -n "$counter" ] || fail "\"update failed counter is now \" after the refusal" "$(updater_complaints)"
  [ "$(setting Version)" = "$version_before" ] || fail "\"Version\" ${version_before:-unset} after the refusal" "$(setting Version)"
  [ "$(service_paths)" = "$paths_before" ] || fail "the services' paths unchanged after the refusal" "$(service_paths)"
  [ ! -e "$downloaded" ] || fail "the refused installer deleted" "$downloaded"
  [ ! -e "$next_folder" ] || fail "no $next_version folder after the refusal" "$next_folder"
}

# Step 9: the updater. The back end offers the next release, whose
# installer is the build's stand-in (it lays out the version's folder with
# the programs built as that version): with a wrong MD5, then signed by
# another publisher, both refused; then signed by the publisher the updater
# trusts, downloaded, checked and installed. The installer stops the
# services that run from the version folder, points them at the new one and
# starts them again, as the product's installer does: the new core connects
# again by itself, and the programs report the new version.
updater_step() {
  local installer=$bin/kyv_test_installer publisher md5 installing_pid old_core new_core image status_line
  local reported watchdog_pid watchdog_image agent_image updater_after=""
  [ -x "$installer" ] || fail "the stand-in installer $installer" "none (the build's target kyv_test_installer)"
  # The signer the updater requires is a setting of the build.
  publisher=$(sed -n 's/^KYV_INSTALLER_PUBLISHER:[A-Z]*=//p' "$bin/../CMakeCache.txt" 2>/dev/null)
  [ -n "$publisher" ] || fail "the build's KYV_INSTALLER_PUBLISHER in $bin/../CMakeCache.txt" "none"
  connected || fail "the core connected before the update" "$(core_status)"
  for service in "${product_services[@]}"; do
    is_state "$service" RUNNING || fail "$service RUNNING before the update" "$(service_state "$service")"
  done
  # The installation's version folder holds the agent and the watchdog (the
  # core's service may still name the product folder's own copy).
  installed_version=$(folder_of "$(service_path KYVAgentV2)")
  updater_folder=$(folder_of "$(service_path "KYV Updater")")
  [ "$(folder_of "$(service_path "KYV Watchdog")")" = "$installed_version" ] ||
    fail "KYV Watchdog in the agent's folder $installed_version" "$(service_path "KYV Watchdog")"
  [[ $installed_version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "an installed version folder" "$(service_path KYVAgentV2)"
  version_before=$(setting Version)
  [ -z "$version_before" ] || [ "$version_before" = "$installed_version" ] ||
    fail "\"Version\" $installed_version or unset" "$version_before"
  paths_before=$(service_paths)
  next_version=${installed_version%.*}.$((${installed_version##*.} + 1))
  next_folder=$(kyvsim path "C:\\Program Files\\KYV Connect\\$next_version")
  downloaded=$(kyvsim path "C:\\ProgramData\\KYV Connect\\KYVConnect_v$next_version.exe")
  offer_folder=$KYV_SIM_ROOT/host/run-updater
  rm -rf "$offer_folder"
  mkdir -p "$offer_folder"
  cp "$installer" "$offer_folder/KYVConnect_v$next_version.exe"
  md5=$(md5sum "$offer_folder/KYVConnect_v$next_version.exe" | cut -d ' ' -f 1)

  # A digest that is not the installer's.
  offer_release "$(printf '%s' "$md5" | tr '0-9a-f' '1-9a-f0')"
  refused_offer "MD5sums don't match"
  md5_counter=$counter
  # The right digest, signed by someone the updater does not trust.
  kyvsim trust sign "$offer_folder/KYVConnect_v$next_version.exe" --subject "Someone Else" >/dev/null
  offer_release "$md5"
  refused_offer "failed its signature check, trust result 0x00000000, signer 'Someone Else'"
  signer_counter=$counter

  # Signed by the trusted publisher: installed.
  kyvsim trust sign "$offer_folder/KYVConnect_v$next_version.exe" --subject "$publisher" >/dev/null
  old_core=$(service_pid "KYV Connect")
  restart_updater
  installing_pid=$updater_pid
  wait_for check_done || fail "the updater's check to end (\"Version check done\")" "$(updater_lines | tail -n 1)"
  updater_lines | grep -qF "Running installer with command: \"c:\\ProgramData\\KYV Connect\\KYVConnect_v$next_version.exe\" /backgroundUpgrade" ||
    fail "the updater to run the installer it downloaded" "$(updater_complaints)"
  updater_lines | grep -qF "installer process returned: 0" ||
    fail "the installer to exit 0" "$(updater_complaints)$(cat "$(kyvsim path 'C:\Windows\Temp\KYVConnect_installer.log')" 2>/dev/null)"
  [ "$(setting Version)" = "$next_version" ] || fail "\"Version\" $next_version after the installation" "$(setting Version)"
  for service in "KYV Connect" KYVAgentV2 "KYV Watchdog"; do
    [ "$(folder_of "$(service_path "$service")")" = "$next_version" ] ||
      fail "$service in $next_version\\ after the installation" "$(service_path "$service")"
  done
  [ "$(service_path "KYV Updater")" = "c:\\Program Files\\KYV Connect\\Updater\\$updater_folder\\kyvupdater.exe" ] ||
    fail "KYV Updater in Updater\\$updater_folder\\" "$(service_path "KYV Updater")"
  [ ! -e "$downloaded" ] || fail "the installer deleted after it ran" "$downloaded"
  for program in kyvcore kyv_agent kyvwatchdog kyvupdater kyvconnect; do
    [ -f "$next_folder/$program.exe" ] || fail "$program.exe in $next_version\\" "$(ls "$next_folder" | tr '\n' ' ')"
  done
  # The installer stopped the core and started it again from the new folder.
  wait_for ended "$old_core" || fail "the old core's process to end in the installation" "pid $old_core running"
  new_core_up() { new_core=$(service_pid "KYV Connect"); [ -n "$new_core" ] && [ "$new_core" != 0 ] && [ "$new_core" != "$old_core" ] && is_state "KYV Connect" RUNNING; }
  wait_for new_core_up || fail "a new core process" "KYV Connect $(service_state "KYV Connect"), pid ${new_core:-none}"
  image=$(image_of "$new_core")
  [ "$(folder_of "$image")" = "$next_version" ] || fail "the new core running from $next_version\\" "${image:-no image for pid $new_core}"
  # (grep reads all its input: with -q the first grep could end on a broken pipe.)
  told() { product_log core.log | grep -F " $new_core:" | grep -F "Got update ready notification from updater, sending to gui: 1" >/dev/null; }
  wait_for told || fail "the new core to tell its front ends the update is ready" "no such line of pid $new_core in core.log"
  # It connects again by itself, as the old one was connected when it stopped.
  connected_again() { status_line=$(core_status) && [[ $status_line == "status: phase 2 "*" state 2 ("* ]]; }
  wait_for connected_again || fail "the new core connected again (phase 2, state 2)" "$(core_status)"
  # Every notification carries the version; a status request's, up to its
  # acknowledgement, are the ones read (all of them, one version each).
  reported=$(kyvsim core send 0 --wait 60 2>/dev/null | sed -n 's/.*"version":"\([^"]*\)".*/\1/p' | sort -u | paste -sd ' ') || true
  [ "$reported" = "$next_version" ] || fail "the new core's notifications to name version $next_version" "${reported:-none}"
  # The new core ensures its watchdog in the folder of the version it was
  # built as, the one the installation put it in: it stays there.
  watchdog_ensured() {
    product_log core.log | grep -F " $new_core:" |
      grep -iE "updateService: Latest should be: .*\\\\${next_version//./\\.}\\\\kyvwatchdog\\.exe Current is: .*\\\\${next_version//./\\.}\\\\kyvwatchdog\\.exe" >/dev/null
  }
  wait_for watchdog_ensured || fail "the new core to find its watchdog in $next_version\\" "$(product_log core.log | grep -F " $new_core:" | grep -F 'kyvwatchdog.exe' | tail -n 1)"
  wait_for is_state "KYV Watchdog" RUNNING || fail "KYV Watchdog RUNNING after the update" "$(service_state "KYV Watchdog")"
  watchdog_pid=$(service_pid "KYV Watchdog")
  watchdog_image=$(image_of "$watchdog_pid")
  [ "$(folder_of "$watchdog_image")" = "$next_version" ] && [ "$(folder_of "$(service_path "KYV Watchdog")")" = "$next_version" ] ||
    fail "KYV Watchdog running from $next_version\\" "${watchdog_image:-no image for pid $watchdog_pid} (service: $(service_path "KYV Watchdog"))"
  [ "$("$(kyvsim path "$watchdog_image")" --version 2>/dev/null)" = "$next_version" ] ||
    fail "the watchdog's program to report $next_version" "$("$(kyvsim path "$watchdog_image")" --version 2>&1)"
  agent_image=$(image_of "$(service_pid KYVAgentV2)")
  [ "$(folder_of "$agent_image")" = "$next_version" ] || fail "the agent running from $next_version\\" "${agent_image:-none}"
  # The updater that installed the release may end when its core goes; a
  # new one checks as the new version.
  updater_back() {
    if is_state "KYV Updater" RUNNING; then
      updater_pid=$(service_pid "KYV Updater")
      return 0
    fi
    is_state "KYV Updater" STOPPED && ended "$installing_pid" && as_system kyvsim svc start "KYV Updater" >/dev/null 2>&1
    false
  }
  wait_for updater_back || fail "KYV Updater RUNNING again" "$(service_state "KYV Updater")"
  if [ "$updater_pid" != "$installing_pid" ]; then
    asks_new() { updater_lines | grep -qF "currentVersion is $next_version"; }
    wait_for asks_new || fail "the new updater to check as $next_version" "$(updater_lines | grep currentVersion | tail -n 1)"
    updater_after="the updater started again and checks as $next_version"
  else
    updater_after="the updater that installed it runs on"
  fi
  for service in "${product_services[@]}"; do
    wait_for is_state "$service" RUNNING || fail "$service RUNNING after the update" "$(service_state "$service")"
  done
  say "updater: the back end offered $next_version; a wrong MD5 refused (\"MD5sums don't match\", update failed counter is now $md5_counter), signer 'Someone Else' refused (\"failed its signature check\", update failed counter is now $signer_counter), each time \"Version\" ${version_before:-unset} and the services' paths unchanged, the installer deleted; signed by \"$publisher\": downloaded, MD5 and signature checked, installed (exit 0): \"Version\" $(setting Version), KYV Connect, KYVAgentV2 and KYV Watchdog in $next_version\\, KYV Updater in Updater\\$updater_folder\\; the installer restarted the core from $image (pid $new_core), which told its front ends the update is ready, connected again ($(sed 's/^status: //' <<<"$status_line")) and names version $reported in its notifications; the watchdog runs from $watchdog_image and reports $next_version, the agent runs from $agent_image; $updater_after; the four services running"
}
