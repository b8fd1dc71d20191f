// Commands in long-lived sandboxes: one bubblewrap start-up serves many commands, so a sandboxed command
// costs about what an unsandboxed one does.
//
// A host is a bubblewrap sandbox (see sandbox.hpp for what it shows) whose first process is the executor,
// dev-agent-sandbox-exec. `run` sends it one command at a time over a Unix socket, with the command's
// output pipes; the agent reads those pipes itself, exactly as process::run reads a child's. After each
// command the executor kills every process the command left behind and empties /tmp (and so HOME) before
// it answers, so a command never meets processes or temporary files of an earlier one. The sandbox's root
// is read-only; the policy's writable binds are the only places where a command's files outlive it.
//
// A host's policy also brings its network (an isolated one's stack starts with the host and ends with it,
// see sandbox_network.hpp) and its bounds (the executor's resource limits, see sandbox_limits.hpp, and a
// cgroup of its own where one is delegated, see sandbox_cgroup.hpp).
//
// Hosts are kept per io_context (an Asio service), idle ones keyed by the policy (its scope included: hosts
// are never shared between scopes) and by the identity (device and inode) of every bound place, so a
// directory that was replaced gets a new sandbox. A command
// takes an idle host of its policy or starts a new one; commands that overlap each get their own host. At
// most MAX_IDLE_HOSTS idle hosts are kept (the oldest goes first).
//
// Killing: on time-out, on cancellation of the awaiting coroutine, and when the executor says it could not
// clean up, the whole host is killed (its launcher's process group with SIGKILL; the kernel then ends the
// PID namespace and everything in it, `setsid` children included); the next command starts a new one. The
// launcher dies with the thread that started it (--die-with-parent), and every host of an io_context dies
// when that io_context is destroyed, so none outlives the agent.
//
// A start that fails without a word from bubblewrap or the executor is tried again after a short pause on the
// time source (three starts at most); the error of one that still fails names how bubblewrap ended. A start
// that failed with bubblewrap's words fails at once.
//
// The launcher runs with an empty environment; each command gets exactly the environment given in its
// Options, with HOME replaced by SANDBOX_HOME. The working directory of Options is the command's, inside.
#pragma once

#include "platform/process.hpp"
#include "platform/sandbox.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sandbox {

namespace asio = boost::asio;

// The executor program's file name; it is installed beside the agent's program.
inline constexpr std::string_view EXECUTOR_NAME = "dev-agent-sandbox-exec";
// Where the executor appears inside the sandbox.
inline constexpr std::string_view EXECUTOR_INSIDE = "/run/dev-agent/sandbox-exec";
inline constexpr std::size_t MAX_IDLE_HOSTS = 4;
// How long a new host may take to say it is ready.
inline constexpr std::chrono::seconds HOST_START_TIMEOUT{20};

// The executor of a policy that names none: EXECUTOR_NAME beside the running program.
const std::string& executor_path();

// Runs `argv` in a host of `policy` (its working_directory is ignored: Options' is the command's) and
// returns as process::run does: streams bounded by `options.max_stream_bytes`, `timed_out` when the time-out
// passed first (then the host is gone), `exit_code`/`signal` otherwise; `pid` is 0. Throws
// std::system_error with the operating system's error when the command cannot be started inside (a
// missing working directory or program, an argument list over the system's limit), std::invalid_argument
// as process::run does, and std::runtime_error when the sandbox cannot start or ends unexpectedly (its
// launcher's error output is in the message).
asio::awaitable<process::Outcome> run(Policy policy, std::vector<std::string> argv,
                                      std::chrono::steady_clock::duration timeout, process::Options options = {});

// Whether the sandbox's /tmp and /dev/shm are its own tmpfs mounts, which the executor may empty between
// commands: no bind of `policy` lies over them (a Workspace root of /tmp would). Otherwise each host serves
// one command, so nothing of the machine's is ever emptied.
bool scratch_is_private(const Policy& policy);

// Kills every idle host of `scope` (the sandbox of a session that has ended), so nothing a session's
// commands left in their sandbox (SysV IPC objects, keys, files of the private /tmp of a host that could not
// be emptied) outlives it. A host busy with a command of that scope goes when its command ends only if it
// cannot be reused; a session awaits its commands, so none is busy when it ends.
asio::awaitable<void> drop_scope(std::string scope);

// The number of idle hosts kept for the calling coroutine's io_context (for tests and benchmarks).
asio::awaitable<std::size_t> idle_hosts();

}  // namespace platform::sandbox
