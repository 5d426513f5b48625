// Parts of the page's own address (after "#", split at "/").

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
