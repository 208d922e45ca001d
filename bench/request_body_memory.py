#!/usr/bin/env python3
"""Resident memory of nimbarid around a burst of large request bodies.

Run by hand against a build without sanitizers (their allocator keeps memory
its own way):

    bench/request_body_memory.py build/release/nimbarid [--posts 35] [--mib 50]

Starts the server on a free loopback port with private directories, posts the
bodies one after another to a path no route serves, and prints the resident
set size before, at its peak and a moment after the burst. Memory of large
requests should go back to the system: "after" within a few MiB of "idle".
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

from local_server import free_port, rss_kib, wait_listening


def post(port, size):
    chunk = b"x" * (1 << 20)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(f"POST /bench/nowhere HTTP/1.1\r\nHost: bench\r\nContent-Length: {size}\r\n"
                  "Connection: close\r\n\r\n".encode())
        sent = 0
        while sent < size:
            part = chunk[: min(len(chunk), size - sent)]
            s.sendall(part)
            sent += len(part)
        reply = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            reply += data
        return reply.split(b"\r\n", 1)[0].decode(errors="replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("nimbarid")
    parser.add_argument("--posts", type=int, default=35)
    parser.add_argument("--mib", type=int, default=50)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as home:
        port = free_port()
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_CACHE_HOME=f"{home}/cache")
        server = subprocess.Popen(
            [args.nimbarid, "--no-broadcast", "--host", "127.0.0.1", "--port", str(port), f"{home}/c", f"{home}/g"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_listening(port):
                sys.exit("nimbarid did not start listening")
            time.sleep(1)
            idle = rss_kib(server.pid)
            peak = idle
            status = ""
            for _ in range(args.posts):
                status = post(port, args.mib << 20)
                peak = max(peak, rss_kib(server.pid))
            time.sleep(1)
            after = rss_kib(server.pid)
            print(f"{args.posts} posts of {args.mib} MiB, last answer: {status}")
            print(f"idle {idle / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, after {after / 1024:.1f} MiB")
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=30)


if __name__ == "__main__":
    main()
