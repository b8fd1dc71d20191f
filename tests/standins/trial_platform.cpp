/*
 * Plays the surroundings of one agent run and follows it from queued through planning, coding and
 * refactoring to done. poll hands out the work that fits stage_, while observe and
 * observe_session_update read the agent's requests to move the stage on and to keep the counters.
 * Channel frames only add to the timeline, which event writes. Commits and monitoring envelopes
 * are looked up whenever a backend request is observed. With a scripted model, the replies queued
 * by script_model have to match the agent's model calls in number and order.
 */
#include "standins/trial_platform.hpp"

#include "platform/text.hpp"
#include "shared/token_costs.hpp"
#include "standins/workspace_sandbox.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test_support {

namespace {

using ordered_json = nlohmann::ordered_json;

// Timeline lines show at most this many characters of a log entry or a question.
constexpr std::size_t LINE_CHARS = 110;
// Used for pricing when a token report names no model.
constexpr const char* MODEL = "claude-sonnet-4-20250514";
// The refactoring's instruction is never among the pending instructions a coding session looks at (a look
// number no session reaches).
constexpr int NEVER_LISTED = 1 << 30;
// Decisions the trial's human answers (a real model may ask more than the scripted one).
constexpr std::size_t ANSWERED_DECISIONS = 20;

constexpr const char* DESCRIPTION = "A tiny command-line greeting tool in POSIX shell, with an automated test.";
// script_model acts out this brief: its replies write these two files, run the test and raise the
// salutation question. A change to the task here needs matching replies there.
constexpr const char* PROJECT_MD =
    "# Greeting tool\n\n"
    "Write `greet.sh`, a POSIX shell program (only /bin/sh is available on the target machine: no Python, "
    "no Node) that prints `Hello, NAME!` for the name given as its first argument and `Hello, World!` "
    "without one. Write `test.sh`, a shell script that runs `greet.sh` with and without a name, prints what "
    "it checked and exits with status 0 only when every check passed. Run the test before you finish.\n\n"
    "The client wants to be asked one question before the work is finished: whether the greeting should "
    "stay \"Hello\" or become \"Hi\". Ask it as a human decision.\n";
// The scripted reply that follows the question says the client keeps "Hello", so this answer and
// that reply must agree.
constexpr const char* DECISION_ANSWER = "Keep \"Hello, NAME!\": it is what the brief asks for.";
constexpr const char* REFACTORING_INSTRUCTION =
    "Move the greeting into a shell function so that other scripts can reuse it; keep the output unchanged.";

// The limit applies after line breaks have become " | ", so "a\nb" counts as five characters. The
// dots come on top of max_chars.
std::string one_line(std::string_view text, std::size_t max_chars = LINE_CHARS) {
    std::string flat = platform::replace_all(platform::replace_all(text, "\r", ""), "\n", " | ");
    if (platform::code_point_count(flat) <= max_chars) return flat;
    return platform::cut(flat, max_chars) + "...";
}

// Finds the commit a ref points to by reading git's files directly, which spares starting a git
// process at every observed request. The loose file goes first because git leaves an older value
// in packed-refs when a ref moves on. An empty result means the ref was found in neither place, as
// before the first push.
std::string read_ref(const std::string& bare, const std::string& ref) {
    std::ifstream loose(bare + "/" + ref);
    std::string sha;
    if (loose >> sha) return sha;
    std::ifstream packed(bare + "/packed-refs");
    std::string line;
    while (std::getline(packed, line)) {
        // A packed line is 40 hex digits, a space and the ref name, so the name starts at offset
        // 41. The size test keeps compare from throwing on short lines and also passes over the
        // "^" lines of peeled tags, which are exactly 41 characters long.
        if (line.size() > 41 && line.compare(41, std::string::npos, ref) == 0) return line.substr(0, 40);
    }
    return "";
}

// The :- form covers an empty first argument as well as a missing one; both print "Hello, World!".
std::string greet_program() {
    return "#!/bin/sh\n"
           "# Prints a greeting for the name given as the first argument (World without one).\n"
           "name=\"${1:-World}\"\n"
           "printf 'Hello, %s!\\n' \"$name\"\n";
}

// Must print exactly what greet_program prints, because the same test.sh is run against it.
// Without an argument the last line passes an empty name, and the function's own default turns
// that into World.
std::string refactored_greet_program() {
    return "#!/bin/sh\n"
           "# Prints a greeting for the name given as the first argument (World without one).\n"
           "\n"
           "# greeting SALUTATION [NAME]: one greeting line; other scripts may source this file and call it.\n"
           "greeting() {\n"
           "  printf '%s, %s!\\n' \"$1\" \"${2:-World}\"\n"
           "}\n"
           "\n"
           "greeting Hello \"${1:-}\"\n";
}

// The exit status is the number of failed checks, from 0 to 3. The script finds greet.sh next to
// itself, so the caller's directory does not matter, and the quoted "$@" keeps 'Grace Hopper' a
// single argument.
std::string test_program() {
    return "#!/bin/sh\n"
           "# Checks greet.sh; exits 0 only when every check passed.\n"
           "here=$(dirname \"$0\")\n"
           "failures=0\n"
           "check() {\n"
           "  expected=$1\n"
           "  shift\n"
           "  actual=$(sh \"$here/greet.sh\" \"$@\")\n"
           "  if [ \"$actual\" = \"$expected\" ]; then\n"
           "    echo \"ok: greet.sh $* -> $actual\"\n"
           "  else\n"
           "    echo \"FAIL: greet.sh $* -> '$actual', expected '$expected'\"\n"
           "    failures=$((failures + 1))\n"
           "  fi\n"
           "}\n"
           "check 'Hello, World!'\n"
           "check 'Hello, Ada!' Ada\n"
           "check 'Hello, Grace Hopper!' 'Grace Hopper'\n"
           "if [ \"$failures\" -eq 0 ]; then echo 'all tests passed'; fi\n"
           "exit \"$failures\"\n";
}

}  // namespace

