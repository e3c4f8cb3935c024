// Single instance: socket place, message format, peer check, and a real
// later start handing its command line over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "fake_platform.hpp"
#include "shell/facilities/single_instance.hpp"
#include "shell/facilities/single_instance_socket.hpp"
#include "shell/lifecycle.hpp"

namespace bv::shell {
namespace {

namespace fs = std::filesystem;
using single_instance::Handover;

// A fresh private folder, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in the buffer and creates the folder with mode 0700;
  // std::string::data() is writable from C++17 on.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "bv-si-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Uses the error_code overload, so cleanup never throws from a destructor.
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
  // Saves the previous value before changing it; a nullopt value unsets the variable.
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable if there was none, so no test's setting
  // reaches the next. name_ keeps the caller's pointer, and string literals are passed here.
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

// With XDG_RUNTIME_DIR set, the socket is that folder joined with the app id plus ".sock".
TEST(SingleInstanceSocket, LiesInTheRuntimeFolder) {
  EnvVar runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(single_instance::socket_path("com.brenvolta.desktop").value(),
            fs::path("/run/user/1000/com.brenvolta.desktop.sock"));
}

// Without XDG_RUNTIME_DIR, socket_path uses the folder it is given and creates an "app-<uid>"
// subfolder with mode 0700.
TEST(SingleInstanceSocket, FallbackFolderIsPrivate) {
  EnvVar runtime("XDG_RUNTIME_DIR", std::nullopt);
  TempDir tmp;
  // The uid in the subfolder's name keeps users apart under a shared base folder.
  const fs::path dir = tmp.path() / ("app-" + std::to_string(::getuid()));
  const auto path = single_instance::socket_path("app", tmp.path());
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, dir / "app.sock");
  struct stat st {};
  // lstat, so a symbolic link in the folder's place would be examined itself and not followed.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder open to others, a plain file or a symbolic link is refused.
  ::chmod(dir.c_str(), 0755);
  // The folder has just been opened to group and others (0755), and that alone makes socket_path
  // refuse it.
  EXPECT_FALSE(single_instance::socket_path("app", tmp.path()).has_value());
  fs::remove_all(dir);
  // Puts a plain file holding "x" where the folder was.
  std::ofstream(dir).put('x');
  EXPECT_FALSE(single_instance::socket_path("app", tmp.path()).has_value());
  fs::remove(dir);
  fs::create_directory(tmp.path() / "elsewhere");
  // A link that leads to a real folder is refused all the same.
  fs::create_directory_symlink(tmp.path() / "elsewhere", dir);
  EXPECT_FALSE(single_instance::socket_path("app", tmp.path()).has_value());
}

// decode is strict about length: empty input, one byte short and one byte too many all fail.
TEST(SingleInstanceMessage, RoundTripsAndRefusesMalformedBytes) {
  // The last argument is empty, and it must survive the round trip.
  const Handover handover{{"/usr/bin/brenvolta", "brenvolta://open?path=/x", ""}, "/home/me"};
  const std::string bytes = single_instance::encode(handover);
  const auto back = single_instance::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, handover.args);
  EXPECT_EQ(back->cwd, handover.cwd);

  EXPECT_FALSE(single_instance::decode("").has_value());
  EXPECT_FALSE(single_instance::decode(bytes.substr(0, bytes.size() - 1)).has_value());
  EXPECT_FALSE(single_instance::decode(bytes + "x").has_value());
  // A head word of zero counts no strings, so there is no place for the working folder.
  std::string zero(4, '\0');
  EXPECT_FALSE(single_instance::decode(zero).has_value());
  // A length beyond the bound is refused before anything is allocated for it.
  std::string huge;
  // Eight bytes of native-order words: one string whose length is the bound itself, with none of
  // its bytes present.
  const std::uint32_t count = 1;
  const std::uint32_t length = single_instance::kMaxMessageBytes;
  huge.append(reinterpret_cast<const char*>(&count), 4).append(reinterpret_cast<const char*>(&length), 4);
  EXPECT_FALSE(single_instance::decode(huge).has_value());
}

