#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over every translation unit under src/ (the headers they
# include from src/ too) and exits non-zero on any finding, printing the findings of each file that has some.
#
# The compile commands come from a build directory: the first argument, or build-tidy, configured here when
# it holds no compile_commands.json (configuring builds nothing). TIDY_JOBS sets how many clang-tidy runs go
# at once (default 2); a run over src/ takes about 15 minutes of one core's time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tidy}
jobs=${TIDY_JOBS:-2}

if [[ ! -f "$build/compile_commands.json" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEV_AGENT_BENCHMARKS=OFF >/dev/null
fi

# The translation units of src/ as the compile commands name them.
mapfile -t files < <(python3 - "$build/compile_commands.json" "$PWD/src/" <<'EOF'
import json, sys
entries = json.load(open(sys.argv[1]))
print("\n".join(sorted({e["file"] for e in entries if e["file"].startswith(sys.argv[2])})))
EOF
)
if [[ ${#files[@]} -eq 0 ]]; then
  echo "tidy: no file under src/ in $build/compile_commands.json" >&2
  exit 1
fi

# Each file's output is printed in one piece, and only when clang-tidy failed on it (WarningsAsErrors makes
# every finding a failure); the compile commands hold g++ warning options that clang may not know.
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} sh -c '
  out=$(clang-tidy -p "$1" --quiet --extra-arg=-Wno-unknown-warning-option "$2" 2>&1) && exit 0
  printf "%s\n" "$out" | grep -v "warnings\? generated\.$"
  exit 1' tidy "$build" {} && status=0 || status=$?

if [[ $status -ne 0 ]]; then
  echo "tidy: clang-tidy reported findings (above)" >&2
  exit 1
fi
echo "tidy: ${#files[@]} files under src/, no findings"
