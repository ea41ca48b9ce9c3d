# Scenarios 23-24 of scripts/host-check, which sources this file: a live
# agent's Psyche through an outage longer than the CLI's own retries, when a
# newer installed version takes the Psyche over meanwhile, and when Self's
# alarms beside the message make each try's prompt over a megabyte. The CLI
# keeps each failed prompt in the session and sends it with the next: the
# request finally answered must hold each message once, and each sender get
# one REPLY.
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
# environment, and so the Psyche wrapper's. False when the Psyche's first
# session did not start.
psyche_up() {
  local space=$1 id=$2 period=$3 n
  shift 3
  new_space "$space"
  space_extra=("VESK_PSYCHE_RETRY_SECS=1" "$@")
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
  if ! psyche_up s23 hc23 600 "CLAUDE_CODE_MAX_RETRIES=2"; then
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
  if ! psyche_up s24 hc24 600 "CLAUDE_CODE_MAX_RETRIES=2" "ANTHROPIC_MODEL=$wide_model"; then
    row 24 FAIL "$what" "the Psyche's first session did not start: $(psyche_log s24 hc24 | tail -n 3 | tr '\n' ' ')"
    end_window s24
    return
  fi
  wait_until 30 screen_has s24 "❯" || true
  type_line s24 "/context"
  wait_until 30 screen_has s24 "tokens" || true
  tmuxc capture-pane -p -t s24 -S -60 > "$sp/context.txt"
  window=$(grep -m 1 -oE '[0-9.]+k?/[0-9.]+[kKmM] tokens' "$sp/context.txt" || echo "no window shown")
  tmuxc send-keys -t s24 Escape
  vesk_in s24 setup hc24-asker > /dev/null
  head -c 300000 /dev/zero | tr '\0' '"' > "$sp/bodies/alarm"
  vesk_in s24 new-alarm hc24 +30m --message-file "$sp/bodies/alarm" > /dev/null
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
