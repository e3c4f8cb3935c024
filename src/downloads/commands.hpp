#pragma once
// The two download commands of the page bridge. Each runs as a task on a
// worker of the runtime and answers the invoke itself: true (saved), false
// (cancelled) or an error text.
#include <exception>
#include <expected>
#include <string>

#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace bv::downloads {

// Runs a command body and answers the page with its outcome: true (saved),
// false (cancelled), or the error text; an escaping exception becomes its text.
template <class Body>
void answer_download_command(const shell::Invoke& invoke, Body&& body) {
  std::expected<bool, std::string> result;
  try {
    result = body();
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  if (result) {
    invoke.responder.resolve(*result);
  } else {
    invoke.responder.reject(result.error());
  }
}

// Saves bytes that the page sends as Base64 (`filename`, `dataBase64`).
void save_blob_download(shell::AppHandle app, shell::Invoke invoke);

// Fetches a PDF export of the API (`url`, `bearerToken`) and saves it.
void download_api_pdf(shell::AppHandle app, shell::Invoke invoke);

}  // namespace bv::downloads
