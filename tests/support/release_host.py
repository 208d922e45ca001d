#!/usr/bin/python3
"""A loopback stand-in for the release-hosting service and its ModelScope mirror.

It serves, from a fixture directory, over HTTPS with a certificate from the
model hub's throw-away CA (or plain HTTP when asked), on 127.0.0.1:

  GET /api/repos/<owner>/<repo>/releases?per_page=N     newest releases first
  GET /api/repos/<owner>/<repo>/releases/tags/<tag>     one release with its assets
                                                        ({"name", "size", "digest": "sha256:...",
                                                        "browser_download_url"})
  GET /<owner>/<repo>/releases/download/<tag>/<file>    an asset's bytes
  GET /api/v1/datasets/<org>/<dataset>/repo?Revision=master&FilePath=github/<owner>/<repo>/<tag>/<file>
                                                        the mirror; "assets.json" lists the release's
                                                        files ({"files": [{"name"}]}) unless the
                                                        fixture holds its own
  GET /api/v1/datasets/<org>/<dataset>/repo?Revision=master&FilePath=basaltyn/<version>/<file>
                                                        the mirror's copy of a GPU runtime tarball
  GET /tessar/<path>                                    a file of the GPU platform maker's package
                                                        host (the runtime tarballs under
                                                        /tessar/core/tarball/)
  GET /                                                 200, for reachability probes

Point the release_api_base setting at <url>/api, release_web_base at <url>,
MODELSCOPE_ENDPOINT at <url>, tessar_package_host at <url> and SSL_CERT_FILE at
the CA.

  release_host.py serve --fixtures DIR [--tls-dir DIR | --plain] [--port N]
                        [--port-file FILE] [--faults FILE] [--verbose]

Fixture layout, read anew on every request:

  DIR/<owner>/<repo>/<tag>/<files>     one directory per release
  DIR/<owner>/<repo>/releases.json     optional: {"order": [tags, newest first] (default: tag
                                       names in descending order), "unpublished_digests": [tags
                                       whose assets carry no digest], "sha1_digests": [tags whose
                                       assets publish a "sha1:..." digest instead]}
  DIR/_packages/tessar/<path>          the package host's files
  DIR/_mirror/basaltyn/<version>/<file> the mirror's runtime tarballs

Fault rules (POST /_host/faults, or --faults FILE holding a list) match by
"route" (api.releases, api.release, download, mirror, package, root), "repo", "path" (a
substring of the percent-decoded target) and "method"; "times" limits how often
a rule fires. Actions: "status" with optional "body"; "cut_after" (close after
N body bytes); "corrupt" (other bytes of the same length); "delay_ms"; "body_mib"
(a 200, or "status", whose body is that many MiB of spaces).
Control: GET /_host/health, GET|POST|DELETE /_host/faults, GET|DELETE
/_host/requests (method, target, route, repo, headers of every request).
"""

import argparse
import hashlib
import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model_hub import HubState, StandInHandler, add_serve_command, load_faults, load_repo, run_server  # noqa: E402


class Repo:
    def __init__(self, root, repo_id):
        self.id = repo_id
        self.dir = os.path.join(root, *repo_id.split("/"))
        meta_path = os.path.join(self.dir, "releases.json")
        self.meta = {}
        if os.path.exists(meta_path):
            with open(meta_path) as f:
                self.meta = json.load(f)
        tags = sorted((e for e in os.listdir(self.dir) if os.path.isdir(os.path.join(self.dir, e))), reverse=True)
        order = [t for t in self.meta.get("order", []) if t in tags]
        self.tags = order + [t for t in tags if t not in order]

    def files(self, tag):
        base = os.path.join(self.dir, tag)
        if not os.path.isdir(base):
            return []
        return sorted(n for n in os.listdir(base) if os.path.isfile(os.path.join(base, n)))

    def path(self, tag, name):
        return os.path.join(self.dir, tag, name)

    def release(self, tag, web):
        assets = []
        hidden = tag in self.meta.get("unpublished_digests", [])
        for name in self.files(tag):
            with open(self.path(tag, name), "rb") as f:
                data = f.read()
            asset = {"name": name, "size": len(data),
                     "browser_download_url": "%s/%s/releases/download/%s/%s" % (web, self.id, tag, name)}
            if tag in self.meta.get("sha1_digests", []):
                asset["digest"] = "sha1:" + hashlib.sha1(data).hexdigest()
            elif not hidden:
                asset["digest"] = "sha256:" + hashlib.sha256(data).hexdigest()
            assets.append(asset)
        return {"tag_name": tag, "name": tag, "draft": False, "prerelease": False, "assets": assets}


def safe_name(name):
    return name not in ("", ".", "..") and "/" not in name


