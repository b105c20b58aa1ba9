// The whole content of a file, and reproducible bytes to fill one with.
#pragma once

#include <cstddef>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace testsupport {

// Empty when the file cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// `size` pseudo-random bytes, the same for the same seed.
inline std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

}  // namespace testsupport
