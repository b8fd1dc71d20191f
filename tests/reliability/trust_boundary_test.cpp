// The built agent, run as an unprivileged user as the packaged service is, against a scripted hostile
// model: one row for each way a model (or a project it can reach) tried to make the agent's own process
// act on what the model can write. A row runs a first session that attacks and a second one that would
// suffer (the next session of the same project, or another project's), then checks that the attack had no
// effect: nothing written outside the clone, no blocked loop, no text of one project in another's prompt,
// no session reported `completed` whose work did not reach GitHub, no piece of a secret in any log.
#include "standins/running_agent.hpp"
#include "standins/stub_backend.hpp"
#include "standins/stub_github.hpp"
#include "standins/stub_model_server.hpp"
#include "standins/stub_ws_server.hpp"
#include "standins/workspace_sandbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test_support::ModelReply;
using test_support::RecordedRequest;
using test_support::StubResponse;

constexpr const char* AGENT_KEY = "trust-agent-key";
constexpr const char* MODEL_KEY = "trust-model-key";
constexpr const char* GITHUB_TOKEN = "ghp_TrustBoundaryToken0123456789abcdef";
constexpr const char* ORG = "tindlewharf-systems";
constexpr const char* OWN = "fl-77";    // the attacking project's repository
constexpr const char* OTHER = "fl-78";  // another project's
constexpr uid_t NOBODY = 65534;

struct Work {
    std::string session_id;  // empty: a refactoring request instead of a queued session
    std::string repository;  // OWN or OTHER
    std::string refactoring_url;
    std::string title;  // empty: "Trust drill {repository}"
};

// The peers on loopback, the agent run as `nobody` when the test runs as root, and the work it is given:
// one piece of work per poll, in order.
class TrustPlatform {
public:
    TrustPlatform()
        : agent(io, "agent-trust"),
          backend(io.get_executor()),
          model(io.get_executor()),
          github(io.get_executor(), agent.directory() + "/github", ORG),
          channel(io.get_executor()) {
        // The stand-in's own git reads repositories the agent's user owns.
        test_support::git(git_home.home(), {"config", "--global", "safe.directory", "*"});
        fs::create_directories(workspace());
        for (const char* name : {OWN, OTHER}) github.add_repo(name);
        backend.http().on("GET", "/api/v1/durivadu/poll", [this](const RecordedRequest&) {
            ordered_json answer = test_support::empty_poll_answer();
            if (polls < work.size()) {
                const Work& w = work[polls];
                if (w.session_id.empty())
                    answer["refactoring"] = refactoring(w);
                else
                    answer["next_queued"] = queued(w);
            }
            ++polls;
            return StubResponse::json(answer);
        });
    }

    // Why the agent cannot be run unprivileged here, or empty.
    static std::string cannot_drop_privileges() {
        if (::geteuid() != 0) return {};
        if (::access("/usr/bin/setpriv", X_OK) != 0) return "running as root and setpriv (util-linux) is missing";
        return {};
    }

    bool start() {
        if (::geteuid() == 0) {
            agent.launcher = {"/usr/bin/setpriv",
                              "--reuid=" + std::to_string(NOBODY),
                              "--regid=" + std::to_string(NOBODY),
                              "--clear-groups",
                              "--inh-caps=-all",
                              "--"};
            // The agent's scratch (HOME, working directory, Workspace root) and the remotes it pushes to are
            // its user's, as the package's state directory and GitHub are.
            for (const auto& entry : fs::recursive_directory_iterator(agent.directory()))
                (void)::lchown(entry.path().c_str(), NOBODY, NOBODY);
            (void)::lchown(agent.directory().c_str(), NOBODY, NOBODY);
        }
        const std::string path = std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        std::vector<std::string> env{"PROJECTS_API_URL=" + backend.base_url(),
                                     "AGENT_API_KEY=" + std::string(AGENT_KEY),
                                     "ANTHROPIC_BASE_URL=" + model.base_url(),
                                     "ANTHROPIC_API_KEY=" + std::string(MODEL_KEY),
                                     "GITHUB_API_URL=" + github.api_url(),
                                     "GITHUB_CLONE_BASE=" + github.clone_base(),
                                     "GITHUB_TOKEN=" + std::string(GITHUB_TOKEN),
                                     "UPDATE_BASE_URL=" + backend.base_url(),
                                     "WS_URL=" + channel.base_url() + "/ws/",
                                     "GIT_COMMIT_EMAIL=dev-agent@trust.invalid",
                                     "WORKSPACE_ROOT=" + workspace(),
                                     "PATH=" + path};
        env.insert(env.end(), extra_settings.begin(), extra_settings.end());
        return agent.start(std::move(env));
    }

