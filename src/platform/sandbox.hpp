// The command sandbox: the argument vector that runs a program inside bubblewrap, so that what the model
// writes can run on the build machine without reaching the agent's secrets.
//
// A sandboxed program gets new PID, IPC and user namespaces with a fresh /proc (its /proc/1 is the
// launcher, never the agent), its own session (--new-session: no terminal to push keystrokes into), and
// dies with the launcher (--die-with-parent). When the launcher ends, or is killed with its process group
// on a time-out, the PID namespace goes and every process in it with it, `setsid` children included.
//
// It cannot make a user namespace of its own (--disable-userns), so it never holds capabilities over new
// mount or network namespaces.
//
// What it sees: the system directories read-only (/usr, /etc and the usual /bin, /sbin and /lib links), a
// private read-only /dev with bubblewrap's device nodes, a private /tmp and /dev/shm whose sizes together
// stay within the policy's memory bound (a quarter of the machine's memory without one), a private empty
// HOME, and the binds of the policy at their own paths, so paths in its output are the same as outside.
// Nothing else of the machine is mounted: not the agent's working directory, its HOME, its `.env`, nor any
// other directory. Paths of `hidden` that lie inside a mounted system directory are covered by an empty
// directory or an empty file. With the policy's network `host` the network is the machine's own; otherwise
// the sandbox gets a network namespace of its own (--unshare-net) holding only its loopback, into which
// sandbox_network.hpp plugs outbound access for `isolated`.
//
// The launcher's environment is the one the caller gives the process runner; the program inherits it with
// HOME replaced. Nothing here starts a process; `wrap` only looks at the file system to tell links,
// directories and files apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sandbox {

// Where Debian's bubblewrap package installs the launcher.
inline constexpr std::string_view BWRAP = "/usr/bin/bwrap";
// HOME inside the sandbox: empty at every start.
inline constexpr std::string_view SANDBOX_HOME = "/tmp/home";

enum class Kind { bubblewrap, none };

// "bubblewrap" or "none" in any letter case; throws std::invalid_argument for anything else.
Kind parse_kind(std::string_view text);

struct Bind {
    std::string path;  // absolute; mounted at the same path inside, left out when it does not exist
    bool writable = false;
    // What appears at `path` inside: empty shows the machine's own `path`. Lets a place of the agent's
    // appear under a neutral name, so nothing a command can read names the agent's own directories.
    std::string source;
    // An empty directory of the sandbox's own at `path` instead of any place of the machine; binds that
    // follow show through it, and it is made read-only once they are in place (a view of a directory that
    // holds only what the policy names).
    bool empty_view = false;
};

// What a sandbox's commands may reach over the network: their own namespace with outbound access only
// (isolated), the machine's own network (host), or nothing at all (none).
enum class Network { isolated, host, none };

// "isolated", "host" or "none" in any letter case; throws std::invalid_argument for anything else.
Network parse_network(std::string_view text);
std::string_view network_name(Network network);

// Bounds on every command of a sandbox; 0 leaves a bound unset.
struct Limits {
    std::size_t max_processes = 0;
    std::size_t max_memory_mb = 0;
    std::size_t max_file_mb = 0;
};

struct Policy {
    std::vector<Bind> binds;
    std::vector<std::string> hidden;
    std::string working_directory;  // inside; empty: the launcher's own (which must then exist inside)
    Network network = Network::host;
    // Address ranges an `isolated` network reaches although they are private (see sandbox_network.hpp).
    std::vector<std::string> network_allow;
    Limits limits;
    // Sandboxes are never shared between scopes (one per session); empty: the agent's own commands.
    std::string scope;
    // The executor program that runs the commands inside (only kept sandboxes have one); empty: the one
    // installed beside the running program.
    std::string executor;
};

// `BWRAP` with its options for `policy`, then "--", then `argv` unchanged.
std::vector<std::string> wrap(const Policy& policy, const std::vector<std::string>& argv);

}  // namespace platform::sandbox
