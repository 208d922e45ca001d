// The benchmarks' command-line options: --name value.

export function textOption(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at < 0 ? fallback : String(process.argv[at + 1]);
}

export function integerOption(name, fallback) {
  const value = Number(textOption(name, fallback));
  if (!Number.isInteger(value) || value <= 0) throw new Error(`--${name} wants a positive integer`);
  return value;
}
