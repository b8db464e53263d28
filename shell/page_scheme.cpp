// The page files, served from the program's resources under the page scheme
// with the content security policy as a real response header.

#include "shell/gobject_ptr.hpp"
#include "shell/web_view.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <set>

namespace varnex {

namespace {

// Answers WebKit's requests for the page out of the compiled-in resource bundle. A request must
// pass the origin check, then name a listed file, then be found in the bundle; it ends in exactly
// one finish call, either a not-found error or a 200 response. The helpers at the end build page
// URIs and check the bundle by the same list and path rule as the handler.
constexpr const char* resource_root = "/dev/varnex/viewer/";
// Files of the page that the scheme serves; nothing else under the scheme exists.
const std::set<std::string, std::less<>> page_files{"index.html", "styles.css", "main.js"};

// The root already ends in a slash: "main.js" becomes "/dev/varnex/viewer/ui/main.js".
std::string resource_name(std::string_view file) {
    return fmt::format("{}ui/{}", resource_root, file);
}

// The type must be right because responses carry nosniff: WebKit then refuses a script or style
// sheet with the wrong one. A new extension in page_files needs a branch here.
std::string content_type_of(std::string_view file) {
    if (file.ends_with(".html")) {
        return "text/html; charset=utf-8";
    }
    if (file.ends_with(".css")) {
        return "text/css; charset=utf-8";
    }
    if (file.ends_with(".js")) {
        return "text/javascript; charset=utf-8";
    }
    return "application/octet-stream";
}

void finish_not_found(WebKitURISchemeRequest* request, const std::string& text) {
    const ErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    // The slash is part of the match, so a longer host name that merely begins with the page's
    // origin is refused.
    if (!uri.starts_with(fmt::format("{}/", page_origin))) {
        finish_not_found(request, fmt::format("no such page: {}", loggable_uri(uri)));
        return;
    }
    // Also keeps the path non-empty, since substr(1) below would throw on an empty one.
    if (path.empty() || path == "/") {
        path = "/index.html";
    }
    // Names must match whole: "/styles.css" gives "styles.css", while "/a/main.js" gives
    // "a/main.js", which is not listed.
    const std::string_view file = path.substr(1);
    BytesPtr bytes;
    if (page_files.contains(file)) {
        // The lookup returns a new reference, or null when the bundle lacks the file; that case
        // and an unlisted name share the error below.
        bytes.reset(g_resource_lookup_data(shell->resource.get(), resource_name(file).c_str(),
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    }
    if (!bytes) {
        finish_not_found(request, fmt::format("no such page file: {}", path));
        return;
    }
    const std::string type = content_type_of(file);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
    // Released in reverse order: the response, the stream, then the bytes.
    const ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    const ObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                shell->config.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::string uri_of(std::string_view page) {
    return fmt::format("{}/{}", page_origin, page);
}

// "main.js?v=1#top" gives "main.js"; with neither mark, find_first_of returns npos and the whole
// URI is kept.
std::string loggable_uri(std::string_view uri) {
    return std::string(uri.substr(0, uri.find_first_of("?#")));
}

bool has_page_file(GResource* resource, std::string_view file) {
    return page_files.contains(file) &&
           g_resource_get_info(resource, resource_name(file).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                               nullptr, nullptr, nullptr);
}

// The caller owns the returned reference, null if absent. The script lies outside "ui/", so the
// page scheme cannot serve it.
GBytes* lookup_bridge_script(GResource* resource) {
    return g_resource_lookup_data(resource, fmt::format("{}shell/bridge.js", resource_root).c_str(),
                                  G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

void register_page_scheme(GtkShell& shell) {
    const std::string scheme(page_scheme);
    // WebKit keeps the bare pointer to `shell` for later requests, with no destroy callback, so
    // the shell must stay at this address while requests can arrive.
    webkit_web_context_register_uri_scheme(shell.context.get(), scheme.c_str(), serve_page_file,
                                           &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace varnex
