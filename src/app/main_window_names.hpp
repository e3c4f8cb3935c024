#pragma once
// Labels and fixed texts of the program's windows and webviews.
#include <string_view>

namespace bv::app {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTitlebarLabel = "titlebar";
inline constexpr std::string_view kContentLabel = "content";
inline constexpr std::string_view kChildWindowLabelPrefix = "child-";

// Title of `main` and of every child window (UTF-8, an em dash between blanks).
inline constexpr std::string_view kWindowTitle = "brenvolta \xE2\x80\x94 Zeiterfassung. Einfach. Modern.";

// Height of the title-bar strip, logical pixels.
inline constexpr double kTitleBarHeight = 40.0;

}  // namespace bv::app
