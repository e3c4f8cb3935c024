// The table of built-in local pages and its lookup fallbacks.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "manifest/context.hpp"
#include "manifest/page_assets.hpp"

namespace bv::manifest {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A table made here, so the fallbacks can be tested whatever web/ holds.
class TestTable {
 public:
  explicit TestTable(std::initializer_list<std::pair<std::string, std::string>> pages) {
    for (auto& [path, content] : pages) {
      std::size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 16;
      std::vector<std::uint8_t> out(size);
      EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, content.size(),
                                        reinterpret_cast<const std::uint8_t*>(content.data()), &size, out.data()));
      out.resize(size);
      paths_.push_back(path);
      data_.push_back(std::move(out));
    }
  }
  // Adds a page whose stored bytes are not Brotli data.
  void add_raw(std::string path, std::vector<std::uint8_t> bytes) {
    paths_.push_back(std::move(path));
    data_.push_back(std::move(bytes));
  }
  BuiltinPageAssets assets() const {
    std::vector<EmbeddedPage> pages;
    for (std::size_t i = 0; i < paths_.size(); ++i) pages.push_back({paths_[i], data_[i]});
    return BuiltinPageAssets(std::move(pages));
  }

 private:
  std::vector<std::string> paths_;
  std::vector<std::vector<std::uint8_t>> data_;
};

TEST(PageAssets, LookupFallbacks) {
  TestTable table({{"/spike.html", "spike"}, {"/titlebar.html", "bar"}, {"/index.html", "connecting"},
                   {"/docs/index.html", "docs"}, {"/style.css", "css"}});
  const auto assets = table.assets();
  struct Case {
    std::string request;
    std::string path;
    std::string content;
    std::string mime;
  };
  const std::vector<Case> cases = {
      {"/titlebar.html", "/titlebar.html", "bar", "text/html"},
      {"/titlebar", "/titlebar.html", "bar", "text/html"},
      {"/spike", "/spike.html", "spike", "text/html"},
      {"/docs", "/docs/index.html", "docs", "text/html"},
      {"/style.css", "/style.css", "css", "text/css"},
      {"/", "/index.html", "connecting", "text/html"},
      {"", "/index.html", "connecting", "text/html"},
      {"/nothing/here", "/index.html", "connecting", "text/html"},
      {"/TITLEBAR.html", "/index.html", "connecting", "text/html"},
  };
  for (const auto& c : cases) {
    const auto page = resolve_local_page(assets, c.request);
    ASSERT_TRUE(page) << c.request;
    EXPECT_EQ(page->path, c.path) << c.request;
    EXPECT_EQ(text(page->bytes), c.content) << c.request;
    EXPECT_EQ(page->mime_type, c.mime) << c.request;
  }
}

TEST(PageAssets, NoFallbackPageGivesNothing) {
  TestTable table({{"/titlebar.html", "bar"}});
  EXPECT_FALSE(resolve_local_page(table.assets(), "/other"));
}

TEST(PageAssets, GetIterateAndHashes) {
  TestTable table({{"/a.html", "first"}, {"/b.html", "second"}});
  table.add_raw("/broken.html", {1, 2, 3, 4});
  const auto assets = table.assets();
  EXPECT_EQ(text(*assets.get("/a.html")), "first");
  EXPECT_FALSE(assets.get("/missing.html"));
  EXPECT_FALSE(assets.get("/broken.html"));
  std::vector<std::string> order;
  assets.iterate([&](std::string_view path, std::span<const std::uint8_t> bytes) {
    order.emplace_back(path);
    EXPECT_FALSE(bytes.empty());
  });
  EXPECT_EQ(order, (std::vector<std::string>{"/a.html", "/b.html", "/broken.html"}));
  EXPECT_TRUE(assets.page_hashes("/a.html").empty());
}

TEST(BuiltinPages, StoredInTableOrderWithCrlfAndValuesFilledIn) {
  const std::vector<std::string> table_order = {"/spike.html", "/titlebar.html", "/index.html"};
  const auto pages = builtin_pages();
  ASSERT_FALSE(pages.empty()) << "web/ holds no page";
  // The pages present keep the table's order.
  std::size_t next = 0;
  for (const auto& page : pages) {
    while (next < table_order.size() && table_order[next] != page.path) ++next;
    ASSERT_LT(next, table_order.size()) << page.path;
  }
  const auto assets = make_builtin_page_assets();
  std::size_t iterated = 0;
  assets->iterate([&](std::string_view path, std::span<const std::uint8_t> stored) {
    ++iterated;
    const auto bytes = assets->get(path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_NE(stored.size(), bytes->size());  // stored compressed
    const std::string page = text(*bytes);
    EXPECT_EQ(page.find("@@"), std::string::npos) << path << ": a placeholder is left";
    for (std::size_t i = 0; i < page.size(); ++i) {
      if (page[i] == '\n') {
        ASSERT_TRUE(i > 0 && page[i - 1] == '\r') << path << ": bare LF at " << i;
      }
    }
  });
  EXPECT_EQ(iterated, pages.size());
  EXPECT_FALSE(assets->get("/nothing.html"));
}

TEST(BuiltinPages, TitlebarDecompresses) {
  const auto assets = make_builtin_page_assets();
  const auto page = assets->get("/titlebar.html");
  ASSERT_TRUE(page);
  EXPECT_NE(text(*page).find("<html"), std::string::npos);
}

TEST(BuiltinPages, ContextOwnsTheTable) {
  const auto context = build_app_context(make_builtin_page_assets());
  ASSERT_TRUE(context.page_assets);
  EXPECT_TRUE(context.page_assets->get("/titlebar.html"));
}

}  // namespace
}  // namespace bv::manifest
