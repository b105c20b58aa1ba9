// Reads a fuzz input as a sequence of small decisions and texts. Every read
// succeeds: past the end it yields zeros and empty texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzzing {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, std::size_t size) : data(data), size(size) {}

    uint8_t byte() { return offset < size ? data[offset++] : 0; }
    uint32_t u32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
        return value;
    }
    bool flag() { return (byte() & 1) != 0; }
    // A text of up to `maxLength` bytes, its length taken from the input.
    std::string text(std::size_t maxLength) {
        std::size_t length = byte();
        if (maxLength > 255) length = (length << 8 | byte());
        if (length > maxLength) length %= (maxLength + 1);
        return take(length);
    }
    std::string rest() { return take(size - offset); }
    bool done() const { return offset >= size; }

private:
    std::string take(std::size_t length) {
        if (offset >= size) return std::string();
        if (length > size - offset) length = size - offset;
        std::string out(reinterpret_cast<const char*>(data + offset), length);
        offset += length;
        return out;
    }

    const uint8_t* data;
    std::size_t size;
    std::size_t offset = 0;
};

// A violated invariant: stop here so that the fuzzer keeps the input.
inline void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace fuzzing
