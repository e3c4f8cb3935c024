// The web-process side of the bridge's view identity. The application cannot
// tell which view a bridge message comes from by where it arrives: a popup
// view posts to its opener's content manager. So each top-level document's
// bridge world is given its page's id as soon as its global object exists,
// before the relay or any script of the page runs; the relay sends it along
// and the application maps it to the view.
#include "shell/gtk/web_extension/bridge_page_identity.hpp"

#include "shell/gtk/bridge_world.hpp"

namespace bv::shell::gtk {
namespace {

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* id = jsc_value_new_number(context, static_cast<double>(webkit_web_page_get_id(page)));
  // Neither writable nor configurable: set once per document.
  jsc_value_object_define_property_data(global, kBridgePageIdGlobal, JSC_VALUE_PROPERTY_ENUMERABLE, id);
  g_object_unref(id);
  g_object_unref(global);
  g_object_unref(context);
}

}  // namespace

void give_pages_their_bridge_identity() {
  // The same world as the one the application names for its user scripts
  // and message handler; it lives as long as the web process.
  WebKitScriptWorld* world = webkit_script_world_new_with_name(kBridgeWorld);
  g_signal_connect(world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
}

}  // namespace bv::shell::gtk
