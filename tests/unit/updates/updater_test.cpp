// The update facility's pure parts: release manifests, Content-Length and
// package archives.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/semver.hpp"
#include "updates/package_archive.hpp"
#include "updates/updater.hpp"
#include "updates/updater_install.hpp"

namespace bv::updates {
namespace {

using updater_detail::parse_content_length;
using updater_detail::parse_release_manifest;

// Sets the running version and the platform key for manifest lookup; the dereference assumes the
// given text parses as a version.
UpdaterSettings settings_for(std::string_view current) {
  UpdaterSettings s;
  s.current_version = *base::parse_semantic_version(current);
  s.target = "linux-x86_64";
  return s;
}

// A valid manifest that differs only in its version, with one linux-x86_64 entry.
std::string manifest(std::string_view version) {
  return R"({"version":")" + std::string(version) +
         R"(","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":"http://127.0.0.1/p.tar.gz","signature":"c2ln"}}})";
}

TEST(ReleaseManifest, UpdateOnlyWhenNewer) {
  struct Case {
    std::string_view manifest_version;
    bool update;
  } cases[] = {
      {"0.2.0", true},  {"0.1.2", true},         {"1.0.0-alpha", true}, {"0.1.1", false},
      {"0.1.0", false}, {"0.1.1-beta.1", false}, {"0.0.9", false},      {"0.1.1+build.1", true},
  };
  // has_value on the outer result means the manifest parsed; the inner optional is set only when
  // an update is offered. Against 0.1.1, a pre-release of 0.1.1 offers none, and 1.0.0-alpha
  // offers one.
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
  // Each text must be a parse error rather than "no update": wrong JSON shape, bad or missing
  // version, no platforms, no entry for linux-x86_64, or an entry without string url and
  // signature.
  for (const char* text : bad) EXPECT_FALSE(parse_release_manifest(text, settings_for("0.1.1")).has_value()) << text;
}

// The boundary cases are UINT64_MAX and one above it. A single plus is allowed; whitespace,
// exponents, signs after the first and empty text are refused.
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

