/*
 * Plays a projects backend from in-memory state, behind the fallback handler of its HTTP server. A
 * request passes through dispatch(), which counts it and may fail it on purpose, then route(),
 * which picks the answer and updates instructions and decisions. Requests answered with a 2xx
 * status are kept in accepted_, and logs(), session_updates(), session_status() and events() are
 * computed from that record at each call, so they start afresh after clear_records(). Instructions
 * and decision answers are scripted by counting GETs, not by time, and the answer to a decision
 * must be scripted before that decision is created.
 */
#include "standins/stub_backend.hpp"

#include <array>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view API = "/api/v1/durivadu/";

// A string shorter than the prefix compares unequal, because substr clamps the length: "/api" is
// compared whole against the prefix.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Lists the body's keys in the order it holds them, with values only for the three named keys, so
// that a trace stays short. {"status":"running","summary":"x"} gives " status=running summary".
// The leading space lets events() append the result directly to a word, and strings are printed
// without their JSON quotes.
std::string describe_fields(const ordered_json& body) {
    std::string out;
    for (auto it = body.begin(); it != body.end(); ++it) {
        out += ' ';
        out += it.key();
        if (it.key() == "status" || it.key() == "iteration_count" || it.key() == "github_repo_url") {
            out += '=';
            out += it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
        }
    }
    return out;
}

}  // namespace

nlohmann::ordered_json empty_poll_answer() {
    nlohmann::ordered_json answer;
    answer["next_queued"] = nullptr;
    answer["sessions_to_resume"] = nlohmann::ordered_json::array();
    answer["overtime_sessions"] = nlohmann::ordered_json::array();
    answer["refactoring"] = nullptr;
    answer["needs_session"] = nlohmann::ordered_json::array();
    return answer;
}

