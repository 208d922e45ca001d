#!/usr/bin/python3
"""A loopback stand-in for the vLLM engine's vllm-server, which needs a GPU and
a Python stack these machines do not have.

The server starts it as the backend program itself, through a wrapper named
`vllm-server` that sets NIMBO_VLLM_STATE to a state directory and
NIMBO_TEST_LLAMA_SERVER to the real llama-server, and runs

  vllm_backend.py --model TARGET --port P --host 127.0.0.1 --served-model-name NAME
                  --max-model-len N [more vLLM flags...]

TARGET is found as vLLM finds it: a directory, or a repository id ("org/name",
no ":variant") looked up in the model-hub cache (HF_HUB_CACHE, else
HF_HOME/hub, else ~/.cache/huggingface/hub) at the commit its refs/main names.
The first .gguf file there runs on the real llama-server (context N, one slot,
one thread) on another loopback port; a target that cannot be found, or a
fault rule, ends the program with exit code 1 before it listens, as vLLM does.

Plain HTTP on 127.0.0.1:P:
  GET  /health                  200 once llama-server is ready, else 503
  GET  /metrics                 Prometheus text with vllm: gauges (the running
                                requests counted here, waiting 0, a cache usage
                                of 0.25, and vllm:num_requests_waiting_by_reason
                                at 9) and a counter, or the fault rules' "metrics"
  POST /tokenize                vLLM's tokenizer route: {"model", "messages" (the
                                chat template applied by llama-server) or
                                "prompt"} -> {"count", "max_model_len", "tokens"}
  POST /v1/chat/completions     checked as vLLM checks them (the served name, and the
  POST /v1/completions          prompt plus "max_completion_tokens" / "max_tokens" within
                                N, else 400 with vLLM's message), then relayed to
                                llama-server, streams as they come
  POST /v1/responses, GET /v1/models   relayed

The state directory, read and written anew on every start and request:
  launches.jsonl  one line per start: {"service": "vllm-server", "argv", "env"
                  (the whole environment), "shim": {"dir", "mode", "sitecustomize"}
                  for the first PYTHONPATH entry when it holds sitecustomize.py,
                  "model_file", or "error" when the start failed}
  requests.jsonl  one line per POST: {"service", "method", "path", "json"}
  faults.json     {"start_exit": CODE} ends every start with that code;
                  {"metrics": TEXT} is the metrics page.
"""

import http.client
import http.server
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading

STATE = os.environ.get("NIMBO_VLLM_STATE", "")
SERVICE = "vllm-server"


def state_path(name):
    return os.path.join(STATE, name)


def append_record(name, record):
    if not STATE:
        return
    with open(state_path(name), "a", encoding="utf-8") as out:
        out.write(json.dumps(record) + "\n")


