// The NPU stand-ins for Node tests (tests/support/README.md): the rvb tool's
// stand-in (tests/support/rvb_tool.py) behind a program named "rvb" with a
// state directory, the talvorai-server stand-in (tests/support/talvorai_server.sh,
// the real llama-server on the GGUF beside genai_config.json), and a machine
// with an NPU for the real nimbarid: no NPU exists here, so nimbarid runs in
// a private mount namespace whose PCI device directory lists this machine's
// devices and one Corvane NPU with its driver.
//
//   import { rvbTool, npuLauncher } from "./npu_tools.mjs";
//   const rvb = rvbTool(dir);           // rvb.program, rvb.setModels([...]), rvb.calls()
//   const launcher = npuLauncher(dir);  // null (with why in launcher.why) when namespaces are refused
//   await startNimbarid({ launcher: launcher.argv, env: { NIMBARI_RVB_NPU_BIN: rvb.program } });

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SUPPORT = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "support");
export const TALVORAI_SERVER = path.join(SUPPORT, "talvorai_server.sh");

function readLines(file) {
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, "utf8")
    .split("\n")
    .filter((line) => line.length > 0)
    .map((line) => JSON.parse(line));
}

// The rvb stand-in in dir/rvb: its program, store, behaviour and records.
export function rvbTool(dir) {
  const root = path.join(dir, "rvb");
  const state = path.join(root, "state");
  fs.mkdirSync(state, { recursive: true });
  const program = path.join(root, "bin", "rvb");
  fs.mkdirSync(path.dirname(program), { recursive: true });
  const quote = (text) => `'${text}'`;
  fs.writeFileSync(
    program,
    `#!/bin/sh\nNIMBO_RVB_STATE=${quote(state)} exec /usr/bin/python3 ${quote(path.join(SUPPORT, "rvb_tool.py"))} "$@"\n`,
    { mode: 0o755 },
  );
  const tool = {
    program,
    state,
    setModels: (models) => fs.writeFileSync(path.join(state, "store.json"), JSON.stringify({ models })),
    models: () => JSON.parse(fs.readFileSync(path.join(state, "store.json"), "utf8")).models,
    setControl: (control) => fs.writeFileSync(path.join(state, "control.json"), JSON.stringify(control)),
    calls: () => readLines(path.join(state, "calls.jsonl")).map((call) => call.argv),
    requests: () => readLines(path.join(state, "requests.jsonl")),
  };
  tool.setModels([]);
  return tool;
}

// A PCI device directory for the namespace: links to this machine's devices
// and one Corvane NPU (vendor 0x1c4d, device 0x2b6e) bound to a driver.
function pciDevices(dir) {
  const devices = path.join(dir, "pci-devices");
  fs.mkdirSync(devices, { recursive: true });
  for (const name of fs.readdirSync("/sys/bus/pci/devices")) {
    fs.symlinkSync(fs.realpathSync(path.join("/sys/bus/pci/devices", name)), path.join(devices, name));
  }
  const npu = path.join(devices, "0000:c6:00.1");
  fs.mkdirSync(npu);
  fs.writeFileSync(path.join(npu, "vendor"), "0x1c4d\n");
  fs.writeFileSync(path.join(npu, "device"), "0x2b6e\n");
  fs.writeFileSync(path.join(npu, "class"), "0x118000\n");
  fs.symlinkSync("../../../bus/pci/drivers/fennic_npu", path.join(npu, "driver"));
  return devices;
}

// {argv} that runs a program on a machine with the NPU, or {why} when this
// system refuses unprivileged mount namespaces.
export function npuLauncher(dir) {
  const probe = spawnSync("unshare", ["--map-root-user", "--mount", "--", "/bin/true"], { encoding: "utf8" });
  if (probe.error || probe.status !== 0) {
    return { why: `unprivileged mount namespaces are not allowed here: ${probe.error?.message ?? probe.stderr}` };
  }
  const devices = pciDevices(dir);
  // Fixed text; the paths arrive as arguments.
  const script = 'mount --bind "$1" /sys/bus/pci/devices && shift && exec "$@"';
  return { argv: ["unshare", "--map-root-user", "--mount", "--", "/bin/sh", "-c", script, "sh", devices] };
}
