/*
 * Builds one window's state from its start-up values, either sharing the program's settings or
 * owning fresh ones.
 */
#include "app/app_state.hpp"

#include <utility>

namespace varnex {

// shared_settings_ is declared before settings, so the pointer is filled by the time the reference
// binds to its mutex.
AppState::AppState(AppStateInit init)
    : timings(std::move(init.timings)),
      window_label(std::move(init.window_label)),
      ibkr_rows(init.ibkr_rows),
      depth(init.depth),
      stats_visible(init.stats_visible),
      always_on_top(init.always_on_top),
      luld_enabled(init.luld_enabled),
      shared_settings_(init.shared_settings
                           ? std::move(init.shared_settings)
                           : std::make_shared<AsyncMutex<AppSettings>>(std::move(init.settings))),
      settings(*shared_settings_) {}

}  // namespace varnex
