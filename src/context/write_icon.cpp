// Writes the program's icon file from the default icon's pixels.
#include <cstdio>
#include <fstream>

#include "context/default_icon.hpp"
#include "context/icon_file.hpp"

// Any argument count but one prints usage and exits with 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ICON_FILE\n", argv[0]);
        return 2;
    }
    std::string bytes = kavlion::context::icon_file_bytes(kavlion::context::default_icon());
    // Binary mode keeps the bytes unchanged; trunc drops the tail of any older, longer file.
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, so open, write and flush failures all end with 1.
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