TrialPlatform::TrialPlatform(boost::asio::any_io_executor executor, TrialOptions options)
    : options_(std::move(options)),
      started_(std::chrono::steady_clock::now()),
      backend_(executor),
      channel_(executor),
      sentry_(executor),
      github_(executor,
              (std::filesystem::create_directories(options_.directory + "/github"), options_.directory + "/github"),
              ORG) {
    github_.require_token(std::string(GITHUB_TOKEN));
    // The timeline prints this same constant when the refactoring session is created, so both have
    // to use the one id.
    backend_.set_created_session_id(REFACTORING_SESSION_ID);
    // Known to the backend so that acknowledging and completing it find it.
    backend_.add_instruction(PROJECT_ID, INSTRUCTION_ID, REFACTORING_INSTRUCTION, NEVER_LISTED);
    backend_.set_features(nlohmann::json::array(
        {{{"id", "feature-greeting"}, {"dev_confirmed", false}}, {{"id", "feature-test"}, {"dev_confirmed", false}}}));
    // Whatever the model asks, the trial's human answers at the agent's first look.
    for (std::size_t i = 0; i < ANSWERED_DECISIONS; ++i) backend_.answer_decision(i, 1, DECISION_ANSWER);
    backend_.http().on("GET", "/api/v1/durivadu/poll", [this](const RecordedRequest& r) { return poll(r); });
    // Each heartbeat is counted, but only the first one gets a timeline line.
    backend_.http().on("POST", "/api/v1/heartbeat", [this](const RecordedRequest& r) {
        if (++heartbeats_ == 1)
            event("first heartbeat from " + r.json().value("instance_id", std::string("the agent")));
        return StubResponse::json(ordered_json::object());
    });
    // A trial that runs during the agent's report hour finds no project due for a daily report: the script
    // has no model turn for one.
    backend_.http().on("GET", "/api/v1/durivadu/projects-with-repos",
                       [](const RecordedRequest&) { return StubResponse::json(ordered_json::array()); });
    // The observer gets the response too: observe uses it to ignore refused requests and to read
    // the answer to a decision.
    backend_.set_observer([this](const RecordedRequest& r, const StubResponse& a) { observe(r, a); });
    channel_.set_on_frame([this](const WsFrame& f) { observe_channel(f); });
    // Without a scripted model model_ stays null. Then model_url is empty, the environment names
    // no model key or address, and summary counts model calls from session updates instead.
    if (options_.scripted_model) {
        model_ = std::make_unique<StubModelServer>(executor);
        script_model();
    }
}

