// The socket on which the web processes ask about top-level navigations.
#include "shell/gtk/navigation_gate.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <gio/gunixsocketaddress.h>

#include "shell/gtk/callback_guard.hpp"
#include "shell/gtk/navigation_protocol.hpp"

namespace bv::shell::gtk {
namespace {

// One web process's connection: questions are lines
// "<page id> <token> <fence> <hop> <url>" (navigation_protocol.hpp), each
// answered with "1\n" (go on) or "0\n" (cancel), in order: the next line is
// read only once the last one is answered.
struct Connection {
  std::weak_ptr<NavigationGate::Decide> decide;
  GObjectPtr<GSocketConnection> connection;
  GObjectPtr<GDataInputStream> input;
};

void read_next(std::shared_ptr<Connection> connection);

std::optional<bool> redirected_of(char mark) {
  switch (mark) {
    case kFirstRequest:
      return false;
    case kRedirectedRequest:
      return true;
    default:
      return std::nullopt;
  }
}

template <class Number>
std::optional<Number> number_of(std::string_view text) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<NavigationQuestion> parse_question(const std::string& line) {
  // Four fields, then the URL (which may hold blanks of its own).
  std::string_view rest(line);
  std::string_view fields[4];
  for (auto& field : fields) {
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos || blank == 0) return std::nullopt;
    field = rest.substr(0, blank);
    rest.remove_prefix(blank + 1);
  }
  const auto page_id = number_of<std::uint64_t>(fields[0]);
  const auto fence = number_of<std::uint64_t>(fields[2]);
  const auto redirected = fields[3].size() == 1 ? redirected_of(fields[3][0]) : std::nullopt;
  if (!page_id || !fence || !redirected) return std::nullopt;
  return NavigationQuestion{*page_id, std::string(fields[1]), *fence, *redirected, std::string(rest)};
}

bool write_answer(Connection& connection, bool allowed) {
  GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection.connection.get()));
  return g_output_stream_write_all(output, allowed ? "1\n" : "0\n", 2, nullptr, nullptr, nullptr) != FALSE;
}

// Hands the question on; false when the connection is no longer wanted.
bool answer(const std::shared_ptr<Connection>& connection, const std::string& line) {
  auto decide = connection->decide.lock();
  if (!decide) return false;
  auto question = parse_question(line);
  if (!question) {
    if (!write_answer(*connection, false)) return false;
    read_next(connection);
    return true;
  }
  // The answer reads on; one that never comes leaves the extension to its
  // own timeout, after which it drops the connection.
  auto answered = std::make_shared<bool>(false);
  NavigationGate::Answer reply = [connection, answered](bool allowed) {
    if (std::exchange(*answered, true)) return;
    if (write_answer(*connection, allowed)) read_next(connection);
  };
  const bool handed_on = guard_value("navigation question", false, [&] {
    (*decide)(std::move(*question), reply);
    return true;
  });
  if (!handed_on) reply(false);
  return true;
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  // The pending read held the connection; it is released here unless the
  // question keeps it.
  std::shared_ptr<Connection> connection(std::move(*static_cast<std::shared_ptr<Connection>*>(data)));
  delete static_cast<std::shared_ptr<Connection>*>(data);
  gsize length = 0;
  GCharPtr line(g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr));
  if (!line) return;  // closed or broken
  (void)answer(connection, std::string(line.get(), length));
}

void read_next(std::shared_ptr<Connection> connection) {
  GDataInputStream* input = connection->input.get();
  g_data_input_stream_read_line_async(input, G_PRIORITY_DEFAULT, nullptr, on_line,
                                      new std::shared_ptr<Connection>(std::move(connection)));
}

gboolean on_incoming(GSocketService*, GSocketConnection* incoming, GObject*, gpointer data) {
  auto* decide = static_cast<std::weak_ptr<NavigationGate::Decide>*>(data);
  // Only processes of our own user may ask.
  GCredentials* peer = g_socket_get_credentials(g_socket_connection_get_socket(incoming), nullptr);
  const bool own_user = peer && g_credentials_get_unix_user(peer, nullptr) == getuid();
  if (peer) g_object_unref(peer);
  if (!own_user) return FALSE;
  auto connection = std::make_shared<Connection>();
  connection->decide = *decide;
  connection->connection = retain(incoming);
  connection->input =
      adopt(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection->connection.get()))));
  read_next(std::move(connection));
  return TRUE;
}

}  // namespace

NavigationGate::~NavigationGate() {
  if (service_) {
    g_socket_service_stop(service_.get());
    g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
  }
}

std::optional<std::string> NavigationGate::start(Decide decide) {
  decide_owner_ = std::make_shared<Decide>(std::move(decide));
  // An abstract socket leaves nothing behind however the process ends; its
  // name is not guessable, and peers are checked when they connect.
  std::string name = "bv-nav-";
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", g_random_int());
    name += part;
  }
  GSocketAddress* address =
      g_unix_socket_address_new_with_type(name.c_str(), -1, G_UNIX_SOCKET_ADDRESS_ABSTRACT);
  service_ = adopt(g_socket_service_new());
  const bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(service_.get()), address,
                                                       G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                                       nullptr, nullptr) != FALSE;
  g_object_unref(address);
  if (!listening) return std::nullopt;
  auto* weak = new std::weak_ptr<Decide>(decide_owner_);
  g_signal_connect_data(service_.get(), "incoming", G_CALLBACK(on_incoming), weak,
                        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Decide>*>(data); },
                        static_cast<GConnectFlags>(0));
  g_socket_service_start(service_.get());
  return name;
}

std::optional<std::filesystem::path> find_web_extension_folder() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const auto folder = program.parent_path().parent_path() / "lib" / "brenvolta" / "web-extensions";
  if (!std::filesystem::is_regular_file(folder / kWebExtensionFile, error)) return std::nullopt;
  return folder;
}

}  // namespace bv::shell::gtk
