#!/usr/bin/python3
"""The rows of the files a scripts/host-check run leaves behind, for
evidence.py: JSON lines, and the transcript's conversation as rows that name
their parent (hook rows, the calls of one answer, the chain of parents from
the newest row, a split message's parts). Standard library only.
"""

import glob
import json
import os
import re

TOO_LARGE = "Output too large"


def read_jsonl(path):
    rows = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                try:
                    rows.append(json.loads(line))
                except ValueError:
                    pass
    except OSError:
        pass
    return rows


def strings_in(value):
    """Every string inside a JSON value, in document order."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, list):
        for item in value:
            yield from strings_in(item)
    elif isinstance(value, dict):
        for key, item in value.items():
            if key in ("cache_control", "id", "tool_use_id", "type"):
                continue
            yield from strings_in(item)


def cmd_transcript(args):
    """Where the needle shows in the transcript's hook attachment rows."""
    counts = {}
    too_large = 0
    for row in read_jsonl(args.transcript):
        attachment = row.get("attachment") if row.get("type") == "attachment" else None
        if not isinstance(attachment, dict):
            continue
        kind = attachment.get("type", "")
        if not kind.startswith("hook_"):
            continue
        text = "\n".join(strings_in(attachment)) + "\n" + "\n".join(strings_in(row.get("rendered")))
        if TOO_LARGE in text:
            too_large += 1
        if args.needle in text:
            name = "%s/%s" % (kind, attachment.get("hookEvent") or attachment.get("hookName") or "?")
            counts[name] = counts.get(name, 0) + 1
    found = ", ".join("%s x%d" % item for item in sorted(counts.items())) or "not found"
    print("%s%s" % (found, "; %d 'Output too large' rows" % too_large if too_large else ""))
    return 0 if counts else 1


def cmd_row_written(args):
    """Whether the first hook attachment row holding the needle lies within
    the transcript's first SIZE bytes: "yes", "no", or "never" when no row
    holds it."""
    at = 0
    try:
        with open(args.transcript, "rb") as f:
            for raw in f:
                at += len(raw)
                try:
                    row = json.loads(raw)
                except ValueError:
                    continue
                attachment = row.get("attachment") if row.get("type") == "attachment" else None
                if not isinstance(attachment, dict) or not attachment.get("type", "").startswith("hook_"):
                    continue
                if args.needle in "\n".join(strings_in(attachment)):
                    print("yes" if at <= args.size else "no")
                    return 0
    except OSError:
        pass
    print("never")
    return 1


def cmd_rows_before(args):
    """The rows the host wrote before the first hook attachment row holding
    the needle: each row of 100 KB or more by its type and size, the rest
    counted; then where that row begins."""
    at, small, shown = 0, 0, []
    try:
        with open(args.transcript, "rb") as f:
            for raw in f:
                try:
                    row = json.loads(raw)
                except ValueError:
                    row = {}
                attachment = row.get("attachment") if row.get("type") == "attachment" else None
                if isinstance(attachment, dict) and attachment.get("type", "").startswith("hook_") and \
                        args.needle in "\n".join(strings_in(attachment)):
                    shown.append("%d smaller rows" % small)
                    print("%s; then the row holding it, at %.1f MB" % (", ".join(shown), at / 1e6))
                    return 0
                if len(raw) >= 100_000:
                    if small:
                        shown.append("%d smaller rows" % small)
                        small = 0
                    shown.append("%s row of %.1f MB" % (row.get("type", "?"), len(raw) / 1e6))
                else:
                    small += 1
                at += len(raw)
    except OSError:
        pass
    print("no row holds it")
    return 1


