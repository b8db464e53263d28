// The statistics bars: pressure, its z-score, cumulative delta and ticks,
// coloured by which way they lean, and the session's volume and VWAP.

function setStat(element, text, bull, bear) {
  setText(element, text);
  const cls = bull ? 'stat-value stat-bull' : bear ? 'stat-value stat-bear' : 'stat-value';
  if (element.className !== cls) {
    element.className = cls;
  }
}

function updateStats(p) {
  setStat(statPressure, fixed(p.pressure, 2), p.pressure > 1.05, p.pressure < 0.95);
  const z = p.pressure_z;
  if (z == null) {
    setStat(statZscore, '--', false, false);
  } else {
    setStat(statZscore, signed(z, 2), z > 1, z < -1);
  }
  const delta = p.cumulative_delta;
  setStat(statDelta, signed(delta, 1), delta > 0.5, delta < -0.5);
  setStat(
    statTicks,
    `\u2191${p.upticks} \u2193${p.downticks}`,
    p.upticks > p.downticks + 2,
    p.downticks > p.upticks + 2,
  );
  // Volume and VWAP are 0 until the relay first reports them: keep the last.
  if (p.total_volume > 0) {
    setText(statVol, fmtVolume(p.total_volume));
  }
  if (p.vwap > 0) {
    setText(statVwap, fmtPrice(p.vwap));
  }
}

function resetStats() {
  for (const element of [statPressure, statZscore, statDelta, statTicks, statVol, statVwap]) {
    setStat(element, '--', false, false);
  }
}
