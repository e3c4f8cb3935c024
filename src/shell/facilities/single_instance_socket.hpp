#pragma once
// The single-instance facility's socket and message format, apart from the
// facility so they can be tested on their own. Internal to the shell.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "shell/types.hpp"

namespace bv::shell::single_instance {

// Bounds of a hand-over message.
inline constexpr std::size_t kMaxArgs = 4096;
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
inline constexpr std::size_t kMaxActivationTokenBytes = 1024;

// What a later start hands over.
struct Handover {
  std::vector<std::string> args;  // program path first
  std::string cwd;
  // The desktop's token for the launch that made this start (Wayland's
  // XDG_ACTIVATION_TOKEN, X11's DESKTOP_STARTUP_ID); empty when none. The
  // running instance needs it to be allowed to raise its window.
  std::string activation_token;
};

// The activation token a later start was given in its environment, if it is
// one we pass on: XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID.
[[nodiscard]] std::string activation_token_from_env();
// Tokens are short printable ASCII; anything else is not passed on.
[[nodiscard]] bool is_valid_activation_token(std::string_view token);

// "$XDG_RUNTIME_DIR/{identifier}.sock"; without a runtime folder, the socket
// lies in a private folder "{tmp}/{identifier}-{uid}" (created 0700 when
// missing; refused when it is a symbolic link, not a folder, not owned by
// the user or open to others). `tmp` is for tests; normally "/tmp".
[[nodiscard]] Result<std::filesystem::path> socket_path(std::string_view identifier,
                                                        const std::filesystem::path& tmp = "/tmp");

// Wire form: u32 count, then per string u32 length and bytes (host order;
// both ends run on the same machine). The working folder comes first. With an
// activation token the count word also has kActivationTokenFlag set and the
// token follows the working folder; without one the message is exactly what
// earlier versions send and accept.
inline constexpr std::uint32_t kActivationTokenFlag = 0x8000'0000u;
[[nodiscard]] std::string encode(const Handover& handover);
// None when the bytes are not exactly one well-formed message within bounds.
[[nodiscard]] std::optional<Handover> decode(std::string_view bytes);
// The message at the front of `bytes`, as it arrives piece by piece:
// Incomplete while more bytes could still make it one, Malformed when none can.
enum class PrefixState { Complete, Incomplete, Malformed };
struct Prefix {
  PrefixState state = PrefixState::Incomplete;
  Handover handover;     // when Complete
  std::size_t size = 0;  // the bytes the message takes, when Complete
};
[[nodiscard]] Prefix decode_prefix(std::string_view bytes);
// Messages one after the other (later starts passed on as a whole); none when
// any of them is not well formed.
[[nodiscard]] std::optional<std::vector<Handover>> decode_sequence(std::string_view bytes);
// Why the running instance would refuse the hand-over whole ("it is larger
// than 1 MiB"); none when it is within the bounds.
[[nodiscard]] std::optional<std::string> exceeds_bounds(const Handover& handover);

// The uid of the process at the other end of a connected Unix socket.
[[nodiscard]] std::optional<uid_t> peer_uid(int fd);

// Reads one hand-over from a connected socket whose peer must be `expected_uid`
// (checked before anything is read); none when the peer is another user or
// the message is malformed, too large or too slow.
[[nodiscard]] std::optional<Handover> receive(int fd, uid_t expected_uid);

// The folder of the socket must be the user's alone: owned by `uid` and not
// open to others (no group or other permission bits).
[[nodiscard]] Status check_private_folder(const std::filesystem::path& dir, uid_t uid);

// A later start's side: connects to a listening instance and, when the
// listener runs as `expected_uid`, sends the hand-over. The listener answers
// kTaking once it has the whole message; the start answers kGo when it still
// waits (a start that gave up has closed its end, so the listener drops the
// message), then waits, without a time limit, for kHandled, which the
// listener sends once the start's command line has been handled. Nothing is
// sent to a listener of another user, nor a hand-over the listener would
// refuse for its size. `answer_time_ms` bounds the time until kTaking.
//   Delivered        handled by the running instance
//   NoListener       nobody listens there
//   ForeignListener  a listener of another user
//   TooLarge         beyond the bounds; nothing sent
//   NoAnswer         connected (or queued) but not taken in time
//   Refused          the connection closed before the start was handled:
//                    the listener ended or refused it; nothing was handled
inline constexpr char kTaking = 2;
inline constexpr char kGo = 1;
inline constexpr char kHandled = 1;
enum class SendOutcome { Delivered, NoListener, ForeignListener, TooLarge, NoAnswer, Refused };
inline constexpr int kAnswerTimeoutMs = 5000;
[[nodiscard]] SendOutcome send_to_running_instance(const std::filesystem::path& socket,
                                                   const Handover& handover, uid_t expected_uid,
                                                   int answer_time_ms = kAnswerTimeoutMs);

}  // namespace bv::shell::single_instance
