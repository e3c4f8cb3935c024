/*
 * Keeps the deep links of the configured schemes. The plugin reads the schemes from the context's
 * "deep-link" entry, takes the start link from this process's command line, and registers a
 * DeepLink as managed state. A later start's arguments go through handle_args, which replaces the
 * current links and raises the deep-link event. The free functions reach the managed DeepLink
 * through the app handle, and fail or do nothing when it is absent.
 */
#include "shell/facilities/deep_link.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "manifest/context.hpp"
#include "shell/process.hpp"

namespace bv::shell {

namespace {

// The URL when `text` parses as one of a listed scheme (compared byte for byte).
std::optional<url::Url> link_of_scheme(const std::string& text, const std::vector<std::string>& schemes) {
  // Text that does not parse gives none, and so does a parsed URL whose scheme is not exactly one
  // of the listed strings.
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  const std::string_view scheme = parsed->scheme();
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return std::nullopt;
  return std::move(*parsed);
}

std::vector<std::string> configured_schemes(const manifest::ApplicationContext& context) {
  std::vector<std::string> schemes;
  const auto entry = context.facility_config("deep-link");
  // Each missing or wrongly typed level gives an empty list, and non-string items are skipped. A
  // bad entry therefore leaves no schemes, so no link ever matches; initialisation does not fail.
  if (!entry || !entry->is_object()) return schemes;
  const auto desktop = entry->find("desktop");
  if (desktop == entry->end() || !desktop->is_object()) return schemes;
  const auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return schemes;
  for (const auto& item : *list) {
    if (item.is_string()) schemes.push_back(item.get<std::string>());
  }
  return schemes;
}

class DeepLinkPlugin final : public Plugin {
 public:
  [[nodiscard]] std::string_view name() const override { return "deep-link"; }
  Status initialize(AppHandle app) override {
    auto schemes = configured_schemes(app.context());
    auto start = deep_link_start_urls(process_args(), schemes);
    return app.manage(DeepLink(app, std::move(schemes), std::move(start)));
  }
};

}  // namespace

DeepLink::DeepLink(AppHandle app, std::vector<std::string> schemes, std::optional<std::vector<url::Url>> start_urls)
    : app_(std::move(app)), schemes_(std::move(schemes)), current_(std::move(start_urls)) {}

DeepLink::DeepLink(DeepLink&& other) noexcept : app_(std::move(other.app_)), schemes_(std::move(other.schemes_)) {
  // Only the current links are guarded by the lock, so only they are moved under the source's
  // lock.
  std::lock_guard lock(other.mutex_);
  current_ = std::move(other.current_);
}

Result<std::optional<std::vector<url::Url>>> DeepLink::current_urls() const {
  std::lock_guard lock(mutex_);
  // A copy is taken under the lock, so a handle_args running at the same time never yields a
  // half-replaced value.
  return current_;
}

void DeepLink::handle_args(const std::vector<std::string>& args) {
  // Example: {"prog", link} is considered; {"prog"} and {"prog", link, "x"} are ignored without
  // any effect.
  if (args.size() != 2) return;
  auto link = link_of_scheme(args[1], schemes_);
  if (!link) return;
  // The JSON text is built before locking, so the lock covers only the replacement and the emit.
  const std::string payload = nlohmann::json::array({link->href()}).dump();
  // Held while the listeners run, so the link is handled completely before
  // anyone else sees or replaces the current links.
  std::lock_guard lock(mutex_);
  current_ = std::vector<url::Url>{std::move(*link)};
  app_.emit(kDeepLinkEvent, payload);
}

std::optional<std::vector<url::Url>> deep_link_start_urls(const std::vector<std::string>& args,
                                                          const std::vector<std::string>& schemes) {
  // Follows the same rule as handle_args, applied once to this process's own arguments when the
  // plugin initialises.
  if (args.size() != 2) return std::nullopt;
  auto link = link_of_scheme(args[1], schemes);
  if (!link) return std::nullopt;
  return std::vector<url::Url>{std::move(*link)};
}

std::unique_ptr<Plugin> deep_link_plugin() { return std::make_unique<DeepLinkPlugin>(); }

Result<std::optional<std::vector<url::Url>>> deep_link_current_urls(const AppHandle& app) {
  const DeepLink* deep_link = app.try_state<DeepLink>();
  // The state exists only after deep_link_plugin() has initialised, so before that, or without the
  // plugin, callers get this error.
  if (deep_link == nullptr) return std::unexpected(std::string("the deep-link facility is not available"));
  return deep_link->current_urls();
}

void deep_link_handle_args(const AppHandle& app, const std::vector<std::string>& args) {
  // Without the managed state the arguments are dropped silently.
  if (DeepLink* deep_link = app.try_state<DeepLink>()) deep_link->handle_args(args);
}

std::uint64_t deep_link_on_open_url(const AppHandle& app, EventListener listener) {
  return app.listen(std::string(kDeepLinkEvent), std::move(listener));
}

}  // namespace bv::shell
