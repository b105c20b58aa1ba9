/*
 * Makes UUID text from sixteen random bytes, and joins and splits paths and quoted text. The
 * random sources are tried in order, and each writes the buffer from its start, so what a failed
 * one left half filled does not matter.
 */
#include "engine/Utilities.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

namespace Oblinor {

namespace {

// Fills `out` from the kernel's random source; false when it is not there
// (an old kernel, a seccomp filter).
bool fillFromGetrandom(unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // The kernel may hand over fewer bytes than asked or be interrupted by a signal, so the
        // loop carries on from `done`.
        const ssize_t got = ::getrandom(out + done, size - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool fillFromDevice(unsigned char* out, std::size_t size) {
    std::FILE* device = std::fopen("/dev/urandom", "rbe");
    if (device == nullptr) return false;
    const bool complete = std::fread(out, 1, size, device) == size;
    std::fclose(device);
    return complete;
}

void fillFromSystem(unsigned char* out, std::size_t size) {
    if (fillFromGetrandom(out, size) || fillFromDevice(out, size)) return;
    // No kernel source and no /dev (a sandbox): the implementation's entropy
    // source, 32 bits per draw.
    std::random_device device;
    for (std::size_t i = 0; i < size; i += sizeof(uint32_t)) {
        const uint32_t value = device();
        // A draw is four bytes wide; the min keeps the last copy inside the buffer, so a size of 6
        // takes 4 bytes and then 2.
        std::memcpy(out + i, &value, std::min(sizeof value, size - i));
    }
}

}  // namespace

std::string uuid_v4_from_source(const RandomFill& fill) {
    unsigned char bytes[16];
    fill(bytes, sizeof bytes);
    // Byte 6 gets the version in its high half: 0xAB becomes 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // The top two bits become 10, so 0xFF turns into 0xBF.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);

    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
        // Gives groups of 8, 4, 4, 4 and 12 digits.
        if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
    }
    return text;
}

std::string generate_uuid_v4() { return uuid_v4_from_source(fillFromSystem); }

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
    // A trailing separator leaves an empty name: "logs/" gives "".
    return last == std::string::npos ? text : text.substr(last + 1);
}

std::string extract_between_quotes(const std::string& text) {
    const auto first = text.find('"');
    if (first == std::string::npos) return std::string();
    const auto second = text.find('"', first + 1);
    if (second == std::string::npos) return std::string();
    // For key="abc" the quotes are at 4 and 8, so three characters from 5 are returned.
    return text.substr(first + 1, second - first - 1);
}

}  // namespace Oblinor
