#pragma once
// Events the shell delivers to the application.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "shell/types.hpp"

namespace bv::shell {

namespace window_event {
struct Resized {
  PhysicalSize size;  // new inner size
};
struct Moved {
  PhysicalPosition position;  // new outer position
};
struct CloseRequested {
  // Set to true to keep the window open.
  std::shared_ptr<bool> prevent = std::make_shared<bool>(false);
};
struct ScaleFactorChanged {
  double scale_factor = 1.0;
  PhysicalSize new_inner_size;
};
struct Destroyed {};
struct Focused {
  bool focused = false;
};
struct ThemeChanged {};
}  // namespace window_event

using WindowEvent =
    std::variant<window_event::Resized, window_event::Moved, window_event::CloseRequested,
                 window_event::ScaleFactorChanged, window_event::Destroyed, window_event::Focused,
                 window_event::ThemeChanged>;

namespace run_event {
struct Ready {};
struct ExitRequested {
  std::optional<int> code;  // none when the last window was destroyed
};
struct Exit {};
struct Window {
  std::string label;
  WindowEvent event;
};
}  // namespace run_event

using RunEvent = std::variant<run_event::Ready, run_event::ExitRequested, run_event::Exit, run_event::Window>;

namespace download_event {
// Every event of one download carries the same `id`, the shell's own number
// for it (never reused, never 0): downloads of one URL are told apart by it.
// A download may end without ever being Requested (its request failed before
// any answer).
//
// A download is about to start. The handler may replace `destination`; it
// answers true to let the download go there, false to cancel it.
struct Requested {
  std::string url;                    // the source URL's serialisation
  std::filesystem::path destination;  // proposed by the engine: download folder / suggested name
  std::uint64_t id = 0;
};
// A download ended. `path` is the file it was written to, once it has one.
// `success` only when the whole body arrived: a body shorter than its
// announced length is a failure.
struct Finished {
  std::string url;
  std::optional<std::filesystem::path> path;
  bool success = false;
  std::uint64_t id = 0;
};
}  // namespace download_event

using DownloadEvent = std::variant<download_event::Requested, download_event::Finished>;

// Whether a page's request follows from the user's own click or key press, as
// the engine reports it, or from a script acting on its own (a timer, a load).
enum class UserGesture : bool { No = false, Yes = true };

// The backend's reference to the view that asked for a new window. The shell
// and the application only pass it on: what it refers to is a Target of the
// backend's own making, which only that backend reads. Copies share the
// reference; the last one gone releases it.
class OpenerHandle {
 public:
  class Target {
   public:
    virtual ~Target() = default;
  };

  OpenerHandle() = default;
  explicit OpenerHandle(std::shared_ptr<Target> target) : target_(std::move(target)) {}
  [[nodiscard]] explicit operator bool() const { return target_ != nullptr; }
  // For the backend that made it.
  [[nodiscard]] const Target* target() const { return target_.get(); }

 private:
  std::shared_ptr<Target> target_;
};

// What a new-window request asks for. `opener` refers to the requesting view;
// a window built with it becomes the engine's related view of the opener, so
// the page's window.open returns a working window.
struct NewWindowFeatures {
  std::optional<LogicalPosition> position;
  std::optional<LogicalSize> size;
  OpenerHandle opener;
  UserGesture user_gesture = UserGesture::No;
};

}  // namespace bv::shell
