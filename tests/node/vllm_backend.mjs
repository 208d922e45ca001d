// The vLLM stand-in (tests/support/vllm_backend.py, described in
// tests/support/README.md) for Node tests: installs its "vllm-server" wrapper
// as the "tessar" build in a nimbarid cache directory, with a state directory
// of its own and the real llama-server behind it, and reads its records.
//
//   const vllm = installVllmStandIn(path.join(dir, "cache"));
//   ... vllm.launches(), vllm.requests(), vllm.setFaults({ start_exit: 1 })

import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const PROGRAM = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "support", "vllm_backend.py");

// Single quotes for the shell; the paths are the tests' own.
const quoted = (text) => `'${text}'`;

function records(file) {
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

export function installVllmStandIn(cacheDir) {
  const state = path.join(cacheDir, "..", "vllm-state");
  fs.mkdirSync(state, { recursive: true });
  const program = path.join(cacheDir, "bin", "vllm", "tessar", "vllm-server");
  fs.mkdirSync(path.dirname(program), { recursive: true });
  fs.writeFileSync(
    program,
    `#!/bin/sh\nNIMBO_VLLM_STATE=${quoted(state)} NIMBO_TEST_LLAMA_SERVER=${quoted(process.env.NIMBO_TEST_LLAMA_SERVER)} ` +
      `exec /usr/bin/python3 ${quoted(PROGRAM)} "$@"\n`,
    { mode: 0o750 },
  );
  return {
    program,
    state,
    launches: () => records(path.join(state, "launches.jsonl")),
    requests: () => records(path.join(state, "requests.jsonl")),
    setFaults: (faults) => fs.writeFileSync(path.join(state, "faults.json"), JSON.stringify(faults)),
  };
}