def faults():
    try:
        with open(state_path("faults.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def parse_argv(argv):
    """vLLM's flags: --name value or --name=value; a bare flag is True."""
    flags = {}
    i = 0
    while i < len(argv):
        token = argv[i]
        i += 1
        if not token.startswith("--"):
            continue
        if "=" in token:
            name, value = token.split("=", 1)
            flags[name] = value
        elif i < len(argv) and not argv[i].startswith("--"):
            flags[token] = argv[i]
            i += 1
        else:
            flags[token] = True
    return flags


def hub_cache():
    if os.environ.get("HF_HUB_CACHE"):
        return os.environ["HF_HUB_CACHE"]
    if os.environ.get("HF_HOME"):
        return os.path.join(os.environ["HF_HOME"], "hub")
    return os.path.join(os.path.expanduser("~"), ".cache", "huggingface", "hub")


def model_directory(target):
    if os.path.isdir(target):
        return target
    if target.count("/") != 1 or ":" in target:
        raise SystemExit(f"vllm-server: '{target}' is not a local directory or a repository id")
    repo = os.path.join(hub_cache(), "models--" + target.replace("/", "--"))
    try:
        with open(os.path.join(repo, "refs", "main"), encoding="utf-8") as f:
            commit = f.read().strip()
    except OSError:
        raise SystemExit(f"vllm-server: repository '{target}' is not in the hub cache {hub_cache()}")
    return os.path.join(repo, "snapshots", commit)


def gguf_file(directory):
    for name in sorted(os.listdir(directory)):
        if name.endswith(".gguf"):
            return os.path.join(directory, name)
    raise SystemExit(f"vllm-server: no model weights in {directory}")


def shim_record():
    first = os.environ.get("PYTHONPATH", "").split(":")[0]
    module = os.path.join(first, "sitecustomize.py") if first else ""
    if not module or not os.path.isfile(module):
        return None
    with open(module, encoding="utf-8") as f:
        text = f.read()
    return {"dir": first, "mode": oct(stat.S_IMODE(os.stat(first).st_mode)), "sitecustomize": text}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Engine:
    def __init__(self, flags):
        self.name = flags.get("--served-model-name", "")
        self.max_model_len = int(flags.get("--max-model-len", "2048"))
        self.port = free_port()
        self.running = 0
        self.lock = threading.Lock()
        model = gguf_file(model_directory(str(flags.get("--model", ""))))
        self.model = model
        llama = os.environ.get("NIMBO_TEST_LLAMA_SERVER", "")
        if not llama:
            raise SystemExit("vllm-server: NIMBO_TEST_LLAMA_SERVER is not set")
        self.child = subprocess.Popen(
            [llama, "-m", model, "--host", "127.0.0.1", "--port", str(self.port), "-c", str(self.max_model_len),
             "-np", "1", "-t", "1", "--alias", self.name],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        data = None if body is None else json.dumps(body).encode()
        conn.request(method, path, body=data, headers={"Content-Type": "application/json"} if data else {})
        return conn, conn.getresponse()

    def call_json(self, method, path, body=None):
        conn, response = self.call(method, path, body)
        try:
            return response.status, json.loads(response.read() or b"null")
        finally:
            conn.close()

    def ready(self):
        try:
            status, _ = self.call_json("GET", "/health")
            return status == 200
        except OSError:
            return False

    def prompt_tokens(self, request):
        if "messages" in request:
            status, applied = self.call_json("POST", "/apply-template", {"messages": request["messages"]})
            if status != 200:
                raise ValueError(f"the chat template failed: {applied}")
            content, special = applied["prompt"], False
        else:
            content, special = request.get("prompt", ""), request.get("add_special_tokens", True)
        status, tokens = self.call_json("POST", "/tokenize", {"content": content, "add_special": special})
        if status != 200:
            raise ValueError(f"tokenization failed: {tokens}")
        return tokens["tokens"]

    def metrics(self):
        if "metrics" in faults():
            return faults()["metrics"]
        label = '{model_name="%s"}' % self.name
        lines = [
            "# HELP vllm:num_requests_running Number of requests in model execution batches.",
            "# TYPE vllm:num_requests_running gauge",
            f"vllm:num_requests_running{label} {float(self.running)}",
            "# HELP vllm:num_requests_waiting Number of requests waiting to be processed.",
            "# TYPE vllm:num_requests_waiting gauge",
            f"vllm:num_requests_waiting{label} 0.0",
            "# HELP vllm:gpu_cache_usage_factor GPU KV-cache usage. 1 means 100 percent usage.",
            "# TYPE vllm:gpu_cache_usage_factor gauge",
            f"vllm:gpu_cache_usage_factor{label} 0.25",
            "# HELP vllm:num_requests_waiting_by_reason Requests waiting, by reason.",
            "# TYPE vllm:num_requests_waiting_by_reason gauge",
            'vllm:num_requests_waiting_by_reason{model_name="%s",reason="capacity"} 9.0' % self.name,
            "# HELP vllm:prompt_tokens_total Number of prefill tokens processed.",
            "# TYPE vllm:prompt_tokens_total counter",
            f"vllm:prompt_tokens_total{label} 0.0",
        ]
        return "\n".join(lines) + "\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    engine = None

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def error(self, status, message, kind):
        self.answer(status, {"object": "error", "message": message, "type": kind, "param": None, "code": status})

    def do_GET(self):
        engine = self.engine
        if self.path == "/health":
            self.answer(200 if engine.ready() else 503, b"", "text/plain")
        elif self.path == "/metrics":
            self.answer(200, engine.metrics().encode(), "text/plain; version=0.0.4")
        elif self.path == "/v1/models":
            self.relay("GET", None)
        else:
            self.error(404, "Not Found", "NotFoundError")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        try:
            request = json.loads(raw)
        except ValueError:
            request = None
        append_record("requests.jsonl", {"service": SERVICE, "method": "POST", "path": self.path, "json": request})
        if not isinstance(request, dict):
            return self.error(400, "The request body is not a JSON object", "BadRequestError")
        if request.get("model") != self.engine.name:
            return self.error(404, f"The model `{request.get('model')}` does not exist.", "NotFoundError")
        if self.path == "/tokenize":
            tokens = self.engine.prompt_tokens(request)
            return self.answer(200, {"count": len(tokens), "max_model_len": self.engine.max_model_len,
                                     "tokens": tokens, "token_strs": None})
        if self.path in ("/v1/chat/completions", "/v1/completions"):
            refusal = self.context_refusal(request)
            if refusal:
                return self.error(400, refusal, "BadRequestError")
        if self.path in ("/v1/chat/completions", "/v1/completions", "/v1/responses"):
            return self.relay("POST", request)
        self.error(404, "Not Found", "NotFoundError")

    def context_refusal(self, request):
        prompt = len(self.engine.prompt_tokens(request))
        limit = self.engine.max_model_len
        wanted = request.get("max_completion_tokens", request.get("max_tokens"))
        if wanted is None:
            wanted = limit - prompt
        if not isinstance(wanted, int) or isinstance(wanted, bool):
            return f"max_tokens must be an integer, got {json.dumps(wanted)}"
        if prompt + wanted <= limit:
            return None
        return (f"This model's maximum context length is {limit} tokens. However, you requested "
                f"{prompt + wanted} tokens ({prompt} in the messages, {wanted} in the completion). "
                "Please reduce the length of the messages or completion.")

    def relay(self, method, request):
        engine = self.engine
        with engine.lock:
            engine.running += 1
        try:
            conn, response = engine.call(method, self.path, request)
            self.send_response(response.status)
            self.send_header("Content-Type", response.getheader("Content-Type", "application/json"))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                while True:
                    chunk = response.read1(65536)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client left: closing the connection below stops llama-server's generation
            conn.close()
        finally:
            with engine.lock:
                engine.running -= 1


def main():
    argv = sys.argv[1:]
    flags = parse_argv(argv)
    record = {"service": SERVICE, "argv": argv, "env": dict(os.environ), "shim": shim_record()}
    code = faults().get("start_exit")
    if code is not None:
        append_record("launches.jsonl", record)
        sys.exit(int(code))
    try:
        engine = Engine(flags)
    except SystemExit as stop:
        append_record("launches.jsonl", dict(record, error=str(stop)))
        print(stop, file=sys.stderr)
        sys.exit(1)
    append_record("launches.jsonl", dict(record, model_file=engine.model))

    def stop(*_):
        engine.child.terminate()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    Handler.engine = engine
    server = http.server.ThreadingHTTPServer((str(flags.get("--host", "127.0.0.1")), int(flags["--port"])), Handler)
    server.daemon_threads = True
    watcher = threading.Thread(target=lambda: (engine.child.wait(), os._exit(3)), daemon=True)
    watcher.start()
    try:
        server.serve_forever()
    finally:
        engine.child.terminate()


if __name__ == "__main__":
    main()
