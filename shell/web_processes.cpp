// Which web process a new window's page goes to. A view made without a related
// view gets a web process of its own (the context's network process is shared
// by all); a view related to another shares that one's. Every page's script,
// style, layout and paint run on its web process's main thread, so one process
// for every window is the least memory but one core for all their pages: past
// about four fast windows every window slowed at once. Pages are spread so that
// a process takes a few windows and further windows start further processes.

#include "shell/web_view.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

namespace varnex {

namespace {

// Pages per web process. One fast window (20,000 depth messages and 2,000
// trades a second) takes about 21 % of its web process's main thread, so four
// take 84 % and leave room for a burst; up to four windows keep the memory of
// one process, and busy windows that share a process cost less CPU than as
// many separate ones (eight busy windows in one program: 0.76x of eight
// programs with four pages a process, 0.82x with two). With a page of twice
// that cost, two a process were the same share. VARNEX_PAGES_PER_WEB_PROCESS
// sets another count (for measuring).
constexpr unsigned default_pages_per_process = 4;

unsigned pages_per_process() {
    static const unsigned pages = [] {
        const char* text = std::getenv("VARNEX_PAGES_PER_WEB_PROCESS");
        const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
        return value > 0 ? static_cast<unsigned>(value) : default_pages_per_process;
    }();
    return pages;
}

// More web processes than half the cores only compete for them with each
// other, the UI process and the network process: past that, windows join the
// process with the fewest.
unsigned max_processes() {
    return std::max(1U, std::thread::hardware_concurrency() / 2);
}

}  // namespace

WebKitWebView* related_view_for_new_window(const GtkShell& shell) {
    // Open windows per process, and one view of each to relate a new one to.
    std::map<unsigned, std::pair<unsigned, WebKitWebView*>> processes;
    for (const auto& w : shell.windows) {
        auto& [pages, view] = processes[w->web_process];
        ++pages;
        view = w->view;
    }
    const auto fewest = std::min_element(
        processes.begin(), processes.end(),
        [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
    if (fewest != processes.end() &&
        (fewest->second.first < pages_per_process() || processes.size() >= max_processes())) {
        return fewest->second.second;
    }
    return nullptr;
}

unsigned web_process_for(GtkShell& shell, WebKitWebView* related) {
    for (const auto& w : shell.windows) {
        if (related != nullptr && w->view == related) {
            return w->web_process;
        }
    }
    return shell.next_web_process++;
}

std::vector<WebKitWebView*> one_view_per_web_process(const GtkShell& shell) {
    std::map<unsigned, WebKitWebView*> processes;
    for (const auto& w : shell.windows) {
        processes.emplace(w->web_process, w->view);
    }
    std::vector<WebKitWebView*> views;
    for (const auto& [process, view] : processes) {
        views.push_back(view);
    }
    return views;
}

}  // namespace varnex