// "/api/v1/durivadu/sessions/s1/plan" gives {"sessions", "s1", "plan"}. A slash at the end adds no
// part, but a doubled slash inside the path gives an empty one. The bare prefix gives an empty
// result, just as a foreign path does.
std::vector<std::string> backend_path_parts(std::string_view path) {
    std::vector<std::string> out;
    if (!starts_with(path, API)) return out;
    std::string_view rest = path.substr(API.size());
    while (!rest.empty()) {
        auto slash = rest.find('/');
        out.emplace_back(rest.substr(0, slash));
        // Needed to end the loop: npos + 1 wraps to 0, so the line below would keep the same rest
        // forever.
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return out;
}

StubBackend::StubBackend(boost::asio::any_io_executor executor) : server_(std::move(executor)) {
    // The handler holds `this`, so the backend must stay at its address for as long as the server
    // may call it.
    server_.set_fallback([this](const RecordedRequest& request) { return dispatch(request); });
}

void StubBackend::add_instruction(std::string project_id, std::string id, std::string text, int visible_from_look) {
    // The status is left to its default, "pending". Lookups by id stop at the first match, so ids
    // should be unique across projects too.
    instructions_.push_back({std::move(project_id), std::move(id), std::move(text), visible_from_look});
}

std::string StubBackend::instruction_status(const std::string& id) const {
    for (const auto& i : instructions_) {
        if (i.id == id) return i.status;
    }
    return "";
}

void StubBackend::answer_decision(std::size_t decision_index, int look, std::string answer, std::string status) {
    // Stored by index, so the decision need not exist yet; route() reads the entry once, when it
    // creates that decision. A second call for the same index replaces the first. The pair holds
    // the status before the answer, the reverse of the parameters.
    decision_scripts_[decision_index] = {look, {std::move(status), std::move(answer)}};
}

std::vector<std::string> StubBackend::decision_questions() const {
    std::vector<std::string> out;
    for (const auto& d : decisions_) out.push_back(d.question);
    return out;
}

std::vector<int> StubBackend::decision_looks() const {
    std::vector<int> out;
    for (const auto& d : decisions_) out.push_back(d.looks);
    return out;
}

// Replaces the earlier rule and revives a backend that a `kill` rule had taken down; an empty
// predicate switches injection off. The request count carries on, so the number given to the new
// predicate still counts from construction.
void StubBackend::fail_when(std::function<bool(const RecordedRequest&, std::size_t)> predicate, bool kill) {
    fail_predicate_ = std::move(predicate);
    kill_ = kill;
    failing_ = false;
    dead_ = false;
}

StubResponse StubBackend::dispatch(const RecordedRequest& request) {
    // Counted before anything else, so the predicate sees 1 for the first request, and dropped
    // requests are counted too.
    ++count_;
    if (dead_) {
        StubResponse dropped;
        dropped.drop_connection = true;
        return dropped;
    }
    bool matches = fail_predicate_ && fail_predicate_(request, count_);
    if (matches && kill_) {
        // Latches: from here on each request is dropped without asking the predicate, until
        // fail_when() is called again.
        dead_ = true;
        StubResponse dropped;
        dropped.drop_connection = true;
        return dropped;
    }
    if (matches) {
        failing_ = true;
        // Returned before route(), so an injected failure changes no instruction or decision, is
        // not recorded and does not reach the observer.
        return StubResponse::json(ordered_json{{"detail", "injected failure"}}, 500);
    }
    StubResponse response = route(request);
    // A 404 from route() is left out of the record, yet the observer below still sees it.
    if (response.status >= 200 && response.status < 300) accepted_.push_back(request);
    if (observer_) observer_(request, response);
    return response;
}

// The first matching shape wins, and whatever matches none, including a known path with another
// method, ends in a 404. Session, project and feature ids are not checked for existence.
StubResponse StubBackend::route(const RecordedRequest& request) {
    const std::string& m = request.method;
    const std::string& path = request.path;
    // These two paths lie outside the durivadu prefix, so they must be matched before the split
    // below, which would give no parts and a 404.
    if (m == "POST" && path == "/api/v1/token-usage") return StubResponse::json(ordered_json::object());
    if (m == "POST" && path == "/api/v1/time-entries") return StubResponse::json(ordered_json::object());
    std::vector<std::string> p = backend_path_parts(path);
    if (p.empty()) return StubResponse::json(ordered_json{{"detail", "not found"}}, 404);
    const std::string& kind = p[0];
    if (kind == "sessions") {
        if (m == "POST" && p.size() == 1) return StubResponse::json(ordered_json{{"id", created_session_id_}});
        if (m == "PATCH" && p.size() == 2) return StubResponse::json(ordered_json{{"id", p[1]}});
        if (m == "POST" && p.size() == 3 && p[2] == "plan") return StubResponse::json(ordered_json::object());
    }
    if (kind == "logs" && m == "POST") return StubResponse::json(ordered_json::object());
    if (kind == "stream" && m == "POST") return StubResponse::json(ordered_json::object());
    if (kind == "projects" && p.size() == 2 && m == "PATCH") return StubResponse::json(ordered_json{{"id", p[1]}});
    if (kind == "projects" && p.size() == 3 && p[2] == "completion" && m == "PATCH") {
        return StubResponse::json(ordered_json::object());
    }
    if (kind == "projects" && p.size() == 3 && p[2] == "features" && m == "GET") return StubResponse::json(features_);
    if (kind == "features" && p.size() == 3 && p[2] == "confirm" && m == "PATCH") {
        return StubResponse::json(ordered_json::object());
    }
    if (kind == "instructions" && p.size() == 2 && m == "GET") {
        // Each GET counts as a look for its project, even when the list comes back empty. With
        // visible_from_look = 3 the first two GETs leave the instruction out and the third lists
        // it, until its status is no longer "pending".
        int look = ++instruction_looks_[p[1]];
        ordered_json list = ordered_json::array();
        for (const auto& i : instructions_) {
            if (i.project_id == p[1] && i.status == "pending" && look >= i.visible_from_look) {
                list.push_back(ordered_json{{"id", i.id}, {"instruction", i.text}, {"status", i.status}});
            }
        }
        return StubResponse::json(list);
    }
    if (kind == "instructions" && p.size() == 3 && m == "PATCH") {
        // Completing does not require an earlier acknowledge. Another word in the third part
        // leaves the status alone but gets the same empty object.
        for (auto& i : instructions_) {
            if (i.id != p[1]) continue;
            if (p[2] == "acknowledge") i.status = "acknowledged";
            if (p[2] == "complete") i.status = "completed";
            return StubResponse::json(ordered_json::object());
        }
        return StubResponse::json(ordered_json{{"detail", "no such instruction"}}, 404);
    }
    if (kind == "decisions" && p.size() == 1 && m == "POST") {
        Decision d;
        d.id = "dec-" + std::to_string(decisions_.size() + 1);
        d.question = request.json().value("question", "");
        // Must run before push_back, while the size is still the index of the new decision: the
        // first one has id "dec-1" but uses script 0.
        auto script = decision_scripts_.find(decisions_.size());
        if (script != decision_scripts_.end()) {
            d.answer_look = script->second.first;
            d.scripted_status = script->second.second.first;
            d.scripted_answer = script->second.second.second;
        }
        decisions_.push_back(d);
        // Reports "pending" even when the script says look 1; the scripted answer is given out by
        // GETs alone.
        return StubResponse::json(ordered_json{{"id", d.id}, {"status", "pending"}});
    }
    if (kind == "decisions" && p.size() == 2) {
        for (auto& d : decisions_) {
            if (d.id != p[1]) continue;
            if (m == "GET") {
                ++d.looks;
                // The look is counted first, so with look 2 the first GET says "pending" and the
                // second gives the answer. An answer_look of 0 means no script. A decision that a
                // PATCH has moved out of "pending" keeps that status, and the script no longer
                // applies.
                if (d.answer_look > 0 && d.looks >= d.answer_look && d.status == "pending") {
                    d.status = d.scripted_status;
                    d.answer = d.scripted_answer;
                }
                ordered_json body{{"id", d.id}, {"status", d.status}};
                body["answer"] = d.answer ? ordered_json(*d.answer) : ordered_json(nullptr);
                return StubResponse::json(body);
            }
            if (m == "PATCH") {
                // A body without a status leaves the current one in place.
                d.status = request.json().value("status", d.status);
                return StubResponse::json(ordered_json{{"id", d.id}, {"status", d.status}});
            }
        }
        return StubResponse::json(ordered_json{{"detail", "no such decision"}}, 404);
    }
    return StubResponse::json(ordered_json{{"detail", "not found"}}, 404);
}

// Entries appear only for log posts that were accepted, so one lost to an injected failure is
// absent. A missing field reads as an empty string, while one of another JSON type makes value()
// throw.
std::vector<LogEntry> StubBackend::logs() const {
    std::vector<LogEntry> out;
    for (const auto& r : accepted_) {
        if (r.method == "POST" && r.path == "/api/v1/durivadu/logs") {
            auto body = r.json();
            out.push_back({body.value("log_type", ""), body.value("content", "")});
        }
    }
    return out;
}

std::vector<std::string> StubBackend::log_contents(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& e : logs()) {
        // An empty type selects the entries of every type.
        if (type.empty() || e.type == type) out.push_back(e.content);
    }
    return out;
}

