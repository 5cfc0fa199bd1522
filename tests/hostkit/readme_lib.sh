# Shared by the tests that hold the README to what the programs print:
# reading its fenced blocks, masking what varies from run to run, and
# replaying a shell session shown in a block.  Sourced, not run.
#
# A session is a ```console block: lines "$ COMMAND" (a trailing "  # ..."
# is a comment) each followed by what the command printed, both streams.
#   - "# exit N" in the comment: the command ends with status N (else 0);
#   - a command ending in " &" runs in the background: the lines under it
#     are its first lines; lines it prints while later commands run come
#     under those commands, after their own output;
#   - "kill -INT %1" stops it with SIGINT, and the lines under that are
#     the rest of what it printed.
# Ports 4000 and 4001 stand for ports the system picks (readme_ports), so
# that the session runs beside anything else on the machine; a session
# until 4000 is given to a background server means port 4000 itself.

# Lines of the first fenced block of kind KIND in FILE (```KIND) after the
# first line that matches AFTER (an extended regular expression, or empty).
readme_block() { # FILE KIND [AFTER]
  awk -v kind="$2" -v after="${3:-}" '
    after != "" && !seen { if ($0 ~ after) seen = 1; next }
    !on && $0 == "```" kind { on = 1; next }
    on && /^```/ { exit }
    on { print }' "$1"
}

# Every ```console block of FILE whose first command is "$ PROGRAM ...",
# each as "N<TAB>line" with N the block's number.
readme_sessions() { # FILE PROGRAM
  awk -v prog="$2" '
    /^```console$/ { n++; on = 1; keep = 0; first = 1; next }
    on && /^```/ { on = 0; next }
    on && first { first = 0; keep = index($0, "$ " prog " ") == 1 }
    on && keep { print n "\t" $0 }' "$1"
}

# What varies between runs: the port half of a correlation token, times
# with their three decimals, the port the system picks for demo.
readme_mask() {
  sed -E -e 's/\b([0-9A-F]{8})\.[0-9A-F]{4}\b/\1.XXXX/g' \
         -e 's/\b[0-9]+\.[0-9]{3}\b/N.NNN/g' \
         -e 's/(on one endpoint at port )[0-9]+/\1N/'
}

# Progress lines come every few seconds while segments move: how many a
# run shows depends on the machine's speed, so none is compared.
readme_no_progress() {
  grep -Ev '^(request: [0-9]+/[0-9]+ turns|serve: [0-9]+ connections open|relay: [0-9]+ connections open)' || true
}

# The two ports of the sessions.  READMEPORT_CLOSED (4001) is one where
# nothing listens: a loopback port the system handed out and got back,
# found with the sample host itself.  READMEPORT_SERVE (4000) is where the
# session's server listens: the first server started in the background is
# given 0 instead, and the port the system picked for it, which its output
# names, stands for 4000 from then on.
readme_ports() { # QELHOST
  READMEPORT_SERVE=""
  READMEPORT_CLOSED=$(readme_free_port "$1")
  [ -n "$READMEPORT_CLOSED" ]
}

readme_free_port() { # QELHOST
  local log pid port=""
  log=$(mktemp /tmp/qelsock-port.XXXXXX)
  "$1" serve 0 >"$log" 2>&1 &
  pid=$!
  readme_wait_lines "$log" 2 || true
  port=$(sed -nE 's/.* on port ([0-9]+).*/\1/p' "$log" | head -n 1)
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$log"
  printf '%s\n' "$port"
}

# Waits until FILE has at least N lines other than progress lines; 1 after
# 60 s without them (a guard against a hang, not a measure).
readme_wait_lines() { # FILE N
  local i
  for ((i = 0; i < 1200; i++)); do
    [ "$(readme_no_progress <"$1" | wc -l)" -ge "$2" ] && return 0
    sleep 0.05
  done
  return 1
}

# Ports of the README in an operand or in a line of output, and back.
readme_port_in() { # WORD
  case "$1" in
    4000) printf '%s\n' "${READMEPORT_SERVE:-4000}" ;;
    4001) printf '%s\n' "$READMEPORT_CLOSED" ;;
    *) printf '%s\n' "$1" ;;
  esac
}
readme_port_out() {
  local -a args=(-e "s/(port '?)$READMEPORT_CLOSED\b/\14001/g")
  [ -n "$READMEPORT_SERVE" ] && args+=(-e "s/(port '?)$READMEPORT_SERVE\b/\14000/g")
  sed -E "${args[@]}"
}

