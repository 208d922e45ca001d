#!/bin/sh
# Stands in for Python with venv and pip for the GPU runtime's wheel install
# (tests/support/README.md). Its behaviour and its record of calls live in the
# directory $NIMBO_FAKE_PYTHON_STATE:
#   <step>_exit     the exit code of a step (probe, venv, install, show, query); default 0
#   install_lines   what "pip install" prints, one line each
#   install_hang    present: "pip install" waits after printing, until it is killed
#   no_runtime      present: the installed packages hold no Vexa library
#   calls           one line per call: the step and its arguments
state=${NIMBO_FAKE_PYTHON_STATE:?}
site="$state/site"
step_exit() { if [ -f "$state/$1_exit" ]; then exit "$(cat "$state/$1_exit")"; fi; exit 0; }
record() { printf '%s\n' "$*" >> "$state/calls"; }

if [ "$1" = "-c" ]; then
  record probe "$2"; step_exit probe
elif [ "$1" = "-m" ] && [ "$2" = "venv" ]; then
  record venv "$3"
  mkdir -p "$3/bin" && cp "$0" "$3/bin/python"
  echo "created virtual environment at $3"
  step_exit venv
elif [ "$1" = "-m" ] && [ "$2" = "pip" ] && [ "$3" = "install" ]; then
  shift 3; record install "$@"
  if [ -f "$state/install_lines" ]; then cat "$state/install_lines"; fi
  if [ -f "$state/install_hang" ]; then exec sleep 600; fi
  for package in _tessar_sdk_core _tessar_sdk_libraries; do
    mkdir -p "$site/$package/bin" "$site/$package/lib/llvm/bin"
  done
  if [ ! -f "$state/no_runtime" ]; then : > "$site/_tessar_sdk_core/lib/libcorvanevexa64.so.7"; fi
  step_exit install
elif [ "$1" = "-m" ] && [ "$2" = "pip" ] && [ "$3" = "show" ]; then
  record show "$4"; step_exit show
elif [ "$1" = "-X" ] && [ "$3" = "-c" ]; then
  record query
  for package in _tessar_sdk_core _tessar_sdk_libraries; do
    if [ -d "$site/$package" ]; then
      printf '%s\n' "$site/$package/bin" "$site/$package/lib" "$site/$package/lib/llvm/bin"
    fi
  done
  step_exit query
fi
echo "fake python: unexpected arguments: $*" >&2
exit 2