// The servers' handlers point back at this object, so they are stopped before its members go away.
TrialPlatform::~TrialPlatform() { stop(); }

std::string TrialPlatform::ws_url() const { return channel_.base_url() + "/ws/agent"; }

std::string TrialPlatform::model_url() const { return model_ ? model_->base_url() : ""; }

std::vector<std::pair<std::string, std::string>> TrialPlatform::agent_environment() const {
    std::vector<std::pair<std::string, std::string>> env{
        {"PROJECTS_API_URL", backend_url()},
        {"AGENT_API_KEY", AGENT_KEY},
        {"WS_URL", ws_url()},
        {"GITHUB_API_URL", github_api_url()},
        {"GITHUB_CLONE_BASE", github_.clone_base()},
        {"GITHUB_TOKEN", GITHUB_TOKEN},
        {"SENTRY_DSN", sentry_dsn()},
        // The update check asks the stand-in GitHub for release tags and finds none; packages would come
        // from the stand-in backend, so nothing of the trial leaves the machine.
        {"UPDATE_BASE_URL", backend_url()},
        {"GIT_COMMIT_EMAIL", "dev-agent@trial.invalid"},
        {"WORKSPACE_ROOT", options_.workspace_root},
    };
    // Set only for the scripted model; otherwise this list says nothing about which model service
    // the agent reaches.
    if (model_) {
        env.emplace_back("ANTHROPIC_API_KEY", MODEL_KEY);
        env.emplace_back("ANTHROPIC_BASE_URL", model_->base_url());
    }
    return env;
}

void TrialPlatform::stop() {
    backend_.http().stop();
    channel_.stop();
    sentry_.stop();
    github_.server().stop();
    if (model_) model_->http().stop();
}

// The same session is handed out twice, first for planning and then for coding. What tells the two
// apart is the approval flag and the plan, which are filled in only while the stage is coding.
ordered_json TrialPlatform::queued_session() const {
    ordered_json q;
    q["session_id"] = SESSION_ID;
    q["project_id"] = PROJECT_ID;
    q["title"] = TITLE;
    q["description"] = DESCRIPTION;
    q["project_md"] = PROJECT_MD;
    q["project_type"] = "software";
    q["freelancer_project_id"] = FREELANCER_PROJECT_ID;
    if (stage_ == Stage::coding) {
        // plan_ was taken from the agent's own update in observe_session_update, so the coding
        // session gets back the plan that was written during planning.
        q["dev_plan"] = plan_;
        q["dev_plan_approved"] = true;
    } else {
        q["dev_plan_approved"] = false;
    }
    return q;
}

// Builds the answer from an empty one and adds at most one piece of work, chosen by the stage.
// Planning, and done once the trial has finished, leave it empty.
StubResponse TrialPlatform::poll(const RecordedRequest& request) {
    // A missing header differs from the key too, so it is refused like a wrong one.
    if (request.header("X-Agent-Key") != AGENT_KEY) {
        // An agent with a wrong key may poll again and again, so the refusal is put in the
        // timeline once.
        if (!key_refused_) event("poll refused: the agent did not send the trial's agent key");
        key_refused_ = true;
        return StubResponse::json(ordered_json{{"detail", "Invalid agent key"}}, 401);
    }
    ordered_json answer = empty_poll_answer();
    switch (stage_) {
        case Stage::queued:
            event(std::string("project queued: \"") + TITLE + "\"; the agent's poll takes session " + SESSION_ID);
            // Moving on right here means the planning session is offered by a single poll; later
            // polls stay empty until the plan is approved.
            stage_ = Stage::planning;
            answer["next_queued"] = queued_session();
            break;
        // Offered on every poll while the stage lasts; only the session's "completed" status moves
        // it on.
        case Stage::coding:
            answer["next_queued"] = queued_session();
            break;
        case Stage::refactoring: {
            // The request is repeated on each poll until it is completed, but the timeline
            // mentions it once.
            if (!refactoring_requested_) {
                event(std::string("refactoring requested by an operator: ") + REFACTORING_INSTRUCTION);
                refactoring_requested_ = true;
            }
            ordered_json rf;
            rf["instruction_id"] = INSTRUCTION_ID;
            rf["instruction"] = REFACTORING_INSTRUCTION;
            rf["project_id"] = PROJECT_ID;
            rf["title"] = TITLE;
            rf["freelancer_project_id"] = FREELANCER_PROJECT_ID;
            // The repository at the trial's clone base, the local copy the stand-in GitHub serves, so the
            // refactoring clones from here and never from github.com.
            rf["github_repo_url"] = github_.clone_base() + std::string(REPOSITORY);
            answer["refactoring"] = rf;
            break;
        }
        case Stage::done:
            // Success is declared when the agent polls again after the refactoring, which shows
            // that it came back for more work. A failed trial is also in this stage, and finished_
            // keeps it from being reported as a success afterwards.
            if (!finished_) end(true, "the queue is empty again");
            break;
        case Stage::planning:
            break;
    }
    return StubResponse::json(answer);
}

