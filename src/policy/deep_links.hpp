#pragma once
// Deep links of the product scheme and later starts of the program.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "url/url.hpp"

namespace bv::policy {

void handle_deep_links(const shell::AppHandle& app, std::vector<url::Url> urls);
void on_open_url_event(const shell::AppHandle& app, std::string_view payload);
void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd);
[[nodiscard]] std::vector<url::Url> deep_link_urls_from_args(const std::vector<std::string>& args);
// The page of the web application that a product-scheme link opens; none for
// a link of another scheme.
[[nodiscard]] std::optional<url::Url> deep_link_target(const url::Url& link);

}  // namespace bv::policy
