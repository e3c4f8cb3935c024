/*
 * Turns the update endpoint's JSON text into an update record for one platform, or none when the
 * release is not newer than the running version. Parsing runs without exceptions, so malformed
 * JSON gives a discarded value and fails the object check with the same error as a valid
 * non-object. The version, the platforms object, the target's entry and its url and signature
 * strings are required in that order, each with its own error, all before the version comparison,
 * so an incomplete manifest is an error even for an older release.
 */
#include "updates/release_manifest.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace bv::updates {

Result<std::optional<UpdateRecord>> parse_release_manifest(std::string_view json, std::string_view target,
                                                           const base::Version& current_version) {
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::unexpected(std::string("the release manifest is not a JSON object"));
  const auto version_it = doc.find("version");
  if (version_it == doc.end() || !version_it->is_string())
    return std::unexpected(std::string("the release manifest has no version"));
  const std::string version_text = version_it->get<std::string>();
  const auto version = base::parse_semantic_version(version_text);
  if (!version) return std::unexpected("the release manifest's version is invalid: " + version.error());
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return std::unexpected(std::string("the release manifest has no platforms"));
  const std::string target_text(target);
  const auto entry = platforms->find(target_text);
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected("the release manifest has no entry for " + target_text);
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return std::unexpected("the release manifest's entry for " + target_text + " is incomplete");

  // Equal versions give none as well as older ones; only a strictly greater release yields a
  // record.
  if (!(*version > current_version)) return std::optional<UpdateRecord>{};

  UpdateRecord r;
  // The manifest's own text is kept, since the signature check later looks for this exact text.
  r.version = version_text;
  r.current_version = current_version.to_string();
  r.download_url = url->get<std::string>();
  r.signature = signature->get<std::string>();
  // Absent or non-string notes and dates leave these fields empty instead of failing.
  if (auto n = doc.find("notes"); n != doc.end() && n->is_string()) r.notes = n->get<std::string>();
  if (auto d = doc.find("pub_date"); d != doc.end() && d->is_string()) r.pub_date = d->get<std::string>();
  return std::optional<UpdateRecord>(std::move(r));
}

}  // namespace bv::updates
