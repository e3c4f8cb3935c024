// Placeholder bodies until native downloads land.
#include "downloads/commands.hpp"
#include "downloads/native_downloads.hpp"

namespace bv::downloads {
// Every event gets true, so requested downloads proceed to their unchanged destination.
bool forward_download_event(const shell::AppHandle&, shell::Webview, shell::DownloadEvent&) { return true; }
// Both commands answer with the same fixed rejection.
void save_blob_download(shell::AppHandle, shell::Invoke invoke) { invoke.responder.reject("not available"); }
void download_api_pdf(shell::AppHandle, shell::Invoke invoke) { invoke.responder.reject("not available"); }
}  // namespace bv::downloads
