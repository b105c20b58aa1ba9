/*
 * Moves file contents between disk and peer without exposing half-written files or mixing two
 * files in one answer. An upload is written to a temporary file, closed, then renamed onto its
 * target; unless that rename succeeds, destruction deletes it. A download keeps one descriptor and
 * the length measured at opening, and each piece is read against these.
 */
#include "control/FileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "engine/Utilities.h"

namespace Oblinor {

std::string contentDispositionFor(const std::string& localPath) {
    return "attachment; filename=\"" + get_filename(localPath.c_str()) + "\"";
}

std::string receivedFileName(const std::string& contentDisposition) {
    const std::string quoted = extract_between_quotes(contentDisposition);
    // Only the last component counts, so neither "../" nor an absolute path
    // can lead out of the target directory.
    const std::string name = get_filename(quoted.c_str());
    if (name.empty() || name == "." || name == "..") return "file";
    return name;
}

bool isRegularFile(std::FILE* file) {
    struct stat info;
    return ::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode);
}

PartFile::PartFile(const std::string& directory) {
    int fd = -1;
    // A name that is taken already (another transfer drew the same one) is drawn again.
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        partPath = combine_path(directory, ".oblinor-" + generate_uuid_v4() + ".part");
        fd = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Only a taken name is worth another draw; on other errors `file` stays null, which isOpen
        // reports.
        if (fd < 0 && errno != EEXIST) return;
    }
    if (fd < 0) return;
    file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(partPath.c_str());
        return;
    }
    // Set only now because the failure path above has already unlinked the file itself.
    created = true;
    buffer.resize(kFilePieceSize);
    // Must precede the first write. The stream uses `buffer` until fclose, so the destructor
    // closes before the members go.
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
}

PartFile::~PartFile() {
    close();
    if (created && !moved) ::unlink(partPath.c_str());
}

bool PartFile::write(const char* data, std::size_t size) {
    if (file == nullptr || std::fwrite(data, 1, size, file) != size) {
        failed = true;
        return false;
    }
    return true;
}

bool PartFile::close() {
    if (file != nullptr) {
        // fclose flushes what is still buffered, so a full disk may show only here. The stream is
        // gone even on failure, hence the null; a repeated close just returns the remembered
        // result.
        if (std::fclose(file) != 0) failed = true;
        file = nullptr;
    }
    return !failed;
}

bool PartFile::moveTo(const std::string& path) {
    if (!created || moved) return false;
    close();
    moved = ::rename(partPath.c_str(), path.c_str()) == 0;
    return moved;
}

std::shared_ptr<const ServedFile> ServedFile::open(const std::string& path) {
    if (path.empty()) return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<const ServedFile>(new ServedFile(fd, static_cast<uint64_t>(info.st_size)));
}

ServedFile::~ServedFile() { ::close(fd); }

bool ServedFile::readPiece(uint64_t offset, char* buffer, std::size_t& pieceSize) const {
    if (offset >= size) return false;
    // A 600000-byte file gives pieces of 262144, 262144 and 75712 bytes.
    const std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(size - offset, kFilePieceSize));
    std::size_t done = 0;
    while (done < wanted) {
        // pread leaves the descriptor's position alone, so concurrent readers don't disturb each
        // other; it may return less than asked, hence the loop.
        const ssize_t n = ::pread(fd, buffer + done, wanted - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // cut short since the answer began
        done += static_cast<std::size_t>(n);
    }
    pieceSize = done;
    return true;
}

}  // namespace Oblinor
