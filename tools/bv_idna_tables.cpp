// Build-time generator of the lookup tables of domain-to-ASCII processing.
//
//   bv_idna_tables IdnaMappingTable.txt ucd-idna.txt OUTPUT.cpp
//
// Reads Unicode's UTS #46 mapping table and our compact extract of the
// Unicode Character Database (see tools/idna_data_refresh.py) and writes the
// definitions declared in src/url/idna_data.hpp: two-stage tables (an index of
// 128-code-point blocks, identical blocks stored once) for the mapping status
// and for the character properties, the pools they point into, and the
// canonical composition pairs.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kMaxCp = 0x10FFFF;
constexpr std::uint32_t kShift = 7;
constexpr std::uint32_t kBlock = 1u << kShift;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "bv_idna_tables: " << what << "\n";
  std::exit(1);
}

std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  const auto b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

std::uint32_t hex(const std::string& s) {
  std::size_t used = 0;
  const unsigned long v = std::stoul(s, &used, 16);
  if (used != s.size() || v > kMaxCp) fail("bad code point '" + s + "'");
  return static_cast<std::uint32_t>(v);
}

std::pair<std::uint32_t, std::uint32_t> range(const std::string& text) {
  const std::string t = trim(text);
  const auto dots = t.find("..");
  if (dots == std::string::npos) return {hex(t), hex(t)};
  return {hex(t.substr(0, dots)), hex(t.substr(dots + 2))};
}

