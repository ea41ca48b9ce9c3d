# Scenarios 15-17 of scripts/host-check, which sources this file: a message
# too long for one hook, whose parts go out over consecutive hooks, as every
# reader of the perch meets it; and the terminal closed during the tool call
# that handed a message out. Each row reads the stand-in's request log, the
# transcripts, the probe's records and what the polls printed.
# shellcheck shell=bash disable=SC2317,SC2154,SC2034

# A body of 25,000 bytes goes out in three parts; one of 300 that fits one
# hook waits behind it.
parts_bodies() {
  local sp=$run/$1 tag=$2
  make_body "$tag-big" 25000 "$sp/bodies/big"
  make_body "$tag-small" 300 "$sp/bodies/small"
  vesk_in "$1" send "$tag" hc-tester < "$sp/bodies/big" > /dev/null
  vesk_in "$1" send "$tag" hc-tester < "$sp/bodies/small" > /dev/null
}

# How often a body is in the session's last request, in words.
held_in_last() {
  { evidence delivered --log "$req_log" --session "$1" "$2" || true; } | sed 's/ messages inline/ inline/; s/;.*//'
}

# How many times a poll's output holds a body.
printed_times() { grep -cF -- "$(head -c 40 "$2")" "$1" 2> /dev/null || true; }

none_pending() { [ "$(evidence spool "$run/$1/zna/veskery/$2/spool.db" | grep -c '"delivered": 0' || true)" = 0 ]; }

# --- scenario 15: the parts, then a poll of the same conversation or another --

# (a) The prompt's hook hands out part 1, the first call's hook part 2; that
# call starts the perch's stream poll in the background, as the session's
# instructions ask, and the turn makes one more call. Once the poll has
# printed, the next turn shows the model what it printed. The poll must print
# only the rest, under the sender's head; the model must hold each part once.
s15_stream_poll() {
  local sp=$run/s15 sid t poll pid proof verdict n out=$run/s15/proj/poll-15.out
  session_with_perch s15 hc15
  sid=$space_sid
  parts_bodies s15 hc15
  # shellcheck disable=SC2016
  poll='"$VESK" poll hc15 listen > poll-15.out 2> poll-15.err < /dev/null & echo $! > poll-15.pid'
  n=$(probe s15 probe-count --event Stop --session "$sid")
  type_line s15 "HC-BASH-EACH: $poll ;; echo HC15-NEXT"
  wait_until 90 probe_more_than s15 "$n" --event Stop --session "$sid" || true
  wait_until 40 none_pending s15 hc15 || true
  n=$(probe s15 probe-count --event Stop --session "$sid")
  type_line s15 "HC-BASH: cat poll-15.out"
  wait_until 90 probe_more_than s15 "$n" --event Stop --session "$sid" || true
  pid=$(cat "$sp/proj/poll-15.pid" 2> /dev/null) || pid=""
  [ -z "$pid" ] || end_pid "$pid" "poll hc15"
  t=$(transcript_of s15 "$sid")
  verdict=FAIL
  if proof=$(evidence split --transcript "$t" --body "$sp/bodies/big" --text "$out" --sender hc-tester --expect rest) &&
    [[ $proof == *"part 2 of 3 at PreToolUse"* ]] && evidence delivered --log "$req_log" --session "$sid" "$sp/bodies/big" > /dev/null; then
    verdict=PASS
  fi
  proof+="; the model's last request: $(held_in_last "$sid" "$sp/bodies/big")"
  row 15a "$verdict" "parts 1-2 kept at a prompt and a call, then the stream poll in that conversation: it prints only the rest, naming the sender; the model has each part once" "$proof"
  s15_small="the stream poll printed it $(printed_times "$out" "$sp/bodies/small") times, the model's last request: $(held_in_last "$sid" "$sp/bodies/small")"
  s15_small_ok=0
  if [ "$(printed_times "$out" "$sp/bodies/small")" = 1 ] &&
    evidence delivered --log "$req_log" --session "$sid" "$sp/bodies/small" > /dev/null; then
    s15_small_ok=1
  fi
  end_window s15
}

