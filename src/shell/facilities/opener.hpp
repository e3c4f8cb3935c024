#pragma once
// The opener: hands a URL to the desktop's default handler for its scheme,
// never through a shell command line.
#include <memory>
#include <string_view>

#include "shell/app.hpp"

namespace bv::shell {

// Managed state registered by opener_plugin().
class Opener {
 public:
  explicit Opener(AppHandle app) : app_(std::move(app)) {}
  // Success, or the desktop's error text.
  Status open_url(std::string_view url) const;

 private:
  AppHandle app_;
};

[[nodiscard]] std::unique_ptr<Plugin> opener_plugin();

// Opens with the registered Opener; an error when the facility is missing.
Status open_with_system_handler(const AppHandle& app, std::string_view url);

}  // namespace bv::shell