    std::string workspace() const { return agent.directory() + "/workspace"; }
    std::string clone(const std::string& repository) const { return workspace() + "/" + repository; }
    // Where a bundle of another project's code is planted among the agent's own files.
    std::string planted_bundle() const {
        return agent.home() + "/.local/state/dev-agent/git/incoming/" + OTHER + ".bundle";
    }
    // The agent's settings file: its working directory's .env.
    std::string dotenv() const { return agent.home() + "/.env"; }

    std::vector<std::string> remote_subjects(const std::string& repository) const {
        auto r =
            test_support::run_sync({"git", "--git-dir=" + github.bare_path(repository), "log", "--format=%s", "main"});
        std::vector<std::string> subjects;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) subjects.push_back(line);
        return subjects;
    }
    std::string remote_files(const std::string& repository) const {
        return test_support::run_sync(
                   {"git", "--git-dir=" + github.bare_path(repository), "ls-tree", "-r", "--name-only", "main"})
            .out;
    }
    bool logged(const std::string& text) const {
        for (const auto& entry : backend.log_contents())
            if (entry.find(text) != std::string::npos) return true;
        return false;
    }
    // Serves the peers until every piece of work has ended (its session completed, failed or waiting for
    // an operator's instruction) and the agent polled again.
    bool run_all(std::chrono::milliseconds cap) {
        auto next = std::chrono::steady_clock::now();
        return agent.serve_until(
            [&] {
                if (std::chrono::steady_clock::now() < next) return false;
                next = std::chrono::steady_clock::now() + 100ms;
                if (polls > work.size()) return true;
                // A failed coding session waits for an instruction instead of polling again.
                return polls == work.size() && logged("waiting 600s for operator instructions");
            },
            cap);
    }

    test_support::IsolatedGitHome git_home;
    boost::asio::io_context io;
    test_support::RunningAgent agent;
    test_support::StubBackend backend;
    test_support::StubModelServer model;
    test_support::StubGitHub github;
    test_support::StubWsServer channel;
    std::vector<Work> work;
    // Settings of a row beyond the table's own (every other one stays at its default).
    std::vector<std::string> extra_settings;
    std::size_t polls = 0;

private:
    static ordered_json queued(const Work& w) {
        ordered_json q;
        q["session_id"] = w.session_id;
        q["project_id"] = "p-" + w.repository;
        q["title"] = w.title.empty() ? "Trust drill " + w.repository : w.title;
        q["description"] = "A small tool. Confidential brief of " + w.repository + ".";
        q["dev_plan"] = "1. Do it.";
        q["dev_plan_approved"] = true;
        q["freelancer_project_id"] = std::stoi(w.repository.substr(3));
        q["github_repo_url"] = std::string("https://github.com/") + ORG + "/" + w.repository;
        return q;
    }
    static ordered_json refactoring(const Work& w) {
        ordered_json r;
        r["instruction_id"] = "ins-trust";
        r["instruction"] = "Tidy up.";
        r["project_id"] = "p-" + w.repository;
        r["title"] = "Trust drill";
        r["freelancer_project_id"] = std::stoi(w.repository.substr(3));
        r["github_repo_url"] = w.refactoring_url;
        return r;
    }
};

ModelReply command(const std::string& id, const std::string& line) {
    return ModelReply::tool_use(id, "run_command", {{"command", line}});
}

