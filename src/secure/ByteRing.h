// A fixed-size ring of bytes for one producer and one consumer. It keeps
// only the positions: whoever shares it guards them with a lock, and copies
// into the spans it hands out outside that lock (the producer writes only
// free space, the consumer reads only queued bytes).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace Oblinor {

class ByteRing {
public:
    struct Span {
        char* data;
        std::size_t size;
    };

    // Gives the ring `bytes` of room (0: none); what it held is dropped.
    void reset(std::size_t bytes) {
        std::vector<char>(bytes).swap(store);
        head = used = 0;
    }

    std::size_t capacity() const { return store.size(); }
    std::size_t size() const { return used; }
    std::size_t room() const { return store.size() - used; }
    bool empty() const { return used == 0; }

    // The queued bytes that lie in one piece from the oldest on.
    Span queued() { return {store.data() + head, std::min(used, store.size() - head)}; }
    // The free space that lies in one piece after the newest byte.
    Span free() {
        if (store.empty()) return {store.data(), 0};
        const std::size_t tail = (head + used) % store.size();
        return {store.data() + tail, std::min(room(), store.size() - tail)};
    }
    // The producer wrote `n` bytes into free().
    void commit(std::size_t n) { used += n; }
    // The consumer took the `n` oldest bytes.
    void consume(std::size_t n) {
        // The head only moves on, so that the producer's free() stays valid while it fills it.
        used -= n;
        head = store.empty() ? 0 : (head + n) % store.size();
    }

    // Copies up to `size` queued bytes out, oldest first; how many.
    std::size_t take(char* into, std::size_t size) {
        std::size_t done = 0;
        while (done < size && !empty()) {
            const Span span = queued();
            const std::size_t n = std::min(span.size, size - done);
            std::memcpy(into + done, span.data, n);
            consume(n);
            done += n;
        }
        return done;
    }
    // Copies up to `size` bytes in, as room allows; how many.
    std::size_t put(const char* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size && room() > 0) {
            const Span span = free();
            const std::size_t n = std::min(span.size, size - done);
            std::memcpy(span.data, data + done, n);
            commit(n);
            done += n;
        }
        return done;
    }

private:
    std::vector<char> store;
    std::size_t head = 0;  // the oldest queued byte
    std::size_t used = 0;
};

}  // namespace Oblinor
