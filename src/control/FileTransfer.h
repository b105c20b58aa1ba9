// Pieces of the file transfer that both ends share: the piece size, the
// Content-Disposition header and the rule that turns a received name into a
// plain file name, and reading one piece of a served file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace Oblinor {

inline constexpr std::size_t kFilePieceSize = 32768;

// "attachment; filename=" and the last path component of `localPath` in double quotes.
std::string contentDispositionFor(const std::string& localPath);

// The name under which a received file is stored: the text between the first
// two double quotes of `contentDisposition`, cut to its last path component;
// "file" when that is empty, "." or "..". The result never names a directory
// other than the one it is combined with.
std::string receivedFileName(const std::string& contentDisposition);

// Opens `path` for writing (binary, truncated, created with the umask's
// permissions) without following a symbolic link in its last component, so
// that a received file lands in the directory it was meant for. With
// `exclusive` the file must not exist yet. Null on failure.
std::FILE* openReceivedFile(const std::string& path, bool exclusive = false);

// True when `file` is open on a regular file (not a directory, FIFO or device).
bool isRegularFile(std::FILE* file);

// Reads the piece of the file at `path` that starts at `offset` (at most
// kFilePieceSize bytes) into `buffer`. The file is opened, measured and closed
// again for every piece. False when it cannot be opened or `offset` is not
// below its length.
bool readFilePiece(const std::string& path, uint64_t offset, char* buffer, std::size_t& size);

}  // namespace Oblinor
