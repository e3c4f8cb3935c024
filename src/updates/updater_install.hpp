#pragma once
// The installation an update replaces, and how it is replaced all at once.
//
// An installation that updates itself (cmake/Packaging.cmake) is the folder
// <prefix>/lib/brenvolta:
//   installation                 the marker, written by `cmake --install` and
//                                the release tarball; also the lock of updates
//   current -> versions/<v>      the one link every start goes through
//   versions/<v>/                one whole installation tree per version
//                                (bin/brenvolta, lib/brenvolta/web-extensions, share/)
//   update-journal               only while an update is not committed
//   update-pending               a new version installed to start later
//                                (the page in use asked to stay): the next
//                                start switches to it
//   .brenvolta-update-*          staging, only while an update unpacks
// <prefix>/bin/brenvolta and the desktop files are links through `current`.
//
// Why versioned trees and one link: renaming a new symbolic link over
// `current` is a single atomic step, so every start sees all files of one
// version and none of the other's, whatever fails part-way (a write, a full
// disk, a crash or power loss). The new tree is written beside the running
// one and moved into versions/ whole; a journal naming both versions is
// written before the switch, and removing it once the new version has proven
// its start is the commit. A start that finds a journal while no live update
// holds the lock undoes the switch; leftovers of earlier runs are removed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/types.hpp"
#include "updates/package_archive.hpp"

namespace bv::updates::update_install {

using shell::Result;
using shell::Status;

// The program inside a version's tree.
inline constexpr std::string_view kTreeExecutable = "bin/brenvolta";
// Where a release package keeps the version trees, each in a folder named
// after its version.
inline constexpr std::string_view kPackageVersions = "lib/brenvolta/versions/";

struct Installation {
  std::filesystem::path root;   // <prefix>/lib/brenvolta
  std::string running_version;  // the folder name of the running program's tree
  [[nodiscard]] std::filesystem::path prefix() const { return root.parent_path().parent_path(); }
};

// The installation the executable belongs to, when an update may replace it:
// a marked installation the user can write. Otherwise the reason, as the user
// reads it (build tree, a copied program, a package manager's installation,
// not writable).
[[nodiscard]] Result<Installation> locate(const std::filesystem::path& executable);

// The lock of updates on one installation: held by the updating process from
// before the new tree is staged until the update is committed or undone; a
// crash releases it. Starts do their recovery only while nobody holds it.
class Lock {
 public:
  Lock() = default;
  explicit Lock(int fd) : fd_(fd) {}
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();
  [[nodiscard]] bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
// None when another process holds it.
[[nodiscard]] Result<Lock> try_lock(const Installation& installation);

// The tree `current` names ("0.1.1"), if it is a link into versions/.
[[nodiscard]] std::optional<std::string> current_version(const Installation& installation);

// Writes the entries as the tree of `version` and moves it into versions/,
// without making it current. On failure nothing of it is left.
[[nodiscard]] Status place_tree(const Installation& installation, std::string_view version,
                                const std::vector<ArchiveEntry>& entries);
// Switches `current` to the placed tree of `version`, the journal written
// before. On failure the switch is undone (the placed tree removed too).
[[nodiscard]] Status switch_to(const Installation& installation, std::string_view version);
// place_tree, then switch_to: on any failure the installation is as before.
[[nodiscard]] Status install_tree(const Installation& installation, std::string_view version,
                                  const std::vector<ArchiveEntry>& entries);
// Makes the switch to `next` final: the journal goes, then the previous tree.
void commit(const Installation& installation, std::string_view previous, std::string_view next);
// The commit alone: the journal goes (the previous tree is left to the caller).
void commit_switch(const Installation& installation);
// With the lock held, in the version an update started, when the version that
// installed it ended before its commit: true when `current` names the running
// version, and then the commit is completed (journal and previous tree).
[[nodiscard]] bool complete_commit(const Installation& installation);
// Switches back to `previous` and removes the tree of `next` and the journal.
[[nodiscard]] Status roll_back(const Installation& installation, std::string_view previous, std::string_view next);

// At start, with the lock held: undoes an update that was not committed,
// removes trees other than the current one (and a pending one) and staging
// leftovers. Trees a program still runs from stay for a later start.
void recover(const Installation& installation);

// Removes the tree of `version` unless a program runs from it (that one
// holds the tree's lock shared, see hold_running_tree); never waits. False
// when the tree stays.
bool remove_version_tree(const Installation& installation, std::string_view version);
// The shared lock a running program holds on its own version's tree for as
// long as it runs, so that no update removes the files it runs from. Empty
// for a program outside a versioned tree.
[[nodiscard]] Lock hold_running_tree(const std::filesystem::path& executable);

// A placed tree left to start later: recorded with defer(); the process that
// deferred it holds hold_pending() while it runs, and a later start that
// gets take_pending() (nobody holds it) switches to it.
[[nodiscard]] Status defer(const Installation& installation, std::string_view version);
[[nodiscard]] std::optional<std::string> pending_version(const Installation& installation);
[[nodiscard]] Lock hold_pending(const Installation& installation);
[[nodiscard]] std::optional<Lock> take_pending(const Installation& installation);
void forget_pending(const Installation& installation);

// The end-to-end build variant lets a test make a step fail or end the
// process there, or wait there until a file exists ("fail:<step>",
// "crash:<step>", "hold:<step>:<file>" in BRENVOLTA_TEST_UPDATE_FAULT, several
// separated by commas); other builds ignore the variable. Steps: stage, tree,
// journal-write, journal, switch, confirmed, committed; and, in the new
// version, started (once it has confirmed its start).
[[nodiscard]] Status test_fault(std::string_view step);

}  // namespace bv::updates::update_install