// Turns one backend exchange into timeline lines, counters and stage changes. The lookups for
// commits and envelopes come first, so a push made before this request is listed ahead of it, and
// they run even when the request was refused.
void TrialPlatform::observe(const RecordedRequest& request, const StubResponse& response) {
    note_new_commits();
    note_new_envelopes();
    // A refused request must not move the stage or count as work done.
    if (response.status < 200 || response.status >= 300) return;
    const std::string& m = request.method;
    if (request.path == "/api/v1/token-usage") {
        auto body = request.json();
        std::int64_t in = body.value("input_tokens", std::int64_t{0});
        std::int64_t out = body.value("output_tokens", std::int64_t{0});
        std::string model = body.value("model", std::string(MODEL));
        // The price is worked out here from the reported counts, one report at a time, because
        // reports may name different models.
        double cost = shared::calculate_cost(in, out, model);
        input_tokens_ += in;
        output_tokens_ += out;
        cost_ += cost;
        char text[160];
        // snprintf cuts the line to fit the buffer, so a very long model name is shortened, not
        // overrun.
        std::snprintf(text, sizeof text, "tokens used: %lld in, %lld out, $%.4f (%s)", static_cast<long long>(in),
                      static_cast<long long>(out), cost, model.c_str());
        event(text);
        return;
    }
    if (request.path == "/api/v1/time-entries") {
        event("milestone recorded: " + request.json().value("milestone", ""));
        return;
    }
    // The first part names the kind of resource, the second its id and the third an action, as in
    // sessions, an id and plan. The size tests in the branches guard the access to the later
    // parts.
    std::vector<std::string> p = backend_path_parts(request.path);
    if (p.empty()) return;
    const std::string& kind = p[0];
    if (kind == "sessions" && m == "PATCH" && p.size() == 2) {
        observe_session_update(p[1], request.json());
    } else if (kind == "sessions" && m == "POST" && p.size() == 3 && p[2] == "plan") {
        event("plan stored: " + one_line(request.json().value("plan", ""), 70));
    } else if (kind == "sessions" && m == "POST" && p.size() == 1) {
        event("session created for the refactoring: " + std::string(REFACTORING_SESSION_ID));
    } else if (kind == "logs") {
        auto body = request.json();
        std::string type = body.value("log_type", "");
        std::string content = body.value("content", "");
        // Commands are recognised by the text of the agent's log entry, so this count depends on
        // tool calls being logged as "run_command(...".
        if (type == "tool_call" && content.starts_with("run_command(")) ++commands_;
        event("log [" + type + "] " + one_line(content));
    } else if (kind == "decisions" && m == "POST") {
        ++decisions_;
        event("decision asked: " + one_line(request.json().value("question", "")));
    } else if (kind == "decisions" && m == "GET") {
        // Parsing without exceptions yields a discarded value for a body that is not JSON. Looks
        // at a decision that is still open add no line.
        auto body = ordered_json::parse(response.body, nullptr, false);
        if (!body.is_discarded() && body.value("status", "") == "answered") {
            event("decision answered by the trial's human: " + one_line(body.value("answer", "")));
        }
    } else if (kind == "decisions" && m == "PATCH") {
        event("decision " + p[1] + " set to " + request.json().value("status", ""));
    } else if (kind == "projects" && p.size() == 2 && m == "PATCH") {
        event("repository recorded: " + request.json().value("github_repo_url", ""));
    } else if (kind == "projects" && p.size() == 3 && p[2] == "completion") {
        event("completion: " + request.json()["completion_pct"].dump() + "%");
    } else if (kind == "features") {
        event("feature confirmed: " + p[1]);
    } else if (kind == "instructions" && p.size() == 3) {
        // The added letter makes the action a past form: "complete" is shown as "completed".
        event("refactoring request " + p[2] + "d");
        // This, and not the status of the refactoring session, is what finishes the refactoring
        // stage.
        if (p[2] == "complete" && stage_ == Stage::refactoring) stage_ = Stage::done;
    }
}

