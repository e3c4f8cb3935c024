#pragma once
// No C++ exception may cross a GLib callback: handlers run their body through
// these guards, which report the failure and give the safe answer.
#include <exception>
#include <string_view>

#include "base/diagnostics.hpp"
#include "shell/text.hpp"

namespace bv::shell::gtk {

inline void report_callback_failure(std::string_view where) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    base::print_stderr_line(cat("[desktop][window] ", where, " failed: ", what));
  } catch (...) {
  }
}

template <class F>
void guard(std::string_view where, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    report_callback_failure(where);
  }
}

template <class R, class F>
R guard_value(std::string_view where, R safe_answer, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    report_callback_failure(where);
    return safe_answer;
  }
}

}  // namespace bv::shell::gtk
