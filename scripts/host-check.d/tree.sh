# Scenarios 18-22 of scripts/host-check, which sources this file: the host's
# conversation is a tree of rows that name their parent, cut by compactions;
# only what lies on the branch it goes on with, after its last compaction (or
# kept by it), is in the model's context. A message handed out at a prompt
# the user withdraws, a split message across a compaction or into a fork, and
# a perch whose stream poll was killed, as the model meets each.
# shellcheck shell=bash disable=SC2317,SC2154,SC2034

# A main request of SID that holds NEEDLE has reached the stand-in.
asked_with() { [ "$(evidence request-has --log "$req_log" --session "$1" "$2" 2> /dev/null || echo 0)" -ge 1 ] 2> /dev/null; }
stops_of() { probe "$1" probe-count --event Stop --session "$2"; }
stops_past() { [ "$(stops_of "$1" "$2")" -gt "$3" ]; }
pending_of() { evidence spool "$run/$1/zna/veskery/$2/spool.db" | grep -F "$3" | grep -c '"delivered": 0' || true; }

# --- scenario 18: a prompt withdrawn before the answer begins ------------------

# One row in the session of s18: a message waits; a prompt whose answer the
# stand-in holds back (HC-WAIT) or sends slowly (HC-SLOW) hands it out; once
# the request is at the stand-in, KEY (Escape or C-c) interrupts it; THEN
# says what comes next: "new" (the input cleared, a new prompt), "again" (the
# prompt the host put back into the input, sent as it stands) or "more" (the
# answer had begun: just the next turns). Two more turns follow. The last
# request must hold the message once, and nothing of it stay pending.
withdrawn_row() {
  local id=$1 key=$2 how=$3 then=$4 what=$5 sid=$s18_sid sp=$run/s18 body name n proof verdict=FAIL left after
  name=hc18-$id
  body=$sp/bodies/$id
  make_body "$name" 300 "$body"
  vesk_in s18 send hc18 hc-tester < "$body" > /dev/null
  wait_until 30 screen_has s18 "❯" || true
  type_line s18 "$how: 20 $id"
  if ! wait_until 30 asked_with "$sid" "$name"; then
    row "$id" FAIL "$what" "no request held the message before the interrupt"
    return
  fi
  [ "$how" = HC-SLOW ] && sleep 2
  tmuxc send-keys -t s18 "$key"
  sleep 2
  after=$(evidence rows-from --transcript "$(transcript_of s18 "$sid")" "$name" || true)
  n=$(stops_of s18 "$sid")
  case "$then" in
    new)
      tmuxc send-keys -t s18 C-u
      type_line s18 "HC-SAY: after $id"
      ;;
    again) tmuxc send-keys -t s18 Enter ;;
    more) ;;
  esac
  [ "$then" = more ] || wait_until 60 stops_past s18 "$sid" "$n" || true
  say_in s18 s18 "$sid" "$id turn 1" || true
  say_in s18 s18 "$sid" "$id turn 2" || true
  left=$(pending_of s18 hc18 "$name")
  if proof=$(evidence delivered --log "$req_log" --session "$sid" "$body") && [ "$left" = 0 ]; then verdict=PASS; fi
  row "$id" "$verdict" "$what" \
    "the transcript from the hand-out on, after the interrupt: ${after:-nothing}; the requests: $(evidence reached --log "$req_log" --session "$sid" "$name" || true); the last request: $proof; still pending: $left"
}

scenario_18() {
  session_with_perch s18 hc18
  s18_sid=$space_sid
  withdrawn_row 18a Escape HC-WAIT new \
    "a message handed out at a prompt withdrawn by Escape before the answer, then a new prompt and two turns: once"
  withdrawn_row 18b C-c HC-WAIT again \
    "the same with Ctrl-C, then the restored prompt sent as it stands and two turns: once"
  withdrawn_row 18c Escape HC-SLOW more \
    "Escape once the answer streams, then two turns: the hand-out was read and never goes out again"
  end_window s18
}

# --- scenarios 19-21: a split message across a compaction or into a fork -----

# The last request of SID holds the message BODY whole once and its head: the
# sender and the body's start in one stretch. Prints the evidence.
whole_once_with_head() {
  local sid=$1 body=$2 out
  out=$(evidence delivered --log "$req_log" --session "$sid" "$body") || { echo "$out"; return 1; }
  if asked_with "$sid" "from=\"hc-tester\">$(head -c 24 "$body")"; then
    echo "$out; the head with it"
  else
    echo "$out; but not its head"
    return 1
  fi
}

# Parts of a 25,000-byte message in the session of SPACE (perch ID) before a
# compaction; prompts after it until nothing waits. Sets split_said.
after_compaction() {
  local space=$1 id=$2 sid=$3 i boundary
  for i in 1 2 3 4 5; do say_in "$space" "$space" "$sid" "after $i" || true; done
  boundary=$(grep -c '"subtype":"compact_boundary"' "$(transcript_of "$space" "$sid")" || true)
  split_said="compactions in the transcript: $boundary; parts the hooks gave: $(evidence split --transcript "$(transcript_of "$space" "$sid")" --body "$run/$space/bodies/big" | sed 's/;.*//' || true)"
}

