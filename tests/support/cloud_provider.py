#!/usr/bin/python3
"""A loopback stand-in for a cloud model provider, OpenAI- and Anthropic-style.

It serves, over HTTPS with a certificate from the model hub's throw-away CA
(or plain HTTP when asked), on 127.0.0.1:

  GET  /v1/models              the configured model list ({"data": [...]})
  POST /v1/chat/completions    a chat answer, JSON or server-sent events
  POST /v1/completions         a text completion, JSON or server-sent events
  POST /v1/responses           a streamed Responses-API answer
  POST /v1/messages            an Anthropic-style message, JSON or events

Every API request must carry the configured key in the configured header
(default "Authorization: Bearer <key>"), else it gets 401. An answer's text is
"echo: " and the last user message; usage counts are the number of words of
the prompt and of the answer. A streamed chat answer sends one chunk per word
and, when the request asks for usage (stream_options.include_usage), a last
chunk with "usage" and empty "choices", then "data: [DONE]".

  cloud_provider.py serve [--tls-dir DIR | --plain] [--port N] [--port-file FILE]
                          [--key KEY] [--verbose]

Control (never checked for a key):
  GET  /_provider/health
  POST /_provider/config      {"key", "header", "prefix", "models"} (each optional)
  POST /_provider/script      one scripted answer (or a list) for the next API
                              requests that match "path" (a substring of the
                              path): {"status", "body"} (a string or JSON), or
                              {"chunks": [text, ...], "cut": true} to stream the
                              texts as separate writes and, with "cut", close the
                              connection without ending the body ("repeat": N
                              sends the chunks N times without pausing, for a
                              large answer; "content_type" replaces
                              text/event-stream; "stall": S then sends nothing
                              more until the server closes the connection or S
                              seconds pass; "hold": NAME then ends the body once
                              POST /_provider/release {"hold": NAME} releases
                              it, unless the server closes the connection
                              first; at most HOLD_LIMIT seconds on); {"redirect":
                              "other-host"} answers 302 to the same path on
                              https://localhost:PORT (another origin).
  GET|DELETE /_provider/requests   method, path, headers and body of every API request
  GET  /_provider/stalls      {"open": N}: the stalled streams whose server is still connected
  GET  /_provider/holds       {"waiting": N}: the streams that sent their chunks and wait for their release,
                              their server still connected
  POST /_provider/release     {"hold": NAME}: the streams held under NAME end their bodies
"""

import argparse
import json
import os
import select
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model_hub import HOLD_LIMIT, StandInHandler, run_server  # noqa: E402


class ProviderState:
    def __init__(self, key):
        self.lock = threading.Lock()
        self.key = key
        self.header = "Authorization"
        self.prefix = "Bearer "
        self.models = [{"id": "gpt-4o-mini", "object": "model"},
                       {"id": "text-embedding-3-small", "object": "model"}]
        self.scripts = []
        self.requests = []
        self.open_stalls = 0
        self.waiting_holds = 0
        self.released = set()  # the names of released holds
        self.release_seen = threading.Condition(self.lock)

    # Until the name is released, the server closes the connection (it sends nothing more on it) or the
    # time passes: true for a release.
    def hold(self, name, connection):
        deadline = time.monotonic() + HOLD_LIMIT
        with self.release_seen:
            self.waiting_holds += 1
            try:
                while name not in self.released and time.monotonic() < deadline:
                    if select.select([connection], [], [], 0)[0]:
                        return False
                    self.release_seen.wait(0.05)
                return name in self.released
            finally:
                self.waiting_holds -= 1

    def release(self, name):
        with self.release_seen:
            self.released.add(name)
            self.release_seen.notify_all()

    def take_script(self, path):
        with self.lock:
            for script in self.scripts:
                if script.get("path", "") in path:
                    self.scripts.remove(script)
                    return script
        return None


def words(text):
    return [w for w in text.split() if w]


def last_user_text(body):
    if "messages" in body:
        for message in reversed(body.get("messages") or []):
            if message.get("role") == "user":
                content = message.get("content")
                if isinstance(content, list):
                    return " ".join(p.get("text", "") for p in content if isinstance(p, dict))
                return str(content or "")
        return ""
    if "input" in body:
        return str(body["input"]) if not isinstance(body["input"], list) else json.dumps(body["input"])
    return str(body.get("prompt", ""))


