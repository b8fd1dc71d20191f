#!/usr/bin/env bash
# Builds the agent and runs its main job. With PROJECTS_API_URL set it talks to that backend. Without it, it
# runs the offline trial: the trial platform (tools/stand_in_platform.cpp) plays backend, status channel,
# Sentry, GitHub (local bare repositories) and, unless ANTHROPIC_API_KEY is set, the model, and walks one
# small project from the queue to pushed code while it prints a timeline; then it prints a summary, stops
# the agent and itself, and this script exits (0 when the trial succeeded). Ctrl-C stops both at any time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target dev-agent stand-in-platform agents_data

if [ -n "${PROJECTS_API_URL+set}" ]; then
  exec ./build/dev-agent
fi

trial=$PWD/build/trial
rm -rf "$trial"
mkdir -p "$trial/home" "$trial/agent"
platform_args=("$trial/platform")
if [ -n "${ANTHROPIC_API_KEY:-}" ]; then
  platform_args=(--real-model "${platform_args[@]}")
  echo "ANTHROPIC_API_KEY is set: the trial uses the real model; everything else stays on this machine"
fi

fifo=$(mktemp -u); mkfifo "$fifo"
./build/stand-in-platform "${platform_args[@]}" >"$fifo" &
platform=$!
agent=
stop_all() {
  trap - EXIT INT TERM
  if [ -n "$agent" ]; then kill -TERM "$agent" 2>/dev/null || true; wait "$agent" 2>/dev/null || true; fi
  kill -TERM "$platform" 2>/dev/null || true
  wait "$platform" 2>/dev/null || true
  rm -f "$fifo"
}
trap stop_all EXIT
trap 'echo; echo "Interrupted: stopping the agent and the trial platform"; exit 130' INT TERM
exec 3<"$fifo"

# The platform's first lines: its base URL, the status channel's URL, then the agent's settings, one
# NAME=VALUE a line, up to an empty line.
read -r url <&3
read -r _ws_url <&3
settings=()
while IFS= read -r line <&3 && [ -n "$line" ]; do settings+=("$line"); done

# The model's commands get a network of their own where this user may open /dev/net/tun (Debian's default);
# elsewhere the trial's commands, which need no network, run with none.
if [ ! -x /usr/bin/slirp4netns ] || [ ! -r /dev/net/tun ] || [ ! -w /dev/net/tun ]; then
  settings+=("COMMAND_NETWORK=none")
  echo "The model's commands run without a network: this user cannot open /dev/net/tun (chmod 0666 /dev/net/tun, Debian's default, gives them an isolated one)"
fi
echo "Trial platform at $url; the agent's log goes to $trial/agent.log"
echo "The trial takes about a minute with the scripted model; the agent's own waits are real (a decision is"
echo "looked at after 10 s). Ctrl-C stops everything."
echo
# The agent keeps its own git state under the trial's HOME and reads no .env of this checkout.
(cd "$trial/agent" && exec env HOME="$trial/home" "${settings[@]}" "$OLDPWD/build/dev-agent" 2>"$trial/agent.log") &
agent=$!

status=1
pending=
while true; do
  if IFS= read -r -t 1 line <&3; then
    line=$pending$line; pending=
    printf '%s\n' "$line"
    case $line in
      "Trial finished"*) status=0; break ;;
      "Trial failed"*) break ;;
    esac
  elif [ $? -le 128 ]; then
    echo "The trial platform stopped before the trial ended"; break
  else
    pending+=$line  # a line cut by the time-out goes on with the next read
    if ! kill -0 "$agent" 2>/dev/null; then
      echo "The agent ended unexpectedly; the end of its log ($trial/agent.log):"
      tail -n 20 "$trial/agent.log"
      agent=
      break
    fi
  fi
done
exit "$status"
