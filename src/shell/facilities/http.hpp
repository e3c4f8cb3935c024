#pragma once
// The HTTP facility: how the application's clients are built. The run step
// gives the platform's (build_platform_http_client); tests give the same or
// their own.
#include <functional>

#include "shell/app.hpp"
#include "shell/http_client.hpp"

namespace bv::shell {

// Managed state.
struct HttpStack {
  std::function<HttpClientResult(HttpClientSettings)> build;
};

// A client of the application's HTTP facility; a Builder error when the
// application has none.
[[nodiscard]] HttpClientResult build_http_client(const AppHandle& app, HttpClientSettings settings);

}  // namespace bv::shell
