#!/usr/bin/python3
"""A stand-in for the Riverbolt `rvb` tool, which keeps its own store of NPU
models and serves them. No NPU exists on the test machines; nimbarid runs this
script (through a wrapper named `rvb` that sets NIMBO_RVB_STATE) exactly as it
runs the tool:

  rvb list --json                                  {"models": [store entries]}
  rvb list --filter installed --quiet --json       {"models": [{"name"}]} of the installed ones
  rvb version --json                               {"version": "0.9.21"}
  rvb validate --json                              the NPU report (ready, corvane_device_found, ...)
  rvb pull NAME [--force] [--modelscope 1]         "[RVB]  ..." progress lines, then installs NAME
  rvb remove NAME                                  uninstalls NAME
  rvb serve NAME --ctx-len N --port P --host 127.0.0.1 [flags] --quiet
  rvb serve --asr 1 | --embed 1 | --decision NAME  --port P --host 127.0.0.1 [flags] --quiet

The state directory, read and written anew on every call:
  store.json     {"models": [...]}: the tool's store; each entry has "name", "installed",
                 optionally "url", "footprint", "label", "version" (the store's) and
                 "installed_version" (the copy on disk). A pull sets installed and
                 installed_version = version; a remove clears them.
  control.json   how the tool behaves (every key optional):
                   "version": text ("0.9.21"), "version_output": raw text instead of JSON,
                   "validate": the report object, "validate_output": raw text, "validate_exit": N,
                   "list_output": raw text for `list --json`, "list_exit": N,
                   "pull_delay": seconds between lines (0.02), "pull_hang": true (prints the first
                   file line, then sleeps until killed), "pull_silent": true (prints nothing and
                   sleeps until killed), "pull_exit": N, "config": the config.json a pull writes to
                   $RVB_MODEL_PATH/models/<repo>/config.json,
                   "remove_exit": N, "remove_hang": true,
                   "serve_delay": seconds before listening, "serve_exit": N (exits at once,
                   after writing the "serve_lines" list to standard error),
                   "systemone_refusal": "max_length_exceeded" (every question refused) or
                   "first" (only the first question refused).
  calls.jsonl    one {"argv": [...]} per call, in order.
  requests.jsonl one {"method", "path", "body" (JSON), "form" (multipart part names to sizes
                 and texts)} per HTTP request of a serve child.

A serve child answers on 127.0.0.1: GET /api/tags, /v1/models and /v1/systemone/models (its
readiness paths); POST /v1/chat/completions and /v1/completions ("rvb: " and the last user
message, JSON or server-sent events with "stream": true, ending with [DONE]); POST
/v1/embeddings (8 numbers per input); POST /v1/audio/transcriptions (a multipart form:
{"text": "heard N bytes"}); POST /v1/systemone (a decision request: for every question, a
probability per criterion, the criteria named in the text scoring highest).
"""

import email.parser
import email.policy
import http.server
import json
import os
import socketserver
import sys
import time

STATE = os.environ.get("NIMBO_RVB_STATE", "")


def path(name):
    return os.path.join(STATE, name)


