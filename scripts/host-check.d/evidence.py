#!/usr/bin/python3
"""Reads what a scripts/host-check run left behind: the stand-in model's
request log, the probe plugin's hook log, transcripts, spools and perch
records. Each subcommand prints one short answer on standard output; the
check's rows are built from them. The transcript's readers live in rows.py.
Standard library only.
"""

import argparse
import json
import os
import sqlite3
import sys
import time

from rows import (TOO_LARGE, cmd_answer_shape, cmd_row_after, cmd_row_written, cmd_rows_before, cmd_rows_from,
                  cmd_split, cmd_transcript, cmd_transcript_path, read_jsonl, row_kind,
                  strings_in)

def main_requests(log, session):
    """The session's turns of the main loop (the side requests, such as the
    title, carry no tools), answered or not, in order."""
    return [r for r in read_jsonl(log)
            if r.get("path", "").split("?")[0] == "/v1/messages" and r.get("session") == session
            and (r.get("body") or {}).get("tools")]


def model_text(request):
    """What the model was given in the conversation of one request."""
    return "\n".join(strings_in((request.get("body") or {}).get("messages") or []))


def coverage(body, text, piece=64):
    """How the body's bytes are found in the text: every byte found, and the
    fewest times any stretch of it occurs (a message delivered twice occurs
    twice; one split over several hooks is found stretch by stretch)."""
    pos, least = 0, None
    while pos < len(body):
        lo, hi = min(piece, len(body) - pos), len(body) - pos
        if body[pos:pos + lo] not in text:
            return False, 0
        while lo < hi:  # the longest stretch from pos that the text holds
            mid = (lo + hi + 1) // 2
            if body[pos:pos + mid] in text:
                lo = mid
            else:
                hi = mid - 1
        seen = text.count(body[pos:pos + lo])
        least = seen if least is None else min(least, seen)
        pos += lo
    return True, least or 0


def repeated(body, text, piece=64):
    """Whether the text holds any stretch of the body twice: a message given
    in parts and then again whole is found once as a whole stretch, but each
    of its parts' stretches twice."""
    return any(text.count(body[at:at + piece]) > 1 for at in range(0, len(body) - piece + 1, piece))


def cmd_delivered(args):
    """Each body file against the last main request of the session: one line
    per body and a summary; exit 0 when every body is there whole, once."""
    requests = main_requests(args.log, args.session)
    if args.at is not None and not 0 < args.at <= len(requests):
        print("no request %d of session %s (%d in all)" % (args.at, args.session, len(requests)))
        return 1
    if not requests:
        print("no request of session %s" % args.session)
        return 1
    text = model_text(requests[-1] if args.at is None else requests[args.at - 1])
    ok = True
    counts = {"once": 0, "twice+": 0, "missing": 0}
    for path in args.bodies:
        with open(path, encoding="utf-8") as f:
            body = f.read()
        whole, least = coverage(body, text)
        if not whole:
            state = "missing"
        elif least == 1 and not repeated(body, text):
            state = "once"
        else:
            state = "twice+"
        counts[state] += 1
        ok = ok and state == "once"
        if args.verbose:
            print("%s %s" % (os.path.basename(path), state))
    too_large = text.count(TOO_LARGE)
    print("%d of %d messages inline once, %d missing or cut, %d more than once; "
          "'%s' shown %d times" % (counts["once"], len(args.bodies), counts["missing"], counts["twice+"],
                                   TOO_LARGE, too_large))
    return 0 if ok and too_large == 0 else 1


def cmd_request_count(args):
    """How many main requests of the session the stand-in has logged."""
    print(len(main_requests(args.log, args.session)))
    return 0


def cmd_request_has(args):
    """Whether the last main request of the session holds the needle."""
    requests = main_requests(args.log, args.session)
    if not requests:
        print("no-request")
        return 1
    count = model_text(requests[-1]).count(args.needle)
    print(count)
    return 0 if count else 1


