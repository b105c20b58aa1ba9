/*
 * Appends log lines to one file and counts its bytes in memory, so that the limit is checked
 * before each line without asking the file system. When several files are kept, rotation shifts
 * the numbered ones up and starts a new current file. A null handle means closed, and lines are
 * then dropped.
 */
#include "logger/RotatingFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace Quarnel {

RotatingFile::~RotatingFile() { close(); }

bool RotatingFile::open(const std::string& directory, const std::string& name, int64_t maxBytesLimit,
                        int maxFileCount) {
    close();
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    std::filesystem::path path = std::filesystem::path(directory) / name;
    filePath = path.string();
    maxBytes = maxBytesLimit;
    maxFiles = maxFileCount < 1 ? 1 : maxFileCount;
    file = std::fopen(filePath.c_str(), "ae");
    if (file == nullptr) {
        std::fprintf(stderr, "Quarnel logger: cannot open log file %s: %s\n", filePath.c_str(),
                     std::strerror(errno));
        return false;
    }
    auto existing = std::filesystem::file_size(path, error);
    // Bytes left from an earlier run count toward the limit.
    size = error ? 0 : static_cast<int64_t>(existing);
    return true;
}

void RotatingFile::write(const std::string& line) {
    if (file == nullptr) return;
    const int64_t needed = static_cast<int64_t>(line.size()) + 1;
    // An empty file takes a line of any length. With limit 100 and size 90, a 9-byte line fits; 10
    // bytes rotate.
    if (maxBytes > 0 && size > 0 && size + needed > maxBytes) rotate();
    // Null here when rotate() could not reopen the file.
    if (file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    // Flush per line: a crash must not swallow the lines that explain it.
    std::fflush(file);
    size += needed;
}

void RotatingFile::rotate() {
    std::fclose(file);
    file = nullptr;
    std::error_code error;
    if (maxFiles <= 1) {
        std::filesystem::remove(filePath, error);
    } else {
        std::filesystem::remove(filePath + "." + std::to_string(maxFiles - 1), error);
        // Highest number first, so no rename overwrites an unmoved file: with maxFiles 4, .2
        // becomes .3, then .1 becomes .2.
        for (int i = maxFiles - 2; i >= 1; --i) {
            std::filesystem::rename(filePath + "." + std::to_string(i), filePath + "." + std::to_string(i + 1),
                                    error);
        }
        std::filesystem::rename(filePath, filePath + ".1", error);
    }
    file = std::fopen(filePath.c_str(), "ae");
    size = 0;
}

void RotatingFile::close() {
    if (file != nullptr) {
        std::fflush(file);
        std::fclose(file);
        file = nullptr;
    }
}

}  // namespace Quarnel
