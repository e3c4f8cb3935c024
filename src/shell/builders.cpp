/*
 * Makes the three kinds of new-window answer, with a window only for Create, and copies a
 * request's features into a window-and-webview builder.
 */
#include "shell/builders.hpp"

#include "shell/app.hpp"

namespace bv::shell {

NewWindowResponse NewWindowResponse::allow() { return {Kind::Allow, nullptr}; }

NewWindowResponse NewWindowResponse::create(Window window) {
  return {Kind::Create, std::make_shared<Window>(std::move(window))};
}

NewWindowResponse NewWindowResponse::deny() { return {Kind::Deny, nullptr}; }

WebviewWindowBuilder& WebviewWindowBuilder::apply_window_features(NewWindowFeatures features) {
  // Only the features the request set replace the builder's values; absent ones keep what the
  // builder already holds.
  if (features.position) window.position = features.position;
  if (features.size) window.inner_size = features.size;
  opener = std::move(features.opener);
  return *this;
}

}  // namespace bv::shell