def cmd_reached(args):
    """Which of the session's main requests hold the needle: how many do, and
    what the first one answered (the turn it belongs to)."""
    requests = main_requests(args.log, args.session)
    holding = [i for i, r in enumerate(requests) if args.needle in model_text(r)]
    if not holding:
        print("in no request")
        return 1
    first = requests[holding[0]]
    kind, value = next(iter((first.get("answer") or {"?": "?"}).items()))
    said = value if isinstance(value, str) else " ++ ".join(value)
    print("first in request %d of %d (answered %s %r), then in every later one: %s" % (
        holding[0] + 1, len(requests), kind, said[:60],
        "yes" if holding == list(range(holding[0], len(requests))) else "no"))
    return 0


def cmd_tool_output(args):
    """The text of the session's last Bash result as the model got it."""
    for request in reversed(main_requests(args.log, args.session)):
        for message in reversed((request.get("body") or {}).get("messages") or []):
            content = message.get("content")
            if not isinstance(content, list):
                continue
            for block in content:
                if isinstance(block, dict) and block.get("type") == "tool_result":
                    print("\n".join(strings_in(block.get("content"))))
                    return 0
    return 1


def cmd_answered_copies(args):
    """How often the first request the stand-in answered that holds the needle
    holds it (a Psyche's message after an outage: the request that is finally
    answered carries what the failed runs left in the session); exit 0 when
    once."""
    requests = [r for r in read_jsonl(args.log)
                if r.get("path", "").split("?")[0] == "/v1/messages" and args.needle in model_text(r)]
    failed = [r for r in requests if r.get("mode", "ok") != "ok"]
    answered = [r for r in requests if r.get("mode", "ok") == "ok"]
    if not answered:
        print("none answered (%d failed requests held it)" % len(failed))
        return 1
    copies = model_text(answered[0]).count(args.needle)
    print("%d copies of the message (%d failed requests held it before)" % (copies, len(failed)))
    return 0 if copies == 1 else 1


def cmd_answered_request(args):
    """The first request the stand-in answered that holds the needle, as the
    model got it: the model it named, the betas the host asked for, its size
    and how often it holds each --count text."""
    for r in read_jsonl(args.log):
        if r.get("path", "").split("?")[0] != "/v1/messages" or r.get("mode", "ok") != "ok":
            continue
        text = model_text(r)
        if args.needle not in text:
            continue
        body = r.get("body") or {}
        counts = "".join("; %r %d times" % (c, text.count(c)) for c in args.count)
        print("model %s, betas %s, %.1f MB%s" % (body.get("model"), r.get("beta") or "none",
                                                 len(json.dumps(body)) / 1e6, counts))
        return 0
    print("none answered")
    return 1


def answer_text(request):
    """What the stand-in answered a request: its text, or its Bash commands."""
    kind, value = next(iter((request.get("answer") or {"?": ""}).items()))
    return value if isinstance(value, str) else " ++ ".join(value or [])


def given_text(request):
    """What a request gave the model besides its own earlier answers (an
    answer that quotes a message is no copy of it)."""
    messages = (request.get("body") or {}).get("messages") or []
    return "\n".join(strings_in([m for m in messages if isinstance(m, dict) and m.get("role") != "assistant"]))


def cmd_answers(args):
    """Every request the stand-in answered whose messages (its earlier
    answers aside) hold the needle, by how often each holds it, and how often
    its answers hold the --answer text (the model answering the message):
    exit 0 when some request was answered and none held the needle more than
    once."""
    answered = [r for r in read_jsonl(args.log)
                if r.get("path", "").split("?")[0] == "/v1/messages" and r.get("mode", "ok") == "ok"]
    copies = [given_text(r).count(args.needle) for r in answered if args.needle in given_text(r)]
    said = sum(answer_text(r).count(args.answer) for r in answered) if args.answer else 0
    print("%d answered requests held it (copies in each: %s); the model answered it %d times" % (
        len(copies), ", ".join(map(str, copies)) or "-", said))
    return 0 if copies and max(copies) <= 1 else 1


