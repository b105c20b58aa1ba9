/*
 * Creates a directory with mode 0700, and writes and reads whole files, creating them with mode
 * 0600. A write goes to a temporary file beside the target and is then renamed over it, so a
 * reader finds the old content or the new, not a mixture. Failures come back as false or no value
 * with a message in `error`; a file that does not exist gives no value and leaves `error`
 * untouched.
 */
#include "secure/StateFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

namespace Oblinor {

namespace {

std::string describeErrno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Closes the descriptor when the scope ends.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool writeAll(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A write may take only part of the data; the loop goes on from there.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool ensurePrivateDirectory(const std::string& directory, std::string& error) {
    std::error_code code;
    if (std::filesystem::is_directory(directory, code)) return true;
    const std::filesystem::path path(directory);
    // A bare name such as "state" has no parent to create. Parents get default permissions; only
    // the last directory is made with 0700.
    if (path.has_parent_path() && !path.parent_path().empty()) {
        std::filesystem::create_directories(path.parent_path(), code);
    }
    // EEXIST is accepted because another process may create the directory after the check above.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        error = describeErrno("cannot create state directory", directory);
        return false;
    }
    return true;
}

bool writePrivateFile(const std::string& path, const std::string& content, std::string& error) {
    std::random_device random;
    const std::string temporary = path + ".tmp-" + std::to_string(random());
    bool written = false;
    {
        FileDescriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (file.fd < 0) {
            error = describeErrno("cannot create", temporary);
            return false;
        }
        // Synced before the rename, so that after a crash the final name does not refer to data
        // that never reached the disk.
        written = writeAll(file.fd, content) && ::fsync(file.fd) == 0;
        if (!written) error = describeErrno("cannot write", temporary);
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = describeErrno("cannot replace", path);
        written = false;
    }
    if (!written) ::unlink(temporary.c_str());
    return written;
}

std::optional<std::string> readPrivateFile(const std::string& path, std::string& error) {
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) {
        if (errno != ENOENT) error = describeErrno("cannot open", path);
        return std::nullopt;
    }
    struct stat status {};
    // Asks the open descriptor, not the path, so the file checked is the one read.
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "not a regular file: " + path;
        return std::nullopt;
    }
    // Mode 0644 has 044 left under the mask and is reduced to 0600.
    if ((status.st_mode & 077) != 0) ::fchmod(file.fd, 0600);
    std::string content;
    char block[4096];
    for (;;) {
        const ssize_t n = ::read(file.fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = describeErrno("cannot read", path);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(block, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace Oblinor
