// The wiring, run last: the controls' and keys' handlers, the native side's
// events, and start-up.

connectBtn.addEventListener('click', () => {
  if (connected) {
    handleDisconnect();
  } else {
    handleConnect();
  }
});

depthSlider.addEventListener('input', () => {
  applyDepth(parseInt(depthSlider.value, 10));
});

statsCheckbox.addEventListener('change', () => {
  const visible = statsCheckbox.checked;
  show(statsBar, visible);
  show(volumeBar, visible);
  send('set_stats_visible', { visible });
});

aotCheckbox.addEventListener('change', () => {
  send('set_always_on_top', { enabled: aotCheckbox.checked });
});

luldCheckbox.addEventListener('change', () => {
  const enabled = luldCheckbox.checked;
  send('set_luld_enabled', { enabled });
  if (!enabled) {
    hideLuld();
  }
});

settingsBtn.addEventListener('click', () => {
  openSettings();
});
settingsCancel.addEventListener('click', closeSettings);
settingsSave.addEventListener('click', () => {
  saveSettings();
});
// Enter in any field of the dialog saves, as the Save button does.
for (const input of [settingsRemote, settingsLuld, settingsApikey]) {
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      saveSettings();
    }
  });
}
// A field being mended loses its mark; Save checks it again.
for (const field of settingsUrlFields) {
  field.input.addEventListener('input', () => markUrlField(field, null));
}

// Only a click that both began and ended on the backdrop closes the dialog:
// a drag that starts in a field (selecting its text) and ends outside the
// box must not throw the typed text away.
let pressOnBackdrop = false;
settingsOverlay.addEventListener('mousedown', (event) => {
  pressOnBackdrop = event.target === settingsOverlay;
});
settingsOverlay.addEventListener('click', (event) => {
  if (event.target === settingsOverlay && pressOnBackdrop) {
    closeSettings();
  }
  pressOnBackdrop = false;
});

// Runs before the document's handler for the same key press.
symbolInput.addEventListener('keydown', (event) => {
  if (event.ctrlKey && event.key === 'w') {
    event.preventDefault();
    send('close_window', {});
    return;
  }
  if (event.key === 'Enter') {
    handleConnect();
  }
});

document.addEventListener('keydown', (event) => {
  if (event.ctrlKey && event.key === ',') {
    event.preventDefault();
    openSettings();
    return;
  }
  if (event.key === 'Escape' && dialogShown()) {
    closeSettings();
    return;
  }
  // WebKitGTK gives Shift+Tab (the keyval ISO_Left_Tab) the key "Unidentified";
  // its code is still "Tab".
  if ((event.key === 'Tab' || event.code === 'Tab') && dialogShown()) {
    event.preventDefault();
    cycleSettingsFocus(event.shiftKey);
    return;
  }
  if (document.activeElement === symbolInput) {
    return;
  }
  // A "+" or "-" typed into a settings field (a URL, a key) is text, and must
  // not also change the depth behind the dialog.
  const focused = document.activeElement;
  const typing = focused.tagName === 'INPUT' && settingsOverlay.contains(focused);
  if (!typing && (event.key === '+' || event.key === '=')) {
    adjustDepth(1);
  } else if (!typing && event.key === '-') {
    adjustDepth(-1);
  } else if (event.ctrlKey && event.key === 'w') {
    event.preventDefault();
    send('close_window', {});
  }
});

bridge.listen('depth-update', onDepthUpdate);
bridge.listen('connection-status', onConnectionStatus);
bridge.listen('relay-connection-status', onRelayConnectionStatus);
bridge.listen('company-info', ({ payload }) => setCompanyInfo(payload));
bridge.listen('trade-update', onTradeUpdate);
bridge.listen('luld-connection-status', onLuldConnectionStatus);
bridge.listen('luld-update', onLuldUpdate);

init();
