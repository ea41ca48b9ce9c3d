# Scenarios 25-27 of scripts/host-check, which sources this file: where the
# rows of one answer with several tool calls hang, a rewind of the
# conversation past the parts of a split message, and the prompt after one
# withdrawn before its answer began. The host writes one assistant row per
# call of an answer (one message.id), and each call's hook rows name
# whichever row it wrote just before them, so they hang off another call's
# row or result, off the chain of parents, though the model has them all. A
# rewind writes nothing: the next prompt's hook still sees the old branch,
# and only the new prompt's row, written after that hook, names the
# rewound-to prompt's parent.
# shellcheck shell=bash disable=SC2317,SC2154,SC2034

# --- scenario 25: a message handed out at a call of an answer with several ----

s25_rows=()   # "ID|WHAT|VERDICT|PROOF|NEEDLE", judged with the fallback poll at the end

# One row: a turn whose one answer makes the calls of STEPS (c1 ++ c2 ...;
# the host runs read-only commands side by side, others one after the other)
# and whose message goes out at a call's hook. With HOW "wait" the stand-in
# holds that answer back (HC-WAIT) and the message is sent once the request
# is at the stand-in, so the answer's first hooks hand it out; with "sent" the
# first call sends it (its command is given as the first step, BODY in place
# of the file), so the next call's hook hands it out; with "held" the
# stand-in sends the first call (which holds HC-HOLD: the probe keeps its
# hooks running) and the rest 8 s later, and the message arrives in between,
# so the second call's hook hands it out and its rows are written first, the
# held call's last. ESCAPE, when given, is a file the slow call makes as it
# starts: Escape comes once it exists. Two turns follow; the last request
# must hold the message once, nothing of it pending.
calls_row() {
  local id=$1 what=$2 how=$3 steps=$4 escape=${5:-} sid=$s25_sid sp=$run/s25 name body prompt t n shape
  local proof verdict=FAIL left
  name=hc25-$id
  body=$sp/bodies/$id
  make_body "$name" 300 "$body"
  steps=${steps//BODY/$(printf '%q' "$body")}
  prompt="HC-BASH-EACH: $steps"
  [ "$how" = wait ] && prompt="HC-WAIT: 8 $prompt"
  [ "$how" = held ] && prompt="HC-SLOW: 8 $prompt" && touch "$run/probe-hold"
  wait_until 30 screen_has s25 "❯" || true
  n=$(stops_of s25 "$sid")
  type_line s25 "$prompt"
  case "$how" in
    wait)
      wait_until 30 asked_with "$sid" "$prompt" || true
      vesk_in s25 send hc25 hc-tester < "$body" > /dev/null
      ;;
    held)
      wait_until 30 probe_more_than s25 0 --event PreToolUse --command "${steps%% ++ *}" || true
      sleep 2
      vesk_in s25 send hc25 hc-tester < "$body" > /dev/null
      wait_until 30 probe_more_than s25 0 --event PreToolUse --command "${steps##* ++ }" || true
      # The second call's rows go in first; then the held call may end.
      sleep 3
      rm -f "$run/probe-hold"
      ;;
  esac
  if [ -n "$escape" ]; then
    # The calls run one after the other: the slow one starts once the first
    # call's hooks, its command and its rows are done.
    if wait_until 60 test -e "$escape"; then
      sleep 1
      tmuxc send-keys -t s25 Escape
      sleep 2
    fi
  else
    wait_until 90 stops_past s25 "$sid" "$n" || true
  fi
  t=$(transcript_of s25 "$sid")
  shape=$(evidence answer-shape --transcript "$t" "$name" || true)
  say_in s25 s25 "$sid" "$id turn 1" || true
  say_in s25 s25 "$sid" "$id turn 2" || true
  left=$(pending_of s25 hc25 "$name")
  if proof=$(evidence delivered --log "$req_log" --session "$sid" "$body") && [ "$left" = 0 ] &&
    [[ $shape == "handed out at the PreToolUse of call"* ]]; then
    verdict=PASS
  fi
  s25_rows+=("$id|$what|$verdict|$shape; the requests: $(evidence reached --log "$req_log" --session "$sid" "$name" || true); the last request: $proof; still pending: $left|$name")
}

