// The connection: the Connect button, the lamp and caption, and what a session
// start or a lost relay does to the display.

// The lamp (its class, 'connected' or 'disconnected'), the caption, also the
// lamp's tooltip, and the button, which offers to end a running session or to
// start one.
function setSessionDisplay(lamp, caption) {
  const running = lamp === 'connected';
  statusDot.className = lamp;
  statusText.textContent = caption;
  statusDot.title = caption;
  connectBtn.textContent = running ? 'Disconnect' : 'Connect';
  connectBtn.className = running ? 'connected' : '';
}

function setConnectedDisplay(symbol) {
  setSessionDisplay('connected', symbol ? symbol : 'Connected');
}

async function handleConnect() {
  const symbol = symbolInput.value.trim().toUpperCase();
  if (symbol === '') {
    return;
  }
  symbolInput.value = symbol;
  statusText.textContent = 'Connecting\u2026';
  connectBtn.disabled = true;
  resetTape();
  resetStats();
  try {
    await bridge.invoke('connect', { symbol, depth: Number(depthSlider.value) });
    // On success the "connection-status" event sets the display, whether it
    // came before this answer or comes after it.
  } catch (error) {
    statusText.textContent = `Error: ${errorText(error)}`;
    connectBtn.disabled = false;
  }
}

async function handleDisconnect() {
  connectBtn.disabled = true;
  try {
    await bridge.invoke('disconnect', {});
  } catch (error) {
    statusText.textContent = `Error: ${errorText(error)}`;
  }
  // The caption and the lamp follow the "connection-status" event.
  connectBtn.disabled = false;
}

// A new session has started: nothing of the previous one stays on screen,
// whatever the new relay does (a quiet, halted or unreachable symbol may send
// nothing for minutes). Its book shows empty, saying that it is awaited, until
// a frame of the session shows it has changed.
function clearSessionDisplay() {
  lastBids = NO_LEVELS;
  lastAsks = NO_LEVELS;
  renderBook(NO_LEVELS, NO_LEVELS);
  tobBid.textContent = '--';
  tobAsk.textContent = '--';
  tobSpread.textContent = '--';
  spreadDisplay.textContent = 'Spread: --';
  updateCount.textContent = 'Updates: 0';
  resetTape();
  resetStats();
  companyInfo.textContent = '';
  hideLuld();
  startAwaitingBook();
}

function onConnectionStatus({ payload }) {
  connected = payload.connected === true;
  sessionSymbol = payload.symbol;
  // A stopped session's last book stays on screen, not live.
  bookSide.classList.toggle('stale', !connected);
  if (connected) {
    // Sent once per session, at its start (a relay reconnect sends none).
    clearSessionDisplay();
    setConnectedDisplay(payload.symbol);
  } else {
    setSessionDisplay('disconnected', 'Disconnected');
    // Nothing is awaited any more, and the book's age would count on for ever.
    stopAwaitingBook();
    stopBookAge();
  }
  connectBtn.disabled = false;
}

// While the session's relay connection is down, the last book stays on screen
// but is marked as not live, and the lamp, its tooltip and the caption say so,
// and why the last attempt failed. An amber lamp: the relay is retried; a red
// one: the URL is not valid, and will not become so by itself.
function onRelayConnectionStatus({ payload }) {
  if (!connected) {
    return;
  }
  if (payload.connected === true) {
    bookSide.classList.remove('stale');
    setConnectedDisplay(sessionSymbol);
    return;
  }
  bookSide.classList.add('stale');
  const reason = reasonOf(payload);
  const words = reason ? failureText('relay', reason) : 'relay lost, reconnecting\u2026';
  const caption = sessionSymbol ? `${sessionSymbol}: ${words}` : capitalized(words);
  statusDot.className = reason && reason.kind === 'invalid_url' ? 'disconnected' : 'reconnecting';
  statusText.textContent = caption;
  statusDot.title = caption;
}