def cmd_back_request(args):
    """The request at which the stand-in came back (its --back text): which of
    its session's requests it was, what it held, and the same for the --after
    requests of the session that followed it."""
    rows = [r for r in read_jsonl(args.log) if r.get("path", "").split("?")[0] == "/v1/messages"]

    def said(x):
        held = "".join(", %r x%d" % (c[:32], model_text(x).count(c)) for c in args.count)
        return "%.2f MB%s, %s %r" % (len(json.dumps(x.get("body"))) / 1e6, held,
                                     "answered" if x.get("mode", "ok") == "ok" else "failed", answer_text(x)[:40])

    for i, r in enumerate(rows):
        if not r.get("back"):
            continue
        same = [x for x in rows if x.get("session") == r.get("session")]
        after = [x for x in rows[i + 1:] if x.get("session") == r.get("session")][:args.after]
        print("at %s, request %d of the session's %d: %s; then: %s" % (
            time.strftime("%H:%M:%S", time.gmtime(r.get("t", 0))), same.index(r) + 1, len(same), said(r),
            "; ".join(said(x) for x in after) or "nothing"))
        return 0
    print("the stand-in never came back at a request")
    return 1


def cmd_compactions(args):
    """The transcript's compaction rows (system compact_boundary): when each
    was written, its trigger and token count, and what followed it."""
    rows = read_jsonl(args.transcript)
    said = []
    for i, row in enumerate(rows):
        if row.get("type") != "system" or row.get("subtype") != "compact_boundary":
            continue
        meta = row.get("compactMetadata") or {}
        nxt = [row_kind(x) or x.get("type", "?") for x in rows[i + 1:i + 4]]
        said.append("row %d at %s (trigger %s, preTokens %s), then %s" % (
            i + 1, row.get("timestamp", "?"), meta.get("trigger", "?"), meta.get("preTokens", "?"),
            ", ".join(nxt)))
    print("%d compactions%s" % (len(said), ": " + "; ".join(said) if said else ""))
    return 0


def cmd_failed_requests(args):
    """How many of the session's requests the stand-in answered with an error."""
    rows = [r for r in read_jsonl(args.log) if r.get("session") == args.session and r.get("mode", "ok") != "ok"]
    print(len(rows))
    return 0


def probe_rows(args):
    rows = []
    for row in read_jsonl(args.log):
        data = row.get("input") or {}
        if args.event and data.get("hook_event_name") != args.event:
            continue
        if args.session and data.get("session_id") != args.session:
            continue
        if args.source and data.get("source") != args.source:
            continue
        if args.pid and (row.get("env") or {}).get("CLAUDE_PID") != args.pid:
            continue
        if args.command and (data.get("tool_input") or {}).get("command") != args.command:
            continue
        if args.prompt and data.get("prompt") != args.prompt:
            continue
        rows.append(row)
    return rows


def cmd_probe_count(args):
    print(len(probe_rows(args)))
    return 0


def cmd_probe_get(args):
    """A field of the last matching hook run: input.KEY or env.NAME."""
    rows = probe_rows(args)
    if not rows:
        return 1
    value = rows[-1]
    for part in args.field.split("."):
        value = value.get(part) if isinstance(value, dict) else None
    if value is None:
        return 1
    print(value if isinstance(value, str) else json.dumps(value))
    return 0


def cmd_spool(args):
    """The spool's rows, oldest first, one JSON line each."""
    if not os.path.exists(args.db):
        return 0
    con = sqlite3.connect("file:%s?mode=ro" % args.db, uri=True, timeout=5)
    try:
        for rid, sender, body, delivered in con.execute(
                "SELECT id, from_id, body, delivered FROM messages ORDER BY id"):
            print(json.dumps({"id": rid, "from": sender, "body": body, "delivered": delivered}))
    finally:
        con.close()
    return 0


