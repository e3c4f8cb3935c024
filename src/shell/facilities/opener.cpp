/*
 * Registers an Opener that holds the app handle. open_url runs the platform's system handler as a
 * task on the event loop and returns that task's status. The free function finds the managed
 * Opener, or reports that the facility is missing.
 */
#include "shell/facilities/opener.hpp"

#include "shell/app_core.hpp"

namespace bv::shell {

namespace {

class OpenerPlugin final : public Plugin {
 public:
  [[nodiscard]] std::string_view name() const override { return "opener"; }
  Status initialize(AppHandle app) override { return app.manage(Opener(app)); }
};

}  // namespace

Status Opener::open_url(std::string_view url) const {
  const auto& core = app_.core();
  // The URL is copied into the task because the view passed in is not owned.
  return core->on_loop_result([core, u = std::string(url)] { return core->platform().open_with_system_handler(u); });
}

std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<OpenerPlugin>(); }

Status open_with_system_handler(const AppHandle& app, std::string_view url) {
  const Opener* opener = app.try_state<Opener>();
  if (opener == nullptr) return std::unexpected(std::string("the opener facility is not available"));
  return opener->open_url(url);
}

}  // namespace bv::shell
