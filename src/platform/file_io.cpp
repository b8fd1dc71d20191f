/*
 * Wraps the POSIX file calls so that interrupted reads and writes are retried and other failures
 * are thrown with their errno.
 */
#include "platform/file_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::string read_whole_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno(errno, "cannot open " + path);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw_errno(errno, "cannot read " + path);
    if (S_ISDIR(info.st_mode)) throw_errno(EISDIR, "cannot read " + path);
    std::string content;
    // The size only saves reallocations; the loop reads until end of file, so a file that grows
    // meanwhile is not cut at this size.
    if (S_ISREG(info.st_mode)) content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno(errno, "cannot read " + path);
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

void write_all(int fd, std::string_view data, const std::string& what) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno(errno, what);
        // If 4 of 10 bytes were taken, the next call starts at byte 4 with 6 left.
        written += static_cast<std::size_t>(n);
    }
}

void close_or_throw(UniqueFd& fd, const std::string& what) {
    // Released before the result is known, so a failed close is not repeated on a number the
    // system may have handed out again.
    if (::close(fd.release()) != 0) throw_errno(errno, what);
}

}  // namespace platform
