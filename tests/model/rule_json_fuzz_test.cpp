#include <gtest/gtest.h>

#include <random>

#include "model/rule_json.hpp"

using namespace kavlion::model;

namespace {

const std::string kValid =
    "[\n  {\n    \"id\": \"6f1c2a4e-8b3d-4c5e-9f60-718293a4b5c6\",\n    \"name\": \"中 \\\"x\\\" \\u00e9\",\n"
    "    \"protocol\": {\"Both\": null},\n    \"listen\": \"0.0.0.0:8080\",\n"
    "    \"target\": \"example.com:80\",\n    \"enabled\": true,\n    \"n\": [1.5e3, -0, {}]\n  },\n"
    "  [\"6f1c2a4e8b3d4c5e9f60718293a4b5c7\", \"b\", \"Udp\", \"1.2.3.4:5\", \"h:1\", false]\n]";

}  // namespace

// Bad input must only ever be refused: no crash, no hang, no sanitizer report.
TEST(RulesJsonReaderRobustness, TruncationsAndMutations) {
    ASSERT_TRUE(read_rules_json(kValid)) << read_rules_json(kValid).error();
    for (std::size_t n = 0; n < kValid.size(); ++n) {
        const auto r = read_rules_json(kValid.substr(0, n));
        EXPECT_FALSE(r) << n;
        if (!r) {
            EXPECT_NE(r.error().find(" at line "), std::string::npos);
        }
    }
    std::mt19937 rng(20261216);
    const std::string alphabet = "[]{}\",:\\ntfu0123456789.-eE \x01\xff";
    for (int i = 0; i < 4000; ++i) {
        std::string s = kValid;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % s.size();
            switch (rng() % 3) {
                case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
                case 1: s.erase(at, 1 + rng() % 8); break;
                default: s.insert(at, 1, alphabet[rng() % alphabet.size()]);
            }
            // Not `s = "["`: GCC 12 at -O2 and above sees an overlapping copy in that
            // assignment inside this loop (-Wrestrict), which no input can make.
            if (s.empty()) s.push_back('[');
        }
        (void)read_rules_json(s);
    }
    // Deep nesting in a skipped value is handled without recursion.
    std::string deep = "[{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}]";
    EXPECT_EQ(read_rules_json(deep).error().substr(0, 19), "missing field `id` ");
}