# Replays the session read from standard input ("$ " lines and the lines
# under them) with RUNNER, a function called with a command's words (the
# README's ports already replaced) that runs one command with exec, so
# that a signal sent to a background command reaches the program itself.  Prints the
# session as it happened, in the README's form; 1 when a status differs or
# a background command misbehaves (the reason on standard error).
readme_replay() { # RUNNER
  local runner=$1 line cmd comment want rc out bg_pid="" bg_log="" bg_shown=0 status=0
  local -a lines=() words=()
  mapfile -t lines
  local n=${#lines[@]} i=0 j k expected
  READMEPORT_SERVE="" # each session starts its own server
  bg_log=$(mktemp /tmp/qelsock-session.XXXXXX)
  while ((i < n)); do
    line=${lines[i]}
    if [[ $line != '$ '* ]]; then
      echo "session: output line without a command before it: $line" >&2
      status=1; ((i++)); continue
    fi
    # The lines under this command, up to the next one.
    j=$((i + 1))
    while ((j < n)) && [[ ${lines[j]} != '$ '* ]]; do ((j++)); done
    expected=$((j - i - 1))
    cmd=${line#'$ '}
    comment=""
    if [[ $cmd == *'  #'* ]]; then comment=${cmd#*'  #'}; cmd=${cmd%%'  #'*}; fi
    cmd=${cmd%"${cmd##*[! ]}"}
    want=0
    if [[ $comment =~ exit\ ([0-9]+) ]]; then want=${BASH_REMATCH[1]}; fi
    printf '%s\n' "$line"
    read -r -a words <<<"$cmd"
    for k in "${!words[@]}"; do words[k]=$(readme_port_in "${words[k]}"); done
    if [[ $cmd == 'kill -INT %1' ]]; then
      if [ -z "$bg_pid" ]; then echo "session: no job to stop" >&2; status=1; ((i = j)); continue; fi
      kill -INT "$bg_pid"
      rc=0; wait "$bg_pid" || rc=$?
      bg_pid=""
      [ "$rc" -eq "$want" ] || { echo "session: the job ended with $rc, not $want" >&2; status=1; }
      readme_no_progress <"$bg_log" | tail -n +$((bg_shown + 1)) | readme_port_out
    elif [[ ${words[-1]} == '&' ]]; then
      unset 'words[-1]'
      if [ -z "$READMEPORT_SERVE" ]; then
        for k in "${!words[@]}"; do [ "${words[k]}" = 4000 ] && words[k]=0; done
      fi
      "$runner" "${words[@]}" >"$bg_log" 2>&1 &
      bg_pid=$!
      bg_shown=$expected
      readme_wait_lines "$bg_log" "$bg_shown" || { echo "session: '$cmd' printed too little" >&2; status=1; }
      if [ -z "$READMEPORT_SERVE" ] && [[ " ${words[*]} " == *' 0 '* ]]; then
        READMEPORT_SERVE=$(sed -nE 's/.* on port ([0-9]+).*/\1/p' "$bg_log" | head -n 1)
      fi
      readme_no_progress <"$bg_log" | head -n "$bg_shown" | readme_port_out
    else
      rc=0; out=$("$runner" "${words[@]}" 2>&1) || rc=$?
      out=$(printf '%s' "$out" | readme_no_progress)
      [ -n "$out" ] && printf '%s\n' "$out" | readme_port_out
      [ "$rc" -eq "$want" ] || { echo "session: '$cmd' ended with $rc, not $want" >&2; status=1; }
      # The rest of the lines under it are the background command's; after
      # a command that went wrong they are not waited for.
      if [ -n "$bg_pid" ]; then
        k=$((expected - $(printf '%s' "$out" | grep -c '' || true)))
        if ((k > 0)); then
          [ "$status" -ne 0 ] || readme_wait_lines "$bg_log" $((bg_shown + k)) || true
          readme_no_progress <"$bg_log" | sed -n "$((bg_shown + 1)),$((bg_shown + k))p" | readme_port_out
          ((bg_shown += k))
        fi
      fi
    fi
    ((i = j))
  done
  if [ -n "$bg_pid" ]; then
    echo "session: a background command still runs at the end" >&2
    kill -KILL "$bg_pid" 2>/dev/null || true
    wait "$bg_pid" 2>/dev/null || true
    status=1
  fi
  rm -f "$bg_log"
  return "$status"
}
