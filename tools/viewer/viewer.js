// The viewer page: the list of images the process holds, and the selected image drawn with WebGL2 from
// its float values. Pixels arrive as binary WebSocket messages of bucket records (a 40-byte header, then
// floats), some of them compressed; the rest of the exchange is small JSON texts.
'use strict';

(function () {
  const BUCKET_HEADER = 40;
  // Message types: plain records, and a compressed message (see inflate-worker.js).
  const PLAIN_RECORD = 1, COMPRESSED_MESSAGE = 3;
  const BUCKET_OUTLINE_MS = 700;
  // NaN pixels: a colour no display transform makes.
  const NAN_COLOR = [1.0, 0.0, 1.0];
  // Marks for values outside 0 to 1 and for inf, when asked for; NaN is always marked.
  const OVER_COLOR = [1.0, 0.0, 0.0];
  const UNDER_COLOR = [0.0, 0.0, 1.0];
  const INF_COLOR = [0.0, 1.0, 1.0];
  // Linear greys of the checkerboard behind transparent pixels, and its squares in device pixels.
  const CHECKER_GREYS = [0.18, 0.36];
  const CHECKER_SIZE = 16;
  const params = new URLSearchParams(location.search);

  const state = {
    images: new Map(), // id -> entry
    order: [],
    dropped: [], // names of the images the viewer let go for room
    a: null,
    b: null,
    exposure: 0,
    transform: 'srgb',
    gamma: 2.2,
    display: null,    // the colour configuration's display and view, for the transform 'ocio'
    view: null,
    toneMap: 'none',  // or 'reinhard' (of luminance) or 'filmic', before the transform
    layer: null,
    channel: 'rgb',
    compare: 'a',     // 'a', 'b' (flip), 'wipe', 'abs', 'rel'
    wipe: 0.5,        // where the wipe is, as a fraction of A's display window: A left of it, B right
    threshold: 0,     // errors up to this are not counted as differing
    look: 'values',   // or 'false': a heat ramp of luminance, or of the one channel shown
    range: null,      // [low, high] mapped to 0 to 1 before exposure; null: the values as they are
    marks: false,
    checker: false,
    outlines: true,
    bucketOutlines: true,
    follow: true,
    zoom: 1,
    center: [0, 0],
    fittedFor: null,
    continuous: false,
    pointer: null,
    connected: false,
  };

  const $ = (id) => document.getElementById(id);
  const canvas = $('canvas');
  const gl = canvas.getContext('webgl2', { alpha: false, antialias: false, preserveDrawingBuffer: false });
  if (!gl) {
    $('status').textContent = 'This browser has no WebGL2; the viewer needs it.';
    return;
  }
  const maxTexture = gl.getParameter(gl.MAX_TEXTURE_SIZE);
  const tileSize = Math.max(16, Math.min(maxTexture, 4096, parseInt(params.get('tile') || '4096', 10) || 4096));

  // --- shaders

  function compile(type, source) {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
      throw new Error(gl.getShaderInfoLog(shader));
    }
    return shader;
  }
  function program(vs, fs) {
    const p = gl.createProgram();
    gl.attachShader(p, compile(gl.VERTEX_SHADER, vs));
    gl.attachShader(p, compile(gl.FRAGMENT_SHADER, fs));
    gl.bindAttribLocation(p, 0, 'a_pos');
    gl.linkProgram(p);
    if (!gl.getProgramParameter(p, gl.LINK_STATUS)) {
      throw new Error(gl.getProgramInfoLog(p));
    }
    const uniforms = {};
    const count = gl.getProgramParameter(p, gl.ACTIVE_UNIFORMS);
    for (let i = 0; i < count; ++i) {
      const name = gl.getActiveUniform(p, i).name;
      uniforms[name] = gl.getUniformLocation(p, name);
    }
    return { p, u: uniforms };
  }

  // Positions are in image pixel space (y down); u_scale and u_offset take them to clip space.
  const vertexSource = `#version 300 es
    in vec2 a_pos;
    uniform vec2 u_scale;
    uniform vec2 u_offset;
    out vec2 v_pos;
    void main() {
      v_pos = a_pos;
      gl_Position = vec4(a_pos * u_scale + u_offset, 0.0, 1.0);
    }`;

  const imageProgram = program(vertexSource, `#version 300 es
    precision highp float;
    precision highp int;
    in vec2 v_pos;
    uniform highp sampler2D u_texA;
    uniform highp sampler2D u_texB;
    uniform bool u_hasA;
    uniform bool u_hasB;
    uniform ivec2 u_originA;
    uniform ivec2 u_originB;
    uniform int u_mode;      // 0: A's values, 1: absolute error, 2: relative error
    uniform int u_component; // -1: colour, else that component as grey
    uniform int u_transform; // 0: sRGB, 1: gamma, 2: raw, 3: a view of the colour configuration
    // The view baked into a cube over a shaper: offset, 1 / log2((top + offset) / offset), nodes, top.
    uniform highp sampler3D u_lut;
    uniform bool u_hasLut;
    uniform vec4 u_lutShaper;
    uniform int u_toneMap;   // 0: none, 1: Reinhard of luminance, 2: filmic
    uniform float u_exposure;
    uniform float u_gamma;
    // Image pixels per screen pixel along each axis; above 1, the pixels a screen pixel covers are
    // averaged (at most 16 x 16 of them, evenly spread), so that zooming out does not alias.
    uniform float u_footprint;
    uniform ivec2 u_tileMin;  // the drawn tile, in image pixels, for the average at its edges
    uniform ivec2 u_tileMax;
    uniform vec3 u_nanColor;
    uniform bool u_marks;
    uniform vec3 u_overColor;
    uniform vec3 u_underColor;
    uniform vec3 u_infColor;
    uniform bool u_falseColor;
    uniform vec2 u_range;      // low, high: mapped to 0 and 1
    uniform bool u_checker;    // composite over a checkerboard by the alpha slot
    uniform vec2 u_checkerGreys;
    uniform float u_checkerSize;
    uniform float u_threshold; // errors up to it are drawn black
    out vec4 outColor;

    vec4 fetch(highp sampler2D tex, ivec2 origin, ivec2 p) {
      ivec2 q = p - origin;
      ivec2 size = textureSize(tex, 0);
      if (q.x < 0 || q.y < 0 || q.x >= size.x || q.y >= size.y) return vec4(0.0);
      return texelFetch(tex, q, 0);
    }
    // Values are limited to the displayable 0 to 1 first, so that inf and huge values are drawn as the
    // brightest, not turned into NaN by the encoding's arithmetic.
    vec3 encode(vec3 c) {
      c = clamp(c, vec3(0.0), vec3(1.0));
      if (u_transform == 2) return c;
      if (u_transform == 1) return pow(c, vec3(1.0 / u_gamma));
      vec3 low = c * 12.92, high = 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055;
      return vec3(c.r <= 0.0031308 ? low.r : high.r, c.g <= 0.0031308 ? low.g : high.g,
                  c.b <= 0.0031308 ? low.b : high.b);
    }
    // The cube's nodes are evenly spread over the shaped values; a texel's centre is its node.
    vec3 viewEncode(vec3 c) {
      c = clamp(c, vec3(0.0), vec3(u_lutShaper.w));
      vec3 s = clamp(log2((c + u_lutShaper.x) / u_lutShaper.x) * u_lutShaper.y, 0.0, 1.0);
      float n = u_lutShaper.z;
      return clamp(texture(u_lut, (s * (n - 1.0) + 0.5) / n).rgb, 0.0, 1.0);
    }
    // Curves that bring HDR light into 0 to 1 before the display transform. Values are limited first so
    // that inf gives the brightest value rather than NaN.
    vec3 toneMapped(vec3 c) {
      if (u_toneMap == 1) {
        c = min(c, vec3(1e30));
        float l = dot(c, vec3(0.2126, 0.7152, 0.0722));
        return l > 0.0 ? c / (1.0 + l) : c;
      }
      if (u_toneMap == 2) {
        c = clamp(c, vec3(0.0), vec3(1e4));
        return clamp((c * (2.51 * c + 0.03)) / (c * (2.43 * c + 0.59) + 0.14), 0.0, 1.0);
      }
      return c;
    }
    bool anyNan(vec4 v) { return isnan(v.r) || isnan(v.g) || isnan(v.b) || isnan(v.a); }
    vec4 averaged(highp sampler2D tex, ivec2 origin, vec2 pos) {
      int n = int(ceil(u_footprint - 0.001));
      int samples = min(n, 16);
      float stride = float(n) / float(samples);
      ivec2 first = ivec2(floor(pos - 0.5 * float(n) + 0.5));
      vec4 sum = vec4(0.0);
      float count = 0.0;
      for (int j = 0; j < samples; ++j) {
        for (int i = 0; i < samples; ++i) {
          ivec2 q = first + ivec2(floor(vec2(float(i), float(j)) * stride));
          if (any(lessThan(q, u_tileMin)) || any(greaterThan(q, u_tileMax))) continue;
          sum += fetch(tex, origin, q);
          count += 1.0;
        }
      }
      return count > 0.0 ? sum / count : fetch(tex, origin, ivec2(floor(pos)));
    }
    vec3 ramp(float t) {
      // black, blue, magenta, red, yellow, white
      const vec3 k0 = vec3(0.0), k1 = vec3(0.1, 0.1, 0.9), k2 = vec3(0.8, 0.1, 0.8),
                 k3 = vec3(0.95, 0.15, 0.1), k4 = vec3(1.0, 0.9, 0.1), k5 = vec3(1.0);
      t = clamp(t, 0.0, 1.0) * 5.0;
      if (t < 1.0) return mix(k0, k1, t);
      if (t < 2.0) return mix(k1, k2, t - 1.0);
      if (t < 3.0) return mix(k2, k3, t - 2.0);
      if (t < 4.0) return mix(k3, k4, t - 3.0);
      return mix(k4, k5, t - 4.0);
    }
    // A heat ramp: dark blue, blue, cyan, green, yellow, red.
    vec3 heat(float t) {
      const vec3 k0 = vec3(0.0, 0.0, 0.5), k1 = vec3(0.0, 0.0, 1.0), k2 = vec3(0.0, 1.0, 1.0),
                 k3 = vec3(0.0, 1.0, 0.0), k4 = vec3(1.0, 1.0, 0.0), k5 = vec3(1.0, 0.0, 0.0);
      t = isnan(t) ? 1.0 : clamp(t, 0.0, 1.0) * 5.0;
      if (t < 1.0) return mix(k0, k1, t);
      if (t < 2.0) return mix(k1, k2, t - 1.0);
      if (t < 3.0) return mix(k2, k3, t - 2.0);
      if (t < 4.0) return mix(k3, k4, t - 3.0);
      return mix(k4, k5, t - 4.0);
    }
    void main() {
      ivec2 p = ivec2(floor(v_pos));
      vec4 a = u_hasA ? fetch(u_texA, u_originA, p) : vec4(0.0);
      if (u_mode == 0) {
        if (u_footprint > 1.0) a = averaged(u_texA, u_originA, v_pos);
        vec3 c = u_component < 0 ? a.rgb : vec3(a[u_component]);
        // NaN is marked, never drawn as a colour it is not.
        if (anyNan(vec4(c, 0.0))) {
          outColor = vec4(u_nanColor, 1.0);
          return;
        }
        // The marks judge the image's own values, whatever exposure or range shows them.
        if (u_marks) {
          vec3 mark = any(isinf(c)) ? u_infColor : any(greaterThan(c, vec3(1.0))) ? u_overColor :
                      any(lessThan(c, vec3(0.0))) ? u_underColor : vec3(-1.0);
          if (mark.r >= 0.0) {
            outColor = vec4(mark, 1.0);
            return;
          }
        }
        float scale = exp2(u_exposure) / (u_range.y - u_range.x);
        if (u_falseColor) {
          float v = u_component < 0 ? dot(c, vec3(0.2126, 0.7152, 0.0722)) : c.r;
          outColor = vec4(heat((v - u_range.x) * scale), 1.0);
          return;
        }
        c = (c - u_range.x) * scale;
        if (u_checker && u_component < 0) {
          ivec2 square = ivec2(floor(gl_FragCoord.xy / u_checkerSize));
          float grey = (square.x + square.y) % 2 == 0 ? u_checkerGreys.x : u_checkerGreys.y;
          c += (1.0 - clamp(a.a, 0.0, 1.0)) * grey;
        }
        c = toneMapped(c);
        outColor = vec4(u_transform == 3 && u_hasLut ? viewEncode(c) : encode(c), 1.0);
        return;
      }
      vec4 b = u_hasB ? fetch(u_texB, u_originB, p) : vec4(0.0);
      vec4 d = abs(a - b);
      if (u_mode == 2) d = d / max(max(abs(a), abs(b)), vec4(1e-20));
      float e = u_component < 0 ? max(max(d.r, d.g), d.b) : d[u_component];
      outColor = vec4(e > u_threshold ? ramp(e * exp2(u_exposure)) : vec3(0.0), 1.0);
    }`);

  const solidProgram = program(vertexSource, `#version 300 es
    precision highp float;
    in vec2 v_pos;
    uniform vec4 u_color;
    out vec4 outColor;
    void main() { outColor = u_color; }`);

  const vertexBuffer = gl.createBuffer();
  const vao = gl.createVertexArray();
  gl.bindVertexArray(vao);
  gl.bindBuffer(gl.ARRAY_BUFFER, vertexBuffer);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);

  // --- images

  // Layers, the channels without one first, then in the order they first appear; in each, R, G, B and A
  // first, then the rest as stored (files store them sorted by name: "A, B, G, R, Z").
  function layersOf(channels) {
    const layers = new Map([['', []]]);
    channels.forEach((name, index) => {
      const dot = name.lastIndexOf('.');
      const layer = dot < 0 ? '' : name.slice(0, dot);
      const suffix = dot < 0 ? name : name.slice(dot + 1);
      if (!layers.has(layer)) layers.set(layer, []);
      layers.get(layer).push({ name, index, suffix });
    });
    if (!layers.get('').length) layers.delete('');
    const rank = (c) => { const k = ['R', 'G', 'B', 'A'].indexOf(c.suffix); return k < 0 ? 4 : k; };
    for (const list of layers.values()) list.sort((p, q) => rank(p) - rank(q) || p.index - q.index);
    return layers;
  }

  // The indices of an image's channels in the order the page shows them.
  function shownOrder(entry) {
    return [].concat(...[...entry.layers.values()].map((list) => list.map((c) => c.index)));
  }

  // The one channel of the layer shown alone, or null for colour. The choice is a channel's name within
  // its layer ("Z", "R"), so that it carries over to the same channel of another layer; "0" to "3" pick
  // the layer's colour slots.
  function singleChannel(entry, layerName) {
    if (state.channel === 'rgb') return null;
    const channels = entry.layers.get(layerName) || [];
    if (/^[0-3]$/.test(state.channel)) {
      const index = slotsOf(entry, layerName).slots[parseInt(state.channel, 10)];
      return index < 0 ? null : index;
    }
    const found = channels.find((c) => c.suffix === state.channel);
    return found ? found.index : null;
  }

  // The channel indices that fill the texture's R, G, B and A for a layer (-1 for none), and whether
  // the layer is one channel shown as grey.
  function slotsOf(entry, layerName) {
    const channels = entry.layers.get(layerName) || [];
    const slots = [-1, -1, -1, -1];
    let named = 0;
    for (const c of channels) {
      const k = 'RGBA'.indexOf(c.suffix.toUpperCase());
      if (c.suffix.length === 1 && k >= 0 && slots[k] < 0) {
        slots[k] = c.index;
        ++named;
      }
    }
    if (named === 0) {
      channels.slice(0, 4).forEach((c, k) => { slots[k] = c.index; });
    }
    const grey = channels.length === 1 || (named === 0 && channels.length < 3);
    return { slots, grey };
  }

  function addImage(info) {
    let entry = state.images.get(info.id);
    if (!entry) {
      entry = { id: info.id, pixels: null, subscribed: false, tiles: [], texKey: null, dirty: [],
                recent: [], completeAt: null, arrivedBuckets: 0, arrived: null, version: 0, extent: null,
                awaitingSnapshot: false, tally: null };
      state.images.set(info.id, entry);
      state.order.push(info.id);
    }
    entry.info = info;
    entry.layers = layersOf(info.channels);
    const dw = info.dataWindow;
    entry.width = dw[2] >= dw[0] ? dw[2] - dw[0] + 1 : 0;
    entry.height = dw[3] >= dw[1] ? dw[3] - dw[1] + 1 : 0;
    listDirty = true;
    if (![...$('imageB').options].some((o) => o.value === String(info.id))) {
      const optionB = document.createElement('option');
      optionB.value = String(info.id);
      optionB.textContent = `${info.id}: ${info.name}`;
      $('imageB').appendChild(optionB);
    }
    if (state.a === null || (state.follow && info.kind === 'render' && info.state === 'arriving')) {
      selectA(info.id);
    }
    if (pendingSelect === info.id) {
      pendingSelect = null;
      selectA(info.id);
    }
  }

  let serverInstance = null;

  // Images that the viewer let go to stay within its memory, named under the list so that they do not
  // vanish unexplained.
  function noteDropped(name) {
    state.dropped.push(name);
    let note = $('dropped');
    if (!note) {
      note = document.createElement('p');
      note.id = 'dropped';
      $('images').after(note);
    }
    note.textContent = `dropped to stay within the viewer's memory: ${state.dropped.join(', ')}`;
  }

  function forget(id) {
    const entry = state.images.get(id);
    if (!entry) return;
    for (const tile of entry.tiles) gl.deleteTexture(tile.tex);
    entry.tiles = [];
    entry.pixels = null;
    state.images.delete(id);
    state.order = state.order.filter((other) => other !== id);
    const option = [...$('imageB').options].find((o) => o.value === String(id));
    if (option) option.remove();
    if (state.b === id) selectB(null);
    if (state.a === id) {
      state.a = null;
      if (state.order.length) selectA(state.order[state.order.length - 1]);
    }
    listDirty = true;
    needsDraw = true;
  }

  function removeImage(id) {
    send({ type: 'remove', id });
  }

  function subscribe(entry) {
    if (!entry || entry.subscribed) return;
    entry.subscribed = true;
    entry.pixels = new Float32Array(entry.width * entry.height * entry.info.channels.length);
    // Which pixels have arrived: what has not is no value, for the measurements.
    entry.arrived = new Uint8Array(entry.width * entry.height);
    entry.tally = null;
    // The viewer answers with what the image holds, then its state: only then can it be complete.
    entry.awaitingSnapshot = true;
    send({ type: 'subscribe', id: entry.id });
  }

  // A live image that the page no longer shows (neither A nor B) is let go: the viewer would otherwise
  // go on sending it every bucket. Its copy goes with it, as buckets would be missed meanwhile; shown
  // again, it comes again from a snapshot. An image that came whole keeps its copy, as nothing more of
  // it comes.
  function unsubscribeHidden() {
    for (const entry of state.images.values()) {
      if (!entry.subscribed || entry.info.state !== 'arriving' || entry.id === state.a || entry.id === state.b) continue;
      send({ type: 'unsubscribe', id: entry.id });
      entry.subscribed = false;
      for (const tile of entry.tiles) gl.deleteTexture(tile.tex);
      entry.tiles = [];
      entry.texKey = null;
      entry.pixels = null;
      entry.arrived = null;
      entry.tally = null;
      entry.dirty = [];
      entry.recent = [];
      entry.extent = null;
      entry.awaitingSnapshot = false;
      entry.version++;
      listDirty = true;
    }
  }

  // A binary message holds one or more buckets, one after the other.
  // `counts`: of a message the workers inflated, the histogram counts of each record's values, by the
  // record's offset: {key, counts} (see inflate-worker.js).
  function onBuckets(buffer, compressed, counts) {
    const started = performance.now();
    let offset = 0;
    while (offset + BUCKET_HEADER <= buffer.byteLength) {
      const kind = new DataView(buffer, offset).getUint32(0, true);
      const size = kind === LUT_MESSAGE ? onLut(buffer, offset) : onBucket(buffer, offset, counts && counts.get(offset));
      if (!size) break;
      offset += size;
    }
    costs.messages++;
    if (compressed) costs.compressedMessages++;
    costs.bytes += buffer.byteLength;
    costs.lastMessageAt = Date.now();
    costs.receiveMs += performance.now() - started;
  }

  // Returns the bucket's size in bytes, or 0 for a message that is not understood.
  function onBucket(buffer, start, counted) {
    const view = new DataView(buffer, start);
    if (view.getUint32(0, true) !== PLAIN_RECORD) return 0;
    const id = view.getUint32(4, true);
    const x0 = view.getInt32(8, true), y0 = view.getInt32(12, true);
    const x1 = view.getInt32(16, true), y1 = view.getInt32(20, true);
    const n = view.getUint32(24, true);
    const received = view.getUint32(28, true) + view.getUint32(32, true) * 4294967296;
    const live = view.getUint32(36, true) === 1;
    if (x1 < x0 || y1 < y0) return 0;
    const width = x1 - x0 + 1;
    const count = width * (y1 - y0 + 1) * n;
    const size = BUCKET_HEADER + count * 4;
    if (start + size > buffer.byteLength) return 0;
    const entry = state.images.get(id);
    if (!entry || !entry.pixels) return size;
    const dw = entry.info.dataWindow;
    if (n !== entry.info.channels.length || x0 < dw[0] || y0 < dw[1] || x1 > dw[2] || y1 > dw[3]) return size;
    const values = new Float32Array(buffer, start + BUCKET_HEADER, count);
    const rowFloats = width * n;
    const tally = entry.tally;
    // The worker's counts of the new values, when they were made for what the tally counts.
    const added = tally && counted && counted.key === tally.shownKey ? counted.counts : null;
    for (let y = y0; y <= y1; ++y) {
      const p = (y - dw[1]) * entry.width + (x0 - dw[0]);
      const row = values.subarray((y - y0) * rowFloats, (y - y0 + 1) * rowFloats);
      if (tally) {
        tallyTakeOut(tally, entry, p, width);
        if (!added) tallyAdd(tally, row, width, n);
      }
      entry.pixels.set(row, p * n);
      entry.arrived.fill(1, p, p + width);
    }
    if (added) {
      const slots = HISTOGRAM_BINS + 3;
      tally.counts.forEach((count, k) => {
        for (let b = 0; b < slots; ++b) count[b] += added[k * slots + b];
      });
    }
    const box = [x0 - dw[0], y0 - dw[1], x1 - dw[0] + 1, y1 - dw[1] + 1];
    const e = entry.extent;
    entry.extent = e ? [Math.min(e[0], box[0]), Math.min(e[1], box[1]), Math.max(e[2], box[2]), Math.max(e[3], box[3])] : box;
    entry.version++;
    entry.info.received = Math.max(entry.info.received, received);
    entry.dirty.push(box);
    if (live) {
      entry.arrivedBuckets++;
      entry.recent.push({ box: [x0, y0, x1 + 1, y1 + 1], t: performance.now() });
    }
    listDirty = true;
    bucketsPending = true;
    return size;
  }

  // Compressed messages are inflated by a few workers at once (inflate-worker.js), which hand back
  // plain records; null for a message that is not what it says.
  const inflaters = [];
  const inflating = new Map(); // serial -> resolve
  let inflateSerial = 0;
  for (let k = 0; k < Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1)); ++k) {
    const worker = new Worker('inflate-worker.js');
    worker.onmessage = (ev) => {
      costs.lastInflatedAt = Date.now();
      const resolve = inflating.get(ev.data.serial);
      inflating.delete(ev.data.serial);
      if (resolve) resolve(ev.data);
    };
    inflaters.push(worker);
  }
  // The worker also counts the new values of the images whose histograms are kept (see tallyOf), as
  // they are when the message is sent to it; the counts are used when they still match.
  function inflated(buffer) {
    const serial = ++inflateSerial;
    const tallies = [];
    for (const entry of state.images.values()) {
      const t = entry.tally;
      if (t) tallies.push({ id: entry.id, key: t.shownKey, channels: t.channels, low: t.low, high: t.high });
    }
    return new Promise((resolve) => {
      inflating.set(serial, resolve);
      inflaters[serial % inflaters.length].postMessage({ serial, buffer, tallies, bins: HISTOGRAM_BINS }, [buffer]);
    });
  }

  // Messages take effect in the order they came: a text (the state that says an image is complete)
  // waits for the compressed pixels before it, which are inflated meanwhile.
  let intake = Promise.resolve();
  let intakeWaiting = 0;
  function onMessage(data) {
    if (typeof data !== 'string') costs.lastArrivalAt = Date.now();
    const compressed = typeof data !== 'string' && data.byteLength >= 8 &&
      new DataView(data).getUint32(0, true) === COMPRESSED_MESSAGE;
    if (!compressed && !intakeWaiting) {
      if (typeof data === 'string') onText(data);
      else onBuckets(data, false, null);
      return;
    }
    ++intakeWaiting;
    const ready = compressed ? inflated(data) : Promise.resolve(data);
    intake = intake.then(() => ready).then((content) => {
      --intakeWaiting;
      if (typeof content === 'string') onText(content);
      else if (!compressed) onBuckets(content, false, null);
      else if (content.buffer) onBuckets(content.buffer, true, content.counts);
    }).catch((error) => console.error(error));
  }

  function onText(text) {
    const message = JSON.parse(text);
    if (message.type === 'image') {
      addImage(message);
    } else if (message.type === 'state') {
      const entry = state.images.get(message.id);
      if (!entry) return;
      const was = entry.info.state;
      entry.info.state = message.state;
      if (message.snapshot) entry.awaitingSnapshot = false;
      entry.info.received = message.received;
      listDirty = true;
      needsDraw = true;
      // A live image compared while it arrived is compared again once it has all arrived.
      if (was === 'arriving' && message.state !== 'arriving' && (message.id === state.a || message.id === state.b)) {
        requestComparison();
      }
    } else if (message.type === 'diff') {
      onComparison(message);
    } else if (message.type === 'removed') {
      if (message.reason === 'dropped' && state.images.has(message.id)) noteDropped(message.name);
      forget(message.id);
    } else if (message.type === 'hello') {
      // Another viewer process than before (restarted): its images replace the old ones.
      if (serverInstance !== null && message.instance !== serverInstance) {
        for (const id of [...state.order]) forget(id);
      } else {
        // The same viewer after a lost connection: what was watched is sent again.
        for (const entry of state.images.values()) {
          if (!entry.subscribed) continue;
          entry.awaitingSnapshot = true;
          send({ type: 'subscribe', id: entry.id });
        }
        if (comparison) requestComparison();
      }
      serverInstance = message.instance;
      if (message.colour) onColours(message.colour);
    } else if (message.type === 'lut') {
      onLutText(message);
    }
  }

  // --- the colour configuration's displays and views: the server bakes the view asked for into a cube
  // of colours over a shaper (see ColorAlgo::bakeView), sent as a text that describes it and a binary
  // message of its floats; the shader looks colours up in it with the GPU's trilinear filtering.

  const LUT_MESSAGE = 2;
  const LUT_HEADER = 16;
  // Float textures filter linearly only with this extension; half floats always do.
  const lutFloatLinear = !!gl.getExtension('OES_texture_float_linear');
  const colour = { source: null, scene: null, displays: [], defaultDisplay: null, lutSize: 0,
                   wanted: null, pending: null, lut: null, error: null, tex: null };
  const lutKey = (display, view) => JSON.stringify([display, view]);

  function displayEntry(name) {
    return colour.displays.find((d) => d.name === name) || null;
  }

  function onColours(message) {
    colour.source = message.source;
    colour.scene = message.scene;
    colour.displays = Array.isArray(message.displays) ? message.displays : [];
    colour.defaultDisplay = message.defaultDisplay;
    colour.lutSize = message.lutSize;
    // A restarted viewer may have another configuration: what was baked before is asked for again.
    colour.wanted = null;
    colour.pending = null;
    colour.lut = null;
    colour.error = null;
    if (state.display === null || !displayEntry(state.display)) {
      const d = displayEntry(colour.defaultDisplay) || colour.displays[0] || null;
      state.display = d ? d.name : null;
      state.view = d ? d.defaultView : null;
    }
    fillColourMenus();
    requestLut();
    needsDraw = true;
  }

  function fillColourMenus() {
    const displays = $('ocioDisplay'), views = $('ocioView');
    displays.textContent = '';
    for (const d of colour.displays) {
      const option = document.createElement('option');
      option.value = option.textContent = d.name;
      displays.appendChild(option);
    }
    displays.value = state.display === null ? '' : state.display;
    views.textContent = '';
    const d = displayEntry(state.display);
    for (const v of d ? d.views : []) {
      const option = document.createElement('option');
      option.value = option.textContent = v;
      views.appendChild(option);
    }
    views.value = state.view === null ? '' : state.view;
    $('colourViews').hidden = !colour.displays.length;
    const status = $('ocioStatus');
    status.textContent = colour.error ? colour.error : colour.source ? `${colour.source} colour configuration` : '';
    status.className = colour.error ? 'error' : '';
  }

  function lutReady() {
    return !!(colour.lut && colour.lut.key === lutKey(state.display, state.view));
  }

  function requestLut() {
    if (state.transform !== 'ocio' || state.display === null || state.view === null || lutReady()) return;
    const key = lutKey(state.display, state.view);
    if (colour.wanted === key) return;
    colour.wanted = key;
    colour.error = null;
    send({ type: 'lut', display: state.display, view: state.view });
  }

  function onLutText(message) {
    const key = lutKey(message.display, message.view);
    if (key !== colour.wanted) return;
    if (message.error) {
      colour.error = message.error;
      colour.wanted = null;
      colour.pending = null;
    } else {
      colour.pending = { key, size: message.size, offset: message.offset, top: message.top,
                         inputSpace: message.inputSpace };
    }
    fillColourMenus();
    needsDraw = true;
  }

  // Returns the message's size in bytes, or 0 for one that is not understood.
  function onLut(buffer, start) {
    if (start + LUT_HEADER > buffer.byteLength) return 0;
    const view = new DataView(buffer, start);
    const size = view.getUint32(4, true), count = view.getUint32(8, true);
    const bytes = LUT_HEADER + count * 4;
    if (start + bytes > buffer.byteLength) return 0;
    const pending = colour.pending;
    colour.pending = null;
    if (!pending || pending.size !== size || count !== size * size * size * 3) return bytes;
    if (!colour.tex) colour.tex = gl.createTexture();
    gl.activeTexture(gl.TEXTURE2);
    gl.bindTexture(gl.TEXTURE_3D, colour.tex);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
    gl.texImage3D(gl.TEXTURE_3D, 0, lutFloatLinear ? gl.RGB32F : gl.RGB16F, size, size, size, 0, gl.RGB, gl.FLOAT,
                  new Float32Array(buffer, start + LUT_HEADER, count));
    for (const [name, value] of [[gl.TEXTURE_MIN_FILTER, gl.LINEAR], [gl.TEXTURE_MAG_FILTER, gl.LINEAR],
                                 [gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE], [gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE],
                                 [gl.TEXTURE_WRAP_R, gl.CLAMP_TO_EDGE]]) {
      gl.texParameteri(gl.TEXTURE_3D, name, value);
    }
    gl.activeTexture(gl.TEXTURE0);
    colour.lut = pending;
    needsDraw = true;
    return bytes;
  }

  // The uniforms of the view and the tone curve; the cube sits on texture unit 2, beside A's and B's tiles.
  function setColourUniforms(u) {
    const ready = lutReady();
    gl.uniform1i(u.u_lut, 2);
    gl.uniform1i(u.u_hasLut, ready ? 1 : 0);
    gl.uniform1i(u.u_toneMap, { reinhard: 1, filmic: 2 }[state.toneMap] || 0);
    if (ready) {
      const { offset, top, size } = colour.lut;
      gl.uniform4f(u.u_lutShaper, offset, 1 / Math.log2((top + offset) / offset), size, top);
      gl.activeTexture(gl.TEXTURE2);
      gl.bindTexture(gl.TEXTURE_3D, colour.tex);
      gl.activeTexture(gl.TEXTURE0);
    }
  }

  function setColourOptions(o) {
    if ('display' in o) {
      state.display = o.display;
      const d = displayEntry(o.display);
      if (!('view' in o)) state.view = d ? d.defaultView : null;
    }
    if ('view' in o) state.view = o.view;
    if ('toneMap' in o) { state.toneMap = o.toneMap; $('toneMap').value = o.toneMap; }
    if ('display' in o || 'view' in o) fillColourMenus();
  }

  function transformText() {
    const tone = state.toneMap === 'none' ? '' : `  tone ${state.toneMap}`;
    if (state.transform === 'ocio') return `${state.display} / ${state.view}${lutReady() ? '' : ' (baking)'}${tone}`;
    return `${state.transform}${state.transform === 'gamma' ? ' ' + state.gamma : ''}${tone}`;
  }

  $('ocioDisplay').addEventListener('change', (e) => setOptions({ transform: 'ocio', display: e.target.value }));
  $('ocioView').addEventListener('change', (e) => setOptions({ transform: 'ocio', view: e.target.value }));
  $('toneMap').addEventListener('change', (e) => setOptions({ toneMap: e.target.value }));

  // --- the RMS error per channel, as the diff command computes it (the server runs the same op)

  let comparison = null; // { a, b, answer }
  function requestComparison() {
    const block = $('rmsBlock');
    if (state.a === null || state.b === null || state.a === state.b) {
      comparison = null;
      block.hidden = true;
      return;
    }
    comparison = { a: state.a, b: state.b, answer: null };
    block.hidden = false;
    $('rmsVerdict').textContent = 'comparing…';
    $('rms').tBodies[0].textContent = '';
    send({ type: 'diff', a: state.a, b: state.b });
  }

  function onComparison(message) {
    if (!comparison || message.a !== comparison.a || message.b !== comparison.b) return;
    comparison.answer = message;
    const body = $('rms').tBodies[0];
    body.textContent = '';
    if (message.error) {
      $('rmsVerdict').textContent = 'cannot compare: ' + message.error;
      return;
    }
    // Of a live image, only the pixels that both have are measured, and the verdict says how many.
    const over = message.pixels !== undefined ? ` (over the ${message.pixels} of ${message.of} pixels both have)` : '';
    $('rmsVerdict').textContent = (message.differ ? 'differ' : 'same') + (message.reason ? ': ' + message.reason : '') + over;
    for (const c of message.channels) {
      const row = body.insertRow();
      for (const text of [c.name, c.rms, c.max, c.differs ? 'differs' : '', '']) row.insertCell().textContent = text;
      if (c.differs) row.className = 'differs';
      row.cells[3].className = c.differs ? 'differs' : '';
      row.cells[4].className = 'psnr';
      row.dataset.channel = c.name;
    }
    fillPsnr();
  }

  // --- where and by how much A and B differ, from the page's own copies of their values: the largest
  // error and where it is, how many pixels differ by more than the threshold, and PSNR (peak 1) per
  // channel. Pixels are compared over both data windows, a pixel outside one side's data window
  // counting as 0 there, as the error view draws them; a pixel of a live image that has not arrived
  // has no value yet, and is left out. Every channel of A that B has by name takes part.

  let errorStats = null;
  let errorStatsAt = 0;

  function errorStatsKey(a, b) {
    return [a.id, a.version, b.id, b.version, state.threshold].join(':');
  }

  function errorStatsOf(a, b) {
    const names = a.info.channels.filter((name) => b.info.channels.includes(name));
    const pairs = names.map((name) => [a.info.channels.indexOf(name), b.info.channels.indexOf(name)]);
    const na = a.info.channels.length, nb = b.info.channels.length;
    const wa = a.info.dataWindow, wb = b.info.dataWindow;
    const x0 = Math.min(wa[0], wb[0]), y0 = Math.min(wa[1], wb[1]);
    const x1 = Math.max(wa[2], wb[2]), y1 = Math.max(wa[3], wb[3]);
    const squares = new Float64Array(pairs.length);
    let count = 0, max = 0, at = null, pixels = 0;
    // The pixel's place, -1 outside the data window, -2 when it has not arrived.
    const index = (entry, w, x, y) => {
      if (x < w[0] || y < w[1] || x > w[2] || y > w[3]) return -1;
      const p = (y - w[1]) * entry.width + (x - w[0]);
      return entry.arrived[p] ? p : -2;
    };
    for (let y = y0; y <= y1; ++y) {
      for (let x = x0; x <= x1; ++x) {
        const pa = index(a, wa, x, y), pb = index(b, wb, x, y);
        if ((pa < 0 && pb < 0) || pa === -2 || pb === -2) continue;
        ++pixels;
        let e = 0;
        for (let k = 0; k < pairs.length; ++k) {
          const va = pa < 0 ? 0 : a.pixels[pa * na + pairs[k][0]];
          const vb = pb < 0 ? 0 : b.pixels[pb * nb + pairs[k][1]];
          let d = Math.abs(va - vb);
          // NaN on one side only is as far as values get; NaN on both is no difference.
          if (Number.isNaN(d)) d = Number.isNaN(va) && Number.isNaN(vb) ? 0 : Infinity;
          squares[k] += d * d;
          if (d > e) e = d;
        }
        if (e > max) {
          max = e;
          at = [x, y];
        }
        if (e > state.threshold) ++count;
      }
    }
    const psnr = {};
    names.forEach((name, k) => {
      const mse = pixels ? squares[k] / pixels : 0;
      psnr[name] = mse > 0 ? 10 * Math.log10(1 / mse) : Infinity;
    });
    return { key: errorStatsKey(a, b), a: a.id, b: b.id, max, at, count, pixels, threshold: state.threshold, psnr };
  }

  function updateErrorStats(now) {
    const a = state.images.get(state.a), b = state.images.get(state.b);
    const block = $('errorStats');
    if (!a || !b || a === b || !a.pixels || !b.pixels) {
      errorStats = null;
      block.hidden = true;
      return;
    }
    block.hidden = false;
    if (errorStats && errorStats.key === errorStatsKey(a, b)) return;
    // As the histogram, not while pixel messages wait.
    if (intakeWaiting) return;
    const same = errorStats && errorStats.a === a.id && errorStats.b === b.id && errorStats.threshold === state.threshold;
    if (same && now - errorStatsAt < HISTOGRAM_EVERY_MS) return;
    errorStatsAt = now;
    errorStats = errorStatsOf(a, b);
    $('maxError').textContent = errorStats.at
      ? `largest error ${floatText(Math.fround(errorStats.max))} at ${errorStats.at[0]}, ${errorStats.at[1]}`
      : 'no pixel differs';
    $('gotoMaxError').disabled = !errorStats.at;
    $('differing').textContent = `${errorStats.count} of ${errorStats.pixels} pixels differ by more`;
    fillPsnr();
  }

  function psnrText(v) {
    return v === Infinity ? 'inf dB' : v.toFixed(2) + ' dB';
  }

  function fillPsnr() {
    // Figures of another pair than the table's (just swapped or changed) are not shown.
    const current = errorStats && comparison && errorStats.a === comparison.a && errorStats.b === comparison.b;
    for (const row of $('rms').tBodies[0].rows) {
      const v = current ? errorStats.psnr[row.dataset.channel] : undefined;
      row.cells[4].textContent = v === undefined ? '' : psnrText(v);
    }
  }

  function gotoMaxError() {
    if (!errorStats || !errorStats.at) return;
    setOptions({ center: [errorStats.at[0] + 0.5, errorStats.at[1] + 0.5], zoom: Math.max(state.zoom, 8) });
  }
  $('gotoMaxError').addEventListener('click', gotoMaxError);
  $('threshold').addEventListener('change', (e) => setOptions({ threshold: Math.max(0, parseFloat(e.target.value) || 0) }));
  $('wipe').addEventListener('input', (e) => setOptions({ wipe: parseFloat(e.target.value) }));

  // The error ramp's legend: black at the threshold, white where the error times 2^exposure is 1.
  function updateLegend() {
    const shown = (state.compare === 'abs' || state.compare === 'rel') && state.images.get(state.b) && state.b !== state.a;
    const legend = $('errorLegend');
    legend.hidden = !shown;
    if (!shown) return;
    const top = Math.pow(2, -state.exposure);
    $('legendLow').textContent = floatText(Math.fround(state.threshold));
    $('legendMid').textContent = floatText(Math.fround(top / 2));
    $('legendHigh').textContent = floatText(Math.fround(top)) + (state.compare === 'rel' ? ' (relative)' : '');
  }
  $('rmsAgain').addEventListener('click', requestComparison);

  // --- textures, in tiles no larger than the GPU allows

  function textureKey(entry, which) {
    const layer = entryLayer(entry);
    return which + ':' + layer + ':' + slotsFor(entry, which).slots.join(',');
  }

  // A's slots come from its layer; B's are the channels of B with the same names as A's.
  function slotsFor(entry, which) {
    const a = state.images.get(state.a);
    if (which === 'b' && a && entry !== a) {
      const fromA = shownSlots(a);
      return {
        slots: fromA.slots.map((i) => (i < 0 ? -1 : entry.info.channels.indexOf(a.info.channels[i]))),
        grey: fromA.grey,
      };
    }
    return shownSlots(entry);
  }

  // The layer's colour, or the one channel chosen alone, in the first slot and shown as grey.
  function shownSlots(entry) {
    const layer = entryLayer(entry);
    const single = singleChannel(entry, layer);
    return single === null ? slotsOf(entry, layer) : { slots: [single, -1, -1, -1], grey: true };
  }

  function entryLayer(entry) {
    if (state.layer !== null && entry.layers.has(state.layer)) return state.layer;
    if (entry.layers.has('')) return '';
    return entry.layers.keys().next().value || '';
  }

  function ensureTiles(entry, which) {
    const key = textureKey(entry, which);
    if (entry.texKey === key && entry.tiles.length) return;
    for (const tile of entry.tiles) gl.deleteTexture(tile.tex);
    entry.tiles = [];
    entry.texKey = key;
    for (let ty = 0; ty < entry.height; ty += tileSize) {
      for (let tx = 0; tx < entry.width; tx += tileSize) {
        const w = Math.min(tileSize, entry.width - tx), h = Math.min(tileSize, entry.height - ty);
        const tex = gl.createTexture();
        gl.bindTexture(gl.TEXTURE_2D, tex);
        gl.texStorage2D(gl.TEXTURE_2D, 1, gl.RGBA32F, w, h);
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
        gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
        entry.tiles.push({ x: tx, y: ty, w, h, tex });
      }
    }
    // New textures are zeros, as the image is where nothing has arrived.
    entry.dirty = entry.extent ? [entry.extent.slice()] : [];
  }

  let scratch = new Float32Array(0);
  function upload(entry, which) {
    if (!entry.dirty.length || !entry.pixels) return;
    const started = performance.now();
    const { slots } = slotsFor(entry, which);
    const n = entry.info.channels.length;
    const pixels = entry.pixels;
    // Four channels in texture order go up straight from the page's float copy, rows picked out by the
    // unpack row length: no repacking in JavaScript, which cost more than the upload itself.
    const direct = n === 4 && slots[0] === 0 && slots[1] === 1 && slots[2] === 2 && slots[3] === 3;
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
    // The buckets of one frame go up as one rectangle per tile: few large uploads cost far less than
    // many small ones. The rectangle may take in pixels that did not change; they go up unchanged.
    let rx0 = Infinity, ry0 = Infinity, rx1 = -Infinity, ry1 = -Infinity;
    for (const d of entry.dirty) {
      if (d[0] < rx0) rx0 = d[0];
      if (d[1] < ry0) ry0 = d[1];
      if (d[2] > rx1) rx1 = d[2];
      if (d[3] > ry1) ry1 = d[3];
    }
    if (direct) gl.pixelStorei(gl.UNPACK_ROW_LENGTH, entry.width);
    for (const tile of entry.tiles) {
      const x0 = Math.max(rx0, tile.x), y0 = Math.max(ry0, tile.y);
      const x1 = Math.min(rx1, tile.x + tile.w), y1 = Math.min(ry1, tile.y + tile.h);
      if (x0 >= x1 || y0 >= y1) continue;
      const w = x1 - x0, h = y1 - y0;
      gl.bindTexture(gl.TEXTURE_2D, tile.tex);
      if (direct) {
        gl.texSubImage2D(gl.TEXTURE_2D, 0, x0 - tile.x, y0 - tile.y, w, h, gl.RGBA, gl.FLOAT, pixels,
                         (y0 * entry.width + x0) * 4);
        continue;
      }
      if (scratch.length < w * h * 4) scratch = new Float32Array(w * h * 4);
      let o = 0;
      for (let y = y0; y < y1; ++y) {
        let i = (y * entry.width + x0) * n;
        for (let x = 0; x < w; ++x, i += n) {
          scratch[o++] = slots[0] < 0 ? 0 : pixels[i + slots[0]];
          scratch[o++] = slots[1] < 0 ? 0 : pixels[i + slots[1]];
          scratch[o++] = slots[2] < 0 ? 0 : pixels[i + slots[2]];
          scratch[o++] = slots[3] < 0 ? 0 : pixels[i + slots[3]];
        }
      }
      // A view of exactly the pixels uploaded: the browser copies the whole view it is given.
      gl.texSubImage2D(gl.TEXTURE_2D, 0, x0 - tile.x, y0 - tile.y, w, h, gl.RGBA, gl.FLOAT,
                       scratch.subarray(0, w * h * 4));
    }
    if (direct) gl.pixelStorei(gl.UNPACK_ROW_LENGTH, 0);
    entry.dirty.length = 0;
    costs.uploadMs += performance.now() - started;
  }

  // Where the page's time goes while images arrive, for the benchmark and for the console.
  const costs = { receiveMs: 0, uploadMs: 0, messages: 0, compressedMessages: 0, bytes: 0, lastMessageAt: 0,
                  lastArrivalAt: 0, lastInflatedAt: 0 };

  // --- what is shown, as values the page can measure

  // The image drawn now (A, or B when flipped to it), and the indices of the channels drawn: the
  // layer's colour slots, or the one channel alone.
  function shownImage() {
    const a = state.images.get(state.a);
    const b = state.images.get(state.b);
    if (!a) return null;
    return state.compare === 'b' && b ? b : a;
  }
  function shownChannels(entry) {
    const which = entry.id === state.a ? 'a' : 'b';
    const { slots, grey } = slotsFor(entry, which);
    return (grey ? slots.slice(0, 1) : slots.slice(0, 3)).filter((i) => i >= 0);
  }

  // The lowest and highest finite values of the channels shown, for data passes (depth, ids, motion)
  // that the range 0 to 1 shows as flat white or black. Null when there is nothing finite.
  function autoRange() {
    const entry = shownImage();
    if (!entry || !entry.pixels) return null;
    const channels = shownChannels(entry);
    const n = entry.info.channels.length, pixels = entry.pixels, arrived = entry.arrived;
    let low = Infinity, high = -Infinity;
    for (const c of channels) {
      for (let i = c; i < pixels.length; i += n) {
        if (!arrived[(i - c) / n]) continue;
        const v = pixels[i];
        if (v < low && v > -Infinity) low = v;
        if (v > high && v < Infinity) high = v;
      }
    }
    if (!(low <= high)) return null;
    return high > low ? [low, high] : [low - 0.5, high + 0.5];
  }

  // --- the histogram of the shown image and channels, over the range shown (0 to 1 without one)

  const HISTOGRAM_BINS = 64;
  const HISTOGRAM_EVERY_MS = 200;
  let histogram = null;
  let histogramAt = 0;

  // Bins as numpy.histogram makes them: equal widths from low to high, the last one closed; values
  // outside, inf among them, counted below and above; NaN on its own. One tally per shown channel: the
  // bins, then below, above and NaN.
  const BELOW = HISTOGRAM_BINS, ABOVE = HISTOGRAM_BINS + 1, NAN_SLOT = HISTOGRAM_BINS + 2;

  function binOf(v, low, high, edges) {
    if (v !== v) return NAN_SLOT;
    if (v < low) return BELOW;
    if (v > high) return ABOVE;
    let k = Math.floor(((v - low) / (high - low)) * HISTOGRAM_BINS);
    if (!(k >= 0)) k = 0;
    else if (k > HISTOGRAM_BINS - 1) k = HISTOGRAM_BINS - 1;
    // The edges decide, not the rounding of the division.
    if (k > 0 && v < edges[k]) --k;
    else if (k < HISTOGRAM_BINS - 1 && v >= edges[k + 1]) ++k;
    return k;
  }

  // The counts of an image's arrived pixels, made once for what is shown and then kept up to date by
  // every record taken in (see tallyTakeOut and tallyAdd): counting a large image again took the page's thread for
  // most of a second, while the messages behind it waited.
  function tallyOf(entry, shownKey) {
    const channels = shownChannels(entry);
    const [low, high] = state.range || [0, 1];
    const edges = new Float64Array(HISTOGRAM_BINS + 1);
    for (let k = 0; k <= HISTOGRAM_BINS; ++k) edges[k] = low + ((high - low) * k) / HISTOGRAM_BINS;
    const n = entry.info.channels.length, pixels = entry.pixels, arrived = entry.arrived;
    const tally = { shownKey, channels, low, high, edges, pixels: 0,
                    counts: channels.map(() => new Float64Array(HISTOGRAM_BINS + 3)) };
    for (let p = 0; p < arrived.length; ++p) tally.pixels += arrived[p];
    // An image just subscribed to has nothing to count yet.
    if (!tally.pixels) return tally;
    channels.forEach((c, k) => {
      const count = tally.counts[k];
      for (let p = 0, i = c; p < arrived.length; ++p, i += n) {
        if (arrived[p]) ++count[binOf(pixels[i], low, high, edges)];
      }
    });
    return tally;
  }

  // Before a row of `width` new values at pixel `p` replaces the image's: the pixels of it that had
  // arrived before take their old values out of the tally, the others are counted as arrived.
  function tallyTakeOut(tally, entry, p, width) {
    const { channels, counts, low, high, edges } = tally;
    const n = entry.info.channels.length, arrived = entry.arrived, pixels = entry.pixels;
    let fresh = 0;
    for (let x = 0; x < width; ++x) fresh += 1 - arrived[p + x];
    tally.pixels += fresh;
    if (fresh === width) return;
    for (let k = 0; k < channels.length; ++k) {
      const c = channels[k], count = counts[k];
      for (let x = 0, i = p * n + c; x < width; ++x, i += n) {
        if (arrived[p + x]) --count[binOf(pixels[i], low, high, edges)];
      }
    }
  }

  // Counts a row of `width` new values (interleaved, `n` channels) into the tally. The workers count
  // the values of the messages they inflate the same way (inflate-worker.js).
  function tallyAdd(tally, row, width, n) {
    const { channels, counts, low, high, edges } = tally;
    for (let k = 0; k < channels.length; ++k) {
      const c = channels[k], count = counts[k];
      for (let x = 0, i = c; x < width; ++x, i += n) ++count[binOf(row[i], low, high, edges)];
    }
  }

  function histogramOf(entry) {
    const tally = entry.tally;
    return { id: entry.id, range: [tally.low, tally.high], channels: tally.channels.map((c) => entry.info.channels[c]),
             bins: tally.counts.map((count) => Array.from(count.subarray(0, HISTOGRAM_BINS))),
             below: tally.counts.map((count) => count[BELOW]), above: tally.counts.map((count) => count[ABOVE]),
             nan: tally.counts.map((count) => count[NAN_SLOT]), key: histogramKey(entry), shownKey: tally.shownKey,
             pixels: tally.pixels };
  }

  function histogramShownKey(entry) {
    return [entry.id, shownChannels(entry).join(','), String(state.range)].join(':');
  }
  function histogramKey(entry) {
    return histogramShownKey(entry) + ':' + entry.version;
  }

  function updateHistogram(now) {
    const entry = shownImage();
    const panel = $('histogram');
    if (!entry || !entry.pixels) {
      histogram = null;
      return;
    }
    const shownKey = histogramShownKey(entry);
    if (!entry.tally || entry.tally.shownKey !== shownKey) {
      // A count of the whole image (another channel or range shown) waits while pixel messages wait to
      // be taken in: it holds up their intake, and so the image, for as long as it takes.
      if (intakeWaiting) return;
      entry.tally = tallyOf(entry, shownKey);
    } else if (histogram && histogram.key === histogramKey(entry)) {
      return;
    }
    // While buckets arrive the panel is drawn again a few times a second, not for every bucket.
    if (histogram && histogram.shownKey === shownKey && now - histogramAt < HISTOGRAM_EVERY_MS) return;
    histogramAt = now;
    histogram = histogramOf(entry);
    const g = panel.getContext('2d');
    g.clearRect(0, 0, panel.width, panel.height);
    let peak = 1;
    for (const bins of histogram.bins) for (const v of bins) peak = Math.max(peak, v);
    const colours = histogram.bins.length === 1 ? ['#ddd'] : ['#f55', '#5d5', '#68f'];
    g.globalCompositeOperation = 'lighter';
    const w = panel.width / HISTOGRAM_BINS;
    histogram.bins.forEach((bins, k) => {
      g.fillStyle = colours[k];
      bins.forEach((v, i) => {
        const h = Math.round((v / peak) * (panel.height - 2));
        g.fillRect(i * w, panel.height - h, Math.max(1, w - 1), h);
      });
    });
    g.globalCompositeOperation = 'source-over';
    const sum = (list) => list.reduce((p, q) => p + q, 0);
    $('histogramRange').textContent = `${floatText(histogram.range[0])} to ${floatText(histogram.range[1])}` +
      `  below ${sum(histogram.below)}  above ${sum(histogram.above)}  NaN ${sum(histogram.nan)}` +
      (histogram.pixels < entry.arrived.length ? `  (the ${histogram.pixels} pixels arrived)` : '');
  }

  // --- statistics of a region: mean, min and max per channel of the shown image, over the pixels of
  // the box (its corners inclusive) that lie in the data window and have arrived; NaN is counted apart

  let region = null; // [x0, y0, x1, y1], image pixels
  let regionStats = null;

  function setRegion(box) {
    region = box ? box.slice() : null;
    regionStats = null;
    needsDraw = true;
  }

  function regionKey(entry) {
    return [entry.id, entry.version, String(region)].join(':');
  }

  function regionStatsOf(entry) {
    const dw = entry.info.dataWindow, n = entry.info.channels.length;
    const x0 = Math.max(region[0], dw[0]), y0 = Math.max(region[1], dw[1]);
    const x1 = Math.min(region[2], dw[2]), y1 = Math.min(region[3], dw[3]);
    const channels = shownOrder(entry).map((c) => ({ name: entry.info.channels[c], index: c, sum: 0, count: 0,
                                                     min: Infinity, max: -Infinity, nan: 0 }));
    let pixels = 0;
    for (let y = y0; y <= y1; ++y) {
      for (let x = x0; x <= x1; ++x) {
        const p = (y - dw[1]) * entry.width + (x - dw[0]);
        if (!entry.arrived[p]) continue;
        ++pixels;
        for (const c of channels) {
          const v = entry.pixels[p * n + c.index];
          if (Number.isNaN(v)) { ++c.nan; continue; }
          c.sum += v;
          ++c.count;
          if (v < c.min) c.min = v;
          if (v > c.max) c.max = v;
        }
      }
    }
    return { key: regionKey(entry), box: region.slice(), pixels,
             channels: channels.map((c) => ({ name: c.name, mean: c.count ? c.sum / c.count : NaN,
                                              min: c.count ? c.min : NaN, max: c.count ? c.max : NaN, nan: c.nan })) };
  }

  function updateRegionStats() {
    const entry = shownImage();
    const block = $('region');
    if (!region || !entry || !entry.pixels) {
      block.hidden = true;
      regionStats = null;
      return;
    }
    block.hidden = false;
    if (regionStats && regionStats.key === regionKey(entry)) return;
    regionStats = regionStatsOf(entry);
    $('regionBox').textContent = `x ${region[0]} to ${region[2]}, y ${region[1]} to ${region[3]}: ${regionStats.pixels} pixels` +
      (entry.arrived.every((v) => v) ? '' : ' (of those arrived)');
    const body = $('regionTable').tBodies[0];
    body.textContent = '';
    for (const c of regionStats.channels) {
      const row = body.insertRow();
      for (const v of [c.name, floatText(Math.fround(c.mean)), floatText(c.min), floatText(c.max), c.nan ? String(c.nan) : '']) {
        row.insertCell().textContent = v;
      }
    }
  }
  $('regionClear').addEventListener('click', () => setRegion(null));

  // --- drawing

  let needsDraw = true;
  let bucketsPending = false;
  let lastDrawAt = 0;
  const ARRIVAL_DRAW_MS = 100;
  let listDirty = true;

  function resize() {
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(canvas.clientWidth * dpr));
    const h = Math.max(1, Math.round(canvas.clientHeight * dpr));
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
      needsDraw = true;
    }
  }

  function fit() {
    const entry = state.images.get(state.a);
    if (!entry) return;
    const d = entry.info.displayWindow;
    const w = d[2] - d[0] + 1, h = d[3] - d[1] + 1;
    state.zoom = Math.min(canvas.width / w, canvas.height / h) * 0.95;
    state.center = [d[0] + w / 2, d[1] + h / 2];
    needsDraw = true;
  }

  function zoomTo(zoom, about) {
    zoom = Math.min(256, Math.max(1 / 256, zoom));
    if (about) {
      const p = canvasToImage(about[0], about[1]);
      state.center = [p[0] - (about[0] - canvas.width / 2) / zoom, p[1] - (about[1] - canvas.height / 2) / zoom];
    }
    state.zoom = zoom;
    needsDraw = true;
  }

  // Device pixels of the canvas, from its top left, to image pixel space and back. At whole zooms the
  // centre is kept on pixel boundaries, so that pixels land on whole screen pixels.
  function snappedCenter() {
    const z = state.zoom;
    const snap = (c, size) => (Math.round((c * z - size / 2) ) + size / 2) / z;
    return z >= 1 ? [snap(state.center[0], canvas.width), snap(state.center[1], canvas.height)] : state.center;
  }
  function canvasToImage(cx, cy) {
    const c = snappedCenter();
    return [c[0] + (cx - canvas.width / 2) / state.zoom, c[1] + (cy - canvas.height / 2) / state.zoom];
  }
  function imageToCanvas(x, y) {
    const c = snappedCenter();
    return [(x - c[0]) * state.zoom + canvas.width / 2, (y - c[1]) * state.zoom + canvas.height / 2];
  }

  function setView(prog) {
    const c = snappedCenter();
    const sx = (2 * state.zoom) / canvas.width, sy = (-2 * state.zoom) / canvas.height;
    gl.uniform2f(prog.u.u_scale, sx, sy);
    gl.uniform2f(prog.u.u_offset, -c[0] * sx, -c[1] * sy);
  }

  function rectVertices(x0, y0, x1, y1) {
    return [x0, y0, x1, y0, x0, y1, x0, y1, x1, y0, x1, y1];
  }
  function outlineVertices(x0, y0, x1, y1) {
    return [x0, y0, x1, y0, x1, y0, x1, y1, x1, y1, x0, y1, x0, y1, x0, y0];
  }

  function drawRect(x0, y0, x1, y1) {
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(rectVertices(x0, y0, x1, y1)), gl.STREAM_DRAW);
    gl.drawArrays(gl.TRIANGLES, 0, 6);
  }

  function transformCode() {
    return state.transform === 'gamma' ? 1 : state.transform === 'raw' ? 2 : state.transform === 'ocio' ? 3 : 0;
  }

  function drawImages(a, b) {
    const mode = state.compare === 'abs' ? 1 : state.compare === 'rel' ? 2 : 0;
    const shown = state.compare === 'b' && b ? b : a;
    const which = shown === a ? 'a' : 'b';
    gl.useProgram(imageProgram.p);
    setView(imageProgram);
    const u = imageProgram.u;
    const { grey } = slotsFor(shown, which);
    const component = grey ? 0 : -1;
    gl.uniform1i(u.u_texA, 0);
    gl.uniform1i(u.u_texB, 1);
    gl.uniform1i(u.u_component, component);
    gl.uniform1i(u.u_transform, transformCode());
    setColourUniforms(u);
    gl.uniform1f(u.u_exposure, state.exposure);
    gl.uniform1f(u.u_gamma, state.gamma);
    gl.uniform1f(u.u_footprint, state.zoom < 1 ? 1 / state.zoom : 1);
    gl.uniform3fv(u.u_nanColor, NAN_COLOR);
    gl.uniform1i(u.u_marks, state.marks ? 1 : 0);
    gl.uniform3fv(u.u_overColor, OVER_COLOR);
    gl.uniform3fv(u.u_underColor, UNDER_COLOR);
    gl.uniform3fv(u.u_infColor, INF_COLOR);
    gl.uniform1i(u.u_falseColor, state.look === 'false' ? 1 : 0);
    const range = state.range || [0, 1];
    gl.uniform2f(u.u_range, range[0], range[1] > range[0] ? range[1] : range[0] + 1);
    // Only a layer with an alpha channel is composited; one channel alone is shown as it is.
    gl.uniform1i(u.u_checker, state.checker && slotsFor(shown, which).slots[3] >= 0 ? 1 : 0);
    gl.uniform2fv(u.u_checkerGreys, CHECKER_GREYS);
    gl.uniform1f(u.u_checkerSize, CHECKER_SIZE);

    gl.uniform1f(u.u_threshold, state.threshold);
    if (state.compare === 'wipe' && b) {
      const x = wipeX(a);
      const cut = Math.max(0, Math.min(canvas.width, Math.round(imageToCanvas(x, 0)[0])));
      gl.enable(gl.SCISSOR_TEST);
      gl.scissor(0, 0, cut, canvas.height);
      drawValues(a);
      gl.scissor(cut, 0, canvas.width - cut, canvas.height);
      drawValues(b);
      gl.disable(gl.SCISSOR_TEST);
      return;
    }
    if (mode === 0 || !b) {
      drawValues(shown);
      return;
    }
    drawErrors(a, b, mode);
  }

  function wipeX(a) {
    const d = a.info.displayWindow;
    return d[0] + state.wipe * (d[2] - d[0] + 1);
  }

  const tileOrigin = (entry, tile) => [entry.info.dataWindow[0] + tile.x, entry.info.dataWindow[1] + tile.y];
  const tileBox = (entry, tile) => {
    const o = tileOrigin(entry, tile);
    return [o[0], o[1], o[0] + tile.w, o[1] + tile.h];
  };
  const bindTile = (unit, tile) => {
    gl.activeTexture(unit);
    gl.bindTexture(gl.TEXTURE_2D, tile.tex);
  };

  // One image's own values, the uniforms common to all modes already set.
  function drawValues(shown) {
    const u = imageProgram.u, bind = bindTile, origin = tileOrigin, box = tileBox;
    gl.uniform1i(u.u_mode, 0);
    gl.uniform1i(u.u_hasA, 1);
    gl.uniform1i(u.u_hasB, 0);
    for (const tile of shown.tiles) {
      bind(gl.TEXTURE0, tile);
      bind(gl.TEXTURE1, tile);
      const o = origin(shown, tile);
      gl.uniform2i(u.u_originA, o[0], o[1]);
      const r = box(shown, tile);
      gl.uniform2i(u.u_tileMin, r[0], r[1]);
      gl.uniform2i(u.u_tileMax, r[2] - 1, r[3] - 1);
      drawRect(...r);
    }
  }

  function drawErrors(a, b, mode) {
    const u = imageProgram.u, bind = bindTile, origin = tileOrigin, box = tileBox;
    // Errors: where only one image has data the other counts as zero; then where both have data.
    gl.uniform1i(u.u_mode, mode);
    for (const [entry, hasA] of [[a, 1], [b, 0]]) {
      gl.uniform1i(u.u_hasA, hasA);
      gl.uniform1i(u.u_hasB, 1 - hasA);
      for (const tile of entry.tiles) {
        bind(gl.TEXTURE0, tile);
        bind(gl.TEXTURE1, tile);
        const o = origin(entry, tile);
        gl.uniform2i(u.u_originA, o[0], o[1]);
        gl.uniform2i(u.u_originB, o[0], o[1]);
        drawRect(...box(entry, tile));
      }
    }
    gl.uniform1i(u.u_hasA, 1);
    gl.uniform1i(u.u_hasB, 1);
    for (const ta of a.tiles) {
      const ba = box(a, ta);
      for (const tb of b.tiles) {
        const bb = box(b, tb);
        const x0 = Math.max(ba[0], bb[0]), y0 = Math.max(ba[1], bb[1]);
        const x1 = Math.min(ba[2], bb[2]), y1 = Math.min(ba[3], bb[3]);
        if (x0 >= x1 || y0 >= y1) continue;
        bind(gl.TEXTURE0, ta);
        bind(gl.TEXTURE1, tb);
        gl.uniform2i(u.u_originA, ba[0], ba[1]);
        gl.uniform2i(u.u_originB, bb[0], bb[1]);
        drawRect(x0, y0, x1, y1);
      }
    }
  }

  function drawOutlines(entry, now) {
    gl.useProgram(solidProgram.p);
    setView(solidProgram);
    const lines = (vertices, color) => {
      if (!vertices.length) return;
      gl.uniform4fv(solidProgram.u.u_color, color);
      gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(vertices), gl.STREAM_DRAW);
      gl.drawArrays(gl.LINES, 0, vertices.length / 2);
    };
    if (state.outlines) {
      const d = entry.info.displayWindow, w = entry.info.dataWindow;
      lines(outlineVertices(d[0], d[1], d[2] + 1, d[3] + 1), [0.55, 0.55, 0.55, 1]);
      if (w[2] >= w[0]) lines(outlineVertices(w[0], w[1], w[2] + 1, w[3] + 1), [0.9, 0.6, 0.15, 1]);
    }
    if (region) lines(outlineVertices(region[0], region[1], region[2] + 1, region[3] + 1), [0.3, 1.0, 0.4, 1]);
    entry.recent = entry.recent.filter((r) => now - r.t < BUCKET_OUTLINE_MS);
    if (state.bucketOutlines && entry.recent.length) {
      gl.enable(gl.BLEND);
      gl.blendFunc(gl.SRC_ALPHA, gl.ONE_MINUS_SRC_ALPHA);
      const groups = new Map();
      for (const r of entry.recent) {
        const alpha = Math.round((1 - (now - r.t) / BUCKET_OUTLINE_MS) * 4) / 4;
        if (!groups.has(alpha)) groups.set(alpha, []);
        groups.get(alpha).push(...outlineVertices(...r.box));
      }
      for (const [alpha, vertices] of groups) lines(vertices, [0.3, 0.9, 1.0, alpha]);
      gl.disable(gl.BLEND);
    }
  }

  const frameIntervals = [];
  const frameWork = [];
  let lastFrame = null;

  function frame(now) {
    requestAnimationFrame(frame);
    if (lastFrame !== null) {
      frameIntervals.push(now - lastFrame);
      if (frameIntervals.length > 600) frameIntervals.shift();
    }
    lastFrame = now;
    resize();
    const a = state.images.get(state.a);
    const b = state.images.get(state.b);
    if (a && state.fittedFor !== a.id && canvas.width > 1) {
      state.fittedFor = a.id;
      fit();
    }
    advanceFlipbook(now);
    if (listDirty) renderList();
    const outlinesLive = (a && a.recent.length) || (b && b.recent.length);
    // What arrives is drawn a few times a second, so that a fast renderer cannot take every frame;
    // what the user does is drawn at once.
    const arrivalDue = (bucketsPending || outlinesLive) && now - lastDrawAt >= ARRIVAL_DRAW_MS;
    if (needsDraw || arrivalDue || state.continuous) draw(now);
    // The figures beside the image come after it is drawn: counting a large image would otherwise
    // hold up the drawing of what has just arrived.
    updateHistogram(now);
    updateErrorStats(now);
    updateRegionStats();
    renderHeader();
    updateLegend();
  }

  function draw(now) {
    const a = state.images.get(state.a);
    const b = state.images.get(state.b);
    const start = performance.now();
    lastDrawAt = now;
    needsDraw = false;
    bucketsPending = false;
    gl.viewport(0, 0, canvas.width, canvas.height);
    gl.clearColor(0.125, 0.125, 0.125, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    if (a) {
      for (const [entry, which] of [[a, 'a'], [b, 'b']]) {
        if (!entry || (entry === b && entry === a && which === 'b')) continue;
        ensureTiles(entry, which);
        upload(entry, which);
      }
      const d = a.info.displayWindow;
      gl.useProgram(solidProgram.p);
      setView(solidProgram);
      gl.uniform4fv(solidProgram.u.u_color, [0, 0, 0, 1]);
      drawRect(d[0], d[1], d[2] + 1, d[3] + 1);
      drawImages(a, b && b !== a ? b : null);
      if (state.compare === 'wipe' && b && b !== a) {
        gl.useProgram(solidProgram.p);
        setView(solidProgram);
        gl.uniform4fv(solidProgram.u.u_color, [0.9, 0.8, 0.3, 1]);
        const x = wipeX(a);
        gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([x, d[1], x, d[3] + 1]), gl.STREAM_DRAW);
        gl.drawArrays(gl.LINES, 0, 2);
      }
      drawOutlines(state.compare === 'b' && b ? b : a, now);
      updateStatus(a, b);
    }
    gl.flush();
    const dateNow = Date.now();
    for (const entry of [a, b]) {
      if (entry && entry.info.state !== 'arriving' && !entry.completeAt && entry.subscribed && !entry.dirty.length &&
          !entry.awaitingSnapshot && entry.info.received >= entry.info.total) {
        entry.completeAt = dateNow;
      }
    }
    frameWork.push(performance.now() - start);
    if (frameWork.length > 600) frameWork.shift();
    if (state.pointer) updateReadout();
  }

  // --- the page around the canvas

  function esc(text) {
    const d = document.createElement('div');
    d.textContent = text;
    return d.innerHTML;
  }

  function renderList() {
    listDirty = false;
    const ul = $('images');
    ul.textContent = '';
    for (const id of state.order) {
      // A sequence is listed once, by its first frame.
      if (listedId(id) !== id) continue;
      const entry = state.images.get(id);
      const info = entry.info;
      const frames = framesOf(entry);
      const shownHere = frames ? frames.some((e) => e.id === state.a) : id === state.a;
      const li = document.createElement('li');
      li.dataset.id = id;
      li.className = (shownHere ? 'selected ' : '') + (id === state.b ? 'imageB' : '');
      const pct = info.total ? Math.floor((100 * info.received) / info.total) : 100;
      const w = info.dataWindow[2] - info.dataWindow[0] + 1, h = info.dataWindow[3] - info.dataWindow[1] + 1;
      const what = frames ? `flipbook of ${frames.length} frames, ${frames[0].info.sequence.frame} to ` +
        `${frames[frames.length - 1].info.sequence.frame}` :
        info.kind === 'render' ? `render${info.handle ? ' "' + esc(info.handle) + '"' : ''}` : 'file';
      li.innerHTML = `<div class="name">${id}: ${esc(frames ? info.sequence.name : info.name)}</div>
        <div class="meta">${what}, ${w > 0 ? w : 0} x ${h > 0 ? h : 0}, ${info.channels.length} channels
        (${esc(shownOrder(entry).map((i) => info.channels[i]).join(', '))})</div>
        <div class="meta">state: <span class="state state-${info.state.replace(' ', '-')}">${esc(info.state)}</span>,
        ${pct}%</div><div class="progress"><div></div></div>`;
      li.querySelector('.progress div').style.width = pct + '%';
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'remove';
      remove.title = 'remove this image from the viewer';
      remove.textContent = '×';
      remove.addEventListener('click', (ev) => { ev.stopPropagation(); for (const e of frames || [entry]) removeImage(e.id); });
      li.prepend(remove);
      li.addEventListener('click', (ev) => (ev.shiftKey ? selectB(id) : selectA(frames && shownHere ? state.a : id)));
      ul.appendChild(li);
    }
    const a = state.images.get(state.a);
    const layerSelect = $('layer');
    const layers = a ? [...a.layers.keys()] : [];
    const current = a ? entryLayer(a) : '';
    if (layerSelect.dataset.for !== String(state.a) || layerSelect.options.length !== layers.length) {
      layerSelect.textContent = '';
      for (const name of layers) {
        const option = document.createElement('option');
        option.value = name;
        option.textContent = name === '' ? '(no layer)' : name;
        layerSelect.appendChild(option);
      }
      layerSelect.dataset.for = String(state.a);
    }
    layerSelect.value = current;
    // Colour, then every channel of the layer on its own.
    const channelSelect = $('channel');
    const names = a ? (a.layers.get(current) || []).map((c) => c.suffix) : [];
    const key = String(state.a) + ':' + current + ':' + names.join(',');
    if (channelSelect.dataset.for !== key) {
      channelSelect.textContent = '';
      for (const [value, text] of [['rgb', 'colour'], ...names.map((n) => [n, n])]) {
        const option = document.createElement('option');
        option.value = value;
        option.textContent = text;
        channelSelect.appendChild(option);
      }
      channelSelect.dataset.for = key;
    }
    const single = a ? singleChannel(a, current) : null;
    channelSelect.value = single === null ? 'rgb' : a.info.channels[single].slice(a.info.channels[single].lastIndexOf('.') + 1);
    updateFrames();
  }

  // The shown image's metadata, as the file held it.
  function renderHeader() {
    const entry = shownImage();
    const key = entry ? entry.id + ':' + entry.info.name : '';
    const table = $('header');
    if (table.dataset.for === key) return;
    table.dataset.for = key;
    const body = table.tBodies[0];
    body.textContent = '';
    const header = entry && entry.info.header ? entry.info.header : {};
    const names = Object.keys(header);
    $('headerNone').hidden = names.length > 0;
    for (const name of names) {
      const row = body.insertRow();
      const value = header[name];
      row.insertCell().textContent = name;
      row.insertCell().textContent = typeof value === 'string' ? value : JSON.stringify(value);
    }
  }

  function updateStatus(a, b) {
    const shown = state.compare === 'b' && b ? b : a;
    const mode = { a: 'A', b: b ? 'B' : 'A', abs: b ? 'absolute error' : 'A', rel: b ? 'relative error' : 'A' }[state.compare];
    $('status').textContent = `${mode}: ${shown.info.name}  zoom ${state.zoom >= 1 ? state.zoom.toFixed(2) : '1/' + (1 / state.zoom).toFixed(2)}` +
      `  ${transformText()}  exposure ${state.exposure.toFixed(1)}`;
  }

  // The shortest decimal that reads back as the same 32-bit float.
  function floatText(v) {
    if (Number.isNaN(v)) return 'nan';
    if (!Number.isFinite(v)) return v < 0 ? '-inf' : 'inf';
    for (let p = 1; p < 10; ++p) {
      const s = v.toPrecision(p);
      if (Math.fround(parseFloat(s)) === v) return String(parseFloat(s)) === s ? s : String(parseFloat(s));
    }
    return String(v);
  }

  function pixelValues(entry, x, y) {
    const dw = entry.info.dataWindow;
    if (!entry.pixels || x < dw[0] || y < dw[1] || x > dw[2] || y > dw[3]) return null;
    const n = entry.info.channels.length;
    const i = ((y - dw[1]) * entry.width + (x - dw[0])) * n;
    return shownOrder(entry).map((c) => [entry.info.channels[c], entry.pixels[i + c]]);
  }

  function updateReadout() {
    const a = state.images.get(state.a);
    if (!a || !state.pointer) return;
    const p = canvasToImage(state.pointer[0], state.pointer[1]);
    const x = Math.floor(p[0]), y = Math.floor(p[1]);
    const d = a.info.displayWindow;
    let text = `pixel x ${x}  y ${y}`;
    if (d[0] !== 0 || d[1] !== 0) text += `  (from the display window's corner ${x - d[0]}, ${y - d[1]})`;
    const inside = x >= d[0] && y >= d[1] && x <= d[2] && y <= d[3];
    text += inside ? '' : '  outside the display window';
    for (const [label, entry] of [['A', a], ['B', state.images.get(state.b)]]) {
      if (!entry) continue;
      const values = pixelValues(entry, x, y);
      text += `\n${label}: ${entry.info.name}`;
      if (!values) text += '\n  outside the data window';
      else for (const [name, v] of values) text += `\n  ${name} = ${floatText(v)}`;
    }
    const el = $('readout');
    if (el.textContent !== text) el.textContent = text;
  }

  function selectA(id) {
    if (!state.images.has(id)) return;
    state.a = id;
    subscribe(state.images.get(id));
    unsubscribeHidden();
    const b = state.images.get(state.b);
    if (b) b.texKey = null;
    listDirty = true;
    needsDraw = true;
    if (state.b !== null) requestComparison();
  }
  function selectB(id) {
    state.b = state.images.has(id) ? id : null;
    $('imageB').value = state.b === null ? '' : String(state.b);
    const b = state.images.get(state.b);
    if (b) {
      subscribe(b);
      b.texKey = null;
    }
    unsubscribeHidden();
    listDirty = true;
    needsDraw = true;
    requestComparison();
  }

  function setOptions(o) {
    if ('exposure' in o) {
      state.exposure = Math.max(-20, Math.min(20, o.exposure));
      $('exposure').value = state.exposure;
      $('exposureValue').textContent = state.exposure.toFixed(1);
    }
    if ('transform' in o) { state.transform = o.transform; $('transform').value = o.transform; }
    if ('gamma' in o) { state.gamma = o.gamma; $('gamma').value = o.gamma; }
    if ('channel' in o) {
      state.channel = String(o.channel);
    }
    if ('layer' in o) {
      state.layer = o.layer;
      for (const e of state.images.values()) e.texKey = null;
    }
    if ('compare' in o) { state.compare = o.compare; $('compareMode').value = o.compare; }
    if ('wipe' in o) { state.wipe = Math.max(0, Math.min(1, o.wipe)); $('wipe').value = state.wipe; }
    if ('threshold' in o) { state.threshold = Math.max(0, o.threshold); $('threshold').value = state.threshold; }
    if ('look' in o) { state.look = o.look; $('look').value = o.look; }
    if ('range' in o) {
      state.range = o.range && o.range[1] > o.range[0] ? [o.range[0], o.range[1]] : null;
      $('rangeLow').value = state.range ? state.range[0] : '';
      $('rangeHigh').value = state.range ? state.range[1] : '';
    }
    if ('marks' in o) { state.marks = o.marks; $('marks').checked = o.marks; }
    if ('checker' in o) { state.checker = o.checker; $('checker').checked = o.checker; }
    if ('outlines' in o) { state.outlines = o.outlines; $('outlines').checked = o.outlines; }
    if ('bucketOutlines' in o) { state.bucketOutlines = o.bucketOutlines; $('bucketOutlines').checked = o.bucketOutlines; }
    if ('follow' in o) { state.follow = o.follow; $('follow').checked = o.follow; }
    if ('continuous' in o) state.continuous = o.continuous;
    if ('zoom' in o) state.zoom = o.zoom;
    if ('center' in o) state.center = o.center.slice();
    setColourOptions(o);
    requestLut();
    listDirty = true;
    needsDraw = true;
  }

  $('exposure').addEventListener('input', (e) => setOptions({ exposure: parseFloat(e.target.value) }));
  $('transform').addEventListener('change', (e) => setOptions({ transform: e.target.value }));
  $('gamma').addEventListener('change', (e) => setOptions({ gamma: Math.max(0.1, parseFloat(e.target.value) || 2.2) }));
  $('channel').addEventListener('change', (e) => setOptions({ channel: e.target.value }));
  $('layer').addEventListener('change', (e) => setOptions({ layer: e.target.value }));
  $('compareMode').addEventListener('change', (e) => setOptions({ compare: e.target.value }));
  $('look').addEventListener('change', (e) => setOptions({ look: e.target.value }));
  $('marks').addEventListener('change', (e) => setOptions({ marks: e.target.checked }));
  $('checker').addEventListener('change', (e) => setOptions({ checker: e.target.checked }));
  const rangeFromFields = () => {
    const low = parseFloat($('rangeLow').value), high = parseFloat($('rangeHigh').value);
    setOptions({ range: Number.isFinite(low) && Number.isFinite(high) ? [low, high] : null });
  };
  $('rangeLow').addEventListener('change', rangeFromFields);
  $('rangeHigh').addEventListener('change', rangeFromFields);
  $('autoRange').addEventListener('click', () => setOptions({ range: autoRange() }));
  $('rangeOff').addEventListener('click', () => setOptions({ range: null }));
  $('imageB').addEventListener('change', (e) => selectB(e.target.value === '' ? null : parseInt(e.target.value, 10)));
  $('outlines').addEventListener('change', (e) => setOptions({ outlines: e.target.checked }));
  $('bucketOutlines').addEventListener('change', (e) => setOptions({ bucketOutlines: e.target.checked }));
  $('follow').addEventListener('change', (e) => setOptions({ follow: e.target.checked }));

  function devicePoint(ev) {
    const r = canvas.getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    return [(ev.clientX - r.left) * dpr, (ev.clientY - r.top) * dpr];
  }
  let drag = null;
  let regionFrom = null;
  // A drag with shift held marks a region instead of panning.
  canvas.addEventListener('mousedown', (ev) => {
    const p = devicePoint(ev);
    if (ev.shiftKey) {
      const q = canvasToImage(p[0], p[1]);
      regionFrom = [Math.floor(q[0]), Math.floor(q[1])];
      setRegion([regionFrom[0], regionFrom[1], regionFrom[0], regionFrom[1]]);
      return;
    }
    drag = p;
  });
  window.addEventListener('mouseup', () => { drag = null; regionFrom = null; });
  canvas.addEventListener('mousemove', (ev) => {
    const p = devicePoint(ev);
    if (regionFrom) {
      const q = canvasToImage(p[0], p[1]);
      const x = Math.floor(q[0]), y = Math.floor(q[1]);
      setRegion([Math.min(x, regionFrom[0]), Math.min(y, regionFrom[1]), Math.max(x, regionFrom[0]), Math.max(y, regionFrom[1])]);
    } else if (drag) {
      state.center = [state.center[0] - (p[0] - drag[0]) / state.zoom, state.center[1] - (p[1] - drag[1]) / state.zoom];
      drag = p;
      needsDraw = true;
    }
    state.pointer = p;
    updateReadout();
  });
  canvas.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    zoomTo(state.zoom * Math.pow(1.25, -ev.deltaY / 100), devicePoint(ev));
  }, { passive: false });

  function step(list, current, by) {
    const i = list.indexOf(current);
    return list[(i + by + list.length) % list.length];
  }
  document.addEventListener('keydown', (ev) => {
    // Keys work wherever the focus is (a menu or the slider just used), except in fields that take text.
    const t = ev.target;
    const typing = t.tagName === 'TEXTAREA' || t.isContentEditable ||
      (t.tagName === 'INPUT' && !['range', 'checkbox', 'radio', 'button'].includes(t.type));
    if (typing || ev.ctrlKey || ev.metaKey || ev.altKey) return;
    const a = state.images.get(state.a);
    const pan = 50 / state.zoom;
    switch (ev.key) {
      case 'f': fit(); break;
      case '1': zoomTo(1); break;
      case '+': case '=': zoomTo(state.zoom * 2); break;
      case '-': zoomTo(state.zoom / 2); break;
      case 'ArrowLeft': state.center[0] -= pan; break;
      case 'ArrowRight': state.center[0] += pan; break;
      case 'ArrowUp': state.center[1] -= pan; break;
      case 'ArrowDown': state.center[1] += pan; break;
      case '[': setOptions({ exposure: state.exposure - 0.5 }); break;
      case ']': setOptions({ exposure: state.exposure + 0.5 }); break;
      case '0': setOptions({ exposure: 0 }); break;
      case 't': setOptions({ transform: step(['srgb', 'gamma', 'raw'], state.transform, 1) }); break;
      case 'c': setOptions({ channel: 'rgb' }); break;
      case 'r': setOptions({ channel: '0' }); break;
      case 'g': setOptions({ channel: '1' }); break;
      case 'b': setOptions({ channel: '2' }); break;
      case 'a': setOptions({ channel: '3' }); break;
      case 'n': if (a) setOptions({ channel: step([...$('channel').options].map((o) => o.value), $('channel').value, 1) }); break;
      case 'l': if (a) setOptions({ layer: step([...a.layers.keys()], entryLayer(a), 1) }); break;
      case 'j': if (state.order.length) selectA(step(listedIds(), listedId(state.a), 1)); break;
      case 'k': if (state.order.length) selectA(step(listedIds(), listedId(state.a), -1)); break;
      case ',': if (!stepFrame(-1)) return; break;
      case '.': if (!stepFrame(1)) return; break;
      case ' ': if (!framesOf(a)) return; setPlaying(!flipbook.playing); break;
      case 'x': setOptions({ compare: state.compare === 'b' ? 'a' : 'b' }); break;
      case 'e': setOptions({ compare: step(['a', 'abs', 'rel'], state.compare === 'b' ? 'a' : state.compare, 1) }); break;
      case 'w': setOptions({ compare: state.compare === 'wipe' ? 'a' : 'wipe' }); break;
      case 'M': gotoMaxError(); break;
      case 'o': setOptions({ outlines: !state.outlines }); break;
      case 'h': setOptions({ look: state.look === 'false' ? 'values' : 'false' }); break;
      case 'm': setOptions({ marks: !state.marks }); break;
      case 'N': setOptions({ range: state.range ? null : autoRange() }); break;
      default: return;
    }
    ev.preventDefault();
    needsDraw = true;
  });

  // --- the connection

  let socket = null;
  let reconnectDelay = 250;
  function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }
  function connect() {
    socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => {
      loadFiles();
      reconnectDelay = 250;
      state.connected = true;
      $('connection').textContent = 'connected';
      $('connection').className = 'good';
    };
    socket.onclose = () => {
      state.connected = false;
      $('connection').textContent = 'disconnected, retrying';
      $('connection').className = 'bad';
      // The viewer may come back (restarted on the same port): tried again, less often as time goes on.
      reconnectDelay = Math.min(5000, reconnectDelay * 2);
      setTimeout(connect, reconnectDelay);
    };
    socket.onmessage = (ev) => onMessage(ev.data);
  }

  // For tests and for scripting the page from its console.
  window.tavikViewer = {
    state,
    images: () => state.order.map((id) => {
      const e = state.images.get(id);
      return { id, name: e.info.name, kind: e.info.kind, handle: e.info.handle, state: e.info.state,
               received: e.info.received, total: e.info.total, channels: shownOrder(e).map((i) => e.info.channels[i]),
               completeAt: e.completeAt, arrivedBuckets: e.arrivedBuckets, subscribed: e.subscribed };
    }),
    select: selectA,
    remove: removeImage,
    selectB,
    setOptions,
    fit,
    imageToCanvas,
    canvasToImage,
    canvasCss: () => { const r = canvas.getBoundingClientRect(); return [r.left, r.top, window.devicePixelRatio || 1]; },
    readPixel: (cx, cy) => {
      // Drawn here, so that the drawing buffer holds the frame when it is read.
      draw(performance.now());
      const out = new Uint8Array(4);
      gl.readPixels(Math.floor(cx), canvas.height - 1 - Math.floor(cy), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, out);
      return Array.from(out);
    },
    drawn: () => !needsDraw && !bucketsPending,
    comparison: () => (comparison && comparison.answer ? comparison.answer : null),
    colour: () => ({ source: colour.source, scene: colour.scene, displays: colour.displays,
                     defaultDisplay: colour.defaultDisplay, display: state.display, view: state.view,
                     ready: lutReady(), error: colour.error, floatLinear: lutFloatLinear }),
    autoRange,
    setRegion,
    regionStats: () => (regionStats && shownImage() && regionStats.key === regionKey(shownImage()) ? regionStats : null),
    errorStats: () => {
      const a = state.images.get(state.a), b = state.images.get(state.b);
      return errorStats && a && b && errorStats.key === errorStatsKey(a, b) ? errorStats : null;
    },
    gotoMaxError,
    histogram: () => (histogram && shownImage() && histogram.key === histogramKey(shownImage()) ? histogram : null),
    checkerSize: CHECKER_SIZE,
    frameStats: () => ({ intervals: frameIntervals.slice(), work: frameWork.slice() }),
    resetFrameStats: () => { frameIntervals.length = 0; frameWork.length = 0; },
    costs: () => Object.assign({}, costs),
    resetCosts: () => { costs.receiveMs = costs.uploadMs = costs.messages = costs.compressedMessages = costs.bytes = 0; },
    // The values of image `id` at pixel (x, y), [[channel, value], ...] in the order shown; null outside
    // its data window.
    valuesAt: (id, x, y) => (state.images.has(id) ? pixelValues(state.images.get(id), x, y) : null),
    tileSize,
    maxTexture,
  };

  // --- flipbook: the frames of a sequence are images of their own, listed as one entry; moving
  // between them keeps the view (zoom, centre, channel, transform) as it is

  const flipbook = { playing: false, fps: 24, lastStep: 0, steps: 0 };

  // The frames of the entry's sequence in frame order, or null for an image of no sequence.
  function framesOf(entry) {
    if (!entry || !entry.info.sequence) return null;
    const sequence = entry.info.sequence.id;
    return state.order.map((id) => state.images.get(id))
      .filter((e) => e.info.sequence && e.info.sequence.id === sequence)
      .sort((p, q) => p.info.sequence.frame - q.info.sequence.frame);
  }

  // The id under which an image is listed: a sequence's first frame stands for all of them.
  function listedId(id) {
    const frames = framesOf(state.images.get(id));
    return frames ? frames[0].id : id;
  }
  function listedIds() {
    return state.order.filter((id) => listedId(id) === id);
  }

  function showFrame(id) {
    const old = state.images.get(state.a);
    if (!state.images.has(id) || id === state.a) return;
    state.fittedFor = id;
    selectA(id);
    // One frame's textures at a time: a long sequence would otherwise hold all of them on the GPU.
    if (old && old.info.sequence && old.id !== state.b) {
      for (const tile of old.tiles) gl.deleteTexture(tile.tex);
      old.tiles = [];
      old.texKey = null;
    }
  }

  // Moves `by` frames along the shown sequence, round from the last to the first; false when no
  // sequence is shown.
  function stepFrame(by) {
    const frames = framesOf(state.images.get(state.a));
    if (!frames) return false;
    const i = frames.findIndex((e) => e.id === state.a);
    showFrame(frames[(i + by + frames.length) % frames.length].id);
    return true;
  }

  function setPlaying(playing) {
    flipbook.playing = !!playing && !!framesOf(state.images.get(state.a));
    flipbook.lastStep = performance.now();
    $('framePlay').textContent = flipbook.playing ? 'pause' : 'play';
  }

  // Playing waits for a frame whose pixels have not all come rather than show it half there.
  function frameReady(entry) {
    return entry.subscribed && !entry.awaitingSnapshot;
  }

  function advanceFlipbook(now) {
    if (!flipbook.playing) return;
    const frames = framesOf(state.images.get(state.a));
    if (!frames) {
      setPlaying(false);
      return;
    }
    if (now - flipbook.lastStep < 1000 / flipbook.fps) return;
    const next = frames[(frames.findIndex((e) => e.id === state.a) + 1) % frames.length];
    if (!frameReady(next)) return;
    flipbook.lastStep = now;
    flipbook.steps++;
    showFrame(next.id);
  }

  function updateFrames() {
    const entry = state.images.get(state.a);
    const frames = framesOf(entry);
    $('frames').hidden = !frames;
    if (!frames) return;
    // Every frame comes to the page once the sequence is shown, so that playing need not wait for each.
    for (const e of frames) subscribe(e);
    const i = frames.findIndex((e) => e.id === state.a);
    const slider = $('frameSlider');
    slider.max = String(frames.length - 1);
    slider.value = String(i);
    $('frameNumber').textContent = `frame ${entry.info.sequence.frame} (${i + 1} of ${frames.length})`;
  }

  $('frameSlider').addEventListener('input', (e) => {
    const frames = framesOf(state.images.get(state.a));
    const frame = frames && frames[parseInt(e.target.value, 10)];
    if (frame) showFrame(frame.id);
  });
  $('framePlay').addEventListener('click', (e) => {
    setPlaying(!flipbook.playing);
    // Space is the key for play: a focused button would take it a second time.
    e.target.blur();
  });
  $('frameRate').addEventListener('change', (e) => {
    flipbook.fps = Math.max(1, Math.min(120, parseFloat(e.target.value) || 24));
    e.target.value = flipbook.fps;
  });

  // --- opening files: the viewer's list of its directories' files, and files dropped on the page

  let uploadLimit = Infinity;
  // An image the page asked the viewer to open, selected once it arrives.
  let pendingSelect = null;

  function fileMessage(text, bad) {
    const el = $('fileMessage');
    el.textContent = text;
    el.className = bad ? 'bad' : '';
  }

  function opened(ids) {
    if (!ids.length) return;
    if (state.images.has(ids[0])) selectA(ids[0]);
    else pendingSelect = ids[0];
  }

  async function loadFiles() {
    let list;
    try {
      const response = await fetch('/files', { credentials: 'same-origin', cache: 'no-store' });
      if (!response.ok) return;
      list = await response.json();
    } catch (e) {
      return;
    }
    uploadLimit = list.uploadLimit;
    state.files = list.files;
    const ul = $('files');
    ul.textContent = '';
    for (const file of list.files) {
      const li = document.createElement('li');
      li.textContent = file.name;
      li.title = file.directory;
      li.dataset.index = String(file.index);
      li.addEventListener('click', () => openListed(file.index, file.name));
      ul.appendChild(li);
    }
  }

  // Sends a request that opens images; says what became of it under the list.
  async function openWith(url, options, name) {
    try {
      const response = await fetch(url, Object.assign({ method: 'POST', credentials: 'same-origin' }, options));
      const text = await response.text();
      if (!response.ok) {
        fileMessage(`${name} not opened: ${text.trim()}`, true);
        return;
      }
      fileMessage(`opened ${name}`, false);
      opened(JSON.parse(text).ids);
    } catch (e) {
      fileMessage(`${name} not opened: the viewer did not answer (${e.message})`, true);
    }
  }

  function openListed(index, name) {
    fileMessage(`opening ${name}…`, false);
    return openWith('/open?index=' + index, {}, name);
  }

  function uploadFile(file) {
    if (file.size > uploadLimit) {
      fileMessage(`${file.name} not opened: it holds ${file.size} bytes, more than the viewer takes ` +
                  `(${uploadLimit} bytes, its --max-image-memory).`, true);
      return Promise.resolve();
    }
    fileMessage(`opening ${file.name}…`, false);
    return openWith('/upload?name=' + encodeURIComponent(file.name),
                    { body: file, headers: { 'Content-Type': 'application/octet-stream' } }, file.name);
  }

  const carriesFiles = (ev) => ev.dataTransfer && [...ev.dataTransfer.types].includes('Files');
  document.addEventListener('dragover', (ev) => {
    if (!carriesFiles(ev)) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = 'copy';
    document.body.classList.add('dropping');
  });
  document.addEventListener('dragleave', (ev) => {
    if (!ev.relatedTarget) document.body.classList.remove('dropping');
  });
  document.addEventListener('drop', async (ev) => {
    document.body.classList.remove('dropping');
    if (!ev.dataTransfer || !ev.dataTransfer.files.length) return;
    ev.preventDefault();
    // One after another: the viewer reads them one at a time anyway.
    for (const file of [...ev.dataTransfer.files]) await uploadFile(file);
  });

  Object.assign(window.tavikViewer, {
    files: () => (state.files ? state.files.slice() : null),
    openListed,
    fileMessage: () => $('fileMessage').textContent,
    frames: () => {
      const entry = state.images.get(state.a);
      const frames = framesOf(entry);
      return frames ? { frames: frames.map((e) => e.info.sequence.frame), ids: frames.map((e) => e.id),
                        current: entry.info.sequence.frame, playing: flipbook.playing, steps: flipbook.steps,
                        ready: frames.map(frameReady) } : null;
    },
    listed: () => listedIds(),
    stepFrame,
    play: setPlaying,
  });

  connect();
  requestAnimationFrame(frame);
})();