// Handles the fields of one session update in a fixed order: turn count, plan, status. A single
// update may carry both plan and status, and the plan has to be stored before the status opens the
// coding stage that hands it out.
void TrialPlatform::observe_session_update(const std::string& session_id, const ordered_json& body) {
    // Each update with an iteration count stands for one model turn. summary uses the total only
    // when the model is not the scripted one.
    if (body.contains("iteration_count")) ++model_turns_;
    if (body.contains("dev_plan") && body["dev_plan"].is_string()) {
        plan_ = body["dev_plan"].get<std::string>();
        event("plan written (" + std::to_string(platform::code_point_count(plan_)) +
              " characters): " + one_line(plan_, 70));
    }
    // Updates that only report progress or a plan end here.
    if (!body.contains("status")) return;
    const std::string status = body["status"].get<std::string>();
    std::string line = "session " + session_id + ": " + status;
    if (body.contains("input_tokens")) {
        line += " (" + body["input_tokens"].dump() + " input, " + body["output_tokens"].dump() + " output tokens)";
    }
    event(line);
    // The stage test makes this happen once: a repeated status finds the stage already at coding
    // and is not counted as another model turn.
    if (status == "plan_pending_review" && stage_ == Stage::planning) {
        ++model_turns_;  // the planning session's one model call
        // The trial's reviewer reads the plan at once, so the agent's next poll, which follows a session without
        // a pause, finds the coding session.
        event("plan approved by the trial's reviewer");
        stage_ = Stage::coding;
    } else if (status == "completed" && session_id == SESSION_ID && stage_ == Stage::coding) {
        // Only the original session counts here. The refactoring runs under its own session id,
        // and its completion leaves the stage alone.
        stage_ = Stage::refactoring;
    } else if (status == "failed" || status == "paused_waiting_human") {
        // A failure in either session ends the trial, and so does a pause for a human, since the
        // trial has nobody to resume it.
        end(false, "session " + session_id + " ended " + status + " (the agent's log tells why)");
    }
}

// Adds status messages to the timeline and does nothing else. Frames that are not JSON, have
// another type or carry no data are passed over without a word.
void TrialPlatform::observe_channel(const WsFrame& frame) {
    auto message = ordered_json::parse(frame.text, nullptr, false);
    if (message.is_discarded() || message.value("type", "") != "status" || !message.contains("data")) return;
    const auto& data = message["data"];
    std::string line = "channel: " + data.value("status", std::string("?"));
    if (data.contains("task") && data["task"].is_string()) line += " (" + data["task"].get<std::string>() + ")";
    event(line);
}

void TrialPlatform::note_new_commits() {
    const std::string bare = repository_path();
    const std::string head = read_ref(bare, "refs/heads/main");
    // Empty means that nothing has been pushed to main yet; an unchanged head means there is
    // nothing new. Both return before git is started.
    if (head.empty() || head == last_pushed_) return;
    const bool first_look = last_pushed_.empty();
    // The first look passes the head alone, so git lists the whole history. Later looks pass a
    // range: with aaa seen last and bbb as the new head, "aaa..bbb" lists only the commits added
    // since.
    std::string range = first_look ? head : last_pushed_ + ".." + head;
    last_pushed_ = head;
    // Git lists the newest commit first; the reverse option puts them in the timeline in the order
    // they were made.
    auto log = run_sync({"git", "-C", bare, "log", "--reverse", "--format=%h %s", range});
    std::istringstream lines(log.out);
    std::string line;
    while (std::getline(lines, line)) {
        ++commits_;
        // Only the very first commit announces the repository. If the first look finds three
        // commits, the other two are shown as ordinary pushes.
        event((first_look && commits_ == 1 ? "repository created, first commit: " : "commit pushed: ") + line);
    }
}

