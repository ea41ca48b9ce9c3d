#!/usr/bin/python3
"""A stand-in for the model API, for scripts/host-check.

Listens on a free loopback port (written to --port-file once it listens) and
answers the agent CLI the way the API does: POST /v1/messages in the
streaming server-sent-events form (or one JSON message when the request does
not ask for a stream), POST /v1/messages/count_tokens with a token count, and
anything else with an empty JSON object. Every request is appended to
--log as one JSON line, with its anthropic-beta header (the host asks for a
1M-token context there), so the check can read what the model was given. The
model's name is not judged: any one is answered alike.

What it answers comes from the newest prompt of the conversation:
  HC-BASH: <command>   one line per Bash tool call, made one after the other;
                       once every call has its result the turn ends with
                       "HC-DONE"
  HC-BASH-EACH: <c1> ;; <c2> ...
                       the same for the commands of one line (a prompt typed
                       into the interactive host is one line); a step
                       <c2> ++ <c3> is one answer with two Bash calls, which
                       the host runs side by side
  HC-SAY: <text>       the answer is <text>
  HC-WAIT: <secs>      the first request of this prompt gets nothing at all
                       for that long (a model slow to begin), then its answer;
                       "HC-WAIT: <secs> HC-BASH-EACH: ..." on one line holds
                       back the answer that makes the first calls
  HC-SLOW: <secs>      the first request of this prompt gets the start of the
                       answer and its first text at once, the rest after that
                       long (an answer that streams slowly); in
                       "HC-SLOW: <secs> HC-BASH-EACH: c1 ++ c2" the first call
                       is whole before the pause, so the host starts it (its
                       hooks, a read-only command) while the rest streams
  <EVENT type="msg" ...>body</EVENT> lines (a Psyche turn): the answer holds
                       one [[REPLY]]ack:<body>[[/REPLY]] per message
  "(The message above came while the model could not be reached ..."
                       (the Psyche's request for the answer to a message
                       its session kept from a failed try), or an <EVENT>
                       line of another type (a signoff, a pulse): answered
                       as the message lines of the texts before it in that
                       user message, one REPLY per copy (a model answers
                       what its turn holds unanswered)
  anything else        the answer is "HC-OK"
A request for structured output (the session's title, say) gets the
smallest JSON value its schema accepts; a request without tools never gets a
tool call.

The file --mode, read at each request, turns answers into failures: absent,
empty or "ok" answers; a number such as 529 or 400 answers with that HTTP
status and an api_error body; a named failure answers as the API does:
  overloaded   529, overloaded_error "Overloaded"
  ratelimit    429, rate_limit_error, with a retry-after of 1 s
  toolong      400, invalid_request_error "prompt is too long: ..."
  invalid      400, invalid_request_error (a malformed request)
  reset        the connection is closed without an answer
  hang         no answer at all until the client gives up
The file --usage, when it holds a number, is the input token count the next
answer of a main turn reports (once; the file is then removed), as an answer
does when the conversation nears the model's context: the host compacts it by
itself before its next request.
The file --refuse, when it exists and is not empty, names a text: any request
that holds it anywhere gets the toolong answer, whatever the mode (the API
refuses a conversation that holds a message past the model's context, turn
after turn).
The file --back, when it names a text, brings the API back at the moment a
request that holds it comes while the mode fails: the mode file turns to "ok"
(and the --back file is emptied) before that request is answered, so that an
outage ends at the request that opens a compaction, say. Standard library
only.
"""

import argparse
import html
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EVENT_RE = re.compile(r'<EVENT type="msg"[^>]*>(.*?)</EVENT>', re.S)
ASKS_ABOVE = re.compile(r"\s*\(The message above came while the model could not be reached")
OTHER_EVENT = re.compile(r'\s*<EVENT type="(?!msg")')
LOG_LOCK = threading.Lock()


def texts_of(content):
    """Every text of a message's content, in order (tool results included)."""
    if isinstance(content, str):
        return [content]
    out = []
    for block in content or []:
        if not isinstance(block, dict):
            continue
        if isinstance(block.get("text"), str):
            out.append(block["text"])
        if block.get("type") == "tool_result":
            out.extend(texts_of(block.get("content")))
    return out


INTERRUPTED = "[Request interrupted by user"


def is_reminder(text):
    return text.lstrip().startswith("<system-reminder>")


