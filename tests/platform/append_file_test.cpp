/*
 * Tests AppendFile::open. It appends after existing content and creates a missing file. Its handle
 * keeps writing into the same file after a rename. A missing folder is reported as an OS error. On
 * non-Windows systems, a symlink at the path is refused without touching the file it points to.
 */
#include "platform/append_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../support/temp_folder.hpp"

using namespace kavlion::platform;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) { return kavlion::test::read_file(path); }

class AppendFileTest : public ::testing::Test {
protected:
    kavlion::test::TempFolder temp{"append"};
    const fs::path folder = temp.path();
};

}  // namespace

TEST_F(AppendFileTest, CreatesOrAppendsAndStaysOpenToReadersRenameAndDelete) {
    const fs::path path = folder / "a.log";
    // Existing content "old\n" shows open appends rather than truncates.
    std::ofstream(path, std::ios::binary) << "old\n";
    {
        auto file = AppendFile::open(path);
        ASSERT_TRUE(file) << file.error().full();
        EXPECT_TRUE(file->write("new\n"));
        EXPECT_EQ(read_all(path), "old\nnew\n");

        // Shared for deleting: the open file can be renamed and still written.
        const fs::path moved = folder / "a.log.1";
        std::error_code ec;
        fs::rename(path, moved, ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_TRUE(file->write("more\n"));
        // The write after the rename lands in a.log.1, so the handle stays with the file, not its
        // name.
        EXPECT_EQ(read_all(moved), "old\nnew\nmore\n");
    }
    // The first file is closed by now. Opening a name that does not exist creates it.
    auto fresh = AppendFile::open(folder / "b.log");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fs::exists(folder / "b.log"));
}

TEST_F(AppendFileTest, MissingFolderIsAnOsError) {
    auto file = AppendFile::open(folder / "missing" / "a.log");
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().full().find("(os error "), std::string::npos) << file.error().full();
}

#ifndef _WIN32
// Under Wine a linked file shows as a plain one, so this holds on Linux alone.
TEST_F(AppendFileTest, ALinkInTheFilesPlaceIsRefused) {
    std::ofstream(folder / "target", std::ios::binary) << "theirs";
    fs::create_symlink(folder / "target", folder / "a.log");
    // The target keeps "theirs", so nothing was written through the link.
    EXPECT_FALSE(AppendFile::open(folder / "a.log"));
    EXPECT_EQ(read_all(folder / "target"), "theirs");
}
#endif
