#!/usr/bin/python3
"""A loopback stand-in for the Hugging Face and ModelScope model hubs.

It serves the hubs' own wire formats from a fixture directory, over HTTPS with
a certificate from a throw-away CA (or plain HTTP when asked), on 127.0.0.1.
Point HF_ENDPOINT and MODELSCOPE_ENDPOINT at its URL and SSL_CERT_FILE at its
CA. Only the Python 3 standard library and the openssl command are used.

  model_hub.py serve --fixtures DIR [--tls-dir DIR | --plain] [--port N]
                     [--port-file FILE] [--faults FILE] [--verbose]
  model_hub.py make-ca DIR

Fixture layout, read anew on every request (tests may change it while the hub
runs):

  DIR/<org>/<name>/hub.json            optional repository facts, below
  DIR/<org>/<name>/<commit>/<files>    one full snapshot per commit

hub.json members (all optional): "refs" (branch or tag name -> commit
directory name; "main" defaults to the greatest commit name, ModelScope's
"master" to "main"), "hubs" (["huggingface", "modelscope"] by default),
"token" (a gated repository: requests must carry it), "tags", "pipeline_tag",
"library_name", "downloads", "likes", "description", "gguf" (the GGUF facts
object; without it they are read from the first GGUF file's header),
"listed_sizes" (path -> the size the listings report instead of the real one;
downloads still serve the real bytes), "listing" (a list of [listed name, path
in the commit directory] pairs that replaces the files the listings name, for
names no file system holds such as "../x"; a download of a listed name serves
the first pair's file). Files are streamed in 1 MiB chunks.

Fault rules (POST /_hub/faults, or --faults FILE holding a list) match
requests by "route" (hf.info, hf.tree, hf.resolve, hf.search, ms.info,
ms.files, ms.download, ms.search), "repo", "path" (a substring of the request
target, percent-decoded) and "method"; "times" limits how often a rule fires.
Actions: "status" with optional "body", "headers" and "retry_after";
"cut_after" (close the connection after N body bytes); "corrupt" (serve other
bytes of the same length); "redirect": "other-host" (302 to the same file on
https://localhost:PORT/_cdn/..., another origin), "plain-http" (302 to the
same file over http://), "loop" (302 to the request's own target, forever) or
"no-location" (302 without a Location); "ignore_range" (a Range request gets
200 and the whole file); "range_from" (a Range request gets a 206 of the bytes
from this offset, whatever it asked); "extra_bytes" (N bytes more than the
file, in the body and its Content-Length); "pad_bytes" (a JSON answer followed
by N spaces, its length not announced); "delay_ms"; "hold" (a name:
wait until POST /_hub/release {"hold": name} releases it, at most HOLD_LIMIT
seconds); "rate" (serve the file at that many bytes per second).

Control: GET /_hub/health, GET|POST|DELETE /_hub/faults, GET|DELETE
/_hub/requests (every request seen: method, target (percent-decoded),
raw_target, route, repo, host and headers), POST /_hub/release.
"""

import argparse
import hashlib
import http.server
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

HF = "huggingface"
MS = "modelscope"
LFS_SUFFIXES = (".gguf", ".safetensors", ".bin", ".onnx", ".onnx_data", ".pth", ".ckpt", ".pt", ".zip")
LFS_MIN_SIZE = 10 * 1024 * 1024
# The longest a held request waits for its release.
HOLD_LIMIT = 120
FIXED_TIME = "2024-01-01T00:00:00.000Z"
CHUNK = 1024 * 1024


# --- Throw-away CA ------------------------------------------------------------------------------


