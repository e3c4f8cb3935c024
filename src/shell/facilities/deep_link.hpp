#pragma once
// The deep-link facility: links of the configured schemes on the command line.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "url/url.hpp"

namespace bv::shell {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Managed state registered by deep_link_plugin().
class DeepLink {
 public:
  DeepLink(AppHandle app, std::vector<std::string> schemes,
           std::optional<std::vector<url::Url>> start_urls = std::nullopt);
  // Managed state is moved into place once; the lock is not carried over.
  DeepLink(DeepLink&& other) noexcept;
  // The links the process was started with (a command line of exactly one
  // argument that parses as a URL of a configured scheme), or none.
  [[nodiscard]] Result<std::optional<std::vector<url::Url>>> current_urls() const;
  // A later start's command line: when it holds exactly two items and the
  // second is such a URL, replaces the current links by it and raises
  // "deep-link://new-url" with a one-element JSON array, while holding the
  // lock on the current links; listeners run on the calling thread.
  void handle_args(const std::vector<std::string>& args);
  [[nodiscard]] const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  AppHandle app_;
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::vector<url::Url>> current_;
};

// The start link of a command line (program path first): exactly one
// argument that parses as a URL whose scheme is byte-equal to one of `schemes`.
[[nodiscard]] std::optional<std::vector<url::Url>> deep_link_start_urls(const std::vector<std::string>& args,
                                                                        const std::vector<std::string>& schemes);

// Reads the schemes from the context's "deep-link" entry ({"desktop":{"schemes":[...]}}).
[[nodiscard]] std::unique_ptr<Plugin> deep_link_plugin();

// Convenience wrappers over the managed DeepLink.
Result<std::optional<std::vector<url::Url>>> deep_link_current_urls(const AppHandle& app);
void deep_link_handle_args(const AppHandle& app, const std::vector<std::string>& args);
std::uint64_t deep_link_on_open_url(const AppHandle& app, EventListener listener);

}  // namespace bv::shell
