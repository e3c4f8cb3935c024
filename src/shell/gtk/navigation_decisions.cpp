// Which requests are the top-level document's, and what the navigation
// handler answers about them.
//
// The engine's navigation decisions do not say which frame navigates, so
// every one of them goes on, and the handler is asked about the main frame's
// document requests only:
// - before each of them is sent (redirects included), by our web-process
//   extension (web_extension/navigation_extension.cpp), which asks about
//   every request the engine does not mark as a frame's or a subresource's.
//   A question is placed in the main frame's load of its view only when
//   everything needed is known: the page is the view's current one (the
//   engine's page id), the question's fence from its own web process has
//   arrived (so every load event sent before the request has been seen), and
//   the engine's load events of the main frame say a load is under way. Only
//   a placed question reaches the navigation handler, which may hand the URL
//   to the system browser (once per load and URL). Every other question (a
//   page we do not know, such as the one a process swap for
//   Cross-Origin-Opener-Policy starts, whose messages the engine does not
//   pass on before it commits; no load under way; a frame's document over
//   plain http) gets the policy's answer without any hand-off: a refused URL
//   is refused silently. Fences count per web process: a new process (after
//   a swap or a crash; a crash's replacement keeps the page id) starts anew;
//   ViewRecord::fences holds them per process token, and a crash resets them;
// - again at the main frame's response, which is ignored when refused: a
//   backstop for a load the extension could not tell (without the extension
//   no navigation from outside starts at all, see on_decide_policy).
// Each answer and each user gesture belongs to one load of the main frame:
// frames and subresources, however many, neither use it up nor push it out.
#include <algorithm>

#include "base/diagnostics.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "url/url.hpp"

namespace bv::shell::gtk {
namespace {

// At most this many URLs keep a gesture: gestures come from the user, and a
// page can only add more within one of them.
constexpr std::size_t kGesturesKept = 16;

std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// Takes the user's gesture for a navigation to `uri`, if one was decided.
UserGesture take_gesture(ViewRecord& record, std::string_view uri) {
  auto& kept = record.gesture_uris;
  const auto it = std::find(kept.begin(), kept.end(), without_fragment(uri));
  if (it == kept.end()) return UserGesture::No;
  kept.erase(it);
  return UserGesture::Yes;
}

}  // namespace

void GtkPlatform::note_navigation_decision(ViewRecord& record, WebKitNavigationAction* action) {
  // Only this decision knows whether the user's click or key press started
  // the navigation; it comes before the load's request. The latest decision
  // for a URL holds; another URL's never touches it.
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri) return;
  const std::string key(without_fragment(uri));
  auto& kept = record.gesture_uris;
  kept.erase(std::remove(kept.begin(), kept.end(), key), kept.end());
  if (!webkit_navigation_action_is_user_gesture(action)) return;
  if (kept.size() == kGesturesKept) kept.pop_front();
  kept.push_back(key);
}

void GtkPlatform::note_main_frame_load(ViewRecord& record, WebKitLoadEvent event) {
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      record.main_load = MainFrameLoad{};
      record.main_load.under_way = true;
      return;
    case WEBKIT_LOAD_REDIRECTED:
      record.main_load.redirected = true;
      return;
    case WEBKIT_LOAD_COMMITTED:
    case WEBKIT_LOAD_FINISHED:
      record.main_load.under_way = false;
      return;
  }
}

void GtkPlatform::note_main_frame_load_failed(ViewRecord& record) { record.main_load.under_way = false; }

void GtkPlatform::note_navigation_fence(ViewRecord& record, std::string_view process, std::uint64_t fence) {
  auto it = record.fences.find(process);
  if (it == record.fences.end()) it = record.fences.emplace(std::string(process), 0).first;
  it->second = std::max(it->second, fence);
  const std::uint64_t latest = it->second;
  auto& waiting = record.waiting_questions;
  std::vector<std::unique_ptr<PendingNavigationQuestion>> ready;
  for (auto at = waiting.begin(); at != waiting.end();) {
    if ((*at)->question.process == process && (*at)->question.fence <= latest) {
      ready.push_back(std::move(*at));
      at = waiting.erase(at);
    } else {
      ++at;
    }
  }
  for (auto& pending : ready) {
    answer_navigation_question(std::move(pending->question), std::exchange(pending->answer, nullptr));
  }
}

void GtkPlatform::note_web_process_gone(ViewRecord& record) {
  record.main_load = MainFrameLoad{};
  record.fences.clear();
  // Questions of the process that ended: refused as they are dropped.
  record.waiting_questions.clear();
}

bool GtkPlatform::may_load_unplaced(const ViewRecord* record, const std::string& uri) const {
  auto parsed = url::parse(uri);
  if (!parsed) return false;
  const auto allows = [&](const ViewRecord& view) {
    if (!view.on_navigation) return true;  // a view without a policy
    return view.may_load_in_place && view.may_load_in_place(*parsed);
  };
  if (record) return allows(*record);
  // A page we do not know may be any view's: every policy must agree.
  return std::ranges::all_of(views_, [&](const auto& entry) { return allows(*entry.second); });
}

void GtkPlatform::answer_navigation_question(NavigationQuestion question, NavigationGate::Answer answer) {
  auto record = view_by_page_id(question.page_id);
  if (!record) return answer(may_load_unplaced(nullptr, question.uri));
  const auto fence = record->fences.find(question.process);
  if (fence == record->fences.end() || fence->second < question.fence) {
    record->waiting_questions.push_back(
        std::make_unique<PendingNavigationQuestion>(std::move(question), std::move(answer)));
    return;
  }
  MainFrameLoad& load = record->main_load;
  if (!load.under_way) return answer(may_load_unplaced(record.get(), question.uri));
  if (const auto it = load.answers.find(question.uri); it != load.answers.end()) return answer(it->second);
  const bool allowed = decide_main_frame_navigation(*record, question.uri.c_str());
  load.answers.emplace(question.uri, allowed);
  if (!question.redirected && allowed) load.first_request_allowed = true;
  answer(allowed);
}

bool GtkPlatform::decide_main_frame_navigation(ViewRecord& record, const char* uri) {
  if (record.skip_first_navigation) {
    // The first page, which the application chose itself.
    record.skip_first_navigation = false;
    return true;
  }
  auto parsed = url::parse(uri ? uri : "");
  if (!parsed) return false;
  // One gesture answers one navigation.
  const UserGesture gesture = take_gesture(record, uri);
  NavigationHandler handler = record.on_navigation;
  return handler ? handler(*parsed, gesture) : true;
}

bool GtkPlatform::decide_main_frame_response(ViewRecord& record, const char* uri) {
  MainFrameLoad& load = record.main_load;
  if (record.skip_first_navigation) {
    // The first page, which the application chose itself, never asked about
    // before its request (no extension).
    record.skip_first_navigation = false;
    return true;
  }
  if (load.redirected && !load.first_request_allowed) {
    // The load was sent on by a redirect that nobody asked about (or from a
    // request that was never asked about): whatever it reached is not shown.
    base::print_stderr_line("[desktop][window] a redirected top-level load that was never approved was stopped");
    return false;
  }
  if (uri) {
    if (const auto it = load.answers.find(uri); it != load.answers.end()) return it->second;
  }
  // Not asked before its request (no extension): asked now.
  const bool allowed = decide_main_frame_navigation(record, uri);
  load.answers.emplace(uri ? uri : "", allowed);
  return allowed;
}

}  // namespace bv::shell::gtk