void TrialPlatform::note_new_envelopes() {
    const auto& envelopes = sentry_.envelopes();
    for (; envelopes_seen_ < envelopes.size(); ++envelopes_seen_) {
        for (const auto& item : envelopes[envelopes_seen_].items) {
            const std::string type = item.header.value("type", "");
            auto payload = item.json();
            if (type == "transaction") {
                event("monitoring: transaction " + payload.value("transaction", std::string("?")));
            } else if (type == "event") {
                // An event without a log entry still gets a line, with an empty message.
                std::string message = payload.contains("logentry") ? payload["logentry"].value("message", "") : "";
                event("monitoring: error event " + one_line(message));
            }
        }
    }
}

// Looks for commits and envelopes one last time before writing the outcome, so that they stand
// above it in the timeline. Setting the stage to done also makes later polls hand out no more
// work.
void TrialPlatform::end(bool success, const std::string& why) {
    note_new_commits();
    note_new_envelopes();
    stage_ = Stage::done;
    finished_ = true;
    succeeded_ = success;
    event(std::string(success ? "trial finished: " : "trial failed: ") + why);
}

// Stamps the line with minutes and seconds since the trial was built, so 125 seconds gives
// "[02:05] ". The steady clock keeps the stamps in order even if the system time is changed.
void TrialPlatform::event(const std::string& line) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%02lld:%02lld] ", static_cast<long long>(elapsed.count() / 60),
                  static_cast<long long>(elapsed.count() % 60));
    timeline_.push_back(stamp + line);
    // Printing is optional; the line is in the timeline either way.
    if (options_.print) options_.print(timeline_.back());
}

std::vector<std::string> TrialPlatform::summary() const {
    auto wall = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    // With the scripted model this is the number of requests it received, rejected ones included.
    // Otherwise it is the turns counted from session updates plus one for the planning call.
    const int model_calls = model_ ? static_cast<int>(model_->requests().size()) : model_turns_;
    char tokens[200];
    std::snprintf(tokens, sizeof tokens, "Tokens reported: %lld input, %lld output, $%.4f by the cost table",
                  static_cast<long long>(input_tokens_), static_cast<long long>(output_tokens_), cost_);
    // Gives the report one line per entry. It can also be asked for before the trial ends, and
    // then says that the trial did not finish. The path in the suggested command is quoted for the
    // shell, so it can be pasted even if it contains spaces.
    return {
        std::string("Outcome: ") + (succeeded_ ? "the project went from the queue to pushed, refactored code"
                                               : "the trial did not finish; see the timeline and the agent's log"),
        commits_ == 0 ? std::string("Pushed repository: none, nothing was pushed")
                      : "Pushed repository: " + repository_path() + "  (try: git -C " +
                            platform::shell_quote(repository_path()) + " log --stat)",
        "Model calls: " + std::to_string(model_calls) + (model_ ? " (scripted model)" : " (real model)") +
            ", commands run by the model: " + std::to_string(commands_) + ", decisions: " + std::to_string(decisions_) +
            ", commits pushed: " + std::to_string(commits_),
        tokens,
        "Wall time: " + std::to_string(wall.count() / 60) + " min " + std::to_string(wall.count() % 60) + " s",
    };
}

