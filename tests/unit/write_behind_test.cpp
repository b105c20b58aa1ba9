// Files written on a thread of their own: every byte in its place, and a
// failed write reported, never taken for success.
#include "control/WriteBehind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ScratchDirectory.h"

using namespace Oblinor;

namespace {

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 2654435761u) >> 13);
    return text;
}

std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(WriteBehind, WritesEveryByteInOrder) {
    testsupport::ScratchDirectory scratch{"write-behind"};
    const struct {
        std::size_t total;
        std::size_t piece;
    } cases[] = {
        {0, 1},
        {1, 1},
        {100000, 1},                                           // many tiny adds
        {3 * WriteBehind::kBlockBytes + 1, 4096},              // the library's piece size, a block and a byte over
        {9 * 1024 * 1024 + 3, WriteBehind::kBlockBytes * 3 + 5},  // adds larger than every block in flight
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + " in pieces of " + std::to_string(c.piece));
        const std::string path = scratch.path + "/out";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string data = pattern(c.total);
        {
            WriteBehind behind(fd);
            for (std::size_t at = 0; at < data.size(); at += c.piece)
                ASSERT_TRUE(behind.add(data.data() + at, std::min(c.piece, data.size() - at)));
            EXPECT_TRUE(behind.finish());
            EXPECT_FALSE(behind.add("x", 1));  // finished: nothing more goes in
        }
        ::close(fd);
        EXPECT_TRUE(contentsOf(path) == data);
    }
}

TEST(WriteBehind, AFailedWriteFailsTheAddsAfterItAndTheFinish) {
    // Every write to /dev/full fails with ENOSPC, as on a full disk.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    WriteBehind behind(fd);
    const std::string block = pattern(WriteBehind::kBlockBytes);
    bool refused = false;
    // The writer is behind by at most kBlocksInFlight blocks: the failure shows within that many more.
    for (std::size_t i = 0; i < 2 * WriteBehind::kBlocksInFlight + 2 && !refused; ++i)
        refused = !behind.add(block.data(), block.size());
    EXPECT_TRUE(refused);
    EXPECT_FALSE(behind.finish());
    ::close(fd);
}

}  // namespace
