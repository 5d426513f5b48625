// The rows of the /api/ answers, read by position in one place: each reader
// gives a record with named fields, or null for a row that is not one (the
// answers are checked, never trusted to have the shape the page expects).

// /api/channelList2: [key, name, number].
export function readChannelRow(row) {
  if (!Array.isArray(row) || row.length < 3) return null;
  const channel = { key: Number(row[0]), name: String(row[1]), number: Number(row[2]) };
  return Number.isFinite(channel.key) ? channel : null;
}

// /api/eventList: the grid place (left, top, width, height), then the event.
export function readTimetableRow(row) {
  if (!Array.isArray(row) || row.length < 12) return null;
  const numbers = row.slice(0, 9).map(Number);
  if (!numbers.every(Number.isFinite)) return null;
  const [left, top, width, height, sid, eid, start, end, mark] = numbers;
  return {
    left, top, width, height, sid, eid, start, end, mark,
    title: String(row[9] ?? ''), outline: String(row[10] ?? ''), genre: Number(row[11]) & 15,
  };
}

// /api/eventDetail.
export function readDetailRow(row) {
  if (!Array.isArray(row) || row.length < 10) return null;
  return {
    sid: Number(row[0]), eid: Number(row[1]), start: Number(row[2]), end: Number(row[3]),
    mark: Number(row[4]), channel: String(row[5] ?? ''), title: String(row[6] ?? ''),
    outline: String(row[7] ?? ''), genre: Number(row[8]) & 15, detail: String(row[9] ?? ''),
  };
}

// /api/eventSearch: count is the reservations that point at the event.
export function readSearchRow(row) {
  if (!Array.isArray(row) || row.length < 7) return null;
  return {
    sid: Number(row[0]), eid: Number(row[1]), start: Number(row[2]), length: Number(row[3]),
    channel: String(row[4] ?? ''), title: String(row[5] ?? ''), count: Number(row[6]) || 0,
  };
}

// /api/programList: mark is ○, × or ― as the server judged it.
export function readReservationRow(row) {
  if (!Array.isArray(row) || row.length < 11) return null;
  return {
    id: Number(row[0]), sid: Number(row[1]), eid: Number(row[2]), start: Number(row[3]),
    length: Number(row[4]), channel: String(row[5] ?? ''), title: String(row[6] ?? ''),
    repeat: Number(row[7]) || 0, selected: Number(row[8]) || 0, priority: Number(row[9]) || 0,
    mark: String(row[10] ?? ''),
  };
}

// /api/autoprogList.
export function readRuleRow(row) {
  if (!Array.isArray(row) || row.length < 7) return null;
  return {
    id: Number(row[0]), sid: Number(row[1]), label: String(row[2] ?? ''), keyword: String(row[3] ?? ''),
    genre: Number(row[4]), zonetime: Number(row[5]), mode: Number(row[6]),
  };
}
