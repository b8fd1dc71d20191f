/*
 * Opens, reads and replaces files below a directory descriptor, with the kernel refusing links and
 * escapes while it resolves the path. The beneath functions and read_regular go through
 * openat2_fd, and the file readers then examine the opened descriptor rather than the name, so
 * swapping the name afterwards changes nothing. replace_file works on a single name, filling a
 * temporary file beside it before the rename. make_directories_beneath walks down one component at
 * a time, each step starting from the descriptor the last one opened. Errors leave through fail as
 * exceptions that carry the errno value.
 */
#include "platform/safe_file.hpp"

#include "platform/file_io.hpp"

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::safe_file {

namespace {

constexpr unsigned long long RESOLVE_FLAGS = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
constexpr int TEMPORARY_ATTEMPTS = 16;

int openat2_fd(int dir, std::string_view relative, unsigned long long flags, mode_t mode = 0) {
    const std::string path(relative);
    // Zeroed first because openat2 refuses unknown fields that are not zero. It also refuses a
    // mode without O_CREAT, hence the condition below.
    open_how how{};
    how.flags = flags;
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_FLAGS;
    long fd;
    // A signal may interrupt the open, which is then simply repeated. On any other failure the
    // result is negative and errno is left for the caller.
    do fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

// Takes the error by value, so errno is captured before the strings are built, which could change
// it.
[[noreturn]] void fail(int error, std::string_view what, std::string_view path) {
    throw_errno(error, std::string(what) + " " + std::string(path));
}

// What kind of thing stands at a name that could not be opened as a regular file, as the error to report.
int not_regular_error(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return ELOOP;
    if (S_ISDIR(info.st_mode)) return EISDIR;
    return EINVAL;
}

std::string temporary_name(std::string_view name) {
    static std::mt19937_64 rng{std::random_device{}()};
    // Sixteen hexadecimal digits and the closing NUL. The whole name is 22 characters longer than
    // the target's, and that longer name must still fit the file system's limit.
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    return "." + std::string(name) + ".tmp-" + suffix;
}

bool is_one_component(std::string_view name) {
    // A NUL is refused because the system calls stop at it and would act on a shorter name than
    // the one checked here.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

UniqueFd open_directory(const std::string& path) {
    // O_NOFOLLOW guards only the last component; links earlier in the path are followed, which is
    // why the path must be the caller's own.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) fail(errno, "cannot open the directory", path);
    return fd;
}

UniqueFd open_directory_beneath(int dir, std::string_view relative) {
    UniqueFd fd(openat2_fd(dir, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) fail(errno == ENOTDIR ? ENOTDIR : errno, "cannot open the directory", relative);
    return fd;
}

UniqueFd open_regular_beneath(int dir, std::string_view relative) {
    // O_NONBLOCK: opening a pipe must not wait for a writer; O_NOCTTY: a terminal must not become ours.
    UniqueFd fd(openat2_fd(dir, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) fail(errno, "cannot open", relative);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail(errno, "cannot examine", relative);
    // Opening a directory or a pipe for reading succeeds, so the type has to be checked on the
    // descriptor.
    if (!S_ISREG(info.st_mode)) fail(not_regular_error(info), "not a regular file:", relative);
    return fd;
}

std::optional<std::string> read_regular(int dir, std::string_view relative, std::size_t max_bytes) {
    UniqueFd fd(openat2_fd(dir, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing parent directory gives ENOENT too and so also counts as "no such file".
        if (errno == ENOENT) return std::nullopt;
        fail(errno, "cannot open", relative);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail(errno, "cannot examine", relative);
    if (!S_ISREG(info.st_mode)) fail(not_regular_error(info), "not a regular file:", relative);
    // Refuses a file already known to be too large before the buffer is allocated.
    if (static_cast<std::size_t>(info.st_size) > max_bytes) fail(EFBIG, "too large:", relative);
    // The file may grow while it is read: the bound holds for what is read, not for what fstat said.
    std::string content;
    // The extra byte tells a full file from an oversized one. With a bound of 10, a file of 10
    // bytes fills 10 and then reads end of file, while one that has grown to 12 fills 11 and is
    // refused.
    content.resize(max_bytes + 1);
    std::size_t filled = 0;
    while (filled < content.size()) {
        ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno, "cannot read", relative);
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > max_bytes) fail(EFBIG, "too large:", relative);
    content.resize(filled);
    return content;
}

void replace_file(int dir, std::string_view name, std::string_view content, mode_t mode) {
    if (!is_one_component(name)) fail(EINVAL, "not a file name:", name);
    std::string temporary;
    UniqueFd fd;
    // O_EXCL makes sure the file is newly created and not one planted under that name. Only a name
    // already taken is worth another try with a new suffix; other errors end the attempt at once.
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS && fd.get() < 0; ++attempt) {
        temporary = temporary_name(name);
        fd = UniqueFd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.get() < 0 && errno != EEXIST) fail(errno, "cannot create a file beside", name);
    }
    if (fd.get() < 0) fail(EEXIST, "cannot create a file beside", name);
    // Removes the temporary file on every exception from here to the rename. It refers to
    // `temporary`, which must therefore be declared before it.
    struct Remove {
        int dir;
        const std::string& name;
        bool armed = true;
        ~Remove() {
            if (armed) ::unlinkat(dir, name.c_str(), 0);
        }
    } remove{dir, temporary};
    const std::string cannot_write = "cannot write " + std::string(name);
    write_all(fd.get(), content, cannot_write);
    // The mode given to openat is reduced by the umask: 0664 under umask 022 creates 0644. Setting
    // it again gives exactly the mode asked for, before the file appears under its final name.
    if (::fchmod(fd.get(), mode) != 0) fail(errno, "cannot set the mode of", name);
    close_or_throw(fd, cannot_write);
    const std::string target(name);
    struct stat existing {};
    // renameat would replace an empty directory; a directory where the file belongs is an error.
    if (::fstatat(dir, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(existing.st_mode))
        fail(EISDIR, "a directory stands at", name);
    // Both names are relative to the same descriptor, so the rename stays in one directory, and
    // readers see either the old content or the complete new one.
    if (::renameat(dir, temporary.c_str(), dir, target.c_str()) != 0) fail(errno, "cannot replace", name);
    remove.armed = false;
}

UniqueFd make_directories_beneath(int dir, std::string_view relative, mode_t mode) {
    // Works on a duplicate, so the caller's descriptor stays open and its own. An empty `relative`
    // returns this duplicate.
    UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) fail(errno, "cannot open the directory for", relative);
    std::string_view rest = relative;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // Empty parts are skipped: "a//b/" creates a and then b, and a leading slash does not lead
        // to the root.
        if (part.empty()) continue;
        if (!is_one_component(part)) fail(EINVAL, "not a directory name:", relative);
        const std::string component(part);
        // An existing name is accepted here whatever it is; the open that follows fails if it is a
        // link or not a directory.
        if (::mkdirat(current.get(), component.c_str(), mode) != 0 && errno != EEXIST)
            fail(errno, "cannot create", relative);
        current = open_directory_beneath(current.get(), component);
    }
    return current;
}

}  // namespace platform::safe_file
