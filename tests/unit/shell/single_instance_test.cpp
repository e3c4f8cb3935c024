// Single instance: socket place, message format, peer check, and a real
// later start handing its command line over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_platform.hpp"
#include "shell/facilities/single_instance.hpp"
#include "shell/facilities/single_instance_socket.hpp"

namespace bv::shell {
namespace {

namespace fs = std::filesystem;
using single_instance::Handover;

// A fresh private folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "bv-si-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets or unsets an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SingleInstanceSocket, LiesInTheRuntimeFolder) {
  EnvVar runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(single_instance::socket_path("com.brenvolta.desktop").value(),
            fs::path("/run/user/1000/com.brenvolta.desktop.sock"));
}

TEST(SingleInstanceSocket, FallbackFolderIsPrivate) {
  EnvVar runtime("XDG_RUNTIME_DIR", std::nullopt);
  TempDir tmp;
  const fs::path dir = tmp.path() / ("app-" + std::to_string(::getuid()));
  const auto path = single_instance::socket_path("app", tmp.path());
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, dir / "app.sock");
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder open to others, a plain file or a symbolic link is refused.
  ::chmod(dir.c_str(), 0755);
  EXPECT_FALSE(single_instance::socket_path("app", tmp.path()).has_value());
  fs::remove_all(dir);
  std::ofstream(dir).put('x');
  EXPECT_FALSE(single_instance::socket_path("app", tmp.path()).has_value());
  fs::remove(dir);
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", dir);
  EXPECT_FALSE(single_instance::socket_path("app", tmp.path()).has_value());
}

TEST(SingleInstanceMessage, RoundTripsAndRefusesMalformedBytes) {
  const Handover handover{{"/usr/bin/brenvolta", "brenvolta://open?path=/x", ""}, "/home/me"};
  const std::string bytes = single_instance::encode(handover);
  const auto back = single_instance::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, handover.args);
  EXPECT_EQ(back->cwd, handover.cwd);

  EXPECT_FALSE(single_instance::decode("").has_value());
  EXPECT_FALSE(single_instance::decode(bytes.substr(0, bytes.size() - 1)).has_value());
  EXPECT_FALSE(single_instance::decode(bytes + "x").has_value());
  std::string zero(4, '\0');
  EXPECT_FALSE(single_instance::decode(zero).has_value());
  // A length beyond the bound is refused before anything is allocated for it.
  std::string huge;
  const std::uint32_t count = 1;
  const std::uint32_t length = single_instance::kMaxMessageBytes;
  huge.append(reinterpret_cast<const char*>(&count), 4).append(reinterpret_cast<const char*>(&length), 4);
  EXPECT_FALSE(single_instance::decode(huge).has_value());
}

TEST(SingleInstancePeer, OnlyTheSameUserIsHeard) {
  const Handover handover{{"prog", "a"}, "/"};
  const std::string bytes = single_instance::encode(handover);
  for (const bool same_user : {true, false}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(single_instance::peer_uid(fds[0]), ::getuid());
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const uid_t expected = same_user ? ::getuid() : ::getuid() + 1;
    const auto got = single_instance::receive(fds[0], expected);
    EXPECT_EQ(got.has_value(), same_user);
    if (got) {
      EXPECT_EQ(got->args, handover.args);
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// Starts the probe program in `cwd` with `args`; its exit status.
int run_probe(const fs::path& cwd, const std::vector<std::string>& args, std::string* output = nullptr) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  std::vector<std::string> argv_text = {BV_SINGLE_INSTANCE_PROBE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Received {
  std::vector<std::string> args;
  std::string cwd;
};

TEST(SingleInstance, LaterStartHandsOverAndEnds) {
  TempDir runtime_dir;
  EnvVar runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());
  testing::FakeShell shell;
  std::vector<Received> received;
  bool on_loop = false;
  shell.builder().plugin(single_instance_plugin([&](AppHandle app, std::vector<std::string> args, std::string cwd) {
    on_loop = app.on_main_thread();
    received.push_back({std::move(args), std::move(cwd)});
  }));
  AppHandle app = shell.build();
  const fs::path socket = runtime_dir.path() / "com.brenvolta.desktop.sock";
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TempDir work;
  EXPECT_EQ(run_probe(work.path(), {"brenvolta://open?path=/x", "--flag"}), 0);
  ASSERT_TRUE(shell.platform().pump_until([&] { return !received.empty(); }));
  EXPECT_TRUE(on_loop);
  EXPECT_EQ(received[0].args,
            (std::vector<std::string>{BV_SINGLE_INSTANCE_PROBE, "brenvolta://open?path=/x", "--flag"}));
  EXPECT_EQ(fs::path(received[0].cwd), fs::canonical(work.path()));
}

TEST(SingleInstance, StaleSocketDoesNotBlockTheFirstStart) {
  TempDir runtime_dir;
  EnvVar runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());
  // A socket file nobody listens on, as a crashed instance leaves it.
  const fs::path socket = runtime_dir.path() / "com.brenvolta.desktop.sock";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  std::string output;
  EXPECT_EQ(run_probe(runtime_dir.path(), {}, &output), 3);
  EXPECT_EQ(output, "first instance\n");
  // The probe removed its socket when it ended.
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace bv::shell
