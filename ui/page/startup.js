// Start-up: the state the native side answers with, then the events.

async function init() {
  try {
    const state = await bridge.invoke('get_state', {});
    const symbol = state.symbol;
    if (typeof symbol === 'string' && symbol !== '') {
      symbolInput.value = symbol;
    }
    const depth = member(state, 'depth', 'number');
    // The slider holds itself within 10..50; the number shows what was set.
    depthSlider.value = String(depth);
    depthValue.textContent = String(depth);
    if (member(state, 'connected', 'boolean')) {
      connected = true;
      sessionSymbol = symbol;
      setConnectedDisplay(symbol);
      startAwaitingBook();
    }
    const info = member(state, 'company_info', 'object');
    if (info !== null) {
      setCompanyInfo(info);
    }
    const statsVisible = member(state, 'stats_visible', 'boolean');
    statsCheckbox.checked = statsVisible;
    show(statsBar, statsVisible);
    show(volumeBar, statsVisible);
    aotCheckbox.checked = member(state, 'always_on_top', 'boolean');
    // Under Wayland the window cannot be kept above others: the box says so
    // rather than staying ticked with nothing done.
    if (state.always_on_top_available === false) {
      aotCheckbox.disabled = true;
      aotCheckbox.parentElement.title = AOT_UNAVAILABLE;
    }
    // The band feed may be on from the command line (--luld-enabled).
    if (typeof state.luld_enabled === 'boolean') {
      luldCheckbox.checked = state.luld_enabled;
    }
  } catch (error) {
    console.error('init failed:', errorText(error));
  }
  if (!connected) {
    symbolInput.focus();
  }
  // From here on the events tell the state, beginning with the newest of
  // everything sent so far (a session started before this page loaded, or a
  // page loaded again): they come after the answer above and override it.
  bridge.ready();
  // Start-up is over, whatever its outcome (the window tests wait for this).
  document.body.dataset.ready = 'true';
}
