/*
 * Starts the desktop program. program_entry ignores SIGPIPE, calls run, and turns any escaping
 * exception into status 101. run answers --version, settles an interrupted update, and registers
 * managed state, plugins, the command handler and setup on the builder. It then builds the
 * application context on a thread with an 8 MiB stack, builds and runs the application, and exits
 * with the event loop's code. A context build that throws or yields no context ends the process at
 * once with status 101.
 */
#include "lib/run.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "app/setup.hpp"
#include "app/window_state_store.hpp"
#include "base/build_config.hpp"
#include "base/diagnostics.hpp"
#include "base/test_hooks.hpp"
#include "bridge/command_handler.hpp"
#include "downloads/native_downloads.hpp"
#include "lib/context_thread.hpp"
#include "policy/deep_links.hpp"
#include "shell/facilities/deep_link.hpp"
#include "shell/facilities/dialog.hpp"
#include "shell/facilities/http.hpp"
#include "shell/facilities/opener.hpp"
#include "shell/facilities/single_instance.hpp"
#include "shell/process.hpp"
#include "shell/platform.hpp"
#include "updates/version_handover.hpp"

namespace bv::lib {
namespace {

constexpr int kFatalStatus = 101;
// 8 MiB, as the fatal message below states.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// A fatal start-up failure; program_entry writes its message and ends with 101.
class FatalStartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A test hook set to "1" forces the context build to throw, to exercise the abnormal-thread path.
bool context_failure_requested() { return base::test_hook("BRENVOLTA_TEST_FAIL_CONTEXT") == "1"; }

}  // namespace

manifest::ApplicationContext build_generated_context(std::unique_ptr<manifest::PageAssets> pages,
                                                     std::uint32_t icon_size) {
  if (context_failure_requested()) throw std::runtime_error("context build failure requested by the test");
  return manifest::build_app_context(std::move(pages), icon_size);
}

void run() {
  // `--version` answers before anything else; the release packing asks it.
  if (const auto args = shell::process_args(); args.size() == 2 && args[1] == "--version") {
    base::print_stdout_line("brenvolta " + std::string(config::version));
    std::exit(0);
  }
  // An update interrupted part-way is completed or undone before anything runs.
  updates::prepare_installation_at_start();

  shell::AppBuilder builder;
  // The download tracker is managed state, so the download handlers can reach it through the app
  // handle.
  builder.manage(downloads::DownloadTracker{});
  builder.manage(app::WindowStateStore{});
  builder.plugin(shell::single_instance_plugin(
      [](shell::AppHandle app, std::vector<std::string> args, std::string cwd) {
        policy::on_second_instance(app, std::move(args), std::move(cwd));
      }));
  builder.manage(shell::HttpStack{shell::build_platform_http_client});
  builder.plugin(shell::opener_plugin());
  builder.plugin(shell::dialog_plugin());
  builder.plugin(shell::deep_link_plugin());
  builder.invoke_handler(bridge::handle_command);
  builder.setup(app::setup_app);

  std::unique_ptr<shell::Platform> platform = shell::make_default_platform();
  // A platform that reports no icon size gets 32.
  const std::uint32_t icon_size = platform->desktop_icon_size().value_or(32);

  // The context is built on a thread with a large stack; this thread waits.
  std::optional<manifest::ApplicationContext> context;
  std::unique_ptr<manifest::PageAssets> pages = manifest::make_builtin_page_assets();
  // The lambda captures locals by reference, which holds only because the thread is joined before
  // run_on_thread_with_stack returns.
  auto outcome = run_on_thread_with_stack(kContextThreadStack, [&context, &pages, icon_size] {
    context = build_generated_context(std::move(pages), icon_size);
  });
  if (!outcome) throw FatalStartupError("unable to create thread with 8MiB stack: " + outcome.error());
  // The thread catches an escaping exception, so either an abnormal end or an unset context leads
  // here.
  if (*outcome != ThreadOutcome::Finished || !context) {
    base::print_stderr_line("the generated brenvolta shell `Context` panicked during creation");
    // _Exit ends at once, without exit handlers or static destructors.
    std::_Exit(kFatalStatus);
  }

  auto app = builder.build(std::move(*context), std::move(platform));
  if (!app) throw FatalStartupError("error while building brenvolta desktop application: " + app.error());
  const int code = app->run(on_run_event);
  // exit runs static destructors and exit handlers before the process ends with the loop's code.
  std::exit(code);
}

void run_from_main() { run(); }

int program_entry() {
  // Diagnostics go to standard output and error; a reader that went away
  // must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    run_from_main();
  } catch (const std::exception& e) {
    base::print_stderr_line(e.what());
    // FatalStartupError and any other std::exception reach here, print their message, and end with
    // 101.
    return kFatalStatus;
  } catch (...) {
    base::print_stderr_line("fatal start-up failure");
    return kFatalStatus;
  }
  return 0;
}

}  // namespace bv::lib
