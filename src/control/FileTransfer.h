// Pieces of the file transfer that both ends share: the piece size, the
// Content-Disposition header and the rule that turns a received name into a
// plain file name, the temporary file that a received body is written to,
// and the served file that a download reads from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Oblinor {

// The block in which both ends read and write a transferred file, and the
// piece a served file is sent in: large enough that a transfer costs few
// system calls, small enough to hold one per transfer.
inline constexpr std::size_t kFilePieceSize = 256 * 1024;

// "attachment; filename=" and the last path component of `localPath` in double quotes.
std::string contentDispositionFor(const std::string& localPath);

// The name under which a received file is stored: the text between the first
// two double quotes of `contentDisposition`, cut to its last path component;
// "file" when that is empty, "." or "..". The result never names a directory
// other than the one it is combined with.
std::string receivedFileName(const std::string& contentDisposition);

// True when `file` is open on a regular file (not a directory, FIFO or device).
bool isRegularFile(std::FILE* file);

// A body being received, stored under a name of its own in the directory it
// is meant for (".oblinor-<uuid>.part", created exclusively, never through a
// symbolic link), so that transfers into one directory never share a file.
// It takes its final name with moveTo; on every other way out it is removed.
// Used by one thread.
class PartFile {
public:
    explicit PartFile(const std::string& directory);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    bool isOpen() const { return file != nullptr; }
    const std::string& path() const { return partPath; }
    // False when the write failed (the file stays open; close reports it too).
    bool write(const char* data, std::size_t size);
    // Flushes and closes; false when a write or the close failed.
    bool close();
    // Closes if needed and moves the file to `path`, replacing a file (or
    // link) of that name. False when the move failed: the file stays
    // temporary and is removed.
    bool moveTo(const std::string& path);

private:
    std::string partPath;
    std::FILE* file = nullptr;
    std::vector<char> buffer;
    bool created = false;
    bool failed = false;
    bool moved = false;
};

// A file served to a peer, read through the one descriptor opened when the
// answer began: a file renamed or linked in its place meanwhile never mixes
// into the answer. Thread-safe (positioned reads).
class ServedFile {
public:
    // Null unless `path` names a regular file that can be opened for reading.
    static std::shared_ptr<const ServedFile> open(const std::string& path);
    ~ServedFile();
    ServedFile(const ServedFile&) = delete;
    ServedFile& operator=(const ServedFile&) = delete;

    uint64_t length() const { return size; }
    // Reads the piece that starts at `offset` (at most kFilePieceSize bytes)
    // into `buffer`. False when `offset` is not below the length or the file
    // no longer holds the piece (it was cut short meanwhile).
    bool readPiece(uint64_t offset, char* buffer, std::size_t& pieceSize) const;

private:
    ServedFile(int fd, uint64_t size) : fd(fd), size(size) {}
    const int fd;
    const uint64_t size;
};

}  // namespace Oblinor
