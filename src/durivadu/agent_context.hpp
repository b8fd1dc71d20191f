// What the dev agent's sessions need to know about the place they work in: the prompt directory, and the
// sends they leave running. The program builds one at start-up (agent/wiring) and hands it down; tests build their own.
//
// Lifetime: functions and coroutines take the context by reference and read it while they run, so the
// context must outlive every call it is handed to (the program's lives as long as the process). Nothing
// here is process-wide: two contexts side by side describe two independent workspaces.
//
// Plain data: no Asio, no I/O, safe to include anywhere.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace durivadu {

// Sends that a session started and nobody waits for (the log entries of the model's text blocks). Every
// copy of a context shares one count, and each send keeps it alive until it has finished, so an orderly
// shutdown (and a test) can wait until none is left.
struct DetachedTasks {
    std::size_t in_flight = 0;
};

struct AgentContext {
    // The specialist prompt files (see shared/agent_prompts.hpp).
    std::filesystem::path agents_dir;
    std::shared_ptr<DetachedTasks> detached_log_tasks = std::make_shared<DetachedTasks>();
};

}  // namespace durivadu
