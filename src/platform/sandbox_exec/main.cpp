// dev-agent-sandbox-exec: the first process of a long-lived command sandbox. It runs the agent's commands
// one at a time, so that a command pays for a fork instead of for a whole bubblewrap start-up.
//
// It is the PID namespace's process 1 (bubblewrap --as-pid-1): signals sent from inside the namespace
// cannot kill it, and every process a command leaves behind becomes its child. After each command it
// kills every other process of the namespace, reaps them all, and empties /tmp and /dev/shm, so the next
// command starts as a fresh sandbox would: no survivors, an empty HOME. Only then does it answer. It
// empties only a /tmp that it knows to be the sandbox's own tmpfs (the agent says so with OWN_SCRATCH, and
// it held nothing but directories at the start); otherwise it says after the first command that it cannot
// be reused.
//
// A command can change this process from outside (prlimit, renice and taskset act on any process of the
// same user; a sandbox whose user is root may also write its /proc/1 files, such as oom_score_adj), and
// every later command would inherit the change: after each command it compares every such setting with
// what it started with (see own_settings) and answers that it cannot be reused when any differs, so the
// agent drops the sandbox.
//
// Once set up, and before it says it is ready, it puts itself under a system call filter (see seccomp.hpp)
// that every command inherits: no new namespaces, no keys, no io_uring, no mounts, no kernel modules.
//
// It keeps nothing of the agent: its environment is the launcher's (empty), each command's environment
// comes whole with its request, and it makes itself non-dumpable so that no command can read its memory
// or its descriptors through /proc or ptrace. See platform/sandbox_protocol.hpp for the wire form.
//
// Before its first command it sets the sandbox's bounds on itself (its arguments; see
// platform/sandbox_limits.hpp), which every command inherits. Started outside any sandbox with
// egress::MODE it does one other job instead (see egress.hpp).
#include "platform/sandbox.hpp"
#include "platform/sandbox_exec/egress.hpp"
#include "platform/sandbox_exec/seccomp.hpp"
#include "platform/sandbox_limits.hpp"
#include "platform/sandbox_protocol.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace protocol = platform::sandbox::protocol;

constexpr int SOCKET = protocol::EXECUTOR_FD;

bool read_exact(char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::read(SOCKET, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(SOCKET, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The length word with the two pipe ends that ride on it. False at end of file or on a malformed header.
bool receive_header(std::uint32_t& length, int& out_fd, int& err_fd) {
    char control[CMSG_SPACE(2 * sizeof(int))];
    iovec vec{&length, sizeof length};
    msghdr message{};
    message.msg_iov = &vec;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do n = ::recvmsg(SOCKET, &message, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    out_fd = err_fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(2 * sizeof(int))) {
            int fds[2];
            std::memcpy(fds, CMSG_DATA(c), sizeof fds);
            out_fd = fds[0];
            err_fd = fds[1];
        }
    }
    if (out_fd < 0 || (message.msg_flags & MSG_CTRUNC)) return false;
    if (static_cast<std::size_t>(n) < sizeof length &&
        !read_exact(reinterpret_cast<char*>(&length) + n, sizeof length - static_cast<std::size_t>(n)))
        return false;
    return length <= protocol::MAX_PAYLOAD;
}

// Empties a directory on the device `device`, whatever modes a command left on what it made below it.
// Mount points (the policy's binds, which may lie below /tmp, and the directories holding them) are left
// alone: they are the machine's, not leftovers. False when something else stays.
bool empty_directory(int dir, dev_t device) {
    DIR* stream = ::fdopendir(dir);
    if (!stream) {
        ::close(dir);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(stream)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    bool clean = true;
    for (const auto& name : names) {
        struct stat info {};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            clean = false;
            continue;
        }
        if (info.st_dev != device) continue;
        if (!S_ISDIR(info.st_mode)) {
            if (::unlinkat(dir, name.c_str(), 0) != 0) clean = false;
            continue;
        }
        ::fchmodat(dir, name.c_str(), 0700, 0);
        int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0 || !empty_directory(child, device)) {
            clean = false;
            continue;
        }
        // Still full only when it holds a mount point, which stays.
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != EBUSY) clean = false;
    }
    ::closedir(stream);
    return clean;
}

