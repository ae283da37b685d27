#pragma once
// The page's files carried inside the executable: each Brotli-compressed
// under its key ("/" plus its path in the page folder), looked up by exact
// key, plus the script hash of "app.js" for the content-security policy.
// The table itself is generated at build time (sc_embed_site); a program and
// its tests link different tables.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sc::program {

struct EmbeddedAsset {
  std::string_view key;                 // "/index.html", "/fonts/inter.css", ...
  std::span<const unsigned char> packed;  // Brotli stream
  std::size_t size;                     // bytes before compression
};

struct EmbeddedSite {
  std::span<const EmbeddedAsset> assets;  // ascending by key
  std::string_view script_hash;           // "'sha256-<base64>'" of app.js; empty without one
};

// The table linked into this executable (generated).
const EmbeddedSite& embedded_site();

// The asset stored under exactly this key, or null.
[[nodiscard]] const EmbeddedAsset* find_asset(const EmbeddedSite& site, std::string_view key);

// The asset's content decompressed; nullopt when the stream is damaged or
// does not give exactly the recorded size.
[[nodiscard]] std::optional<std::string> unpack_asset(const EmbeddedAsset& asset);

// The media type the page's files are served with, from the key's extension.
[[nodiscard]] std::string_view media_type(std::string_view key);

}  // namespace sc::program
