#!/usr/bin/python3
"""A loopback stand-in for the media generation and speech children nimbarid starts.

The server starts it as the backend program itself, through a wrapper named
after the real one (`sd-server`, `trellis-server`) that sets NIMBO_MEDIA_STATE
to a state directory and runs one of:

  media_backend.py sd-server --listen-port P (-m MODEL | --diffusion-model MODEL ...) [more...]
  media_backend.py sd-server --list-devices
  media_backend.py sd-cli -M upscale --upscale-model MODEL -i IN.png -o OUT.png
  media_backend.py murmelo -s -m murmelo serve --dit D --text-encoder T --host 127.0.0.1 --port P [more...]
  media_backend.py murmelo -s -m murmelo upscale --pixel-upscaler M --input IN --out OUT [--upscale-factor F]
  media_backend.py trellis --models DIR --host 127.0.0.1 --port P --res N [more...]
  media_backend.py moss-tts --model FILE --host 127.0.0.1 --port P --no-webui
  media_backend.py ts-server --dir DIR --host 127.0.0.1 --port P
  media_backend.py ace-server --models DIR --host 127.0.0.1 --port P --keep-loaded

stable-diffusion.cpp's sd-server, plain HTTP on 127.0.0.1:P:
  GET  /                         200 "stable-diffusion.cpp server" (its readiness path)
  POST /v1/images/generations    a JSON OpenAI-style image request:
                                 {"created", "data": [{"b64_json": PNG}] * n}; the PNG has the
                                 request's "size" (WxH, default 64x64, at most
                                 1024 a side), or as many bytes as a fault rule's
                                 "image_bytes" says
  POST /v1/images/edits          a multipart form ("prompt", "n", "size",
                                 "image[]", "mask"): the same answer; a form
                                 without "image[]" gets 400
  POST /sdcpp/v1/vid_gen         a video job: 202 {"id", "poll_url":
                                 "/sdcpp/v1/jobs/ID", "status": "queued"};
                                 "output_format" "mp4" gets 400
  GET  /sdcpp/v1/jobs/ID         {"status": "queued" | "generating" | "completed" |
                                 "cancelled" | "failed", "error", "result"}; a
                                 completed job's result is {"b64_json": WEBM,
                                 "mime_type": "video/webm", "output_format":
                                 "webm", "frame_count", "video_frames", "fps",
                                 "width", "height"}, the clip made by Debian's
                                 ffmpeg (testsrc, VP8) with the request's
                                 video_frames (default 9), fps (default 8), width
                                 and height (default 64, at most 256)
  POST /sdcpp/v1/jobs/ID/cancel  {"status": "cancelled"}; 409 once the job settled
  --list-devices                 prints "CPU\tstand-in CPU device" and exits 0

stable-diffusion.cpp's sd-cli (one run):
  -M upscale                     reads the PNG IN and writes OUT, a PNG twice its
                                 width and height, and exits 0; a fault rule of
                                 service "sd-cli" (path "upscale") may set
                                 "exit_code", "no_output" (exit 0, no file) or
                                 "hang" (seconds before it does anything)

The Murmelo engine, run on its bundled interpreter (the wrapper is the
"python3" beside the launcher), plain HTTP on 127.0.0.1:P:
  GET  /health                   {"status": "ok"}
  POST /text2image, /edit        JSON {"prompt", "width", "height", ..., "out":
                                 "json"; /edit also "image", base64, else 422}:
                                 {"b64_json": PNG of width x height (64x64)}
  POST /jobs/video               202 {"id": "mjob-N"} (the counter runs per process)
  GET  /jobs/ID                  {"status": "queued" | "running" | "completed" |
                                 "failed" | "canceled", "resolved": {"frame_count",
                                 "fps", "output_format"}, "error"}
  POST /jobs/ID/cancel           200, or 409 once the job settled
  GET  /jobs/ID/content          the clip (frames, fps, width and height of the
                                 body; VP8 webm, or MPEG-4 for "mp4"), as
                                 video/webm or video/mp4
  upscale                        as sd-cli's, with the fault rules of service
                                 "murmelo" and path "upscale"

TRELLIS.2's trellis-server, plain HTTP on 127.0.0.1:P:
  GET  /health                   {"status": "ok"}
  POST /generate                 a multipart form with the file "image" (PNG,
                                 JPEG, BMP or GIF, else 422) and the fields
                                 "seed", "resolution", "bg_removal", "uv": a
                                 small GLB (one triangle) as model/gltf-binary,
                                 after the rule's "work_seconds" (a client that
                                 leaves meanwhile is recorded in aborts.jsonl)

The audio children answer real audio that Debian's espeak-ng speaks and sox
converts: WAV (16-bit mono, 22050 Hz for speech, a 24000 Hz sine for sounds) or, for
"response_format" "pcm", the same samples as raw 16-bit PCM (audio/pcm). An
answer is written in pieces of 4096 bytes; a fault rule's "chunk_delay" waits
that long before each piece, and a client that leaves meanwhile is recorded
in aborts.jsonl ({"service", "path", "sent"}) and gets nothing more.

OpenMOSS's moss-tts-server (the speech child, and the voice-design child on a
model's voicegen file), plain HTTP on 127.0.0.1:P:
  GET  /health                   {"status": "ok"}
  POST /v1/audio/speech          JSON {"input", "voice", "response_format",
                                 "reference_wav_b64", "stream"}: "input" spoken;
                                 a reference that is not a base64 WAV gets 400;
                                 a fault rule's "empty" answers 200 with no bytes
  POST /sfx                      JSON {"prompt", "seconds", ...}: a tone of
                                 "seconds" (default 1, at most 10)
  a rule {"service": "moss-tts", "path": "launch", "model": SUFFIX} matches a
  start whose --model ends with SUFFIX: "exit_code" ends the program at once
  (a rule of path "launch" does so for every serving child but
  quillon-serve, writing its "lines" to standard error first)

ThinkSound's ts-server, plain HTTP on 127.0.0.1:P:
  GET  /health                   {"status": "ok"}
  POST /generate                 JSON {"caption", "description", "duration", ...}:
                                 a WAV tone of "duration" (default 1, at most 10)

ACE-Step's ace-server, plain HTTP on 127.0.0.1:P (its GETs are recorded too):
  GET  /health                   {"status": "ok"}
  POST /lm, POST /synth          a stage job: {"id": "ace-N"}
  GET  /job?id=ID                {"status": "running" | "done" | "failed"}; the
                                 job runs "job_seconds" (default 0.1) of its
                                 stage's rule and ends "done", or "job_status"
                                 when the rule names one; "poll_failures" N
                                 answers the first N polls of a job with 500;
                                 "result_bytes" N makes its result N spaces
  GET  /job?id=ID&result=1       /lm: the synthesis request (its body with
                                 "audio_codes"); /synth: a multipart batch
                                 (boundary ace-batch-boundary) of a JSON part
                                 and an audio/wav part, the lyrics spoken or,
                                 for "[Instrumental]", a tone

The speech children are served by the same program:

  media_backend.py koko -m MODEL -d VOICES openai --ip 127.0.0.1 --port P
  media_backend.py moonshine-server --model-path DIR --model-arch N --port P --tcp-port T [more...]

Kokoros' koko in its OpenAI mode, plain HTTP on 127.0.0.1:P:
  GET  /                         200 "kokoros" (its readiness path)
  POST /v1/audio/speech          {"input", "voice", "response_format", "speed",
                                 "stream"}: a tone as long as the input has
                                 words (0.1 s each, 24 kHz mono 16-bit), as
                                 "wav" (audio/wav), "pcm" (audio/pcm, raw
                                 samples), or "mp3" and "opus" encoded by
                                 Debian's ffmpeg; with "stream": true the
                                 samples come chunked, a word at a time, as
                                 raw PCM whatever the format; an empty input
                                 gets 400

moonshine-server, plain HTTP on 127.0.0.1:P and newline-delimited JSON on T:
  GET  /health                   {"status": "ok"}
  POST /inference                a multipart form ("file", "response_format",
                                 "language", "prompt"): {"text": "heard N
                                 samples"} for a RIFF WAV of N samples, the
                                 bare text for "text", "srt" and "vtt"; any
                                 other file gets 500 {"error": "Not a valid RIFF
                                 file"}
  TCP T, per connection          "input_audio_buffer.append" {"audio": base64
                                 16-bit PCM}: the first one of an utterance
                                 answers "input_audio_buffer.speech_started",
                                 every fifth a "...transcription.delta" whose
                                 "delta" is "heard N samples"; "...commit":
                                 "input_audio_buffer.committed" then
                                 "...transcription.completed" with that
                                 "transcript" (N counted since the last commit
                                 or clear); "...clear": "input_audio_buffer.cleared".
                                 Every line it reads is recorded with the
                                 service "moonshine-stream"; a fault rule of
                                 that service with "path" "append" and
                                 "drop_after" N closes the connection on the
                                 Nth append, and one with "error" answers every
                                 append with {"type": "error", "error":
                                 {"message": ERROR}} instead; one with
                                 "stall_from_audio" N has a connection that
                                 reads an append of at least N audio
                                 characters read nothing more while the rule
                                 stands

The Quillon runtime's quillon-serve is served too (not a media child, but a
child nimbarid starts that no test can run for real):

  media_backend.py quillon-serve --model=BUNDLE/model.json --listen=127.0.0.1:P --device=corvanegpu://... [more...]

It reads the model id from the card, plain HTTP on 127.0.0.1:P:
  GET  /readyz                   200 "ready"
  GET  /v1/status                {"data": [{"id": MODEL_ID, "quillon": {"registration":
                                 "preparing" | "ready"}}]}: "preparing" for the first
                                 two polls (a rule's "preparing_polls" sets how many),
                                 then "ready"; a rule of path "/v1/status" with
                                 "registration": "failed" reports that, with
                                 {"error": {"message": its "error"}} when it has one;
                                 "slow_polls" [N...] answers those polls after
                                 "slow_seconds" (default 6), "fail_polls" [N...]
                                 answers them 500, "exit_polls" [N...] ends the
                                 process on them, "silent_from" N closes the port on
                                 poll N, unanswered, and the process runs on;
                                 "fail_from" N answers 500 and "garbled_from" N a
                                 200 whose body is not JSON, from poll N on
  GET  /v1/models                {"object": "list", "data": [{"id": MODEL_ID}]} once a
                                 status poll answered "ready", else an empty "data"
  POST /v1/chat/completions      {"model": the request's model, "choices": [{"message":
                                 {"role": "assistant", "content": "echo: " + the last
                                 user text}}], "usage"}; with "stream": true the same
                                 text in three server-sent chunks, the last with
                                 "finish_reason" "stop", then "data: [DONE]"
  a rule of path "start"         its "lines" go to standard error and the program
                                 ends with its "exit_code" before it listens (every run)

The state directory records and scripts the stand-in; the files are read and
written anew on every request:
  launches.jsonl   one line per start: {"service", "argv", "env"} (the whole
                   environment the program was given)
  requests.jsonl   one line per POST: {"service", "method", "path", "headers",
                   "json"} or, for a form, {"form": [{"name", "filename",
                   "content_type", "size", "value"}]} ("value" for text parts)
  upscales.jsonl   one line per upscale that read its input: {"service",
                   "input_size"} (the bytes of IN)
  faults.json      a list of rules {"service", "path", ...}: a request of that
                   service whose path (without its query) equals "path" (or
                   begins with "path_prefix") waits "delay" seconds, then
                   gets "status" and "body" (a string, or JSON) instead of its
                   answer; "image_bytes" sizes the images of an image answer;
                   on "/sdcpp/v1/vid_gen" and "/jobs/video", "job_seconds" keeps
                   a job generating that long (default 0.2), "job_error" fails
                   it and (Murmelo) "ignore_cancel" lets it run on; "record"
                   records a GET it matches too
"""