// A ustar archive written byte by byte, for headers no well-behaved writer
// makes, gzipped.
struct TarBuilder {
  std::vector<std::uint8_t> tar;
  // declared_size lets the header promise a size other than the data that follows, which a library
  // writer would not produce.
  void add(const std::string& name, std::string_view data, char type = '0', std::string_view link = {},
           std::optional<unsigned> declared_size = std::nullopt) {
    std::uint8_t h[512] = {};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0755);
    // Owner id, group id (offsets 108 and 116) and time (offset 136) are written as octal zeros.
    std::snprintf(reinterpret_cast<char*>(h + 108), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 116), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011o", declared_size.value_or(static_cast<unsigned>(data.size())));
    std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011o", 0);
    h[156] = static_cast<std::uint8_t>(type);
    if (!link.empty()) std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    // Eight bytes at offset 257: "ustar", its NUL and the version "00".
    std::memcpy(h + 257, "ustar\0" "00", 8);
    // The checksum is the sum of all 512 header bytes with its own field counted as eight spaces.
    // It is then written as six octal digits and a NUL, which leaves the field's last space in
    // place.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (auto b : h) sum += b;
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
    tar.insert(tar.end(), h, h + 512);
    tar.insert(tar.end(), data.begin(), data.end());
    // Rounds the archive up to whole 512-byte blocks after the data.
    tar.resize((tar.size() + 511) / 512 * 512, 0);
  }
  std::vector<std::uint8_t> gz() const {
    std::vector<std::uint8_t> t = tar;
    // Two 512-byte zero blocks end the archive.
    t.resize(t.size() + 1024, 0);
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound makes the output large enough for the single Z_FINISH call to complete the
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

// An archive in one of the tar dialects real tools write, through libarchive.
struct Member {
  std::string name;
  unsigned type = AE_IFREG;
  std::string data;
  std::string symlink;
  std::string hardlink;
};

// Writes the members into a fixed one-megabyte buffer, which `used` reports the filled length of,
// then trims to that length. Each archive built here must fit within that megabyte.
std::vector<std::uint8_t> write_archive(int format, const std::vector<Member>& members) {
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format(a, format);
  archive_write_add_filter_gzip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    // Folders get 0755 and all other members 0644; ReadsEveryTarDialectAlike expects 0644 back on
    // the file it reads.
    archive_entry_set_perm(e, m.type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    if (!m.symlink.empty()) archive_entry_set_symlink(e, m.symlink.c_str());
    if (!m.hardlink.empty()) {
      archive_entry_set_hardlink(e, m.hardlink.c_str());
      // A hard link carries no data of its own, so its size is reset to zero and the data write
      // below is skipped for it.
      archive_entry_set_size(e, 0);
    }
    archive_write_header(a, e);
    if (!m.data.empty() && m.hardlink.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

std::string text_of(const ArchiveEntry& e) { return std::string(e.data.begin(), e.data.end()); }

TEST(PackageArchive, ReadsEveryTarDialectAlike) {
  // GNU headers carry long names in extra members, pax in extended headers,
  // ustar in a prefix field: all must read as the same plain paths.
  const std::string long_dir = "share/icons/hicolor/" + std::string(90, 'd');
  // long_dir is 20 + 90 = 110 characters and long_name is 129, both over the 100-byte name field.
  // Each dialect must therefore store the name its own way.
  const std::string long_name = long_dir + "/apps/brenvolta.png";
  struct Dialect {
    const char* name;
    int format;
  } dialects[] = {{"gnu", ARCHIVE_FORMAT_TAR_GNUTAR},
                  {"pax", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED},
                  {"ustar", ARCHIVE_FORMAT_TAR_USTAR}};
  for (const auto& d : dialects) {
    const auto package = write_archive(d.format, {{"./", AE_IFDIR},
                                                  {"./bin/", AE_IFDIR},
                                                  {"./bin/brenvolta", AE_IFREG, "#!/bin/sh\n"},
                                                  {long_name, AE_IFREG, "png"}});
    auto entries = read_tar_gz(package, 1 << 20);
    ASSERT_TRUE(entries) << d.name << ": " << entries.error();
    ASSERT_EQ(entries->size(), 3u) << d.name;  // "./" is passed over
    EXPECT_TRUE((*entries)[0].directory) << d.name;
    // "./bin/" reads back as "bin", with both the leading "./" and the trailing slash removed.
    EXPECT_EQ((*entries)[0].path, "bin") << d.name;
    EXPECT_EQ((*entries)[1].path, "bin/brenvolta") << d.name;
    EXPECT_EQ(text_of((*entries)[1]), "#!/bin/sh\n") << d.name;
    // The mode comes through from the header: write_archive set 0644 for regular files.
    EXPECT_EQ((*entries)[1].mode, 0644u) << d.name;
    EXPECT_EQ((*entries)[2].path, long_name) << d.name;
    EXPECT_EQ(text_of((*entries)[2]), "png") << d.name;
  }
}

TEST(PackageArchive, SkipsTheRootFolderEntryAsTarWritesIt) {
  // `tar -C tree -czf pkg .` begins with the folder "./".
  TarBuilder b;
  // The root entry must be skipped, not refused, so that archives made with tar's "." form can
  // still install.
  b.add("./", "", '5');
  b.add("./bin/", "", '5');
  b.add("./bin/brenvolta", "#!/bin/sh\n");
  auto entries = read_tar_gz(b.gz(), 1 << 20);
  ASSERT_TRUE(entries) << entries.error();
  // Of three members only two remain, because "./" yields no entry.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].path, "bin");
  EXPECT_EQ((*entries)[1].path, "bin/brenvolta");
}

TEST(PackageArchive, RefusesWhatCouldWriteOutsideTheInstallation) {
  struct Case {
    const char* what;
    Member member;
  } cases[] = {
      {"parent folder", {"../evil", AE_IFREG, "x"}},
      {"parent folder inside", {"bin/../../x", AE_IFREG, "x"}},
      {"absolute path", {"/etc/passwd", AE_IFREG, "x"}},
      {"symbolic link", {"bin/link", AE_IFLNK, "", "/etc/passwd"}},
      {"relative symbolic link", {"bin/link", AE_IFLNK, "", "brenvolta"}},
      {"hard link", {"bin/hard", AE_IFREG, "", "", "bin/brenvolta"}},
      {"character device", {"bin/dev", AE_IFCHR}},
      {"fifo", {"bin/fifo", AE_IFIFO}},
  };
  for (const auto& c : cases) {
    for (int format : {ARCHIVE_FORMAT_TAR_GNUTAR, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED}) {
      // Each bad member follows a well-formed file, so the refusal shows that one bad member
      // spoils the whole archive, in both GNU and pax forms.
      const auto package = write_archive(format, {{"bin/brenvolta", AE_IFREG, "x"}, c.member});
      EXPECT_FALSE(read_tar_gz(package, 1 << 20).has_value()) << c.what << " in format " << format;
    }
  }
}

TEST(PackageArchive, TakesOnlyTheSubtreeAndStripsItsFolder) {
  // The release tarball: links and the marker around the version tree.
  const auto package = write_archive(ARCHIVE_FORMAT_TAR_GNUTAR, {
                                                                    {"./", AE_IFDIR},
                                                                    {"./bin/brenvolta", AE_IFLNK, "", "../lib/x"},
                                                                    {"./lib/brenvolta/current", AE_IFLNK, "", "versions/0.2.0"},
                                                                    {"./lib/brenvolta/installation", AE_IFREG, "m"},
                                                                    {"./lib/brenvolta/versions/0.2.0/", AE_IFDIR},
                                                                    {"./lib/brenvolta/versions/0.2.0/bin/brenvolta", AE_IFREG, "new"},
                                                                    {"./lib/brenvolta/versions/0.2.0x/evil", AE_IFREG, "no"},
                                                                });
  // The third argument selects the subtree, and its folder is stripped from the returned paths.
  // Members outside it, including links and the marker, are dropped without refusing the archive.
  // "0.2.0x/evil" is also dropped, so the match is on whole path components, not on a text prefix.
  // The subtree's own folder entry does not appear among the results.
  auto entries = read_tar_gz(package, 1 << 20, "lib/brenvolta/versions/0.2.0");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].path, "bin/brenvolta");
  EXPECT_EQ(text_of((*entries)[0]), "new");

  // Inside the subtree the rules hold; outside it, paths must still be safe.
  const auto link_inside = write_archive(ARCHIVE_FORMAT_TAR_GNUTAR,
                                         {{"lib/brenvolta/versions/0.2.0/bin/brenvolta", AE_IFLNK, "", "/bin/sh"}});
  // Inside the subtree the link rule still applies, so a link named like the program is refused.
  EXPECT_FALSE(read_tar_gz(link_inside, 1 << 20, "lib/brenvolta/versions/0.2.0").has_value());
  const auto unsafe_outside = write_archive(ARCHIVE_FORMAT_TAR_GNUTAR, {{"../../x", AE_IFREG, "x"}});
  // A path that climbs out with ".." is refused even though it lies outside the selected subtree.
  EXPECT_FALSE(read_tar_gz(unsafe_outside, 1 << 20, "lib/brenvolta/versions/0.2.0").has_value());
  const auto file_as_root = write_archive(ARCHIVE_FORMAT_TAR_GNUTAR, {{"lib/brenvolta/versions/0.2.0", AE_IFREG, "x"}});
  // The subtree root must be a folder; a regular file at that path refuses the archive.
  EXPECT_FALSE(read_tar_gz(file_as_root, 1 << 20, "lib/brenvolta/versions/0.2.0").has_value());
}

TEST(PackageArchive, RefusesDamagedAndOversizedPackages) {
  // Two members of 4096 bytes each, 8192 in total.
  const auto package = write_archive(ARCHIVE_FORMAT_TAR_GNUTAR, {{"bin/brenvolta", AE_IFREG, std::string(4096, 'a')},
                                                                 {"bin/other", AE_IFREG, std::string(4096, 'b')}});
  EXPECT_TRUE(read_tar_gz(package, 1 << 20).has_value());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint64_t cap;
  } cases[] = {
      {"not an archive", {1, 2, 3}, 1 << 20},
      {"cut in half", std::vector<std::uint8_t>(package.begin(), package.begin() + package.size() / 2), 1 << 20},
      {"one member over the cap", package, 1024},
      {"members together over the cap", package, 6000},
  };
  // A cap of 6000 is above either member (4096) but below both together (8192), so the cap limits
  // the total unpacked size, not only each member.
  for (const auto& c : cases) EXPECT_FALSE(read_tar_gz(c.bytes, c.cap).has_value()) << c.what;

  // A header that promises more data than follows.
  TarBuilder lying;
  // The header claims 100000 bytes, but only 3 bytes follow, then padding and the two end blocks.
  lying.add("bin/brenvolta", "abc", '0', {}, 100000u);
  EXPECT_FALSE(read_tar_gz(lying.gz(), 1 << 20).has_value());
}

namespace fs = std::filesystem;

// Every path below `root` with its kind and contents (link targets, bytes).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // recursive_directory_iterator does not follow linked folders by default, so "current" is
  // recorded once as a link instead of its version tree being copied under it.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    // Links are tested first because is_directory follows the link and would report "current" as a
    // folder.
    if (it->is_symlink()) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "folder";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

ArchiveEntry file_entry(std::string path, std::string text, std::uint32_t mode = 0644) {
  // The braces fill the entry in the order path, folder flag, mode, bytes.
  return {std::move(path), false, mode, std::vector<std::uint8_t>(text.begin(), text.end())};
}

// A marked installation of version 0.1.1 in a temporary prefix.
class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and different tests apart. remove_all
    // clears whatever an earlier aborted run left.
    prefix = fs::temp_directory_path() / ("bv-install-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(prefix);
    root = prefix / "lib" / "brenvolta";
    fs::create_directories(root / "versions/0.1.1/bin");
    fs::create_directories(root / "versions/0.1.1/lib/brenvolta/web-extensions");
    std::ofstream(root / "versions/0.1.1/bin/brenvolta") << "old program";
    std::ofstream(root / "versions/0.1.1/lib/brenvolta/web-extensions/libbv-navigation.so") << "old extension";
    // The marker file; removing it makes locate refuse, as the unmarked case below shows.
    std::ofstream(root / "installation") << "marker\n";
    // A relative link, so the layout stays valid wherever the temporary prefix lies.
    fs::create_directory_symlink("versions/0.1.1", root / "current");
    fs::create_directories(prefix / "bin");
    // The public command reaches the program only through current, so relinking current is what
    // changes which version runs.
    fs::create_symlink("../lib/brenvolta/current/bin/brenvolta", prefix / "bin/brenvolta");
    // exe is the real file inside the version tree, not the public link.
    exe = root / "versions/0.1.1/bin/brenvolta";
  }
  void TearDown() override { fs::remove_all(prefix); }

  update_install::Installation installation() {
    auto inst = update_install::locate(exe);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(inst) << inst.error();
    return *inst;
  }
  static std::vector<ArchiveEntry> new_tree() {
    // One folder, an executable 0755 file and a plain 0644 file.
    return {{"bin", true, 0755, {}}, file_entry("bin/brenvolta", "new program", 0755),
            file_entry("share/applications/brenvolta.desktop", "[Desktop Entry]\n")};
  }

  fs::path prefix, root, exe;
};