def cmd_json_field(args):
    """A top-level member of a JSON file (a perch record, the version sentinel)."""
    try:
        with open(args.file, encoding="utf-8") as f:
            value = json.load(f).get(args.key)
    except (OSError, ValueError, AttributeError):
        return 1
    if value is None:
        return 1
    print(value if isinstance(value, str) else json.dumps(value))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="cmd", required=True)

    p = sub.add_parser("delivered")
    p.add_argument("--log", required=True)
    p.add_argument("--session", required=True)
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--at", type=int, help="the session's main request with this number (from 1), not the last")
    p.add_argument("bodies", nargs="+")
    p.set_defaults(run=cmd_delivered)

    p = sub.add_parser("request-count")
    p.add_argument("--log", required=True)
    p.add_argument("--session", required=True)
    p.set_defaults(run=cmd_request_count)

    p = sub.add_parser("request-has")
    p.add_argument("--log", required=True)
    p.add_argument("--session", required=True)
    p.add_argument("needle")
    p.set_defaults(run=cmd_request_has)

    p = sub.add_parser("reached")
    p.add_argument("--log", required=True)
    p.add_argument("--session", required=True)
    p.add_argument("needle")
    p.set_defaults(run=cmd_reached)

    p = sub.add_parser("tool-output")
    p.add_argument("--log", required=True)
    p.add_argument("--session", required=True)
    p.set_defaults(run=cmd_tool_output)

    p = sub.add_parser("answered-copies")
    p.add_argument("--log", required=True)
    p.add_argument("needle")
    p.set_defaults(run=cmd_answered_copies)

    p = sub.add_parser("answered-request")
    p.add_argument("--log", required=True)
    p.add_argument("--count", action="append", default=[])
    p.add_argument("needle")
    p.set_defaults(run=cmd_answered_request)

    p = sub.add_parser("answers")
    p.add_argument("--log", required=True)
    p.add_argument("--answer", default="")
    p.add_argument("needle")
    p.set_defaults(run=cmd_answers)

    p = sub.add_parser("back-request")
    p.add_argument("--log", required=True)
    p.add_argument("--count", action="append", default=[])
    p.add_argument("--after", type=int, default=3)
    p.set_defaults(run=cmd_back_request)

    p = sub.add_parser("compactions")
    p.add_argument("--transcript", required=True)
    p.set_defaults(run=cmd_compactions)

    p = sub.add_parser("failed-requests")
    p.add_argument("--log", required=True)
    p.add_argument("--session", required=True)
    p.set_defaults(run=cmd_failed_requests)

    for name, run in (("probe-count", cmd_probe_count), ("probe-get", cmd_probe_get)):
        p = sub.add_parser(name)
        p.add_argument("--log", required=True)
        p.add_argument("--event")
        p.add_argument("--session")
        p.add_argument("--source")
        p.add_argument("--pid")
        p.add_argument("--command")
        p.add_argument("--prompt")
        if name == "probe-get":
            p.add_argument("field")
        p.set_defaults(run=run)

    p = sub.add_parser("transcript")
    p.add_argument("--transcript", required=True)
    p.add_argument("needle")
    p.set_defaults(run=cmd_transcript)

    p = sub.add_parser("row-written")
    p.add_argument("--transcript", required=True)
    p.add_argument("--size", type=int, required=True)
    p.add_argument("needle")
    p.set_defaults(run=cmd_row_written)

    p = sub.add_parser("rows-before")
    p.add_argument("--transcript", required=True)
    p.add_argument("needle")
    p.set_defaults(run=cmd_rows_before)

    p = sub.add_parser("row-after")
    p.add_argument("--transcript", required=True)
    p.add_argument("needle")
    p.set_defaults(run=cmd_row_after)

    p = sub.add_parser("split")
    p.add_argument("--transcript", required=True)
    p.add_argument("--body", required=True)
    p.add_argument("--text")
    p.add_argument("--sender", default="")
    p.add_argument("--expect", choices=("rest", "whole", "from-start", "in-order"))
    p.add_argument("--on-branch", action="store_true")
    p.set_defaults(run=cmd_split)

    p = sub.add_parser("rows-from")
    p.add_argument("--transcript", required=True)
    p.add_argument("--width", type=int, default=150)
    p.add_argument("needle")
    p.set_defaults(run=cmd_rows_from)

    p = sub.add_parser("answer-shape")
    p.add_argument("--transcript", required=True)
    p.add_argument("needle")
    p.set_defaults(run=cmd_answer_shape)

    p = sub.add_parser("transcript-path")
    p.add_argument("--config", required=True)
    p.add_argument("session")
    p.set_defaults(run=cmd_transcript_path)

    p = sub.add_parser("spool")
    p.add_argument("db")
    p.set_defaults(run=cmd_spool)

    p = sub.add_parser("json-field")
    p.add_argument("file")
    p.add_argument("key")
    p.set_defaults(run=cmd_json_field)

    args = parser.parse_args()
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