import base64
import email.parser
import email.policy
import itertools
import json
import math
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model_hub import HubServer, StandInHandler  # noqa: E402

STATE = os.environ.get("NIMBO_MEDIA_STATE", "")
LOCK = threading.Lock()


# The handlers generating now: a stop that comes while one's client has just left still records the abort.
WORKING = set()
CLAIM = threading.Lock()


def record_abort(handler):
    # Written with the claim held: a stop that finds the abort claimed waits for its record before it exits.
    with CLAIM:
        if getattr(handler, "aborted", False):
            return
        handler.aborted = True
        record("aborts.jsonl", {"service": handler.service, "path": handler.path, "sent": 0})


def client_left(connection):
    try:
        return connection.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def stop_on_term(signum, frame):
    for handler in list(WORKING):
        if client_left(handler.connection):
            record_abort(handler)
    os._exit(0)


def record(name, entry):
    if not STATE:
        return
    with LOCK, open(os.path.join(STATE, name), "a") as f:
        f.write(json.dumps(entry) + "\n")


def fault_for(service, path):
    path = path.split("?", 1)[0]
    if not STATE:
        return None
    try:
        with open(os.path.join(STATE, "faults.json")) as f:
            rules = json.load(f)
    except (OSError, ValueError):
        return None
    for rule in rules if isinstance(rules, list) else [rules]:
        if rule.get("service", service) == service and rule.get("path", path) == path and \
                path.startswith(rule.get("path_prefix", "")):
            return rule
    return None


