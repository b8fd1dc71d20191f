#include "standins/workspace_sandbox.hpp"

#include "platform/text.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

// An empty TMPDIR counts as unset, so prefix "ws" then gives the pattern "/tmp/ws-XXXXXX". mkdtemp
// overwrites the six X in place, which is why the pattern is a mutable string that afterwards
// holds the real path.
TempDir::TempDir(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Filesystem errors land in `ec` and are dropped, because a destructor must not throw; what
    // can't be removed stays behind.
    std::error_code ec;
    // Tests make read-only trees at times (git objects); give the owner write access back before removing.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Removing an entry takes write access to its directory, not to the file, so only
        // directories are changed. Symlinks are left out because the change would follow them to a
        // target that may lie outside the tree. It happens before increment() descends, so the
        // directory can then be opened.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

// Plain joining, unlike fs::path: an argument with a leading slash still lands below the
// directory.
std::string TempDir::operator/(std::string_view relative) const { return path_ + "/" + std::string(relative); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied because the setenv below may invalidate the pointer from getenv. An
    // unset variable leaves previous_ empty, which the destructor tells apart from one set to an
    // empty string.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// Feeds `input` to the child and collects both outputs in one poll loop, so neither side blocks
// for good when a pipe fills while the other waits. argv must hold at least the program name.
SyncResult run_sync(const std::vector<std::string>& argv, const std::string& cwd, const std::string& input) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the child from inheriting the parent's ends; with its own copy of
    // in_pipe[1] it would never see the end of its input. The dup2 copies on 0, 1 and 2 don't
    // carry the flag.
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw std::system_error(errno, std::generic_category(), "pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The child's ends are closed here in the parent too: while the parent held a write end,
    // reading the outputs would never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // posix_spawnp returns its error number instead of setting errno.
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    }
    SyncResult result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // Without input, closing at once gives the child end of file. With input, the pipe is
    // non-blocking, so a large write stops at what fits and the loop goes on draining the outputs.
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    char buf[65536];
    // Runs until all three descriptors are closed. A background process that inherited the child's
    // stdout or stderr therefore keeps the call waiting even after the child itself has ended.
    while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        // After an interrupted poll, revents is still zero in each entry, so the loop below does
        // nothing and the descriptors are polled again.
        if (::poll(fds, n, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            // Any event counts, not just POLLIN: a hang-up has to reach the read, whose result of
            // 0 closes the descriptor.
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (fd == in_fd) {
                ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 || written == input.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                (fd == out_fd ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            } else {
                ::close(fd);
                (fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal is reported the way a shell does it: signal 9 gives 137.
    result.exit_code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return result;
}

// Returns git's stdout untouched, trailing line break included; a nonzero exit throws with the
// arguments, the directory and git's stderr.
std::string git(const std::string& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-C", cwd};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_sync(argv);
    if (r.exit_code != 0) {
        std::string line;
        for (const auto& a : args) line += " " + a;
        throw std::runtime_error("git" + line + " failed in " + cwd + ": " + r.err);
    }
    return r.out;
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Missing parent directories are created, which RecordingPrograms::add relies on for its "bin"
// directory. Existing content is replaced.
void write_text_file(const std::string& path, std::string_view content) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void write_script(const std::string& path, std::string_view content) {
    write_text_file(path, content);
    // Replaces the mode rather than adding to it, so the result is 0750 whatever the umask.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// home_ must be constructed before the overrides that use its path. No .gitconfig is written, so
// git finds no user settings there until a test adds some, and the system-wide file is skipped.
IsolatedGitHome::IsolatedGitHome()
    : home_env_("HOME", home_.path()),
      global_env_("GIT_CONFIG_GLOBAL", home_ / ".gitconfig"),
      nosystem_env_("GIT_CONFIG_NOSYSTEM", "1") {}

// `path` should be absolute: the push runs inside the temporary work tree, where a relative path
// would name another place.
void make_bare_repo_with_initial_commit(const std::string& path) {
    fs::create_directories(path);
    git(path, {"init", "-q", "--bare", "--initial-branch=main"});
    TempDir work;
    git(work.path(), {"init", "-q", "--initial-branch=main"});
    write_text_file(work / "README.md", "# initial\n");
    git(work.path(), {"add", "README.md"});
    // The identity is given on the command line, so the commit also works under IsolatedGitHome,
    // where none is configured.
    git(work.path(),
        {"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", "Initial commit"});
    git(work.path(), {"push", "-q", path, "main"});
}

// Zombies are listed too, with their state letter, so callers decide what counts as alive. For "12
// (a) b) S 1 77", the text after the last ')' yields state S, parent 1 and group 77.
std::vector<std::pair<int, char>> processes_in_group(int pgid) {
    std::vector<std::pair<int, char>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        // The process may have ended since the listing; it is then skipped.
        if (!in || !std::getline(in, stat)) continue;
        // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses, so read after the last ')'.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = '?';
        int ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pgid) found.emplace_back(std::stoi(name), state);
    }
    return found;
}

// A group with only zombies left counts as gone, since those have finished and merely wait to be
// reaped. The look comes before the deadline check, so a limit of 0 still gets one look.
bool wait_until_group_gone(int pgid, int limit_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        bool alive = false;
        for (auto [pid, state] : processes_in_group(pgid))
            if (state != 'Z' && state != 'X') alive = true;
        if (!alive) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Looks for the mark in the raw command line, where NUL separates the arguments: "sleep 98"
// doesn't match a process started as sleep with argument 98, but "98" does.
bool process_with_mark_alive(std::string_view mark) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read, and a read of its files then fails (ESRCH),
        // which the stream's buffer reports by throwing: such a process is no longer alive.
        try {
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (cmdline.find(mark) == std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            auto close = line.rfind(')');
            // The state letter stands two characters after the ')', past a blank. A process that
            // became a zombie since its command line was read isn't alive.
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') return true;
        } catch (const std::ios_base::failure&) {
            continue;
        }
    }
    return false;
}

// Gives the process about two seconds to go, in 100 looks 20 ms apart, and returns false at the
// first look that misses it.
bool process_with_mark_survives(std::string_view mark) {
    for (int i = 0; i < 100; ++i) {
        if (!process_with_mark_alive(mark)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace {

// Records of "name\0count\0arg\0...".
std::vector<RecordingPrograms::Call> parse_calls(const std::string& data) {
    // The count marks where a record ends, so arguments may be empty or hold line breaks. "git\0"
    // "2\0" "push\0" "\0" becomes program git with the arguments "push" and "".
    std::vector<RecordingPrograms::Call> calls;
    std::size_t pos = 0;
    auto next = [&]() {
        auto end = data.find('\0', pos);
        if (end == std::string::npos) throw std::runtime_error("truncated call record");
        std::string field = data.substr(pos, end - pos);
        pos = end + 1;
        return field;
    };
    while (pos < data.size()) {
        RecordingPrograms::Call call;
        call.program = next();
        int count = std::stoi(next());
        for (int i = 0; i < count; ++i) call.args.push_back(next());
        calls.push_back(std::move(call));
    }
    return calls;
}

}  // namespace

RecordingPrograms::RecordingPrograms() : record_file_(dir_ / "calls.rec") {
    write_text_file(record_file_, "");
    const char* path = std::getenv("PATH");
    path_env_.emplace("PATH", dir_ / "bin" + ":" + (path ? path : "/usr/bin:/bin"));
}

// The call is recorded before `body` runs, and body still sees the arguments and decides the exit
// status. The name is pasted into single quotes, so it must not contain one.
void RecordingPrograms::add(const std::string& name, const std::string& body) {
    // printf reuses its format for every argument: name, count, then each argument, each ended by NUL.
    write_script(dir_ / ("bin/" + name),
                 "#!/bin/sh\nprintf '%s\\0' '" + name + "' \"$#\" \"$@\" >> '" + record_file_ + "'\n" + body + "\n");
}

std::vector<RecordingPrograms::Call> RecordingPrograms::calls() const {
    return parse_calls(read_text_file(record_file_));
}

void RecordingPrograms::clear() { write_text_file(record_file_, ""); }

// Uses shell functions instead of programs, so many command lines run in one shell without a
// process for each recorded call, and variables set by one line are seen by the next. The prelude
// follows the functions and can redefine them.
std::vector<RecordingPrograms::Call> record_calls_in_one_shell(const std::vector<std::string>& names,
                                                               const std::vector<std::string>& command_lines,
                                                               const std::string& prelude) {
    TempDir dir;
    const std::string record_file = dir / "calls.rec";
    write_text_file(record_file, "");
    std::string script =
        "record() { name=$1; shift; printf '%s\\0' \"$name\" \"$#\" \"$@\" >> '" + record_file + "'; }\n";
    for (const auto& name : names) script += name + "() { record " + name + " \"$@\"; }\n";
    script += prelude + "\n";
    for (const auto& line : command_lines) script += line + "\n";
    write_text_file(dir / "script.sh", script);
    auto result = run_sync({"/bin/sh", dir / "script.sh"}, dir.path());
    // The status is that of the last command run, so a nonzero one counts as failure only together
    // with text on stderr.
    if (result.exit_code != 0 && !result.err.empty()) throw std::runtime_error("script failed: " + result.err);

    return parse_calls(read_text_file(record_file));
}

using platform::append_utf8;

// Builds an argument meant to strain quoting: about half its characters are special to a shell,
// the rest are letters and code points of one to four UTF-8 bytes. NUL is left out, as an argument
// can't hold it. The extra leading '-' comes on top of max_code_points, and the result may be
// empty.
std::string random_utf8_argument(std::mt19937& rng, int max_code_points) {
    static const std::string special = " '\"$;`\n\t\\*?[]{}()!#~&|<>-=%+,.:@^/\r";
    std::uniform_int_distribution<int> length(0, max_code_points);
    std::uniform_int_distribution<int> kind(0, 99);
    std::string out;
    if (kind(rng) < 15) out += '-';
    int n = length(rng);
    for (int i = 0; i < n; ++i) {
        int k = kind(rng);
        if (k < 50) {
            out += special[std::uniform_int_distribution<std::size_t>(0, special.size() - 1)(rng)];
        } else if (k < 75) {
            out += static_cast<char>(std::uniform_int_distribution<int>('a', 'z')(rng));
        } else if (k < 80) {
            append_utf8(out, static_cast<char32_t>(std::uniform_int_distribution<int>(1, 0x7F)(rng)));
        } else if (k < 88) {
            append_utf8(out, static_cast<char32_t>(std::uniform_int_distribution<int>(0x80, 0x7FF)(rng)));
        } else if (k < 96) {
            char32_t cp;
            // Surrogates are drawn again, as they have no valid UTF-8 form.
            do {
                cp = static_cast<char32_t>(std::uniform_int_distribution<int>(0x800, 0xFFFF)(rng));
            } while (cp >= 0xD800 && cp <= 0xDFFF);
            append_utf8(out, cp);
        } else {
            append_utf8(out, static_cast<char32_t>(std::uniform_int_distribution<int>(0x10000, 0x10FFFF)(rng)));
        }
    }
    return out;
}

// Returns stdout alone; stderr shows up only in the exception for a nonzero exit.
std::string run_sync(const std::string& command) {
    SyncResult result = run_sync({"/bin/sh", "-c", command});
    if (result.exit_code != 0)
        throw std::runtime_error("command failed (exit " + std::to_string(result.exit_code) + "): " + command + "\n" +
                                 result.out + result.err);
    return result.out;
}

// Gives subject lines only, newest first. A repository whose main has no commit yet makes git
// fail, and so throws. The path goes into single quotes and must not contain one.
std::vector<std::string> commit_messages(const std::string& repo_path) {
    std::string out = run_sync("git --git-dir='" + repo_path + "' log --format=%s main");
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace test_support
