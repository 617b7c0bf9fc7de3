// SPDX-License-Identifier: MPL-2.0
// Files the user keeps are replaced atomically: a reader, a crash or a full disk sees either
// the old content or the new one, never a mix or an empty file.
//
// The new content goes to a temporary file in the target's folder (a unique name, created
// exclusively, so no other file is ever overwritten), which gets its permission bits before
// the first byte is written, is flushed to disk (fsync) and renamed over the target; then the
// folder is flushed so that the rename itself is durable. On any failure before the rename
// the temporary file is removed and the target is left as it was.
//
// A target that is a symbolic link is followed: the file it names is replaced and the link
// stays.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace varo {

// Replaces aFile with aBytes. aMode: the permission bits of the file (for example 0600),
// applied exactly whatever the umask; without it the replaced file keeps its bits and a new
// file gets 0666 less the umask. Raises EVaroError naming the file and the reason.
void WriteFileAtomically(const std::filesystem::path& aFile, std::string_view aBytes,
                         std::optional<unsigned> aMode = std::nullopt);

// Replaces aTo with a copy of aFrom, the same way (aFrom is read as it is now).
void CopyFileAtomically(const std::filesystem::path& aFrom, const std::filesystem::path& aTo,
                        std::optional<unsigned> aMode = std::nullopt);

}  // namespace varo
