// dev-agent-install-update: the one program the agent's service user may run as root (sudoers allows it
// with no arguments and nothing else). It installs the update the agent left in its spool, but only after
// checking it itself, because everything the agent hands over is as trustworthy as the least trustworthy
// code that ever ran as the service user:
//
//   1. the package and its signature are opened in UPDATE_SPOOL_DIR without following links and without
//      blocking on a FIFO, and must be regular files owned by the service user with a single name and a
//      bounded size;
//   2. they are copied into INSTALL_DIR, a directory only root can enter, and from then on only the copies
//      are read, so the agent cannot swap the bytes between the check and dpkg;
//   3. the copy's signature is checked against the key in UPDATE_KEY_FILE, a root-owned file;
//   4. dpkg-deb reads the copy's control fields (dpkg's own parser, so the fields checked are the ones dpkg
//      will act on): the package must be the agent's, and its version must be newer than the installed one
//      (dpkg-query), so an old signed release can never be installed again;
//   5. dpkg -i runs on the copy, from an argument vector, with a fixed environment.
//
// Any refusal ends the program with exit status 1 and one line on standard error saying why; once dpkg is
// running, its exit status is the program's. The program reads no environment variable, no argument and
// no setting: every path is fixed at build time.
#include "platform/release_check/release_check.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace release = platform::release;

constexpr const char* PROGRAM = "dev-agent-install-update";
constexpr const char* DPKG = "/usr/bin/dpkg";
constexpr const char* DPKG_DEB = "/usr/bin/dpkg-deb";
constexpr const char* DPKG_QUERY = "/usr/bin/dpkg-query";
// What dpkg and the maintainer scripts see: nothing of the caller's environment.
const char* const CLEAN_ENVIRONMENT[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                         "DEBIAN_FRONTEND=noninteractive", nullptr};
constexpr std::size_t MAX_TOOL_OUTPUT = std::size_t{64} * 1024;

[[noreturn]] void refuse(const std::string& reason) {
    std::string line = std::string(PROGRAM) + ": refused: " + reason;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "%s\n", line.c_str());
    std::exit(1);
}

std::string errno_text(int error) { return std::strerror(error); }

// Why `name` (under `dir`, shown as `shown`) could not be opened: a link is named as such, since links are
// what the opening refuses on purpose.
[[noreturn]] void refuse_open(int dir, const std::string& name, const std::string& shown, int error) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        refuse(shown + " is a symbolic link");
    refuse("cannot open " + shown + ": " + errno_text(error));
}

struct stat stat_of(int fd, const std::string& what) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) refuse("cannot examine " + what + ": " + errno_text(errno));
    return info;
}

bool writable_by_others(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// A directory that must be root's alone to write: the key's.
void require_root_directory(const std::string& path) {
    platform::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) refuse("cannot open " + path + ": " + errno_text(errno));
    struct stat info = stat_of(dir.get(), path);
    if (info.st_uid != 0 || writable_by_others(info)) refuse(path + " is not a directory only root can change");
}

std::string read_all(int fd, std::size_t limit, const std::string& what) {
    std::string data;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse("cannot read " + what + ": " + errno_text(errno));
        if (n == 0) return data;
        if (data.size() + static_cast<std::size_t>(n) > limit)
            refuse(what + " is larger than " + std::to_string(limit) + " bytes");
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// The release key from its root-owned file.
std::string read_key() {
    const std::string path(release::UPDATE_KEY_FILE);
    require_root_directory(path.substr(0, path.rfind('/')));
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) refuse_open(AT_FDCWD, path, "the release key " + path, errno);
    struct stat info = stat_of(fd.get(), path);
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || writable_by_others(info))
        refuse("the release key " + path + " is not a regular file only root can change");
    std::string key = read_all(fd.get(), release::MAX_KEY_BYTES, path);
    if (key.find_first_not_of(" \t\r\n") == std::string::npos) refuse("the release key file " + path + " is empty");
    return key;
}

// Opens `name` in the spool as the regular file with one name, owned by `owner`, that it must be, and
// copies it into the private directory under the same name. The copy is made fresh (O_EXCL), so nothing
// that was there before, a link included, is written through.
void copy_from_spool(int spool, int private_dir, std::string_view name, uid_t owner, std::size_t limit) {
    const std::string shown = std::string(release::UPDATE_SPOOL_DIR) + "/" + std::string(name);
    const std::string file(name);
    platform::UniqueFd in(::openat(spool, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (in.get() < 0) refuse_open(spool, file, shown, errno);
    struct stat info = stat_of(in.get(), shown);
    if (!S_ISREG(info.st_mode)) refuse(shown + " is not a regular file");
    if (info.st_uid != owner) refuse(shown + " is not owned by " + std::string(release::SERVICE_USER));
    if (info.st_nlink != 1) refuse(shown + " has more than one name");
    if (static_cast<std::size_t>(info.st_size) > limit)
        refuse(shown + " is larger than " + std::to_string(limit) + " bytes");

    if (::unlinkat(private_dir, file.c_str(), 0) != 0 && errno != ENOENT)
        refuse("cannot remove an old copy of " + file + ": " + errno_text(errno));
    platform::UniqueFd out(
        ::openat(private_dir, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) refuse("cannot create a copy of " + file + ": " + errno_text(errno));
    char buffer[1 << 16];
    std::size_t total = 0;
    while (true) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse("cannot read " + shown + ": " + errno_text(errno));
        if (n == 0) break;
        // The file may grow while it is read: the limit holds for what is copied, not what fstat said.
        total += static_cast<std::size_t>(n);
        if (total > limit) refuse(shown + " is larger than " + std::to_string(limit) + " bytes");
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) refuse("cannot write the copy of " + file + ": " + errno_text(errno));
            done += w;
        }
    }
    if (::fsync(out.get()) != 0) refuse("cannot write the copy of " + file + ": " + errno_text(errno));
}

