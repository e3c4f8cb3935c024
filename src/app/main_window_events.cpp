/*
 * Routes window events of `main` by type: size and scale changes re-lay out the two webviews,
 * resizes and moves update the geometry record held in the WindowStateStore, and a close request
 * saves it. Other event types are ignored.
 */
#include "app/main_window_events.hpp"

#include <type_traits>

#include "app/main_window.hpp"
#include "app/window_state_store.hpp"

namespace bv::app {
namespace {

void on_resized(const MainWindowEventContext& ctx, shell::PhysicalSize size) {
  // Physical pixels are divided by the scale factor to get logical ones, 1.0 when it cannot be
  // read; at 2.0, 1600×1200 lays out as 800×600.
  const double factor = ctx.window.scale_factor().value_or(1.0);
  layout_webviews(ctx.app, size.width / factor, size.height / factor);

  auto& store = ctx.app.state<WindowStateStore>();
  // Layout above still happens while the store is restoring; only the record is left alone.
  if (store.restoring.load(std::memory_order_acquire)) return;
  const bool maximized = ctx.window.is_maximized().value_or(false);
  const bool minimized = ctx.window.is_minimized().value_or(false);
  store.with_record([&](std::optional<PersistedWindowState>& record) {
    // The first resize creates the record at position 0,0 with the event's size.
    if (!record) record = PersistedWindowState{0, 0, size.width, size.height, maximized};
    record->maximized = maximized;
    // Width and height stay those of the last normal state, so a maximized or minimized window
    // keeps its restorable size.
    if (!maximized && !minimized) {
      // The size recorded is queried from the window itself.
      if (auto inner = window_inner_size(ctx.window); inner && is_recordable_size(inner->width, inner->height)) {
        record->width = inner->width;
        record->height = inner->height;
      }
    }
  });
}

void on_moved(const MainWindowEventContext& ctx, shell::PhysicalPosition position) {
  auto& store = ctx.app.state<WindowStateStore>();
  if (store.restoring.load(std::memory_order_acquire)) return;
  if (ctx.window.is_maximized().value_or(false)) return;
  if (ctx.window.is_minimized().value_or(false)) return;
  store.with_record([&](std::optional<PersistedWindowState>& record) {
    // A move never creates the record; only a resize does.
    if (!record) return;
    record->x = position.x;
    record->y = position.y;
  });
}

}  // namespace

void handle_main_window_event(const MainWindowEventContext& ctx, const shell::WindowEvent& event) {
  try {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, shell::window_event::Resized>) {
            on_resized(ctx, e.size);
          } else if constexpr (std::is_same_v<E, shell::window_event::Moved>) {
            on_moved(ctx, e.position);
          } else if constexpr (std::is_same_v<E, shell::window_event::CloseRequested>) {
            // The close goes ahead.
            save_main_window_state(ctx.app);
          } else if constexpr (std::is_same_v<E, shell::window_event::ScaleFactorChanged>) {
            layout_webviews(ctx.app, e.new_inner_size.width / e.scale_factor,
                            e.new_inner_size.height / e.scale_factor);
          }
        },
        event);
  } catch (...) {
    // An event handler never fails outward.
  }
}

}  // namespace bv::app
