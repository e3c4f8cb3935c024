#pragma once
// New-window requests of `content` and of child windows.
#include "shell/app.hpp"
#include "url/url.hpp"

namespace bv::policy {

shell::NewWindowResponse open_new_window_request(const shell::AppHandle& app, url::Url url,
                                                 shell::NewWindowFeatures features);
shell::NewWindowResponse retarget_new_window_to_content(const shell::AppHandle& app, url::Url url,
                                                        shell::NewWindowFeatures features);

}  // namespace bv::policy
