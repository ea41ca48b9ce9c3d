# Scenarios 23-24 and 28-29 of scripts/host-check, which sources this file: a live
# agent's Psyche through an outage longer than the CLI's own retries, when a
# newer installed version takes the Psyche over meanwhile, when Self's alarms
# beside the message make each try's prompt over a megabyte, when Self signs
# off while the message waits for its next try, and when the CLI compacts the
# session at the try that asks for a kept message's answer. The CLI keeps each
# failed prompt in the session and sends it with the next: the request finally
# answered must hold each message once, and each sender get one REPLY.
# shellcheck shell=bash disable=SC2317,SC2154,SC2034

psyche_log() { cat "$run/$1/zna/veskery/$2-psyche/wrapper.log" 2> /dev/null; }
psyche_logged() { psyche_log "$1" "$2" | grep -q -- "$3"; }
psyche_count() { psyche_log "$1" "$2" | grep -c -- "$3" || true; }

# How many REPLYs the perch SENDER of SPACE got from the Psyche of ID that
# answer the body in FILE.
acks() { evidence spool "$run/$1/zna/veskery/$3/spool.db" | grep -F "\"from\": \"$2-psyche\"" | grep -cF "ack:$(cat "$4")" || true; }
acked() { [ "$(acks "$@")" -ge 1 ]; }

# A Self session in SPACE (its tmux window of the same name) starts the live
# agent ID with its pulses every PERIOD seconds; VARS... join the space's
# environment, and so the Psyche wrapper's (VESK_PSYCHE_RETRY_SECS=1 for
# pauses of a second instead of the wrapper's own). False when the Psyche's
# first session did not start.
psyche_up() {
  local space=$1 id=$2 period=$3 n
  shift 3
  new_space "$space"
  space_extra=("$@")
  host_tmux "$space" "$plugin_plain" "$space"
  space_extra=()
  wait_until 60 probe_more_than "$space" 0 --event SessionStart || true
  wait_until 30 screen_has "$space" "❯" || true
  n=$(probe "$space" probe-count --event Stop)
  type_line "$space" "HC-BASH: \$LIVE start $id --period $period"
  wait_until 60 probe_more_than "$space" "$n" --event Stop || true
  live_agents+=("$space live stop $id")
  wait_until 120 psyche_logged "$space" "$id" 'init_session: session .* started (exit=0)'
}

psyche_down() {
  vesk_in "$1" live stop "$2" > /dev/null 2>&1 || true
  end_window "$1"
}

# Bounds the wait for anything more from the Psyche of ID by a later event of
# its own: it answers a later message from SENDER only after every turn the
# earlier ones could still cause.
answers_later() {
  local space=$1 id=$2 sender=$3 body=$run/$1/bodies/later
  make_body "$id-later" 80 "$body"
  vesk_in "$space" send "$id-psyche" "$sender" < "$body" > /dev/null
  wait_until 180 acked "$space" "$id" "$sender" "$body"
}