def parse_form(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = []
    for part in message.iter_parts():
        disposition = part.get("Content-Disposition", "")
        params = dict(part["Content-Disposition"].params) if disposition else {}
        data = part.get_payload(decode=True) or b""
        parts.append({"name": params.get("name", ""), "filename": params.get("filename"),
                      "content_type": part.get_content_type() if part.get("Content-Type") else None,
                      "data": data})
    return parts


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, total=None):
    """An RGB gradient; padded with a private ancillary chunk to `total` bytes when given."""
    rows = b"".join(b"\x00" + b"".join(bytes((x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1), 128))
                                        for x in range(width)) for y in range(height))
    head = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    body = png_chunk(b"IDAT", zlib.compress(rows, 9))
    end = png_chunk(b"IEND", b"")
    if total is not None:
        padding = total - len(head) - len(body) - len(end) - 12
        if padding >= 0:
            body += png_chunk(b"nmBo", b"\x00" * padding)
    return head + body + end


def glb():
    """One triangle: positions in a BIN chunk, one mesh, one node, one scene."""
    positions = struct.pack("<9f", 0, 0, 0, 1, 0, 0, 0, 1, 0)
    document = {"asset": {"version": "2.0", "generator": "nimbarid media stand-in"},
                "buffers": [{"byteLength": len(positions)}],
                "bufferViews": [{"buffer": 0, "byteLength": len(positions), "target": 34962}],
                "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
                               "min": [0, 0, 0], "max": [1, 1, 0]}],
                "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}],
                "nodes": [{"mesh": 0}], "scenes": [{"nodes": [0]}], "scene": 0}
    text = json.dumps(document, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 4)
    chunks = struct.pack("<I4s", len(text), b"JSON") + text + struct.pack("<I4s", len(positions), b"BIN\x00")
    chunks += positions
    return struct.pack("<4sII", b"glTF", 2, 12 + len(chunks)) + chunks


def webm(frames, fps, width, height, kind="webm"):
    codec = ["-c:v", "libvpx", "-b:v", "200k", "-f", "webm"] if kind == "webm" else \
        ["-c:v", "mpeg4", "-f", "mp4", "-movflags", "frag_keyframe+empty_moov"]
    command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
               "testsrc=size=%dx%d:rate=%d" % (width, height, fps), "-frames:v", str(frames)] + codec + ["pipe:1"]
    return subprocess.run(command, check=True, capture_output=True, timeout=120).stdout


def image_kind(data):
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "png"
    if data.startswith(b"\xff\xd8\xff"):
        return "jpg"
    if data.startswith(b"BM"):
        return "bmp"
    if data.startswith(b"GIF87a") or data.startswith(b"GIF89a"):
        return "gif"
    return None


def bounded(value, default, largest):
    return max(1, min(int(value), largest)) if isinstance(value, int) and not isinstance(value, bool) else default


