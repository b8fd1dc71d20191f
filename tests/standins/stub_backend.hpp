// A stand-in projects backend for the session tests: the durivadu endpoints the sessions call, on a
// StubHttpServer, with just enough state to play the backend's part (instructions that become pending,
// decisions that get answered, features) and failure injection. A stand-in GitHub REST API and a local
// bare repository serve as the remote.
#pragma once

#include "standins/stub_http_server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

// The path below /api/v1/durivadu/ split at "/" (empty for any other path).
std::vector<std::string> backend_path_parts(std::string_view path);

// The answer of GET /api/v1/durivadu/poll when there is no work: nothing queued, no refactoring, every list
// empty, each key present. Tests give the backend work by setting one key of it.
nlohmann::ordered_json empty_poll_answer();

struct LogEntry {
    std::string type;
    std::string content;
};

class StubBackend {
public:
    explicit StubBackend(boost::asio::any_io_executor executor);

    StubHttpServer& http() { return server_; }
    std::string base_url() const { return server_.base_url(); }

    // An instruction for `project_id` that GET /instructions lists (while it is pending) from the
    // `visible_from_look`-th GET of that project's instructions on (1-based).
    void add_instruction(std::string project_id, std::string id, std::string text, int visible_from_look = 1);
    // Status of an instruction: "pending", "acknowledged" or "completed".
    std::string instruction_status(const std::string& id) const;

    // The n-th decision created (0-based) answers `answer` with `status` from its `look`-th GET on (1-based).
    void answer_decision(std::size_t decision_index, int look, std::string answer, std::string status = "answered");
    // The questions of the decisions created, in order.
    std::vector<std::string> decision_questions() const;
    // The looks (GETs) each decision received, in creation order.
    std::vector<int> decision_looks() const;

    void set_features(nlohmann::json features) { features_ = std::move(features); }
    // The id returned for POST /sessions.
    void set_created_session_id(std::string id) { created_session_id_ = std::move(id); }

    // From the first request for which `predicate` holds on, requests that match it (or, with `kill`, every
    // request) fail: 500 with a JSON body, or, with `kill`, a dropped connection (a backend that went away).
    // `predicate` sees the request and its 1-based number among all requests.
    void fail_when(std::function<bool(const RecordedRequest&, std::size_t)> predicate, bool kill = false);
    // How many requests arrived so far.
    std::size_t request_count() const { return count_; }
    // Forgets the requests recorded so far (the state they built, instructions and decisions, stays), so that
    // a long run does not weigh its own record.
    void clear_records() {
        accepted_.clear();
        server_.clear_requests();
    }
    // Called with every request the backend routed (not with injected failures) and the answer it gives,
    // after its state has changed: a platform built on this backend watches the agent's work through it.
    void set_observer(std::function<void(const RecordedRequest&, const StubResponse&)> observer) {
        observer_ = std::move(observer);
    }

    // The log entries the backend accepted, in order.
    std::vector<LogEntry> logs() const;
    std::vector<std::string> log_contents(const std::string& type = "") const;
    // The bodies of the accepted PATCHes of a session, in order.
    std::vector<nlohmann::ordered_json> session_updates(const std::string& session_id) const;
    // The status a session last received, empty when none.
    std::string session_status(const std::string& session_id) const;
    // A compact, ordered trace of the accepted requests, e.g. "PATCH session {"iteration_count":1}",
    // "log thinking: Iteration 1/50", "stream: [read_file] ...", "GET instructions", "POST plan".
    std::vector<std::string> events() const;

private:
    struct Instruction {
        std::string project_id;
        std::string id;
        std::string text;
        int visible_from_look;
        std::string status = "pending";
    };
    struct Decision {
        std::string id;
        std::string question;
        int looks = 0;
        std::string status = "pending";
        std::optional<std::string> answer;
        // Scripted answer.
        int answer_look = 0;
        std::string scripted_status;
        std::string scripted_answer;
    };

    StubResponse dispatch(const RecordedRequest& request);
    StubResponse route(const RecordedRequest& request);

    StubHttpServer server_;
    std::size_t count_ = 0;
    bool dead_ = false;
    bool failing_ = false;
    bool kill_ = false;
    std::function<bool(const RecordedRequest&, std::size_t)> fail_predicate_;
    std::function<void(const RecordedRequest&, const StubResponse&)> observer_;
    std::vector<RecordedRequest> accepted_;
    std::vector<Instruction> instructions_;
    std::map<std::string, int> instruction_looks_;  // per project
    std::vector<Decision> decisions_;
    std::map<std::size_t, std::pair<int, std::pair<std::string, std::string>>> decision_scripts_;
    nlohmann::json features_ = nlohmann::json::array();
    std::string created_session_id_ = "sess-created-1";
};

}  // namespace test_support