# A newer version of the tool installed as the host lists it: an
# installed_plugins.json in the space's config naming a version directory
# 99.0.0 whose vesk is a launcher of this build (a regular file of the user's,
# writable by nobody else).
install_newer() {
  local sp=$run/$1 dir=$run/$1/newer/99.0.0 quoted
  mkdir -p "$dir" "$sp/config/plugins"
  quoted=${vesk_exe//\'/\'\\\'\'}
  printf "#!/bin/sh\nexec '%s' \"\$@\"\n" "$quoted" > "$dir/vesk"
  chmod 755 "$dir/vesk"
  /usr/bin/python3 - "$dir" "$sp/config/plugins/installed_plugins.json" <<'PY'
import json, os, sys
path, out = sys.argv[1], sys.argv[2]
listing = {"version": 2, "plugins": {"zna@quelt": [
    {"scope": "user", "installPath": path, "version": os.path.basename(path)}]}}
with open(out + ".tmp", "w") as f:
    json.dump(listing, f, indent=2)
os.replace(out + ".tmp", out)
PY
}

# --- scenario 23: a handoff to a newer version during an outage -----------------

# The successor took the Psyche over, asked the session that kept the first
# message for its answer, and that try failed too.
s23_successor_asked() {
  psyche_log s23 hc23 | awk '/HANDOFF: taking the Psyche over/ { took = 1 }
    took && /asking for its answer/ { asked = 1 }
    asked && /session turn failed/ { failed = 1 } END { exit !failed }'
}

# How often the successor asked for the kept message's answer.
s23_successor_asks() {
  psyche_log s23 hc23 | awk '/HANDOFF: taking the Psyche over/ { took = 1 }
    took && /asking for its answer/ { n++ } END { print n + 0 }'
}

s23_all_acked() { acked s23 hc23 hc23-a "$run/s23/bodies/a" && acked s23 hc23 hc23-b "$run/s23/bodies/b" &&
  acked s23 hc23 hc23-c "$run/s23/bodies/c"; }

# Three asks from three senders wait while the stand-in answers 529 for 60 s
# (CLAUDE_CODE_MAX_RETRIES=2: each try of the CLI is three requests in about
# two seconds); once the CLI has kept the first, a newer version is
# installed, and the wrapper hands the Psyche over to it during the outage.
scenario_23() {
  local sp=$run/s23 what start s took="" asked="" later=no proof="" verdict=PASS copies count
  what="a newer version takes the Psyche over during 529 for 60 s (2 retries a run), three asks waiting: each once in the request that answers it, one REPLY each"
  if ! psyche_up s23 hc23 600 "VESK_PSYCHE_RETRY_SECS=1" "CLAUDE_CODE_MAX_RETRIES=2"; then
    row 23 FAIL "$what" "the Psyche's first session did not start: $(psyche_log s23 hc23 | tail -n 3 | tr '\n' ' ')"
    end_window s23
    return
  fi
  for s in a b c; do
    vesk_in s23 setup "hc23-$s" > /dev/null
    make_body "hc23-ask-$s" 80 "$sp/bodies/$s"
  done
  start=$(date +%s)
  model_mode overloaded
  for s in a b c; do vesk_in s23 send hc23-psyche "hc23-$s" < "$sp/bodies/$s" > /dev/null; done
  if wait_until 50 psyche_logged s23 hc23 "the CLI kept the message"; then
    install_newer s23
    wait_until $((start + 58 - $(date +%s))) psyche_logged s23 hc23 "HANDOFF: taking the Psyche over" &&
      took="$(($(date +%s) - start)) s into the outage"
    wait_until $((start + 58 - $(date +%s))) s23_successor_asked &&
      asked="$(($(date +%s) - start)) s into the outage"
  fi
  sleep $((start + 60 - $(date +%s) > 0 ? start + 60 - $(date +%s) : 0))
  model_mode ok
  wait_until "$psyche_wait" s23_all_acked || true
  answers_later s23 hc23 hc23-a && later=yes
  [ -n "$took" ] && [ -n "$asked" ] && [ "$later" = yes ] || verdict=FAIL
  for s in a b c; do
    count=$(acks s23 hc23 "hc23-$s" "$sp/bodies/$s")
    copies=$(evidence answered-copies --log "$req_log" "$(cat "$sp/bodies/$s")") || verdict=FAIL
    [ "$count" -eq 1 ] || verdict=FAIL
    proof+="ask $s: ${copies:-none}, REPLYs $count; "
  done
  row 23 "$verdict" "$what" \
    "the CLI kept the first ask $(psyche_count s23 hc23 'the CLI kept the message') times; $(psyche_log s23 hc23 | grep -o 'HANDOFF wrapper[^:]*: [a-z ]*target=.*' | head -n 1); taken over ${took:-not during the outage}; the successor asked for the kept ask's answer ${asked:-not during the outage} and $(s23_successor_asks) times in all; ${proof}failed tries $(psyche_count s23 hc23 'session turn failed'); a later ask answered: $later"
  psyche_down s23 hc23
}

# --- scenario 24: an alarm of 300,000 quotes beside the message -----------------

# The context window Self's /context shows in SPACE ("9k/1m tokens").
context_window() {
  local space=$1
  wait_until 30 screen_has "$space" "❯" || true
  type_line "$space" "/context"
  wait_until 30 screen_has "$space" "tokens" || true
  tmuxc capture-pane -p -t "$space" -S -60 > "$run/$space/context.txt"
  grep -m 1 -oE '[0-9.]+k?/[0-9.]+[kKmM] tokens' "$run/$space/context.txt" || echo "no window shown"
  tmuxc send-keys -t "$space" Escape
}

# An alarm of 300,000 `"` characters for Self in SPACE, which the wrapper
# sends beside the message at every try (quoted, 600,000 bytes).
alarm_of_quotes() {
  head -c 300000 /dev/zero | tr '\0' '"' > "$run/$1/bodies/alarm"
  vesk_in "$1" new-alarm "$2" +30m --message-file "$run/$1/bodies/alarm" > /dev/null
}

# The model Self and its Psyche run (ANTHROPIC_MODEL). The CLI takes "[1m]"
# only on a model it knows in a 1M-token form (it then sends the model's name
# without it and the beta context-1m-2025-08-07); on the aliases' models of
# 2.1.348 it drops it and keeps their 400k window.
wide_model="claude-opus-4-6[1m]"

# Self has an alarm of 300,000 `"` characters, which the wrapper sends beside
# the message at every try (quoted, 600,000 bytes; the CLI's row of the prompt
# is over a megabyte); the stand-in answers 529 for 40 s.
scenario_24() {
  local sp=$run/s24 what later=no verdict=FAIL copies count facts window
  what="an alarm of 300,000 quotes beside the ask, a 1M-token model ($wide_model), 529 for 40 s (2 retries a run): the ask once in the request answered, one REPLY"
  if ! psyche_up s24 hc24 600 "VESK_PSYCHE_RETRY_SECS=1" "CLAUDE_CODE_MAX_RETRIES=2" \
    "ANTHROPIC_MODEL=$wide_model"; then
    row 24 FAIL "$what" "the Psyche's first session did not start: $(psyche_log s24 hc24 | tail -n 3 | tr '\n' ' ')"
    end_window s24
    return
  fi
  window=$(context_window s24)
  vesk_in s24 setup hc24-asker > /dev/null
  alarm_of_quotes s24 hc24
  make_body "hc24-ask" 80 "$sp/bodies/ask"
  model_mode overloaded
  vesk_in s24 send hc24-psyche hc24-asker < "$sp/bodies/ask" > /dev/null
  sleep 40
  model_mode ok
  wait_until "$psyche_wait" acked s24 hc24 hc24-asker "$sp/bodies/ask" || true
  answers_later s24 hc24 hc24-asker && later=yes
  count=$(acks s24 hc24 hc24-asker "$sp/bodies/ask")
  facts=$(evidence answered-request --log "$req_log" --count 'kind="OUTSTANDING_PULSES"' \
    --count "(The message above came" "$(cat "$sp/bodies/ask")") || true
  # Answered on the 1M model by the session that kept the ask (the note
  # beside it), not by a fresh one after a compaction the CLI gave up on.
  if copies=$(evidence answered-copies --log "$req_log" "$(cat "$sp/bodies/ask")") && [ "$count" -eq 1 ] &&
    [ "$later" = yes ] && [[ $facts == *context-1m* ]] && [[ $facts != *"'(The message above came' 0 times"* ]]; then
    verdict=PASS
  fi
  row 24 "$verdict" "$what" \
    "Self's /context: $window; the first request answered: ${copies:-none}; it: ${facts:-none}; REPLYs: $count; the CLI kept the ask $(psyche_count s24 hc24 'the CLI kept the message') times, asked for its answer $(psyche_count s24 hc24 'asking for its answer') times; failed tries $(psyche_count s24 hc24 'session turn failed'), fresh sessions after one $(psyche_count s24 hc24 'is left for a fresh one'); a later ask answered: $later"
  psyche_down s24 hc24
}

# Sleeps until the epoch second T (at once when it has passed).
sleep_until() {
  local left=$(($1 - $(date +%s)))
  [ "$left" -le 0 ] || sleep "$left"
}

# --- scenario 28: a signoff in an outage's pause while an ask waits -----------

# Rows IDS (three): a peer's ask comes as the stand-in begins 529 for OUTAGE
# seconds, with the CLI's own retries and the wrapper's own pause (30 s,
# doubling): its first try fails and the CLI keeps it in the session. 200 s
# in, while the wrapper waits for the ask's next try, Self signs off, and the
# wrapper runs its final session; at RESTART seconds Self starts its agent
# again. The ask is its sender's: one REPLY there, the model given it at most
# once a request and answering it once, and nothing of its answer in Self's
# spool.
signoff_rows() {
  local space=$2 outage=$3 restart=$4 what=$5 sp=$run/$2 agent=hc${2#s} start n kept="not kept" at_signoff
  local final started verdict proof later=no count self copies ask ids
  read -r -a ids <<< "$1"
  if ! psyche_up "$space" "$agent" 600; then
    for n in "${ids[@]}"; do
      row "$n" FAIL "$what" "the Psyche's first session did not start: $(psyche_log "$space" "$agent" | tail -n 3 | tr '\n' ' ')"
    done
    end_window "$space"
    return
  fi
  vesk_in "$space" setup "$agent-asker" > /dev/null
  make_body "$agent-ask" 80 "$sp/bodies/ask"
  ask=$(cat "$sp/bodies/ask")
  model_mode overloaded
  start=$(date +%s)
  vesk_in "$space" send "$agent-psyche" "$agent-asker" < "$sp/bodies/ask" > /dev/null
  wait_until 120 psyche_logged "$space" "$agent" "the CLI kept the message" && kept="kept $(($(date +%s) - start)) s in"
  if [ "$outage" -lt 200 ]; then
    sleep_until $((start + outage))
    model_mode ok
  fi
  sleep_until $((start + 200))
  at_signoff="$(psyche_count "$space" "$agent" 'session turn failed') failed tries, the last $(psyche_log "$space" "$agent" |
    grep 'session turn failed' | tail -n 1 | grep -oE '^\[[0-9:]+\]|next try in [0-9]+ s' | tr '\n' ' ')"
  at_signoff+="at $(date -u +%T); the wrapper's last line: $(psyche_log "$space" "$agent" | tail -n 1 | cut -c1-100)"
  vesk_in "$space" live signoff "$agent" > "$sp/signoff.out" 2>&1 || true
  if [ "$outage" -ge 200 ]; then
    sleep_until $((start + outage))
    model_mode ok
  fi
  wait_until $((start + restart - 2 - $(date +%s))) psyche_logged "$space" "$agent" 'INIT_SIGNOFF: final session done' || true
  sleep_until $((start + restart))
  # In an outage the wrapper may run no final session at all: no line is no fault.
  final=$(psyche_log "$space" "$agent" | grep -F 'INIT_SIGNOFF:' | cut -c1-200 | tr '\n' ' ') || true
  n=$(probe "$space" probe-count --event Stop)
  type_line "$space" "HC-BASH: \$LIVE start $agent --period 600"
  wait_until 90 probe_more_than "$space" "$n" --event Stop || true
  # The new wrapper's log begins anew.
  started=$(psyche_log "$space" "$agent" | grep -oE 'init_session: session [0-9a-f-]+ started' | tail -n 1) || true
  wait_until "$psyche_wait" acked "$space" "$agent" "$agent-asker" "$sp/bodies/ask" || true
  answers_later "$space" "$agent" "$agent-asker" && later=yes
  count=$(acks "$space" "$agent" "$agent-asker" "$sp/bodies/ask")
  self=$(evidence spool "$sp/zna/veskery/$agent/spool.db" | grep -cF "ack:$ask" || true)
  copies=$(evidence answers --log "$req_log" --answer "ack:$ask" "$ask") && verdict=PASS || verdict=FAIL
  [[ $copies == *"the model answered it 1 times" ]] || verdict=FAIL
  proof="the CLI $kept; at the signoff: $at_signoff; the final session: ${final:-none}; after the start: ${started:-no session started}; REPLYs at the sender: $count, in Self's spool: $self; $copies; a later ask answered: $later"
  row "${ids[0]}" "$([ "$count" -eq 1 ] && echo PASS || echo FAIL)" "$what: the ask gets one REPLY at its sender" "$proof"
  row "${ids[1]}" "$verdict" "$what: no answered request holds the ask more than once, and the model answers it once" \
    "$copies"
  row "${ids[2]}" "$([ "$self" -eq 0 ] && echo PASS || echo FAIL)" "$what: none of the ask's answers in Self's spool" \
    "in Self's spool: $self; $(evidence spool "$sp/zna/veskery/$agent/spool.db" | grep -F "ack:$ask" |
      grep -oE 'from": "[^"]*' | sort | uniq -c | sed 's/^ *//; s/from": "/from /' | tr '\n' ' ')"
  psyche_down "$space" "$agent"
}

