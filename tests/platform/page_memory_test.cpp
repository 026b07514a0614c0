#include "platform/page_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#endif

using namespace kavlion::platform;

namespace {

bool all_of(std::span<const std::byte> bytes, std::byte value) {
    return std::all_of(bytes.begin(), bytes.end(), [&](std::byte b) { return b == value; });
}

#ifndef _WIN32
// Which pages of the memory the system backs right now.
std::vector<bool> resident(const PageMemory& memory) {
    const auto bytes = memory.bytes();
    std::vector<unsigned char> pages(bytes.size() / page_size());
    EXPECT_EQ(::mincore(bytes.data(), bytes.size(), pages.data()), 0);
    std::vector<bool> backed;
    for (const unsigned char p : pages) backed.push_back((p & 1) != 0);
    return backed;
}
#endif

}  // namespace

// A range given back loses only its whole pages: the partial pages at its ends keep
// what they held, as other data may share them; everything stays writable.
TEST(PageMemory, GivesBackTheWholePagesOfARangeAndStaysUsable) {
    const std::size_t page = page_size();
    PageMemory memory(8 * page);
    const auto bytes = memory.bytes();
    std::fill(bytes.begin(), bytes.end(), std::byte{0x5a});

    // From the middle of page 1 to the middle of page 6: pages 2 to 5 go.
    memory.give_back(page + page / 2, 5 * page);
#ifndef _WIN32
    EXPECT_EQ(resident(memory),
              (std::vector<bool>{true, true, false, false, false, false, true, true}));
    EXPECT_TRUE(all_of(bytes.subspan(2 * page, 4 * page), std::byte{0}));
#endif
    EXPECT_TRUE(all_of(bytes.first(2 * page), std::byte{0x5a}));
    EXPECT_TRUE(all_of(bytes.subspan(6 * page), std::byte{0x5a}));

    std::fill(bytes.begin(), bytes.end(), std::byte{0x33});
    EXPECT_TRUE(all_of(bytes, std::byte{0x33}));

    memory.give_back();
#ifndef _WIN32
    EXPECT_EQ(resident(memory), std::vector<bool>(8, false));
#endif
    // Ranges beyond the end, or within one page, change nothing.
    std::fill(bytes.begin(), bytes.end(), std::byte{0x11});
    memory.give_back(9 * page, page);
    memory.give_back(page + 1, page - 2);
    EXPECT_TRUE(all_of(bytes, std::byte{0x11}));
}
