// Snapshots of a window's page as PNG files: on request (automation, tests)
// and once after the first page load when the configuration asks for it.

#include "core/log.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gtk_access.hpp"
#include "shell/web_view.hpp"

#include <fmt/format.h>

#include <memory>
#include <system_error>

namespace varnex {

namespace {

// Writes the visible part of a web view to a PNG file, for a direct caller or once after the first
// window's page has loaded. The signal handler drops events that do not qualify, then calls the
// same save routine as any other caller. That routine passes a heap object through WebKit's
// asynchronous call, and the callback takes it back, writes the image and reports the outcome
// through `done`.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    GtkShell& shell = *entry->shell;
    if (event != WEBKIT_LOAD_FINISHED || !shell.config.snapshot_after_load ||
        shell.snapshot_started || shell.windows.empty() || shell.windows.front().get() != entry) {
        return;
    }
    // Set before the asynchronous save starts and not cleared here, so a reload, or a failure of
    // this save, does not start a second one.
    shell.snapshot_started = true;
    const auto path = *shell.config.snapshot_after_load;
    logger(gui_target)->info("Page loaded; saving a window snapshot to {}", path.string());
    save_snapshot(view, path, [path](Result<void> saved) {
        if (saved) {
            logger(gui_target)->info("Saved a window snapshot to {}", path.string());
        } else {
            logger(gui_target)
                ->error("Could not save a window snapshot to {}: {}", path.string(),
                        saved.error().message);
        }
    });
}

}  // namespace

void connect_snapshot_after_load(WindowEntry& entry) {
    // The handler gets a raw pointer, so the entry must keep its address until on_window_destroyed
    // disconnects it.
    g_signal_connect(entry.view, "load-changed", G_CALLBACK(on_load_changed), &entry);
}

void save_snapshot(WebKitWebView* view, const std::filesystem::path& path,
                   std::function<void(Result<void>)> done) {
    struct Job {
        std::filesystem::path path;
        std::function<void(Result<void>)> done;
    };
    auto* job = new Job{path, std::move(done)};
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes ownership back from the C callback data, so each return below frees the job.
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            ErrorPtr error;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, error.out());
            if (surface == nullptr) {
                // Copies the message first, because the reset frees it.
                std::string text = error ? error->message : "no image";
                error.reset();
                job->done(make_error(fmt::format("cannot render the page: {}", text)));
                return;
            }
            std::error_code ec;
            // "shots/a.png" creates "shots"; a bare "a.png" has no parent to create. An error here
            // is not reported itself, but the write below then fails.
            if (job->path.has_parent_path()) {
                std::filesystem::create_directories(job->path.parent_path(), ec);
            }
            auto partial = job->path;
            // "a.png" is written as "a.png.partial" in the same directory, so the rename replaces
            // the target in one step.
            partial += ".partial";
            const auto status = cairo_surface_write_to_png(surface, partial.c_str());
            cairo_surface_destroy(surface);
            if (status != CAIRO_STATUS_SUCCESS) {
                std::filesystem::remove(partial, ec);
                job->done(make_error(cairo_status_to_string(status)));
                return;
            }
            std::filesystem::rename(partial, job->path, ec);
            if (ec) {
                job->done(make_error(ec.message()));
                return;
            }
            job->done({});
        },
        job);
}

}  // namespace varnex