# (a-c) the signoff's final session runs in the outage, 60 s before its end;
# (d-f) the API is back 10 s before the signoff, the wrapper still in the pause
# before the ask's next try, so the final session reaches the model.
scenario_28() {
  signoff_rows "28a 28b 28c" s28 260 270 \
    "Self signs off 200 s into 529 for 260 s (the CLI's own retries, the wrapper's own pause) while a peer's ask waits for its next try; live start 10 s after the API is back"
  signoff_rows "28d 28e 28f" s28b 190 270 \
    "Self signs off 10 s after 529 for 190 s ended (the CLI's own retries, the wrapper's own pause) while a peer's ask waits for its next try; live start 70 s later"
}

# --- scenario 29: the compaction at the try that asks for a kept ask's answer --

# The request that opens the CLI's compaction: its instruction to summarize.
compact_needle="List ALL user messages that are not tool results"

s29_back() { [ ! -s "$back_file" ]; }

# The wrapper's last line about a try at or before the clock time HH:MM:SS.
s29_try_at() {
  psyche_log s29 hc29 | awk -v at="$1" 'substr($1, 2, 8) <= at && /asking for its answer|session turn failed|the CLI kept|session turn answered|must be compacted/ { last = $0 }
    END { print substr(last, 1, 160) }'
}

