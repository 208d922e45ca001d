#!/usr/bin/env python3
"""What large job and video requests cost a real nimbarid.

Run by hand against a build without sanitizers, pinned:

    taskset -c 2-5 bench/job_requests.py build/release/nimbarid members [--sizes 25000 50000 100000]
    taskset -c 2-5 bench/job_requests.py build/release/nimbarid inputs [--jobs 3] [--bytes 8388600]
    taskset -c 2-5 bench/job_requests.py build/release/nimbarid extracts [--sizes 5000 20000 40000]

"members" posts a video and a one-step job whose body holds N members more,
and prints the wall time of each answer and the server's CPU time while it
was made (the job runs and jobs.json is written behind it). "inputs" creates
jobs whose inputs are one array of zeros of about --bytes bytes as compact
JSON, then prints the time of each create, of a one-step create after them,
the resident set size, the size of what the configuration directory holds,
and the time a restart takes to answer, with the resident set size after it.
"extracts" runs a job of one "models" step whose extract names N keys, and
prints the time from the create until the job has ended.
"""

import argparse
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

from local_server import free_port


class Server:
    def __init__(self, binary, home):
        self.port = free_port()
        env = dict(os.environ, HOME=home, TMPDIR=home, XDG_CONFIG_HOME=f"{home}/xdg", HF_ENDPOINT="http://127.0.0.1:9")
        start = time.monotonic()
        self.process = subprocess.Popen(
            [binary, "--no-broadcast", "--host", "127.0.0.1", "--port", str(self.port), f"{home}/cache",
             f"{home}/config"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while True:
            try:
                if self.request("GET", "/v1/jobs")[0] == 200:
                    break
            except OSError:
                if time.monotonic() - start > 120:
                    sys.exit("nimbarid did not answer")
                time.sleep(0.01)
        self.started_in = time.monotonic() - start

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        connection.request(method, path, body, headers)
        answer = connection.getresponse()
        return answer.status, answer.read()

    def cpu_seconds(self):
        fields = open(f"/proc/{self.process.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_mib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0

    def timed_post(self, path, body):
        cpu, start = self.cpu_seconds(), time.monotonic()
        status, reply = self.request("POST", path, body)
        return status, time.monotonic() - start, self.cpu_seconds() - cpu

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        self.process.wait(timeout=120)


def members(args, home):
    server = Server(args.nimbarid, home)
    try:
        for n in args.sizes:
            extra = "".join(f',"m{i}":{i}' for i in range(n))
            for path, body in (("/v1/videos", '{"model":"absent","prompt":"p"' + extra + "}"),
                               ("/v1/jobs", '{"steps":[{"id":"a","op":"sleep","params":{"ms":0' + extra + "}}]}")):
                status, wall, cpu = server.timed_post(path, body)
                print(f"{path:11s} {n:7d} members: {status}, {wall:.3f} s, {cpu:.2f} s of CPU")
                time.sleep(1)
    finally:
        server.stop(signal.SIGKILL)


def extracts(args, home):
    server = Server(args.nimbarid, home)
    try:
        for n in args.sizes:
            extract = ",".join(f'"k{i}":"object"' for i in range(n))
            start = time.monotonic()
            status, reply = server.request("POST", "/v1/jobs", '{"steps":[{"id":"a","op":"models","extract":{' + extract + "}}]}")
            job = json.loads(reply)["id"]
            while json.loads(server.request("GET", "/v1/jobs")[1])["jobs"][0]["status"] not in ("completed", "failed"):
                time.sleep(0.01)
            print(f"{n:7d} extract keys: {status}, the job ended after {time.monotonic() - start:.3f} s ({job})")
    finally:
        server.stop(signal.SIGKILL)


def directory_mib(path):
    total = 0
    for root, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total / (1 << 20)


def inputs(args, home):
    count = (args.bytes - len('{"x":[]}') + 1) // 2
    text = '{"x":[' + ",".join(["0"] * count) + "]}"
    big = '{"steps":[{"id":"a","op":"sleep","params":{"ms":0}}],"inputs":' + text + "}"
    small = '{"steps":[{"id":"a","op":"sleep","params":{"ms":0}}]}'
    server = Server(args.nimbarid, home)
    print(f"inputs of {len(text)} bytes; idle {server.rss_mib():.1f} MiB")
    try:
        for n in range(args.jobs):
            status, wall, cpu = server.timed_post("/v1/jobs", big)
            print(f"create {n + 1} with the inputs: {status}, {wall:.3f} s, {cpu:.2f} s of CPU")
        for n in range(3):
            status, wall, cpu = server.timed_post("/v1/jobs", small)
            print(f"one-step create after them: {status}, {wall:.3f} s, {cpu:.2f} s of CPU")
        time.sleep(1)
        print(f"resident {server.rss_mib():.1f} MiB; the configuration directory holds "
              f"{directory_mib(home + '/config'):.1f} MiB")
        server.stop()
        server = Server(args.nimbarid, home)
        print(f"restart answered after {server.started_in:.3f} s; resident {server.rss_mib():.1f} MiB")
        status, wall, cpu = server.timed_post("/v1/jobs", small)
        print(f"one-step create after the restart: {status}, {wall:.3f} s")
    finally:
        server.stop(signal.SIGKILL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("nimbarid")
    parser.add_argument("mode", choices=["members", "inputs", "extracts"])
    parser.add_argument("--sizes", type=int, nargs="+")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--bytes", type=int, default=8388600)
    args = parser.parse_args()
    modes = {"members": (members, [25000, 50000, 100000]), "inputs": (inputs, None),
             "extracts": (extracts, [5000, 20000, 40000])}
    run, sizes = modes[args.mode]
    args.sizes = args.sizes or sizes
    with tempfile.TemporaryDirectory() as home:
        run(args, home)


if __name__ == "__main__":
    main()