TEST_F(InstallationTest, OnlyAMarkedInstallationIsReplaced) {
  EXPECT_EQ(installation().running_version, "0.1.1");
  // The prefix is derived from the layout, two folders above the lib/brenvolta root.
  EXPECT_EQ(installation().prefix(), prefix);

  struct Case {
    const char* what;
    std::function<fs::path()> arrange;
    const char* reason;
  } cases[] = {
      {"build tree", [&] {
         fs::create_directories(prefix / "build/src");
         std::ofstream(prefix / "build/CMakeCache.txt") << "";
         // None of the program paths in these cases needs to exist. locate decides from the
         // surroundings: a CMakeCache.txt in a folder above, or no versions layout at all.
         return prefix / "build/src/brenvolta";
       }, "runs from its build tree"},
      {"copied program", [&] {
         fs::create_directories(prefix / "Downloads");
         return prefix / "Downloads/brenvolta";
       }, "is not part of an installation that updates itself"},
      {"unmarked installation", [&] {
         fs::remove(root / "installation");
         return exe;
       }, "is not marked as one that updates itself"},
  };
  for (const auto& c : cases) {
    const auto located = update_install::locate(c.arrange());
    ASSERT_FALSE(located) << c.what;
    // Matching on a part of the message checks that each refusal gives its own reason.
    EXPECT_NE(located.error().find(c.reason), std::string::npos) << c.what << ": " << located.error();
  }
}

