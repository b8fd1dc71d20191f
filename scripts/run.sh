#!/usr/bin/env bash
# Builds the agent and runs its main job. With PROJECTS_API_URL set it talks to that backend; without it, it
# runs against the embedded stand-in platform on 127.0.0.1 so it can be watched polling and heartbeating.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target dev-agent stand-in-platform agents_data

if [ -n "${PROJECTS_API_URL+set}" ]; then
  exec ./build/dev-agent
fi

fifo=$(mktemp -u); mkfifo "$fifo"
./build/stand-in-platform >"$fifo" &
stand_in=$!
trap 'kill "$stand_in" 2>/dev/null; rm -f "$fifo"' EXIT
exec 3<"$fifo"
read -r url <&3
read -r ws_url <&3
echo "Running the agent against the stand-in platform at $url (Ctrl-C stops both)"
cat <&3 &
PROJECTS_API_URL="$url" WS_URL="${WS_URL-$ws_url}" AGENT_API_KEY="${AGENT_API_KEY-stand-in-key}" ./build/dev-agent
