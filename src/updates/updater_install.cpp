#include "updates/updater_install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <utility>

#include "base/build_config.hpp"
#include "base/diagnostics.hpp"
#include "base/semver.hpp"
#include "base/small_file.hpp"
#include "base/test_hooks.hpp"

namespace bv::updates::update_install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "installation";
constexpr std::string_view kCurrent = "current";
constexpr std::string_view kVersions = "versions";
constexpr std::string_view kJournal = "update-journal";
constexpr std::string_view kPending = "update-pending";
constexpr std::string_view kStagingPrefix = ".brenvolta-update-";
// The package manager's record of the files of our Debian package.
constexpr std::string_view kDpkgFileList = "/var/lib/dpkg/info/brenvolta-desktop.list";

std::string errno_text(int err) { return std::strerror(err); }

std::string pid_suffix() { return std::to_string(::getpid()); }

// A version folder name: a semantic version (no '/', never "." or "..").
bool is_version_name(std::string_view name) { return base::parse_semantic_version(name).has_value(); }

// Makes a folder's entries durable (renames, new and removed names).
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes a new file; one that cannot be written whole (a full disk) is
// removed again, so a failed write leaves no trace.
Status write_file(const fs::path& path, std::span<const std::uint8_t> data, std::uint32_t mode,
                  std::string_view fault_step = {}) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected("cannot write " + path.string() + ": " + errno_text(errno));
  auto fail = [&](int err, bool open) -> Status {
    if (open) ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + errno_text(err));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, true);
    }
    done += static_cast<std::size_t>(n);
    if (!fault_step.empty() && !test_fault(fault_step)) return fail(ENOSPC, true);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0) return fail(errno, true);
  if (::close(fd) != 0) return fail(errno, false);
  return {};
}

// Points `link` at `target` in one step: a new link renamed over the old one.
Status switch_link(const fs::path& link, const std::string& target) {
  const fs::path temporary = link.parent_path() / (std::string(kStagingPrefix) + "link-" + pid_suffix());
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) != 0)
    return std::unexpected("cannot switch " + link.string() + ": " + errno_text(errno));
  if (::rename(temporary.c_str(), link.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected("cannot switch " + link.string() + ": " + errno_text(err));
  }
  sync_folder(link.parent_path());
  return {};
}

std::string versions_target(std::string_view version) { return std::string(kVersions) + "/" + std::string(version); }

struct Journal {
  std::string previous;
  std::string next;
};

// The journal is only ever a few lines.
constexpr off_t kJournalMaxBytes = 4096;

enum class JournalState { Absent, Valid, Unusable };

// Reads the journal without following a link and without blocking: whatever
// else lies there (a FIFO, a device, a link to one, a large file) is not read.
JournalState read_journal(const fs::path& path, Journal& journal) {
  auto text = base::read_small_regular_file(path, static_cast<std::size_t>(kJournalMaxBytes));
  if (!text) return text.error() == base::SmallFileError::Absent ? JournalState::Absent : JournalState::Unusable;
  std::istringstream in(*text);
  std::string key;
  std::string value;
  while (in >> key >> value) {
    if (key == "previous") journal.previous = value;
    if (key == "next") journal.next = value;
  }
  if (!is_version_name(journal.previous) || !is_version_name(journal.next)) return JournalState::Unusable;
  return JournalState::Valid;
}

// A small record of the installation's root, replaced in one step: written
// beside it under a name of our own, then renamed over it.
Status replace_record(const Installation& inst, std::string_view name, std::string_view temporary_stem,
                      const std::string& text, std::string_view fault_step = {}) {
  const fs::path temporary = inst.root / (std::string(kStagingPrefix) + std::string(temporary_stem) + "-" + pid_suffix());
  ::unlink(temporary.c_str());
  if (auto w = write_file(temporary, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0644,
                          fault_step);
      !w)
    return w;
  const fs::path target = inst.root / name;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected("cannot write " + target.string() + ": " + errno_text(err));
  }
  sync_folder(inst.root);
  return {};
}