TEST_F(InstallationTest, SwitchCommitAndRollBack) {
  // The snapshot covers links, folders and bytes, so a rollback must restore every one of them.
  const auto before = snapshot(prefix);
  auto inst = installation();
  ASSERT_TRUE(update_install::install_tree(inst, "0.2.0", new_tree()));
  EXPECT_EQ(update_install::current_version(inst), "0.2.0");
  // Reading through prefix/bin/brenvolta crosses both links, which proves current now points at
  // the new tree.
  std::ifstream program(prefix / "bin/brenvolta");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(program), {}), "new program");
  EXPECT_TRUE(fs::exists(root / "update-journal"));

  // Undone: byte for byte as before.
  ASSERT_TRUE(update_install::roll_back(inst, "0.1.1", "0.2.0"));
  EXPECT_EQ(snapshot(prefix), before);

  // Committed: the old tree and the journal are gone, nothing else is left.
  ASSERT_TRUE(update_install::install_tree(inst, "0.2.0", new_tree()));
  // Same argument order as roll_back. After commit, only the new tree and the relinked current
  // remain.
  update_install::commit(inst, "0.1.1", "0.2.0");
  auto after = snapshot(prefix);
  EXPECT_EQ(after["lib/brenvolta/current"], "link versions/0.2.0");
  EXPECT_EQ(after.count("lib/brenvolta/versions/0.1.1"), 0u);
  EXPECT_EQ(after.count("lib/brenvolta/update-journal"), 0u);
  EXPECT_EQ(after["lib/brenvolta/versions/0.2.0/bin/brenvolta"], "file new program");
}

