/*
 * Finds a packed file by its key, unpacks it and names its media type. The functions share no
 * state: a caller takes the entry from the lookup, passes it to the unpacking and picks the type
 * from the same key. The lookup is a binary search, so it relies on the table's ascending order.
 */
#include "desktop/src/program/embedded_site.h"

#include <brotli/decode.h>

#include <algorithm>

namespace sc::program {

const EmbeddedAsset* find_asset(const EmbeddedSite& site, std::string_view key) {
  const auto it = std::lower_bound(site.assets.begin(), site.assets.end(), key,
                                   [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  // lower_bound stops at the first key not below the wanted one, which may be another key: with
  // "/app.css" and "/app.js" stored, "/app" stops at "/app.css" and the comparison turns that into
  // null.
  if (it == site.assets.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> unpack_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  // The decoder refuses to write beyond `size`, so a stream that would give
  // more than recorded fails here instead of growing the buffer.
  const auto result = BrotliDecoderDecompress(asset.packed.size(), asset.packed.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // `size` now holds the bytes written, so a sound stream that gives fewer than recorded is
  // refused too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return out;
}

std::string_view media_type(std::string_view key) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                     {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},                    {".svg", "image/svg+xml"},
      {".json", "application/json"},            {".ico", "image/x-icon"},
  };
  for (const auto& kind : kKinds) {
    // Case counts, and the order of the rows does not: "/data.json" does not end with ".js".
    if (key.ends_with(kind.extension)) return kind.type;
  }
  return "application/octet-stream";
}

}  // namespace sc::program
