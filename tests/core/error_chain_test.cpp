/*
 * Checks ErrorChain. context() wraps a message and returns a new chain, and full() joins the
 * messages with ": ", outermost first. short_text() gives the outermost message, innermost() gives
 * the first one, and chain() lists them all.
 */
#include "core/error_chain.hpp"

#include <gtest/gtest.h>

using kavlion::core::ErrorChain;

TEST(ErrorChain, FullFormPutsEachContextBeforeItsCause) {
    ErrorChain e = ErrorChain("No such file (os error 2)").context("读取配置文件 rules.json 失败")
                       .context("加载规则失败");
    EXPECT_EQ(e.full(), "加载规则失败: 读取配置文件 rules.json 失败: No such file (os error 2)");
    EXPECT_EQ(e.short_text(), "加载规则失败");
    EXPECT_EQ(e.innermost(), "No such file (os error 2)");
    // chain() lists the messages in the same outermost-first order as full().
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"加载规则失败", "读取配置文件 rules.json 失败",
                                                   "No such file (os error 2)"}));
}

TEST(ErrorChain, SingleMessageIsBothForms) {
    const ErrorChain e("channel closed");
    EXPECT_EQ(e.full(), "channel closed");
    EXPECT_EQ(e.short_text(), "channel closed");
    // Adding context to a copy leaves the original alone.
    const ErrorChain outer = e.context("outer");
    EXPECT_EQ(e.full(), "channel closed");
    EXPECT_EQ(outer.full(), "outer: channel closed");
}
