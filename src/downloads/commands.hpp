#pragma once
// The two download commands of the page bridge. Each runs as a task of the
// asynchronous runtime, reads its own arguments and answers the invoke's
// responder itself (true: saved, false: cancelled, or an error text).
#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace bv::downloads {

// Arguments `filename` and `dataBase64`.
void save_blob_download(shell::AppHandle app, shell::Invoke invoke);
// Arguments `url` and `bearerToken` (string or null).
void download_api_pdf(shell::AppHandle app, shell::Invoke invoke);

}  // namespace bv::downloads
