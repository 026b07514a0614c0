#include "context/icon_file.hpp"

#include <array>
#include <cstdint>

namespace kavlion::context {

namespace {

// Our own CRC-32 and Adler-32: no zlib is at hand for the Windows build, and these are a few
// lines each.
std::uint32_t crc32(std::string_view data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::uint32_t adler32(std::string_view data) {
    std::uint32_t a = 1, b = 0;
    for (unsigned char byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void put_le16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put_le32(std::string& out, std::uint32_t v) {
    put_le16(out, v & 0xFFFF);
    put_le16(out, v >> 16);
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body += data;
    out += body;
    put_be32(out, crc32(body));
}

// A zlib stream of stored deflate blocks (at most 65,535 bytes each).
std::string zlib_stored(std::string_view data) {
    std::string out = "\x78\x01";
    std::size_t pos = 0;
    do {
        std::size_t n = std::min<std::size_t>(data.size() - pos, 0xFFFF);
        bool last = pos + n == data.size();
        out.push_back(last ? 1 : 0);
        put_le16(out, static_cast<std::uint32_t>(n));
        put_le16(out, static_cast<std::uint32_t>(~n & 0xFFFF));
        out.append(data.substr(pos, n));
        pos += n;
    } while (pos < data.size());
    put_be32(out, adler32(data));
    return out;
}

std::string png_bytes(const Icon& icon) {
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    put_be32(header, icon.width);
    put_be32(header, icon.height);
    header +=
        std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
    put_chunk(out, "IHDR", header);

    std::string rows;
    std::size_t stride = std::size_t{icon.width} * 4;
    for (std::uint32_t y = 0; y < icon.height; ++y) {
        rows.push_back(0);  // filter type None
        rows.append(reinterpret_cast<const char*>(icon.rgba.data()) + y * stride, stride);
    }
    put_chunk(out, "IDAT", zlib_stored(rows));
    put_chunk(out, "IEND", "");
    return out;
}

}  // namespace

std::string icon_file_bytes(const Icon& icon) {
    std::string png = png_bytes(icon);
    std::string out;
    put_le16(out, 0);                                     // reserved
    put_le16(out, 1);                                     // type: icon
    put_le16(out, 1);                                     // one image
    out.push_back(static_cast<char>(icon.width & 0xFF));  // 0 would mean 256
    out.push_back(static_cast<char>(icon.height & 0xFF));
    out.push_back(0);   // no palette
    out.push_back(0);   // reserved
    put_le16(out, 1);   // colour planes
    put_le16(out, 32);  // bits a pixel
    put_le32(out, static_cast<std::uint32_t>(png.size()));
    put_le32(out, 6 + 16);  // the image follows the directory
    return out + png;
}

}  // namespace kavlion::context