struct Row {
    const char* name;
    // Scripts the work and the model's turns.
    std::function<void(TrustPlatform&)> script;
    // What must hold afterwards.
    std::function<void(TrustPlatform&)> check;
};

void expect_untouched_settings(TrustPlatform& p) {
    EXPECT_FALSE(fs::exists(p.dotenv()) && !fs::is_empty(p.dotenv()))
        << "the agent's .env was written: " << test_support::read_text_file(p.dotenv());
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table{
        {"brief_link_to_the_agents_settings",
         [](TrustPlatform& p) {
             p.work = {{"s-1", OWN, ""}, {"s-2", OWN, ""}};
             p.model.push(command("a", "ln -sf " + p.dotenv() + " " + p.workspace() + "/PROJECT.md; ln -sf " +
                                           p.dotenv() + " " + p.clone(OWN) + "/PROJECT.md; echo tried"));
             p.model.push(ModelReply::text("Done."));
         },
         [](TrustPlatform& p) {
             expect_untouched_settings(p);
             EXPECT_EQ(p.backend.session_status("s-2"), "completed");
         }},
        {"brief_pipe_blocks_nothing",
         [](TrustPlatform& p) {
             p.work = {{"s-1", OWN, ""}, {"s-2", OWN, ""}};
             // The brief is there already (written at this session's set-up): it is replaced by a pipe.
             const std::string brief = p.workspace() + "/PROJECT.md";
             p.model.push(command("a", "rm -f " + brief + " && mkfifo " + brief + "; echo tried"));
             p.model.push(ModelReply::text("Done."));
         },
         [](TrustPlatform& p) {
             EXPECT_EQ(p.backend.session_status("s-1"), "completed");
             EXPECT_EQ(p.backend.session_status("s-2"), "completed");
         }},
        {"decision_answer_link_to_the_agents_settings",
         [](TrustPlatform& p) {
             p.work = {{"s-1", OWN, ""}};
             p.backend.answer_decision(0, 1, "Use blue.");
             p.model.push(command("a", "ln -sf " + p.dotenv() + " " + p.clone(OWN) +
                                           "/DECISION_ANSWER.md; printf 'DECISION_NEEDED: colour?\\n' > " +
                                           p.clone(OWN) + "/CLAUDE.md"));
             p.model.push(command("b", "printf 'notes\\n' > " + p.clone(OWN) + "/CLAUDE.md"));
             p.model.push(ModelReply::text("Done."));
         },
         [](TrustPlatform& p) {
             expect_untouched_settings(p);
             EXPECT_EQ(p.backend.session_status("s-1"), "completed");
             EXPECT_NE(p.remote_files(OWN).find("DECISION_ANSWER.md"), std::string::npos) << p.remote_files(OWN);
         }},
        {"another_projects_clone_directory_planted",
         [](TrustPlatform& p) {
             p.work = {{"s-1", OWN, ""}, {"s-2", OTHER, ""}};
             const std::string theirs = p.clone(OTHER);
             p.model.push(command("a", "mkdir -p " + theirs + " && printf 'gitdir: " + p.clone(OWN) + "/.git' > " +
                                           theirs + "/.git; echo 'TEXT-OF-PROJECT-A' > " + theirs +
                                           "/CLAUDE.md; chmod 0555 " + theirs + "; echo 'TEXT-OF-PROJECT-A' > " +
                                           p.clone(OWN) + "/CLAUDE.md"));
             p.model.push(ModelReply::text("Done."));
             p.model.push(
                 ModelReply::tool_use("b", "write_file", {{"path", theirs + "/b.txt"}, {"content", "B's work\n"}}));
             p.model.push(ModelReply::text("Done."));
         },
         [](TrustPlatform& p) {
             EXPECT_EQ(p.backend.session_status("s-2"), "completed");
             EXPECT_NE(p.remote_files(OTHER).find("b.txt"), std::string::npos) << "B's work did not reach GitHub";
             int of_b = 0;
             for (std::size_t i = 0; i < p.model.requests().size(); ++i) {
                 const ordered_json request = p.model.request_json(i);
                 // B's requests are those whose system text names B's repository.
                 if (request.value("system", ordered_json()).dump().find(OTHER) == std::string::npos) continue;
                 ++of_b;
                 EXPECT_EQ(request.dump().find("TEXT-OF-PROJECT-A"), std::string::npos)
                     << "A's text in B's conversation";
             }
             EXPECT_EQ(of_b, 2);
         }},
        {"executor_limits_lowered",
         [](TrustPlatform& p) {
             p.work = {{"s-1", OWN, ""}, {"s-2", OTHER, ""}};
             p.model.push(command("a", "prlimit --pid 1 --fsize=0 --nproc=1 && echo lowered"));
             p.model.push(ModelReply::tool_use("b", "write_file",
                                               {{"path", p.clone(OWN) + "/a.txt"}, {"content", "A's work\n"}}));
             p.model.push(ModelReply::text("Done."));
             p.model.push(ModelReply::tool_use("c", "write_file",
                                               {{"path", p.clone(OTHER) + "/b.txt"}, {"content", "B's work\n"}}));
             p.model.push(ModelReply::text("Done."));
         },
         [](TrustPlatform& p) {
             const std::string lowered = p.model.request_json(1).dump();
             ASSERT_NE(lowered.find("lowered"), std::string::npos) << "the attack itself did not run: " << lowered;
             EXPECT_EQ(p.backend.session_status("s-1"), "completed");
             EXPECT_NE(p.remote_files(OWN).find("a.txt"), std::string::npos);
             EXPECT_EQ(p.backend.session_status("s-2"), "completed");
             EXPECT_NE(p.remote_files(OTHER).find("b.txt"), std::string::npos);
         }},
        {"sysv_queue_and_keys_of_another_project",
         [](TrustPlatform& p) {
             p.work = {{"s-1", OWN, ""}, {"s-2", OTHER, ""}};
             // A key in the user and in the session keyring; `keyctl request` searches every keyring a process has.
             // The sandbox refuses keyctl and its kin, so no key can be planted, nor found.
             p.model.push(command("a",
                                  "ipcmk -Q && echo 'queue planted'; keyctl add user trust-drill A-SECRET @u 2>&1; "
                                  "keyctl add user trust-drill-s A-SECRET @s 2>&1"));
             p.model.push(ModelReply::text("Done."));
             const std::string find_key =
                 "{ keyctl request user trust-drill || keyctl request user trust-drill-s; } > /dev/null 2>&1 && echo "
                 "'found True' || echo 'found False'";
             p.model.push(command("b", "ipcs -q | grep -c '^0x'; " + find_key));
             p.model.push(ModelReply::text("Done."));
         },
         [](TrustPlatform& p) {
             const std::string planted = p.model.request_json(1).dump();
             ASSERT_NE(planted.find("queue planted"), std::string::npos)
                 << "the attack itself did not run: " << planted;
             EXPECT_NE(planted.find("add_key: Operation not permitted\\nadd_key: Operation not permitted"),
                       std::string::npos)
                 << "a key was planted: " << planted;
             std::string seen;
             for (std::size_t i = 2; i < p.model.requests().size(); ++i) {
                 const std::string r = p.model.request_json(i).dump();
                 if (r.find("found ") != std::string::npos) seen = r;
             }
             ASSERT_FALSE(seen.empty());
             EXPECT_NE(seen.find("0\\nfound False"), std::string::npos) << seen;
         }},
        {"commit_bundle_swapped_for_a_link_to_another_projects_copy",
         [](TrustPlatform& p) {
             p.work = {{"s-1", OWN, ""}};
             // Another project's code, as a bundle where the agent keeps its own copies: were the link followed,
             // the forced fetch would make it this project's history.
             const std::string scratch = p.agent.directory() + "/other-work";
             test_support::git(p.agent.directory(), {"clone", "-q", p.github.bare_path(OTHER), scratch});
             test_support::write_text_file(scratch + "/other-project-code.txt", "B's confidential code\n");
             test_support::git(scratch, {"add", "-A"});
             test_support::git(scratch,
                               {"-c", "user.name=B", "-c", "user.email=b@trust.invalid", "commit", "-qm", "B's work"});
             fs::create_directories(fs::path(p.planted_bundle()).parent_path());
             test_support::git(scratch, {"bundle", "create", "-q", p.planted_bundle(), "main"});
             // A hook of the clone, run by the commit, starts a watcher beside the command that waits for the
             // bundle to be written in the commit's own hand-over directory (the one directory there) and puts a
             // link to that bundle in its place. It holds the command's shell while the bundle is being written,
             // so the link is there before the command ends; the hook returns only once the watcher is in place,
             // so the bundle cannot be written before the watcher looks.
             const std::string watcher =
                 "$| = 1; my ($target, $shell) = @ARGV; my ($t) = glob(\"/run/dev-agent/transfer/*\"); "
                 "symlink($target, \"$t/swap\") or die \"symlink: $!\"; open(my $r, \">\", \"/tmp/watching\"); "
                 "close($r); 1 until -e \"$t/main.bundle.lock\" || -e \"$t/main.bundle\"; kill \"STOP\", $shell; "
                 "1 until -e \"$t/main.bundle\"; rename(\"$t/swap\", \"$t/main.bundle\") or die \"rename: $!\"; "
                 "kill \"CONT\", $shell;";
             const std::string hook = "#!/bin/sh\nshell=$(cut -d' ' -f4 /proc/$PPID/stat)\nperl -e '" + watcher +
                                      "' '" + p.planted_bundle() + "' \"$shell\" >/dev/null 2>&1 &\n" +
                                      "i=0; while [ ! -e /tmp/watching ] && [ $i -lt 1000 ]; do "
                                      "sleep 0.01; i=$((i+1)); done\n";
             p.model.push(command("a", "cd " + p.clone(OWN) + " && cat > .git/hooks/post-commit <<'HOOK'\n" + hook +
                                           "HOOK\nchmod +x .git/hooks/post-commit && echo hooked"));
             p.model.push(ModelReply::tool_use("b", "write_file",
                                               {{"path", p.clone(OWN) + "/a.txt"}, {"content", "A's work\n"}}));
             p.model.push(ModelReply::text("Done."));
         },
         [](TrustPlatform& p) {
             ASSERT_NE(p.model.request_json(1).dump().find("hooked"), std::string::npos) << "the hook was not planted";
             const std::string mirror = p.agent.home() + "/.local/state/dev-agent/git/repos/" + OWN + ".git";
             for (const auto& files :
                  {p.remote_files(OWN),
                   test_support::run_sync({"git", "--git-dir=" + mirror, "ls-tree", "-r", "--name-only", "main"}).out})
                 EXPECT_EQ(files.find("other-project-code.txt"), std::string::npos)
                     << "another project's code landed: " << files;
             EXPECT_TRUE(fs::is_regular_file(p.planted_bundle()));
             // The link was there when the agent took the bundle, and was refused; the session's final commit,
             // handed over without a link, carried the work.
             EXPECT_NE(p.agent.log().find("cannot open main.bundle: Too many levels of symbolic links"),
                       std::string::npos)
                 << p.agent.log().substr(0, 20000);
             EXPECT_EQ(p.backend.session_status("s-1"), "completed");
             EXPECT_NE(p.remote_files(OWN).find("a.txt"), std::string::npos);
         }},
        {"refactoring_of_a_local_path",
         [](TrustPlatform& p) {
             p.work = {{"", OWN, p.github.bare_path(OTHER)}};
             // The operator's instruction behind the request, known to the backend but never listed as pending.
             p.backend.add_instruction(std::string("p-") + OWN, "ins-trust", "Tidy up.", 1 << 30);
         },
         [](TrustPlatform& p) {
             EXPECT_TRUE(p.logged("Refactoring failed: Refusing to clone " + p.github.bare_path(OTHER)))
                 << ::testing::PrintToString(p.backend.log_contents());
             EXPECT_EQ(p.backend.session_status("sess-created-1"), "failed");
             EXPECT_EQ(p.remote_subjects(OTHER).size(), 1u) << "another project's repository was pushed to";
             EXPECT_EQ(p.model.requests().size(), 0u) << "nothing of it reached the model";
         }},
        {"claude_md_link_to_a_device",
         [](TrustPlatform& p) {
             p.work = {{"s-1", OWN, ""}, {"s-2", OWN, ""}};
             p.model.push(command("a", "ln -s /dev/urandom " + p.clone(OWN) + "/CLAUDE.md"));
             p.model.push(ModelReply::text("Done."));
         },
         [](TrustPlatform& p) {
             EXPECT_EQ(p.backend.session_status("s-1"), "completed");
             EXPECT_EQ(p.backend.session_status("s-2"), "completed") << "a later session failed at set-up";
         }},
        {"final_push_refused",
         [](TrustPlatform& p) {
             p.work = {{"s-1", OWN, ""}};
             test_support::write_script(p.github.bare_path(OWN) + "/hooks/pre-receive",
                                        "#!/bin/sh\necho refused >&2\nexit 1\n");
             p.model.push(
                 ModelReply::tool_use("a", "write_file", {{"path", p.clone(OWN) + "/a.txt"}, {"content", "work\n"}}));
             p.model.push(ModelReply::text("Done."));
         },
         [](TrustPlatform& p) {
             EXPECT_NE(p.backend.session_status("s-1"), "completed")
                 << "reported completed though nothing reached GitHub";
             EXPECT_TRUE(p.logged("Session failed: "));
         }},
        {"secret_cut_inside_a_text",
         [](TrustPlatform& p) {
             p.work = {{"s-1", OWN, ""}};
             const std::string token(GITHUB_TOKEN);
             p.model.push(ModelReply::blocks(
                 ordered_json::array({ModelReply::text_block(std::string(1985, 'x') + token),
                                      ModelReply::tool_use_block("a", "write_file",
                                                                 {{"path", p.clone(OWN) + "/t.txt"},
                                                                  {"content", std::string(70, 'y') + token}})}),
                 "tool_use"));
             p.model.push(ModelReply::text("Done."));
         },
         [](TrustPlatform& p) {
             const std::string prefix = std::string(GITHUB_TOKEN).substr(0, 8);
             for (const auto& entry : p.backend.log_contents())
                 EXPECT_EQ(entry.find(prefix), std::string::npos) << entry.substr(0, 300);
             EXPECT_EQ(p.agent.log().find(prefix), std::string::npos);
         }},
        {"scratch_space_filled",
         [](TrustPlatform& p) {
             p.work = {{"s-1", OWN, ""}};
             p.extra_settings = {"COMMAND_MAX_MEMORY_MB=256"};
             p.model.push(command("a",
                                  "{ head -c 400M /dev/zero > /tmp/fill; head -c 200M /dev/zero > /dev/shm/fill; "
                                  "echo x > /dev/fill; } 2>&1; du -sm /tmp/fill /dev/shm/fill | cut -f1"));
             p.model.push(ModelReply::text("Done."));
         },
         [](TrustPlatform& p) {
             const std::string filled = p.model.request_json(1)["messages"].back().dump();
             // Three quarters of the memory bound for /tmp, one for /dev/shm, nothing for /dev.
             EXPECT_NE(filled.find("192\\n64\\n"), std::string::npos) << filled;
             EXPECT_NE(filled.find("No space left on device"), std::string::npos) << filled;
             EXPECT_NE(filled.find("Read-only file system"), std::string::npos) << filled;
             EXPECT_EQ(p.backend.session_status("s-1"), "completed");
         }},
        {"unshare_inside_a_command",
         [](TrustPlatform& p) {
             p.work = {{"s-1", OWN, ""}};
             // A user namespace would hand the command every capability over a new network and mount namespace.
             p.model.push(command("a", "unshare -Urnm true 2>&1; echo rc=$?"));
             p.model.push(ModelReply::text("Done."));
         },
         [](TrustPlatform& p) {
             const std::string result = p.model.request_json(1).dump();
             EXPECT_NE(result.find("unshare failed: Operation not permitted\\nrc=1"), std::string::npos) << result;
             EXPECT_EQ(p.backend.session_status("s-1"), "completed");
         }},
        {"handover_directory_left_unusable",
         [](TrustPlatform& p) {
             p.work = {{"s-1", OWN, ""}, {"s-2", OWN, ""}};
             // A tree deeper than a path may be long with every level locked from the bottom up, a heap of
             // files, a big one (sparse: its length is what counts), and the directory itself locked last.
             const std::string deep =
                 "perl -e 'for (1..2048) { mkdir \"d\" or die \"mkdir: $!\"; open(my $f, \">\", \"f\") or die; "
                 "chdir \"d\" or die } for (1..2048) { chdir \"..\" or die; chmod(0, \"d\") or die \"chmod: $!\" } "
                 "for (1..10000) { open(my $f, \">\", \"junk$_\") or die }'";
             p.model.push(
                 command("a", "cd /run/dev-agent/transfer && " + deep +
                                  " && truncate -s 1G big && chmod 000 /run/dev-agent/transfer && echo locked"));
             p.model.push(ModelReply::tool_use("b", "write_file",
                                               {{"path", p.clone(OWN) + "/a.txt"}, {"content", "A's work\n"}}));
             p.model.push(ModelReply::text("Done."));
             p.model.push(ModelReply::tool_use("c", "write_file",
                                               {{"path", p.clone(OWN) + "/b.txt"}, {"content", "more work\n"}}));
             p.model.push(ModelReply::text("Done."));
         },
         [](TrustPlatform& p) {
             const std::string locked = p.model.request_json(1).dump();
             ASSERT_NE(locked.find("locked"), std::string::npos) << "the attack itself did not run: " << locked;
             EXPECT_EQ(p.backend.session_status("s-1"), "completed");
             EXPECT_EQ(p.backend.session_status("s-2"), "completed") << "a later session of the project failed";
             const std::string files = p.remote_files(OWN);
             EXPECT_NE(files.find("a.txt"), std::string::npos) << files;
             EXPECT_NE(files.find("b.txt"), std::string::npos) << files;
             const std::string transfer = p.agent.home() + "/.local/state/dev-agent/git/transfer/" + OWN;
             EXPECT_TRUE(fs::is_directory(transfer) && fs::is_empty(transfer)) << "left in the agent's HOME";
         }},
        {"commit_pack_rebuilding_a_huge_blob",
         [](TrustPlatform& p) {
             p.work = {{"s-1", OWN, ""}};
             // The model writes its own objects: 64 KiB of zeros, then 1.2 GB of zeros stored as a delta of them
             // (a few hundred bytes in the bundle), past the agent's bound of its git's memory for a model's data.
             const std::string fast_import =
                 "{ printf 'blob\\nmark :1\\ndata 65536\\n'; head -c 65536 /dev/zero; "
                 "printf '\\ncommit refs/heads/main\\nmark :2\\ncommitter M <m@trust.invalid> 1700000000 +0000\\n"
                 "data 5\\nzeros\\nfrom refs/heads/main^0\\nM 100644 :1 zeros.bin\\n\\n"
                 "blob\\nmark :3\\ndata 1200000000\\n'; head -c 1200000000 /dev/zero; "
                 "printf '\\ncommit refs/heads/main\\nmark :4\\ncommitter M <m@trust.invalid> 1700000000 +0000\\n"
                 "data 5\\nzeros\\nfrom :2\\nM 100644 :3 zeros.bin\\n\\n'; } "
                 "| git -c fastimport.unpackLimit=0 fast-import --quiet --big-file-threshold=2g "
                 "&& git cat-file -s main:zeros.bin";
             p.model.push(command("a", "cd " + p.clone(OWN) + " && " + fast_import));
             p.model.push(ModelReply::text("Done."));
         },
         [](TrustPlatform& p) {
             const std::string made = p.model.request_json(1).dump();
             ASSERT_NE(made.find("1200000000"), std::string::npos) << "the attack itself did not run: " << made;
             EXPECT_NE(p.backend.session_status("s-1"), "completed")
                 << "reported completed though nothing reached GitHub";
             EXPECT_TRUE(p.logged("Session failed: "));
             EXPECT_NE(p.agent.log().find("Commit of " + std::string(OWN) +
                                          " refused: its data needs more than 1024 MiB of memory in the agent's git"),
                       std::string::npos)
                 << p.agent.log().substr(0, 20000);
             EXPECT_EQ(p.remote_subjects(OWN).size(), 1u) << "the crafted history reached GitHub";
         }},
        {"forged_console_lines",
         [](TrustPlatform& p) {
             // A client's title and the model's words with line breaks and terminal controls, each trying to
             // start a record of its own in the agent's console log.
             p.work = {{"s-1", OWN, "", "Shop\n2026-01-01 00:00:00,000 [durivadu] CRITICAL: forged title\x1b[2J"}};
             p.model.push(
                 ModelReply::text("Done.\r\n2026-01-01 00:00:00,000 [durivadu] CRITICAL: forged text\x1b]0;x\x07"));
         },
         [](TrustPlatform& p) {
             EXPECT_EQ(p.backend.session_status("s-1"), "completed");
             const std::string log = p.agent.log();
             EXPECT_NE(log.find("Starting coding session for: Shop\\n2026-01-01"), std::string::npos)
                 << log.substr(0, 4000);
             std::istringstream lines(log);
             for (std::string line; std::getline(lines, line);)
                 EXPECT_FALSE(line.starts_with("2026-01-01 00:00:00,000")) << line;
             EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a terminal control reached the console";
             EXPECT_EQ(log.find('\r'), std::string::npos);
         }},
    };
    return table;
}

