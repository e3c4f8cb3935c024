#pragma once
// The two download commands of the page bridge. Each runs as a task on a
// worker of the runtime and answers the invoke itself: true (saved), false
// (cancelled) or an error text.
#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace bv::downloads {

// Saves bytes that the page sends as Base64 (`filename`, `dataBase64`).
void save_blob_download(shell::AppHandle app, shell::Invoke invoke);

// Fetches a PDF export of the API (`url`, `bearerToken`) and saves it.
void download_api_pdf(shell::AppHandle app, shell::Invoke invoke);

}  // namespace bv::downloads
