#include "platform/files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../support/temp_folder.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace fs = std::filesystem;
using namespace kavlion::platform;

namespace {

class Files : public ::testing::Test {
  protected:
    static std::string content(const fs::path& path) { return kavlion::test::read_file(path); }
    static void put(const fs::path& path, std::string_view bytes) {
        kavlion::test::write_file(path, bytes);
    }
    static void write_whole(const fs::path& path, std::string_view bytes) {
        auto file = OutputFile::create(path);
        ASSERT_TRUE(file) << file.error();
        while (!bytes.empty()) {
            auto n = file->write(bytes);
            ASSERT_TRUE(n && *n > 0);
            bytes.remove_prefix(*n);
        }
        ASSERT_TRUE(file->flush());
    }

    kavlion::test::TempFolder folder_{"files"};
    const fs::path dir_ = folder_.path();
};

}  // namespace

TEST_F(Files, MissingFileOrFolderReadsAsNotFound) {
    for (const fs::path& path : {dir_ / "absent.json", dir_ / "no-folder" / "absent.json"}) {
        auto read = read_file(path);
        ASSERT_FALSE(read) << path;
        EXPECT_TRUE(is_not_found(read.error())) << path << " " << read.error();
        EXPECT_FALSE(file_exists(path));
    }
    // A folder in the file's place exists, and failing to read it is not "not found".
    fs::create_directory(dir_ / "folder");
    auto read = read_file(dir_ / "folder");
    ASSERT_FALSE(read);
    EXPECT_FALSE(is_not_found(read.error())) << read.error();
    EXPECT_TRUE(file_exists(dir_ / "folder"));
}

TEST_F(Files, WritesExactBytesAndTruncates) {
    const std::string bytes =
        std::string("line\r\nnext\n\0\xff\xfe end", 19) + std::string(20000, 'x');
    const fs::path path = dir_ / "data.bin";
    write_whole(path, bytes);
    auto read = read_file(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, bytes);

    write_whole(path, "short");
    EXPECT_EQ(read_file(path).value_or("<failed>"), "short");

    write_whole(path, "");
    EXPECT_EQ(read_file(path).value_or("<failed>"), "");
}

TEST_F(Files, CreateFailsWhereAFolderStands) {
    fs::create_directory(dir_ / "taken");
    auto file = OutputFile::create(dir_ / "taken");
    ASSERT_FALSE(file);
    EXPECT_FALSE(is_not_found(file.error()));
}

TEST_F(Files, ReplaceMoveAndDelete) {
    put(dir_ / "old", "old");
    put(dir_ / "new", "new");
    ASSERT_TRUE(replace_file(dir_ / "old", dir_ / "new"));
    EXPECT_EQ(content(dir_ / "old"), "new");
    EXPECT_FALSE(file_exists(dir_ / "new"));

    put(dir_ / "a", "a");
    ASSERT_TRUE(move_file_replace(dir_ / "a", dir_ / "b"));  // onto a new name
    EXPECT_EQ(content(dir_ / "b"), "a");
    put(dir_ / "c", "c");
    ASSERT_TRUE(move_file_replace(dir_ / "c", dir_ / "b"));  // over an existing file
    EXPECT_EQ(content(dir_ / "b"), "c");
    EXPECT_FALSE(file_exists(dir_ / "a"));
    EXPECT_FALSE(file_exists(dir_ / "c"));

    ASSERT_TRUE(delete_file(dir_ / "b"));
    EXPECT_FALSE(file_exists(dir_ / "b"));
    auto again = delete_file(dir_ / "b");
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_not_found(again.error()));
}

TEST_F(Files, CreatesEveryMissingFolder) {
    const fs::path nested = dir_ / "a" / "b" / "c";
    ASSERT_TRUE(create_directory_all(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_TRUE(create_directory_all(nested));  // exists already
    EXPECT_TRUE(create_directory_all(fs::path()));

    put(dir_ / "file", "x");
    EXPECT_FALSE(create_directory_all(dir_ / "file"));
    EXPECT_FALSE(create_directory_all(dir_ / "file" / "sub"));
}

#ifndef _WIN32
// A replaced file keeps its permissions, not the replacement's.
TEST_F(Files, ReplacedFileKeepsItsMode) {
    put(dir_ / "old", "old");
    put(dir_ / "new", "new");
    ASSERT_EQ(::chmod((dir_ / "old").c_str(), 0640), 0);
    ASSERT_EQ(::chmod((dir_ / "new").c_str(), 0666), 0);
    ASSERT_TRUE(replace_file(dir_ / "old", dir_ / "new"));
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "old").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(content(dir_ / "old"), "new");
}

// The error of the folder's own creation is reported, once its parent was made:
// a parent made read-only (by the mask) refuses the folder with EACCES, while the
// look at the missing folder afterwards would say ENOENT.
TEST_F(Files, FolderCreationReportsItsOwnError) {
    // Root passes every permission check; as nobody it does not.
    const bool root = ::geteuid() == 0;
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    const mode_t former_mask = ::umask(0222);
    const bool as_nobody = root && ::seteuid(65534) == 0;
    const auto made = create_directory_all(dir_ / "parent" / "child");
    const bool restored = !as_nobody || ::seteuid(0) == 0;
    ::umask(former_mask);
    ::chmod((dir_ / "parent").c_str(), 0777);  // so that the fixture can remove it
    ASSERT_EQ(as_nobody, root);
    ASSERT_TRUE(restored);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), EACCES);
}
#endif

#ifndef _WIN32
// Under Wine a linked file shows as a plain one, so this holds on Linux alone.
TEST_F(Files, ALinkInTheFilesPlaceIsNeitherReadNorWrittenThroughWhereLinksAreRefused) {
    put(dir_ / "target", "theirs");
    fs::create_symlink(dir_ / "target", dir_ / "link");
    EXPECT_EQ(read_file(dir_ / "link").value_or("<failed>"), "theirs");
    const auto read = read_file(dir_ / "link", Links::Refuse);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ELOOP);
    const auto written = OutputFile::create(dir_ / "link", Links::Refuse);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ELOOP);
    EXPECT_EQ(content(dir_ / "target"), "theirs");

    EXPECT_TRUE(is_link(dir_ / "link"));
    EXPECT_FALSE(is_link(dir_ / "target"));
    EXPECT_FALSE(is_link(dir_ / "missing"));
}
#endif
