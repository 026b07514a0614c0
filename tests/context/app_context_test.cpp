/*
 * Checks the application context built from the embedded assets: the identity and main window
 * fields, the security policy exactly as written, and the script hash the build records for
 * ui/app.js. The hash test computes its own digest and Base64 of the source file. It then compares
 * that value with the table's single global script hash. Finally it checks the policy that
 * served_policy builds from the context.
 */
#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include "sha256.hpp"

namespace kavlion::context {
namespace {

TEST(AppContext, IdentityAndWindow) {
    AppContext context = generate_app_context(embedded_assets());
    EXPECT_EQ(context.identity.product_name, "Kavlion");
    EXPECT_EQ(context.identity.version, "1.0.0");
    EXPECT_EQ(context.identity.identifier, "com.tevrun.kavlion");
    EXPECT_EQ(context.identity.package_name, "kavlion");
    EXPECT_EQ(context.identity.frontend_dist, "ui");

    const WindowConfig& window = context.window;
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Kavlion");
    EXPECT_EQ(window.width, 1180);
    EXPECT_EQ(window.height, 720);
    EXPECT_EQ(window.min_width, 980);
    EXPECT_EQ(window.min_height, 600);
    EXPECT_TRUE(window.centered);
    EXPECT_TRUE(context.global_script);
    // The start page is one of the embedded files.
    EXPECT_TRUE(load_asset(context.assets, "/" + window.url).has_value());
}

TEST(AppContext, PolicyIsTheHundredCharacters) {
    AppContext context = generate_app_context(embedded_assets());
    EXPECT_EQ(context.security_policy,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' asset: data:");
    // The four directives come to 100 characters, and the separate size check pins the length that
    // the test's name promises.
    EXPECT_EQ(context.security_policy.size(), 100u);
}

TEST(AppContext, ScriptHashIsThatOfAppJsAsBuilt) {
    // The test's own digest first proves itself on the standard's example.
    auto abc = test::sha256("abc");
    // The Base64 helper is checked here along with the digest, since the expected hash below is
    // built from both of them.
    EXPECT_EQ(test::base64({reinterpret_cast<const char*>(abc.data()), abc.size()}),
              "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");

    std::string script = test::read_source_file("ui/app.js");
    ASSERT_FALSE(script.empty());
    auto digest = test::sha256(script);
    // A hash source is the Base64 digest inside quotes after the prefix 'sha256-', which is the
    // same form the table stores.
    std::string expected =
        "'sha256-" + test::base64({reinterpret_cast<const char*>(digest.data()), digest.size()}) +
        "'";

    AssetTable table = embedded_assets();
    // Only app.js is listed as a global script, so the table holds exactly one hash.
    ASSERT_EQ(table.global_script_hashes.size(), 1u);
    EXPECT_EQ(table.global_script_hashes[0], expected);
    // 53 = 8 characters of "'sha256-" + 44 Base64 characters for the 32 digest bytes (ceil(32/3) *
    // 4, with one '=') + 1 closing quote.
    EXPECT_EQ(table.global_script_hashes[0].size(), 53u);
    // The page has no inline script.
    ASSERT_EQ(table.inline_script_hashes.size(), 1u);
    EXPECT_EQ(table.inline_script_hashes[0].page, "/index.html");
    EXPECT_TRUE(table.inline_script_hashes[0].hashes.empty());

    // Served, the hash joins the script sources and nothing else changes.
    EXPECT_EQ(served_policy(generate_app_context(table)),
              "default-src 'self'; script-src 'self' " + expected +
                  "; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data:");
}

}  // namespace
}  // namespace kavlion::context
