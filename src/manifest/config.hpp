#pragma once
// The application's configuration and package information, fixed at build time.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.hpp"

namespace bv::manifest {

// A content security policy: one text, or directives with their sources.
using ContentSecurityPolicy = std::variant<std::string, std::map<std::string, std::vector<std::string>>>;

struct FileAccessProtocol {
  bool enabled = false;
  std::vector<std::string> scope;  // allowed paths
};

// A capability defined in the configuration itself (this program only refers
// to capabilities by identifier).
struct InlineCapability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
};
using CapabilityEntry = std::variant<std::string /* reference by identifier */, InlineCapability>;

struct SecuritySettings {
  std::optional<ContentSecurityPolicy> content_security_policy;
  std::optional<ContentSecurityPolicy> development_content_security_policy;
  bool freeze_prototype = false;
  // Stops the shell from writing its policy into pages: a flag, or directive names.
  std::variant<bool, std::vector<std::string>> keep_pages_policy = false;
  FileAccessProtocol file_access_protocol;
  std::optional<std::string> isolation_folder;  // none: pages talk to the shell directly
  std::vector<CapabilityEntry> capabilities;
  std::optional<std::map<std::string, std::string>> response_headers;
};

struct WindowDescription {
  std::string label;
};

struct ApplicationSection {
  std::vector<WindowDescription> windows;  // the program creates its windows in code
  SecuritySettings security;
  bool inject_global_page_api = false;
};

struct BuildSection {
  std::optional<std::string> local_pages_folder;  // relative to the configuration's folder
};

struct PackagingSection {
  std::vector<std::string> icons;  // relative to the configuration's folder
};

struct ApplicationConfig {
  // Identity.
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;

  ApplicationSection app;
  BuildSection build;
  PackagingSection packaging;

  // Facility name -> its settings; lookups by exact name. Objects keep their
  // members ordered by key.
  std::unordered_map<std::string, nlohmann::ordered_json> facilities;

  [[nodiscard]] const nlohmann::ordered_json* facility(std::string_view name) const;
};

struct PackageMetadata {
  std::string name;
  base::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The configuration this program is built with.
[[nodiscard]] ApplicationConfig make_application_config();

}  // namespace bv::manifest