class Handler(StandInHandler):
    server_version = "nimbarid-test-media"
    log_name = "media_backend"
    service = ""
    record_gets = False

    def handle_any(self):
        self.body_in = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.form = []
        entry = {"service": self.service, "method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()}}
        content_type = self.headers.get("Content-Type", "")
        if content_type.startswith("multipart/form-data"):
            self.form = parse_form(content_type, self.body_in)
            entry["form"] = [{"name": p["name"], "filename": p["filename"], "content_type": p["content_type"],
                              "size": len(p["data"]),
                              **({} if p["filename"] is not None else {"value": p["data"].decode("utf-8", "replace")})}
                             for p in self.form]
        elif self.body_in:
            try:
                entry["json"] = json.loads(self.body_in)
            except ValueError:
                entry["body"] = self.body_in.decode("utf-8", "replace")
        self.rule = fault_for(self.service, self.path) or {}
        # Generating from before the record a test waits for: a stop that comes right after it still finds it.
        if self.generates():
            WORKING.add(self)
        try:
            if self.command != "GET" or self.record_gets or self.rule.get("record"):
                record("requests.jsonl", entry)
            time.sleep(float(self.rule.get("delay", 0)))
            if "status" in self.rule:
                body = self.rule.get("body", "")
                if isinstance(body, str):
                    return self.send_raw(self.rule["status"], body.encode(), {"Content-Type": "text/plain"})
                return self.send_json(self.rule["status"], body)
            self.answer()
        finally:
            WORKING.discard(self)

    def generates(self):
        """Whether the request is answered through work()."""
        return False

    def work(self, seconds):
        """Generates for that long unless the client leaves, which is recorded in aborts.jsonl."""
        until = time.monotonic() + seconds
        WORKING.add(self)
        try:
            while time.monotonic() < until:
                readable, _, _ = select.select([self.connection], [], [], 0.05)
                if readable and not self.connection.recv(1, socket.MSG_PEEK):
                    record_abort(self)
                    self.close_connection = True
                    return False
            return True
        finally:
            WORKING.discard(self)

    def field(self, name, default=None):
        for part in self.form:
            if part["name"] == name:
                return part
        return default


class VideoJob:
    ids = itertools.count(1)
    running_name = "generating"
    cancelled_name = "cancelled"
    prefix = "job-"

    def __init__(self, request, rule):
        self.id = self.prefix + "%d" % next(VideoJob.ids)
        self.request = request
        self.status = "queued"
        self.error = None
        self.result = None
        self.clip = None
        self.cancelled = threading.Event()
        self.seconds = float(rule.get("job_seconds", 0.2))
        self.failure = rule.get("job_error")
        self.ignore_cancel = bool(rule.get("ignore_cancel"))
        threading.Thread(target=self.run, daemon=True).start()

    def describe(self):
        return {"id": self.id, "status": self.status, "error": self.error, "result": self.result}

    def run(self):
        self.status = self.running_name
        if self.ignore_cancel:
            time.sleep(self.seconds)
        elif self.cancelled.wait(self.seconds):
            self.status, self.error = self.cancelled_name, "canceled by client"
            return
        if self.failure:
            self.status, self.error = "failed", self.failure
            return
        try:
            self.make()
        except (OSError, subprocess.SubprocessError) as e:
            self.status, self.error = "failed", "ffmpeg failed: %s" % e
            return
        self.status = "completed"

    def make(self):
        r = self.request
        frames, fps = bounded(r.get("video_frames"), 9, 1024), bounded(r.get("fps"), 8, 120)
        width, height = bounded(r.get("width"), 64, 256), bounded(r.get("height"), 64, 256)
        clip = webm(frames, fps, width, height)
        self.result = {"b64_json": base64.b64encode(clip).decode(), "mime_type": "video/webm",
                       "output_format": "webm", "frame_count": frames, "video_frames": frames, "fps": fps,
                       "width": width, "height": height}


class SdServerHandler(Handler):
    service = "sd-server"
    jobs = {}

    def images(self, n, size):
        match = re.fullmatch(r"(\d+)x(\d+)", size or "")
        width, height = (min(int(match.group(1)), 1024), min(int(match.group(2)), 1024)) if match else (64, 64)
        total = self.rule.get("image_bytes")
        data = png(max(width, 1), max(height, 1), total)
        return self.send_json(200, {"created": int(time.time()),
                                    "data": [{"b64_json": base64.b64encode(data).decode()}] * max(n, 1)})

    def answer(self):
        path = self.path
        if self.command == "GET" and path == "/":
            return self.send_raw(200, b"stable-diffusion.cpp server", {"Content-Type": "text/plain"})
        if self.command == "POST" and path == "/v1/images/generations":
            request = json.loads(self.body_in or b"{}")
            return self.images(int(request.get("n", 1)), request.get("size"))
        if self.command == "POST" and path == "/v1/images/edits":
            if self.field("image[]") is None:
                return self.send_json(400, {"error": {"message": "missing image[]"}})
            n = self.field("n")
            size = self.field("size")
            return self.images(int(n["data"]) if n else 1, size["data"].decode() if size else None)
        if self.command == "POST" and path == "/sdcpp/v1/vid_gen":
            request = json.loads(self.body_in or b"{}")
            if request.get("output_format") == "mp4":
                return self.send_json(400, {"error": {"message": "output_format mp4 is not supported"}})
            job = VideoJob(request, self.rule)
            SdServerHandler.jobs[job.id] = job
            return self.send_json(202, {"id": job.id, "poll_url": "/sdcpp/v1/jobs/" + job.id, "status": job.status})
        match = re.fullmatch(r"/sdcpp/v1/jobs/([\w-]+)(/cancel)?", path)
        job = SdServerHandler.jobs.get(match.group(1)) if match else None
        if job is None:
            return self.send_json(404, {"error": {"message": "no such job"}})
        if self.command == "GET" and not match.group(2):
            return self.send_json(200, job.describe())
        if self.command == "POST" and match.group(2):
            if job.status not in ("queued", "generating"):
                return self.send_json(409, {"error": {"message": "job already " + job.status}})
            job.cancelled.set()
            return self.send_json(200, {"status": "cancelled"})
        self.send_json(404, {"error": {"message": "not found"}})


class MurmeloJob(VideoJob):
    running_name = "running"
    cancelled_name = "canceled"
    prefix = "mjob-"

    def make(self):
        r = self.request
        frames, fps = bounded(r.get("frames"), 9, 1024), bounded(r.get("fps"), 8, 120)
        kind = r.get("output_format", "webm")
        width, height = bounded(r.get("width"), 64, 256), bounded(r.get("height"), 64, 256)
        self.clip = (webm(frames, fps, width, height, kind), "video/mp4" if kind == "mp4" else "video/webm")
        self.resolved = {"frame_count": frames, "fps": fps, "output_format": kind}

    def describe(self):
        answer = {"id": self.id, "status": self.status, "error": self.error}
        if self.status == "completed":
            answer["resolved"] = self.resolved
        return answer


class MurmeloHandler(Handler):
    service = "murmelo"
    jobs = {}

    def answer(self):
        path = self.path
        if self.command == "GET" and path == "/health":
            return self.send_json(200, {"status": "ok"})
        if self.command == "POST" and path in ("/text2image", "/edit"):
            request = json.loads(self.body_in or b"{}")
            if path == "/edit" and not request.get("image"):
                return self.send_json(422, {"error": "image is required"})
            width, height = bounded(request.get("width"), 64, 1024), bounded(request.get("height"), 64, 1024)
            data = png(width, height, self.rule.get("image_bytes"))
            return self.send_json(200, {"b64_json": base64.b64encode(data).decode(), "seed": request.get("seed")})
        if self.command == "POST" and path == "/jobs/video":
            job = MurmeloJob(json.loads(self.body_in or b"{}"), self.rule)
            MurmeloHandler.jobs[job.id] = job
            return self.send_json(202, {"id": job.id, "status": job.status})
        match = re.fullmatch(r"/jobs/([\w-]+)(/cancel|/content)?", path)
        job = MurmeloHandler.jobs.get(match.group(1)) if match else None
        if job is None:
            return self.send_json(404, {"error": "no such job"})
        if self.command == "GET" and not match.group(2):
            return self.send_json(200, job.describe())
        if self.command == "POST" and match.group(2) == "/cancel":
            if job.status not in ("queued", "running"):
                return self.send_json(409, {"error": "job already " + job.status})
            job.cancelled.set()
            return self.send_json(200, {"status": "canceling"})
        if self.command == "GET" and match.group(2) == "/content" and job.clip:
            return self.send_raw(200, job.clip[0], {"Content-Type": job.clip[1]})
        self.send_json(404, {"error": "not found"})


# --- Audio -----------------------------------------------------------------------------

def audio_file(command, stdin=None):
    """The file the tool writes to the path it is given last ({out}): a WAV written to a pipe has no sizes."""
    with tempfile.TemporaryDirectory(prefix="media-audio-") as tmp:
        out = os.path.join(tmp, "out")
        subprocess.run([out if arg == "{out}" else arg for arg in command], input=stdin, check=True,
                       capture_output=True, timeout=60)
        with open(out, "rb") as f:
            return f.read()


def speech_wav(text):
    return audio_file(["espeak-ng", "-w", "{out}", text or "silence"])


def tone_wav(seconds):
    seconds = min(max(float(seconds), 0.05), 10.0) if isinstance(seconds, (int, float)) and \
        not isinstance(seconds, bool) else 1.0
    return wav_bytes(tone(seconds))


def as_format(wav, response_format):
    if response_format != "pcm":
        return wav, "audio/wav"
    return audio_file(["sox", "-t", "wav", "-", "-t", "raw", "-e", "signed-integer", "-b", "16", "{out}"],
                      stdin=wav), "audio/pcm"


class AudioHandler(Handler):
    def health(self):
        if self.command == "GET" and self.path == "/health":
            self.send_json(200, {"status": "ok"})
            return True
        return False

    def send_paced(self, data, content_type):
        """The answer in pieces, with the rule's pause before each; a client that leaves is recorded."""
        delay = float(self.rule.get("chunk_delay", 0))
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        sent = 0
        try:
            while sent < len(data):
                time.sleep(delay)
                piece = data[sent:sent + 4096]
                self.wfile.write(piece)
                self.wfile.flush()
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError):
            record("aborts.jsonl", {"service": self.service, "path": self.path, "sent": sent})
            self.close_connection = True

    def send_padding(self, size):
        """`size` bytes of spaces, written a MiB at a time: a reply that runs away."""
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        piece = b" " * (1 << 20)
        try:
            for sent in range(0, size, len(piece)):
                self.wfile.write(piece[:size - sent])
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def request_json(self):
        try:
            value = json.loads(self.body_in or b"{}")
        except ValueError:
            return None
        return value if isinstance(value, dict) else None


