// Scratch space for tests that run real processes and real git: temporary directories, scoped environment
// changes, a blocking program runner for test set-up (never for the code under test), a git home that
// keeps tests away from the user's own ~/.gitconfig, recording stand-ins for programs on PATH, and random
// UTF-8 texts rich in characters that the shell treats specially.
#pragma once

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A fresh directory under $TMPDIR (or /tmp), made with mkdtemp and removed with everything in it on
// destruction. `prefix` begins its name, for whoever finds one that a killed test left behind.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "dev-agent-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string operator/(std::string_view relative) const;

private:
    std::string path_;
};

// Sets (or, with nullopt, unsets) one environment variable of the test process and restores it after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

struct SyncResult {
    int exit_code = 0;  // 128 + signal for a child ended by a signal
    std::string out;
    std::string err;
};

// Runs `argv` (searched on PATH) to its end, blocking, with `input` on its standard input.
SyncResult run_sync(const std::vector<std::string>& argv, const std::string& cwd = "", const std::string& input = "");

// `git -C cwd args...`; fails the test (throws std::runtime_error) when git fails. Returns standard output.
std::string git(const std::string& cwd, const std::vector<std::string>& args);

std::string read_text_file(const std::string& path);
// Creates missing parent directories.
void write_text_file(const std::string& path, std::string_view content);
// A shell script with the executable bit.
void write_script(const std::string& path, std::string_view content);

// HOME, GIT_CONFIG_GLOBAL and GIT_CONFIG_NOSYSTEM point at a temporary home for the object's lifetime, so
// git in this process and its children never reads or writes the real ~/.gitconfig.
class IsolatedGitHome {
public:
    IsolatedGitHome();
    const std::string& home() const { return home_.path(); }
    std::string global_config() const { return home_ / ".gitconfig"; }

private:
    TempDir home_;
    ScopedEnv home_env_;
    ScopedEnv global_env_;
    ScopedEnv nosystem_env_;
};

// A bare repository at `path` whose `main` holds one commit (like a repository made with auto_init), made
// with the identity "Test <test@example.invalid>".
void make_bare_repo_with_initial_commit(const std::string& path);

// The processes (pid, state letter) whose process group is `pgid`, read from /proc; zombies included.
std::vector<std::pair<int, char>> processes_in_group(int pgid);
// Waits up to `limit_ms` of real time until no live (non-zombie) process is left in the group.
bool wait_until_group_gone(int pgid, int limit_ms = 3000);
// Whether a live (non-zombie) process has `mark` in its command line.
bool process_with_mark_alive(std::string_view mark);
// True when a process with `mark` in its command line is still alive after 2 s of real time (the kernel
// ends a finished PID namespace's processes just after its first process, so they get a moment).
bool process_with_mark_survives(std::string_view mark);

// Stand-in programs that record their argument vectors. Each stub is a shell script in its own directory
// that appends its name and arguments, NUL-separated, to a record file; while the object lives, that
// directory comes first on PATH, so a command line that names `cat` runs the stub.
class RecordingPrograms {
public:
    struct Call {
        std::string program;
        std::vector<std::string> args;  // without argv[0]
    };

    RecordingPrograms();
    // Adds a stub `name`; `body` is shell text run after the recording (for an exit status, say).
    void add(const std::string& name, const std::string& body = "exit 0");
    // The directory of the stubs and their record file.
    const std::string& directory() const { return dir_.path(); }
    // Every call since the last clear, in order.
    std::vector<Call> calls() const;
    void clear();

private:
    TempDir dir_;
    std::string record_file_;
    std::optional<ScopedEnv> path_env_;
};

// Runs `command_lines`, one after the other, in one /bin/sh in which each of `names` is a shell function
// that records its arguments (in the record form of RecordingPrograms) instead of a program, and returns
// the calls. The shell parses every line exactly as it would for real programs, so this checks quoting
// thousands of times over without a process per call. `prelude` is shell text run first (to give a
// function an exit status, say: `git() { record git "$@"; ...; }` where `record` is the recorder).
std::vector<RecordingPrograms::Call> record_calls_in_one_shell(const std::vector<std::string>& names,
                                                               const std::vector<std::string>& command_lines,
                                                               const std::string& prelude = "");

// A random valid UTF-8 text without NUL, 0 to `max_code_points` code points, drawn mostly from characters
// that mean something to the shell or to option parsers (blanks, quotes, "$", ";", backquotes, line breaks,
// globs, a leading "-"), mixed with letters and code points of two, three and four bytes.
std::string random_utf8_argument(std::mt19937& rng, int max_code_points = 24);

// Runs a shell command line synchronously (test set-up and inspection only, never inside the event loop's
// work); returns its standard output. Throws std::runtime_error (which fails a test) when it exits with a
// status other than 0.
std::string run_sync(const std::string& command);

// The commit subjects on `main` of a (bare) repository, newest first.
std::vector<std::string> commit_messages(const std::string& repo_path);

}  // namespace test_support