bool empty_directory(const char* path) {
    int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (dir < 0 || ::fstat(dir, &info) != 0) return false;
    return empty_directory(dir, info.st_dev);
}

// True when everything on `device` below `dir` is a directory: what bubblewrap leaves on a fresh tmpfs
// (HOME and the parents of mount points). A /tmp holding anything else is not the sandbox's own.
bool only_directories(int dir, dev_t device) {
    DIR* stream = ::fdopendir(dir);
    if (!stream) {
        ::close(dir);
        return false;
    }
    bool only = true;
    while (dirent* entry = ::readdir(stream)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            only = false;
            break;
        }
        if (info.st_dev != device) continue;
        int child =
            S_ISDIR(info.st_mode) ? ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (child < 0 || !only_directories(child, device)) {
            only = false;
            break;
        }
    }
    ::closedir(stream);
    return only;
}

bool is_fresh_scratch(const char* path) {
    int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (dir < 0 || ::fstat(dir, &info) != 0) return false;
    return only_directories(dir, info.st_dev);
}

// Whether /tmp and /dev/shm are this sandbox's own and may be emptied between commands. Decided once,
// before any command ran: when the agent says so and nothing in them looks like the machine's.
bool own_scratch = false;

// The entries of /dev as names, inodes and modes. The private /dev is writable, so a command could add
// to it or point one of its links (/dev/stdout, /dev/fd) elsewhere; a sandbox whose /dev changed is not
// reused.
std::string device_entries() {
    std::string listing;
    DIR* stream = ::opendir("/dev");
    if (!stream) return listing;
    while (dirent* entry = ::readdir(stream)) {
        struct stat info {};
        if (::fstatat(::dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        listing +=
            std::string(entry->d_name) + ' ' + std::to_string(info.st_ino) + ' ' + std::to_string(info.st_mode) + '\n';
    }
    ::closedir(stream);
    return listing;
}

std::string devices_at_start;

// The text of one of this process's own /proc files, or "?" when it cannot be read.
std::string own_proc_file(const char* name) {
    const std::string path = std::string("/proc/self/") + name;
    char text[256];
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "?";
}

// sched_getattr's record as the kernel lays it out (its second version, with the utilization clamps). This
// C library declares none, and the kernel's own header clashes with <sched.h>.
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
    std::uint32_t util_min;
    std::uint32_t util_max;
};
static_assert(sizeof(SchedAttr) == 56);

// What a command could change about this process from outside, each of which every later command inherits
// or which shapes how this process serves them: every resource limit (prlimit), the nice value (renice, also
// per user), the I/O priority (ionice), the CPU affinity (taskset), the scheduling policy and its parameters
// (chrt, sched_setattr: priority, deadline, utilization clamps, reset-on-fork), and through /proc/1 the OOM
// score, the autogroup's nice value, the timer slack and the core dump filter. A sandbox whose executor
// changed is not reused.
std::string own_settings() {
    std::string state;
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        rlimit limit{};
        if (::getrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) {
            state += "?;";
            continue;
        }
        state += std::to_string(limit.rlim_cur) + "/" + std::to_string(limit.rlim_max) + ";";
    }
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    state += "nice " + std::to_string(errno == 0 ? nice : -1000) + ";";
    constexpr int IOPRIO_WHO_PROCESS = 1;
    state += "io " + std::to_string(::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0)) + ";";
    // Room for 8192 CPUs; the kernel fails a smaller mask than its own, and then "?" stands for it.
    unsigned long mask[128] = {};
    const long mask_bytes = ::syscall(SYS_sched_getaffinity, 0, sizeof mask, mask);
    state += "cpus";
    if (mask_bytes <= 0) state += " ?";
    for (long i = 0; i < mask_bytes / static_cast<long>(sizeof mask[0]); ++i) state += " " + std::to_string(mask[i]);
    state += ";";
    state += "sched " + std::to_string(::sched_getscheduler(0));
    sched_param param{};
    state += " " + (::sched_getparam(0, &param) == 0 ? std::to_string(param.sched_priority) : std::string("?"));
    // What sched_getscheduler and sched_getparam leave out: the flags, the deadline parameters and the
    // utilization clamps (which a process of the same user may set without privilege).
    SchedAttr attr{};
    if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0)
        state += " " + std::to_string(attr.policy) + " " + std::to_string(attr.flags) + " " +
                 std::to_string(attr.nice) + " " + std::to_string(attr.priority) + " " + std::to_string(attr.runtime) +
                 " " + std::to_string(attr.deadline) + " " + std::to_string(attr.period) + " " +
                 std::to_string(attr.util_min) + " " + std::to_string(attr.util_max);
    else
        state += " ?";
    state += ";slack " + std::to_string(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) + ";";
    state += "oom " + own_proc_file("oom_score_adj");
    // The autogroup's name and nice value; its nice value weighs this process's share of the CPU.
    state += "autogroup " + own_proc_file("autogroup");
    // Inherited by every process this one starts, and decides what their core dumps hold.
    state += "coredump " + own_proc_file("coredump_filter");
    return state;
}