def row_kind(row):
    """A row of the conversation in a few words; None for the host's own
    bookkeeping rows."""
    kind = row.get("type")
    if kind == "queue-operation":
        return "queue-operation %s" % row.get("operation", "?")
    if kind == "attachment":
        attachment = row.get("attachment") or {}
        return "attachment %s" % attachment.get("type", "?") if isinstance(attachment, dict) else None
    if kind in ("user", "assistant"):
        content = (row.get("message") or {}).get("content")
        if isinstance(content, str):
            return "%s prompt" % kind
        blocks = [b.get("type", "?") for b in content or [] if isinstance(b, dict)]
        text = " ".join(strings_in(content))
        if "[Request interrupted by user" in text:
            return "%s interrupt note" % kind
        return "%s %s" % (kind, "+".join(blocks) or "?")
    return None


def cmd_row_after(args):
    """The rows the host wrote just before the first hook attachment row
    holding the needle: what the hook's output came with."""
    recent = []
    for row in read_jsonl(args.transcript):
        attachment = row.get("attachment") if row.get("type") == "attachment" else None
        if isinstance(attachment, dict) and attachment.get("type", "").startswith("hook_") and \
                args.needle in "\n".join(strings_in(attachment)):
            print("after %s" % ", ".join(recent[-3:]))
            return 0
        kind = row_kind(row)
        if kind:
            recent.append(kind)
    print("none")
    return 1


PART_RE = re.compile(r'<vesk_message_part n="(\d+)" of="(\d+)">(.*?)</vesk_message_part>', re.S)


def body_ranges(body, text, piece=32):
    """The stretches of the body that the text holds: [start, end) byte
    ranges found piece by piece, each edge then moved out byte by byte."""
    ranges = []
    for at in range(0, len(body), piece):
        if body[at:at + piece] not in text:
            continue
        end = min(at + piece, len(body))
        if ranges and ranges[-1][1] >= at:
            ranges[-1][1] = end
        else:
            ranges.append([at, end])
    for r in ranges:
        while r[0] > 0 and body[r[0] - 1:r[0] + piece] in text:
            r[0] -= 1
        while r[1] < len(body) and body[r[1] - piece + 1:r[1] + 1] in text:
            r[1] += 1
    return ranges


def shown_ranges(ranges, size):
    if not ranges:
        return "none of its %d bytes" % size
    return "bytes %s of %d" % (", ".join("%d-%d" % (a, b) for a, b in ranges), size)


def hook_row_holding(rows, needle):
    """The index of the first hook attachment row that holds the needle."""
    for i, row in enumerate(rows):
        attachment = row.get("attachment") if row.get("type") == "attachment" else None
        if isinstance(attachment, dict) and attachment.get("type", "").startswith("hook_") and \
                needle in "\n".join(strings_in(attachment)):
            return i
    return None


def blocks_of(row, kind):
    content = (row.get("message") or {}).get("content")
    return [b for b in content if isinstance(b, dict) and b.get("type") == kind] if isinstance(content, list) else []


def chain_from_newest(rows):
    """The uuids on the chain of parents from the newest conversation row
    back to a row without a parent (the first row, a compaction)."""
    by_id = {r["uuid"]: r for r in rows if isinstance(r.get("uuid"), str)}
    newest = next((r for r in reversed(rows) if isinstance(r.get("uuid"), str)), None)
    chain = set()
    while newest is not None and newest["uuid"] not in chain:
        chain.add(newest["uuid"])
        newest = by_id.get(newest.get("parentUuid"))
    return chain


HANDOUT_RE = re.compile(r'<vesk_messages handout="([^"]*)"')


