/*
 * Reads this process's own arguments from the kernel's record and splits them at each NUL.
 */
#include "platform/command_line.hpp"

#include <fstream>
#include <iterator>

namespace kavlion::platform {

std::vector<std::string> command_line_arguments() {
    // The arguments, each ended by a NUL.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    std::size_t begin = 0;
    while (begin < all.size()) {
        std::size_t end = all.find('\0', begin);
        // A last argument without a closing NUL still counts, and a trailing NUL adds no empty
        // one: "a\0b\0" gives two.
        if (end == std::string::npos) end = all.size();
        arguments.emplace_back(all, begin, end - begin);
        begin = end + 1;
    }
    return arguments;
}

}  // namespace kavlion::platform