TEST(SingleInstanceMessage, ArrivesPieceByPieceAndOneAfterAnother) {
  using single_instance::PrefixState;
  const std::string one = single_instance::encode({{"prog", "brenvolta://settings"}, "/home/me"});
  const std::string two = single_instance::encode({{"prog"}, "/", "t_TIME1"});
  // Every proper beginning may still become the message.
  for (std::size_t n = 0; n < one.size(); ++n) {
    EXPECT_EQ(single_instance::decode_prefix(one.substr(0, n)).state, PrefixState::Incomplete) << n;
  }
  // With two messages back to back, size counts only the first, so the reader can go on from that
  // offset.
  const auto first = single_instance::decode_prefix(one + two);
  ASSERT_EQ(first.state, PrefixState::Complete);
  EXPECT_EQ(first.size, one.size());
  EXPECT_EQ(first.handover.args, (std::vector<std::string>{"prog", "brenvolta://settings"}));
  // A count or a length beyond the bounds spoils it before its bytes come.
  const auto words = [](std::uint32_t a, std::uint32_t b) {
    // Builds the first eight bytes of a message: the head word and the first string's length.
    std::string out(reinterpret_cast<const char*>(&a), 4);
    return out.append(reinterpret_cast<const char*>(&b), 4);
  };
  // The length alone exceeds the bound, so the message is Malformed before any of its bytes
  // arrive.
  EXPECT_EQ(single_instance::decode_prefix(words(1, single_instance::kMaxMessageBytes)).state, PrefixState::Malformed);
  EXPECT_EQ(single_instance::decode_prefix(words(0, 0)).state, PrefixState::Malformed);
  // kMaxArgs + 2 strings means the working folder plus kMaxArgs + 1 arguments, one argument too
  // many.
  EXPECT_EQ(single_instance::decode_prefix(words(single_instance::kMaxArgs + 2, 0)).state, PrefixState::Malformed);

  // decode_sequence splits a whole stream into messages: empty input gives none, and a partial
  // message at the end fails the whole stream.
  const auto both = single_instance::decode_sequence(one + two);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].args, std::vector<std::string>{"prog"});
  EXPECT_EQ((*both)[1].activation_token, "t_TIME1");
  EXPECT_EQ(single_instance::decode_sequence("").value().size(), 0u);
  EXPECT_FALSE(single_instance::decode_sequence(one + two.substr(0, 6)).has_value());
}

// exceeds_bounds tells in advance what decode would refuse: nullopt when the message is
// acceptable, or else the reason text.
TEST(SingleInstanceMessage, KnowsWhatTheListenerWouldRefuse) {
  const Handover small{{"prog", "brenvolta://settings"}, "/"};
  EXPECT_EQ(single_instance::exceeds_bounds(small), std::nullopt);
  // Exactly at the bound the listener takes it; one byte more it does not.
  Handover edge{{"prog", ""}, "/"};
  // The second argument starts empty and its length word is already counted, so each byte added
  // grows the message by exactly one byte, up to the bound.
  edge.args[1].assign(single_instance::kMaxMessageBytes - single_instance::encode(edge).size(), 'x');
  ASSERT_EQ(single_instance::encode(edge).size(), single_instance::kMaxMessageBytes);
  EXPECT_EQ(single_instance::exceeds_bounds(edge), std::nullopt);
  EXPECT_TRUE(single_instance::decode(single_instance::encode(edge)).has_value());
  // One byte past the bound: both the prediction and decode refuse it.
  edge.args[1] += 'x';
  EXPECT_EQ(single_instance::exceeds_bounds(edge), "it is larger than 1 MiB");
  EXPECT_FALSE(single_instance::decode(single_instance::encode(edge)).has_value());
  // One argument more than kMaxArgs is refused with its own reason.
  const Handover many{std::vector<std::string>(single_instance::kMaxArgs + 1, "a"), "/"};
  EXPECT_EQ(single_instance::exceeds_bounds(many), "it has more than 4096 arguments");
  EXPECT_FALSE(single_instance::decode(single_instance::encode(many)).has_value());
}

