// The bridge's native end: the injected bridge script, commands from the page
// (run on the runtime, answered on the main thread), the page's console, and
// the page's word that it listens for events.

#include "core/log.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/web_view.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <exception>
#include <utility>

namespace varnex {

namespace json = boost::json;

namespace {

// Each channel name is used twice in connect_bridge(), as the signal's detail and as the
// registered name; both must match for a handler to be called.
constexpr const char* command_channel = "varnex";
constexpr const char* console_channel = "varnex_console";
// The page's script listens for events now (once per document).
constexpr const char* ready_channel = "varnex_ready";

// A success becomes {"ok":...} and a failure {"error":"..."}, so the page tells them apart by
// which key is there.
std::string reply_text(const CommandResult& result) {
    json::object answer;
    if (result.has_value()) {
        answer["ok"] = *result;
    } else {
        answer["error"] = result.error().message;
    }
    return json::serialize(answer);
}

// Goes through reply_text() so that a message refused early looks to the page like a command that
// failed.
std::string error_reply(std::string_view message) {
    return reply_text(CommandResult(make_error(std::string(message))));
}

// A string is taken as it is, other values as their JSON. A value without a JSON form, such as
// undefined, gives an empty text, which then fails to parse.
std::string js_text(JSCValue* value) {
    const TextPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value)
                                                  : jsc_value_to_json(value, 0));
    return text ? text.get() : "";
}

// For answers that are ready while the message is still being handled; the string is made in the
// context the message came from.
void reply_now(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& text) {
    const ObjectPtr<JSCValue> answer(
        jsc_value_new_string(jsc_value_get_context(value), text.c_str()));
    webkit_script_message_reply_return_value(reply, answer.get());
}

gboolean on_command_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    GtkShell& shell = *entry->shell;

    boost::system::error_code ec;
    const json::value message = json::parse(js_text(value), ec);
    const json::value* name =
        message.is_object() ? message.get_object().if_contains("command") : nullptr;
    if (ec || name == nullptr || !name->is_string()) {
        reply_now(reply, value, error_reply("malformed command message"));
        return TRUE;
    }
    const json::value* args = message.get_object().if_contains("args");
    auto prepared = shell.commands.prepare(name->get_string(), args ? *args : json::object());
    if (!prepared) {
        reply_now(reply, value, error_reply(prepared.error().message));
        return TRUE;
    }

    const std::string command = prepared->name;
    // The window's own port: what the command emits reaches this page only.
    std::shared_ptr<ShellPort> port = entry->port;
    boost::asio::co_spawn(
        port->executor(), run_command(std::move(*prepared), entry->config.label, port),
        [reply = ScriptReplyPtr(webkit_script_message_reply_ref(reply)),
         context = ObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))),
         command](std::exception_ptr failure, CommandResult result) mutable {
            std::string text;
            if (failure) {
                std::string what = "unknown exception";
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
                logger(gui_target)->error("Command {} failed with an exception: {}", command, what);
                text = error_reply(fmt::format("command \"{}\" failed: {}", command, what));
            } else {
                text = reply_text(result);
            }
            post_to_main([reply = std::move(reply), context = std::move(context),
                          text = std::move(text)] {
                const ObjectPtr<JSCValue> answer(jsc_value_new_string(context.get(), text.c_str()));
                webkit_script_message_reply_return_value(reply.get(), answer.get());
            });
        });
    return TRUE;
}

gboolean on_console_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                            gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    GtkShell& shell = *entry->shell;
    boost::system::error_code ec;
    const json::value message = json::parse(js_text(value), ec);
    // The defaults hold for each field that is missing or not a string: {"level":"warn","text":5}
    // gives level "warn" and an empty text.
    ConsoleMessage out{entry->config.label, "log", ""};
    if (!ec && message.is_object()) {
        const auto& o = message.get_object();
        if (const auto* level = o.if_contains("level"); level && level->is_string()) {
            out.level = level->get_string();
        }
        if (const auto* text = o.if_contains("text"); text && text->is_string()) {
            out.text = text->get_string();
        }
    } else {
        // Anything but a JSON object is kept whole, at level "log", so a plain string from the
        // page is not lost.
        out.text = js_text(value);
    }
    // A configured sink replaces the log: the message goes to one or the other, not both.
    if (shell.config.console_sink) {
        shell.config.console_sink(out);
    } else {
        logger(gui_target)->debug("page console {}: {}", out.level, out.text);
    }
    return FALSE;  // WebKit answers the page with undefined
}

gboolean on_ready_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                          gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    if (entry->port) {
        entry->port->page_listening(*entry);
    }
    return FALSE;  // WebKit answers the page with undefined
}

}  // namespace

// The handlers get the address of `entry`, so it must stay in place for as long as they are
// connected.
Result<void> connect_bridge(WindowEntry& entry) {
    {
        // Added at document start, so the bridge exists before the page's own scripts run, and in
        // the top frame only. The two null lists put no limit on the page addresses. The manager
        // keeps its own reference to the script.
        const UserScriptPtr script(webkit_user_script_new(
            entry.shell->bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(entry.content.get(), script.get());
    }
    // Connected before the names are registered, so no message can arrive while nobody handles it.
    g_signal_connect(entry.content.get(),
                     fmt::format("script-message-with-reply-received::{}", command_channel).c_str(),
                     G_CALLBACK(on_command_message), &entry);
    g_signal_connect(entry.content.get(),
                     fmt::format("script-message-with-reply-received::{}", console_channel).c_str(),
                     G_CALLBACK(on_console_message), &entry);
    g_signal_connect(entry.content.get(),
                     fmt::format("script-message-with-reply-received::{}", ready_channel).c_str(),
                     G_CALLBACK(on_ready_message), &entry);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            entry.content.get(), command_channel, nullptr) ||
        !webkit_user_content_manager_register_script_message_handler_with_reply(
            entry.content.get(), console_channel, nullptr) ||
        !webkit_user_content_manager_register_script_message_handler_with_reply(
            entry.content.get(), ready_channel, nullptr)) {
        // Removes all three handlers at once, as they share the same data pointer; after a failure
        // none is left pointing to `entry`.
        g_signal_handlers_disconnect_by_data(entry.content.get(), &entry);
        return make_error("cannot register the page's message channels");
    }
    return {};
}

}  // namespace varnex
