// Whole-file reads and writes of the agent's own files: its settings, its prompt library, its version
// files, what it downloaded, and files it has just created itself. A path is followed as the system
// resolves it, so nothing here is for a place that a sandboxed command can write (the Workspace root, a
// clone, a directory bound writable into a sandbox): those go through platform/safe_file.
//
// All functions are synchronous and meant for small files. Failures throw std::system_error with the errno
// and a text naming what failed.
#pragma once

#include "platform/unique_fd.hpp"

#include <string>
#include <string_view>

namespace platform {

// The whole content of the file at `path`. Throws std::system_error: "cannot open <path>", "cannot read
// <path>" (a directory is EISDIR).
std::string read_whole_file(const std::string& path);

// Writes all of `data` to `fd`, going on after interrupted and partial writes. Throws std::system_error
// with `what` when a write fails.
void write_all(int fd, std::string_view data, const std::string& what);

// Closes `fd` and reports a failed close (a full disk may show only there) as std::system_error with
// `what`. `fd` is empty afterwards in either case.
void close_or_throw(UniqueFd& fd, const std::string& what);

}  // namespace platform