def is_prompt(message):
    """A user message that is not only tool results: the start of a turn.

    After Escape in a tool call the host puts the next prompt into the user
    message that holds the calls' results and its interrupt note: a text
    after that note starts a turn too."""
    if message.get("role") != "user":
        return False
    content = message.get("content")
    if isinstance(content, str):
        return True
    blocks = [b for b in content or [] if isinstance(b, dict)]
    if not any(b.get("type") == "tool_result" for b in blocks):
        return True
    texts = [b["text"] for b in blocks if isinstance(b.get("text"), str)]
    noted = [i for i, t in enumerate(texts) if t.startswith(INTERRUPTED)]
    return bool(noted) and any(not is_reminder(t) and not t.startswith(INTERRUPTED)
                               for t in texts[noted[0] + 1:])


def current_turn(messages):
    """The turn's newest prompt and the number of tool calls made since it
    (an answer with two calls counts two).

    A prompt whose turn failed stays in the conversation, and the host puts
    the next prompt beside it in the same user message: the newest is the
    last text there that is not a system reminder, as a model would answer it.
    """
    start = None
    for i in range(len(messages) - 1, -1, -1):
        if is_prompt(messages[i]):
            start = i
            break
    if start is None:
        return "", 0
    texts = [t for t in texts_of(messages[start].get("content"))
             if not is_reminder(t) and not t.startswith(INTERRUPTED)]
    prompt = texts[-1] if texts else ""
    # A prompt that asks for the answer to the message above (a Psyche's
    # next try on a session that kept its failed one), or a Psyche event that
    # carries no message (a signoff's final turn, a pulse) on such a session,
    # is answered as a model would: the message lines of the texts before it
    # in the same user message, each copy once, so that a message kept twice
    # is answered twice.
    if ASKS_ABOVE.match(prompt) or (OTHER_EVENT.match(prompt) and not EVENT_RE.search(prompt)):
        prompt = "\n".join(t for t in texts[:-1] if EVENT_RE.search(t))
    calls = 0
    for message in messages[start + 1:]:
        if message.get("role") == "assistant" and isinstance(message.get("content"), list):
            calls += sum(1 for b in message["content"] if isinstance(b, dict) and b.get("type") == "tool_use")
    return prompt, calls


def schema_answer(schema):
    """The smallest JSON value that a structured-output schema accepts."""
    kind = schema.get("type")
    if kind == "object":
        return {k: schema_answer(v) for k, v in (schema.get("properties") or {}).items()
                if k in (schema.get("required") or [])}
    if kind == "array":
        return []
    if kind in ("integer", "number"):
        return 0
    if kind == "boolean":
        return False
    return "host-check"


def steps_of(prompt):
    """The prompt's Bash steps in order, each a list of the commands of one
    answer."""
    steps = [[m.group(1)] for m in re.finditer(r"^HC-BASH: (.*)$", prompt, re.M)]
    for each in re.finditer(r"^(?:HC-(?:WAIT|SLOW): [0-9]+ )?HC-BASH-EACH: (.*)$", prompt, re.M):
        for step in each.group(1).split(" ;; "):
            commands = [c.strip() for c in step.split(" ++ ") if c.strip()]
            if commands:
                steps.append(commands)
    return steps


def answer_for(body):
    """("text", str) or ("bash", [command, ...]) for a /v1/messages request."""
    fmt = (body.get("output_config") or {}).get("format") or {}
    if fmt.get("type") == "json_schema":
        return "text", json.dumps(schema_answer(fmt.get("schema") or {}))
    prompt, calls = current_turn(body.get("messages") or [])
    steps = steps_of(prompt)
    if steps and body.get("tools"):
        made = 0
        for step in steps:
            if calls <= made:
                return "bash", step
            made += len(step)
        return "text", "HC-DONE"
    said = re.search(r"^HC-SAY: (.*)$", prompt, re.M)
    if said:
        return "text", said.group(1)
    events = EVENT_RE.findall(prompt)
    if events:
        return "text", "\n".join("[[REPLY]]ack:%s[[/REPLY]]" % html.unescape(e.strip()) for e in events)
    return "text", "HC-OK"