TEST_F(InstallationTest, AFailurePartWayLeavesTheInstallationAsItWas) {
  const auto before = snapshot(prefix);
  auto inst = installation();
  // The second file needs a folder where the first one is a file.
  std::vector<ArchiveEntry> clash = {file_entry("bin/brenvolta", "new"), file_entry("bin/brenvolta/x", "y")};
  // The second entry needs bin/brenvolta to be a folder after the first made it a file. The partly
  // written tree must be removed, and current must stay unchanged.
  EXPECT_FALSE(update_install::install_tree(inst, "0.2.0", clash));
  EXPECT_EQ(snapshot(prefix), before);
  // A program that is no longer the current version does not install.
  fs::remove(root / "current");
  // current now names a version that does not exist, while the located installation still records
  // 0.1.1 as running, so the install is refused.
  fs::create_directory_symlink("versions/0.1.0", root / "current");
  EXPECT_FALSE(update_install::install_tree(inst, "0.2.0", new_tree()));
}

TEST_F(InstallationTest, RecoveryUndoesAnUncommittedSwitchAndClearsLeftovers) {
  const auto before = snapshot(prefix);
  auto inst = installation();
  ASSERT_TRUE(update_install::install_tree(inst, "0.2.0", new_tree()));
  // A staging folder left by an updater that stopped part-way; recover must remove it along with
  // its contents.
  fs::create_directories(root / ".brenvolta-update-4242/bin");
  std::ofstream(root / ".brenvolta-update-4242/bin/brenvolta") << std::string(1000, 'x');
  {
    // The lock lasts as long as the returned object, so it is released at the end of this block.
    // recover runs while it is held.
    auto lock = update_install::try_lock(inst);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(update_install::try_lock(inst)) << "a second updater must not get the lock";
    update_install::recover(inst);
  }
  EXPECT_EQ(snapshot(prefix), before);

  // Cut short before the switch: journal and new tree there, `current` old.
  ASSERT_TRUE(update_install::install_tree(inst, "0.2.0", new_tree()));
  fs::remove(root / "current");
  // Puts current back on the old tree while the journal and the new tree stay, as if the process
  // stopped before the switch.
  fs::create_directory_symlink("versions/0.1.1", root / "current");
  update_install::recover(inst);
  EXPECT_EQ(snapshot(prefix), before);

  // After a commit cut short, the old tree is what is left to remove.
  ASSERT_TRUE(update_install::install_tree(inst, "0.2.0", new_tree()));
  // Without the journal, the switch counts as committed, so recover only removes the old tree and
  // keeps 0.2.0 current.
  fs::remove(root / "update-journal");
  update_install::recover(inst);
  EXPECT_FALSE(fs::exists(root / "versions/0.1.1"));
  EXPECT_EQ(update_install::current_version(inst), "0.2.0");
}