scenario_25() {
  local r id what verdict proof needle printed out
  session_with_perch s25 hc25
  s25_sid=$space_sid
  s25_rows=()
  calls_row 25a "two side-by-side calls of one answer, the message handed out at the hook of the one off the chain of parents: once" \
    held "echo s25a-one HC-HOLD ++ echo s25a-two"
  calls_row 25b "two calls of one answer one after the other, the message handed out at the first call's hook: once" \
    wait "touch s25b-1 && echo one ++ touch s25b-2 && echo two"
  # shellcheck disable=SC2016
  calls_row 25c "two calls of one answer one after the other, the first sends the message, the second's hook hands it out: once" \
    sent 'touch s25c-1 && "$VESK" send hc25 hc-tester < BODY ++ touch s25c-2 && echo two'
  calls_row 25d "three side-by-side calls of one answer, the message handed out at their hooks: once" \
    wait "echo s25d-one ++ echo s25d-two ++ echo s25d-three"
  calls_row 25e "two calls of one answer, the message handed out at the first call's hook, Escape in the second: once" \
    wait "touch s25e-1 && echo one ++ touch started-25e && python3 -c 'import time; time.sleep(25)'" \
    "$run/s25/proj/started-25e"
  end_window s25
  wait_until 20 probe_more_than s25 0 --event SessionEnd --session "$s25_sid" || true
  out=$(poll_once s25 hc25)
  for r in "${s25_rows[@]}"; do
    IFS='|' read -r id what verdict proof needle <<< "$r"
    printed=$(grep -cF -- "$needle" <<< "$out" || true)
    [ "$printed" = 0 ] || verdict=FAIL
    row "$id" "$verdict" "$what" "$proof; after /exit the fallback poll printed it $printed times"
  done
}

# --- scenario 26: a rewind past the parts of a split message -------------------

# The rewind the host opens at Escape twice: BACK prompts up from the
# current point, then "Restore conversation". Prints the prompt picked.
rewind_back() {
  local window=$1 back=$2 i picked
  wait_until 30 screen_has "$window" "❯" || true
  tmuxc send-keys -t "$window" Escape Escape
  wait_until 10 screen_has "$window" "Restore the code and/or conversation" || { echo "no rewind opened"; return 1; }
  for i in $(seq 1 "$back"); do
    tmuxc send-keys -t "$window" Up
    sleep 0.3
  done
  tmuxc send-keys -t "$window" Enter
  wait_until 10 screen_has "$window" "Restore conversation" || { echo "no restore offered"; return 1; }
  picked=$(tmuxc capture-pane -p -t "$window" | sed -n 's/^ *│ \(HC-SAY: .*\)$/\1/p' | head -n 1)
  tmuxc send-keys -t "$window" Enter
  sleep 2
  tmuxc send-keys -t "$window" C-u
  echo "${picked:-?}"
}

# One row in a session of its own: a message of 25,000 bytes (three parts) and
# one of 300 behind it; the prompts "part one" and "part two" hand out parts
# 1 and 2; the rewind goes BACK prompts up (2: to before the first, 1: to
# between them), and four turns follow. The branch the conversation goes on
# with must hold the whole message head to tail, from its head with the
# sender: its parts in order, with one stray part at most (the first prompt's
# hook after a rewind still sees the old branch, which held parts 1-2, and
# gives the last part); a turn later the small one must be in the request
# once.
rewind_row() {
  local id=$1 back=$2 want=$3 what=$4 space=s$1 sp=$run/s$1 sid before picked i proof small branch ordered="" verdict=FAIL
  session_with_perch "$space" "hc$id"
  sid=$space_sid
  parts_bodies "$space" "hc$id"
  say_in "$space" "$space" "$sid" "part one" || true
  say_in "$space" "$space" "$sid" "part two" || true
  before=$(evidence split --transcript "$(transcript_of "$space" "$sid")" --body "$sp/bodies/big" | sed 's/;.*//' || true)
  picked=$(rewind_back "$space" "$back") || true
  for i in 1 2 3 4; do say_in "$space" "$space" "$sid" "after the rewind $i" || true; done
  branch=$(evidence split --on-branch --transcript "$(transcript_of "$space" "$sid")" --body "$sp/bodies/big" \
    --expect in-order --sender hc-tester) && ordered=yes
  proof=$(evidence delivered --log "$req_log" --session "$sid" "$sp/bodies/big") || true
  # The small message comes once the split one is whole: one turn more.
  say_in "$space" "$space" "$sid" "after the rewind 5" || true
  small=$(held_in_last "$sid" "$sp/bodies/small")
  if [ "$picked" = "$want" ] && [ "$ordered" = yes ] &&
    [ "$small" = "1 of 1 inline once, 0 missing or cut, 0 more than once" ]; then
    verdict=PASS
  fi
  row "$id" "$verdict" "$what" \
    "before the rewind, $before; rewound to before '$picked'; on the branch the conversation went on with, ${branch%%;*} (head to tail in that order, one stray part at most: ${ordered:-no}); the request after four turns: ${proof:-none}; the small one a turn later: $small"
  end_window "$space"
}

