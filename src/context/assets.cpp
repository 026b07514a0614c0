/*
 * Provides the embedded front end. embedded_assets wraps the generated file list and the app.js
 * hash into an AssetTable. load_asset scans that table for an exact key and inflates the match
 * with Brotli's streaming decoder. A missing key yields nullopt, while data that does not decode,
 * or that leaves input after the stream ends, aborts the process with a message.
 */
#include <brotli/decode.h>

#include <cstdio>
#include <cstdlib>

#include "context/app_context.hpp"
#include "context/embedded_data.hpp"

namespace kavlion::context {

namespace {

// Streams the output out in chunks: the stored size is not in the Brotli data.
std::optional<std::string> decompress(std::span<const std::uint8_t> input) {
    // Null allocator arguments select Brotli's default allocation.
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    std::size_t available_in = input.size();
    const std::uint8_t* next_in = input.data();
    // Starts as NEEDS_MORE_OUTPUT so the loop runs at least once.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        // A 16 KiB buffer is refilled on each call, so 40000 output bytes arrive as 16384, 16384
        // and 7232, with SUCCESS on the third call.
        std::uint8_t chunk[16384];
        std::size_t available_out = sizeof chunk;
        std::uint8_t* next_out = chunk;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        // Only the bytes written in this call are appended, which is sizeof chunk minus what is
        // still free.
        out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Trailing bytes after the end of the stream mean the data is not what was built.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

}  // namespace

AssetTable embedded_assets() {
    return AssetTable{
        .assets = generated::files(),
        .global_script_hashes = {std::string(generated::app_script_hash())},
        .inline_script_hashes = {PageScriptHashes{.page = "/index.html", .hashes = {}}},
    };
}

std::optional<DecodedAsset> load_asset(const AssetTable& table, std::string_view key) {
    // Linear scan; the first asset with the exact key wins.
    for (const Asset& asset : table.assets) {
        if (asset.key != key) continue;
        std::optional<std::string> bytes = decompress(asset.compressed);
        if (!bytes) {
            std::fprintf(stderr, "embedded file %.*s does not decompress\n",
                         static_cast<int>(key.size()), key.data());
            // Aborting keeps a broken build distinct from a missing file, which returns nullopt.
            std::abort();
        }
        return DecodedAsset{.bytes = std::move(*bytes), .mime_type = asset.mime_type};
    }
    return std::nullopt;
}

}  // namespace kavlion::context
