// Navigation and crash policy: the web view shows the page and nothing else,
// opens no windows and no context menu, and reloads the page when its web
// process ends, unless that keeps happening. A page that loads again gets
// events once its script listens, like the first (event_delivery.cpp).

#include "core/log.hpp"
#include "shell/web_view.hpp"

#include <fmt/format.h>

#include <chrono>

namespace varnex {

namespace {

// More web process ends than this within crash_window and the page is left
// blank instead of being reloaded in a loop.
constexpr int max_reloads = 5;
constexpr auto crash_window = std::chrono::minutes(1);

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view uri = raw != nullptr ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        logger(gui_target)->warn("Refused to open a new window for {}", loggable_uri(uri));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (uri.starts_with(fmt::format("{}/", page_origin))) {
        return FALSE;
    }
    logger(gui_target)->warn("Refused to navigate to {}", loggable_uri(uri));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    return TRUE;  // no context menu
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no new windows
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "was terminated";
    }
    return "ended";
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    const auto now = std::chrono::steady_clock::now();
    while (!entry->reloads.empty() && now - entry->reloads.front() > crash_window) {
        entry->reloads.pop_front();
    }
    if (entry->reloads.size() >= static_cast<std::size_t>(max_reloads)) {
        logger(gui_target)
            ->error(
                "The web process of window {} {}, the {}th time within a minute; not "
                "reloading the page again",
                entry->config.label, termination_text(reason), entry->reloads.size() + 1);
        return;
    }
    entry->reloads.push_back(now);
    logger(gui_target)
        ->warn("The web process of window {} {}; reloading the page", entry->config.label,
               termination_text(reason));
    if (entry->port) {
        entry->port->page_gone(*entry);
    }
    webkit_web_view_load_uri(view, uri_of(entry->config.page).c_str());
}

// Whatever loads now has not said that it listens yet (a reload, or the page
// again after its web process ended).
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    if (event == WEBKIT_LOAD_STARTED && entry->port) {
        entry->port->page_gone(*entry);
    }
}

}  // namespace

void connect_navigation_policy(WindowEntry& entry) {
    g_signal_connect(entry.view, "decide-policy", G_CALLBACK(on_decide_policy), &entry);
    g_signal_connect(entry.view, "context-menu", G_CALLBACK(on_context_menu), &entry);
    g_signal_connect(entry.view, "create", G_CALLBACK(on_create), &entry);
    g_signal_connect(entry.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     &entry);
    g_signal_connect(entry.view, "load-changed", G_CALLBACK(on_load_changed), &entry);
}

}  // namespace varnex