class MossTtsHandler(AudioHandler):
    service = "moss-tts"

    def answer(self):
        if self.health():
            return
        request = self.request_json()
        if self.command != "POST" or self.path not in ("/v1/audio/speech", "/sfx") or request is None:
            return self.send_json(404, {"error": "not found"})
        if self.rule.get("empty"):
            return self.send_raw(200, b"", {"Content-Type": "audio/wav"})
        if self.path == "/sfx":
            wav = tone_wav(request.get("seconds", 1))
        else:
            reference = request.get("reference_wav_b64")
            if reference is not None:
                try:
                    if not base64.b64decode(reference, validate=True).startswith(b"RIFF"):
                        raise ValueError
                except (TypeError, ValueError):
                    return self.send_json(400, {"error": {"message": "reference_wav_b64 is not a WAV file"}})
            wav = speech_wav(str(request.get("input", "")))
        data, content_type = as_format(wav, request.get("response_format"))
        self.send_paced(data, content_type)


class TsServerHandler(AudioHandler):
    service = "ts-server"

    def answer(self):
        if self.health():
            return
        request = self.request_json()
        if self.command != "POST" or self.path != "/generate" or request is None:
            return self.send_json(404, {"error": "not found"})
        self.send_paced(tone_wav(request.get("duration", 1)), "audio/wav")


class AceJob:
    ids = itertools.count(1)

    def __init__(self, stage, body, rule):
        self.id = "ace-%d" % next(AceJob.ids)
        self.stage, self.body = stage, body
        self.status = "running"
        self.polls = 0
        self.poll_failures = int(rule.get("poll_failures", 0))
        self.result_bytes = int(rule.get("result_bytes", 0))
        threading.Thread(target=self.run, args=(float(rule.get("job_seconds", 0.1)), rule.get("job_status", "done")),
                         daemon=True).start()

    def run(self, seconds, final):
        time.sleep(seconds)
        self.status = final

    def result(self):
        if self.stage == "/lm":
            return json.dumps(dict(self.body, audio_codes="stand-in-codes")).encode(), "application/json"
        lyrics = self.body.get("lyrics", "")
        wav = tone_wav(self.body.get("duration", 1)) if lyrics == "[Instrumental]" else speech_wav(lyrics)
        batch = (b"--ace-batch-boundary\r\nContent-Type: application/json\r\n\r\n" +
                 json.dumps({"index": 0, "seed": self.body.get("seed")}).encode() +
                 b"\r\n--ace-batch-boundary\r\nContent-Type: audio/wav\r\nContent-Disposition: attachment; "
                 b"filename=\"0.wav\"\r\n\r\n" + wav + b"\r\n--ace-batch-boundary--\r\n")
        return batch, "multipart/mixed; boundary=ace-batch-boundary"


