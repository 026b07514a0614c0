/*
 * Checks the embedded asset table. Each of the three ui files decompresses back to its source
 * bytes with its MIME type, and each is stored smaller than the source. Lookup finds only exact
 * keys. Damaged compressed data ends the process with the message "does not decompress" rather
 * than returning a partial page.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "context/app_context.hpp"
#include "sha256.hpp"

namespace kavlion::context {
namespace {

TEST(Assets, EachFileDecompressesToItsSource) {
    struct Case {
        std::string_view key, file, mime;
    };
    const Case cases[] = {
        {"/index.html", "ui/index.html", "text/html; charset=utf-8"},
        {"/app.js", "ui/app.js", "text/javascript; charset=utf-8"},
        {"/styles.css", "ui/styles.css", "text/css; charset=utf-8"},
    };
    AssetTable table = embedded_assets();
    // The table holds exactly the listed files, so an added ui file needs its own case here.
    ASSERT_EQ(table.assets.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string source = test::read_source_file(c.file);
        ASSERT_FALSE(source.empty());
        std::optional<DecodedAsset> asset = load_asset(table, c.key);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->bytes, source);
        EXPECT_EQ(asset->mime_type, c.mime);
        // Stored compressed, not as the file itself.
        for (const Asset& stored : table.assets) {
            if (stored.key == c.key) {
                // Fails for any file that compression does not shrink, even if it decodes
                // correctly.
                EXPECT_LT(stored.compressed.size(), source.size());
            }
        }
    }
}

TEST(Assets, OnlyExactKeysAreFound) {
    AssetTable table = embedded_assets();
    // Leading slash missing, bare root, empty, different case, query string, parent steps and the
    // source-tree path: none of them is normalised into a match.
    for (std::string_view key : {"/missing.js", "index.html", "/", "", "/INDEX.HTML",
                                 "/index.html?x=1", "/../ui/index.html", "/ui/app.js"}) {
        EXPECT_FALSE(load_asset(table, key).has_value()) << key;
    }
}

TEST(AssetsDeathTest, DamagedDataEndsTheProcess) {
    // Truncated and garbage streams: a build whose data does not decode must not serve part of
    // a page.
    AssetTable table = embedded_assets();
    // Only the MIME type and compressed bytes of the second entry are used; the key of each
    // damaged entry is set to /app.js by hand.
    const Asset& original = table.assets[1];
    const Asset truncated[] = {
        {"/app.js", original.mime_type, original.compressed.first(original.compressed.size() / 2)}};
    static const std::uint8_t garbage_bytes[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
    const Asset garbage[] = {{"/app.js", original.mime_type, garbage_bytes}};
    for (std::span<const Asset> damaged :
         {std::span<const Asset>(truncated), std::span<const Asset>(garbage)}) {
        // Only assets is set; the other members of the broken table stay default.
        AssetTable broken;
        broken.assets = damaged;
        // The death test runs the call in a child process and matches the message against what the
        // child writes to stderr.
        EXPECT_DEATH(load_asset(broken, "/app.js"), "does not decompress");
    }
}

}  // namespace
}  // namespace kavlion::context
