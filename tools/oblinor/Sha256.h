// SHA-256 checksums of transferred files, shown by serve and ctl so that both
// ends of a transfer can be compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace oblinor {

class Sha256 {
public:
    Sha256();
    void update(const void* data, size_t size);
    std::string hex();  // finishes the digest

private:
    void block(const uint8_t* data);
    uint32_t state_[8];
    uint8_t buffer_[64];
    size_t buffered_ = 0;
    uint64_t length_ = 0;
};

// Lower-case hex digest of a file's contents, or empty when it cannot be read.
std::string sha256File(const std::string& path);

}  // namespace oblinor