Status write_journal(const Installation& inst, std::string_view previous, std::string_view next) {
  return replace_record(inst, kJournal, "journal",
                        "previous " + std::string(previous) + "\nnext " + std::string(next) + "\n", "journal-write");
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Opens a version's tree for its lock (a folder opened read-only can be
// locked by every user who may run the program).
int open_tree(const fs::path& tree) {
  return ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Writes the entries into a new staging folder.
Status stage(const fs::path& staging, const std::vector<ArchiveEntry>& entries) {
  std::error_code ec;
  if (!fs::create_directory(staging, ec) || ec)
    return std::unexpected("cannot create " + staging.string() + ": " + (ec ? ec.message() : "it exists"));
  ::chmod(staging.c_str(), 0755);
  std::vector<fs::path> folders{staging};
  bool first_file = true;
  for (const auto& e : entries) {
    const fs::path target = staging / e.path;
    if (e.directory) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected("cannot create " + target.string() + ": " + ec.message());
      ::chmod(target.c_str(), static_cast<mode_t>(e.mode | 0700));
      folders.push_back(target);
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected("cannot create " + target.parent_path().string() + ": " + ec.message());
    if (auto w = write_file(target, e.data, e.mode); !w) return w;
    if (first_file) {
      first_file = false;
      if (auto f = test_fault("stage"); !f) return f;
    }
  }
  for (const auto& folder : folders) sync_folder(folder);
  return {};
}

}  // namespace

Lock::Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Installation> locate(const fs::path& executable) {
  if (executable.empty()) return std::unexpected(std::string("cannot tell where this program is installed"));
  const fs::path bin = executable.parent_path();
  const fs::path tree = bin.parent_path();
  const fs::path versions = tree.parent_path();
  const fs::path root = versions.parent_path();
  const bool in_layout = bin.filename() == "bin" && versions.filename() == kVersions &&
                         is_version_name(tree.filename().string());
  std::error_code ec;
  if (!in_layout) {
    // Not in an installation at all: a build tree, or a program copied elsewhere.
    for (fs::path dir = bin; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
      if (fs::exists(dir / "CMakeCache.txt", ec))
        return std::unexpected("this program runs from its build tree (" + dir.string() +
                               "), which an update never replaces");
      if (dir == bin.parent_path().parent_path().parent_path()) break;  // three folders up are enough
    }
    return std::unexpected("this program (" + executable.string() + ") is not part of an installation that updates itself");
  }
  Installation inst{root, tree.filename().string()};
  struct stat st {};
  if (::lstat((root / kMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::ifstream list{std::string(kDpkgFileList)};
    for (std::string line; std::getline(list, line);) {
      if (line == executable.string())
        return std::unexpected("the installation in " + inst.prefix().string() +
                               " belongs to the package manager, which updates it");
    }
    return std::unexpected("the installation in " + inst.prefix().string() + " is not marked as one that updates itself");
  }
  if (::access(root.c_str(), W_OK) != 0 || ::access(versions.c_str(), W_OK) != 0)
    return std::unexpected("the installation in " + inst.prefix().string() + " is not writable by this user");
  return inst;
}

Result<Lock> try_lock(const Installation& inst) {
  const int fd = ::open((inst.root / kMarker).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open " + (inst.root / kMarker).string() + ": " + errno_text(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return std::unexpected("another update of the installation in " + inst.prefix().string() + " is under way");
  }
  return Lock(fd);
}

std::optional<std::string> current_version(const Installation& inst) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(inst.root / kCurrent, ec);
  if (ec) return std::nullopt;
  const std::string text = target.string();
  const std::string prefix = std::string(kVersions) + "/";
  if (!text.starts_with(prefix)) return std::nullopt;
  std::string name = text.substr(prefix.size());
  if (!is_version_name(name)) return std::nullopt;
  return name;
}

Status place_tree(const Installation& inst, std::string_view version, const std::vector<ArchiveEntry>& entries) {
  if (!is_version_name(version)) return std::unexpected("invalid version " + std::string(version));
  const auto previous = current_version(inst);
  if (!previous) return std::unexpected("the installation in " + inst.prefix().string() + " has no current version");
  if (*previous != inst.running_version)
    return std::unexpected("the installation in " + inst.prefix().string() + " changed to version " + *previous +
                           " after this program started");
  if (*previous == version) return std::unexpected("version " + std::string(version) + " is installed already");
  const fs::path staging = inst.root / (std::string(kStagingPrefix) + pid_suffix());
  const fs::path next_tree = inst.root / kVersions / std::string(version);

  // 1. The new tree, written beside the installation where nothing reads it.
  remove_tree(staging);
  if (auto s = stage(staging, entries); !s) {
    remove_tree(staging);
    return s;
  }
  // 2. The tree under its version's name (a leftover of that name goes
  //    first, unless a program still runs from it). Until the switch, a tree
  //    there that is not current is a leftover to every start.
  Status done = remove_version_tree(inst, version)
                    ? Status{}
                    : std::unexpected("a program still runs from " + next_tree.string());
  if (done && ::rename(staging.c_str(), next_tree.c_str()) != 0)
    done = std::unexpected("cannot move the new version into " + next_tree.string() + ": " + errno_text(errno));
  if (done) {
    sync_folder(next_tree.parent_path());
    done = test_fault("tree");
  }
  if (!done) {
    remove_tree(staging);
    (void)remove_version_tree(inst, version);
    sync_folder(next_tree.parent_path());
    return done;
  }
  return {};
}

Status switch_to(const Installation& inst, std::string_view version) {
  const auto previous = current_version(inst);
  if (!previous) return std::unexpected("the installation in " + inst.prefix().string() + " has no current version");
  // 3. The journal: from here on a start that finds it undoes the switch.
  Status done = write_journal(inst, *previous, version);
  if (done) done = test_fault("journal");
  // 4. The switch.
  if (done) done = switch_link(inst.root / kCurrent, versions_target(version));
  if (done) done = test_fault("switch");
  if (!done) {
    if (auto undone = roll_back(inst, *previous, version); !undone)
      return std::unexpected(done.error() + "; " + undone.error());
    return done;
  }
  return {};
}

Status install_tree(const Installation& inst, std::string_view version, const std::vector<ArchiveEntry>& entries) {
  if (auto placed = place_tree(inst, version, entries); !placed) return placed;
  return switch_to(inst, version);
}

void commit_switch(const Installation& inst) {
  ::unlink((inst.root / kJournal).c_str());
  sync_folder(inst.root);
  (void)test_fault("committed");
}

bool complete_commit(const Installation& inst) {
  if (current_version(inst) != inst.running_version) return false;
  Journal journal;
  if (read_journal(inst.root / kJournal, journal) == JournalState::Valid && journal.next == inst.running_version) {
    commit(inst, journal.previous, journal.next);
  }
  return true;
}

void commit(const Installation& inst, std::string_view previous, std::string_view next) {
  commit_switch(inst);
  if (previous != next) (void)remove_version_tree(inst, previous);
  sync_folder(inst.root / kVersions);
}

Status roll_back(const Installation& inst, std::string_view previous, std::string_view next) {
  if (current_version(inst) != previous) {
    if (auto s = switch_link(inst.root / kCurrent, versions_target(previous)); !s) return s;
  }
  if (previous != next) (void)remove_version_tree(inst, next);
  sync_folder(inst.root / kVersions);
  ::unlink((inst.root / kJournal).c_str());
  sync_folder(inst.root);
  return {};
}

bool remove_version_tree(const Installation& inst, std::string_view version) {
  if (!is_version_name(version)) return false;
  const fs::path tree = inst.root / kVersions / std::string(version);
  const int fd = open_tree(tree);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    struct stat st {};
    if (::lstat(tree.c_str(), &st) != 0) return errno == ENOENT;
    // Not a folder: nothing runs from it.
    remove_tree(tree);
    return true;
  }
  // Every running program holds its tree's lock shared: the tree goes only
  // when nobody runs from it, and this never waits.
  int locked = 0;
  while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    ::close(fd);
    return false;
  }
  remove_tree(tree);
  ::close(fd);
  return true;
}

