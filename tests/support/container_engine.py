#!/usr/bin/python3
"""A stand-in for a container engine's client (podman, docker): no container can start on
these machines (the OCI runtimes fail at setrlimit), so this program takes the engine's
command line, records it, and runs a stand-in engine on the host in the container's place.

    container_engine.py ARGS...        (run through a wrapper named podman or docker)

The state directory is $NIMBO_CONTAINER_ENGINE_STATE, read anew on every call:

- invocations.jsonl: one line per call, {"argv", "env", "pid"}; "env" holds the value each
  `--env NAME` (or `-e NAME`) takes from this process's environment, as the engine would
  copy it into the container.
- engine.json: {"program": PATH, "args": [...]}, the stand-in engine that `run` starts;
  it is given "--port P" after its args, P being the container port of `--publish`.
- containers/<name>: the process id of a running `run --name <name>`.

`run [--rm] [--name N] [--publish A:HOST:CONTAINER] [--device D] [--cap-add C] [--env NAME]
[--mount type=bind,source=S,target=T[,readonly]] IMAGE [COMMAND...]` refuses, as the engine
does with exit status 125, a mount whose source does not exist ("Error: statfs S: no such
file or directory"), a mount other than a bind, and a publish address other than 127.0.0.1
(so a test sees a launch that would listen on every interface). Otherwise it replaces
itself with the stand-in engine, whose environment is only the variables passed with
--env (and PATH), as inside a container; the engine's own command line is recorded, not
run. `stop [-t N] NAME` and `rm [-f] NAME` end a recorded container (exit 0, or 125 for an
unknown name); anything else is recorded and answered with exit 0.
"""

import json
import os
import signal
import sys


def state_dir():
    path = os.environ.get("NIMBO_CONTAINER_ENGINE_STATE", "")
    if not path:
        sys.stderr.write("container_engine.py: NIMBO_CONTAINER_ENGINE_STATE is not set\n")
        sys.exit(125)
    os.makedirs(os.path.join(path, "containers"), exist_ok=True)
    return path


def env_names(argv):
    names = []
    for i, arg in enumerate(argv):
        if arg in ("--env", "-e") and i + 1 < len(argv):
            names.append(argv[i + 1].split("=", 1)[0])
    return names


def record(state, argv):
    env = {name: os.environ.get(name) for name in env_names(argv)}
    with open(os.path.join(state, "invocations.jsonl"), "a", encoding="utf-8") as out:
        out.write(json.dumps({"argv": argv, "env": env, "pid": os.getpid()}) + "\n")


def refuse(message):
    sys.stderr.write("Error: " + message + "\n")
    sys.exit(125)


VALUE_OPTIONS = {"--name", "--publish", "-p", "--device", "--cap-add", "--env", "-e", "--mount", "--network",
                 "--security-opt", "--group-add", "--ipc", "--user", "--workdir", "-w", "--entrypoint"}


def run(state, args):
    options = {}
    i = 0
    while i < len(args) and args[i].startswith("-"):
        flag = args[i]
        if flag in VALUE_OPTIONS:
            if i + 1 >= len(args):
                refuse("flag needs an argument: " + flag)
            options.setdefault(flag, []).append(args[i + 1])
            i += 2
        else:
            options.setdefault(flag, []).append("")
            i += 1
    if i >= len(args):
        refuse("requires at least 1 arg(s), only received 0")
    env = {name: os.environ[name] for name in env_names(args[:i]) if name in os.environ}
    env["PATH"] = os.environ.get("PATH", "/usr/bin:/bin")
    for mount in options.get("--mount", []):
        fields = dict(part.split("=", 1) if "=" in part else (part, "") for part in mount.split(","))
        if fields.get("type") != "bind":
            refuse("only bind mounts are used: " + mount)
        if not os.path.exists(fields.get("source", "")):
            refuse("statfs " + fields.get("source", "") + ": no such file or directory")
    port = None
    for publish in options.get("--publish", []) + options.get("-p", []):
        parts = publish.split(":")
        if len(parts) != 3 or parts[0] != "127.0.0.1":
            refuse("this stand-in publishes on 127.0.0.1 only, not " + publish)
        port = parts[2]
    if port is None:
        refuse("no --publish: the engine would not be reachable")
    try:
        with open(os.path.join(state, "engine.json"), encoding="utf-8") as engine_file:
            engine = json.load(engine_file)
    except OSError:
        refuse("no engine.json in " + state)
    for name in options.get("--name", []):
        with open(os.path.join(state, "containers", name), "w", encoding="utf-8") as out:
            out.write(str(os.getpid()))
    program = engine["program"]
    os.execve(program, [program] + engine.get("args", []) + ["--port", port], env)


def end(state, args):
    names = [a for a in args if not a.startswith("-") and not a.isdigit()]
    status = 0
    for name in names:
        path = os.path.join(state, "containers", name)
        try:
            with open(path, encoding="utf-8") as pid_file:
                pid = int(pid_file.read())
            os.remove(path)
            os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError):
            sys.stderr.write("Error: no container with name or ID \"" + name + "\" found\n")
            status = 125
    return status


def main():
    argv = sys.argv[1:]
    state = state_dir()
    record(state, argv)
    if not argv:
        return 125
    if argv[0] == "run":
        run(state, argv[1:])
    if argv[0] in ("stop", "rm", "kill"):
        return end(state, argv[1:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