class Handler(StandInHandler):
    server_version = "nimbarid-test-cloud-provider"
    log_name = "cloud_provider"

    # --- Plumbing ----------------------------------------------------------------------------

    def start_stream(self, status=200, content_type="text/event-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

    def write_chunk(self, text):
        data = text.encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def end_stream(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def event(self, payload, name=None):
        text = ("event: %s\n" % name if name else "") + "data: " + json.dumps(payload) + "\n\n"
        self.write_chunk(text)

    # --- Requests ----------------------------------------------------------------------------

    def handle_any(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        path = self.path.split("?")[0]
        state = self.server.state
        if path.startswith("/_provider/"):
            return self.control(path[len("/_provider/"):], raw)
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            body = {"_unparsed": raw.decode(errors="replace")}
        with state.lock:
            state.requests.append({"method": self.command, "path": path, "headers": dict(self.headers.items()),
                                   "host": self.headers.get("Host", ""), "body": body})
            header, prefix, key = state.header, state.prefix, state.key
        script = state.take_script(path)
        if script and script.get("redirect") == "other-host":
            scheme = "http" if self.server.plain else "https"
            location = "%s://localhost:%d%s" % (scheme, self.server.server_address[1], self.path)
            return self.send_raw(302, b"", {"Content-Type": "text/plain", "Location": location})
        if self.headers.get(header, None) != prefix + key:
            return self.send_json(401, {"error": {"message": "Invalid API key", "type": "invalid_request_error"}})
        if script:
            return self.scripted(script)
        if path == "/v1/models" and self.command == "GET":
            with state.lock:
                return self.send_json(200, {"object": "list", "data": list(state.models)})
        if path == "/v1/chat/completions":
            return self.chat(body, chat=True)
        if path == "/v1/completions":
            return self.chat(body, chat=False)
        if path == "/v1/responses":
            return self.responses_api(body)
        if path == "/v1/messages":
            return self.messages(body)
        self.send_json(404, {"error": {"message": "Not found: " + path}})

    def scripted(self, script):
        if "chunks" in script:
            self.start_stream(script.get("status", 200), script.get("content_type", "text/event-stream"))
            repeat = script.get("repeat")
            for _ in range(repeat or 1):
                for text in script["chunks"]:
                    self.write_chunk(text)
                    if not repeat:
                        time.sleep(0.02)
            if script.get("cut"):
                return self.cut_connection()
            if "stall" in script:
                return self.stall(script["stall"])
            if "hold" in script and not self.server.state.hold(script["hold"], self.connection):
                self.close_connection = True
                return None
            return self.end_stream()
        body = script.get("body", "")
        if isinstance(body, str):
            return self.send_raw(script.get("status", 200), body.encode(),
                                 {"Content-Type": script.get("content_type", "text/plain")})
        self.send_json(script.get("status", 200), body)

    # Silent until the server closes the connection (it sends nothing more on it) or the time passes.
    def stall(self, seconds):
        state = self.server.state
        with state.lock:
            state.open_stalls += 1
        try:
            select.select([self.connection], [], [], seconds)
        finally:
            with state.lock:
                state.open_stalls -= 1
        self.close_connection = True

    def chat(self, body, chat):
        prompt = last_user_text(body)
        answer = "echo: " + prompt
        usage = {"prompt_tokens": len(words(prompt)), "completion_tokens": len(words(answer)),
                 "total_tokens": len(words(prompt)) + len(words(answer)),
                 "prompt_tokens_details": {"cached_tokens": 1}}
        model = body.get("model", "")
        kind = "chat.completion" if chat else "text_completion"
        if not body.get("stream"):
            choice = {"index": 0, "finish_reason": "stop"}
            if chat:
                choice["message"] = {"role": "assistant", "content": answer}
            else:
                choice["text"] = answer
            return self.send_json(200, {"id": "cmpl-1", "object": kind, "model": model, "choices": [choice],
                                        "usage": usage})
        self.start_stream()
        pieces = words(answer)
        for i, word in enumerate(pieces):
            text = word if i == 0 else " " + word
            delta = {"index": 0, "finish_reason": None}
            if chat:
                delta["delta"] = {"content": text}
            else:
                delta["text"] = text
            self.event({"id": "cmpl-1", "object": kind + ".chunk", "model": model, "choices": [delta]})
        last = {"index": 0, "finish_reason": "stop"}
        last["delta" if chat else "text"] = {} if chat else ""
        self.event({"id": "cmpl-1", "object": kind + ".chunk", "model": model, "choices": [last]})
        if (body.get("stream_options") or {}).get("include_usage"):
            self.event({"id": "cmpl-1", "object": kind + ".chunk", "model": model, "choices": [], "usage": usage})
        self.write_chunk("data: [DONE]\n\n")
        self.end_stream()

    def responses_api(self, body):
        answer = "echo: " + last_user_text(body)
        self.start_stream()
        self.event({"type": "response.output_text.delta", "delta": answer}, "response.output_text.delta")
        self.event({"type": "response.completed", "response": {"status": "completed"}}, "response.completed")
        self.end_stream()

    def messages(self, body):
        answer = "echo: " + last_user_text(body)
        model = body.get("model", "")
        usage = {"input_tokens": len(words(last_user_text(body))), "output_tokens": len(words(answer))}
        if not body.get("stream"):
            return self.send_json(200, {"id": "msg_1", "type": "message", "role": "assistant", "model": model,
                                        "content": [{"type": "text", "text": answer}], "stop_reason": "end_turn",
                                        "usage": usage})
        self.start_stream()
        self.event({"type": "message_start", "message": {"id": "msg_1", "type": "message", "role": "assistant",
                                                         "model": model, "content": [], "usage": usage}},
                   "message_start")
        self.event({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
                   "content_block_start")
        self.event({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": answer}},
                   "content_block_delta")
        self.event({"type": "content_block_stop", "index": 0}, "content_block_stop")
        self.event({"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": usage}, "message_delta")
        self.event({"type": "message_stop"}, "message_stop")
        self.end_stream()

    def control(self, what, raw):
        state = self.server.state
        if what == "health":
            return self.send_json(200, {"status": "ok"})
        if what == "config" and self.command == "POST":
            change = json.loads(raw or b"{}")
            with state.lock:
                state.key = change.get("key", state.key)
                state.header = change.get("header", state.header)
                state.prefix = change.get("prefix", state.prefix)
                state.models = change.get("models", state.models)
            return self.send_json(200, {"status": "ok"})
        if what == "script" and self.command == "POST":
            scripts = json.loads(raw or b"[]")
            with state.lock:
                state.scripts.extend(scripts if isinstance(scripts, list) else [scripts])
            return self.send_json(200, {"status": "ok"})
        if what == "stalls":
            with state.lock:
                return self.send_json(200, {"open": state.open_stalls})
        if what == "holds":
            with state.lock:
                return self.send_json(200, {"waiting": state.waiting_holds})
        if what == "release" and self.command == "POST":
            state.release(json.loads(raw or b"{}").get("hold"))
            return self.send_json(200, {"status": "ok"})
        if what == "requests":
            with state.lock:
                if self.command == "DELETE":
                    state.requests.clear()
                return self.send_json(200, list(state.requests))
        self.send_json(404, {"error": "unknown control path"})


def main():
    parser = argparse.ArgumentParser(description="Loopback stand-in for a cloud model provider.")
    commands = parser.add_subparsers(dest="command", required=True)
    s = commands.add_parser("serve", help="serve the provider")
    s.add_argument("--tls-dir", help="where the CA and server certificate are (made when missing)")
    s.add_argument("--plain", action="store_true", help="plain HTTP instead of HTTPS")
    s.add_argument("--port", type=int, default=0, help="0 (the default): a port the kernel chooses")
    s.add_argument("--port-file", help="also write the ready line to this file once listening")
    s.add_argument("--key", default="test-provider-key", help="the API key every request must carry")
    s.add_argument("--verbose", action="store_true", help="log every request to standard error")
    args = parser.parse_args()
    if not args.plain and not args.tls_dir:
        parser.error("serve needs --tls-dir or --plain")
    run_server(args, Handler, ProviderState(args.key))


if __name__ == "__main__":
    main()
