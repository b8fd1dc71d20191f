// The built agent program run from outside, as a service manager runs it: in a scratch directory of its own
// (its working directory and HOME, and its standard error in `stderr.log`), with exactly the environment a
// test gives it plus PATH and HOME. While a test waits for the agent, the io_context it hands over serves
// the stand-ins on loopback. The destructor kills and reaps an agent still running and removes the scratch
// directory. No GoogleTest here: callers turn the results into assertions.
#pragma once

#include "standins/workspace_sandbox.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace test_support {

class RunningAgent {
public:
    // The program built beside the tests ("$DEV_AGENT_BUILD_DIR/dev-agent", else "./dev-agent").
    static std::string binary();
    static bool built();

    // `scratch_prefix` names the scratch directory (a TempDir), for whoever finds one left by a killed test.
    RunningAgent(boost::asio::io_context& io, std::string scratch_prefix = "agent");
    ~RunningAgent();
    RunningAgent(const RunningAgent&) = delete;
    RunningAgent& operator=(const RunningAgent&) = delete;

    // Starts the agent with `env` plus PATH (the test's own unless `env` names one) and HOME (the scratch
    // directory's `home`). A file-size limit in bytes, when given, holds for the agent and everything it
    // starts. False when the program could not be started. Once an agent has ended, another may be started.
    bool start(std::vector<std::string> env, std::optional<unsigned long> file_size_limit = std::nullopt);

    // Programs the agent is started through, with their arguments, in front of the agent's path (setpriv
    // to run it as another user, say); empty starts the agent itself.
    std::vector<std::string> launcher;

    // Serves the loop until `done` holds; false when `cap` passed, or when the agent has ended and what it
    // sent before it ended (a close frame, a last request) did not make `done` hold within a short grace.
    bool serve_until(const std::function<bool()>& done, std::chrono::milliseconds cap);
    bool alive();
    pid_t pid() const { return pid_; }

    struct Ended {
        std::chrono::milliseconds took;
        int status;  // as waitpid gives it
    };
    // Sends `signal`, serves the loop until the agent has ended and reaps it; nullopt when it still ran after
    // `cap` (it is then killed).
    std::optional<Ended> stop(int signal, std::chrono::milliseconds cap = std::chrono::seconds(10));

    // The agent's standard error so far.
    std::string log() const;
    const std::string& directory() const { return directory_.path(); }
    std::string home() const { return directory_ / "home"; }

private:
    boost::asio::io_context& io_;
    TempDir directory_;
    pid_t pid_ = -1;
    std::optional<int> status_;  // once reaped
};

// A field of /proc/{pid}/status in KiB ("VmHWM", "VmRSS"), -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& field);
// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid);

}  // namespace test_support
