/*
 * Registers an empty FileDialog as managed state; its presence alone shows that the dialog
 * facility was installed.
 */
#include "shell/facilities/dialog.hpp"

namespace bv::shell {

namespace {

class DialogPlugin final : public Plugin {
 public:
  [[nodiscard]] std::string_view name() const override { return "dialog"; }
  Status initialize(AppHandle app) override { return app.manage(FileDialog{}); }
};

}  // namespace

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace bv::shell
