// Files the agent reads or writes in places that a sandboxed command can write too (the Workspace root, a
// clone, a directory bound writable into a sandbox). Whatever lies there may be a link to one of the
// agent's own files, a pipe that would block the one event-loop thread, a device without end, or a
// directory where a file belongs: nothing here follows, waits on or reads past a bound of any of those.
//
// Every path is resolved below a directory descriptor that the caller opened itself, with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS): no link on the way, no ".." out,
// no absolute path. Files are opened with O_NOFOLLOW | O_NONBLOCK and must be regular files; a write
// replaces its file atomically (a new file of the agent's in the same directory, then renameat), so a
// link or a pipe planted at the name is replaced, never written through.
//
// All functions are synchronous: they touch only regular files and directories, bounded in size, so they
// cost the loop what a small file read costs. Failures throw std::system_error naming the path; a name
// that is not a regular file is ELOOP (a link), EISDIR (a directory) or EINVAL (anything else).
#pragma once

#include "platform/unique_fd.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace platform::safe_file {

// Opens an absolute directory path that belongs to the caller (its own state, the Workspace root itself).
// The last component must not be a link.
UniqueFd open_directory(const std::string& path);

// Opens `relative` (one or more components, no link among them) below `dir` as a directory.
UniqueFd open_directory_beneath(int dir, std::string_view relative);

// Opens `relative` below `dir` for reading: only a regular file is returned; a link, a pipe, a device or
// a directory fails as said above.
UniqueFd open_regular_beneath(int dir, std::string_view relative);

// The whole content of a regular file below `dir`, or nullopt when there is no such name. Throws when
// the name is something else than a regular file or holds more than `max_bytes`.
std::optional<std::string> read_regular(int dir, std::string_view relative, std::size_t max_bytes);

// Replaces `name` (one component) in `dir` with a regular file holding `content` and the mode `mode`:
// written to a fresh temporary name in the same directory, flushed, then renamed over `name`. Whatever
// was at `name` (a link, a pipe, a file) is replaced, not followed; a directory at `name` fails (EISDIR).
void replace_file(int dir, std::string_view name, std::string_view content, mode_t mode = 0644);

// Creates the directory `relative` below `dir` with its missing parents; no link on the way.
UniqueFd make_directories_beneath(int dir, std::string_view relative, mode_t mode = 0755);

}  // namespace platform::safe_file
