#pragma once
// The API PDF command: fetches a PDF export of the API with the page's
// bearer token and saves it where the user chooses.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "url/url.hpp"

namespace bv::downloads {

inline constexpr std::size_t max_pdf_bytes = 104'857'600;
inline constexpr std::string_view default_pdf_file_name = "Monatsbericht.pdf";

struct ApiPdfSettings {
  std::string api_host;  // lower case
  std::string ca_file;   // further trust anchors (tests); empty: the system's store
};

// The API host of this build.
[[nodiscard]] ApiPdfSettings default_api_pdf_settings();

// "Server response is not a PDF document".
[[nodiscard]] std::string make_not_pdf_error();

// An https URL on the API host whose query holds output=pdf (value in any case).
[[nodiscard]] bool is_api_pdf_link(const url::Url& url, std::string_view api_host);

// "{code} {reason phrase}", e.g. "404 Not Found".
[[nodiscard]] std::string http_status_text(long code);

// The command's result: true (saved), false (cancelled) or the error text.
[[nodiscard]] std::expected<bool, std::string> run_api_pdf_download(const shell::AppHandle& app,
                                                                    const shell::Invoke& invoke,
                                                                    const ApiPdfSettings& settings);

}  // namespace bv::downloads
