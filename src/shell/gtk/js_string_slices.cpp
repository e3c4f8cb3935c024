#include "shell/gtk/js_string_slices.hpp"

#include <optional>
#include <string>

namespace bv::shell::gtk {

JsStringSlices::JsStringSlices(JSCContext* context, JSCValue* text, std::size_t slice_units) {
  static constexpr const char* kReader =
      "(function (text, size) {"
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
  // A surrogate pair always fits a slice of two units.
  if (slice_units < 2) slice_units = 2;
  auto make = adopt(jsc_context_evaluate(context, kReader, -1));
  if (make && jsc_value_is_function(make.get())) {
    reader_ = adopt(jsc_value_function_call(make.get(), JSC_TYPE_VALUE, text, G_TYPE_DOUBLE,
                                            static_cast<double>(slice_units), G_TYPE_NONE));
  }
  if (reader_ && jsc_value_is_function(reader_.get())) {
    auto units = adopt(jsc_value_object_get_property(reader_.get(), "units"));
    if (units && jsc_value_is_number(units.get())) units_ = jsc_value_to_double(units.get());
  }
}

std::string_view JsStringSlices::next() {
  bytes_.reset();
  if (!reader_ || !jsc_value_is_function(reader_.get())) return fail();
  auto slice = adopt(jsc_value_function_call(reader_.get(), G_TYPE_NONE));
  if (!slice || !jsc_value_is_string(slice.get())) return fail();
  // As bytes, not a C string: a zero in the text must not end it early.
  bytes_.reset(jsc_value_to_string_as_bytes(slice.get()));
  gsize size = 0;
  const void* data = bytes_ ? g_bytes_get_data(bytes_.get(), &size) : nullptr;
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
  JsStringSlices slices(context.get(), text.get(), slice_units);
  std::vector<std::string> pieces;
  for (auto piece = slices.next(); !piece.empty(); piece = slices.next()) pieces.emplace_back(piece);
  if (slices.failed()) return std::nullopt;
  return pieces;
}

}  // namespace bv::shell::gtk
