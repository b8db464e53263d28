/*
 * Builds a connection status from the caller's flag and the stored symbol and row count, then
 * emits it.
 */
#include "app/connection_status.hpp"

#include "app/payloads.hpp"
#include "app/state_access.hpp"

namespace varnex {

boost::asio::awaitable<void> emit_connection_status(Emitter& page, AppState& state,
                                                    Connected connected) {
    ConnectionStatusPayload status;
    // The flag is the caller's word: state.connected is not consulted here.
    status.connected = connected == Connected::Yes;
    status.symbol = co_await read_field(state.symbol);
    status.ibkr_rows = co_await read_field(state.ibkr_rows);
    emit(page, status);
}

}  // namespace varnex