// A token set in the Handover travels between the working folder and the arguments, and the head
// word says it is there.
TEST(SingleInstanceMessage, CarriesTheActivationTokenWithinTheBounds) {
  Handover handover{{"/usr/bin/brenvolta", "brenvolta://settings"}, "/home/me", "launcher-7_TIME4242"};
  const std::string bytes = single_instance::encode(handover);
  const auto back = single_instance::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, handover.args);
  EXPECT_EQ(back->cwd, handover.cwd);
  EXPECT_EQ(back->activation_token, handover.activation_token);
  EXPECT_FALSE(single_instance::decode(bytes.substr(0, bytes.size() - 1)).has_value());

  // Without a token the message is the earlier form, which every version reads.
  handover.activation_token.clear();
  const std::string plain = single_instance::encode(handover);
  // The head word is read in native byte order: 3 counts the working folder and the two arguments,
  // with no flag set.
  std::uint32_t head = 0;
  std::memcpy(&head, plain.data(), 4);
  EXPECT_EQ(head, 3u);
  EXPECT_EQ(single_instance::decode(plain)->activation_token, "");

  // Hand-made messages: head word, then strings.
  const auto message = [](std::uint32_t head_word, const std::vector<std::string>& strings) {
    // Head word, then each string as a native 4-byte length followed by its bytes.
    std::string out(reinterpret_cast<const char*>(&head_word), 4);
    for (const auto& text : strings) {
      const auto length = static_cast<std::uint32_t>(text.size());
      out.append(reinterpret_cast<const char*>(&length), 4).append(text);
    }
    return out;
  };
  // The flag is ORed into the head word beside the count of strings, which then includes the
  // token.
  const std::uint32_t flag = single_instance::kActivationTokenFlag;
  // The flag needs the token's place.
  EXPECT_FALSE(single_instance::decode(message(flag | 1, {"/"})).has_value());
  // Flag with a count of 1 leaves only the working folder and no token, so it fails; a count of 2
  // holds both and no arguments, and it passes.
  EXPECT_TRUE(single_instance::decode(message(flag | 2, {"/", "t_TIME1"})).has_value());
  // A token over its bound spoils the message; one we would not send is dropped.
  const std::string long_token(single_instance::kMaxActivationTokenBytes + 1, 'a');
  // One byte over the token bound fails the whole message.
  EXPECT_FALSE(single_instance::decode(message(flag | 3, {"/", long_token, "prog"})).has_value());
  // An empty token, one with a space, one with a control character and one with a non-ASCII byte
  // are each dropped to "", while the message and its arguments are still read.
  for (const std::string bad : {"", "has space", "bell\a", "\xc3\xa4"}) {
    const auto got = single_instance::decode(message(flag | 3, {"/", bad, "prog"}));
    ASSERT_TRUE(got.has_value()) << bad;
    EXPECT_EQ(got->activation_token, "") << bad;
    EXPECT_EQ(got->args, std::vector<std::string>{"prog"}) << bad;
  }
  // The argument bound counts the token apart.
  std::vector<std::string> many(single_instance::kMaxArgs + 1, "a");
  // The list becomes the working folder, the token "t" and kMaxArgs arguments, kMaxArgs + 2
  // strings, which is accepted; one more argument goes past the bound.
  many.front() = "t";
  many.insert(many.begin(), "/");
  EXPECT_TRUE(single_instance::decode(message(flag | static_cast<std::uint32_t>(many.size()), many)).has_value());
  many.push_back("a");
  EXPECT_FALSE(single_instance::decode(message(flag | static_cast<std::uint32_t>(many.size()), many)).has_value());
}