TEST_F(InstallationTest, AJournalThatCannotBeWrittenWholeLeavesNothing) {
  // The disk fills while the journal is written: every file of the new tree
  // fits (none is longer than the limit), the journal does not.
  const auto before = snapshot(prefix);
  auto inst = installation();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // 16 bytes fits each file of new_tree: "[Desktop Entry]\n" is exactly 16 and "new program" is
  // 11.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto installed = update_install::install_tree(inst, "0.2.0", new_tree());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(installed);
  // The error must name the journal, which shows that the file-size limit was hit there.
  EXPECT_NE(installed.error().find("update-journal"), std::string::npos) << installed.error();
  EXPECT_EQ(snapshot(prefix), before);
}

TEST_F(InstallationTest, WhatIsNotASmallRegularJournalIsPassedOverWithOneLine) {
  const auto before = snapshot(prefix);
  auto inst = installation();
  const fs::path journal = root / "update-journal";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool said;
  } cases[] = {
      // Opening a FIFO to read would wait for a writer forever.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(journal.c_str(), 0644), 0); }, true},
      // Reading an endless device would grow without end.
      {"link to an endless device", [&] { fs::create_symlink("/dev/zero", journal); }, true},
      {"link to a journal", [&] {
         // Even well-formed journal contents are refused when they sit behind a link.
         std::ofstream(prefix / "elsewhere") << "previous 0.1.1\nnext 0.2.0\n";
         fs::create_symlink(prefix / "elsewhere", journal);
       }, true},
      {"large file", [&] { std::ofstream(journal) << std::string(64 * 1024, 'x'); }, true},
      {"garbled small file", [&] { std::ofstream(journal) << "previous\n"; }, false},
  };
  for (const auto& c : cases) {
    c.arrange();
    ::testing::internal::CaptureStderr();
    update_install::recover(inst);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // symlink_status checks the journal path itself, so a leftover link counts as present even
    // when its target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(journal))) << c.what;
    // Each refused kind of file gives exactly one line on standard error; a garbled regular file
    // is removed silently.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), c.said ? 1 : 0) << c.what << ": " << said;
    if (c.said) {
      EXPECT_NE(said.find("update-journal"), std::string::npos) << c.what << ": " << said;
    }
    // The link target lives outside lib/brenvolta, so it is removed here before the snapshot
    // comparison; recover removed only the journal.
    fs::remove(prefix / "elsewhere");
    EXPECT_EQ(snapshot(prefix), before) << c.what;
  }
}

