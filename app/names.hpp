#pragma once
// Fixed names of the application and of its first window (the main window).

namespace varnex {

inline constexpr const char* app_id = "dev.varnex.Viewer";
inline constexpr const char* app_version = "0.1.0";
inline constexpr const char* main_window_label = "main";
inline constexpr const char* base_title = "Quorvane";
inline constexpr const char* page_csp = "default-src 'self'; style-src 'self' 'unsafe-inline';";

}  // namespace varnex
