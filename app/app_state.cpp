/*
 * Moves the start-up values into the shared record; fields not listed keep their header defaults.
 */
#include "app/app_state.hpp"

#include <utility>

namespace varnex {

AppState::AppState(AppStateInit init)
    : timings(std::move(init.timings)),
      ibkr_rows(init.ibkr_rows),
      depth(init.depth),
      luld_enabled(init.luld_enabled),
      settings(std::move(init.settings)) {}

}  // namespace varnex
