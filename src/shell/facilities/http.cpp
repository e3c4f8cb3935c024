#include "shell/facilities/http.hpp"

namespace bv::shell {

HttpClientResult build_http_client(const AppHandle& app, HttpClientSettings settings) {
  const HttpStack* stack = app.try_state<HttpStack>();
  // A missing stack and a stack with an empty build function both give the same Builder error.
  if (stack == nullptr || !stack->build) return std::unexpected(make_http_error(HttpErrorKind::Builder));
  return stack->build(std::move(settings));
}

}  // namespace bv::shell