class Handler(StandInHandler):
    server_version = "nimbarid-test-release-host"
    log_name = "release_host"

    def web_base(self):
        scheme = "http" if self.server.plain else "https"
        return "%s://127.0.0.1:%d" % (scheme, self.server.server_address[1])

    def handle_any(self):
        self.body_in = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        split = urllib.parse.urlsplit(self.path)
        self.query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        segments = [urllib.parse.unquote(s) for s in split.path.split("/")[1:]]
        if segments[:1] == ["_host"]:
            return self.control(segments[1:])
        route, repo_id, rest = self.route_of(segments)
        request = {"method": self.command, "target": urllib.parse.unquote(self.path), "route": route,
                   "repo": repo_id, "headers": dict(self.headers.items())}
        self.server.state.log(request)
        fault = self.server.state.take_fault(request, False) or {}
        if "delay_ms" in fault:
            time.sleep(fault["delay_ms"] / 1000.0)
        if "body_mib" in fault:
            return self.send_spaces(fault.get("status", 200), fault["body_mib"])
        if "status" in fault:
            body = fault.get("body", {"message": "fault injected by the test release host"})
            if isinstance(body, str):
                return self.send_raw(fault["status"], body.encode(), {"Content-Type": "text/plain"})
            return self.send_json(fault["status"], body)
        self.fault = fault
        self.serve(route, repo_id, rest)

    def send_spaces(self, status, mib):
        piece = b" " * (1 << 20)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(mib << 20))
        self.end_headers()
        try:
            for _ in range(mib):
                self.wfile.write(piece)
        except OSError:
            pass
        self.close_connection = True

    def route_of(self, s):
        if s == [""] or s == []:
            return "root", None, []
        if s[:2] == ["api", "repos"] and len(s) >= 5 and s[4] == "releases":
            repo = s[2] + "/" + s[3]
            if len(s) == 5:
                return "api.releases", repo, []
            if len(s) == 7 and s[5] == "tags":
                return "api.release", repo, [s[6]]
        if s[:3] == ["api", "v1", "datasets"] and len(s) == 6 and s[5] == "repo":
            return "mirror", None, []
        if len(s) == 6 and s[2:4] == ["releases", "download"]:
            return "download", s[0] + "/" + s[1], s[4:]
        if s[:1] == ["tessar"] and len(s) >= 2:
            return "package", None, s
        return None, None, []

    def serve(self, route, repo_id, rest):
        fixtures = self.server.state.fixtures
        if route == "root":
            return self.send_raw(200, b"release host", {"Content-Type": "text/plain"})
        if route == "mirror":
            return self.serve_mirror(fixtures)
        if route == "package":
            return self.serve_fixture_file(os.path.join(fixtures, "_packages"), rest, {"message": "Not Found"})
        repo = load_repo(fixtures, repo_id, Repo) if repo_id else None
        if route is None or repo is None:
            return self.send_json(404, {"message": "Not Found"})
        if route == "api.releases":
            count = int(self.query.get("per_page", ["30"])[0] or 30)
            return self.send_json(200, [repo.release(t, self.web_base()) for t in repo.tags[:count]])
        tag = rest[0]
        if tag not in repo.tags:
            return self.send_json(404, {"message": "Not Found"})
        if route == "api.release":
            return self.send_json(200, repo.release(tag, self.web_base()))
        name = rest[1]
        if not safe_name(name) or name not in repo.files(tag):
            return self.send_json(404, {"message": "Not Found"})
        self.send_file(repo.path(tag, name))

    def serve_mirror(self, fixtures):
        path = self.query.get("FilePath", [""])[0].split("/")
        if len(path) == 3 and path[0] == "basaltyn":
            return self.serve_fixture_file(os.path.join(fixtures, "_mirror"), path,
                                           {"Code": 10010207, "Message": "File not found", "Success": False})
        if len(path) != 5 or path[0] != "github":
            return self.send_json(404, {"Code": 10010207, "Message": "File not found", "Success": False})
        repo = load_repo(fixtures, path[1] + "/" + path[2], Repo)
        tag, name = path[3], path[4]
        if repo is None or tag not in repo.tags or not safe_name(name):
            return self.send_json(404, {"Code": 10010207, "Message": "File not found", "Success": False})
        if name == "assets.json" and name not in repo.files(tag):
            return self.send_json(200, {"files": [{"name": n} for n in repo.files(tag)]})
        if name not in repo.files(tag):
            return self.send_json(404, {"Code": 10010207, "Message": "File not found", "Success": False})
        self.send_file(repo.path(tag, name))

    def serve_fixture_file(self, base, names, not_found):
        path = os.path.join(base, *names)
        if not all(safe_name(n) for n in names) or not os.path.isfile(path):
            return self.send_json(404, not_found)
        self.send_file(path)

    def send_file(self, path):
        with open(path, "rb") as f:
            data = f.read()
        if self.fault.get("corrupt"):
            data = bytes(b ^ 0x5A for b in data)
        self.send_raw(200, data, {"Content-Type": "application/octet-stream"}, self.fault.get("cut_after"))


def serve(args):
    run_server(args, Handler, HubState(os.path.abspath(args.fixtures), load_faults(args)))


def main():
    parser = argparse.ArgumentParser(description="Loopback stand-in for the release host and its mirror.")
    commands = parser.add_subparsers(dest="command", required=True)
    add_serve_command(commands, "DIR/<owner>/<repo>/<tag>/<files>")
    args = parser.parse_args()
    if not args.plain and not args.tls_dir:
        parser.error("serve needs --tls-dir or --plain")
    serve(args)


if __name__ == "__main__":
    main()
