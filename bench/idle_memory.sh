#!/usr/bin/env bash
# Resident memory of the agent after start-up, polling an empty queue on the stand-in platform, next to a
# baseline measured in the same run: the stand-in platform itself, a process of the same stack (Asio, Beast,
# OpenSSL, the C++ runtime) that only serves HTTP.
# Usage: bench/idle_memory.sh [build-dir]   (default: the repository's build; a relative path is taken from the
# current directory)
set -euo pipefail
# Absolute from here on: the agent starts in a scratch directory of its own.
build=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
fifo=$(mktemp -u); mkfifo "$fifo"
"$build/stand-in-platform" >"$fifo" & stand_in=$!
exec 3<"$fifo"; read -r url <&3; cat <&3 >/dev/null &
workdir=$(mktemp -d)
(cd "$workdir" && PROJECTS_API_URL="$url" AGENT_API_KEY=bench exec "$build/dev-agent" 2>/dev/null) & agent=$!
trap 'kill $agent $stand_in 2>/dev/null; rm -rf "$fifo" "$workdir"' EXIT
sleep 3
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
a=$(rss $agent); b=$(rss $stand_in)
echo "agent idle RSS:        ${a} kB (peak $(hwm $agent) kB)"
echo "stand-in server RSS:   ${b} kB (baseline)"
awk -v a="$a" -v b="$b" 'BEGIN { printf "ratio agent/baseline:  %.2f\n", a / b; printf "target:                under 15 MB: %s\n", (a < 15360 ? "met" : "NOT met") }'
