#!/usr/bin/python3
"""A loopback stand-in for an OpenTelemetry collector's OTLP/HTTP trace receiver.

It serves, over plain HTTP (or HTTPS with the model hub's throw-away CA), on
127.0.0.1:

  POST /v1/traces (any path outside /_collector/)   records the request and answers

Every request is recorded as it arrived: method, path, headers, the body in
base64 and the time (seconds since the epoch) it was received. The answer is
the next scripted one whose "path" (a substring, default any) matches, else the
default answer (200 with an empty ExportTraceServiceResponse, "{}" for JSON):

  {"status": 204}                         any status, with an optional "body"
  {"status": 429, "retry_after": 2}       adds "Retry-After: 2"
  {"redirect": "http://127.0.0.1:PORT/v1/traces", "status": 307}
                                          answers the redirect to that URL
  {"hang": 5}                             answers nothing for 5 seconds (or until
                                          /_collector/release), then closes the
                                          connection without an answer
  {"status": 500, "body_mib": 256}        a chunked body of that many MiB, sent
                                          without pause until the server stops reading

  otlp_collector.py serve [--plain | --tls-dir DIR] [--port N] [--port-file FILE] [--verbose]

Control:
  GET  /_collector/health
  POST /_collector/script     one answer (or a list) for the next matching requests
  POST /_collector/default    the answer for every request no script matches
  POST /_collector/release    ends every hang now
  GET|DELETE /_collector/requests   the recorded requests (DELETE also forgets them)
"""

import argparse
import base64
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model_hub import StandInHandler, run_server  # noqa: E402


class CollectorState:
    def __init__(self):
        self.lock = threading.Lock()
        self.scripts = []
        self.default = {"status": 200}
        self.requests = []
        self.release = threading.Event()

    def answer_for(self, path):
        with self.lock:
            for script in self.scripts:
                if script.get("path", "") in path:
                    self.scripts.remove(script)
                    return script
            return dict(self.default)


class Handler(StandInHandler):
    server_version = "nimbarid-test-otlp-collector"
    log_name = "otlp_collector"

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        state = self.server.state
        if path.startswith("/_collector/"):
            return self.control(path[len("/_collector/"):], raw)
        with state.lock:
            state.requests.append({"method": self.command, "path": path, "headers": dict(self.headers.items()),
                                   "body": base64.b64encode(raw).decode(), "received_at": time.time()})
        self.answer(state.answer_for(path))

    def answer(self, script):
        if "hang" in script:
            self.server.state.release.wait(float(script["hang"]))
            return self.cut_connection()
        status = int(script.get("status", 200))
        if "body_mib" in script:
            return self.send_long_body(status, int(script["body_mib"]))
        headers = {}
        if "retry_after" in script:
            headers["Retry-After"] = str(script["retry_after"])
        if "redirect" in script:
            headers["Location"] = script["redirect"]
        body = script.get("body")
        if status == 204 or status == 304:
            body = ""
        elif body is None:
            json_request = "json" in (self.headers.get("Content-Type") or "")
            body = "{}" if json_request else ""
        headers["Content-Type"] = "application/json" if body.startswith("{") else "application/x-protobuf"
        self.send_raw(status, body.encode(), headers)

    def send_long_body(self, status, mib):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = b"%x\r\n%s\r\n" % (1 << 20, b"x" * (1 << 20))
        try:
            for _ in range(mib):
                self.wfile.write(piece)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    def control(self, what, raw):
        state = self.server.state
        if what == "health":
            return self.send_json(200, {"status": "ok"})
        if what == "script" and self.command == "POST":
            scripts = json.loads(raw or b"[]")
            with state.lock:
                state.scripts.extend(scripts if isinstance(scripts, list) else [scripts])
            return self.send_json(200, {"status": "ok"})
        if what == "default" and self.command == "POST":
            with state.lock:
                state.default = json.loads(raw or b"{}")
            return self.send_json(200, {"status": "ok"})
        if what == "release" and self.command == "POST":
            state.release.set()
            return self.send_json(200, {"status": "ok"})
        if what == "requests":
            with state.lock:
                seen = list(state.requests)
                if self.command == "DELETE":
                    state.requests.clear()
            return self.send_json(200, seen)
        self.send_json(404, {"error": "unknown control path"})


def main():
    parser = argparse.ArgumentParser(description="Loopback stand-in for an OTLP/HTTP trace collector.")
    commands = parser.add_subparsers(dest="command", required=True)
    s = commands.add_parser("serve", help="serve the collector")
    s.add_argument("--tls-dir", help="where the CA and server certificate are (made when missing)")
    s.add_argument("--plain", action="store_true", help="plain HTTP instead of HTTPS")
    s.add_argument("--port", type=int, default=0, help="0 (the default): a port the kernel chooses")
    s.add_argument("--port-file", help="also write the ready line to this file once listening")
    s.add_argument("--verbose", action="store_true", help="log every request to standard error")
    args = parser.parse_args()
    if not args.plain and not args.tls_dir:
        parser.error("serve needs --tls-dir or --plain")
    run_server(args, Handler, CollectorState())


if __name__ == "__main__":
    main()
