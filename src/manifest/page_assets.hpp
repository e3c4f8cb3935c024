#pragma once
// The table of built-in local pages, stored Brotli-compressed in the program.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::manifest {

struct EmbeddedPage {
  std::string_view path;                 // "/titlebar.html"
  std::span<const std::uint8_t> brotli;  // compressed bytes
};

// The interface through which the application context owns the page table.
class PageAssets {
 public:
  virtual ~PageAssets() = default;
  virtual void setup() {}
  // The page's bytes, decompressed; none when absent or undecodable.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
  // Every (path, stored compressed bytes) pair, in table order.
  virtual void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const = 0;
  // Script/style hashes that apply to the page (none in this program).
  [[nodiscard]] virtual std::vector<std::string> page_hashes(std::string_view path) const = 0;
};

// The built-in table compiled into this program (pages in table order:
// "/spike.html", "/titlebar.html", "/index.html"), generated per build variant
// from web/ with CRLF line ends and the variant's values filled in.
[[nodiscard]] std::vector<EmbeddedPage> builtin_pages();

// A page table over embedded pages: get() decompresses, iterate() gives the
// stored (compressed) bytes, no hashes.
class BuiltinPageAssets final : public PageAssets {
 public:
  explicit BuiltinPageAssets(std::vector<EmbeddedPage> pages);
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
  void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const override;
  [[nodiscard]] std::vector<std::string> page_hashes(std::string_view path) const override;

 private:
  std::vector<EmbeddedPage> pages_;
};

struct ResolvedPage {
  std::string path;                 // the table path that answered
  std::vector<std::uint8_t> bytes;  // decompressed
  std::string mime_type;            // from the path's extension
};

// Looks a request path up with the table's fallbacks: path, path + ".html",
// path + "/index.html", else "/index.html". None only when even the fallback
// page is missing.
[[nodiscard]] std::optional<ResolvedPage> resolve_local_page(const PageAssets& assets, std::string_view path);

}  // namespace bv::manifest