// activation_token_from_env prefers XDG_ACTIVATION_TOKEN, falls back to DESKTOP_STARTUP_ID when
// the first is unset or invalid ("not a token" has spaces), and gives "" when neither yields a
// token.
TEST(SingleInstanceMessage, TakesTheWaylandTokenBeforeTheX11One) {
  struct Case {
    std::optional<std::string> wayland, x11;
    std::string token;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {"wl-token", std::nullopt, "wl-token"},
      {std::nullopt, "x11-id_TIME5", "x11-id_TIME5"},
      {"wl-token", "x11-id_TIME5", "wl-token"},
      {"not a token", "x11-id_TIME5", "x11-id_TIME5"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Both variables are set or unset for each case and restored when the iteration ends.
    EnvVar wayland("XDG_ACTIVATION_TOKEN", c.wayland);
    EnvVar x11("DESKTOP_STARTUP_ID", c.x11);
    EXPECT_EQ(single_instance::activation_token_from_env(), c.token) << c.wayland.value_or("-") << " "
                                                                      << c.x11.value_or("-");
  }
}

TEST(SingleInstancePeer, OnlyTheSameUserIsHeard) {
  const Handover handover{{"prog", "a"}, "/"};
  const std::string bytes = single_instance::encode(handover);
  for (const bool same_user : {true, false}) {
    // A socketpair makes this process its own peer, so peer_uid must report our uid; expecting uid
    // + 1 plays a foreign sender.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(single_instance::peer_uid(fds[0]), ::getuid());
    // The message is written before receive, so receive finds it waiting.
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // receive gives nothing when the peer's uid differs from the one expected, even for a
    // well-formed message.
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

// Starts the probe program in `cwd` with `args`; its exit status. Its
// standard error goes to `errors` when given.
int run_probe(const fs::path& cwd, const std::vector<std::string>& args, std::string* output = nullptr,
              const fs::path& errors = {}) {
  // The probe's standard output comes back through this pipe.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  std::vector<std::string> argv_text = {BV_SINGLE_INSTANCE_PROBE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argv_text, which lives until execv, and is built before fork. argv[0] is the
  // probe's path, which is why received arguments begin with it.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // In the child: standard output goes to the pipe, standard error to the file if one is given,
  // and the current folder becomes cwd. 126 means chdir failed, 127 means exec failed.
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    if (!errors.empty()) {
      const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    }
    ::close(pipe_fds[0]);
    // The probe sends its current folder as the working folder, so this is what the running
    // instance receives.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent closed its write end just above, so the read loop sees end of file once the child
  // exits.
  std::string out;
  char buffer[256];
  // Reads until end of file, so all of the probe's output is collected before waiting for it.
  ssize_t n = 0;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output) *output = out;
  // -1 when the probe did not exit normally, for example when a signal ended it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The probe started on a thread of its own: a later start ends only once the
// running instance has handled it, which takes the test thread's pumping.
std::future<int> start_probe(const fs::path& cwd, const std::vector<std::string>& args) {
  // The captures are copies, so the thread does not depend on the caller's arguments staying
  // alive.
  return std::async(std::launch::async, [cwd, args] { return run_probe(cwd, args); });
}

// Runs the probe while `shell` pumps its loop; its exit status.
int run_probe_pumping(testing::FakeShell& shell, const fs::path& cwd, const std::vector<std::string>& args) {
  // The shell's loop is pumped until the probe's thread has finished; the pump result is ignored
  // because done.get() reports the outcome.
  auto done = start_probe(cwd, args);
  (void)shell.platform().pump_until(
      [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return done.get();
}

// What one call of the single-instance callback received.
struct Received {
  std::vector<std::string> args;
  std::string cwd;
};

// The first instance listens on a socket in the runtime folder. A later start hands over its
// arguments and working folder, and the callback runs on the main thread.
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
  // The socket's name is the app id under XDG_RUNTIME_DIR, as in LiesInTheRuntimeFolder.
  const fs::path socket = runtime_dir.path() / "com.brenvolta.desktop.sock";
  struct stat st {};
  // lstat, so the path itself must be the socket, with mode 0600.
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TempDir work;
  // Exit status 0 is the probe ending inside the build because another instance is running.
  EXPECT_EQ(run_probe_pumping(shell, work.path(), {"brenvolta://open?path=/x", "--flag"}), 0);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(on_loop);
  EXPECT_EQ(received[0].args,
            (std::vector<std::string>{BV_SINGLE_INSTANCE_PROBE, "brenvolta://open?path=/x", "--flag"}));
  // canonical, because the temporary path may pass through links that the probe's own current
  // folder resolves.
  EXPECT_EQ(fs::path(received[0].cwd), fs::canonical(work.path()));
}

// A socket file with no listener behind it must not make the next start believe an instance is
// running.
TEST(SingleInstance, StaleSocketDoesNotBlockTheFirstStart) {
  TempDir runtime_dir;
  EnvVar runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());
  // A socket file nobody listens on, as a crashed instance leaves it.
  const fs::path socket = runtime_dir.path() / "com.brenvolta.desktop.sock";
  {
    // Bound and then closed without listen(), so connections to this path are refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  std::string output;
  // Status 3 and this output are the probe's first-instance path.
  EXPECT_EQ(run_probe(runtime_dir.path(), {}, &output), 3);
  EXPECT_EQ(output, "first instance\n");
  // The probe removed its socket when it ended.
  EXPECT_FALSE(fs::exists(socket));
}

// Reads a whole file into a string; a missing file gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A listener at `path` that counts what connects to it and what it is sent.
struct CountingListener {
  // -1 when binding or listening failed, which tests check before using the listener.
  int fd = -1;
  explicit CountingListener(const fs::path& path) {
    // Non-blocking, so accept in bytes_received returns at once when no connection is waiting.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The backlog lets connections be made and written to without being accepted until
    // bytes_received runs.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
      ::close(std::exchange(fd, -1));
    }
  }
  ~CountingListener() {
    if (fd >= 0) ::close(fd);
  }
  // Bytes sent over every connection waiting now.
  std::size_t bytes_received() const {
    // Accepts until no connection is waiting and reads each without blocking, so only bytes that
    // have already arrived are counted.
    std::size_t total = 0;
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::recv(c, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) total += static_cast<std::size_t>(n);
      ::close(c);
    }
    return total;
  }
};

// A listener of our own user is ignored when its folder is writable by others. The probe becomes
// the first instance, gives its reason on stderr and sends the listener nothing.
TEST(SingleInstance, AFolderOpenToOthersIsNotTrusted) {
  TempDir runtime_dir;
  EnvVar runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());
  // A listener of our own user, in a folder others may also write to: what
  // answers there could have been put there by anyone.
  CountingListener listener(runtime_dir.path() / "com.brenvolta.desktop.sock");
  ASSERT_GE(listener.fd, 0);
  ::chmod(runtime_dir.path().c_str(), 0777);
  // The folder was made 0777 on the line above.
  std::string output;
  const fs::path errors = runtime_dir.path() / "stderr.txt";
  EXPECT_EQ(run_probe(runtime_dir.path(), {"brenvolta://open?path=/x"}, &output, errors), 3);
  EXPECT_EQ(output, "first instance\n");
  EXPECT_EQ(read_text(errors), "[desktop][single-instance] Starting as the first instance: " +
                                   runtime_dir.path().string() + " is open to other users\n");
  // No bytes arrived on any connection.
  EXPECT_EQ(listener.bytes_received(), 0u);
}

// send_to_running_instance checks the listener's uid before it writes anything.
TEST(SingleInstance, NothingIsSentToAListenerOfAnotherUser) {
  TempDir runtime_dir;
  const fs::path path = runtime_dir.path() / "app.sock";
  CountingListener listener(path);
  ASSERT_GE(listener.fd, 0);
  const Handover handover{{"prog", "brenvolta://open?path=/x"}, "/"};
  // Expecting uid + 1 makes our own listener count as another user's.
  EXPECT_EQ(single_instance::send_to_running_instance(path, handover, ::getuid() + 1),
            single_instance::SendOutcome::ForeignListener);
  EXPECT_EQ(listener.bytes_received(), 0u);
  // A path with nothing at it gives NoListener.
  EXPECT_EQ(single_instance::send_to_running_instance(runtime_dir.path() / "none.sock", handover, ::getuid()),
            single_instance::SendOutcome::NoListener);
}

// A later start counts a hand-over only when the listener answers: silence and a close without an
// answer each get their own outcome.
TEST(SingleInstance, ALaterStartNeverTakesSilenceOrARefusalForAHandOver) {
  TempDir dir;
  const Handover handover{{"prog", "brenvolta://open?path=/x"}, "/"};
  {
    // Somebody listens there and never takes the connection.
    CountingListener listener(dir.path() / "quiet.sock");
    // This listener never accepts, so the connection is made but nothing answers, and the result
    // is NoAnswer.
    ASSERT_GE(listener.fd, 0);
    EXPECT_EQ(single_instance::send_to_running_instance(dir.path() / "quiet.sock", handover, ::getuid(), 300),
              single_instance::SendOutcome::NoAnswer);
  }
  {
    // Somebody takes it and closes without an answer.
    CountingListener listener(dir.path() / "closing.sock");
    ASSERT_GE(listener.fd, 0);
    // The closer waits up to 20 seconds for the connection, then accepts it, reads what is there
    // and closes it without answering.
    std::thread closer([&] {
      pollfd p{listener.fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) == 1) (void)listener.bytes_received();
    });
    EXPECT_EQ(single_instance::send_to_running_instance(dir.path() / "closing.sock", handover, ::getuid()),
              single_instance::SendOutcome::Refused);
    closer.join();
  }
  {
    // What the listener would refuse is not sent at all.
    CountingListener listener(dir.path() / "big.sock");
    ASSERT_GE(listener.fd, 0);
    // This argument alone is as long as the whole bound, so with the working folder and the length
    // words the message exceeds it and is refused before sending.
    const Handover big{{"prog", std::string(single_instance::kMaxMessageBytes, 'x')}, "/"};
    EXPECT_EQ(single_instance::send_to_running_instance(dir.path() / "big.sock", big, ::getuid()),
              single_instance::SendOutcome::TooLarge);
    EXPECT_EQ(listener.bytes_received(), 0u);
  }
}

