#pragma once
// Native windows opened for new-window requests of `content`.
#include <optional>

#include "shell/app.hpp"
#include "shell/events.hpp"
#include "url/url.hpp"

namespace bv::app {

// Builds window "child-{n}" (n from a process-wide counter starting at 1; a
// failed build still uses its number) loading `url`, with the request's
// geometry and opener, the page-bridge script and the policy handlers. None
// when the build fails; the failure line is then on standard error.
[[nodiscard]] std::optional<shell::Window> create_child_window(const shell::AppHandle& app, const url::Url& url,
                                                               shell::NewWindowFeatures features);

}  // namespace bv::app
