/*
 * JsStringReader compiles, once per JSCContext, a script function that takes a text and a slice
 * size. That function hands a short text back unchanged and a longer one as a closure that yields
 * successive slices and carries the text's UTF-16 length as `units`. JsStringSlices calls the
 * function on its text: a string result is kept as UTF-8 bytes and handed out by the first next(),
 * while a closure is called once per next(), each slice's bytes replacing the last. An empty piece
 * ends the reading, and failed() tells an error from the normal end.
 */
#include "shell/gtk/js_string_slices.hpp"

#include <optional>
#include <string>

namespace bv::shell::gtk {

JSCValue* JsStringReader::prepare(JSCContext* context) {
  // Contexts are compared by pointer. context_ is set before evaluating, so if the engine refuses
  // the function, later calls for the same context return null without trying again.
  if (context_.get() != context) {
    // A short text is handed back as it is; a longer one gets a reader of
    // its slices, which also says the text's length.
    static constexpr const char* kPrepare =
        "(function (text, size) {"
        "  if (text.length <= size) return text;"
        "  var at = 0;"
        "  var read = function () {"
        "    var end = Math.min(text.length, at + size);"
        "    if (end < text.length) {"
        "      var unit = text.charCodeAt(end - 1);"
        "      if (unit >= 0xd800 && unit <= 0xdbff) end -= 1;"
        "    }"
        "    var slice = text.substring(at, end);"
        "    at = end;"
        "    return slice;"
        "  };"
        "  read.units = text.length;"
        "  return read;"
        "})";
    prepare_.reset();
    context_ = retain(context);
    auto made = adopt(jsc_context_evaluate(context, kPrepare, -1));
    if (made && jsc_value_is_function(made.get())) prepare_ = std::move(made);
  }
  return prepare_.get();
}

JsStringSlices::JsStringSlices(JsStringReader& reader, JSCContext* context, JSCValue* text,
                               std::size_t slice_units) {
  // A surrogate pair always fits a slice of two units.
  if (slice_units < 2) slice_units = 2;
  JSCValue* prepare = reader.prepare(context);
  if (!prepare) return;
  // The size goes over as a double, the type of JavaScript numbers; with 3 units and a 5-unit
  // text, the closure comes back instead of the text.
  auto prepared = adopt(jsc_value_function_call(prepare, JSC_TYPE_VALUE, text, G_TYPE_DOUBLE,
                                                static_cast<double>(slice_units), G_TYPE_NONE));
  if (!prepared) return;
  if (jsc_value_is_string(prepared.get())) {
    // As bytes, not a C string: a zero in the text must not end it early.
    bytes_.reset(jsc_value_to_string_as_bytes(prepared.get()));
    if (!bytes_) return;
    whole_ = true;
    whole_piece_ = true;
    // The UTF-8 byte count: "é" gives 2 though it is one UTF-16 unit.
    units_ = static_cast<double>(g_bytes_get_size(bytes_.get()));
    return;
  }
  if (!jsc_value_is_function(prepared.get())) return;
  reader_ = std::move(prepared);
  auto units = adopt(jsc_value_object_get_property(reader_.get(), "units"));
  if (units && jsc_value_is_number(units.get())) units_ = jsc_value_to_double(units.get());
}

std::string_view JsStringSlices::next() {
  if (whole_piece_) {
    whole_piece_ = false;
    return view_of_bytes();
  }
  // Frees the previous piece, so a view from the last call is no longer valid.
  bytes_.reset();
  if (whole_) return {};  // handed out in the constructor's piece
  if (!reader_) return fail();
  // Once the closure has passed the end, it returns an empty slice, and that empty piece ends the
  // reading.
  auto slice = adopt(jsc_value_function_call(reader_.get(), G_TYPE_NONE));
  if (!slice || !jsc_value_is_string(slice.get())) return fail();
  bytes_.reset(jsc_value_to_string_as_bytes(slice.get()));
  return view_of_bytes();
}

std::string_view JsStringSlices::view_of_bytes() {
  gsize size = 0;
  const void* data = bytes_ ? g_bytes_get_data(bytes_.get(), &size) : nullptr;
  // A null pointer gets size 0, so the view stays well formed and reads as the end.
  if (!data) size = 0;
  return {static_cast<const char*>(data), size};
}

std::string_view JsStringSlices::fail() {
  failed_ = true;
  return {};
}

std::optional<std::vector<std::string>> slices_of_script_string(std::string_view expression,
                                                               std::size_t slice_units) {
  auto context = adopt(jsc_context_new());
  auto text = adopt(jsc_context_evaluate(context.get(), std::string(expression).c_str(), -1));
  if (!text || !jsc_value_is_string(text.get())) return std::nullopt;
  JsStringReader reader;
  JsStringSlices slices(reader, context.get(), text.get(), slice_units);
  std::vector<std::string> pieces;
  // An empty text gives no pieces, because its first piece is already empty.
  for (auto piece = slices.next(); !piece.empty(); piece = slices.next()) pieces.emplace_back(piece);
  // Tells a slice that could not be read apart from the normal end.
  if (slices.failed()) return std::nullopt;
  return pieces;
}

}  // namespace bv::shell::gtk