# (b) The same two parts, kept by the turn's end; then /exit, and the
# fallback poll from outside the session (no VESK_SESSION_ID), twice: the
# first must print the whole message once, head and all, the second only the
# small one.
s15_after_exit() {
  local sp=$run/s15b sid t proof verdict n first=$run/s15b/poll-1.out again=$run/s15b/poll-2.out
  session_with_perch s15b hc15b
  sid=$space_sid
  parts_bodies s15b hc15b
  n=$(probe s15b probe-count --event Stop --session "$sid")
  type_line s15b "HC-BASH-EACH: echo HC15B-CALL"
  wait_until 90 probe_more_than s15b "$n" --event Stop --session "$sid" || true
  end_window s15b
  wait_until 20 probe_more_than s15b 0 --event SessionEnd --session "$sid" || true
  poll_once s15b hc15b > "$first"
  poll_once s15b hc15b > "$again"
  t=$(transcript_of s15b "$sid")
  verdict=FAIL
  if proof=$(evidence split --transcript "$t" --body "$sp/bodies/big" --text "$first" --sender hc-tester --expect whole) &&
    [[ $proof == *"part 2 of 3 at PreToolUse"* ]] && [ "$(printed_times "$again" "$sp/bodies/big")" = 0 ]; then
    verdict=PASS
  fi
  row 15b "$verdict" "parts 1-2 kept, /exit, the fallback poll from outside: the whole message once" \
    "$proof; the next poll printed it $(printed_times "$again" "$sp/bodies/big") times"
  local small_ok=0 small_seen
  small_seen=$(( $(printed_times "$first" "$sp/bodies/small") + $(printed_times "$again" "$sp/bodies/small") ))
  if [ "$s15_small_ok" = 1 ] && [ "$small_seen" = 1 ]; then small_ok=1; fi
  row 15c "$([ "$small_ok" = 1 ] && echo PASS || echo FAIL)" \
    "a message that fits one hook, waiting behind the split one: once, in both flows" \
    "(a) $s15_small; (b) the fallback polls printed it $small_seen times"
}

scenario_15() {
  s15_stream_poll
  s15_after_exit
}

# --- scenario 16: part 1 kept, then /clear -------------------------------------

# The prompt's hook hands out part 1, kept by the turn's end; /clear; the new
# conversation's prompts must bring the whole message once, from its head,
# and the small one behind it once.
scenario_16() {
  local sp=$run/s16 sid cleared t n i proof verdict big=$run/s16/bodies/big small=$run/s16/bodies/small before
  session_with_perch s16 hc16
  sid=$space_sid
  parts_bodies s16 hc16
  say_in s16 s16 "$sid" "part one" || true
  before=$(evidence split --transcript "$(transcript_of s16 "$sid")" --body "$big" || true)
  n=$(probe s16 probe-count --event SessionStart --source clear)
  wait_until 30 screen_has s16 "❯" || true
  type_line s16 "/clear"
  if ! wait_until 30 probe_more_than s16 "$n" --event SessionStart --source clear; then
    row 16a FAIL "part 1 kept, /clear: the new conversation gets the whole message once, head and sender included" \
      "no SessionStart with source clear"
    row 16b FAIL "a message that fits one hook, waiting behind it, reaches the new conversation once" "not reached"
    end_window s16
    return
  fi
  cleared=$(probe s16 probe-get --event SessionStart --source clear input.session_id) || cleared="?"
  for i in 1 2 3 4 5; do say_in s16 s16 "$cleared" "after clear $i" || true; done
  t=$(transcript_of s16 "$cleared")
  verdict=FAIL
  if proof=$(evidence split --transcript "$t" --body "$big" --sender hc-tester --expect from-start) &&
    [[ $before == *"part 1 of 3 at UserPromptSubmit"* ]] && evidence delivered --log "$req_log" --session "$cleared" "$big" > /dev/null; then
    verdict=PASS
  fi
  row 16a "$verdict" "part 1 kept, /clear: the new conversation gets the whole message once, head and sender included" \
    "before the clear, $before; after it, $proof; the new conversation's last request: $(held_in_last "$cleared" "$big")"
  local old
  old=$(evidence request-has --log "$req_log" --session "$sid" "$(head -c 40 "$small")") || old=0
  verdict=FAIL
  if [ "$old" = 0 ] && evidence delivered --log "$req_log" --session "$cleared" "$small" > /dev/null; then verdict=PASS; fi
  row 16b "$verdict" "a message that fits one hook, waiting behind it, reaches the new conversation once" \
    "the old conversation's last request held it $old times; the new one's: $(held_in_last "$cleared" "$small")"
  end_window s16
}

# --- scenario 17: the terminal closed during the handing call ------------------

s17_awaiting() { grep -q '"unconfirmed"' "$run/$1/zna/veskery/$2/.hooks-handout" 2> /dev/null; }