class AceServerHandler(AudioHandler):
    service = "ace-server"
    record_gets = True
    jobs = {}

    def answer(self):
        if self.health():
            return
        if self.command == "POST" and self.path in ("/lm", "/synth"):
            body = self.request_json()
            if body is None:
                return self.send_json(400, {"error": "body must be a JSON object"})
            job = AceJob(self.path, body, self.rule)
            AceServerHandler.jobs[job.id] = job
            return self.send_json(200, {"id": job.id})
        match = re.fullmatch(r"/job\?id=([\w-]+)(&result=1)?", self.path)
        job = AceServerHandler.jobs.get(match.group(1)) if match and self.command == "GET" else None
        if job is None:
            return self.send_json(404, {"error": "no such job"})
        if match.group(2):
            if job.status != "done":
                return self.send_json(409, {"error": "job is " + job.status})
            if job.result_bytes:
                return self.send_padding(job.result_bytes)
            data, content_type = job.result()
            return self.send_raw(200, data, {"Content-Type": content_type})
        job.polls += 1
        if job.polls <= job.poll_failures:
            return self.send_raw(500, b"poll failed", {"Content-Type": "text/plain"})
        self.send_json(200, {"id": job.id, "status": job.status})


def png_size(data):
    if not data.startswith(b"\x89PNG\r\n\x1a\n") or len(data) < 24:
        return None
    return struct.unpack(">II", data[16:24])


def upscale(service, argv, input_flag, output_flag, model_flag):
    """One upscaler run: OUT is a PNG twice the size of the PNG IN."""
    launched(service, argv)
    rule = fault_for(service, "upscale") or {}
    time.sleep(float(rule.get("hang", 0)))
    source, target, model = option(argv, input_flag), option(argv, output_flag), option(argv, model_flag)
    if not source or not target or not model:
        sys.stderr.write("media_backend.py: %s upscale needs the model, input and output\n" % service)
        return 2
    if "exit_code" in rule:
        return int(rule["exit_code"])
    with open(source, "rb") as f:
        data = f.read()
    record("upscales.jsonl", {"service": service, "input_size": len(data)})
    size = png_size(data)
    if size is None:
        sys.stderr.write("media_backend.py: %s is not a PNG\n" % source)
        return 1
    if not rule.get("no_output"):
        with open(target, "wb") as f:
            f.write(png(min(size[0] * 2, 2048), min(size[1] * 2, 2048)))
    return 0


class TrellisHandler(Handler):
    service = "trellis"

    def generates(self):
        return self.command == "POST" and self.path == "/generate"

    def answer(self):
        if self.command == "GET" and self.path == "/health":
            return self.send_json(200, {"status": "ok"})
        if self.command != "POST" or self.path != "/generate":
            return self.send_json(404, {"error": "not found"})
        image = self.field("image")
        if image is None or image_kind(image["data"]) is None:
            return self.send_json(422, {"error": "image must be PNG, JPEG, BMP or GIF"})
        if not self.work(float(self.rule.get("work_seconds", 0))):
            return
        self.send_raw(200, glb(), {"Content-Type": "model/gltf-binary"})


def tone(seconds, rate=24000):
    """A quiet 440 Hz sine as 16-bit little-endian mono samples."""
    count = int(seconds * rate)
    return b"".join(struct.pack("<h", int(3000 * math.sin(2 * math.pi * 440 * i / rate))) for i in range(count))


def wav_bytes(samples, rate=24000):
    return (b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(samples)) +
            samples)


def encoded(samples, kind):
    codec = {"mp3": ["-c:a", "libmp3lame", "-f", "mp3"], "opus": ["-c:a", "libopus", "-f", "ogg"]}[kind]
    command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "s16le", "-ar", "24000", "-ac", "1",
               "-i", "pipe:0"] + codec + ["pipe:1"]
    return subprocess.run(command, input=samples, check=True, capture_output=True, timeout=60).stdout


SPEECH_TYPES = {"wav": "audio/wav", "pcm": "audio/pcm", "mp3": "audio/mpeg", "opus": "audio/ogg"}


class KokoHandler(Handler):
    service = "koko"

    def answer(self):
        if self.command == "GET" and self.path == "/":
            return self.send_raw(200, b"kokoros", {"Content-Type": "text/plain"})
        if self.command != "POST" or self.path != "/v1/audio/speech":
            return self.send_json(404, {"error": {"message": "not found"}})
        request = json.loads(self.body_in or b"{}")
        words = str(request.get("input", "")).split()
        if not words:
            return self.send_json(400, {"error": {"message": "input is empty"}})
        kind = request.get("response_format") or "mp3"
        if kind not in SPEECH_TYPES:
            return self.send_json(400, {"error": {"message": "unsupported response_format " + str(kind)}})
        if request.get("stream") is True:
            self.send_response(200)
            self.send_header("Content-Type", "audio/pcm")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for _ in words:
                part = tone(0.1)
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                self.wfile.flush()
                time.sleep(0.02)
            self.wfile.write(b"0\r\n\r\n")
            return None
        samples = tone(0.1 * len(words))
        data = wav_bytes(samples) if kind == "wav" else samples if kind == "pcm" else encoded(samples, kind)
        self.send_raw(200, data, {"Content-Type": SPEECH_TYPES[kind]})


def heard(count):
    return "heard %d samples" % count


def riff_samples(data):
    """The sample count of a RIFF WAV's data chunk; None for anything else."""
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        return None
    at = 12
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if kind == b"data":
            return min(size, len(data) - at - 8) // 2
        at += 8 + size + (size & 1)
    return None


