#pragma once
// Single instance: the first start listens on a private Unix-domain socket in
// the user's runtime folder; a later start of the same application hands its
// arguments and working folder over and ends with status 0, before any window
// exists. The later start ends only once the instance that took its command
// line has handled it; when that instance ends first, the later start tries
// again (the next listener, or it becomes the first instance). A hand-over
// that cannot be made never passes for one: the later start says why on
// standard error and ends with status 101, or, when the listener does not
// answer in time, runs as a first instance of its own.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace bv::shell {

// Called on the event loop with a later start's arguments (program path
// first) and its working folder.
using SecondInstanceCallback = std::function<void(AppHandle, std::vector<std::string> args, std::string cwd)>;

[[nodiscard]] std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback);

// What a version that replaces itself passes on to the version that runs on:
// the listening socket and the later starts it holds (their connections,
// each not yet acknowledged, and their messages one after the other). The
// descriptors stay this process's own; the receiver gets copies.
struct PassedOn {
  int listener = -1;  // none: an earlier version's hand-over, whose held starts are acknowledged already
  unsigned long long inode = 0;  // the socket file's, so the receiver removes only its own at exit
  std::vector<int> held;
  std::string messages;
};

// While this process replaces itself by a new version, later starts are
// taken but held, not handled and not acknowledged: they belong to whichever
// version runs on. Without the facility this does nothing.
class LaterStartHold {
 public:
  explicit LaterStartHold(AppHandle app);
  LaterStartHold(const LaterStartHold&) = delete;
  LaterStartHold& operator=(const LaterStartHold&) = delete;
  // The replacement did not happen: this process serves the socket again
  // and handles the held later starts, in the order they came, before any
  // later one.
  ~LaterStartHold();
  // Stops taking later starts (those half-way through their hand-over are
  // closed unacknowledged, and try again) and gives what the new version
  // takes over; none when this process does not listen.
  [[nodiscard]] std::optional<PassedOn> pass_on();
  // The new version took over: this process no longer serves the socket,
  // nor removes it when it ends.
  void passed();
  // How many later starts it holds now.
  [[nodiscard]] std::size_t held() const;

 private:
  AppHandle app_;
  bool passed_ = false;
};

// In a version started by an update: serve what the previous version passed
// on, once the update is committed; the held later starts are handled first.
// `passed` none: the previous version did not listen; this one listens on
// its own. The descriptors are this process's from now on.
void take_over_single_instance(const AppHandle& app, std::optional<PassedOn> passed);

}  // namespace bv::shell
