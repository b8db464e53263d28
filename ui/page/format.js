// Number formats: how the page writes prices, volumes and signed figures.

// A number is rounded to the nearest value with the wanted decimals, a tie
// going away from zero. Ties are judged on the number as it is written (its
// shortest round-trip decimal form, which is what the native side sent), not
// on the binary approximation that toFixed rounds: so 1.125 gives 1.13, and
// 1.005 gives 1.01 where toFixed gives 1.00.

const POW10 = [1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9];

// Adds one to a string of decimal digits.
function incrementDigits(digits) {
  let i = digits.length - 1;
  while (i >= 0 && digits[i] === '9') {
    i--;
  }
  if (i < 0) {
    return `1${'0'.repeat(digits.length)}`;
  }
  const raised = String.fromCharCode(digits.charCodeAt(i) + 1);
  return digits.slice(0, i) + raised + '0'.repeat(digits.length - i - 1);
}

// magnitude / 10^shift rounded to `decimals` places, as the count of
// 10^-decimals units: a Number, or a digit string when the exact decimal
// reading was needed. `magnitude` is finite and not negative.
function roundedUnits(magnitude, decimals, shift) {
  const places = decimals - shift;
  const scaled = places >= 0 ? magnitude * POW10[places] : magnitude / POW10[-places];
  if (scaled < 2 ** 52) {
    // The written decimal and the double differ by at most half an ulp, and
    // the one multiplication or division adds another: below scaled * 2^-52
    // together. A fraction farther than that from one half rounds the same
    // either way.
    const whole = Math.floor(scaled);
    const offset = scaled - whole - 0.5;
    if (Math.abs(offset) > scaled * 4.5e-16 + 1e-300) {
      return offset > 0 ? whole + 1 : whole;
    }
  }
  // Near a tie: round the decimal text itself, half away from zero.
  const [mantissa, exponent = '0'] = String(magnitude).split('e');
  const [whole, fraction = ''] = mantissa.split('.');
  const digits = whole + fraction;
  // magnitude / 10^shift * 10^decimals == digits * 10^power
  const power = Number(exponent) - fraction.length - shift + decimals;
  let units;
  if (power >= 0) {
    units = digits + '0'.repeat(power);
  } else {
    const keep = digits.length + power;
    if (keep < 0) {
      return 0;
    }
    units = digits.slice(0, keep) || '0';
    if (digits.charCodeAt(keep) >= 53 /* '5' */) {
      units = incrementDigits(units);
    }
  }
  return units.replace(/^0+(?=\d)/, '');
}

// value / 10^shift with exactly `decimals` decimals, a full stop and no
// grouping; a negative value keeps its minus sign even when it rounds to zero.
function fixed(value, decimals, shift = 0) {
  if (!Number.isFinite(value)) {
    return String(value);
  }
  let digits = String(roundedUnits(Math.abs(value), decimals, shift));
  if (decimals > 0) {
    if (digits.length <= decimals) {
      digits = '0'.repeat(decimals + 1 - digits.length) + digits;
    }
    const point = digits.length - decimals;
    digits = `${digits.slice(0, point)}.${digits.slice(point)}`;
  }
  return value < 0 ? `-${digits}` : digits;
}

function fmtPrice(value) {
  return fixed(value, value >= 1 ? 2 : 4);
}

function fmtVolume(value) {
  if (value >= 1e6) {
    return `${fixed(value, 1, 6)}M`;
  }
  if (value >= 1e3) {
    return `${fixed(value, 0, 3)}K`;
  }
  return fixed(value, 0);
}

const signed = (value, decimals) => (value >= 0 ? '+' : '') + fixed(value, decimals);
