#pragma once
// The run step: assembles the application on the shell and runs it.
#include <cstdint>
#include <memory>

#include "manifest/context.hpp"
#include "manifest/page_assets.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"

namespace bv::lib {

// The process's main function: 0 on a normal end, 101 on a fatal start-up failure.
int program_entry();
void run_from_main();
// Does not return: the process ends with the event loop's exit code, or with
// status 101 after a fatal start-up failure.
void run();

// The body of the context thread.
[[nodiscard]] manifest::ApplicationContext build_generated_context(std::unique_ptr<manifest::PageAssets> pages,
                                                                   std::uint32_t icon_size);

// Saves the geometry of `main` at the exit request and at exit.
void on_run_event(shell::AppHandle app, const shell::RunEvent& event);

}  // namespace bv::lib