scenario_19() {
  local sp=$run/s19 sid n verdict=FAIL proof small
  session_with_perch s19 hc19
  sid=$space_sid
  parts_bodies s19 hc19
  say_in s19 s19 "$sid" "part one" || true
  n=$(probe s19 probe-count --event SessionStart --source compact)
  wait_until 30 screen_has s19 "❯" || true
  type_line s19 "/compact"
  if ! wait_until 90 probe_more_than s19 "$n" --event SessionStart --source compact; then
    row 19 FAIL "part 1 kept, then /compact: the compacted conversation gets the message from its head, once" "no compaction"
    end_window s19
    return
  fi
  after_compaction s19 hc19 "$sid"
  small=$(held_in_last "$sid" "$sp/bodies/small")
  if proof=$(whole_once_with_head "$sid" "$sp/bodies/big") && [ "$small" = "1 of 1 inline once, 0 missing or cut, 0 more than once" ]; then
    verdict=PASS
  fi
  row 19 "$verdict" "part 1 kept, then /compact: the compacted conversation gets the message from its head, once" \
    "$split_said; the last request: $proof; the small one: $small"
  end_window s19
}

scenario_20() {
  local sp=$run/s20 sid fork n i verdict=FAIL proof small
  session_with_perch s20 hc20
  sid=$space_sid
  parts_bodies s20 hc20
  say_in s20 s20 "$sid" "part one" || true
  end_window s20
  host_tmux s20 "$plugin_plain" s20f --resume "$sid" --fork-session
  if ! wait_until 60 probe_more_than s20 0 --event SessionStart --source fork; then
    row 20 FAIL "a fork set up on the perch after part 1: each part once in the fork" "the fork never started"
    end_window s20f
    return
  fi
  fork=$(probe s20 probe-get --event SessionStart --source fork input.session_id) || fork="?"
  wait_until 30 screen_has s20f "❯" || true
  n=$(probe s20 probe-count --event Stop --session "$fork")
  type_line s20f "HC-BASH: \"\$VESK\" setup hc20"
  wait_until 60 probe_more_than s20 "$n" --event Stop --session "$fork" || true
  for i in 1 2 3 4 5; do say_in s20f s20 "$fork" "fork $i" || true; done
  small=$(held_in_last "$fork" "$sp/bodies/small")
  if proof=$(whole_once_with_head "$fork" "$sp/bodies/big") && [ "$small" = "1 of 1 inline once, 0 missing or cut, 0 more than once" ]; then
    verdict=PASS
  fi
  row 20 "$verdict" "a fork set up on the perch after part 1: each part once in the fork" \
    "fork $fork; parts the fork's hooks gave: $(evidence split --transcript "$(transcript_of s20 "$fork")" --body "$sp/bodies/big" | sed 's/;.*//' || true); the fork's last request: $proof; the small one: $small"
  end_window s20f
}

# The first answer of a turn reports a context near full: the host compacts
# before its next request, in the middle of the turn, and keeps that turn's
# call (part 2's hook rows with it) but not the prompt (part 1's).
scenario_21() {
  local sp=$run/s21 sid n verdict=FAIL proof small auto
  session_with_perch s21 hc21
  sid=$space_sid
  parts_bodies s21 hc21
  echo 990000 > "$usage_file"
  n=$(stops_of s21 "$sid")
  type_line s21 "HC-BASH-EACH: echo one ;; echo two"
  wait_until 120 stops_past s21 "$sid" "$n" || true
  rm -f "$usage_file"
  auto=$(grep -c '"trigger":"auto"' "$(transcript_of s21 "$sid")" || true)
  after_compaction s21 hc21 "$sid"
  small=$(held_in_last "$sid" "$sp/bodies/small")
  if [ "$auto" -ge 1 ] && proof=$(whole_once_with_head "$sid" "$sp/bodies/big") &&
    [ "$small" = "1 of 1 inline once, 0 missing or cut, 0 more than once" ]; then
    verdict=PASS
  fi
  row 21 "$verdict" "parts 1-2 out, then the host compacts by itself mid-turn keeping part 2: the head again, each part once" \
    "automatic compactions: $auto; $split_said; the last request: ${proof:-none}; the small one: $small"
  end_window s21
}

# --- scenario 22: a perch whose stream poll was killed, after doctor --fix ----

scenario_22() {
  local sp=$run/s22 sid pid n body doctor fixed verdict=FAIL proof
  session_with_perch s22 hc22
  sid=$space_sid
  n=$(stops_of s22 "$sid")
  # shellcheck disable=SC2016
  type_line s22 'HC-BASH: "$VESK" poll hc22 listen > poll-22.out 2>&1 < /dev/null & echo $! > poll-22.pid'
  wait_until 60 stops_past s22 "$sid" "$n" || true
  pid=$(cat "$sp/proj/poll-22.pid" 2> /dev/null) || pid=""
  if [ -z "$pid" ] || ! tr '\0' ' ' < "/proc/$pid/cmdline" 2> /dev/null | grep -qF "poll hc22"; then
    row 22 FAIL "a stream poll killed by SIGKILL, then doctor --fix: the session's next prompt gets a new message once" \
      "the stream poll never ran"
    end_window s22
    return
  fi
  sleep 2
  kill -KILL "$pid"
  wait_until 10 sh -c "! kill -0 $pid" || true
  doctor=$(vesk_in s22 doctor 2>&1 | grep -F hc22 | tr '\n' ' ') || true
  fixed=$(vesk_in s22 doctor --fix 2>&1 | grep -F hc22 | tr '\n' ' ') || true
  body=$sp/bodies/after
  make_body "hc22-after" 300 "$body"
  vesk_in s22 send hc22 hc-tester < "$body" > /dev/null
  say_in s22 s22 "$sid" "after the fix" || true
  say_in s22 s22 "$sid" "and one more" || true
  if proof=$(evidence delivered --log "$req_log" --session "$sid" "$body"); then verdict=PASS; fi
  row 22 "$verdict" "a stream poll killed by SIGKILL, then doctor --fix: the session's next prompt gets a new message once" \
    "doctor: ${doctor:-nothing of hc22}; --fix: ${fixed:-nothing of hc22}; the last request: $proof; still pending: $(pending_of s22 hc22 hc22-after)"
  end_window s22
}