// The private copy's bytes, mapped read-only: nobody but root can change them now.
class MappedFile {
public:
    MappedFile(int dir, const std::string& name) {
        platform::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) refuse("cannot open the copy of " + name + ": " + errno_text(errno));
        size_ = static_cast<std::size_t>(stat_of(fd.get(), name).st_size);
        if (size_ == 0) refuse(name + " is empty");
        data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (data_ == MAP_FAILED) refuse("cannot map the copy of " + name + ": " + errno_text(errno));
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() { ::munmap(data_, size_); }
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

struct ToolResult {
    int status = 0;
    std::string output;  // standard output and standard error together
};

// Runs one of dpkg's tools from an argument vector and waits for it; its two streams share one pipe.
ToolResult run_tool(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) refuse("cannot make a pipe: " + errno_text(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), const_cast<char* const*>(CLEAN_ENVIRONMENT));
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    platform::UniqueFd out(pipe_fds[0]);
    if (rc != 0) refuse("cannot run " + argv[0] + ": " + errno_text(rc));
    ToolResult result;
    result.output = read_all(out.get(), MAX_TOOL_OUTPUT, argv[0] + "'s output");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string first_line(const std::string& text) {
    auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return "";
    return text.substr(start, text.find('\n', start) - start);
}

// The version of the agent's package that dpkg has installed; refuses when it is not installed, since
// this program only ever upgrades it.
std::string installed_version() {
    const std::vector<std::string> argv{DPKG_QUERY, "--show", "--showformat=${db:Status-Status} ${Version}",
                                        std::string(release::PACKAGE_NAME)};
    ToolResult result = run_tool(argv);
    if (result.status != 0) refuse(std::string(release::PACKAGE_NAME) + " is not installed");
    const std::string prefix = "installed ";
    if (!result.output.starts_with(prefix))
        refuse(std::string(release::PACKAGE_NAME) + " is not fully installed: " + first_line(result.output));
    return result.output.substr(prefix.size());
}

}  // namespace

int main(int argc, char**) {
    // sudoers allows no arguments either; this refuses them again for a call that did not come through it.
    if (argc != 1) refuse("takes no arguments");
    ::umask(077);
    // A caller that closed a standard stream would have the next file opened here take its place, and a
    // refusal line written into a copy; the three are always open from here on.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd) return 1;

    const passwd* user = ::getpwnam(std::string(release::SERVICE_USER).c_str());
    if (!user) refuse("no user " + std::string(release::SERVICE_USER));
    const uid_t owner = user->pw_uid;

    const std::string spool_path(release::UPDATE_SPOOL_DIR);
    platform::UniqueFd spool(::open(spool_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (spool.get() < 0) refuse_open(AT_FDCWD, spool_path, spool_path, errno);

    const std::string private_path(release::INSTALL_DIR);
    if (::mkdir(private_path.c_str(), 0700) != 0 && errno != EEXIST)
        refuse("cannot create " + private_path + ": " + errno_text(errno));
    platform::UniqueFd private_dir(::open(private_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (private_dir.get() < 0) refuse("cannot open " + private_path + ": " + errno_text(errno));
    struct stat private_info = stat_of(private_dir.get(), private_path);
    if (private_info.st_uid != 0 || (private_info.st_mode & 077) != 0)
        refuse(private_path + " is not a directory only root can enter");

    copy_from_spool(spool.get(), private_dir.get(), release::SPOOL_PACKAGE, owner, release::MAX_PACKAGE_BYTES);
    copy_from_spool(spool.get(), private_dir.get(), release::SPOOL_SIGNATURE, owner, release::MAX_SIGNATURE_BYTES);

    const std::string key = read_key();
    {
        MappedFile package(private_dir.get(), std::string(release::SPOOL_PACKAGE));
        MappedFile signature(private_dir.get(), std::string(release::SPOOL_SIGNATURE));
        try {
            if (!release::signature_matches(key, signature.bytes(), package.bytes()))
                refuse("the package signature does not match the release key");
        } catch (const release::VerificationError& e) {
            refuse(e.what());
        }
    }

    const std::string package_path = private_path + "/" + std::string(release::SPOOL_PACKAGE);
    ToolResult fields = run_tool({DPKG_DEB, "--field", package_path, "Package", "Version"});
    if (fields.status != 0) refuse("cannot read the package's control fields: " + first_line(fields.output));
    const auto name = release::control_field(fields.output, "Package");
    const auto version = release::control_field(fields.output, "Version");
    if (!name || *name != release::PACKAGE_NAME)
        refuse("the package is " + (name ? *name : std::string("unnamed")) + ", not " +
               std::string(release::PACKAGE_NAME));
    if (!version || !release::is_valid_version(*version))
        refuse("the package's version is not a version: " + version.value_or(""));

    const std::string installed = installed_version();
    const auto order = release::compare_versions(*version, installed);
    if (!order) refuse("the installed version is not a version: " + installed);
    if (*order != std::strong_ordering::greater)
        refuse("version " + *version + " is not newer than the installed " + installed);

    std::fflush(nullptr);
    const char* const dpkg_argv[] = {DPKG, "-i", package_path.c_str(), nullptr};
    ::execve(DPKG, const_cast<char* const*>(dpkg_argv), const_cast<char* const*>(CLEAN_ENVIRONMENT));
    refuse(std::string("cannot run ") + DPKG + ": " + errno_text(errno));
}
