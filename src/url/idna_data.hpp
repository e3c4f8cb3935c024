#pragma once
// The Unicode tables of domain-to-ASCII processing, generated at build time
// by tools/bv_idna_tables.cpp from src/url/data/.
//
// Both tables are two-stage: the value of code point cp is
//   data[index[cp >> kShift] * kBlock + (cp & (kBlock - 1))].
// mapping value: bits 0-1 status (0 valid or deviation, 1 ignored, 2 mapped,
//   3 disallowed); for mapped, bits 2-6 the length and bits 7-31 the offset of
//   the replacement in mapping_pool.
// props value: bits 0-7 canonical combining class, 8-12 bidi class, 13-15
//   joining type, 16 general category Mark, 20-31 decomposition id (0: none;
//   else decompositions[id - 1] = offset in decomposition_pool | length << 24).
#include <cstddef>
#include <cstdint>

namespace bv::url::detail::idna_data {

inline constexpr unsigned kShift = 7;
inline constexpr char32_t kBlock = char32_t{1} << kShift;

struct Composition {
  char32_t first, second, composed;
};

extern const char unicode_version[];
extern const std::uint16_t mapping_index[];
extern const std::uint32_t mapping_data[];
extern const char32_t mapping_pool[];
extern const std::uint16_t props_index[];
extern const std::uint32_t props_data[];
extern const std::uint32_t decompositions[];
extern const char32_t decomposition_pool[];
// Sorted by (first, second).
extern const Composition compositions[];
extern const std::size_t composition_count;

}  // namespace bv::url::detail::idna_data