// The same with a real listener of another user: a child that binds the
// socket in our folder and then listens as "nobody" (needs root).
TEST(SingleInstance, ALaterStartBecomesTheFirstBesideAListenerOfAnotherUser) {
  // Needs root to drop to another user after binding.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  TempDir runtime_dir;
  EnvVar runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());
  const fs::path path = runtime_dir.path() / "com.brenvolta.desktop.sock";
  int report[2];
  int ready[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(ready), 0);
  // The child binds as root, drops to uid and gid 65534 before listen(), signals readiness, then
  // reports how many bytes one connection brought.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The listener's credentials are those at listen().
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0 || ::listen(fd, 4) != 0) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "r", 1);
    // Reports how many bytes the one connection brought, then ends.
    std::size_t total = 0;
    // Waits up to 20 seconds for a connection, then reads until nothing arrives for 2 seconds or
    // the peer closes.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) == 1) {
      const int c = ::accept(fd, nullptr, nullptr);
      char buffer[4096];
      pollfd q{c, POLLIN, 0};
      while (::poll(&q, 1, 2000) == 1) {
        const ssize_t n = ::read(c, buffer, sizeof buffer);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
      }
    }
    (void)!::write(report[1], &total, sizeof total);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char signal = 0;
  // The probe starts only after the child listens, so it finds a foreign listener at the path.
  ASSERT_EQ(::read(ready[0], &signal, 1), 1) << "the listener did not start";

  std::string output;
  const fs::path errors = runtime_dir.path() / "stderr.txt";
  EXPECT_EQ(run_probe(runtime_dir.path(), {"brenvolta://open?path=/x"}, &output, errors), 3);
  EXPECT_EQ(output, "first instance\n");
  EXPECT_EQ(read_text(errors), "[desktop][single-instance] Starting as the first instance: " + path.string() +
                                   " is served by another user\n");
  // Starts at 1, so a reported 0 can only have come from the child.
  std::size_t received = 1;
  EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0u);
  ::close(report[0]);
  ::close(ready[0]);
  // Reaps the child once its report is read.
  int status = 0;
  ::waitpid(child, &status, 0);
}

