// Child processes on the event loop. A program starts from an argument vector (or a command line through
// /bin/sh -c), with both output streams on pipes that the loop reads concurrently, and its exit learnt
// through a pidfd, so a running child never blocks other tasks.
//
// Each child is started with posix_spawn in a process group of its own (its pgid is its pid), with an
// empty signal mask and every signal at its default disposition (an agent that ignores SIGPIPE must not
// hand that on), and with every descriptor from 3 up closed, so children inherit none of the agent's
// sockets. Standard input is the agent's own.
//
// posix_spawn itself, which holds its thread until the child reaches exec (the scheduler's delay on a busy
// machine), runs on a private thread of the io_context, so even many children started at once do not
// stall the loop. Everything else runs on the loop.
//
// A run ends when the child has exited and both pipes have reached end of file: a background process that
// keeps the pipes open keeps the run going. When the time-out passes first, the whole process group is
// killed with SIGKILL, the output read so far is discarded, and the run returns at once with `timed_out`
// set; the killed child is reaped later without blocking the loop. The same kill happens when the awaiting
// coroutine is cancelled or destroyed, so no child outlives its run unless it left the process group.
//
// Each output stream keeps at most `max_stream_bytes`: its first half and its last half. What lies between
// is still read (so the child never blocks on a full pipe) but dropped at once, and counted; a command that
// prints without end costs the agent no more memory than that.
//
// Nothing else in the process may reap children it did not start (waitpid(-1, ...) or a SIGCHLD handler
// that reaps), or a run would lose its child's exit status.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::process {

namespace asio = boost::asio;

// Environment variables as name and value, in order.
using Environment = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t MAX_STREAM_BYTES = std::size_t{1024} * 1024;

struct Options {
    // Not an aggregate on purpose: g++ 12 destroys a brace-initialised aggregate passed by value to a
    // coroutine inside a co_await expression (`co_await run(argv, t, {})`) with a corrupt copy.
    Options() {}

    // The child's working directory; empty keeps the agent's own.
    std::string working_directory;
    // The child's whole environment; nullopt passes the agent's environment unchanged.
    std::optional<Environment> environment;
    // The bytes kept of each stream (half from its start, half from its end).
    std::size_t max_stream_bytes = MAX_STREAM_BYTES;
    // A descriptor handed to the child as its descriptor 3 (the caller keeps its own); -1: none.
    int pass_fd = -1;
    // Further descriptors handed on as the child's 4, 5, … in order; only together with pass_fd.
    std::vector<int> more_fds;
};

struct Outcome {
    bool timed_out = false;  // the time-out passed first; nothing else below is meaningful then
    int exit_code = 0;       // the exit status, or 128 + the signal number for a child ended by a signal
    int signal = 0;          // the signal that ended the child, 0 when it exited
    std::string out;         // standard output, byte for byte
    std::string err;         // standard error, byte for byte
    // Bytes dropped from the middle of each stream; when not 0, the stream's text is its first
    // max_stream_bytes / 2 bytes followed by its last max_stream_bytes / 2 bytes.
    std::size_t out_dropped = 0;
    std::size_t err_dropped = 0;
    int pid = 0;  // the child's pid, which is also its process group id

    bool success() const { return !timed_out && exit_code == 0; }
};

// Runs `argv` (argv[0] is the program's path; no search path lookup) and waits for it as described above.
// Throws std::system_error when the program cannot be started (missing program or working directory, an
// argument list over the system's limit), std::invalid_argument for an empty vector or an argument or
// environment entry that holds a NUL byte (it could not reach the program unchanged).
asio::awaitable<Outcome> run(std::vector<std::string> argv, std::chrono::steady_clock::duration timeout,
                             Options options = {});

// `run({"/bin/sh", "-c", command}, ...)`: the command line goes to the POSIX shell unchanged.
asio::awaitable<Outcome> run_shell(std::string command, std::chrono::steady_clock::duration timeout,
                                   Options options = {});

// A child left running beside the agent rather than awaited: started as `run` starts its children (own
// process group, clean signal state, no inherited descriptors but `Options::pass_fd`), with standard output
// on /dev/null and standard error on a pipe whose read end the handle holds. Destroying the handle (or
// `kill`) kills the child's whole process group with SIGKILL and leaves it to be reaped without blocking.
class Child {
public:
    Child() = default;
    Child(int pid, int stderr_fd);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    int pid() const { return pid_; }
    // What the child wrote to standard error so far, at most `limit` bytes; never blocks.
    std::string read_error_output(std::size_t limit) const;
    void kill();

private:
    int pid_ = 0;
    int stderr_fd_ = -1;
};

// Starts `argv` as described for Child. Throws as `run` does when the program cannot be started.
asio::awaitable<Child> start(std::vector<std::string> argv, Options options);

// Reads two pipes to their end, bounded as `run` bounds them, into `outcome.out`/`err` (and the dropped
// counts) while waiting for `done` to become readable; returns when all three have happened. Takes
// ownership of the three descriptors. Cancellation closes them and returns at once.
asio::awaitable<void> collect(int out_fd, int err_fd, int done_fd, Outcome& outcome, std::size_t limit);

// The agent's own environment as it is now.
Environment current_environment();

// The name the machine gives itself (gethostname), or the empty text when it cannot be read.
std::string host_name();

// The first executable file called `name` in the directories of PATH (as a shell would find it), or nullopt.
// A name holding "/" is returned as it is when it names an executable file.
std::optional<std::string> find_program(std::string_view name);

// Starts `argv` (argv[0] a path) in a session of its own, with standard input and both output streams on
// /dev/null and every other descriptor closed, and returns its pid without waiting for it. The child is
// never reaped here: this is for a program that must outlive the agent, started just before the agent ends.
// Throws as `run` does when the program cannot be started.
int start_detached(std::vector<std::string> argv);

}  // namespace platform::process
