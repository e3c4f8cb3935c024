// Which requests are the top-level document's, and what the navigation
// handler answers about them.
//
// The engine's navigation decisions do not say which frame navigates, so
// every one of them goes on, and the handler is asked about the main frame's
// document requests only:
// - before each of them is sent (redirects included), by our web-process
//   extension (web_extension/navigation_extension.cpp), which asks about every request that
//   is not provably a frame's or a subresource's; the answer here rests on
//   the main frame's own load, which only the engine's load events of the
//   main frame start and end. A question is answered only once its fence has
//   arrived, so every such event sent before the request has been seen;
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

void GtkPlatform::note_navigation_fence(ViewRecord& record, std::uint64_t fence) {
  record.fence = std::max(record.fence, fence);
  auto& waiting = record.waiting_questions;
  std::vector<std::unique_ptr<PendingNavigationQuestion>> ready;
  for (auto it = waiting.begin(); it != waiting.end();) {
    if ((*it)->question.fence <= record.fence) {
      ready.push_back(std::move(*it));
      it = waiting.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& pending : ready) {
    answer_navigation_question(std::move(pending->question), std::exchange(pending->answer, nullptr));
  }
}

void GtkPlatform::answer_navigation_question(NavigationQuestion question, NavigationGate::Answer answer) {
  auto record = view_by_page_id(question.page_id);
  // A page we do not know has nothing to decide.
  if (!record) return answer(true);
  if (question.fence > record->fence) {
    record->waiting_questions.push_back(
        std::make_unique<PendingNavigationQuestion>(std::move(question), std::move(answer)));
    return;
  }
  MainFrameLoad& load = record->main_load;
  // Without a load of the main frame under way, an unmarked request is a
  // frame's or a subresource's, even for the URL the page reports (which
  // after a failed load is that load's).
  if (question.kind == DocumentRequest::Possible && !load.under_way) return answer(true);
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