// Queues eleven replies: one for planning, seven for coding and three for the refactoring. Each
// answers one model call, so an extra call by the agent shifts all later replies by one, and calls
// after the last get the stub's default reply. The scripted usage adds up to 36600 input and 1800
// output tokens, which gives a figure to compare with the reported totals.
void TrialPlatform::script_model() {
    // The same workspace root is passed to the agent in its environment, so the scripted paths
    // fall inside its workspace.
    const std::string dir = options_.workspace_root + "/" + REPOSITORY;
    const std::string test_command = "cd " + platform::shell_quote(dir) + " && sh test.sh";
    using R = ModelReply;
    StubModelServer& model = *model_;

    // The planning session: one call, the plan as text.
    model.push(R::text("# Development plan: Greeting tool\n\n"
                       "1. `greet.sh`: POSIX shell, prints `Hello, NAME!` (default name World).\n"
                       "2. `test.sh`: runs greet.sh with and without a name; exit status 0 only when all checks pass.\n"
                       "3. Run the test, ask the client about the salutation, record notes in CLAUDE.md.\n\n"
                       "Risks: none; only /bin/sh is needed.")
                   .with_usage(1200, 180));

    // The coding session.
    model.push(
        R::blocks(ordered_json::array(
                      {R::text_block("Let me look at the workspace and the brief first."),
                       R::tool_use_block("tu_1", "list_directory", {{"path", options_.workspace_root}}),
                       R::tool_use_block("tu_2", "read_file", {{"path", options_.workspace_root + "/PROJECT.md"}})}),
                  "tool_use")
            .with_usage(2400, 120));
    // Both files are written in one turn, and before the next reply, which runs them.
    model.push(
        R::blocks(
            ordered_json::array(
                {R::text_block("Writing the program and its test."),
                 R::tool_use_block("tu_3", "write_file", {{"path", dir + "/greet.sh"}, {"content", greet_program()}}),
                 R::tool_use_block("tu_4", "write_file", {{"path", dir + "/test.sh"}, {"content", test_program()}})}),
            "tool_use")
            .with_usage(3100, 640));
    model.push(R::tool_use("tu_5", "run_command", {{"command", test_command}}).with_usage(3900, 60));
    // The question reaches the agent through the text of the written file, after the
    // DECISION_NEEDED mark; no tool call in the script asks it directly.
    model.push(R::blocks(ordered_json::array({R::text_block("The tests pass. The brief wants the client asked about "
                                                            "the salutation, so I note the question."),
                                              R::tool_use_block("tu_6", "write_file",
                                                                {{"path", dir + "/CLAUDE.md"},
                                                                 {"content",
                                                                  "# Notes\n\ngreet.sh and test.sh are written; "
                                                                  "the tests pass.\n\nDECISION_NEEDED: Should the "
                                                                  "greeting stay \"Hello, NAME!\" or become \"Hi, "
                                                                  "NAME!\"?\n"}})}),
                         "tool_use")
                   .with_usage(4200, 150));
    // Writes CLAUDE.md anew, so the open question is replaced by the recorded answer and the mark
    // is gone from the file.
    model.push(
        R::blocks(ordered_json::array({R::text_block("The client keeps \"Hello\". Listing the scripts and "
                                                     "recording the answer."),
                                       R::tool_use_block("tu_7", "search_files", {{"pattern", "*.sh"}, {"path", dir}}),
                                       R::tool_use_block("tu_8", "write_file",
                                                         {{"path", dir + "/CLAUDE.md"},
                                                          {"content",
                                                           "# Notes\n\n- greet.sh prints `Hello, NAME!` "
                                                           "(World by default); the client confirmed "
                                                           "\"Hello\".\n- Run `sh test.sh` to test.\n"}})}),
                  "tool_use")
            .with_usage(4700, 210));
    // Repeats the test after the session's last file write, since the brief wants it run before
    // finishing.
    model.push(R::tool_use("tu_9", "run_command", {{"command", test_command}}).with_usage(5100, 60));
    // A plain text reply with the default stop reason "end_turn" asks for no tool, which closes
    // the coding session's exchange.
    model.push(R::text("Done: greet.sh greets by name, test.sh checks it and passes, and the notes are in CLAUDE.md.")
                   .with_usage(5300, 40));

    // The refactoring session.
    model.push(R::tool_use("tu_10", "read_file", {{"path", dir + "/greet.sh"}}).with_usage(1800, 50));
    // Write and test come in the same reply, so the tools have to run in the order given for the
    // test to see the new program.
    model.push(R::blocks(ordered_json::array(
                             {R::text_block("Moving the greeting into a function."),
                              R::tool_use_block("tu_11", "write_file",
                                                {{"path", dir + "/greet.sh"}, {"content", refactored_greet_program()}}),
                              R::tool_use_block("tu_12", "run_command", {{"command", test_command}})}),
                         "tool_use")
                   .with_usage(2300, 260));
    model.push(R::text("Refactored: greet.sh now has a reusable greeting function; the output and tests are unchanged.")
                   .with_usage(2600, 30));
}

}  // namespace test_support