scenario_26() {
  rewind_row 26a 2 "HC-SAY: part one" \
    "parts 1-2 of 3 out at two prompts, a rewind to before the first, four turns: the conversation holds the whole message head to tail"
  rewind_row 26b 1 "HC-SAY: part two" \
    "parts 1-2 of 3 out at two prompts, a rewind to between them, four turns: the conversation holds the whole message head to tail"
}

# --- scenario 27: the prompt after one withdrawn before its answer ------------

# One row in the session of s27: a message waits; a prompt whose answer the
# stand-in holds back hands it out; KEY withdraws it once the request is at
# the stand-in; THEN "new" (the input cleared, a new prompt) or "again" (the
# prompt the host put back, sent as it stands). That next prompt's request
# must hold the message once; two turns follow, and the last request must
# hold it once, nothing of it pending.
withdrawn_next_row() {
  local id=$1 key=$2 then=$3 what=$4 sid=$s27_sid sp=$run/s27 body name n k next proof verdict=FAIL left
  name=hc27-$id
  body=$sp/bodies/$id
  make_body "$name" 300 "$body"
  vesk_in s27 send hc27 hc-tester < "$body" > /dev/null
  wait_until 30 screen_has s27 "❯" || true
  type_line s27 "HC-WAIT: 20 $id"
  if ! wait_until 30 asked_with "$sid" "$name"; then
    row "$id" FAIL "$what" "no request held the message before the interrupt"
    return
  fi
  tmuxc send-keys -t s27 "$key"
  sleep 2
  k=$(evidence request-count --log "$req_log" --session "$sid")
  n=$(stops_of s27 "$sid")
  case "$then" in
    new)
      tmuxc send-keys -t s27 C-u
      type_line s27 "HC-SAY: after $id"
      ;;
    again) tmuxc send-keys -t s27 Enter ;;
  esac
  wait_until 60 stops_past s27 "$sid" "$n" || true
  next=$(evidence delivered --log "$req_log" --session "$sid" --at "$((k + 1))" "$body") && next="yes: $next" ||
    next="no: $next"
  say_in s27 s27 "$sid" "$id turn 1" || true
  say_in s27 s27 "$sid" "$id turn 2" || true
  left=$(pending_of s27 hc27 "$name")
  if proof=$(evidence delivered --log "$req_log" --session "$sid" "$body") && [[ $next == yes:* ]] && [ "$left" = 0 ]; then
    verdict=PASS
  fi
  row "$id" "$verdict" "$what" \
    "the next prompt's request held it once: $next; the requests: $(evidence reached --log "$req_log" --session "$sid" "$name" || true); the last request: $proof; still pending: $left"
}

scenario_27() {
  session_with_perch s27 hc27
  s27_sid=$space_sid
  withdrawn_next_row 27a Escape new \
    "a message handed out at a prompt withdrawn by Escape before the answer: the very next prompt brings it, once"
  withdrawn_next_row 27b C-c again \
    "the same with Ctrl-C and the restored prompt sent as it stands: that prompt brings it, once"
  end_window s27
}