def load(name, default):
    try:
        with open(path(name), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def save(name, value):
    tmp = path(name + ".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(tmp, path(name))


def record(name, entry):
    with open(path(name), "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def control():
    return load("control.json", {})


def store():
    return load("store.json", {"models": []})


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def sleep_forever():
    while True:
        time.sleep(3600)


def find(models, name):
    for model in models:
        if model.get("name") == name:
            return model
    return None


def list_models(argv):
    c = control()
    if "list_output" in c:
        sys.stdout.write(c["list_output"])
        return c.get("list_exit", 0)
    models = store()["models"]
    if "--filter" in argv and argv[argv.index("--filter") + 1] == "installed":
        say(json.dumps({"models": [{"name": m["name"]} for m in models if m.get("installed")]}))
    else:
        say(json.dumps({"models": models}))
    return c.get("list_exit", 0)


def version(argv):
    c = control()
    if "version_output" in c:
        sys.stdout.write(c["version_output"])
    else:
        say(json.dumps({"version": c.get("version", "0.9.21")}))
    return 0


def validate(argv):
    c = control()
    if "validate_output" in c:
        sys.stdout.write(c["validate_output"])
    else:
        report = {"ready": True, "corvane_device_found": True, "all_fw_ok": True, "kernel_ok": True,
                  "memlock_ok": True, "npu_driver_ok": True}
        say(json.dumps(c.get("validate", report)))
    return c.get("validate_exit", 0)


def repo_dir_name(url):
    url = url.rstrip("/").split("?")[0].split("#")[0]
    for cut in ("/tree/", "/resolve/"):
        if cut in url:
            url = url[: url.index(cut)]
            break
    return url.rsplit("/", 1)[-1]


def pull(argv):
    c = control()
    if c.get("pull_silent"):
        sleep_forever()
    name = argv[1] if len(argv) > 1 else ""
    state = store()
    model = find(state["models"], name)
    if model is None:
        say(f"[RVB]  Error: model '{name}' is not in the store")
        return 1
    if model.get("installed") and "--force" not in argv:
        say(f"[RVB]  Model '{name}' is already installed")
        return c.get("pull_exit", 0)
    delay = c.get("pull_delay", 0.02)
    files = [("config.json", 1.0), ("model.q4nx", 10.0)]
    say(f"[RVB]  Missing files ({len(files)})")
    for index, (file, megabytes) in enumerate(files, start=1):
        say(f"[RVB]  Downloading {index}/{len(files)}: {file}")
        if c.get("pull_hang"):
            sleep_forever()
        for step in (1, 2):
            time.sleep(delay)
            say(f"[RVB]  Downloading: {50.0 * step:.1f}% ({megabytes * step / 2:.1f} MB / {megabytes:.1f} MB)")
        say(f"[RVB]  Overall progress: {100.0 * index / len(files):.1f}%")
    exit_code = c.get("pull_exit", 0)
    if exit_code != 0:
        return exit_code
    model["installed"] = True
    if "version" in model:
        model["installed_version"] = model["version"]
    save("store.json", state)
    root = os.environ.get("RVB_MODEL_PATH", "")
    if root and model.get("url") and "config" in c:
        target = os.path.join(root, "models", repo_dir_name(model["url"]))
        os.makedirs(target, exist_ok=True)
        with open(os.path.join(target, "config.json"), "w", encoding="utf-8") as f:
            json.dump(c["config"], f)
    return 0


def remove(argv):
    c = control()
    if c.get("remove_hang"):
        sleep_forever()
    state = store()
    model = find(state["models"], argv[1] if len(argv) > 1 else "")
    if model is not None:
        model["installed"] = False
        model.pop("installed_version", None)
        save("store.json", state)
    return c.get("remove_exit", 0)


def parse_form(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        data = part.get_payload(decode=True) or b""
        parts[name] = {"size": len(data), "filename": part.get_filename(),
                       "content_type": part.get_content_type() if part.get_filename() else None}
        if part.get_filename() is None:
            parts[name]["text"] = data.decode("utf-8", "replace")
    return parts


def last_user_text(body):
    if "prompt" in body:
        return str(body["prompt"])
    for message in reversed(body.get("messages", [])):
        if message.get("role") == "user":
            content = message.get("content")
            return content if isinstance(content, str) else json.dumps(content)
    return ""


def decision_answer(body):
    text = str(body.get("state", "")).lower()
    refusal = control().get("systemone_refusal")
    answers = {}
    for number, (qid, question) in enumerate((body.get("questions") or {}).items()):
        if refusal == "max_length_exceeded" or (refusal == "first" and number == 0):
            answers[qid] = {"error": "max_length_exceeded", "message": "the state has more tokens than 64"}
            continue
        criteria = question.get("criteria") or []
        labels = list(criteria.keys()) if isinstance(criteria, dict) else list(criteria)
        weights = {label: (4.0 if label.lower() in text else 1.0) for label in labels}
        total = sum(weights.values()) or 1.0
        probabilities = {label: weight / total for label, weight in weights.items()}
        best = max(probabilities, key=probabilities.get) if probabilities else None
        answers[qid] = {"choice": best, "probabilities": probabilities}
    return {"model": body.get("model", ""), "answers": answers, "usage": {"input_tokens": len(text.split())}}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    model = ""

    def log_message(self, *args):
        pass

    def answer(self, status, document):
        data = json.dumps(document).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        record("requests.jsonl", {"method": "GET", "path": self.path})
        if self.path in ("/api/tags", "/v1/models", "/v1/systemone/models"):
            self.answer(200, {"models": [{"name": self.model}], "data": [{"id": self.model}]})
        else:
            self.answer(404, {"error": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        entry = {"method": "POST", "path": self.path}
        content_type = self.headers.get("Content-Type", "")
        if content_type.startswith("multipart/form-data"):
            entry["form"] = parse_form(content_type, raw)
        else:
            try:
                entry["body"] = json.loads(raw or b"null")
            except ValueError:
                entry["raw"] = raw.decode("utf-8", "replace")
        record("requests.jsonl", entry)
        body = entry.get("body") or {}
        if self.path == "/v1/chat/completions" or self.path == "/v1/completions":
            self.text_answer(body, self.path == "/v1/chat/completions")
        elif self.path == "/v1/embeddings":
            inputs = body.get("input", [])
            inputs = inputs if isinstance(inputs, list) else [inputs]
            data = [{"object": "embedding", "index": i, "embedding": [0.125 * (k + 1) for k in range(8)]}
                    for i, _ in enumerate(inputs)]
            self.answer(200, {"object": "list", "data": data, "model": body.get("model"),
                              "usage": {"prompt_tokens": len(inputs), "total_tokens": len(inputs)}})
        elif self.path == "/v1/audio/transcriptions":
            size = entry.get("form", {}).get("file", {}).get("size", 0)
            self.answer(200, {"text": f"heard {size} bytes"})
        elif self.path == "/v1/systemone":
            self.answer(200, decision_answer(body))
        else:
            self.answer(404, {"error": {"message": "no such path", "type": "not_found"}})

    def text_answer(self, body, chat):
        words = ("rvb: " + last_user_text(body)).split(" ")
        created = int(time.time())
        usage = {"prompt_tokens": 3, "completion_tokens": len(words), "total_tokens": 3 + len(words)}
        kind = "chat.completion" if chat else "text_completion"
        if not body.get("stream"):
            if chat:
                choice = {"index": 0, "message": {"role": "assistant", "content": " ".join(words)},
                          "finish_reason": "stop"}
            else:
                choice = {"index": 0, "text": " ".join(words), "finish_reason": "stop"}
            self.answer(200, {"id": "rvb-1", "object": kind, "created": created, "model": body.get("model"),
                              "choices": [choice], "usage": usage})
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        for i, word in enumerate(words):
            piece = word if i == 0 else " " + word
            delta = {"index": 0, "delta": {"content": piece}} if chat else {"index": 0, "text": piece}
            chunk = {"id": "rvb-1", "object": kind + ".chunk" if chat else kind, "created": created,
                     "model": body.get("model"), "choices": [delta]}
            self.wfile.write(f"data: {json.dumps(chunk)}\n\n".encode())
            self.wfile.flush()
        end = {"index": 0, "delta": {}, "finish_reason": "stop"} if chat else {"index": 0, "text": "",
                                                                             "finish_reason": "stop"}
        final = {"id": "rvb-1", "object": kind + ".chunk" if chat else kind, "created": created,
                 "model": body.get("model"), "choices": [end], "usage": usage}
        self.wfile.write(f"data: {json.dumps(final)}\n\ndata: [DONE]\n\n".encode())
        self.wfile.flush()
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def option(argv, name, default=None):
    return argv[argv.index(name) + 1] if name in argv and argv.index(name) + 1 < len(argv) else default


def serve(argv):
    c = control()
    if "serve_exit" in c:
        for line in c.get("serve_lines", []):
            sys.stderr.write(line + "\n")
        return c["serve_exit"]
    time.sleep(c.get("serve_delay", 0))
    host = option(argv, "--host", "127.0.0.1")
    if host != "127.0.0.1":
        say(f"refusing to listen on {host}")
        return 2
    Handler.model = option(argv, "--decision") or (argv[1] if len(argv) > 1 and not argv[1].startswith("-") else "")
    with Server((host, int(option(argv, "--port"))), Handler) as server:
        server.serve_forever()
    return 0


COMMANDS = {"list": list_models, "version": version, "validate": validate, "pull": pull, "remove": remove,
            "serve": serve}


def main(argv):
    if STATE:
        record("calls.jsonl", {"argv": argv})
    if not argv or argv[0] not in COMMANDS:
        say("usage: rvb list|version|validate|pull|remove|serve ...")
        return 2
    return COMMANDS[argv[0]](argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
