#include "manifest/config.hpp"

#include "base/build_config.hpp"
#include "manifest/permission_data.hpp"

namespace bv::manifest {

const nlohmann::ordered_json* ApplicationConfig::facility(std::string_view name) const {
  const auto it = facilities.find(std::string(name));
  return it == facilities.end() ? nullptr : &it->second;
}

ApplicationConfig make_application_config() {
  ApplicationConfig c;
  // Identity.
  c.product_name = "brenvolta";
  c.version = std::string(config::version);
  c.identifier = std::string(config::identifier);

  // Application section: no windows from the configuration, no policy of the
  // shell's own, no isolation, the capabilities by reference in their order.
  for (auto id : permission_data::capability_list()) c.app.security.capabilities.emplace_back(std::string(id));

  // Build section.
  c.build.local_pages_folder = "../web";

  // Packaging section.
  c.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};

  // Facility configuration; objects are filled in key order, innermost first.
  {
    nlohmann::ordered_json schemes = nlohmann::ordered_json::array({"brenvolta"});
    nlohmann::ordered_json desktop = nlohmann::ordered_json::object();
    desktop["schemes"] = std::move(schemes);
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["desktop"] = std::move(desktop);
    c.facilities.emplace("deep-link", std::move(entry));
  }
  // A build without an update endpoint is updated by a package manager: no
  // updater entry, so start-up adds no update facility and never asks.
  if (!config::update_endpoint.empty()) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["endpoints"] = nlohmann::ordered_json::array({std::string(config::update_endpoint)});
    entry["pubkey"] = std::string(config::update_pubkey);
    nlohmann::ordered_json windows = nlohmann::ordered_json::object();
    windows["installMode"] = "passive";
    entry["windows"] = std::move(windows);
    c.facilities.emplace("updater", std::move(entry));
  }
  return c;
}

}  // namespace bv::manifest
