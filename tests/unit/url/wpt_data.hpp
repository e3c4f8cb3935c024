#pragma once
// Loading of the web-platform-tests URL data.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace bv::url::testing {

inline std::filesystem::path wpt_dir() { return BV_WPT_URL_DIR; }

// The data holds lone UTF-16 surrogates as JSON escapes; a URL parser sees
// such a string as U+FFFD, so the loader replaces them before parsing.
inline std::string replace_lone_surrogates(const std::string& text) {
  auto hex4 = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = text[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text, i, 2);
      ++i;
      continue;
    }
    const auto v = hex4(i + 2);
    if (v && *v >= 0xD800 && *v <= 0xDBFF) {
      const bool paired = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                          hex4(i + 8).has_value() && *hex4(i + 8) >= 0xDC00 && *hex4(i + 8) <= 0xDFFF;
      if (paired) {
        out.append(text, i, 12);
        i += 11;
        continue;
      }
    }
    if (v && *v >= 0xD800 && *v <= 0xDFFF) {
      out.append("\\uFFFD");
    } else {
      out.append(text, i, 6);
    }
    i += 5;
  }
  return out;
}

// nullopt when the file is absent.
inline std::optional<nlohmann::json> load_wpt(const std::string& name) {
  std::ifstream in(wpt_dir() / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(ss.str()));
}

// The key under which an entry is listed: its input as ASCII-only JSON.
inline std::string entry_key(const std::string& input) {
  return nlohmann::json(input).dump(-1, ' ', true);
}

// An exactly sized heap copy, so that reads past the end are caught.
struct ExactBuffer {
  explicit ExactBuffer(const std::string& s) : size(s.size()), data(new char[s.size() ? s.size() : 1]) {
    if (size) std::memcpy(data.get(), s.data(), size);
  }
  std::string_view view() const { return {data.get(), size}; }
  std::size_t size;
  std::unique_ptr<char[]> data;
};

}  // namespace bv::url::testing
