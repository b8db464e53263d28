// The web view's settings for the page.

#include "shell/page_settings.hpp"

namespace varnex {

// The page is one local document of text and tables: no media, no WebGL or
// WebRTC, no storage, no page cache (it is never navigated away from and
// back). What is off is neither loaded nor started in the web process.
// (Plugins are gone from this WebKit; their setting is a deprecated no-op.)
WebKitSettings* page_settings() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_media_capabilities(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    webkit_settings_set_enable_fullscreen(settings, FALSE);
    // Without a GPU (software GL) accelerated compositing costs more than it
    // saves: measured under Xvfb, it doubled the web process's CPU per book
    // frame (250 rows: 58 against 28 ms) and its memory (150 against 95 MiB
    // PSS after load). Drawing in the web process with the CPU is the cheaper
    // path here.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

}  // namespace varnex