class MoonshineHandler(Handler):
    service = "moonshine-server"

    def answer(self):
        if self.command == "GET" and self.path == "/health":
            return self.send_json(200, {"status": "ok"})
        if self.command != "POST" or self.path != "/inference":
            return self.send_json(404, {"error": "not found"})
        upload = self.field("file")
        count = riff_samples(upload["data"]) if upload else None
        if count is None:
            return self.send_json(500, {"error": "Not a valid RIFF file"})
        kind = self.field("response_format")
        if kind and kind["data"].decode() in ("text", "srt", "vtt"):
            return self.send_raw(200, heard(count).encode(), {"Content-Type": "text/plain"})
        self.send_json(200, {"text": heard(count)})


def moonshine_stream(connection):
    """One streaming connection: newline-delimited realtime messages in, events out."""
    pending = b""
    samples = appends = 0
    speaking = False

    def send(event):
        connection.sendall(json.dumps(event).encode() + b"\n")

    with connection:
        while True:
            try:
                data = connection.recv(65536)
            except OSError:
                return
            if not data:
                return
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                try:
                    message = json.loads(line)
                except ValueError:
                    continue
                kind = message.get("type", "")
                record("requests.jsonl", {"service": "moonshine-stream", "type": kind,
                                          "audio_bytes": len(message.get("audio", ""))})
                rule = fault_for("moonshine-stream", kind.rsplit(".", 1)[-1]) or {}
                if kind == "input_audio_buffer.append":
                    if len(message.get("audio", "")) >= int(rule.get("stall_from_audio", sys.maxsize)):
                        stall_while_ruled()
                    appends += 1
                    if rule.get("drop_after") and appends >= int(rule["drop_after"]):
                        connection.shutdown(socket.SHUT_RDWR)
                        return
                    if "error" in rule:
                        send({"type": "error", "error": {"message": rule["error"]}})
                        continue
                    samples += len(base64.b64decode(message.get("audio", ""), validate=False)) // 2
                    if not speaking:
                        speaking = True
                        send({"type": "input_audio_buffer.speech_started", "audio_start_ms": 0})
                    if appends % 5 == 0:
                        send({"type": "conversation.item.input_audio_transcription.delta", "delta": heard(samples)})
                elif kind == "input_audio_buffer.commit":
                    send({"type": "input_audio_buffer.committed"})
                    send({"type": "conversation.item.input_audio_transcription.completed",
                          "transcript": heard(samples)})
                    samples, speaking = 0, False
                elif kind == "input_audio_buffer.clear":
                    samples, speaking = 0, False
                    send({"type": "input_audio_buffer.cleared"})


def stall_while_ruled():
    while "stall_from_audio" in (fault_for("moonshine-stream", "append") or {}):
        time.sleep(0.1)


def serve_stream(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)

    def accept():
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=moonshine_stream, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


class QuillonHandler(Handler):
    service = "quillon-serve"
    model_id = ""
    polls = 0
    ready = False
    silent = False

    def status_answer(self):
        cls = QuillonHandler
        with LOCK:
            cls.polls += 1
            poll = cls.polls
        rule = self.rule
        if poll in rule.get("exit_polls", []):
            os._exit(3)
        if poll >= int(rule.get("silent_from", poll + 1)):
            cls.silent = True
            threading.Thread(target=self.server.shutdown, daemon=True).start()
            self.close_connection = True
            return None
        if poll in rule.get("slow_polls", []):
            time.sleep(float(rule.get("slow_seconds", 6)))
        if poll in rule.get("fail_polls", []) or poll >= int(rule.get("fail_from", poll + 1)):
            return self.send_json(500, {"error": {"message": "status unavailable"}})
        if poll >= int(rule.get("garbled_from", poll + 1)):
            return self.send_raw(200, b"<html>busy</html>", {"Content-Type": "text/html"})
        registration = "ready" if poll > int(rule.get("preparing_polls", 2)) else "preparing"
        quillon = {"registration": registration}
        if rule.get("registration") == "failed":
            quillon = {"registration": "failed"}
            if "error" in rule:
                quillon["error"] = {"message": rule["error"]}
        if quillon["registration"] == "ready":
            cls.ready = True
        self.send_json(200, {"data": [{"id": cls.model_id, "quillon": quillon}]})

    def chat_answer(self):
        request = json.loads(self.body_in or b"{}")
        text = ""
        for message in request.get("messages", []):
            if isinstance(message, dict) and message.get("role") == "user" and isinstance(message.get("content"), str):
                text = message["content"]
        words = ("echo: " + text).split(" ")
        model = request.get("model", "")
        if request.get("stream") is not True:
            return self.send_json(200, {
                "id": "chatcmpl-quillon", "object": "chat.completion", "created": 1700000000, "model": model,
                "choices": [{"index": 0, "message": {"role": "assistant", "content": " ".join(words)},
                             "finish_reason": "stop"}],
                "usage": {"prompt_tokens": len(text.split()), "completion_tokens": len(words),
                          "total_tokens": len(text.split()) + len(words)}})
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        pieces = [words[0], " " + " ".join(words[1:2]), (" " if words[2:] else "") + " ".join(words[2:])]
        for i, piece in enumerate(pieces):
            delta = {"content": piece}
            if i == 0:
                delta["role"] = "assistant"
            chunk = {"id": "chatcmpl-quillon", "object": "chat.completion.chunk", "created": 1700000000,
                     "model": model, "choices": [{"index": 0, "delta": delta,
                                                  "finish_reason": "stop" if i == len(pieces) - 1 else None}]}
            event = ("data: " + json.dumps(chunk) + "\n\n").encode()
            self.wfile.write(b"%x\r\n" % len(event) + event + b"\r\n")
            self.wfile.flush()
        done = b"data: [DONE]\n\n"
        self.wfile.write(b"%x\r\n" % len(done) + done + b"\r\n0\r\n\r\n")
        return None

    def answer(self):
        if self.command == "GET" and self.path == "/readyz":
            return self.send_raw(200, b"ready", {"Content-Type": "text/plain"})
        if self.command == "GET" and self.path == "/v1/status":
            return self.status_answer()
        if self.command == "GET" and self.path == "/v1/models":
            data = [{"id": QuillonHandler.model_id, "object": "model"}] if QuillonHandler.ready else []
            return self.send_json(200, {"object": "list", "data": data})
        if self.command == "POST" and self.path == "/v1/chat/completions":
            return self.chat_answer()
        self.send_json(404, {"error": {"message": "not found"}})


