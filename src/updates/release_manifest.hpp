#pragma once
// The release manifest: the JSON the update endpoint answers with.
//
//   {"version": "0.2.0", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "…", "signature": "…"}, …}}
// `signature` is the Base64 text of a minisign signature file whose trusted
// comment carries the words "version:{version}" and "platform:{target}": the
// manifest itself is not signed, so the signed comment ties the package to the
// version the manifest claims and to this platform.
#include <optional>
#include <string>
#include <string_view>

#include "base/semver.hpp"
#include "shell/types.hpp"

namespace bv::updates {

using shell::Result;

struct UpdateRecord {
  std::string version;          // the release manifest's version
  std::string current_version;  // the application's version
  std::string download_url;
  std::string signature;        // Base64 of the minisign signature file
  std::string notes;
  std::string pub_date;
};

// Reads a release manifest for this platform (`target`, "linux-" + machine
// architecture) and the running version. None: the release is not newer. An
// error when the manifest is not of the expected shape.
[[nodiscard]] Result<std::optional<UpdateRecord>> parse_release_manifest(std::string_view json,
                                                                         std::string_view target,
                                                                         const base::Version& current_version);

}  // namespace bv::updates
