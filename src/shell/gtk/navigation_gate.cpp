// The socket on which the web processes ask about top-level navigations.
#include "shell/gtk/navigation_gate.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <system_error>

#include <gio/gunixsocketaddress.h>

#include "shell/gtk/callback_guard.hpp"
#include "shell/gtk/navigation_protocol.hpp"

namespace bv::shell::gtk {
namespace {

// One web process's connection: questions are lines "<page id> <kind> <url>"
// (navigation_protocol.hpp), each answered with "1\n" (go on) or "0\n"
// (cancel), in order.
struct Connection {
  std::weak_ptr<NavigationGate::Decide> decide;
  GObjectPtr<GSocketConnection> connection;
  GObjectPtr<GDataInputStream> input;
};

void read_next(Connection* connection);

std::optional<DocumentRequest> kind_of(char mark) {
  switch (mark) {
    case kMarkedDocumentRequest:
      return DocumentRequest::Marked;
    case kPossibleDocumentRequest:
      return DocumentRequest::Possible;
    default:
      return std::nullopt;
  }
}

bool answer(const Connection& connection, const std::string& line) {
  auto decide = connection.decide.lock();
  if (!decide) return false;
  const auto space = line.find(' ');
  std::uint64_t page_id = 0;
  bool allowed = false;
  if (space != std::string::npos && line.size() > space + 3 && line[space + 2] == ' ') {
    const auto [end, error] = std::from_chars(line.data(), line.data() + space, page_id);
    const auto kind = kind_of(line[space + 1]);
    if (error == std::errc() && end == line.data() + space && kind) {
      allowed = guard_value("navigation question", false,
                            [&] { return (*decide)(page_id, *kind, line.substr(space + 3)); });
    }
  }
  GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection.connection.get()));
  return g_output_stream_write_all(output, allowed ? "1\n" : "0\n", 2, nullptr, nullptr, nullptr) != FALSE;
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  gsize length = 0;
  GCharPtr line(g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr));
  if (!line || !answer(*connection, std::string(line.get(), length))) {
    delete connection;  // closed, broken or no longer wanted
    return;
  }
  read_next(connection);
}

void read_next(Connection* connection) {
  g_data_input_stream_read_line_async(connection->input.get(), G_PRIORITY_DEFAULT, nullptr, on_line, connection);
}

gboolean on_incoming(GSocketService*, GSocketConnection* incoming, GObject*, gpointer data) {
  auto* decide = static_cast<std::weak_ptr<NavigationGate::Decide>*>(data);
  // Only processes of our own user may ask.
  GCredentials* peer = g_socket_get_credentials(g_socket_connection_get_socket(incoming), nullptr);
  const bool own_user = peer && g_credentials_get_unix_user(peer, nullptr) == getuid();
  if (peer) g_object_unref(peer);
  if (!own_user) return FALSE;
  auto* connection = new Connection{*decide, retain(incoming), nullptr};
  connection->input =
      adopt(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection->connection.get()))));
  read_next(connection);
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
