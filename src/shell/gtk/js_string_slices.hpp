#pragma once
// Reading a JavaScript string of the engine, whole or a slice at a time.
#include <jsc/jsc.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/gobject_ptr.hpp"

namespace bv::shell::gtk {

// The script function the reading needs, compiled once per JavaScript
// context and kept with it: compiling it anew for every string costs more
// than reading a short string. The engine hands the application's messages
// to one context that it keeps; a new context gets a new function.
class JsStringReader {
 public:
  // The function of `context`; null when the engine refused to make it.
  JSCValue* prepare(JSCContext* context);

 private:
  GObjectPtr<JSCContext> context_;
  GObjectPtr<JSCValue> prepare_;
};

// Hands out a JavaScript string as UTF-8. A string of at most `slice_units`
// UTF-16 units comes in one piece; a longer one one slice of at most
// `slice_units` per call, so that only one slice is ever copied out of the
// engine: the whole text as UTF-8 would be another copy of a message that can
// be over a hundred megabytes. A slice never ends between the two halves of a
// surrogate pair, which would turn each half into a replacement character.
// The empty piece is the end.
class JsStringSlices {
 public:
  static constexpr std::size_t kSliceUnits = 1024 * 1024;

  JsStringSlices(JsStringReader& reader, JSCContext* context, JSCValue* text,
                 std::size_t slice_units = kSliceUnits);

  // At least the text's length in UTF-16 units and at most its UTF-8 size
  // (exact for a text read in slices), known before anything is handed out;
  // negative when the engine gave none.
  [[nodiscard]] double units() const { return units_; }

  // The next piece, valid until the next call.
  std::string_view next();

  // A piece could not be read (the text then ended early).
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  struct BytesUnref {
    void operator()(GBytes* bytes) const noexcept { g_bytes_unref(bytes); }
  };

  std::string_view fail();
  std::string_view view_of_bytes();

  GObjectPtr<JSCValue> reader_;
  std::unique_ptr<GBytes, BytesUnref> bytes_;
  bool whole_ = false;        // the text was taken in one piece
  bool whole_piece_ = false;  // ... and not handed out yet
  double units_ = -1.0;
  bool failed_ = false;
};

// The string a script expression evaluates to, read as above in a context of
// its own; none when the expression gives no string or a slice fails. For
// checking the slicing without an engine view.
[[nodiscard]] std::optional<std::vector<std::string>> slices_of_script_string(std::string_view expression,
                                                                              std::size_t slice_units);

}  // namespace bv::shell::gtk