def delay_of(body):
    """(where, seconds) of an HC-WAIT or HC-SLOW line in the turn's prompt,
    or None. "before": nothing is sent until then; "during": the answer's
    first text goes out first."""
    prompt, _ = current_turn(body.get("messages") or [])
    found = re.search(r"^HC-(WAIT|SLOW): ([0-9]+)", prompt, re.M)
    if not found:
        return None, prompt
    return ("before" if found.group(1) == "WAIT" else "during", int(found.group(2))), prompt


def sse(event, data):
    return ("event: %s\ndata: %s\n\n" % (event, json.dumps(data))).encode()


class Model:
    def __init__(self, log_path, mode_path, refuse_path, usage_path="", back_path=""):
        self.usage_path = usage_path
        self.back_path = back_path
        self.log_path = log_path
        self.mode_path = mode_path
        self.refuse_path = refuse_path
        self.counter = 0
        self.lock = threading.Lock()
        self.delayed = set()

    def first_delay(self, body):
        """The delay a request gets: only the first request of a prompt that
        asks for one (the same prompt sent again is answered at once)."""
        fmt = (body.get("output_config") or {}).get("format") or {}
        if fmt.get("type") == "json_schema":
            return None
        delay, prompt = delay_of(body)
        if delay is None:
            return None
        with self.lock:
            if prompt in self.delayed:
                return None
            self.delayed.add(prompt)
        return delay

    def next_id(self, prefix):
        with self.lock:
            self.counter += 1
            return "%s_hc%06d" % (prefix, self.counter)

    def mode(self):
        try:
            with open(self.mode_path) as f:
                return f.read().strip() or "ok"
        except OSError:
            return "ok"

    def input_tokens(self, body):
        """The input tokens an answer reports: 10, or once the --usage file's
        number for an answer of a main turn (one with tools)."""
        if not self.usage_path or not body.get("tools"):
            return 10
        with self.lock:
            try:
                with open(self.usage_path) as f:
                    count = int(f.read().strip() or "0")
                os.remove(self.usage_path)
            except (OSError, ValueError):
                return 10
        return count or 10

    def back_at(self, body):
        """Whether this request brings the API back (see --back): the mode
        file then says "ok" and the --back file is emptied, once."""
        if not self.back_path:
            return False
        with self.lock:
            try:
                with open(self.back_path, encoding="utf-8") as f:
                    needle = f.read().strip()
            except OSError:
                return False
            if not needle or needle not in json.dumps(body, ensure_ascii=False):
                return False
            for path, text in ((self.mode_path, "ok\n"), (self.back_path, "")):
                with open(path + ".tmp", "w") as f:
                    f.write(text)
                os.replace(path + ".tmp", path)
        return True

    def refused_text(self):
        if not self.refuse_path:
            return ""
        try:
            with open(self.refuse_path, encoding="utf-8") as f:
                return f.read().strip()
        except OSError:
            return ""

    def log(self, record):
        with LOG_LOCK, open(self.log_path, "a") as f:
            f.write(json.dumps(record) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "host-check-model"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return {"_unparsed": raw.decode("utf-8", "replace")}

    def send(self, status, ctype, payload):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("request-id", self.server.model.next_id("req"))
        self.end_headers()
        self.wfile.write(payload)

    def send_json(self, status, obj):
        self.send(status, "application/json", json.dumps(obj).encode())

    def do_GET(self):
        self.server.model.log({"t": time.time(), "method": "GET", "path": self.path})
        self.send_json(200, {})

    def do_HEAD(self):
        self.server.model.log({"t": time.time(), "method": "HEAD", "path": self.path})
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        model = self.server.model
        body = self.read_body()
        path = self.path.split("?", 1)[0]
        mode = model.mode()
        record = {"t": time.time(), "method": "POST", "path": self.path, "mode": mode,
                  "session": self.headers.get("x-claude-code-session-id"),
                  "beta": self.headers.get("anthropic-beta"), "body": body}
        if path == "/v1/messages/count_tokens":
            model.log(record)
            size = len(json.dumps(body.get("messages") or []))
            return self.send_json(200, {"input_tokens": max(1, size // 4)})
        if path != "/v1/messages":
            model.log(record)
            return self.send_json(200, {})
        if mode != "ok" and model.back_at(body):
            mode = record["mode"] = "ok"
            record["back"] = True
        refused = model.refused_text()
        if refused and refused in json.dumps(body, ensure_ascii=False):
            mode = "toolong"
        if mode != "ok":
            record["answer"] = {"status": mode}
            model.log(record)
            return self.fail(mode)
        kind, value = answer_for(body)
        record["answer"] = {kind: value}
        model.log(record)
        delay = model.first_delay(body)
        if delay and delay[0] == "before":
            time.sleep(delay[1])
        if body.get("stream"):
            return self.stream(body, kind, value, delay[1] if delay and delay[0] == "during" else 0)
        return self.send_json(200, self.message(body, kind, value))

    def fail(self, mode):
        """An error answer as the API gives it, or none at all."""
        if mode == "hang":
            # Held until the client gives up (or the stand-in ends).
            while True:
                time.sleep(3600)
        if mode == "reset":
            self.close_connection = True
            self.connection.shutdown(2)
            return None
        named = {
            "overloaded": (529, "overloaded_error", "Overloaded"),
            "ratelimit": (429, "rate_limit_error",
                          "This request would exceed the rate limit for your organization of 50 input "
                          "tokens per minute. Please try again later."),
            "toolong": (400, "invalid_request_error", "prompt is too long: 215045 tokens > 200000 maximum"),
            "invalid": (400, "invalid_request_error", "messages.0.content: Field required"),
        }
        if mode in named:
            status, kind, text = named[mode]
        else:
            status = int(mode) if mode.isdigit() else 500
            kind, text = "api_error", "host-check stand-in fails with %d" % status
        payload = json.dumps({"type": "error", "error": {"type": kind, "message": text}}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("request-id", self.server.model.next_id("req"))
        if status == 429:
            self.send_header("retry-after", "1")
        self.end_headers()
        self.wfile.write(payload)
        return None

    def message(self, body, kind, value):
        if kind == "bash":
            blocks = [{"type": "tool_use", "id": self.server.model.next_id("toolu"), "name": "Bash",
                       "input": {"command": command, "description": "host-check step"}} for command in value]
            stop = "tool_use"
        else:
            blocks = [{"type": "text", "text": value}]
            stop = "end_turn"
        return {"id": self.server.model.next_id("msg"), "type": "message", "role": "assistant",
                "model": body.get("model", "stand-in"), "content": blocks, "stop_reason": stop,
                "stop_sequence": None, "usage": {"input_tokens": 10, "output_tokens": 5}}

    def stream(self, body, kind, value, slow=0):
        message = self.message(body, kind, value)
        head = dict(message, content=[], stop_reason=None)
        head["usage"] = {"input_tokens": self.server.model.input_tokens(body), "output_tokens": 1}
        out = [sse("message_start", {"type": "message_start", "message": head})]
        for index, block in enumerate(message["content"]):
            if block["type"] == "tool_use":
                out.append(sse("content_block_start", {"type": "content_block_start", "index": index,
                                                       "content_block": dict(block, input={})}))
                out.append(sse("content_block_delta", {"type": "content_block_delta", "index": index, "delta": {
                    "type": "input_json_delta", "partial_json": json.dumps(block["input"])}}))
            else:
                out.append(sse("content_block_start", {"type": "content_block_start", "index": index,
                                                       "content_block": {"type": "text", "text": ""}}))
                out.append(sse("content_block_delta", {"type": "content_block_delta", "index": index,
                                                       "delta": {"type": "text_delta", "text": block["text"]}}))
            if slow and index == 0:
                if block["type"] == "tool_use":
                    out.append(sse("content_block_stop", {"type": "content_block_stop", "index": index}))
                # The answer has begun: its start and first block go out now.
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("request-id", self.server.model.next_id("req"))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(b"".join(out))
                self.wfile.flush()
                out = []
                time.sleep(slow)
                if block["type"] == "tool_use":
                    continue
            out.append(sse("content_block_stop", {"type": "content_block_stop", "index": index}))
        out.append(sse("message_delta", {"type": "message_delta", "delta": {
            "stop_reason": message["stop_reason"], "stop_sequence": None}, "usage": {"output_tokens": 5}}))
        out.append(sse("message_stop", {"type": "message_stop"}))
        if slow:
            self.close_connection = True
            self.wfile.write(b"".join(out))
            return None
        self.send(200, "text/event-stream", b"".join(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--mode", required=True)
    parser.add_argument("--refuse", default="")
    parser.add_argument("--usage", default="")
    parser.add_argument("--back", default="")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.model = Model(args.log, args.mode, args.refuse, args.usage, args.back)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