// A later start's activation token is set on the platform just before the callback focuses the
// window, and it is reset to none afterwards.
TEST(SingleInstance, TheLaterStartsTokenFocusesItsWindow) {
  TempDir runtime_dir;
  EnvVar runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());
  testing::FakeShell shell;
  int calls = 0;
  shell.builder().plugin(single_instance_plugin([&](AppHandle app, std::vector<std::string>, std::string) {
    ++calls;
    (void)app.find_window("main")->focus();
  }));
  AppHandle app = shell.build();
  ASSERT_TRUE(app.build_window(WindowBuilder("main")).has_value());
  // Clears the calls made while building, so only those from the hand-over are compared.
  shell.platform().clear_calls();
  {
    // The probe inherits this variable, and activation_token_from_env takes the token from it.
    EnvVar token("DESKTOP_STARTUP_ID", "launcher-3_TIME99");
    EXPECT_EQ(run_probe_pumping(shell, runtime_dir.path(), {}), 0);
  }
  // Pumps until the callback has run, before the recorded platform calls are compared.
  ASSERT_TRUE(shell.platform().pump_until([&] { return calls == 1; }));
  EXPECT_EQ(shell.platform().calls(), (std::vector<std::string>{"set_activation_token launcher-3_TIME99",
                                                                "focus_window main", "set_activation_token none"}));
  // A start without a token sets none.
  shell.platform().clear_calls();
  {
    // With both variables unset the probe sends no token, so no token is set before the focus.
    EnvVar wayland("XDG_ACTIVATION_TOKEN", std::nullopt);
    EnvVar x11("DESKTOP_STARTUP_ID", std::nullopt);
    EXPECT_EQ(run_probe_pumping(shell, runtime_dir.path(), {}), 0);
  }
  ASSERT_TRUE(shell.platform().pump_until([&] { return calls == 2; }));
  EXPECT_EQ(shell.platform().calls(), (std::vector<std::string>{"focus_window main", "set_activation_token none"}));
}

