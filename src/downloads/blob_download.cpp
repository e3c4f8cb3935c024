#include "downloads/blob_download.hpp"

#include <cstdint>
#include <exception>
#include <span>
#include <utility>
#include <variant>

#include "base/base64.hpp"
#include "downloads/commands.hpp"
#include "downloads/file_io.hpp"
#include "downloads/file_names.hpp"
#include "downloads/save_dialog_handoff.hpp"

namespace bv::downloads {
namespace {

// A string argument moved out of the arguments when it is one; otherwise
// the shell's reader gives the argument error.
shell::Result<std::string> take_string_arg(shell::Invoke& invoke, const char* key) {
  if (!invoke.raw_body && invoke.args.is_object()) {
    auto it = invoke.args.find(key);
    if (it != invoke.args.end() && it->is_string()) return std::move(it->get_ref<std::string&>());
  }
  return shell::read_string_arg(invoke, key);
}

}  // namespace

std::expected<bool, std::string> run_blob_download(const shell::AppHandle& app, shell::Invoke& invoke) {
  auto file_name = shell::read_string_arg(invoke, "filename");
  if (!file_name) return std::unexpected(file_name.error());
  auto data = take_string_arg(invoke, "dataBase64");
  if (!data) return std::unexpected(data.error());

  // Size first: an oversized payload is never decoded.
  if (data->size() > max_blob_base64_bytes) {
    return std::unexpected(std::string("Download payload exceeds 100 MiB safety limit"));
  }
  // Decoded in the text's own storage: a 100 MiB payload needs no second
  // buffer of fresh memory, whose page faults cost more than the decoding.
  if (auto decoded = base::decode_base64_in_place(*data); !decoded) {
    return std::unexpected("Invalid base64 payload: " + decoded.error().message());
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data->data()), data->size());

  const std::string name = sanitize_file_name(*file_name);
  SaveDialogOutcome outcome = ask_save_destination(app, name);
  if (auto* closed = std::get_if<save_outcome::Closed>(&outcome)) return std::unexpected(closed->error);
  if (std::holds_alternative<save_outcome::Cancelled>(outcome)) {
    app.print_stdout_line("[desktop][blob-download] Cancelled for " + name);
    return false;
  }
  const auto& chosen = std::get<save_outcome::Chosen>(outcome);
  if (auto written = write_file(chosen.path, bytes); !written) {
    return std::unexpected("Failed writing file: " + written.error());
  }
  app.print_stdout_line("[desktop][blob-download] Saved " + name);
  return true;
}

void save_blob_download(shell::AppHandle app, shell::Invoke invoke) {
  answer_download_command(invoke, [&] { return run_blob_download(app, invoke); });
}

}  // namespace bv::downloads
