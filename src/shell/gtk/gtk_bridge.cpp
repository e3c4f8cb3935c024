// The bridge's native side: each view's content manager with the message
// handler and the injected scripts, reading a page's message, finding the
// view it comes from, and the answer.
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/build_config.hpp"
#include "manifest/calling_page.hpp"
#include "shell/bridge_message.hpp"
#include "shell/gtk/callback_guard.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/js_string_slices.hpp"
#include "shell/text.hpp"
#include "url/url.hpp"

namespace bv::shell::gtk {
namespace {

// An identity no page can guess: 128 random bits.
std::string random_token() {
  std::random_device device;
  std::string token;
  char part[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
    token += part;
  }
  return token;
}

manifest::CallingPage classify_page(const std::string& href) {
  auto parsed = url::parse(href);
  if (parsed && parsed->scheme() == config::local_scheme &&
      parsed->host() == std::optional<std::string>(std::string(config::local_host))) {
    return manifest::CallingPage::local(href);
  }
  return manifest::CallingPage::remote(href);
}

void add_script(WebKitUserContentManager* manager, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// Holds the engine's reply object until the command answers, from whatever
// thread; the reply itself is always given on the event loop.
class ReplySlot : public std::enable_shared_from_this<ReplySlot> {
 public:
  ReplySlot(GtkPlatform* platform, WebKitScriptMessageReply* reply, JSCContext* context)
      : platform_(platform), reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  ~ReplySlot() {
    if (!reply_) return;
    // Nobody answered: the page gets a refusal rather than waiting forever.
    std::string text = encode(false, "command was dropped without an answer");
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    if (platform_->on_loop_thread()) {
      deliver(reply, context, text);
    } else {
      platform_->post([reply, context, text] { deliver(reply, context, text); });
    }
  }

  void send(bool ok, const std::string& payload) {
    if (sent_.exchange(true)) return;
    std::string text = encode(ok, payload);
    if (platform_->on_loop_thread()) {
      release_and_deliver(text);
    } else {
      platform_->post([self = shared_from_this(), text = std::move(text)] { self->release_and_deliver(text); });
    }
  }

 private:
  // "true,<JSON value>" or "false,<JSON string>": the relay puts the
  // call's id before it and hands it to the page as one JSON array, without
  // reading it itself.
  static std::string encode(bool ok, const std::string& payload) {
    if (ok) return "true," + payload;
    return "false," + nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  static void deliver(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  void release_and_deliver(const std::string& text) {
    if (!reply_) return;
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    deliver(reply, context, text);
  }

  GtkPlatform* platform_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> sent_{false};
};

gboolean on_bridge_message_cb(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer data) {
  guard("bridge message", [&] { static_cast<GtkPlatform*>(data)->on_bridge_message(manager, message, reply); });
  return TRUE;
}

}  // namespace

void GtkPlatform::set_up_bridge(ViewRecord& record, const std::vector<std::string>& init_scripts) {
  record.token = random_token();
  record.content_manager = adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* manager = record.content_manager.get();
  compat::register_reply_handler(manager, kBridgeHandlerName, kBridgeWorld);
  g_signal_connect(manager, compat::reply_handler_signal(kBridgeHandlerName).c_str(),
                   G_CALLBACK(on_bridge_message_cb), this);
  add_script(manager, relay_script_, kBridgeWorld);
  add_script(manager, page_script_, nullptr);
  for (const auto& script : init_scripts) add_script(manager, script, nullptr);
  // A popup runs its opener's scripts and sends its messages to its
  // opener's content manager, whatever manager it was given; kept here so
  // that the popup's bridge outlives its opener.
  record.message_manager = retain(manager);
  if (record.opener) {
    if (auto opener = view_by_widget(record.opener)) record.message_manager = retain(opener->message_manager.get());
  }
}

void GtkPlatform::tell_view_identity(ViewRecord& record) {
  // Needed only where the web-process extension gave the document no page
  // id. The relay may not have started yet in the new document: it then
  // picks the identity up when it does.
  const std::string script =
      cat("(function(){var t=\"", record.token,
          "\";if(typeof window.__bvSetViewId===\"function\")window.__bvSetViewId(t);"
          "else window.__bvPendingViewId=t;})();");
  compat::evaluate_script(record.view.get(), script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld);
}

std::shared_ptr<ViewRecord> GtkPlatform::view_of_message(WebKitUserContentManager* manager,
                                                         const BridgeMessage& message) const {
  // The page id comes from our web-process extension, the token from our
  // own evaluation in the bridge world: page scripts can give neither. Each
  // is taken only from the content manager the view's messages arrive at.
  auto view = message.page ? view_by_page_id(*message.page) : view_by_token(message.view);
  if (!view || view->message_manager.get() != manager) return nullptr;
  return view;
}

void GtkPlatform::on_bridge_message(WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(message);
  auto slot = std::make_shared<ReplySlot>(this, reply, context);
  if (!jsc_value_is_string(message)) {
    slot->send(false, std::string(kInvalidBridgeMessageText));
    return;
  }
  // A text longer than the limit in UTF-16 units is longer in UTF-8 bytes
  // too: refused before a long text is copied at all.
  const BridgeLimits limits;
  JsStringSlices slices(string_reader_, context, message);
  const double units = slices.units();
  if (!(units <= static_cast<double>(limits.max_bytes))) {
    slot->send(false, bridge_too_large_text(limits));
    return;
  }
  const std::size_t size_hint = units > 0 ? static_cast<std::size_t>(units) : 0;
  auto parsed = parse_bridge_message(BridgeText{[&slices] { return slices.next(); }, size_hint}, limits);
  if (slices.failed()) {
    slot->send(false, std::string(kInvalidBridgeMessageText));
    return;
  }
  if (!parsed) {
    slot->send(false, parsed.error());
    return;
  }
  BridgeMessage& request = *parsed;
  auto view = view_of_message(manager, request);
  if (!view) {
    slot->send(false, "unknown webview");
    return;
  }
  Invoke invoke;
  invoke.command = std::move(request.command);
  invoke.args = std::move(request.args);
  invoke.raw_body = std::move(request.raw_body);
  invoke.window_label = view->window_label;
  invoke.webview_label = view->label;
  invoke.page = classify_page(request.href);
  invoke.responder = Responder([slot](bool ok, std::string payload) { slot->send(ok, payload); });
  host_->dispatch_invoke(std::move(invoke));
}

}  // namespace bv::shell::gtk
