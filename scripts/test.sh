#!/usr/bin/env bash
# Builds everything and runs the whole suite twice: a normal build, then under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the tests of the threaded parts under ThreadSanitizer. Warnings are errors.
# Installs what it needs first; starts every service the tests use itself.
#
# --reliability runs the reliability suite instead (CTest label `reliability`): the fault, hostile-peer,
# secrets and long-run tests against the built agent, and a libFuzzer target per parser of outside answers,
# built with clang++ in build-fuzz. DEV_AGENT_FUZZ_RUNS sets the executions per target (default 100000);
# raise it for a longer fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The sandbox tests run the agent's sandbox as an unprivileged user, as the package does, and that user's
# isolated network needs /dev/net/tun in Debian's default mode (udev sets it; a container without udev may
# leave it 0600).
if [ "$(id -u)" -eq 0 ] && [ -c /dev/net/tun ] && [ "$(stat -c %a /dev/net/tun)" != 666 ]; then
  chmod 0666 /dev/net/tun
fi
jobs=$(nproc)
# Warnings fail the build. Line tables are all a failing test's stack trace needs; full debug information costs
# about a fifth of the compile time. The reliability run reuses the normal tree, so both configure it alike.
common=(-G Ninja -DDEV_AGENT_WERROR=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_DEBUG=-g1")

if [[ "${1:-}" == "--reliability" ]]; then
  cmake -S . -B build "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEV_AGENT_RELIABILITY=ON >/dev/null
  cmake --build build -j"$jobs" --target dev-agent dev_agent_reliability_tests agents_data
  cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DFUZZ_RUNS="${DEV_AGENT_FUZZ_RUNS:-100000}" >/dev/null
  cmake --build build-fuzz -j"$jobs"
  ctest --test-dir build-fuzz --output-on-failure -j"$jobs" -L reliability
  ctest --test-dir build --output-on-failure -j"$jobs" -L reliability
  exit 0
fi

# The reliability suite has its own run (above); a build that also holds it leaves it out here.
cmake -S . -B build "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" -LE reliability

cmake -S . -B build-asan "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DDEV_AGENT_SANITIZE=ON -DDEV_AGENT_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE reliability

# The threaded parts (process runner, sandbox host, SQL pool) once more under ThreadSanitizer, in a small tree of
# their own.
cmake -S . -B build-tsan "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEV_AGENT_TSAN=ON -DDEV_AGENT_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target dev_agent_tsan_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L tsan
