#!/bin/sh
# A stand-in for talvorai-server, which serves one model directory (the one
# holding genai_config.json) on the NPU: here the real llama-server of the
# tests ($NIMBO_TEST_LLAMA_SERVER) serves the GGUF file of that directory on
# 127.0.0.1, so its chats carry real tokens. Takes the server's command line:
#   talvorai-server.sh -m DIR --port P --ctx-size N [--verbose]
dir=
port=
ctx=
while [ $# -gt 0 ]; do
  case "$1" in
    -m) dir=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --ctx-size) ctx=$2; shift 2 ;;
    --verbose) shift ;;
    *) echo "talvorai-server: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ ! -f "$dir/genai_config.json" ]; then
  echo "talvorai-server: no genai_config.json in $dir" >&2
  exit 3
fi
model=$(find "$dir" -maxdepth 1 -name '*.gguf' | sort | head -n 1)
if [ -z "$model" ] || [ -z "$NIMBO_TEST_LLAMA_SERVER" ]; then
  echo "talvorai-server: needs a .gguf beside genai_config.json and NIMBO_TEST_LLAMA_SERVER" >&2
  exit 3
fi
exec "$NIMBO_TEST_LLAMA_SERVER" -m "$model" --host 127.0.0.1 --port "$port" --ctx-size "$ctx" -t 1 -np 1