std::string settings_at_start;

bool make_fresh() {
    // Emptying a directory of the machine bound over /tmp would destroy its files: then the sandbox
    // serves one command and goes.
    if (!own_scratch) return false;
    bool clean = empty_directory("/tmp");
    // /dev/shm is there when the launcher made a private /dev.
    if (::access("/dev/shm", F_OK) == 0) clean = empty_directory("/dev/shm") && clean;
    clean = device_entries() == devices_at_start && clean;
    const std::string home(platform::sandbox::SANDBOX_HOME);
    return (::mkdir(home.c_str(), 0755) == 0 || errno == EEXIST) && clean;
}

// Ends every process of the namespace but this one and waits until all of them are reaped.
void end_all_others() {
    ::kill(-1, SIGKILL);
    for (;;) {
        pid_t pid = ::waitpid(-1, nullptr, 0);
        if (pid > 0 || errno == EINTR) continue;
        return;  // ECHILD: nothing left
    }
}

protocol::Reply run(const protocol::Request& request, int out_fd, int err_fd) {
    std::vector<char*> args;
    for (const auto& a : request.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : request.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    if (!request.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, request.working_directory.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty_mask, all_signals;
    sigemptyset(&empty_mask);
    sigfillset(&all_signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attr, &empty_mask);
    posix_spawnattr_setsigdefault(&attr, &all_signals);
    pid_t child = 0;
    int rc = ::posix_spawn(&child, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_fd);
    ::close(err_fd);

    protocol::Reply reply;
    if (rc != 0) {
        reply.ended = protocol::Ended::not_started;
        reply.value = rc;
    } else {
        int status = 0;
        for (;;) {
            pid_t pid = ::waitpid(-1, &status, 0);
            if (pid == child) break;
            if (pid < 0 && errno != EINTR) break;
        }
        if (WIFSIGNALED(status)) {
            reply.ended = protocol::Ended::signalled;
            reply.value = WTERMSIG(status);
        } else {
            reply.value = WEXITSTATUS(status);
        }
    }
    end_all_others();
    const bool fresh = make_fresh();
    reply.reusable = fresh && own_settings() == settings_at_start ? 1 : 0;
    return reply;
}

// Sets the sandbox's bounds on this process before any command runs; every command inherits them (see
// platform/sandbox_limits.hpp). False when one cannot be set: then no command may run here.
bool apply_limits(const platform::sandbox::Limits& limits) {
    for (const auto& limit : platform::sandbox::limits::resource_limits(limits)) {
        // A bound the agent already runs under that is tighter stays: it cannot be raised from here, and
        // asking for more would fail the whole sandbox.
        struct rlimit current {};
        if (::getrlimit(limit.resource, &current) != 0) return false;
        rlim_t bound = limit.value;
        if (current.rlim_max != RLIM_INFINITY && current.rlim_max < bound) bound = current.rlim_max;
        const struct rlimit value { bound, bound };
        if (::setrlimit(limit.resource, &value) != 0) return false;
    }
    int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string score = std::to_string(platform::sandbox::limits::OOM_SCORE_ADJ);
    bool written = ::write(fd, score.data(), score.size()) == static_cast<ssize_t>(score.size());
    ::close(fd);
    return written;
}

// Ends the executor before it is ready, saying why on standard error, which the agent puts in its error.
int refuse_to_start(const char* why) {
    const std::string message = std::string("sandbox executor: ") + why + ": " + std::strerror(errno) + "\n";
    (void)!::write(STDERR_FILENO, message.data(), message.size());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string_view(argv[1]) == platform::sandbox::egress::ENTER_MODE) {
        const std::string_view digits(argv[2]);
        int fd = -1;
        auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
        const int error = parsed != std::errc() || end != digits.data() + digits.size() || fd < 3
                              ? EBADF
                              : platform::sandbox::egress::enter_and_run(fd, argv + 3);
        const std::string message = std::string("cannot start ") + argv[3] + ": " + std::strerror(error) + "\n";
        (void)!::write(STDERR_FILENO, message.data(), message.size());
        return 1;
    }
    if (argc >= 4 && std::string_view(argv[1]) == platform::sandbox::egress::MODE) {
        std::string failed;
        int error = platform::sandbox::egress::apply(argv[2], argv[3], argv + 4, argc - 4, failed);
        if (error != 0) {
            const std::string message = "cannot set the egress rules (" + failed + "): " + std::strerror(error) + "\n";
            (void)!::write(STDERR_FILENO, message.data(), message.size());
        }
        return error == 0 ? 0 : 1;
    }
    if (::fcntl(SOCKET, F_SETFD, FD_CLOEXEC) != 0) return refuse_to_start("no socket");
    bool scratch_offered = false;
    platform::sandbox::Limits limits;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == protocol::OWN_SCRATCH)
            scratch_offered = true;
        else if (!platform::sandbox::limits::parse_argument(argument, limits))
            return refuse_to_start("unknown argument");
    }
    // Before the process turns non-dumpable, which hands its /proc files to root. Nothing else runs here yet.
    if (!apply_limits(limits)) return refuse_to_start("cannot set its bounds");
    ::prctl(PR_SET_DUMPABLE, 0);
    // The session keyring came from the agent; this sandbox's commands share a new, empty one instead, so no
    // key passes between sandboxes through it (the user keyring is per user namespace already), and the
    // filter below keeps commands from adding any.
    constexpr long KEYCTL_JOIN_SESSION_KEYRING = 1;
    ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr);
    // Last of the set-up, which needs keyctl; before anything a command can reach exists.
    if (!platform::sandbox::seccomp::install()) return refuse_to_start("cannot install its system call filter");
    // Taken once the bounds are in place: any later change is a command's doing.
    settings_at_start = own_settings();
    own_scratch = scratch_offered && is_fresh_scratch("/tmp") &&
                  (::access("/dev/shm", F_OK) != 0 || is_fresh_scratch("/dev/shm"));
    devices_at_start = device_entries();
    make_fresh();
    if (!write_all(std::string(1, protocol::READY))) return refuse_to_start("cannot say it is ready");
    for (;;) {
        std::uint32_t length = 0;
        int out_fd = -1, err_fd = -1;
        if (!receive_header(length, out_fd, err_fd)) return 0;
        std::string payload(length, '\0');
        if (!read_exact(payload.data(), payload.size())) return 1;
        auto request = protocol::decode_payload(payload);
        if (!request) return 1;
        if (!write_all(protocol::encode_reply(run(*request, out_fd, err_fd)))) return 0;
    }
}