std::vector<std::uint32_t> code_points(const std::string& text) {
  std::vector<std::uint32_t> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(hex(word));
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Must match the decoding in src/url/idna.cpp.
enum Status : std::uint32_t { kValid = 0, kIgnored = 1, kMapped = 2, kDisallowed = 3 };
const std::map<std::string, std::uint32_t> kBidi = {
    {"L", 0},    {"R", 1},    {"AL", 2},   {"AN", 3},   {"EN", 4},   {"ES", 5},   {"ET", 6},   {"CS", 7},
    {"NSM", 8},  {"BN", 9},   {"ON", 10},  {"B", 11},   {"S", 12},   {"WS", 13},  {"LRE", 14}, {"LRO", 15},
    {"RLE", 16}, {"RLO", 17}, {"PDF", 18}, {"LRI", 19}, {"RLI", 20}, {"FSI", 21}, {"PDI", 22}};
const std::map<std::string, std::uint32_t> kJoining = {{"U", 0}, {"C", 1}, {"D", 2}, {"L", 3}, {"R", 4}, {"T", 5}};

struct Trie {
  std::vector<std::uint16_t> index;
  std::vector<std::uint32_t> data;
};

Trie build_trie(const std::vector<std::uint32_t>& values) {
  Trie t;
  std::map<std::vector<std::uint32_t>, std::uint16_t> seen;
  for (std::uint32_t start = 0; start <= kMaxCp; start += kBlock) {
    std::vector<std::uint32_t> block(values.begin() + start, values.begin() + start + kBlock);
    auto [it, inserted] = seen.emplace(block, static_cast<std::uint16_t>(seen.size()));
    if (inserted) t.data.insert(t.data.end(), block.begin(), block.end());
    t.index.push_back(it->second);
  }
  return t;
}

template <typename T>
void write_array(std::ostream& out, const char* type, const char* name, const std::vector<T>& v) {
  out << "extern const " << type << " " << name << "[];\n";
  out << "const " << type << " " << name << "[] = {";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i % 16 == 0) out << "\n ";
    out << " " << static_cast<std::uint64_t>(v[i]) << ",";
  }
  if (v.empty()) out << "0";
  out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: bv_idna_tables IdnaMappingTable.txt ucd-idna.txt OUTPUT.cpp");

  // ---- IdnaMappingTable.txt ----
  std::vector<std::uint32_t> mapping(kMaxCp + 1, kDisallowed);
  std::vector<std::uint32_t> pool;
  std::map<std::vector<std::uint32_t>, std::uint32_t> pooled;
  std::string idna_version;
  {
    std::ifstream in(argv[1]);
    if (!in) fail(std::string("cannot read ") + argv[1]);
    std::string line;
    while (std::getline(in, line)) {
      if (idna_version.empty() && line.rfind("# Version: ", 0) == 0) idna_version = trim(line.substr(11));
      const std::string body = trim(line.substr(0, line.find('#')));
      if (body.empty()) continue;
      const auto f = split(body, ';');
      const auto [lo, hi] = range(f[0]);
      const std::string status = trim(f[1]);
      std::uint32_t value = kDisallowed;
      // Non-transitional processing keeps deviations; without the STD3 rules
      // the two STD3 statuses of older tables are valid and mapped.
      if (status == "valid" || status == "deviation" || status == "disallowed_STD3_valid") {
        value = kValid;
      } else if (status == "ignored") {
        value = kIgnored;
      } else if (status == "mapped" || status == "disallowed_STD3_mapped") {
        const auto to = code_points(f.size() > 2 ? f[2] : "");
        if (to.empty()) {
          value = kIgnored;
        } else {
          auto [it, inserted] = pooled.emplace(to, static_cast<std::uint32_t>(pool.size()));
          if (inserted) pool.insert(pool.end(), to.begin(), to.end());
          if (to.size() > 31 || it->second >= (1u << 25)) fail("mapping too long");
          value = kMapped | static_cast<std::uint32_t>(to.size()) << 2 | it->second << 7;
        }
      } else if (status != "disallowed") {
        fail("unknown status '" + status + "'");
      }
      for (std::uint32_t cp = lo; cp <= hi; ++cp) mapping[cp] = value;
    }
  }
  if (idna_version.empty()) fail("no version in the mapping table");

  // ---- ucd-idna.txt ----
  std::vector<std::uint32_t> ccc(kMaxCp + 1, 0), bidi(kMaxCp + 1, 0), joining(kMaxCp + 1, 0), mark(kMaxCp + 1, 0);
  std::map<std::uint32_t, std::vector<std::uint32_t>> decomposition;
  std::vector<bool> excluded(kMaxCp + 1, false);
  std::string ucd_version;
  {
    std::ifstream in(argv[2]);
    if (!in) fail(std::string("cannot read ") + argv[2]);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string kind, what, value;
      words >> kind >> what;
      std::getline(words, value);
      value = trim(value);
      if (kind == "version") {
        ucd_version = what;
        continue;
      }
      if (kind == "dm") {
        decomposition[hex(what)] = code_points(value);
        continue;
      }
      const auto [lo, hi] = range(what);
      for (std::uint32_t cp = lo; cp <= hi; ++cp) {
        if (kind == "bc") {
          if (!kBidi.count(value)) fail("unknown bidi class " + value);
          bidi[cp] = kBidi.at(value);
        } else if (kind == "jt") {
          if (!kJoining.count(value)) fail("unknown joining type " + value);
          joining[cp] = kJoining.at(value);
        } else if (kind == "ccc") {
          ccc[cp] = static_cast<std::uint32_t>(std::stoul(value));
        } else if (kind == "gm") {
          mark[cp] = 1;
        } else if (kind == "cx") {
          excluded[cp] = true;
        } else {
          fail("unknown line '" + line + "'");
        }
      }
    }
  }
  if (ucd_version != idna_version) fail("ucd-idna.txt " + ucd_version + " and the mapping table " + idna_version + " differ");

  // Full canonical decompositions, expanded at build time.
  std::vector<std::uint32_t> decomposition_pool;
  std::vector<std::uint32_t> decomposition_ids;  // offset | length << 24, by id - 1
  std::vector<std::uint32_t> props(kMaxCp + 1, 0);
  auto expand = [&](auto&& self, std::uint32_t cp, std::vector<std::uint32_t>& out) -> void {
    const auto it = decomposition.find(cp);
    if (it == decomposition.end()) {
      out.push_back(cp);
      return;
    }
    for (std::uint32_t c : it->second) self(self, c, out);
  };
  for (const auto& [cp, one_level] : decomposition) {
    std::vector<std::uint32_t> full;
    expand(expand, cp, full);
    if (full.size() > 255) fail("decomposition too long");
    decomposition_ids.push_back(static_cast<std::uint32_t>(decomposition_pool.size()) |
                                static_cast<std::uint32_t>(full.size()) << 24);
    decomposition_pool.insert(decomposition_pool.end(), full.begin(), full.end());
    props[cp] = static_cast<std::uint32_t>(decomposition_ids.size()) << 20;
  }
  if (decomposition_ids.size() >= (1u << 12)) fail("too many decompositions");
  for (std::uint32_t cp = 0; cp <= kMaxCp; ++cp) {
    props[cp] |= ccc[cp] | bidi[cp] << 8 | joining[cp] << 13 | mark[cp] << 16;
  }

  // Primary composites: two-code-point canonical decompositions, less the
  // exclusions and those that start with a non-starter or are non-starters.
  struct Pair {
    std::uint32_t first, second, composed;
  };
  std::vector<Pair> pairs;
  for (const auto& [cp, one_level] : decomposition) {
    if (one_level.size() != 2 || excluded[cp] || ccc[cp] != 0 || ccc[one_level[0]] != 0) continue;
    pairs.push_back({one_level[0], one_level[1], cp});
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return a.first != b.first ? a.first < b.first : a.second < b.second; });

  const Trie mapping_trie = build_trie(mapping);
  const Trie props_trie = build_trie(props);
  if (mapping_trie.data.size() / kBlock > 0xFFFF || props_trie.data.size() / kBlock > 0xFFFF) fail("too many blocks");

  std::ofstream out(argv[3]);
  out << "// Generated by tools/bv_idna_tables.cpp from src/url/data/ (Unicode " << idna_version
      << "). Do not edit.\n";
  out << "#include \"url/idna_data.hpp\"\n\nnamespace bv::url::detail::idna_data {\n\n";
  out << "extern const char unicode_version[];\nconst char unicode_version[] = \"" << idna_version << "\";\n";
  write_array(out, "std::uint16_t", "mapping_index", mapping_trie.index);
  write_array(out, "std::uint32_t", "mapping_data", mapping_trie.data);
  write_array(out, "char32_t", "mapping_pool", pool);
  write_array(out, "std::uint16_t", "props_index", props_trie.index);
  write_array(out, "std::uint32_t", "props_data", props_trie.data);
  write_array(out, "std::uint32_t", "decompositions", decomposition_ids);
  write_array(out, "char32_t", "decomposition_pool", decomposition_pool);
  out << "extern const Composition compositions[];\nconst Composition compositions[] = {";
  for (const auto& p : pairs) out << "\n  {" << p.first << ", " << p.second << ", " << p.composed << "},";
  out << "\n};\nextern const std::size_t composition_count;\nconst std::size_t composition_count = "
      << pairs.size() << ";\n\n}  // namespace bv::url::detail::idna_data\n";
  if (!out) fail(std::string("cannot write ") + argv[3]);
  return 0;
}
