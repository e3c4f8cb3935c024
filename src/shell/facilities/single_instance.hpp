#pragma once
// Single instance: the first start listens on a private Unix-domain socket in
// the user's runtime folder; a later start of the same application hands its
// arguments and working folder over and ends with status 0, before any window
// exists. A hand-over that cannot be made never passes for one: the later
// start says why on standard error and ends with status 101, or, when the
// listener does not answer in time, runs as a first instance of its own.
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

// While this process replaces itself by a new version, later starts handed
// over are acknowledged but held, not handled: they belong to whichever
// version runs on. Without the facility this does nothing.
class LaterStartHold {
 public:
  explicit LaterStartHold(AppHandle app);
  LaterStartHold(const LaterStartHold&) = delete;
  LaterStartHold& operator=(const LaterStartHold&) = delete;
  // The replacement did not happen: the held later starts are handled here,
  // in the order they came, and later ones again as usual.
  ~LaterStartHold();
  // The replacement happened: the held later starts, encoded one after the
  // other, for the new version (its facility handles them when it takes
  // over). Call after the facility has stopped listening.
  [[nodiscard]] std::string take();

 private:
  AppHandle app_;
  bool taken_ = false;
};

}  // namespace bv::shell
