# Sourced by run.sh and ensure-llama-server.sh: how long a build will take, estimated from the CPU time
# measured for it and the jobs that will run at once.
#
# build_estimate LOW HIGH FLOOR JOBS prints "an estimated A to B minutes (LOW to HIGH minutes of CPU time
# over N jobs at once)": LOW and HIGH are the CPU minutes measured for the build without a compiler cache
# (on the quickest and the slowest machine measured), FLOOR the minutes its longest chain of steps takes
# however many jobs run, and JOBS the jobs it is started with. At most as many jobs run at once as this
# process may use CPUs (nproc: its affinity).
build_estimate() {
  local low=$1 high=$2 floor=$3 jobs=$4
  local cpus at_once from to
  cpus=$(nproc)
  at_once=$((jobs < cpus ? jobs : cpus))
  ((at_once >= 1)) || at_once=1
  from=$(((low + at_once - 1) / at_once))
  to=$(((high + at_once - 1) / at_once))
  ((from >= floor)) || from=$floor
  ((to >= floor)) || to=$floor
  local span="$from to $to minutes"
  ((from == to)) && span="$from minutes"
  [[ "$span" == "1 minutes" ]] && span="1 minute"
  local over="over $at_once jobs at once"
  ((at_once == 1)) && over="over 1 job at a time"
  if ((at_once < jobs)); then
    ((cpus == 1)) && over="$over, as this machine gives it 1 CPU" || over="$over, as this machine gives it $cpus CPUs"
  fi
  echo "an estimated $span ($low to $high minutes of CPU time $over)"
}