def run_openssl(args):
    result = subprocess.run(["openssl"] + args, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("openssl " + " ".join(args[:2]) + " failed: " + result.stderr.strip())


def make_ca(directory):
    """Writes ca.pem, server.pem and server-key.pem (127.0.0.1 and localhost) unless present."""
    os.makedirs(directory, exist_ok=True)
    ca, ca_key = os.path.join(directory, "ca.pem"), os.path.join(directory, "ca-key.pem")
    cert, key = os.path.join(directory, "server.pem"), os.path.join(directory, "server-key.pem")
    if all(os.path.exists(p) for p in (ca, cert, key)):
        return
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run_openssl(["req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca, "-days", "2",
                 "-subj", "/CN=nimbarid test hub CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    csr, ext = os.path.join(directory, "server.csr"), os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run_openssl(["req"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
    run_openssl(["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                 "-out", cert, "-days", "2", "-extfile", ext])


# --- Fixtures -----------------------------------------------------------------------------------

_hash_cache = {}
_hash_lock = threading.Lock()


def file_digests(path):
    """(sha256 hex, git blob sha1 hex) of a file, cached by size and modification time."""
    st = os.stat(path)
    key = (path, st.st_size, st.st_mtime_ns)
    with _hash_lock:
        if key in _hash_cache:
            return _hash_cache[key]
    sha256, blob = hashlib.sha256(), hashlib.sha1(b"blob %d\0" % st.st_size)
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(CHUNK), b""):
            sha256.update(chunk)
            blob.update(chunk)
    digests = (sha256.hexdigest(), blob.hexdigest())
    with _hash_lock:
        _hash_cache[key] = digests
    return digests


class RepoFile:
    def __init__(self, path, disk_path, listed_size=None):
        self.path = path
        self.disk_path = disk_path
        self.disk_size = os.path.getsize(disk_path)
        self.size = self.disk_size if listed_size is None else listed_size
        self.sha256, self.blob_id = file_digests(disk_path)
        self.lfs = path.lower().endswith(LFS_SUFFIXES) or self.size >= LFS_MIN_SIZE

    def etag(self):
        return '"' + (self.sha256 if self.lfs else self.blob_id) + '"'


class Repo:
    def __init__(self, root, repo_id):
        self.id = repo_id
        self.dir = os.path.join(root, *repo_id.split("/"))
        meta_path = os.path.join(self.dir, "hub.json")
        self.meta = {}
        if os.path.exists(meta_path):
            with open(meta_path) as f:
                self.meta = json.load(f)
        self.commits = sorted(e for e in os.listdir(self.dir) if os.path.isdir(os.path.join(self.dir, e)))
        self.refs = dict(self.meta.get("refs", {}))
        if "main" not in self.refs and self.commits:
            self.refs["main"] = self.commits[-1]
        self.refs.setdefault("master", self.refs.get("main"))

    def served_on(self, hub):
        return hub in self.meta.get("hubs", [HF, MS])

    def commit_of(self, revision):
        if revision in self.refs and self.refs[revision] in self.commits:
            return self.refs[revision]
        return revision if revision in self.commits else None

    def files(self, commit):
        base = os.path.join(self.dir, commit)
        if "listing" in self.meta:
            return [RepoFile(name, os.path.join(base, *disk.split("/")), self.meta.get("listed_sizes", {}).get(name))
                    for name, disk in self.meta["listing"]]
        found = []
        for top, dirs, names in os.walk(base):
            dirs.sort()
            for name in sorted(names):
                disk = os.path.join(top, name)
                path = os.path.relpath(disk, base).replace(os.sep, "/")
                found.append(RepoFile(path, disk, self.meta.get("listed_sizes", {}).get(path)))
        return sorted(found, key=lambda f: f.path)

    def tags(self, commit):
        tags = list(self.meta.get("tags", []))
        if commit and "gguf" not in tags and any(f.path.lower().endswith(".gguf") for f in self.files(commit)):
            tags.append("gguf")
        return tags

    def allows(self, headers):
        token = self.meta.get("token")
        if not token:
            return True
        auth = headers.get("Authorization", "")
        cookie = headers.get("Cookie", "")
        return auth == "Bearer " + token or ("m_session_id=" + token) in cookie

    def gguf_facts(self, commit):
        if "gguf" in self.meta:
            return self.meta["gguf"]
        ggufs = [f for f in self.files(commit) if f.path.lower().endswith(".gguf") and "mmproj" not in f.path.lower()]
        if not ggufs:
            return None
        try:
            return read_gguf_facts(ggufs[0].disk_path)
        except (ValueError, struct.error, IndexError):
            return {"total": 0}


def load_repo(root, repo_id, kind=None):
    """The fixture repository owner/name below root as a `kind` (a hub Repo by default), or None."""
    parts = repo_id.split("/")
    if len(parts) != 2 or any(p in ("", ".", "..") or p.startswith("_") for p in parts):
        return None
    if not os.path.isdir(os.path.join(root, *parts)):
        return None
    return (kind or Repo)(root, repo_id)


def all_repos(root):
    repos = []
    for org in sorted(os.listdir(root)):
        if org.startswith("_") or not os.path.isdir(os.path.join(root, org)):
            continue
        for name in sorted(os.listdir(os.path.join(root, org))):
            repo = load_repo(root, org + "/" + name)
            if repo:
                repos.append(repo)
    return repos


# --- GGUF header facts --------------------------------------------------------------------------

_SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}


class _Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        (value,) = struct.unpack_from(fmt, self.data, self.at)
        self.at += struct.calcsize(fmt)
        return value

    def text(self):
        n = self.take("<Q")
        value = self.data[self.at:self.at + n].decode("utf-8", "replace")
        self.at += n
        return value

    def value(self, kind):
        if kind in _SCALARS:
            return self.take(_SCALARS[kind])
        if kind == 8:
            return self.text()
        if kind == 9:
            inner, count = self.take("<I"), self.take("<Q")
            return [self.value(inner) for _ in range(count)]
        raise ValueError("unknown GGUF value type %d" % kind)


def read_gguf_facts(path):
    """The GGUF facts a hub reports: parameter total, architecture, context length, chat template."""
    with open(path, "rb") as f:
        r = _Reader(f.read())
    if r.data[:4] != b"GGUF":
        raise ValueError("not a GGUF file")
    r.at = 4
    r.take("<I")
    tensors, pairs = r.take("<Q"), r.take("<Q")
    kv = {}
    for _ in range(pairs):
        key = r.text()
        kv[key] = r.value(r.take("<I"))
    total = 0
    for _ in range(tensors):
        r.text()
        dims = [r.take("<Q") for _ in range(r.take("<I"))]
        r.take("<I")
        r.take("<Q")
        count = 1
        for d in dims:
            count *= d
        total += count
    facts = {"total": total}
    arch = kv.get("general.architecture")
    if isinstance(arch, str):
        facts["architecture"] = arch
        if isinstance(kv.get(arch + ".context_length"), int):
            facts["context_length"] = kv[arch + ".context_length"]
    if isinstance(kv.get("tokenizer.chat_template"), str):
        facts["chat_template"] = kv["tokenizer.chat_template"]
    return facts


# --- Hub state: faults and the request log -------------------------------------------------------


class HubState:
    def __init__(self, fixtures, faults):
        self.fixtures = fixtures
        self.lock = threading.Lock()
        self.faults = list(faults)
        self.requests = []
        self.released = set()  # the names of released holds
        self.release_seen = threading.Condition(self.lock)

    def hold(self, name):
        with self.release_seen:
            self.release_seen.wait_for(lambda: name in self.released, timeout=HOLD_LIMIT)

    def release(self, name):
        with self.release_seen:
            self.released.add(name)
            self.release_seen.notify_all()

    def log(self, entry):
        with self.lock:
            self.requests.append(entry)

    def take_fault(self, request, skip_redirects):
        """The first rule that matches the request; its "times" is counted down."""
        with self.lock:
            for rule in self.faults:
                if skip_redirects and "redirect" in rule:
                    continue
                if not rule_matches(rule, request):
                    continue
                if "times" in rule:
                    rule["times"] -= 1
                    if rule["times"] <= 0:
                        self.faults.remove(rule)
                return dict(rule)
        return None


def rule_matches(rule, request):
    for member in ("route", "repo", "method"):
        if member in rule and rule[member] != request.get(member):
            return False
    return "path" not in rule or rule["path"] in request["target"]


# --- Request handling --------------------------------------------------------------------------


class HubError(Exception):
    def __init__(self, status, body, headers=None):
        super().__init__(status)
        self.status, self.body, self.headers = status, body, headers or {}


def hf_not_found(message, code="RepoNotFound", status=404):
    return HubError(status, {"error": message}, {"X-Error-Code": code})


def ms_error(status, message, code):
    return HubError(status, {"Code": code, "Message": message, "Success": False, "RequestId": "test-hub"})


def split_target(raw_path):
    """Percent-decoded path segments; a %2F stays inside its segment."""
    return [urllib.parse.unquote(s) for s in raw_path.split("/")[1:]]


def route_of(segments):
    """(route name, repo id, the remaining segments) of a path."""
    s = segments
    if s[:2] == ["api", "models"]:
        if len(s) == 2:
            return "hf.search", None, []
        if len(s) >= 4:
            repo, rest = s[2] + "/" + s[3], s[4:]
            if not rest:
                return "hf.info", repo, []
            if rest[0] == "revision" and len(rest) > 1:
                return "hf.info", repo, rest[1:]
            if rest[0] == "tree" and len(rest) > 1:
                return "hf.tree", repo, rest[1:]
    if s[:3] == ["api", "v1", "models"] and len(s) >= 5:
        repo, rest = s[3] + "/" + s[4], s[5:]
        if not rest:
            return "ms.info", repo, []
        if rest == ["repo", "files"]:
            return "ms.files", repo, []
        if rest == ["repo"]:
            return "ms.download", repo, []
    if s[:3] == ["openapi", "v1", "models"] and len(s) == 3:
        return "ms.search", None, []
    if len(s) >= 5 and s[2] == "resolve":
        return "hf.resolve", s[0] + "/" + s[1], s[3:]
    return None, None, []


def split_revision(repo, rest):
    """A revision may hold '/' (refs/pr/1): the shortest leading run of segments that names one."""
    for k in range(1, len(rest) + 1):
        revision = "/".join(rest[:k])
        if repo.commit_of(revision):
            return revision, rest[k:]
    return rest[0], rest[1:]


class StandInHandler(http.server.BaseHTTPRequestHandler):
    """What every loopback stand-in of tests/support shares: TLS handshakes with
    a time-out, the verbose log under the program's name, every method sent to
    handle_any, and the answer writers (send_raw can cut the body after N bytes)."""

    protocol_version = "HTTP/1.1"
    log_name = "stand-in"

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(30)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write(self.log_name + ": " + (fmt % args) + "\n")

    def do_GET(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def send_json(self, status, body, headers=None):
        merged = {"Content-Type": "application/json"}
        merged.update(headers or {})
        self.send_raw(status, json.dumps(body).encode(), merged)

    def send_raw(self, status, data, headers, cut_after=None):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if cut_after is None:
            self.wfile.write(data)
            return
        self.wfile.write(data[:cut_after])
        self.cut_connection()

    def cut_connection(self):
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # The controls of a hub-style stand-in: health, its fault rules, the release of its holds, its request log.
    def control(self, rest):
        state = self.server.state
        if rest == ["health"]:
            return self.send_json(200, {"status": "ok"})
        if rest == ["faults"]:
            if self.command == "POST":
                rules = json.loads(self.body_in or b"[]")
                with state.lock:
                    state.faults.extend(rules if isinstance(rules, list) else [rules])
            elif self.command == "DELETE":
                with state.lock:
                    state.faults.clear()
            with state.lock:
                return self.send_json(200, list(state.faults))
        if rest == ["release"] and self.command == "POST":
            state.release(json.loads(self.body_in or b"{}").get("hold"))
            return self.send_json(200, {"status": "ok"})
        if rest == ["requests"]:
            with state.lock:
                if self.command == "DELETE":
                    state.requests.clear()
                return self.send_json(200, list(state.requests))
        self.send_json(404, {"error": "unknown control path"})


class Handler(StandInHandler):
    server_version = "nimbarid-test-hub"
    log_name = "model_hub"

    # --- dispatch ---

    def handle_any(self):
        self.fault = {}
        self.body_in = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        split = urllib.parse.urlsplit(self.path)
        self.query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        segments = split_target(split.path)
        via_cdn = segments[:1] == ["_cdn"]
        if via_cdn:
            segments = segments[1:]
        if segments[:1] == ["_hub"]:
            return self.control(segments[1:])
        route, repo_id, rest = route_of(segments)
        request = {"method": self.command, "target": urllib.parse.unquote(self.path), "raw_target": self.path,
                   "route": route,
                   "repo": repo_id, "host": self.headers.get("Host", ""), "headers": dict(self.headers.items())}
        self.server.state.log(request)
        try:
            fault = self.server.state.take_fault(request, via_cdn)
            if fault and "delay_ms" in fault:
                time.sleep(fault["delay_ms"] / 1000.0)
            if fault and "hold" in fault:
                self.server.state.hold(fault["hold"])
            if fault and "status" in fault:
                return self.send_fault(fault)
            self.fault = fault or {}
            self.via_cdn = via_cdn
            self.serve(route, repo_id, rest)
        except HubError as e:
            self.send_json(e.status, e.body, e.headers)

    def serve(self, route, repo_id, rest):
        if route is None:
            raise HubError(404, {"error": "Not found"})
        if route == "hf.search":
            return self.send_json(200, self.hf_search())
        if route == "ms.search":
            return self.send_json(200, self.ms_search())
        hub = HF if route.startswith("hf.") else MS
        repo = load_repo(self.server.state.fixtures, repo_id)
        if repo is None or not repo.served_on(hub):
            if hub == HF:
                raise hf_not_found("Repository not found", status=401)
            raise ms_error(404, "Model " + repo_id + " not found", 10010205)
        if not self.via_cdn and not repo.allows(self.headers):
            if hub == HF:
                raise hf_not_found("Access to model " + repo_id + " is restricted.", "GatedRepo", 401)
            raise ms_error(401, "Unauthorized: authentication failed", 10010201)
        if "redirect" in self.fault:
            return self.send_redirect()
        getattr(self, route.replace(".", "_"))(repo, rest)

    # --- Hugging Face ---

    def hf_commit(self, repo, revision):
        commit = repo.commit_of(revision)
        if commit is None:
            raise hf_not_found("Invalid rev id: " + revision, "RevisionNotFound")
        return commit

    def hf_info(self, repo, rest):
        commit = self.hf_commit(repo, "/".join(rest) if rest else "main")
        expand = self.query.get("expand[]", []) + self.query.get("expand", [])
        if expand:
            full = self.hf_model_document(repo, commit, True)
            return self.send_json(200, {k: full[k] for k in ["_id", "id"] + expand if k in full})
        self.send_json(200, self.hf_model_document(repo, commit, self.query.get("blobs", [""])[0] == "true"))

    def hf_model_document(self, repo, commit, blobs):
        doc = hf_search_entry(repo)
        doc.update({"modelId": repo.id, "sha": commit, "lastModified": FIXED_TIME, "gated": bool(repo.meta.get("token")),
                    "disabled": False, "cardData": {}, "siblings": []})
        for f in repo.files(commit):
            sibling = {"rfilename": f.path}
            if blobs:
                sibling.update({"blobId": f.blob_id, "size": f.size})
                if f.lfs:
                    sibling["lfs"] = {"sha256": f.sha256, "size": f.size, "pointerSize": 134}
            doc["siblings"].append(sibling)
        facts = repo.gguf_facts(commit)
        if facts is not None:
            doc["gguf"] = facts
        return doc

    def hf_tree(self, repo, rest):
        revision, path = split_revision(repo, rest)
        commit = self.hf_commit(repo, revision)
        directory = "/".join(path).strip("/")
        recursive = self.query.get("recursive", ["false"])[0].lower() == "true"
        files = repo.files(commit)
        prefix = directory + "/" if directory else ""
        if directory and not any(f.path.startswith(prefix) for f in files):
            raise hf_not_found("Entry not found", "EntryNotFound")
        entries, seen_dirs = [], set()
        for f in files:
            if not f.path.startswith(prefix):
                continue
            below = f.path[len(prefix):]
            if "/" in below and not recursive:
                sub = prefix + below.split("/")[0]
                if sub not in seen_dirs:
                    seen_dirs.add(sub)
                    entries.append({"type": "directory", "oid": hashlib.sha1(sub.encode()).hexdigest(), "size": 0,
                                    "path": sub})
                continue
            entry = {"type": "file", "oid": f.blob_id, "size": f.size, "path": f.path}
            if f.lfs:
                entry["lfs"] = {"oid": f.sha256, "size": f.size, "pointerSize": 134}
            entries.append(entry)
        self.send_json(200, entries)

    def hf_resolve(self, repo, rest):
        revision, path = split_revision(repo, rest)
        commit = self.hf_commit(repo, revision)
        f = self.find_file(repo, commit, "/".join(path))
        if f is None:
            raise hf_not_found("Entry not found", "EntryNotFound")
        extra = {"X-Repo-Commit": commit}
        if f.lfs:
            extra.update({"X-Linked-Etag": f.etag(), "X-Linked-Size": str(f.size)})
        self.send_file(f, extra)

    def hf_search(self):
        search = self.query.get("search", [""])[0].lower()
        filters = self.query.get("filter", [])
        hits = []
        for repo in all_repos(self.server.state.fixtures):
            if not repo.served_on(HF) or search not in repo.id.lower():
                continue
            entry = hf_search_entry(repo)
            labels = entry["tags"] + [entry.get("library_name"), entry.get("pipeline_tag")]
            if all(f in labels for f in filters):
                hits.append(entry)
        if self.query.get("sort", [""])[0] == "downloads":
            hits.sort(key=lambda h: (-h["downloads"], h["id"]))
        limit = int(self.query.get("limit", ["1000"])[0] or 1000)
        return hits[:limit]

    # --- ModelScope ---

    def ms_commit(self, repo):
        revision = self.query.get("Revision", ["master"])[0] or "master"
        commit = repo.commit_of(revision)
        if commit is None:
            raise ms_error(404, "Revision " + revision + " not found", 10010206)
        return commit

    def ms_info(self, repo, rest):
        commit = repo.commit_of("master")
        org, name = repo.id.split("/")
        data = {"Id": repo.id, "Path": org, "Name": name, "ChineseName": name,
                "Description": repo.meta.get("description", ""), "Downloads": repo.meta.get("downloads", 0),
                "Stars": repo.meta.get("likes", 0), "Tags": repo.tags(commit), "Revision": commit,
                "Tasks": [{"Name": repo.meta["pipeline_tag"]}] if "pipeline_tag" in repo.meta else []}
        self.send_json(200, ms_envelope(data))

    def ms_files(self, repo, rest):
        commit = self.ms_commit(repo)
        recursive = self.query.get("Recursive", ["False"])[0].lower() == "true"
        entries, seen_dirs = [], set()
        for f in repo.files(commit):
            if "/" in f.path:
                top = f.path.split("/")[0]
                if top not in seen_dirs:
                    seen_dirs.add(top)
                    entries.append(ms_file_entry(top, "tree", 0, "", commit))
                if not recursive:
                    continue
            entries.append(ms_file_entry(f.path, "blob", f.size, f.sha256, commit, f.lfs))
        self.send_json(200, ms_envelope({"Files": entries}))

    def ms_download(self, repo, rest):
        commit = self.ms_commit(repo)
        f = self.find_file(repo, commit, self.query.get("FilePath", [""])[0])
        if f is None:
            raise ms_error(404, "File not found", 10010207)
        self.send_file(f, {})

    def ms_search(self):
        words = self.query.get("search", [""])[0].lower().split()
        gguf_only = self.query.get("filter.library", [""])[0].lower() == "gguf"
        hits = []
        for repo in all_repos(self.server.state.fixtures):
            if not repo.served_on(MS):
                continue
            tags = [t.lower() for t in repo.tags(repo.commit_of("master"))]
            if gguf_only and "gguf" not in tags:
                continue
            if all(w in repo.id.lower() or w in tags for w in words):
                hits.append(ms_search_entry(repo, tags))
        hits.sort(key=lambda h: (-h["downloads"], h["id"]))
        size = max(1, int(self.query.get("page_size", ["10"])[0] or 10))
        page = max(1, int(self.query.get("page_number", ["1"])[0] or 1))
        return {"success": True, "request_id": "test-hub",
                "data": {"models": hits[(page - 1) * size:page * size], "total_count": len(hits),
                         "page_number": page, "page_size": size}}

    # --- files ---

    def find_file(self, repo, commit, path):
        for f in repo.files(commit):
            if f.path == path:
                return f
        return None

    def send_file(self, f, extra):
        size = f.disk_size
        headers = {"ETag": f.etag(), "Accept-Ranges": "bytes", "Content-Type": "application/octet-stream"}
        headers.update(extra)
        start, end, status = self.byte_range(size, f.etag())
        if status != 200 and self.fault.get("ignore_range"):
            start, end, status = 0, size, 200
        if status == 206 and "range_from" in self.fault:
            start = min(size, self.fault["range_from"])
        if status == 416:
            headers["Content-Range"] = "bytes */%d" % size
            return self.send_raw(416, b"", headers)
        if status == 206:
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, end - 1, size)
        extra_bytes = self.fault.get("extra_bytes", 0)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(end - start + extra_bytes))
        self.end_headers()
        if self.command == "HEAD":
            return
        # Streamed in chunks, so a file of any size costs the hub one chunk of memory.
        cut_after = self.fault.get("cut_after")
        left = end - start if cut_after is None else min(end - start, cut_after)
        rate = self.fault.get("rate")
        # A paced transfer writes a tenth of a second's bytes at a time.
        step = CHUNK if not rate else max(1, min(CHUNK, rate // 10))
        with open(f.disk_path, "rb") as fh:
            fh.seek(start)
            while left > 0:
                chunk = fh.read(min(step, left))
                if not chunk:
                    break
                if self.fault.get("corrupt"):
                    chunk = bytes(b ^ 0x5A for b in chunk)
                self.wfile.write(chunk)
                left -= len(chunk)
                if rate:
                    self.wfile.flush()
                    time.sleep(len(chunk) / rate)
        while extra_bytes > 0:
            self.wfile.write(b"\0" * min(CHUNK, extra_bytes))
            extra_bytes -= min(CHUNK, extra_bytes)
        if cut_after is not None:
            self.cut_connection()

    def byte_range(self, size, etag):
        """(start, end, status) that the Range and If-Range headers ask for."""
        wanted = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if not wanted or not wanted.startswith("bytes=") or "," in wanted or (if_range and if_range != etag):
            return 0, size, 200
        first, _, last = wanted[6:].strip().partition("-")
        try:
            if first == "":
                start, end = max(0, size - int(last)), size
            else:
                start, end = int(first), (min(size, int(last) + 1) if last else size)
        except ValueError:
            return 0, size, 200
        if start >= size or start >= end:
            return 0, 0, 416
        return start, end, 206

    # --- replies ---

    def send_json(self, status, body, headers=None):
        pad = self.fault.get("pad_bytes") if hasattr(self, "fault") else None
        if not pad:
            return super().send_json(status, body, headers)
        # The answer, then that many spaces in 1 MiB writes, its length not announced.
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        spaces = b" " * (1 << 20)
        try:
            self.wfile.write(json.dumps(body).encode())
            for at in range(0, pad, len(spaces)):
                self.wfile.write(spaces[: min(len(spaces), pad - at)])
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def send_fault(self, fault):
        body = fault.get("body", {"error": "fault injected by the test hub"})
        headers = dict(fault.get("headers", {}))
        if "retry_after" in fault:
            headers["Retry-After"] = str(fault["retry_after"])
        if isinstance(body, str):
            headers.setdefault("Content-Type", "text/plain")
            return self.send_raw(fault["status"], body.encode(), headers)
        self.send_json(fault["status"], body, headers)

    def send_redirect(self):
        port = self.server.server_address[1]
        scheme = "http" if self.server.plain else "https"
        kind = self.fault["redirect"]
        if kind == "no-location":
            return self.send_raw(302, b"", {})
        if kind == "loop":
            return self.send_raw(302, b"", {"Location": self.path})
        if kind == "plain-http":
            scheme = "http"
        self.send_raw(302, b"", {"Location": "%s://localhost:%d/_cdn%s" % (scheme, port, self.path)})


def hf_search_entry(repo):
    commit = repo.commit_of("main")
    entry = {"_id": hashlib.sha1(repo.id.encode()).hexdigest()[:24], "id": repo.id,
             "likes": repo.meta.get("likes", 0), "downloads": repo.meta.get("downloads", 0),
             "private": False, "tags": repo.tags(commit), "createdAt": FIXED_TIME}
    for member in ("pipeline_tag", "library_name"):
        if member in repo.meta:
            entry[member] = repo.meta[member]
    return entry


def ms_envelope(data):
    return {"Code": 200, "Data": data, "Message": "success", "RequestId": "test-hub", "Success": True}


def ms_file_entry(path, kind, size, sha256, commit, lfs=False):
    return {"Name": path.split("/")[-1], "Path": path, "Type": kind, "Size": size, "Sha256": sha256,
            "Revision": commit, "IsLFS": lfs, "Mode": "33188" if kind == "blob" else "040000",
            "CommittedDate": 1704067200, "CommitMessage": "fixture"}


def ms_search_entry(repo, tags):
    org, name = repo.id.split("/")
    entry = {"id": repo.id, "name": name, "display_name": name, "owner": org,
             "description": repo.meta.get("description", ""), "downloads": repo.meta.get("downloads", 0),
             "likes": repo.meta.get("likes", 0), "tags": tags}
    if "pipeline_tag" in repo.meta:
        entry["tasks"] = [repo.meta["pipeline_tag"]]
    return entry


class HubServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        kind = sys.exc_info()[0]
        if kind and issubclass(kind, (ConnectionError, ssl.SSLError, socket.timeout, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


def run_server(args, handler, state):
    """Serves `handler` on 127.0.0.1 (HTTPS with the throw-away CA unless args.plain) until interrupted,
    after printing the ready line (and writing it to args.port_file)."""
    server = HubServer(("127.0.0.1", args.port), handler)
    server.state = state
    server.verbose = args.verbose
    server.plain = args.plain
    ca = None
    if not args.plain:
        make_ca(args.tls_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(args.tls_dir, "server.pem"), os.path.join(args.tls_dir, "server-key.pem"))
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        ca = os.path.abspath(os.path.join(args.tls_dir, "ca.pem"))
    port = server.server_address[1]
    ready = json.dumps({"url": "%s://127.0.0.1:%d" % ("http" if args.plain else "https", port), "port": port,
                        "ca": ca})
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(ready + "\n")
        os.replace(args.port_file + ".tmp", args.port_file)
    print(ready, flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


def load_faults(args):
    if not args.faults:
        return []
    with open(args.faults) as f:
        return json.load(f)


def add_serve_command(commands, fixtures_help):
    """The "serve" command of a hub-style stand-in with its shared options."""
    s = commands.add_parser("serve", help="serve a fixture directory")
    s.add_argument("--fixtures", required=True, help=fixtures_help)
    s.add_argument("--tls-dir", help="where the CA and server certificate are (made when missing)")
    s.add_argument("--plain", action="store_true", help="plain HTTP instead of HTTPS")
    s.add_argument("--port", type=int, default=0, help="0 (the default): a port the kernel chooses")
    s.add_argument("--port-file", help="also write the ready line to this file once listening")
    s.add_argument("--faults", help="a JSON file with a list of fault rules to start with")
    s.add_argument("--verbose", action="store_true", help="log every request to standard error")
    return s


def serve(args):
    run_server(args, Handler, HubState(os.path.abspath(args.fixtures), load_faults(args)))


def main():
    parser = argparse.ArgumentParser(description="Loopback stand-in for the Hugging Face and ModelScope hubs.")
    commands = parser.add_subparsers(dest="command", required=True)
    add_serve_command(commands, "the fixture directory (DIR/<org>/<name>/<commit>/...)")
    m = commands.add_parser("make-ca", help="write a throw-away CA and a server certificate for 127.0.0.1")
    m.add_argument("dir")
    args = parser.parse_args()
    if args.command == "make-ca":
        make_ca(args.dir)
        return
    if not args.plain and not args.tls_dir:
        parser.error("serve needs --tls-dir or --plain")
    serve(args)


if __name__ == "__main__":
    main()
