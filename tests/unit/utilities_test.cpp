// The identifier generator and the file-name helpers.
#include "engine/Utilities.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace Oblinor;

TEST(Utilities, UuidHasVersion4FormAndVaries) {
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

TEST(Utilities, CombinePath) {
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
