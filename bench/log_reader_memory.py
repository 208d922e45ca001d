#!/usr/bin/env python3
"""Resident memory of nimbarid while log stream readers never read.

Run by hand against a build without sanitizers (their allocator keeps memory
its own way):

    bench/log_reader_memory.py build/release/nimbarid [--readers 200] [--seconds 8]

Starts the server on a free loopback port with private directories; four
clients post chats for a model that does not exist (each leaves two records
of about 500 bytes in the log) for the whole run. Once the log's history is
full (--warm seconds), the server's resident size is its start; then the
readers open (WebSocket upgrades of /logs/stream on the HTTP port, each with
a small receive buffer, each sending "logs.subscribe" and then reading
nothing), stay --seconds and close. Prints the start, the peak while the
readers are held, the size right after they closed and ten seconds later,
with the records made and how many readers the server closed before the end.
"""

import argparse
import base64
import http.client
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from local_server import free_port, rss_kib, status_field, wait_listening


def masked_text_frame(text):
    payload = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    else:
        head += bytes([0x80 | 126]) + len(payload).to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def open_reader(port):
    """A subscribed log stream reader that will read nothing more."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /logs/stream HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        data = s.recv(1)
        if not data:
            raise RuntimeError("upgrade refused")
        head += data
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(head.split(b"\r\n", 1)[0].decode(errors="replace"))
    s.sendall(masked_text_frame(json.dumps({"type": "logs.subscribe"})))
    return s


def closed_by_server(s):
    """True once the server ended the connection; drains what the reader left unread to see it."""
    s.setblocking(False)
    try:
        while True:
            if not s.recv(1 << 20):
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def post_chats(port, stop, made):
    name = "bench-log-reader-" + "m" * 400
    body = json.dumps({"model": name, "messages": [{"role": "user", "content": "hi"}]})
    client = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    while not stop.is_set():
        try:
            client.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
            client.getresponse().read()
            made[0] += 2
        except (OSError, http.client.HTTPException):
            client.close()
            client = http.client.HTTPConnection("127.0.0.1", port, timeout=30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("nimbarid")
    parser.add_argument("--readers", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=8, help="how long the readers are held")
    parser.add_argument("--warm", type=float, default=5, help="how long the clients post before the start")
    parser.add_argument("--trace", action="store_true", help="prints the resident size every second")
    parser.add_argument("--log", help="a file for the server's output")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.readers + 256)), hard))
    with tempfile.TemporaryDirectory() as home:
        port = free_port()
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_CACHE_HOME=f"{home}/cache",
                   HF_ENDPOINT="http://127.0.0.1:9", MODELSCOPE_ENDPOINT="http://127.0.0.1:9")
        server = subprocess.Popen(
            [args.nimbarid, "--no-broadcast", "--host", "127.0.0.1", "--port", str(port), f"{home}/c", f"{home}/g"],
            env=env, stdout=open(args.log, "w") if args.log else subprocess.DEVNULL, stderr=subprocess.STDOUT)
        try:
            if not wait_listening(port):
                sys.exit("nimbarid did not start listening")
            stop = threading.Event()
            made = [0]
            posters = [threading.Thread(target=post_chats, args=(port, stop, made)) for _ in range(4)]
            for poster in posters:
                poster.start()
            time.sleep(args.warm)
            idle = rss_kib(server.pid)
            idle_threads = status_field(server.pid, "Threads")
            warm_records = made[0]
            readers = [open_reader(port) for _ in range(args.readers)]
            peak = rss_kib(server.pid)
            until = time.time() + args.seconds
            traced = time.time()
            while time.time() < until:
                peak = max(peak, rss_kib(server.pid))
                if args.trace and time.time() - traced >= 1:
                    traced = time.time()
                    print(f"  {rss_kib(server.pid) / 1024:.1f} MiB, {made[0]} records", flush=True)
                time.sleep(0.1)
            held = rss_kib(server.pid)
            peak = max(peak, held)
            made_held = made[0] - warm_records
            closed = sum(1 for reader in readers if closed_by_server(reader))
            for reader in readers:
                reader.close()
            time.sleep(1)
            after = rss_kib(server.pid)
            time.sleep(9)
            settled = rss_kib(server.pid)
            threads = status_field(server.pid, "Threads")
            stop.set()
            for poster in posters:
                poster.join()
            mib = lambda kib: f"{kib / 1024:.1f} MiB"
            print(f"{args.readers} readers held {args.seconds:g} s, {made_held} records made meanwhile, "
                  f"{closed} closed by the server")
            print(f"start {mib(idle)}, peak {mib(peak)} (+{mib(peak - idle)}), at the end {mib(held)}, "
                  f"1 s after {mib(after)}, 10 s after {mib(settled)} (+{mib(settled - idle)}); "
                  f"threads {idle_threads} at the start, {threads} 10 s after")
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=30)


if __name__ == "__main__":
    main()