// A running instance built on the fake shell, with what its callback receives.
struct RunningInstance {
  // Members initialise in the order declared: the runtime folder and variable first, then the
  // shell and received, and only then app through start().
  TempDir runtime_dir;
  EnvVar runtime{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
  testing::FakeShell shell;
  std::vector<Received> received;
  // start() builds with the plugin installed, so the instance is listening before any test body
  // runs.
  AppHandle app{start()};
  AppHandle start() {
    // The callback captures this and appends to received, which is declared before app so it
    // already exists.
    shell.builder().plugin(single_instance_plugin([this](AppHandle, std::vector<std::string> args, std::string cwd) {
      received.push_back({std::move(args), std::move(cwd)});
    }));
    return shell.build();
  }
  [[nodiscard]] fs::path socket() const { return runtime_dir.path() / "com.brenvolta.desktop.sock"; }
};

// Connects to the Unix socket at path; the descriptor, or -1 if the connection is refused.
int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // A failed connect closes the socket at once and gives -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client that stalls part way through a message must not keep the running instance from serving
// the next start.
TEST(SingleInstance, AClientThatSendsNothingHoldsUpNoLaterStart) {
  RunningInstance running;
  // Of our own user: connected, the start of a message sent, and no more.
  const int idle = connect_to(running.socket());
  ASSERT_GE(idle, 0);
  // Only the head word of a message is sent, and nothing after it.
  const std::uint32_t count = 1;
  ASSERT_EQ(::write(idle, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  // The probe still ends with status 0 and is the only start delivered, while the idle client
  // stays connected.
  EXPECT_EQ(run_probe_pumping(running.shell, running.runtime_dir.path(), {"brenvolta://open?path=/x"}), 0);
  ASSERT_EQ(running.received.size(), 1u);
  EXPECT_EQ(running.received[0].args, (std::vector<std::string>{BV_SINGLE_INSTANCE_PROBE, "brenvolta://open?path=/x"}));
  ::close(idle);
}

// A command line over the bound ends the later start with status 101 and its reason, and nothing
// reaches the running instance.
TEST(SingleInstance, ACommandLineBeyondTheBoundEndsTheLaterStartWithItsReason) {
  RunningInstance running;
  const fs::path errors = running.runtime_dir.path() / "stderr.txt";
  std::vector<std::string> args{"brenvolta://open?path=/x"};
  // Ten arguments of 120,000 bytes are 1,200,000 bytes, more than 1 MiB.
  args.insert(args.end(), 10, std::string(120'000, 'x'));
  EXPECT_EQ(run_probe(running.runtime_dir.path(), args, nullptr, errors), 101);
  EXPECT_EQ(read_text(errors), "[desktop][single-instance] The running instance does not take this start's "
                               "command line: it is larger than 1 MiB\n");
  // drain runs the loop's pending work, so a message delivered despite the refusal would show up
  // in received.
  running.shell.platform().drain();
  EXPECT_TRUE(running.received.empty());
}

// A listener that never accepts leads the probe to start as the first instance after its wait,
// naming the folder, and its socket is not removed.
TEST(SingleInstance, AListenerThatDoesNotAnswerMakesTheLaterStartTheFirst) {
  TempDir runtime_dir;
  EnvVar runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());
  const fs::path path = runtime_dir.path() / "com.brenvolta.desktop.sock";
  // No running instance is built here; this listener never accepts connections.
  CountingListener listener(path);
  ASSERT_GE(listener.fd, 0);
  std::string output;
  const fs::path errors = runtime_dir.path() / "stderr.txt";
  EXPECT_EQ(run_probe(runtime_dir.path(), {"brenvolta://open?path=/x"}, &output, errors), 3);
  EXPECT_EQ(output, "first instance\n");
  EXPECT_EQ(read_text(errors), "[desktop][single-instance] Starting as the first instance: " + path.string() +
                                   " does not answer within 5 seconds\n");
  // Its socket is left to whoever listens there.
  struct stat st {};
  // The socket file is still there after the probe has ended.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
}

// A plain file or a folder at the socket's path is neither removed nor reused, and the probe
// starts as the first instance.
TEST(SingleInstance, WhatIsNotASocketAtItsPathIsLeftAlone) {
  for (const bool folder : {false, true}) {
    TempDir runtime_dir;
    EnvVar runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());
    const fs::path path = runtime_dir.path() / "com.brenvolta.desktop.sock";
    // Runs twice: once with a folder at the path and once with a file holding "mine".
    if (folder) {
      fs::create_directory(path);
    } else {
      std::ofstream(path) << "mine";
    }
    std::string output;
    const fs::path errors = runtime_dir.path() / "stderr.txt";
    EXPECT_EQ(run_probe(runtime_dir.path(), {}, &output, errors), 3) << folder;
    EXPECT_EQ(output, "first instance\n");
    EXPECT_EQ(read_text(errors),
              "[desktop][single-instance] Starting as the first instance: " + path.string() + " is not a socket\n");
    // A folder must still be a folder, and a file must keep its contents.
    EXPECT_EQ(folder ? fs::is_directory(path) : read_text(path) == "mine", true);
  }
}

// Whether a probe started with start_probe has ended.
bool ended(std::future<int>& probe) { return probe.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// The callback records whether the probe is still running while its start is handled, which shows
// that a later start waits for the handling.
TEST(SingleInstance, ALaterStartEndsOnlyOnceItsCommandLineIsHandled) {
  TempDir runtime_dir;
  EnvVar runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());
  testing::FakeShell shell;
  std::future<int> probe;
  // nullopt until the callback runs, so a callback that never ran fails the check too.
  std::optional<bool> waiting_while_handled;
  shell.builder().plugin(single_instance_plugin([&](AppHandle, std::vector<std::string>, std::string) {
    waiting_while_handled = !ended(probe);
  }));
  (void)shell.build();
  // Assigned before the loop is pumped, and the callback runs only during pumping, so it never
  // sees probe unset.
  probe = start_probe(runtime_dir.path(), {"brenvolta://open?path=/x"});
  ASSERT_TRUE(shell.platform().pump_until([&] { return ended(probe); }));
  EXPECT_EQ(probe.get(), 0);
  // The probe ended with status 0, and only after the callback had seen it running.
  EXPECT_EQ(waiting_while_handled, std::optional<bool>(true));
}

// Waits (without the loop) until the hold keeps `count` later starts.
bool wait_held(const LaterStartHold& hold, std::size_t count) {
  // Polls up to 400 times at 50 ms, 20 seconds in all, without pumping the loop.
  for (int i = 0; i < 400; ++i) {
    if (hold.held() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// While a LaterStartHold lives, later starts are taken but neither delivered nor acknowledged;
// when it ends without passing them on, they are delivered in order and then end.
TEST(SingleInstance, LaterStartsDuringAReplacementAreHeldUnacknowledged) {
  RunningInstance running;
  std::vector<std::future<int>> probes;
  {
    // The replacement does not happen: the held later starts are handled
    // here, in order, and only then do they end.
    LaterStartHold hold(running.app);
    probes.push_back(start_probe(running.runtime_dir.path(), {"brenvolta://open?path=/b"}));
    ASSERT_TRUE(wait_held(hold, 1));
    probes.push_back(start_probe(running.runtime_dir.path(), {"brenvolta://open?path=/c"}));
    ASSERT_TRUE(wait_held(hold, 2));
    // Even with the loop drained, held starts reach no callback and their probes keep waiting.
    running.shell.platform().drain();
    EXPECT_TRUE(running.received.empty());
    EXPECT_FALSE(ended(probes[0]));
    EXPECT_FALSE(ended(probes[1]));
  }
  // The hold was destroyed at the brace above; pumping now delivers the held starts and lets both
  // probes end.
  ASSERT_TRUE(running.shell.platform().pump_until([&] { return ended(probes[0]) && ended(probes[1]); }));
  EXPECT_EQ(probes[0].get(), 0);
  EXPECT_EQ(probes[1].get(), 0);
  ASSERT_EQ(running.received.size(), 2u);
  EXPECT_EQ(running.received[0].args[1], "brenvolta://open?path=/b");
  EXPECT_EQ(running.received[1].args[1], "brenvolta://open?path=/c");
  // And later ones as usual again.
  EXPECT_EQ(run_probe_pumping(running.shell, running.runtime_dir.path(), {"brenvolta://open?path=/d"}), 0);
  ASSERT_EQ(running.received.size(), 3u);
  EXPECT_EQ(running.received[2].args[1], "brenvolta://open?path=/d");
}

// A version started by an update, before it takes over what it is passed.
struct NextVersion {
  // shell and received are declared before app, so both exist when start() installs the callback
  // that appends to received.
  testing::FakeShell shell;
  std::vector<Received> received;
  AppHandle app{start()};
  AppHandle start() {
    // The build runs while started-by-update is true, and the flag is reset to false right after
    // so later builds are unaffected.
    set_started_by_update(true);
    shell.builder().plugin(single_instance_plugin([this](AppHandle, std::vector<std::string> args, std::string cwd) {
      received.push_back({std::move(args), std::move(cwd)});
    }));
    AppHandle built = shell.build();
    set_started_by_update(false);
    return built;
  }
};

// A hold can pass its socket and held starts to the version that runs on, which then serves them
// and every later start.
TEST(SingleInstance, TheSocketAndTheHeldStartsPassToTheVersionThatRunsOn) {
  RunningInstance running;
  // Held starts are what pass_on hands over below.
  LaterStartHold hold(running.app);
  auto held = start_probe(running.runtime_dir.path(), {"brenvolta://open?path=/a"});
  // Taken and held (it waits for its acknowledgement), then passed on.
  ASSERT_TRUE(wait_held(hold, 1));
  // The result carries the listener, its inode, the held connections and their messages as bytes.
  const std::optional<PassedOn> passed = hold.pass_on();
  ASSERT_TRUE(passed.has_value());
  ASSERT_EQ(passed->held.size(), 1u);
  const auto messages = single_instance::decode_sequence(passed->messages);
  ASSERT_TRUE(messages.has_value());
  EXPECT_EQ((*messages)[0].args[1], "brenvolta://open?path=/a");
  // Called once the passed-on result has been taken.
  hold.passed();

  // The next version: started by the update, it serves what it was given.
  NextVersion next_version;
  auto& next = next_version.shell;
  auto& received = next_version.received;
  AppHandle next_app = next_version.app;
  // Every descriptor is duplicated, so the next version owns copies apart from those in passed.
  PassedOn copies{::dup(passed->listener), passed->inode, {::dup(passed->held[0])}, passed->messages};
  // The next version delivers the passed messages, which lets the held probe end, and then serves
  // the listener.
  take_over_single_instance(next_app, std::move(copies));
  // The held probe ends only after the next version has handled its start.
  ASSERT_TRUE(next.platform().pump_until([&] { return ended(held); }));
  EXPECT_EQ(held.get(), 0);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args[1], "brenvolta://open?path=/a");
  // A new later start goes to it, not to the version that passed it on.
  EXPECT_EQ(run_probe_pumping(next, running.runtime_dir.path(), {"brenvolta://open?path=/b"}), 0);
  // The new start went to the next version, and the version that passed things on received
  // nothing.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(running.received.empty());
}

// A version from before the socket was passed on commits, acknowledges the
// starts it held itself and sends only their messages: the version that runs
// on handles them and listens on a socket of its own.
TEST(SingleInstance, AnEarlierVersionsHandOverIsHandledAndServedAnew) {
  // NextVersion does not set XDG_RUNTIME_DIR itself, so the test sets it before building.
  TempDir runtime_dir;
  EnvVar runtime{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
  NextVersion next_version;
  auto& next = next_version.shell;
  auto& received = next_version.received;
  AppHandle next_app = next_version.app;
  // Only the messages are filled in; there is no listener and no held connection to take over.
  PassedOn earlier;
  earlier.messages = single_instance::encode({{"/old/brenvolta", "brenvolta://open?path=/a"}, "/home", ""});
  // The next version delivers the earlier version's message and then listens on a socket of its
  // own in the runtime folder.
  take_over_single_instance(next_app, std::move(earlier));
  ASSERT_TRUE(next.platform().pump_until([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0].args[1], "brenvolta://open?path=/a");
  // A new start in the same runtime folder reaches that socket and is delivered second.
  EXPECT_EQ(run_probe_pumping(next, runtime_dir.path(), {"brenvolta://open?path=/b"}), 0);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].args[1], "brenvolta://open?path=/b");
}

}  // namespace
}  // namespace bv::shell