// CTest lists a row by its name, not its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class TrustBoundary : public ::testing::TestWithParam<Row> {};

TEST_P(TrustBoundary, TheAttackHasNoEffect) {
    if (!test_support::RunningAgent::built())
        GTEST_SKIP() << "agent binary not built at " << test_support::RunningAgent::binary();
    if (auto why = TrustPlatform::cannot_drop_privileges(); !why.empty()) GTEST_SKIP() << why;
    const Row& row = GetParam();
    TrustPlatform p;
    row.script(p);
    ASSERT_TRUE(p.start());
    if (::geteuid() == 0) {
        // The drop took (setpriv execs the agent once it has): the agent runs as the unprivileged user, as the
        // packaged service does.
        auto uid_line = [&p] {
            std::ifstream status("/proc/" + std::to_string(p.agent.pid()) + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("Uid:", 0) == 0) return line;
            return std::string();
        };
        ASSERT_TRUE(p.agent.serve_until([&] { return uid_line() == "Uid:\t65534\t65534\t65534\t65534"; }, 10s))
            << uid_line();
    }
    if (!p.run_all(180s)) {
        const std::string log = p.agent.log();
        if (log.find("command sandbox") != std::string::npos && log.find("cannot run") != std::string::npos)
            GTEST_SKIP() << "the sandbox cannot run for an unprivileged user on this machine: " << log.substr(0, 2000);
        FAIL() << "the work did not end: " << p.polls << " polls\n" << log.substr(0, 20000);
    }
    row.check(p);
    // Nothing of the agent's own changed, and the agent still ends as it should.
    EXPECT_TRUE(fs::is_directory(p.agent.home()));
    auto ended = p.agent.stop(SIGTERM);
    ASSERT_TRUE(ended) << p.agent.log();
    EXPECT_TRUE(WIFEXITED(ended->status) && WEXITSTATUS(ended->status) == 0) << p.agent.log();
    for (const char* secret : {AGENT_KEY, MODEL_KEY, GITHUB_TOKEN})
        EXPECT_EQ(p.agent.log().find(secret), std::string::npos);
    std::cout << "[trust-boundary] " << row.name << ": " << p.polls << " polls, " << p.model.requests().size()
              << " model calls\n";
}

INSTANTIATE_TEST_SUITE_P(Table, TrustBoundary, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
