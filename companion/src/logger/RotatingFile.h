// A log file that appends lines and rotates by size: name, name.1, name.2, ...
// Not thread-safe; the logger serialises calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Quarnel {

class RotatingFile {
public:
    RotatingFile() = default;
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;
    ~RotatingFile();

    // Opens directory/name for appending, creating the directory when missing.
    // maxBytes <= 0 turns rotation off; maxFiles counts the current file too.
    bool open(const std::string& directory, const std::string& name, int64_t maxBytes, int maxFiles);
    void write(const std::string& line);  // line without its line break
    void close();
    bool isOpen() const { return file != nullptr; }
    const std::string& path() const { return filePath; }

private:
    void rotate();

    std::FILE* file = nullptr;
    std::string filePath;
    int64_t maxBytes = 0;
    int maxFiles = 1;
    int64_t size = 0;
};

}  // namespace Quarnel
