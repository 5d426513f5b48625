// The page's own address (after "#", split at "/"): reading its parts, and
// the search's form of it, which the detail and the rules link to. It
// imports nothing, so that it can be tested without a browser.

// A part as text. Escapes are read as UTF-8 where they form it; a run that
// does not ("%E0" alone, cut from a longer character) stays as typed: an
// address from a bookmark or another program must still open its view, and
// the decoder's error would have ended the search before it ran.
export function addressPart(part) {
  return String(part).replace(/(?:%[0-9A-Fa-f]{2})+/g, (run) => {
    try {
      return decodeURIComponent(run);
    } catch {
      return run;
    }
  });
}

// #search/keyword[/sid/genre/zonetime/mode] starts that search (from a
// programme's detail, or a rule's settings).
export function searchHash({ keyword, sid, genre, zonetime, mode }) {
  const settings = sid === undefined ? [] : [sid, genre, zonetime, mode].map((n) => String(Number(n) || 0));
  return ['#search', encodeURIComponent(keyword || ''), ...settings].join('/');
}

// The search that the parts after "#search/" ask for, or null when they
// name none; settings left out or not numbers take the defaults, the
// channel `everyChannel` (the selector of all channels).
export function searchFromAddress(parts, everyChannel) {
  if (!parts || !parts.length) return null;
  const number = (i, fallback) => (parts[i] !== undefined && Number.isFinite(Number(parts[i])) ? Number(parts[i]) : fallback);
  return { keyword: addressPart(parts[0]), sid: number(1, everyChannel), genre: number(2, -1), zonetime: number(3, 0),
    mode: number(4, 0) };
}
