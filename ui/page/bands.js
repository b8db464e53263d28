// The LULD price bands: the bar with the limits and the band feed's lamp.

function hideLuld() {
  show(luldBar, false);
  luldBar.classList.remove('stale');
  luldUp.textContent = '--';
  luldDown.textContent = '--';
}

// The band lamp's tooltip: live, why the last attempt failed, or only that
// the feed is not connected (ended, stopped or switched off: the event does not
// tell which).
function bandFeedTitle(up, reason) {
  if (up) {
    return 'Band feed live';
  }
  return reason ? capitalized(failureText('band feed', reason)) : 'Band feed not connected';
}

// A band feed that went down keeps its last bands on screen, marked as not
// live, until it is back or the session ends.
function onLuldConnectionStatus({ payload }) {
  const up = payload.connected === true;
  luldDot.className = up ? 'luld-dot connected' : 'luld-dot disconnected';
  luldDot.title = bandFeedTitle(up, reasonOf(payload));
  luldBar.classList.toggle('stale', !up);
}

function onLuldUpdate({ payload }) {
  // A band can only come over a connected feed: the lamp follows it too, for a
  // page that loaded after the feed's own connected event had gone by.
  luldDot.className = 'luld-dot connected';
  luldDot.title = bandFeedTitle(true, null);
  luldBar.classList.remove('stale');
  luldUp.textContent = fmtPrice(payload.limit_up);
  luldDown.textContent = fmtPrice(payload.limit_down);
  show(luldBar, true);
}