std::vector<nlohmann::ordered_json> StubBackend::session_updates(const std::string& session_id) const {
    std::vector<ordered_json> out;
    for (const auto& r : accepted_) {
        // The whole path is compared, so updates of a session whose id merely begins with this one
        // are not picked up.
        if (r.method == "PATCH" && r.path == std::string(API) + "sessions/" + session_id) out.push_back(r.json());
    }
    return out;
}

std::string StubBackend::session_status(const std::string& session_id) const {
    std::string status;
    for (const auto& u : session_updates(session_id)) {
        // Later updates overwrite earlier ones, and those without a status are skipped: "running",
        // then an iteration count alone, then "completed" gives "completed".
        if (u.contains("status")) status = u["status"].get<std::string>();
    }
    return status;
}

// Turns each accepted request into one line. The branches lean on route() having refused other
// shapes: a "projects" path has two or three parts, so once two is ruled out p[2] exists. Narrower
// tests come before wider ones of the same kind, and a new endpoint under an existing kind needs
// its branch placed accordingly.
std::vector<std::string> StubBackend::events() const {
    std::vector<std::string> out;
    for (const auto& r : accepted_) {
        std::vector<std::string> p = backend_path_parts(r.path);
        std::string kind = p.empty() ? "" : p[0];
        if (r.path == "/api/v1/token-usage") {
            out.push_back("token-usage");
        } else if (r.path == "/api/v1/time-entries") {
            out.push_back("time-entry " + r.json().value("notes", ""));
        } else if (kind == "sessions" && r.method == "POST" && p.size() == 1) {
            out.push_back("session create");
        } else if (kind == "sessions" && r.method == "PATCH") {
            out.push_back("session" + describe_fields(r.json()));
        } else if (kind == "sessions") {
            // The one accepted session request left at this point is the POST of a plan.
            out.push_back("plan");
        } else if (kind == "logs") {
            auto body = r.json();
            out.push_back("log " + body.value("log_type", "") + ": " + body.value("content", ""));
        } else if (kind == "stream") {
            out.push_back("stream: " + r.json().value("content", ""));
        } else if (kind == "projects" && p.size() == 2) {
            out.push_back("project" + describe_fields(r.json()));
        } else if (kind == "projects" && p[2] == "completion") {
            out.push_back("completion " + r.json()["completion_pct"].dump());
        } else if (kind == "projects") {
            out.push_back("features");
        } else if (kind == "features") {
            out.push_back("confirm " + p[1]);
        } else if (kind == "instructions" && p.size() == 2) {
            out.push_back("GET instructions");
        } else if (kind == "instructions") {
            out.push_back(p[2] + " " + p[1]);
        } else if (kind == "decisions" && p.size() == 1) {
            out.push_back("decision create: " + r.json().value("question", ""));
        } else if (kind == "decisions" && r.method == "GET") {
            out.push_back("decision get " + p[1]);
        } else if (kind == "decisions") {
            out.push_back("decision update " + p[1] + describe_fields(r.json()));
        } else {
            // Each kind that route() accepts has a branch above; a newly added kind would show up
            // here by method and path.
            out.push_back(r.method + " " + r.path);
        }
    }
    return out;
}

}  // namespace test_support