# Self's alarm of 300,000 quotes goes beside the ask at every try on a model
# of 400k tokens ("sonnet"), so that after a few tries the session nears its
# window; the stand-in answers 529 (2 retries a run) until the request that
# opens the CLI's compaction, and comes back there. That compaction comes at
# a try that asks the session for the kept ask's answer: the request answered
# after it holds the summary and the wrapper's note. The ask must get one
# REPLY all the same.
scenario_29() {
  local sp=$run/s29 what window start back="" back_at try uuid compactions count later=no verdict=FAIL ask
  what="an ask beside an alarm of 300,000 quotes on a 400k-token model (sonnet), 529 (2 retries a run) until the CLI compacts the session at the try that asks for the kept ask's answer: one REPLY"
  if ! psyche_up s29 hc29 600 "VESK_PSYCHE_RETRY_SECS=1" "CLAUDE_CODE_MAX_RETRIES=2" "ANTHROPIC_MODEL=sonnet"; then
    row 29 FAIL "$what" "the Psyche's first session did not start: $(psyche_log s29 hc29 | tail -n 3 | tr '\n' ' ')"
    end_window s29
    return
  fi
  window=$(context_window s29)
  vesk_in s29 setup hc29-asker > /dev/null
  alarm_of_quotes s29 hc29
  make_body "hc29-ask" 80 "$sp/bodies/ask"
  ask=$(cat "$sp/bodies/ask")
  printf '%s' "$compact_needle" > "$back_file"
  model_mode overloaded
  start=$(date +%s)
  vesk_in s29 send hc29-psyche hc29-asker < "$sp/bodies/ask" > /dev/null
  wait_until 300 s29_back && back="$(($(date +%s) - start)) s into the outage"
  : > "$back_file"
  model_mode ok
  wait_until "$psyche_wait" acked s29 hc29 hc29-asker "$sp/bodies/ask" || true
  answers_later s29 hc29 hc29-asker && later=yes
  count=$(acks s29 hc29 hc29-asker "$sp/bodies/ask")
  back_at=$(evidence back-request --log "$req_log" --after 2 --count "$compact_needle" \
    --count "(The message above came" --count "$ask") || true
  try=$(s29_try_at "$(grep -oE '^at [0-9:]+' <<< "$back_at" | cut -c4-)")
  uuid=$(psyche_log s29 hc29 | grep -oE 'init_session: session [0-9a-f-]+ started' | head -n 1 | awk '{ print $3 }')
  compactions=$(evidence compactions --transcript "$(transcript_of s29 "$uuid")") || true
  if [ "$count" -eq 1 ] && [ -n "$back" ] && [[ $try == *"asking for its answer"* ]]; then verdict=PASS; fi
  row 29 "$verdict" "$what" \
    "Self's /context: $window; the stand-in came back ${back:-never (the compaction came at no try of the outage)}, $back_at; the try then: ${try:-none}; the Psyche's session $uuid: $compactions; $(psyche_log s29 hc29 | grep -oE 'session turn answered after [0-9]+ failed tries' | head -n 1); REPLYs: $count; $(evidence answers --log "$req_log" --answer "ack:$ask" "$ask" || true); a later ask answered: $later"
  psyche_down s29 hc29
}