Lock hold_running_tree(const fs::path& executable) {
  const fs::path tree = executable.parent_path().parent_path();
  if (executable.parent_path().filename() != "bin" || tree.parent_path().filename() != kVersions ||
      !is_version_name(tree.filename().string()))
    return Lock();
  const int fd = open_tree(tree);
  if (fd < 0) return Lock();
  int locked = 0;
  while ((locked = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    // Being removed right now: this start is from a tree that is going.
    ::close(fd);
    return Lock();
  }
  return Lock(fd);
}

Status defer(const Installation& inst, std::string_view version) {
  return replace_record(inst, kPending, "pending", "next " + std::string(version) + "\n");
}

std::optional<std::string> pending_version(const Installation& inst) {
  Journal pending;
  pending.previous = inst.running_version;
  if (read_journal(inst.root / kPending, pending) != JournalState::Valid) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(inst.root / kVersions / pending.next, ec)) return std::nullopt;
  return pending.next;
}

Lock hold_pending(const Installation& inst) {
  const int fd = ::open((inst.root / kPending).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Lock();
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    return Lock();
  }
  return Lock(fd);
}

std::optional<Lock> take_pending(const Installation& inst) {
  const int fd = ::open((inst.root / kPending).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return Lock(fd);
}

void forget_pending(const Installation& inst) {
  ::unlink((inst.root / kPending).c_str());
  sync_folder(inst.root);
}

void recover(const Installation& inst) {
  std::error_code ec;
  const fs::path journal_path = inst.root / kJournal;
  // An update that did not reach its commit is undone, as long as the tree
  // it replaced is still there.
  Journal journal;
  switch (read_journal(journal_path, journal)) {
    case JournalState::Valid:
      if (fs::is_directory(inst.root / kVersions / journal.previous, ec)) {
        (void)roll_back(inst, journal.previous, journal.next);
      } else {
        ::unlink(journal_path.c_str());
      }
      break;
    case JournalState::Unusable: {
      // Nothing it names can be trusted; something that is not a journal at
      // all (a FIFO, a link) is said once, then goes.
      struct stat st {};
      if (::lstat(journal_path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > kJournalMaxBytes))
        base::print_stderr_line("[updater] " + journal_path.string() + " is not a small regular file; it is ignored");
      ::unlink(journal_path.c_str());
      break;
    }
    case JournalState::Absent:
      break;
  }
  // Staging leftovers of any earlier run.
  for (const auto& entry : fs::directory_iterator(inst.root, ec)) {
    if (entry.path().filename().string().starts_with(kStagingPrefix)) remove_tree(entry.path());
  }
  // Trees other than the current one (and one installed to start later):
  // what a committed or undone update had still to remove, unless a program
  // still runs from it.
  const auto current = current_version(inst);
  if (!current || !fs::is_directory(inst.root / kVersions / *current, ec)) return;
  const auto waiting = pending_version(inst);
  if (!waiting || *waiting == *current) forget_pending(inst);
  for (const auto& entry : fs::directory_iterator(inst.root / kVersions, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == *current || (waiting && name == *waiting)) continue;
    (void)remove_version_tree(inst, name);
  }
  sync_folder(inst.root / kVersions);
}

Status test_fault(std::string_view step) {
  const auto hook = base::test_hook("BRENVOLTA_TEST_UPDATE_FAULT");
  if (!hook) return {};
  // Faults one after the other, separated by commas.
  std::string_view rest = *hook;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view spec = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (spec == "crash:" + std::string(step)) ::kill(::getpid(), SIGKILL);
    if (spec == "fail:" + std::string(step))
      return std::unexpected("cannot write the update (" + std::string(step) + "): " + errno_text(ENOSPC));
    // "hold:<step>:<file>" waits there until the file exists (two minutes at most).
    const std::string hold = "hold:" + std::string(step) + ":";
    if (spec.starts_with(hold)) {
      const std::string file(spec.substr(hold.size()));
      for (int i = 0; i < 2400 && ::access(file.c_str(), F_OK) != 0; ++i) ::usleep(50'000);
    }
  }
  return {};
}

}  // namespace bv::updates::update_install