def hook_parts(transcript, on_branch=False):
    """The numbered parts the transcript's hook rows hold, in the order the
    rows were written: (n, of, text, hookEvent), each hand-out's part once
    (a call's hook rows hold its output twice), a part handed out again once
    more; with on_branch only the rows on the chain of parents from the
    newest row."""
    seen, parts = set(), []
    rows = read_jsonl(transcript)
    chain = chain_from_newest(rows) if on_branch else None
    for row in rows:
        if chain is not None and row.get("uuid") not in chain:
            continue
        attachment = row.get("attachment") if row.get("type") == "attachment" else None
        if not isinstance(attachment, dict) or not attachment.get("type", "").startswith("hook_"):
            continue
        event = attachment.get("hookEvent") or attachment.get("hookName") or "?"
        for text in strings_in(attachment):
            handout = HANDOUT_RE.search(text)
            for m in PART_RE.finditer(text):
                key = (m.group(1), m.group(2), event, handout.group(1) if handout else "")
                if key not in seen:
                    seen.add(key)
                    parts.append((int(m.group(1)), int(m.group(2)), m.group(3), event))
    return parts


def cmd_split(args):
    """A split message as one conversation got it: the parts its hook rows
    hold and, with --text, what a poll printed (which stretch of the body,
    whether it holds the text of those parts, the sender's head)."""
    with open(args.body, encoding="utf-8") as f:
        body = f.read()
    parts = [p for p in hook_parts(args.transcript, args.on_branch) if body_ranges(body, p[2])]
    said = ["hook rows: %s" % (", ".join("part %d of %d at %s" % (n, of, ev) for n, of, _, ev in parts)
                                or "no part")]
    if args.text:
        try:
            with open(args.text, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            text = ""
        held = [n for n, _, part, _ in parts if any(
            body[a:b][len(body[a:b]) // 2:][:64] in text for a, b in body_ranges(body, part))]
        said.append("the poll printed %s in %d event lines, %s of those parts, the sender %s" % (
            shown_ranges(body_ranges(body, text), len(body)), text.count("<EVENT "),
            ("parts " + ", ".join(map(str, held))) if held else "none",
            "named" if args.sender and 'from="%s"' % args.sender in text else "not named"))
    print("; ".join(said))
    return 0 if split_as_expected(args, body, parts, text if args.text else None) else 1


def in_order(parts):
    """The parts that make the message head to tail in the order the
    conversation holds them (part 1, then the next part 2 after it, ...) up to
    the last, and how many other parts lie among them: the part a hook gave
    from a branch the host had just left (its rewind shows only after the next
    prompt's hook) is such a stray."""
    chosen, want = [], 1
    for n, of, part, _ in parts:
        if n == want and want <= of:
            chosen.append(part)
            want += 1
    whole = bool(parts) and want == parts[0][1] + 1
    return (chosen if whole else []), len(parts) - len(chosen)


def split_as_expected(args, body, parts, text):
    """--expect rest: the hooks handed out parts and the poll printed the rest
    of the body, none of those parts, under the sender's head; whole: the
    poll printed the whole body once, under the sender's head; from-start:
    the hook rows hold parts from the first on, the first one under the
    sender's head, and together the whole body."""
    named = 'from="%s"' % args.sender
    if args.expect == "rest":
        printed = body_ranges(body, text)
        covered = sorted(printed + [r for _, _, part, _ in parts for r in body_ranges(body, part)])
        reach = 0
        for a, b in covered:
            if a > reach:
                return False
            reach = max(reach, b)
        held = [n for n, _, part, _ in parts if any(
            body[a:b][len(body[a:b]) // 2:][:64] in text for a, b in body_ranges(body, part))]
        return bool(parts) and not held and reach == len(body) and named in text
    if args.expect == "whole":
        return body_ranges(body, text) == [[0, len(body)]] and text.count(body[:64]) == 1 and named in text
    if args.expect == "in-order":
        chosen, strays = in_order(parts)
        joined = "".join(chosen)
        return bool(chosen) and named in chosen[0] and strays <= 1 and \
            body_ranges(body, joined) == [[0, len(body)]]
    if args.expect == "from-start":
        joined = "".join(part for _, _, part, _ in sorted(parts))
        return bool(parts) and min(p[0] for p in parts) == 1 and named in sorted(parts)[0][2] and \
            body_ranges(body, joined) == [[0, len(body)]]
    return True


def cmd_rows_from(args):
    """The rows from the last few before the first hook attachment row holding
    the needle to the transcript's end, in a few words each (a tool result by
    its first words): what the host wrote around a hand-out as it ended."""
    rows = read_jsonl(args.transcript)
    first = hook_row_holding(rows, args.needle)
    if first is None:
        print("no hook row holds it")
        return 1
    start = first
    while start > 0 and first - start < 3 and rows[start - 1].get("type") in ("user", "attachment"):
        start -= 1
    said = []
    for row in rows[start:]:
        attachment = row.get("attachment") if row.get("type") == "attachment" else None
        if isinstance(attachment, dict):
            said.append("attachment %s/%s" % (attachment.get("type", "?"), attachment.get("hookEvent") or "-"))
            continue
        content = (row.get("message") or {}).get("content")
        results = [b for b in content or [] if isinstance(b, dict) and b.get("type") == "tool_result"] \
            if isinstance(content, list) else []
        if results:
            text = " ".join(" ".join(strings_in(b.get("content"))) for b in results)
            said.append("result %r" % " ".join(text.split())[:args.width])
            continue
        kind = row_kind(row)
        if kind:
            said.append(kind)
        elif row.get("type"):
            said.append("%s%s" % (row["type"], "/" + row["subtype"] if row.get("subtype") else ""))
    print("; ".join(said))
    return 0


def cmd_answer_shape(args):
    """Where the first hook row holding the needle hangs: the hook, and for a
    tool call's hook which call of its answer (the host writes one assistant
    row per call, all with one message.id), what row it names as its parent,
    and whether it lies on the chain of parents from the newest row."""
    rows = read_jsonl(args.transcript)
    at = hook_row_holding(rows, args.needle)
    if at is None:
        print("no hook row holds it")
        return 1
    hook, chain = rows[at], chain_from_newest(rows)
    attachment = hook["attachment"]
    on_chain = "yes" if hook.get("uuid") in chain else "no"
    call = attachment.get("toolUseID")
    maker = next((r for r in rows if r.get("type") == "assistant"
                  and any(b.get("id") == call for b in blocks_of(r, "tool_use"))), None) if call else None
    if maker is None:
        print("handed out at %s; on the chain from the newest row: %s" % (attachment.get("hookEvent"), on_chain))
        return 0
    mid = (maker.get("message") or {}).get("id")
    answer = [r for r in rows if r.get("type") == "assistant" and (r.get("message") or {}).get("id") == mid]
    calls = [b.get("id") for r in answer for b in blocks_of(r, "tool_use")]
    number = {c: i + 1 for i, c in enumerate(calls)}
    parent = next((r for r in rows if r.get("uuid") == hook.get("parentUuid")), {})
    if parent in answer:
        hangs = "the answer's row of call %d" % number.get(blocks_of(parent, "tool_use")[0].get("id"), 0)
    elif blocks_of(parent, "tool_result"):
        hangs = "call %d's result" % number.get(blocks_of(parent, "tool_result")[0].get("tool_use_id"), 0)
    else:
        hangs = row_kind(parent) or parent.get("type", "nothing read")
    on = [str(number[b.get("id")]) for r in answer if r.get("uuid") in chain for b in blocks_of(r, "tool_use")]
    command = next((b.get("input") or {} for b in blocks_of(maker, "tool_use")), {}).get("command", "?")
    print("handed out at the PreToolUse of call %d of %d of one answer (%s); its row hangs off %s; "
          "on the chain from the newest row: %s (the chain holds call %s of that answer)" % (
              number[call], len(calls), command[:40], hangs, on_chain, ", ".join(on) or "none"))
    return 0


def cmd_transcript_path(args):
    paths = glob.glob(os.path.join(glob.escape(args.config), "projects", "*", args.session + ".jsonl"))
    if not paths:
        return 1
    print(paths[0])
    return 0
