// The identifier generator and the file-name helpers.
#include "engine/Utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <unordered_set>
#include <vector>

using namespace Oblinor;

TEST(Utilities, UuidHasVersion4FormAndVaries) {
    // The third group starts with the version digit 4. The fourth starts with 8, 9, a or b, the
    // four hex digits whose top two bits are 10.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = generate_uuid_v4();
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Utilities, ManyUuidsAreDistinct) {
    // 300000 identifiers from 122 random bits never repeat in practice; from a
    // 32-bit seed about ten would (a repeat is expected after ~77000).
    constexpr int kCount = 300000;
    std::unordered_set<std::string> seen;
    seen.reserve(kCount);
    // A set ignores a value it already holds, so each repeated identifier leaves the final size
    // one short.
    for (int i = 0; i < kCount; ++i) seen.insert(generate_uuid_v4());
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
}

TEST(Utilities, UuidTakesAllButTheSixFixedBitsFromTheRandomSource) {
    struct {
        unsigned char fill;      // every byte the source gives (0 = counting 0, 1, 2, ...)
        bool counting;
        const char* expected;
    } cases[] = {
        {0x00, false, "00000000-0000-4000-8000-000000000000"},
        {0xff, false, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
        {0x00, true, "00010203-0405-4607-8809-0a0b0c0d0e0f"},
        {0xa5, false, "a5a5a5a5-a5a5-45a5-a5a5-a5a5a5a5a5a5"},
    };
    for (const auto& c : cases) {
        std::size_t requested = 0;
        // The counting source starts again at 0 on every call, so its expected text also needs all
        // 16 bytes to be asked for in one call. In that row byte 6 turns from 06 into 46 and byte
        // 8 from 08 into 88; with a5, byte 8 already begins with the bits 10 and stays as it is.
        const std::string uuid = uuid_v4_from_source([&](unsigned char* out, std::size_t size) {
            requested += size;
            for (std::size_t i = 0; i < size; ++i)
                out[i] = c.counting ? static_cast<unsigned char>(i) : c.fill;
        });
        // The cast prints the fill as a number; an unsigned char would be streamed as a character.
        EXPECT_EQ(uuid, c.expected) << "fill=" << int(c.fill) << " counting=" << c.counting;
        EXPECT_EQ(requested, 16u);
    }
}

TEST(Utilities, EveryFreeUuidBitTakesBothValues) {
    // The 122 bits outside the version and variant vary from one uuid to the next.
    std::vector<int> ones(128, 0);
    constexpr int kCount = 2000;
    for (int n = 0; n < kCount; ++n) {
        std::string hex = generate_uuid_v4();
        // Without the hyphens, hex digit d holds bits 4d to 4d + 3, highest bit first.
        hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
        ASSERT_EQ(hex.size(), 32u);
        for (int digit = 0; digit < 32; ++digit) {
            const int value = std::stoi(hex.substr(static_cast<std::size_t>(digit), 1), nullptr, 16);
            // The mask runs 8, 4, 2, 1. The version digit, number 12 with the value 4, therefore
            // adds only to ones[49].
            for (int bit = 0; bit < 4; ++bit)
                if (value & (8 >> bit)) ++ones[static_cast<std::size_t>(digit * 4 + bit)];
        }
    }
    for (int bit = 0; bit < 128; ++bit) {
        // Digit 12 covers bits 48 to 51, the version, and digit 16 starts at bit 64, where the two
        // variant bits lie.
        const bool fixed = (bit >= 48 && bit < 52) || bit == 64 || bit == 65;
        const int count = ones[static_cast<std::size_t>(bit)];
        if (!fixed) {
            // A fair random bit keeps one value through 2000 identifiers with a chance of about 2
            // to the power -1999, so these two checks do not fail by bad luck.
            EXPECT_GT(count, 0) << "bit " << bit;
            EXPECT_LT(count, kCount) << "bit " << bit;
        }
    }
    EXPECT_EQ(ones[48], 0);      // version 0100
    EXPECT_EQ(ones[49], kCount);
    EXPECT_EQ(ones[50], 0);
    EXPECT_EQ(ones[51], 0);
    EXPECT_EQ(ones[64], kCount);  // variant 10
    EXPECT_EQ(ones[65], 0);
}

TEST(Utilities, CombinePath) {
    // A separator is added only if the directory is not empty and does not already end in a slash
    // or backslash. A slash that begins the name is kept, which gives the double one in
    // "/tmp//a.txt".
    struct {
        const char* dir;
        const char* name;
        const char* expected;
    } cases[] = {
        {"", "a.txt", "a.txt"},
        {"/tmp", "a.txt", "/tmp/a.txt"},
        {"/tmp/", "a.txt", "/tmp/a.txt"},
        {"C:\\in\\", "a.txt", "C:\\in\\a.txt"},
        {"/tmp", "/a.txt", "/tmp//a.txt"},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(combine_path(c.dir, c.name), c.expected) << "dir=" << c.dir << " name=" << c.name;
}

TEST(Utilities, GetFilename) {
    // The name starts after the last separator of either kind, so a path ending in one gives an
    // empty name. ".." has no separator and comes back unchanged.
    struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"/a/b/report.pdf", "report.pdf"},
        {"C:\\a\\report.pdf", "report.pdf"},
        {"a\\b/c", "c"},
        {"a/b\\c", "c"},
        {"/a/b/", ""},
        {"..", ".."},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(get_filename(c.path), c.expected) << "path=" << c.path;
}

TEST(Utilities, ExtractBetweenQuotes) {
    // The result runs from the first quote to the next one, so the form-data row yields the field
    // name "file" and not the file name after it. Without a closing quote the result is empty.
    struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"attachment; filename=\"photo.jpg\"", "photo.jpg"},
        {"form-data; name=\"file\"; filename=\"x.bin\"", "file"},
        {"\"\"", ""},
        {"one \" only", ""},
        {"none", ""},
        {"\"a\"b\"c\"", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_between_quotes(c.text), c.expected) << "text=" << c.text;
}
