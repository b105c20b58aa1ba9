#include "control/FileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

std::FILE* openReceivedFile(const std::string& path, bool exclusive) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : 0),
                          0666);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) ::close(fd);
    return file;
}

bool isRegularFile(std::FILE* file) {
    struct stat info;
    return ::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode);
}

bool readFilePiece(const std::string& path, uint64_t offset, char* buffer, std::size_t& size) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) return false;
    bool ok = false;
    if (::fseeko(file, 0, SEEK_END) == 0) {
        const off_t length = ::ftello(file);
        if (length >= 0 && offset < static_cast<uint64_t>(length)) {
            const std::size_t wanted =
                static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(length) - offset, kFilePieceSize));
            if (::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0) {
                size = std::fread(buffer, 1, wanted, file);
                ok = size > 0;
            }
        }
    }
    std::fclose(file);
    return ok;
}

}  // namespace Oblinor
