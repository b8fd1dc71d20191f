// The trial platform as a program: every peer of the agent on 127.0.0.1 (projects backend, status channel,
// Sentry sink, GitHub over local bare repositories and, unless --real-model is given, a scripted model),
// walking one small project from the queue to pushed, refactored code (see standins/trial_platform.hpp).
//
//   stand-in-platform [--real-model] DIRECTORY
//   stand-in-platform
//
// Without DIRECTORY it is only a backend with an empty queue and a status channel (what the memory
// benchmark measures the idle agent against): it prints the backend's base URL and the status channel's,
// then every request and status-channel message it receives.
//
// DIRECTORY holds the platform's repositories. Standard output, line by line:
//   1. the projects backend's base URL;
//   2. the status channel's base URL;
//   3. the agent's settings that point it here, one NAME=VALUE per line, then one empty line;
//   then the timeline, one line per event, and when the trial has ended the summary and a last line that
//   starts with "Trial finished" or "Trial failed". It serves until SIGINT or SIGTERM.
#include "standins/stub_backend.hpp"
#include "standins/stub_http_server.hpp"
#include "standins/stub_ws_server.hpp"
#include "standins/trial_platform.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <iostream>
#include <string>

namespace {

namespace asio = boost::asio;

// How often the program looks whether the trial has ended, to print the summary once.
constexpr std::chrono::milliseconds END_CHECK{200};

void watch_for_the_end(asio::steady_timer& timer, test_support::TrialPlatform& platform) {
    timer.expires_after(END_CHECK);
    timer.async_wait([&timer, &platform](boost::system::error_code ec) {
        if (ec) return;
        if (!platform.finished()) return watch_for_the_end(timer, platform);
        std::cout << "\n";
        for (const auto& line : platform.summary()) std::cout << line << "\n";
        std::cout << (platform.succeeded() ? "Trial finished." : "Trial failed.") << std::endl;
    });
}

int run_empty_queue() {
    asio::io_context io;
    test_support::StubHttpServer server(io.get_executor());
    test_support::StubWsServer channel(io.get_executor());
    channel.set_on_frame([](const test_support::WsFrame& f) {
        std::cout << "stand-in platform: status channel " << f.text << std::endl;
    });

    const nlohmann::ordered_json empty_queue = test_support::empty_poll_answer();

    auto print = [](const test_support::RecordedRequest& r) {
        std::cout << "stand-in platform: " << r.method << ' ' << r.target;
        if (!r.body.empty()) std::cout << ' ' << r.body;
        std::cout << std::endl;
    };
    server.on("GET", "/api/v1/durivadu/poll", [&](const test_support::RecordedRequest& r) {
        print(r);
        return test_support::StubResponse::json(empty_queue);
    });
    server.set_fallback([&](const test_support::RecordedRequest& r) {
        print(r);
        return test_support::StubResponse::json(nlohmann::ordered_json::object());
    });

    std::cout << server.base_url() << std::endl;
    std::cout << channel.base_url() << "/ws/agent" << std::endl;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int) {
        server.stop();
        channel.stop();
        io.stop();
    });
    io.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool real_model = false;
    std::string directory;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--real-model") {
            real_model = true;
        } else if (directory.empty() && !arg.starts_with("-")) {
            directory = arg;
        } else {
            std::cerr << "usage: stand-in-platform [--real-model] DIRECTORY" << std::endl;
            return 2;
        }
    }
    if (directory.empty()) {
        if (real_model) {
            std::cerr << "usage: stand-in-platform [--real-model] DIRECTORY" << std::endl;
            return 2;
        }
        return run_empty_queue();
    }
    std::filesystem::create_directories(directory);

    asio::io_context io;
    test_support::TrialOptions options;
    options.directory = std::filesystem::absolute(directory).string();
    // The trial's clones stay inside its own directory, so it needs no system-wide /workspace.
    options.workspace_root = options.directory + "/workspace";
    std::filesystem::create_directories(options.workspace_root);
    options.scripted_model = !real_model;
    options.print = [](const std::string& line) { std::cout << line << std::endl; };
    test_support::TrialPlatform platform(io.get_executor(), options);

    std::cout << platform.backend_url() << "\n" << platform.ws_url() << "\n";
    for (const auto& [name, value] : platform.agent_environment()) std::cout << name << '=' << value << "\n";
    std::cout << std::endl;

    asio::steady_timer end_check(io);
    watch_for_the_end(end_check, platform);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int) {
        end_check.cancel();
        platform.stop();
        io.stop();
    });
    io.run();
    return platform.succeeded() ? 0 : 1;
}