TEST_F(InstallationTest, ATreeAProgramRunsFromStaysUntilALaterStart) {
  const auto before = snapshot(prefix);
  auto inst = installation();
  const fs::path new_exe = root / "versions/0.2.0/bin/brenvolta";

  // Committed while another program still runs the old version.
  {
    // While the old tree is held as running, neither commit nor the later recover may delete it.
    auto running = update_install::hold_running_tree(exe);
    ASSERT_TRUE(running.held());
    ASSERT_TRUE(update_install::install_tree(inst, "0.2.0", new_tree()));
    update_install::commit(inst, "0.1.1", "0.2.0");
    EXPECT_TRUE(fs::exists(exe));
    update_install::recover(inst);
    EXPECT_TRUE(fs::exists(exe)) << "removed while in use";
  }
  // With the hold released at the end of the block, recover finishes the deletion that commit left
  // undone.
  update_install::recover(inst);
  EXPECT_FALSE(fs::exists(root / "versions/0.1.1"));
  EXPECT_EQ(update_install::current_version(inst), "0.2.0");

  // Undone while a program started from the new tree still runs.
  SetUp();
  inst = installation();
  ASSERT_TRUE(update_install::install_tree(inst, "0.2.0", new_tree()));
  {
    auto running = update_install::hold_running_tree(new_exe);
    ASSERT_TRUE(running.held());
    ASSERT_TRUE(update_install::roll_back(inst, "0.1.1", "0.2.0"));
    EXPECT_EQ(update_install::current_version(inst), "0.1.1");
    EXPECT_TRUE(fs::exists(new_exe)) << "removed while in use";
    // Nor can a new tree of that version replace it.
    EXPECT_FALSE(update_install::install_tree(inst, "0.2.0", new_tree()));
    EXPECT_TRUE(fs::exists(new_exe));
  }
  update_install::recover(inst);
  // After the hold ends, recover removes the rolled-back tree, and the installation matches its
  // state before the test.
  EXPECT_EQ(snapshot(prefix), before);

  // Outside a versioned tree nothing is held.
  EXPECT_FALSE(update_install::hold_running_tree(prefix / "build/src/brenvolta").held());
}

TEST_F(InstallationTest, ANewVersionLeftForLaterWaitsForTheProgramThatLeftIt) {
  const auto before = snapshot(prefix);
  auto inst = installation();
  // place_tree writes the new tree without relinking current, and defer records it as pending.
  ASSERT_TRUE(update_install::place_tree(inst, "0.2.0", new_tree()));
  ASSERT_TRUE(update_install::defer(inst, "0.2.0"));
  {
    // The hold stands for the deferring program still running; until it ends, the pending version
    // stays recorded but cannot be taken.
    auto deferring = update_install::hold_pending(inst);
    ASSERT_TRUE(deferring.held());
    // recover leaves a pending record alone while its owner holds it, and current stays on 0.1.1.
    update_install::recover(inst);  // a second start meanwhile
    EXPECT_EQ(update_install::pending_version(inst), "0.2.0");
    EXPECT_EQ(update_install::current_version(inst), "0.1.1");
    EXPECT_FALSE(update_install::take_pending(inst)) << "taken while the deferring program runs";
  }
  auto taken = update_install::take_pending(inst);
  ASSERT_TRUE(taken);
  // Taking, switching and forgetting are separate steps, done here in that order. Afterwards
  // current is 0.2.0 and nothing is pending.
  ASSERT_TRUE(update_install::switch_to(inst, "0.2.0"));
  update_install::forget_pending(inst);
  EXPECT_EQ(update_install::current_version(inst), "0.2.0");
  EXPECT_FALSE(update_install::pending_version(inst));

  // A record whose tree is gone is dropped, and with it nothing else.
  SetUp();
  inst = installation();
  // A pending record without a placed tree. recover drops it, and since the snapshot matches, it
  // removes nothing else.
  ASSERT_TRUE(update_install::defer(inst, "0.2.0"));
  update_install::recover(inst);
  EXPECT_FALSE(update_install::pending_version(inst));
  EXPECT_EQ(snapshot(prefix), before);
}

}  // namespace
}  // namespace bv::updates