# In an interactive session of SPACE with the perch ID: the turn's first call
# sends a message, the second call's hook hands it out and its command runs
# 60 s; once it runs, the terminal closes: the tmux pane is killed, which
# hangs up its terminal and sends SIGHUP to the host's process group. (A
# SIGHUP to the host's pid alone, the terminal left open, ends the host
# without writing the call's rows.) Sets hup_sid and hup_said (what was seen).
hang_up_during_call() {
  local space=$1 id=$2 sp=$run/$1 body=$run/$1/bodies/hup pid n reason size gone=no
  session_with_perch "$space" "$id"
  hup_sid=$space_sid
  make_body "$id-hup" 300 "$body"
  # shellcheck disable=SC2016
  type_line "$space" "$(printf 'HC-BASH-EACH: "$VESK" send %s hc-tester < %q ;; %s' "$id" "$body" \
    "touch started-17 && python3 -c 'import time; time.sleep(60)'")"
  if ! wait_until 60 test -e "$sp/proj/started-17" || ! wait_until 30 s17_awaiting "$space" "$id"; then
    hup_said="the message was never handed out"
    end_window "$space"
    return 1
  fi
  sleep 1
  pid=$(tmuxc display-message -p -t "$space" '#{pane_pid}')
  if ! tr '\0' ' ' < "/proc/$pid/cmdline" 2> /dev/null | grep -qF -- "$cli"; then
    hup_said="the pane's process $pid is not the host"
    end_window "$space"
    return 1
  fi
  n=$(probe "$space" probe-count --event SessionEnd --session "$hup_sid")
  tmuxc kill-pane -t "$space"
  if wait_until 30 sh -c "! kill -0 $pid"; then gone=yes; else end_pid "$pid" "$cli"; fi
  # The server ends with its last pane; the next window starts another.
  tmuxc list-sessions > /dev/null 2>&1 || tmux_pid=""
  wait_until 20 probe_more_than "$space" "$n" --event SessionEnd --session "$hup_sid" || true
  reason=$(probe "$space" probe-get --event SessionEnd --session "$hup_sid" input.reason) || reason="none"
  size=$(probe "$space" probe-get --event SessionEnd --session "$hup_sid" transcript_size) || size=0
  reason+=", the hand-out's row in the file when it started: $(evidence row-written --transcript "$(transcript_of "$space" "$hup_sid")" --size "$size" "$id-hup" || true)"
  hup_said="the terminal closed (host pid $pid, ended by it: $gone); SessionEnd reason: $reason; the transcript from the hand-out on: $(evidence rows-from --transcript "$(transcript_of "$space" "$hup_sid")" "$id-hup" || true); the model's requests: $(evidence reached --log "$req_log" --session "$hup_sid" "$id-hup" || true)"
}

# The fallback poll of a perch, run from outside any session, for 10 s at
# most: with nothing waiting it would wait for the next message.
poll_once() {
  local space=$1 id=$2
  space_env "$space"
  (cd "$run/$space/proj" && timeout -k 5 10 env -i "${henv[@]}" "$vesk_exe" poll "$id" --once 2>&1) || true
}

# (a) Then the fallback poll from outside: it must print the message once, the
# next poll nothing.
s17_fallback() {
  local sp=$run/s17 out again verdict=FAIL printed
  if ! hang_up_during_call s17 hc17; then
    row 17a FAIL "terminal closed during the call that handed a message out: the fallback poll prints it once" "$hup_said"
    return
  fi
  out=$(poll_once s17 hc17)
  again=$(poll_once s17 hc17)
  printed=$(grep -cF hc17-hup <<< "$out" || true)
  if [ "$printed" = 1 ] && ! grep -qF hc17-hup <<< "$again"; then verdict=PASS; fi
  row 17a "$verdict" "terminal closed during the call that handed a message out: the fallback poll prints it once" \
    "$hup_said; the poll printed it $printed times, the next poll $(grep -cF hc17-hup <<< "$again" || true) times"
}

# (b) Another run: the conversation is resumed (-p --resume): its request
# must hold the message once (its history), and no poll print it after.
s17_resume() {
  local sp=$run/s17b sid verdict=FAIL proof kept out
  if ! hang_up_during_call s17b hc17b; then
    row 17b FAIL "terminal closed during the call that handed a message out: the resumed conversation has it once" "$hup_said"
    return
  fi
  sid=$hup_sid
  host_p s17b "$plugin_plain" resumed --resume "$sid" -p "HC-SAY: resumed after the hang-up" || true
  kept=$(probe s17b probe-get --event SessionStart --source resume input.session_id) || kept="none"
  out=$(poll_once s17b hc17b)
  if proof=$(evidence delivered --log "$req_log" --session "$sid" "$sp/bodies/hup") && [ "$kept" = "$sid" ] &&
    ! grep -qF hc17b-hup <<< "$out"; then
    verdict=PASS
  fi
  row 17b "$verdict" "terminal closed during the call that handed a message out: the resumed conversation has it once" \
    "$hup_said; the resume's SessionStart: session $([ "$kept" = "$sid" ] && echo "the same" || echo "$kept"); its request: $proof; a poll then printed it $(grep -cF hc17b-hup <<< "$out" || true) times"
}

scenario_17() {
  s17_fallback
  s17_resume
}
