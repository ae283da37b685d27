#pragma once
// Well-formed catalogue entries for tests, each with part ids of its own.
#include <cstdio>
#include <string>

#include "desktop-core/catalog/catalog_records.h"

namespace sc {

// A valid entry at `path` of `size` bytes; part ids count up from `first_id`.
inline Entry test_entry(std::string path, std::uint64_t size, std::uint64_t& next_id) {
  Entry entry{.path = std::move(path), .size = size, .sha256 = std::string(64, 'a'), .modified = 1'700'000'000,
              .signer = std::string(64, 'b'), .parts = {}};
  for (std::uint64_t i = 0; i < part_count(size); ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032llx", static_cast<unsigned long long>(next_id++));
    entry.parts.push_back(Part{id, part_size(size, i)});
  }
  return entry;
}

}  // namespace sc
