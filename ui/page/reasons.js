// Why a feed is not live, in a few words, from the "reason" of its status
// event: the kind of its last failed connection attempt, and the status code
// of an upgrade the server declined. The native side retries every failure
// after its pause; only a URL that is not valid is not said to be retrying,
// since it is a fault of the settings that no retry mends.

// The reason a status event carries, or null when it has none (connected, a
// live connection that ended, or a native side that sends no reason).
function reasonOf(payload) {
  const reason = payload.reason;
  return reason !== null && typeof reason === 'object' && typeof reason.kind === 'string'
    ? reason
    : null;
}

function declinedWords(status) {
  switch (status) {
    case 401:
      return 'rejected the API key (401)';
    case 403:
      return 'denied access (403)';
    case 404:
      return 'has no such endpoint (404)';
    default:
      return typeof status === 'number' ? `answered HTTP ${status}` : 'declined the connection';
  }
}

// The words for `reason`, beginning with `feed`, the service's name
// ("relay", "band feed").
function failureText(feed, reason) {
  const retrying = ', retrying\u2026';
  switch (reason.kind) {
    case 'invalid_url':
      return `${feed} URL is not valid`;
    case 'refused':
      return `${feed} refused the connection${retrying}`;
    case 'timed_out':
      return `${feed} did not answer in time${retrying}`;
    case 'host_not_found':
      return `${feed} host not found${retrying}`;
    case 'tls_verification':
      return `${feed} certificate not trusted${retrying}`;
    case 'http_status':
      return `${feed} ${declinedWords(reason.status)}${retrying}`;
    case 'protocol':
      return `${feed} spoke an unexpected protocol${retrying}`;
    default:
      return `${feed} connection failed${retrying}`;
  }
}

function capitalized(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
}
