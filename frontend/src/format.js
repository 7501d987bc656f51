const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

// Rounds to `places` decimals, ties upwards. Scaling by a power of ten before
// Math.round avoids toFixed's binary ties (1.05 -> "1.0").
function fixed(value, places) {
  const scale = 10 ** places;
  return (Math.round(value * scale) / scale).toFixed(places);
}

export function formatBytes(value) {
  const n = typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
  if (n < KB) return `${Math.round(n)} B`;
  if (n < MB) return `${fixed(n / KB, 1)} KB`;
  if (n < GB) return `${fixed(n / MB, 1)} MB`;
  return `${fixed(n / GB, 2)} GB`;
}

export function formatSpeed(value) {
  return `${formatBytes(value)}/s`;
}

export function formatDate(text) {
  if (typeof text !== 'string' || text === '') return '';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric' });
}

// The shell rejects with the error's text; anything else still has to become
// readable text without throwing (String() throws on some objects).
export function errorText(failure) {
  try {
    if (failure !== null && typeof failure === 'object' && 'message' in failure && failure.message != null) {
      return String(failure.message);
    }
    return String(failure);
  } catch {
    return 'error';
  }
}
