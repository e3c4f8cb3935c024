/*
 * Serves built-in pages by decompressing their stored Brotli bytes on each lookup, and resolves
 * request paths through a fixed list of fallbacks. The MIME type comes from the extension of the
 * table path that answered, not from the request path. Nothing is cached: each get walks the table
 * in order and decodes the page again.
 */
#include "manifest/page_assets.hpp"

#include <brotli/decode.h>

namespace bv::manifest {
namespace {

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  // Starting at NEEDS_MORE_OUTPUT makes the loop run at least once. It repeats while the decoder
  // keeps filling the 16 KiB buffer, and each pass appends only the bytes actually written.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[16384];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), buffer, next_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Truncated data (needs more input) or trailing bytes do not count as a page.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::string mime_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, so "/a.b/page" has no extension.
  // "/titlebar.html" gives "html" and so text/html.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const std::string_view ext = path.substr(dot + 1);
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  constexpr Entry types[] = {
      {"html", "text/html"},        {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},          {"json", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},         {"ico", "image/x-icon"},
      {"webp", "image/webp"},       {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"txt", "text/plain"},        {"wasm", "application/wasm"},
  };
  // Matching is case-sensitive, so ".HTML" falls through to application/octet-stream.
  for (const auto& t : types)
    if (t.ext == ext) return std::string(t.type);
  return "application/octet-stream";
}

}  // namespace

BuiltinPageAssets::BuiltinPageAssets(std::vector<EmbeddedPage> pages) : pages_(std::move(pages)) {}

std::optional<std::vector<std::uint8_t>> BuiltinPageAssets::get(std::string_view path) const {
  for (const auto& page : pages_)
    if (page.path == path) return decompress(page.brotli);
  return std::nullopt;
}

void BuiltinPageAssets::iterate(
    const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const {
  for (const auto& page : pages_) fn(page.path, page.brotli);
}

std::vector<std::string> BuiltinPageAssets::page_hashes(std::string_view) const {
  // No hashes for all pages and none per page.
  return {};
}

std::optional<ResolvedPage> resolve_local_page(const PageAssets& assets, std::string_view path) {
  const std::string base(path);
  // For example, "/about" tries "/about", then "/about.html", then "/about/index.html", then
  // "/index.html". An undecodable candidate is skipped like a missing one. For "/" the third
  // candidate is "//index.html".
  for (std::string candidate : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (auto bytes = assets.get(candidate)) {
      std::string mime = mime_type_for(candidate);
      return ResolvedPage{std::move(candidate), std::move(*bytes), std::move(mime)};
    }
  }
  return std::nullopt;
}

}  // namespace bv::manifest
