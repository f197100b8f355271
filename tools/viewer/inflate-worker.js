// Inflates the viewer's compressed pixel messages off the page's main thread, a few at once, and turns
// their planes records back into plain records, which the page only copies into its images: inflating
// and regrouping bytes on the main thread held up the intake of the messages behind them. It counts
// their values into the page's histogram bins too, for the same reason.
'use strict';

const PLAIN_RECORD = 1, PLANES_RECORD = 4, HEADER = 40;
// The most a message may inflate to; the viewer makes them of a few megabytes.
const MAX_INFLATED = 256 * 1024 * 1024;

async function inflate(buffer) {
  const size = new DataView(buffer).getUint32(4, true);
  if (size > MAX_INFLATED) return null;
  const out = new Uint8Array(size);
  const reader = new Blob([new Uint8Array(buffer, 8)]).stream().pipeThrough(new DecompressionStream('deflate-raw')).getReader();
  let at = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (at + value.length > size) {
      reader.cancel();
      return null;
    }
    out.set(value, at);
    at += value.length;
  }
  return at === size ? out : null;
}

// The page's histogram bins (viewer.js: binOf): equal widths from low to high, the last one closed,
// then below, above and NaN.
function binOf(v, low, high, edges, bins) {
  if (v !== v) return bins + 2;
  if (v < low) return bins;
  if (v > high) return bins + 1;
  let k = Math.floor(((v - low) / (high - low)) * bins);
  if (!(k >= 0)) k = 0;
  else if (k > bins - 1) k = bins - 1;
  if (k > 0 && v < edges[k]) --k;
  else if (k < bins - 1 && v >= edges[k + 1]) ++k;
  return k;
}

// The counts of the values of each record of `records` (plain) of the images in `tallies`, for the
// page to add instead of counting them on its own thread: a Map from the record's offset to {key,
// counts}, the counts channel after channel of the tally, bins + 3 each.
function counted(records, tallies, bins) {
  const result = new Map();
  if (!tallies || !tallies.length) return result;
  const view = new DataView(records);
  const floats = new Float32Array(records);
  const edgesOf = new Map();
  let start = 0;
  while (start + HEADER <= records.byteLength) {
    const id = view.getUint32(start + 4, true);
    const x0 = view.getInt32(start + 8, true), y0 = view.getInt32(start + 12, true);
    const x1 = view.getInt32(start + 16, true), y1 = view.getInt32(start + 20, true);
    const n = view.getUint32(start + 24, true);
    const pixels = (x1 - x0 + 1) * (y1 - y0 + 1);
    const tally = tallies.find((t) => t.id === id);
    if (tally && tally.channels.every((c) => c < n)) {
      const { low, high, channels } = tally;
      if (!edgesOf.has(tally)) {
        const edges = new Float64Array(bins + 1);
        for (let k = 0; k <= bins; ++k) edges[k] = low + ((high - low) * k) / bins;
        edgesOf.set(tally, edges);
      }
      const edges = edgesOf.get(tally);
      const counts = new Float64Array(channels.length * (bins + 3));
      const first = (start + HEADER) / 4, end = first + pixels * n;
      channels.forEach((c, k) => {
        const base = k * (bins + 3);
        for (let i = first + c; i < end; i += n) ++counts[base + binOf(floats[i], low, high, edges, bins)];
      });
      result.set(start, { key: tally.key, counts });
    }
    start += HEADER + pixels * n * 4;
  }
  return result;
}

// Plain records of the planes records in `bytes`: byte k of channel c's value of pixel i is at
// planes[(4 * c + k) * pixels + i], little endian. Null when a record does not fit what it says.
function plain(bytes) {
  const out = new ArrayBuffer(bytes.length);
  const outBytes = new Uint8Array(out), bits = new Uint32Array(out);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  let start = 0;
  while (start + HEADER <= bytes.length) {
    const type = view.getUint32(start, true);
    const x0 = view.getInt32(start + 8, true), y0 = view.getInt32(start + 12, true);
    const x1 = view.getInt32(start + 16, true), y1 = view.getInt32(start + 20, true);
    const n = view.getUint32(start + 24, true);
    if ((type !== PLANES_RECORD && type !== PLAIN_RECORD) || x1 < x0 || y1 < y0) return null;
    const pixels = (x1 - x0 + 1) * (y1 - y0 + 1);
    const size = HEADER + pixels * n * 4;
    if (start + size > bytes.length) return null;
    outBytes.set(bytes.subarray(start, start + HEADER), start);
    new DataView(out).setUint32(start, PLAIN_RECORD, true);
    const planes = start + HEADER, first = planes / 4;
    if (type === PLAIN_RECORD) {
      outBytes.set(bytes.subarray(planes, start + size), planes);
    } else {
      for (let c = 0; c < n; ++c) {
        const p0 = planes + 4 * c * pixels, p1 = p0 + pixels, p2 = p1 + pixels, p3 = p2 + pixels;
        for (let i = 0, o = first + c; i < pixels; ++i, o += n) {
          bits[o] = bytes[p0 + i] | (bytes[p1 + i] << 8) | (bytes[p2 + i] << 16) | (bytes[p3 + i] << 24);
        }
      }
    }
    start += size;
  }
  return start === bytes.length ? out : null;
}

onmessage = async (event) => {
  const { serial, buffer, tallies, bins } = event.data;
  let result = null, counts = null;
  try {
    const inflated = await inflate(buffer);
    result = inflated ? plain(inflated) : null;
    if (result) counts = counted(result, tallies, bins);
  } catch (error) {
    result = null;
  }
  postMessage({ serial, buffer: result, counts }, result ? [result] : []);
};