def prefixed(argv, prefix):
    for arg in argv:
        if arg.startswith(prefix):
            return arg[len(prefix):]
    return None


def quillon_serve(argv):
    launched("quillon-serve", argv)
    rule = fault_for("quillon-serve", "start") or {}
    if "exit_code" in rule:
        for line in rule.get("lines", []):
            sys.stderr.write(line + "\n")
        return int(rule["exit_code"])
    card, listen = prefixed(argv, "--model="), prefixed(argv, "--listen=")
    if not card or not listen or not listen.startswith("127.0.0.1:") or prefixed(argv, "--device=") is None:
        sys.stderr.write("media_backend.py: quillon-serve needs --model=, --listen=127.0.0.1:P and --device=\n")
        return 2
    try:
        with open(card) as f:
            QuillonHandler.model_id = json.load(f)["model"]["id"]
    except (OSError, ValueError, KeyError, TypeError) as error:
        sys.stderr.write("quillon-serve: cannot read the card %s: %s\n" % (card, error))
        return 1
    server = HubServer(("127.0.0.1", int(listen.split(":", 1)[1])), QuillonHandler)
    server.verbose = False
    server.serve_forever(poll_interval=0.1)
    server.server_close()
    while QuillonHandler.silent:  # no longer answering, yet still running
        time.sleep(1)
    return 0


def option(argv, *names):
    for i, arg in enumerate(argv[:-1]):
        if arg in names:
            return argv[i + 1]
    return None


def launched(service, argv):
    record("launches.jsonl", {"service": service, "argv": argv, "env": dict(os.environ)})


def serve(handler, port, service, argv):
    launched(service, argv)
    rule = fault_for(service, "launch") or {}
    if "exit_code" in rule and (option(argv, "--model") or "").endswith(rule.get("model", "")):
        for line in rule.get("lines", []):
            sys.stderr.write(line + "\n")
        return int(rule["exit_code"])
    server = HubServer(("127.0.0.1", port), handler)
    server.verbose = False
    signal.signal(signal.SIGTERM, stop_on_term)
    server.serve_forever(poll_interval=0.1)


def main(argv):
    if len(argv) < 1 or argv[0] not in ("sd-server", "sd-cli", "murmelo", "trellis", "koko", "moonshine-server",
                                        "quillon-serve", "moss-tts", "ts-server", "ace-server"):
        sys.stderr.write(__doc__)
        return 2
    service, rest = argv[0], argv[1:]
    if service == "quillon-serve":
        return quillon_serve(rest)
    if service == "sd-cli":
        if option(rest, "-M") != "upscale":
            sys.stderr.write("media_backend.py: sd-cli runs only -M upscale\n")
            return 2
        return upscale(service, rest, "-i", "-o", "--upscale-model")
    if service == "murmelo":
        if rest[:3] != ["-s", "-m", "murmelo"] or len(rest) < 4:
            sys.stderr.write("media_backend.py: murmelo runs as -s -m murmelo serve|upscale ...\n")
            return 2
        command, rest = rest[3], rest[4:]
        if command == "upscale":
            return upscale(service, rest, "--input", "--out", "--pixel-upscaler")
        port = option(rest, "--port")
        if command != "serve" or port is None or option(rest, "--dit") is None or \
                option(rest, "--text-encoder") is None or option(rest, "--host") != "127.0.0.1":
            sys.stderr.write("media_backend.py: murmelo serve needs --dit, --text-encoder, --host 127.0.0.1, --port\n")
            return 2
        return serve(MurmeloHandler, int(port), service, rest)
    if service == "koko":
        port = option(rest, "--port")
        if port is None or option(rest, "-m") is None or option(rest, "-d") is None or "openai" not in rest:
            sys.stderr.write("media_backend.py: koko needs -m MODEL -d VOICES openai --port P\n")
            return 2
        return serve(KokoHandler, int(port), service, rest)
    if service == "moonshine-server":
        port, tcp_port = option(rest, "--port"), option(rest, "--tcp-port")
        if port is None or tcp_port is None or option(rest, "--model-path") is None:
            sys.stderr.write("media_backend.py: moonshine-server needs --model-path, --port and --tcp-port\n")
            return 2
        serve_stream(int(tcp_port))
        return serve(MoonshineHandler, int(port), service, rest)
    if service == "sd-server":
        if rest == ["--list-devices"]:
            launched(service, rest)
            print("CPU\tstand-in CPU device")
            return 0
        port = option(rest, "--listen-port")
        if port is None or (option(rest, "-m", "--model") is None and option(rest, "--diffusion-model") is None):
            sys.stderr.write("media_backend.py: sd-server needs --listen-port and -m or --diffusion-model\n")
            return 2
        return serve(SdServerHandler, int(port), service, rest)
    if service in AUDIO_CHILDREN:
        handler, model_flag = AUDIO_CHILDREN[service]
        port = option(rest, "--port")
        if port is None or option(rest, model_flag) is None or option(rest, "--host") != "127.0.0.1":
            sys.stderr.write("media_backend.py: %s needs %s, --host 127.0.0.1 and --port\n" % (service, model_flag))
            return 2
        return serve(handler, int(port), service, rest)
    port = option(rest, "--port")
    if port is None or option(rest, "--models") is None:
        sys.stderr.write("media_backend.py: trellis needs --models DIR and --port\n")
        return 2
    return serve(TrellisHandler, int(port), service, rest)


AUDIO_CHILDREN = {"moss-tts": (MossTtsHandler, "--model"), "ts-server": (TsServerHandler, "--dir"),
                  "ace-server": (AceServerHandler, "--models")}


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]) or 0)
