// The update facility's pure parts: release manifests, Content-Length and
// package archives.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/semver.hpp"
#include "shell/facilities/package_archive.hpp"
#include "shell/facilities/updater.hpp"

namespace bv::shell {
namespace {

using updater_detail::parse_content_length;
using updater_detail::parse_release_manifest;

// Fixes the running version and the platform key that manifests are looked up under; the
// dereference relies on the given text being a valid version.
UpdaterSettings settings_for(std::string_view current) {
  UpdaterSettings s;
  s.current_version = *base::parse_semantic_version(current);
  s.target = "linux-x86_64";
  return s;
}

// A well-formed manifest whose only variable part is the version, with a single entry under the
// same platform key that settings_for sets.
std::string manifest(std::string_view version) {
  return R"({"version":")" + std::string(version) +
         R"(","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":"http://127.0.0.1/p.tar.gz","signature":"c2ln"}}})";
}

// The outer expected value reports a successful parse, and the inner optional holds a record only
// when an update is offered. With 0.1.1 running, 0.1.1-beta.1 ranks below it and offers nothing,
// while 1.0.0-alpha ranks above it and offers an update. The test also expects 0.1.1+build.1 to
// count as newer.
TEST(ReleaseManifest, UpdateOnlyWhenNewer) {
  struct Case {
    std::string_view manifest_version;
    bool update;
  } cases[] = {
      {"0.2.0", true},  {"0.1.2", true},         {"1.0.0-alpha", true}, {"0.1.1", false},
      {"0.1.0", false}, {"0.1.1-beta.1", false}, {"0.0.9", false},      {"0.1.1+build.1", true},
  };
  for (const auto& c : cases) {
    auto r = parse_release_manifest(manifest(c.manifest_version), settings_for("0.1.1"));
    ASSERT_TRUE(r.has_value()) << c.manifest_version << ": " << r.error();
    EXPECT_EQ(r->has_value(), c.update) << c.manifest_version;
  }
}

TEST(ReleaseManifest, RecordCarriesBothVersionsAndTheEntry) {
  auto r = parse_release_manifest(manifest("0.2.0"), settings_for("0.1.1"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->version, "0.2.0");
  EXPECT_EQ((*r)->current_version, "0.1.1");
  EXPECT_EQ((*r)->download_url, "http://127.0.0.1/p.tar.gz");
  EXPECT_EQ((*r)->signature, "c2ln");
}

TEST(ReleaseManifest, MalformedManifestsAreErrors) {
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"({"platforms":{}})",
      R"({"version":2,"platforms":{}})",
      R"({"version":"two","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
      R"({"version":"0.2.0"})",
      R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
      R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u"}}})",
      R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":1,"signature":"s"}}})",
      R"({"version":"0.2.0","platforms":{"linux-x86_64":"u"}})",
  };
  // Each text must fail to parse, not merely offer no update. The cases cover the wrong JSON
  // shape, a missing, non-string or unparsable version, missing platforms, no entry for
  // linux-x86_64, and entries without a string url and signature.
  for (const char* text : bad) EXPECT_FALSE(parse_release_manifest(text, settings_for("0.1.1")).has_value()) << text;
}

// 18446744073709551615 is UINT64_MAX, so one more overflows and must give nullopt. One leading
// plus sign is accepted, but a minus, a second plus, an exponent, letters, leading whitespace and
// empty text are not.
TEST(ContentLength, DecimalsThatFitIn64Bits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"100", 100},
      {"+100", 100},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
      {" 100", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text), c.value) << c.text;
}

// Builds a ustar archive in memory and gzips it.
struct TarBuilder {
  std::vector<std::uint8_t> tar;
  void add(const std::string& name, std::string_view data, char type = '0', std::string_view link = {}) {
    std::uint8_t h[512] = {};
    // The name field is 100 bytes; longer names are cut here, not carried in any other field.
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0755);
    // The size goes in 11 octal digits at offset 124. For example, 10 bytes of data are written as
    // 00000000012.
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011o", static_cast<unsigned>(data.size()));
    h[156] = static_cast<std::uint8_t>(type);
    if (!link.empty()) std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(h + 257, "ustar", 5);
    tar.insert(tar.end(), h, h + 512);
    tar.insert(tar.end(), data.begin(), data.end());
    // Pads to the next 512-byte block: a 512-byte header plus 10 data bytes gives 522, which
    // rounds up to 1024.
    tar.resize((tar.size() + 511) / 512 * 512, 0);
  }
  std::vector<std::uint8_t> gz() const {
    std::vector<std::uint8_t> t = tar;
    // Two zero blocks of 512 bytes mark the end of the archive.
    t.resize(t.size() + 1024, 0);
    z_stream zs{};
    // Adding 16 to MAX_WBITS makes zlib write a gzip wrapper instead of a zlib header.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound sizes the buffer so that the single Z_FINISH call below can finish the whole
    // stream.
    std::vector<std::uint8_t> out(deflateBound(&zs, t.size()));
    zs.next_in = t.data();
    zs.avail_in = static_cast<uInt>(t.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  }
};

TEST(PackageArchive, ReadsFilesAndFolders) {
  TarBuilder b;
  b.add("./bin/", "", '5');
  b.add("./bin/brenvolta", "#!/bin/sh\n");
  b.add("share/applications/brenvolta.desktop", "[Desktop Entry]\n");
  auto entries = read_tar_gz(b.gz(), 1 << 20);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_TRUE((*entries)[0].directory);
  // The leading "./" is dropped, so the path comes back relative.
  EXPECT_EQ((*entries)[1].path, "bin/brenvolta");
  EXPECT_EQ(std::string((*entries)[1].data.begin(), (*entries)[1].data.end()), "#!/bin/sh\n");
  EXPECT_EQ((*entries)[2].path, "share/applications/brenvolta.desktop");
}

TEST(PackageArchive, RefusesWhatCouldWriteOutsideTheInstallation) {
  struct Case {
    std::string name;
    char type;
  } cases[] = {
      {"../evil", '0'}, {"/etc/passwd", '0'}, {"bin/../../x", '0'}, {"bin/link", '2'}, {"bin/hard", '1'}, {"dev", '3'},
  };
  for (const auto& c : cases) {
    TarBuilder b;
    // In tar, type '2' is a symbolic link, '1' a hard link and '3' a character device. Every case
    // gets a link target, which only the link types would use.
    b.add(c.name, "x", c.type, "target");
    EXPECT_FALSE(read_tar_gz(b.gz(), 1 << 20).has_value()) << c.name;
  }
}

TEST(PackageArchive, RefusesDamagedAndOversizedPackages) {
  TarBuilder b;
  b.add("bin/brenvolta", std::string(4096, 'a'));
  auto gz = b.gz();
  EXPECT_FALSE(read_tar_gz(std::vector<std::uint8_t>{1, 2, 3}, 1 << 20).has_value());
  EXPECT_FALSE(read_tar_gz(std::span(gz).first(gz.size() / 2), 1 << 20).has_value());
  // A 1024-byte cap is below the single 4096-byte member. The next line passes the same bytes
  // under a one-megabyte cap, so the failure here comes from the cap alone.
  EXPECT_FALSE(read_tar_gz(gz, 1024).has_value());
  EXPECT_TRUE(read_tar_gz(gz, 1 << 20).has_value());
}

}  // namespace
}  // namespace bv::shell
