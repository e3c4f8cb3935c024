// Placeholder body until native downloads land.
#include "downloads/native_downloads.hpp"

namespace bv::downloads {
bool forward_download_event(const shell::AppHandle&, shell::Webview, shell::DownloadEvent&) { return true; }
}  // namespace bv::downloads
