#pragma once
// Single instance: the first start listens on a private Unix-domain socket in
// the user's runtime folder; a later start of the same application hands its
// arguments and working folder over and ends with status 0 (also when the
// hand-over fails), before any window exists.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace bv::shell {

// Called on the event loop with a later start's arguments (program path
// first) and its working folder.
using SecondInstanceCallback = std::function<void(AppHandle, std::vector<std::string> args, std::string cwd)>;

[[nodiscard]] std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback);

}  // namespace bv::shell
