#!/usr/bin/env bash
# The layer rule (README, Layout): a file of server/ or include/ includes from its own floor and
# below. One check per floor boundary: nothing of a floor includes a header of a floor above it.
# Prints each include that climbs, with its file and line, and fails; run from anywhere in the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

# Floors, bottom up; the members of a floor are path prefixes and may include one another.
FLOORS=(
  "include/ server/service_errors. server/server_context.h server/model_catalogs_setting. server/fast_paths.h"
  "server/utils/text/"
  "server/utils/lifetime/"
  "server/utils/crypto/"
  "server/utils/images/"
  "server/utils/paths/"
  "server/utils/log/"
  "server/utils/json/"
  "server/utils/http/"
  "server/utils/net/"
  "server/utils/process/"
  "server/utils/files/"
  "server/utils/machine/"
  "server/recipes/ server/gguf/ server/jobs/"
  "server/config/"
  "server/system_info/"
  "server/telemetry/"
  "server/model_registry/"
  "server/models/"
  "server/backends/"
  "server/router/"
  "server/front/"
  "server/core/"
  "server/services/ server/routing_policy/"
  "server/routes/"
  "server/server. server/main.cpp server/command_line."
)

# The includes that may climb, as "file include": the route framework reaches the model loader and the
# model list's view of a model, which the services floor owns.
ALLOWED=(
  "server/core/api_route.cpp server/services/model_loader.h"
  "server/core/web_ui.cpp server/services/model_json_view.h"
)

pathspecs() {
  local prefix
  for prefix in $1; do
    case "$prefix" in
      */) printf '%s\n' "$prefix" ;;
      *) printf ':(glob)%s*\n' "$prefix" ;;
    esac
  done
}

include_pattern() {
  local prefix alternatives=""
  for prefix in $1; do
    [[ "$prefix" == include/ ]] && prefix=nimbo/
    alternatives+="${alternatives:+|}${prefix//./\\.}"
  done
  printf '^\\s*#\\s*include\\s+"(%s)' "$alternatives"
}

# Every file of server/ belongs to a floor.
all_specs=()
for floor in "${FLOORS[@]}"; do mapfile -t -O "${#all_specs[@]}" all_specs < <(pathspecs "$floor"); done
unplaced=$(git ls-files -- server ':!server/**/*.md' | grep -vxF -f <(git ls-files -- "${all_specs[@]}") || true)
faults=""
if [[ -n "$unplaced" ]]; then
  faults+="Files on no floor (add them to FLOORS in scripts/check-layers.sh):"$'\n'"$unplaced"$'\n'
fi

allowed_pattern() {
  local pair
  for pair in "${ALLOWED[@]}"; do
    printf '%s:[0-9]+:\\s*#\\s*include\\s+"%s"\n' "${pair%% *}" "${pair#* }"
  done
}

for ((k = 0; k + 1 < ${#FLOORS[@]}; k++)); do
  mapfile -t floor_specs < <(pathspecs "${FLOORS[k]}")
  above=""
  for ((j = k + 1; j < ${#FLOORS[@]}; j++)); do above+=" ${FLOORS[j]}"; done
  climbing=$(git grep -nE "$(include_pattern "$above")" -- "${floor_specs[@]}" | grep -vE -f <(allowed_pattern) || true)
  if [[ -n "$climbing" ]]; then
    faults+="Files of ${FLOORS[k]} including from a higher floor:"$'\n'"$climbing"$'\n'
  fi
done

if [[ -n "$faults" ]]; then
  echo "Includes against the layer rule (README, Layout):" >&2
  printf '%s' "$faults" >&2
  exit 1
fi
