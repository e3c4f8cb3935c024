/*
 * Serves the download_api_pdf command. It accepts only https PDF exports of the configured API
 * host and fetches one with a client built for this request. The head is judged inside the stream
 * before any body arrives, and the body is kept in a BodyBuffer capped at max_pdf_bytes. The
 * callbacks set flags that are read after stream returns. A checked body is written where the save
 * dialog says, giving true when saved, false when cancelled, or an error text.
 */
#include "downloads/api_pdf_download.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "base/ascii.hpp"
#include "base/build_config.hpp"
#include "base/unicode_space.hpp"
#include "downloads/body_buffer.hpp"
#include "downloads/commands.hpp"
#include "downloads/file_io.hpp"
#include "downloads/file_names.hpp"
#include "downloads/save_dialog_handoff.hpp"
#include "policy/redact.hpp"
#include "shell/facilities/http.hpp"

namespace bv::downloads {
namespace {

using base::ascii_lowercase;

constexpr std::chrono::seconds pdf_request_timeout{90};

// Header values that are plain visible ASCII (or tab) are read; others are not trusted.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

bool has_pdf_signature(std::span<const std::uint8_t> body) {
  static constexpr std::string_view signature = "%PDF-";
  return body.size() >= signature.size() && std::equal(signature.begin(), signature.end(), body.begin());
}

}  // namespace

ApiPdfSettings default_api_pdf_settings() {
  ApiPdfSettings settings;
  // The host is lowercased so that is_api_pdf_link can compare it directly. An origin that does
  // not parse leaves api_host at its default.
  if (auto origin = url::parse(config::api_origin)) settings.api_host = ascii_lowercase(origin->host().value_or(""));
  settings.ca_file = std::string(config::extra_ca_file);
  return settings;
}

std::string make_not_pdf_error() { return "Server response is not a PDF document"; }

bool is_api_pdf_link(const url::Url& url, std::string_view api_host) {
  if (url.scheme() != "https") return false;
  if (ascii_lowercase(url.host().value_or("")) != api_host) return false;
  const auto query = url.query();
  if (!query) return false;
  for (const auto& [name, value] : url::parse_urlencoded(*query)) {
    if (name == "output" && ascii_lowercase(value) == "pdf") return true;
  }
  return false;
}

std::string http_status_text(long code) {
  return std::to_string(code) + " " + std::string(shell::canonical_reason_phrase(code));
}

std::expected<bool, std::string> run_api_pdf_download(const shell::AppHandle& app, const shell::Invoke& invoke,
                                                     const ApiPdfSettings& settings) {
  // 1. Arguments.
  auto url_text = shell::read_string_arg(invoke, "url");
  if (!url_text) return std::unexpected(url_text.error());
  auto token = shell::read_optional_string_arg(invoke, "bearerToken");
  if (!token) return std::unexpected(token.error());

  // 2-3. Only PDF exports of the API.
  auto parsed = url::parse(*url_text);
  if (!parsed) return std::unexpected("Invalid URL: " + std::string(url::message(parsed.error())));
  if (!is_api_pdf_link(*parsed, settings.api_host)) {
    return std::unexpected("Blocked PDF download outside " + settings.api_host);
  }

  // 4.
  const std::string label = policy::redact_url_for_log(*parsed);
  app.print_stdout_line("[desktop][pdf-download] Fetching " + label);

  // 5-6. One client for this request alone (its trust anchors are read when it is built).
  auto client = shell::build_http_client(app, {pdf_request_timeout, settings.ca_file});
  if (!client) return std::unexpected("Failed building HTTP client: " + client.error().text);

  // 7.
  shell::HttpRequest request;
  request.url = parsed->href();
  request.headers.emplace_back("Accept", "*/*");
  // An absent or all-white-space token sends no Authorization header; Unicode white space is
  // trimmed, not only ASCII.
  if (*token) {
    const std::string_view trimmed = base::trim_unicode_whitespace(**token);
    if (!trimmed.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(trimmed));
  }

  // 8-13. The head is looked at before the body is read; the body is refused
  // as soon as it grows past the limit.
  std::optional<shell::HttpResponseHead> head;
  bool refused_status = false;
  bool too_large = false;
  BodyBuffer body;
  auto fetched = (*client)->stream(
      request,
      [&](const shell::HttpResponseHead& h) {
        head = h;
        // Returning false stops the stream before any body is read, and refused_status lets the
        // later checks report the HTTP status.
        if (h.status < 200 || h.status > 299) {
          refused_status = true;
          return false;
        }
        // The body goes into one block sized once from the announced length
        // (at most the limit), so no byte is copied twice while it arrives.
        // A block that cannot be had now is tried again as the body grows.
        if (const std::string* length = shell::find_header(h.headers, "Content-Length")) {
          std::size_t n = 0;
          const char* end = length->data() + length->size();
          // Only a length that parses whole is trusted. "5000" reserves 5000 bytes, a number too
          // big for size_t reserves the full limit, and "5000abc" reserves nothing.
          if (const auto [at, ec] = std::from_chars(length->data(), end, n); ec == std::errc() && at == end) {
            (void)body.reserve(std::min(n, max_pdf_bytes));
          } else if (ec == std::errc::result_out_of_range) {
            (void)body.reserve(max_pdf_bytes);
          }
        }
        return true;
      },
      [&](std::span<const std::uint8_t> chunk) {
        // The check is a subtraction so that it cannot overflow. body.size() never exceeds the
        // limit, because a chunk is appended only when it fits: with a limit of 10 and 8 bytes
        // held, a 3-byte chunk is refused.
        if (chunk.size() > max_pdf_bytes - body.size()) {
          too_large = true;
          return false;
        }
        return body.append(chunk);
      });

  // The callbacks' own refusals are reported first, whatever stream returned; head is always set
  // when refused_status is.
  if (refused_status) return std::unexpected("PDF request returned HTTP " + http_status_text(head->status));
  if (too_large) return std::unexpected(std::string("Unexpected PDF payload size"));
  if (!fetched) {
    // No head means the request itself failed; with a head, the body failed to arrive.
    if (!head) return std::unexpected("PDF request failed for " + label + ": " + fetched.error().text);
    return std::unexpected("Failed reading PDF bytes: " + fetched.error().text);
  }

  // 10-11. Name and type only from plain ASCII header values.
  std::string file_name(default_pdf_file_name);
  // A header holding other bytes is skipped, which leaves default_pdf_file_name or an empty type.
  if (const std::string* disposition = shell::find_header(fetched->headers, "Content-Disposition");
      disposition && is_visible_ascii(*disposition)) {
    if (auto name = file_name_from_content_disposition(*disposition)) file_name = std::move(*name);
  }
  std::string content_type;
  if (const std::string* type = shell::find_header(fetched->headers, "Content-Type"); type && is_visible_ascii(*type)) {
    content_type = ascii_lowercase(*type);
  }

  // 13-14.
  if (body.empty() || body.size() > max_pdf_bytes) return std::unexpected(std::string("Unexpected PDF payload size"));
  // Either test is enough: a type such as "application/pdf; charset=binary" contains "pdf", and an
  // untyped body starting with "%PDF-" also passes.
  if (content_type.find("pdf") == std::string::npos && !has_pdf_signature(body.bytes())) {
    return std::unexpected(make_not_pdf_error());
  }

  // 15-18.
  const std::string name = sanitize_file_name(file_name);
  SaveDialogOutcome outcome = ask_save_destination(app, name);
  if (auto* closed = std::get_if<save_outcome::Closed>(&outcome)) return std::unexpected(closed->error);
  if (std::holds_alternative<save_outcome::Cancelled>(outcome)) {
    app.print_stdout_line("[desktop][pdf-download] Cancelled for " + name);
    return false;
  }
  const auto& chosen = std::get<save_outcome::Chosen>(outcome);
  // Nothing is written until the whole body is in memory and checked.
  if (auto written = write_file(chosen.path, body.bytes()); !written) {
    return std::unexpected("Failed writing PDF: " + written.error());
  }
  app.print_stdout_line("[desktop][pdf-download] Saved " + name + " (" + std::to_string(body.size()) + " bytes)");
  return true;
}

void download_api_pdf(shell::AppHandle app, shell::Invoke invoke) {
  // The settings are rebuilt on each call, and answer_download_command receives the outcome along
  // with the invoke to answer.
  answer_download_command(invoke, [&] { return run_api_pdf_download(app, invoke, default_api_pdf_settings()); });
}

}  // namespace bv::downloads
