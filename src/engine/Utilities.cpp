#include "engine/Utilities.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace Oblinor {

namespace {

uint32_t readRandomSeed() {
    uint32_t seed = 0;
    if (std::FILE* device = std::fopen("/dev/urandom", "rbe")) {
        if (std::fread(&seed, sizeof seed, 1, device) != 1) seed = 0;
        std::fclose(device);
    }
    if (seed == 0) {
        // No random device (a sandbox without /dev): fall back to the
        // implementation's entropy source rather than a fixed seed.
        seed = std::random_device{}();
    }
    return seed;
}

}  // namespace

std::string generate_uuid_v4() {
    std::mt19937 generator(readRandomSeed());
    std::uniform_int_distribution<int> byteDistribution(0, 255);
    unsigned char bytes[16];
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(byteDistribution(generator));
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);

    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
        if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
    }
    return text;
}

std::string combine_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    const char last = dir.back();
    if (last == '/' || last == '\\') return dir + name;
    return dir + "/" + name;
}

std::string get_filename(const char* path) {
    if (path == nullptr) return std::string();
    const std::string text(path);
    const auto last = text.find_last_of("/\\");
    return last == std::string::npos ? text : text.substr(last + 1);
}

std::string extract_between_quotes(const std::string& text) {
    const auto first = text.find('"');
    if (first == std::string::npos) return std::string();
    const auto second = text.find('"', first + 1);
    if (second == std::string::npos) return std::string();
    return text.substr(first + 1, second - first - 1);
}

}  // namespace Oblinor
