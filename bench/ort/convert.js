'use strict';
// Builds an ONNX model from a benchmark's compiled ML Program folder
// (model.mil + weights/weight.bin, as bench/ writes them under
// ZURUDUVE_BENCH_MODELS): the same graph with the same weights, op by op in
// standard ONNX operators. Forms chosen for ONNX Runtime's best time:
//  - fp16 weights are fp16 initializers followed by Cast to float: the
//    optimiser folds the Cast at load, and ONNX Runtime multiplies in fp32
//    on this CPU (ORT_FP16=fp32 writes fp32 initializers instead; same time);
//  - int8 per-channel weights are int8 initializers with DequantizeLinear
//    (per output channel, fp32 scales, zero points 0), the weight-only form;
//  - linear weights are stored transposed ([in, out]) so MatMul prepacks them;
//  - fp16 activations (the fp16 key/value states) are fp32 in the ONNX graph,
//    and a state is a graph input "<name>" and an output "<name>_out".
const fs = require('fs');
const path = require('path');
const { modelBytes } = require('./onnx');

const ONNX_TYPE = { fp32: 'float32', fp16: 'float32', int32: 'int32', bool: 'bool', int8: 'int8' };

// ---- MIL text ------------------------------------------------------------------------

function parseType(text) {
  text = text.trim();
  const m = /^tensor<(\w+), \[([^\]]*)\]>$/.exec(text);
  if (m) return { dtype: m[1], shape: m[2].trim() ? m[2].split(',').map((d) => (d.trim() === '?' ? -1 : Number(d))) : [] };
  if (/^\w+$/.test(text)) return { dtype: text, shape: [] };
  throw new Error('cannot read type ' + text);
}

// Splits at top-level commas.
function splitTop(s) {
  const out = [];
  let depth = 0, cur = '', inString = false;
  for (const ch of s) {
    if (inString) { cur += ch; if (ch === '"') inString = false; continue; }
    if (ch === '"') inString = true;
    if ('([<{'.includes(ch)) depth++;
    if (')]>}'.includes(ch)) depth--;
    if (ch === ',' && depth === 0) { out.push(cur.trim()); cur = ''; } else cur += ch;
  }
  if (cur.trim()) out.push(cur.trim());
  return out;
}

// "tensor<fp32, [2]>([1, 2])" or "fp32(0.5)" -> {type, payload}
function splitTyped(val) {
  let i = 0;
  if (val.startsWith('tensor<')) {
    let depth = 0;
    for (; i < val.length; i++) {
      if (val[i] === '<') depth++;
      if (val[i] === '>' && --depth === 0) { i++; break; }
    }
  } else {
    i = val.indexOf('(');
  }
  return { type: parseType(val.slice(0, i)), payload: val.slice(i + 1, val.lastIndexOf(')')) };
}

const BLOB_BYTES = { fp16: 2, fp32: 4, int8: 1, uint8: 1, int32: 4 };

function readBlob(weights, offset, dtype, count) {
  const dataOffset = Number(weights.readBigUInt64LE(offset + 16));
  return weights.subarray(dataOffset, dataOffset + count * BLOB_BYTES[dtype]);
}

function parseMil(folder) {
  const text = fs.readFileSync(path.join(folder, 'model.mil'), 'utf8');
  const weightPath = path.join(folder, 'weights', 'weight.bin');
  const weights = fs.existsSync(weightPath) ? fs.readFileSync(weightPath) : null;
  const lines = text.split('\n').map((l) => l.trim());
  const head = lines.findIndex((l) => l.startsWith('func main'));
  if (head < 0) throw new Error('no main function in ' + folder);
  const params = lines[head].slice(lines[head].indexOf('(') + 1, lines[head].lastIndexOf(')'));
  const inputs = [], states = [];
  for (const p of splitTop(params)) {
    const sp = p.lastIndexOf(' ');
    const name = p.slice(sp + 1), t = p.slice(0, sp);
    if (t.startsWith('state<')) states.push({ name, ...parseType(t.slice(6, -1)) });
    else inputs.push({ name, ...parseType(t) });
  }
  const statements = [];
  let outputs = [];
  for (const l of lines.slice(head + 1)) {
    if (l.startsWith('} -> (')) { outputs = l.slice(6, l.lastIndexOf(')')).split(',').map((s) => s.trim()); break; }
    if (!l) continue;
    const c = /^(.+?) (\w+) = const\(\)\[name = .*?, val = (.*)\];$/.exec(l);
    if (c) {
      const { type, payload } = splitTyped(c[3]);
      const count = type.shape.reduce((a, b) => a * b, 1);
      const blob = /^BLOBFILE\(.*offset = (?:tensor<uint64, \[\]>|uint64)\((\d+)\)\)$/.exec(payload);
      statements.push({
        kind: 'const', name: c[2], ...type,
        raw: blob ? readBlob(weights, Number(blob[1]), type.dtype, count) : null,
        value: blob ? null : JSON.parse(payload),
      });
      continue;
    }
    const body = l.slice(0, l.lastIndexOf(')[name'));
    let lhs = [], rest = body;
    if (body.startsWith('(')) {
      const e = body.indexOf(') = ');
      lhs = [...body.slice(1, e).matchAll(/(tensor<\w+, \[[^\]]*\]>|\w+) (\w+)/g)].map((m) => ({ name: m[2], ...parseType(m[1]) }));
      rest = body.slice(e + 4);
    } else {
      const m = /^(tensor<\w+, \[[^\]]*\]>|\w+) (\w+) = /.exec(body);
      if (m) { lhs = [{ name: m[2], ...parseType(m[1]) }]; rest = body.slice(m[0].length); }
    }
    const op = rest.slice(0, rest.indexOf('('));
    const args = {};
    for (const a of splitTop(rest.slice(rest.indexOf('(') + 1))) {
      const eq = a.indexOf(' = ');
      const v = a.slice(eq + 3).trim();
      args[a.slice(0, eq)] = v.startsWith('(') ? v.slice(1, -1).split(',').map((s) => s.trim()) : v;
    }
    statements.push({ kind: 'op', op, args, outs: lhs });
  }
  return { inputs, states, statements, outputs };
}

// ---- values --------------------------------------------------------------------------

function fp16ToFloat(h) {
  const s = (h & 0x8000) >> 15, e = (h & 0x7c00) >> 10, f = h & 0x03ff;
  if (e === 0) return (s ? -1 : 1) * Math.pow(2, -14) * (f / 1024);
  if (e === 0x1f) return f ? NaN : (s ? -Infinity : Infinity);
  return (s ? -1 : 1) * Math.pow(2, e - 15) * (1 + f / 1024);
}

function numbers(c) {
  if (c.raw) {
    const n = c.raw.length / BLOB_BYTES[c.dtype];
    const out = new Array(n);
    for (let i = 0; i < n; i++) {
      if (c.dtype === 'fp32') out[i] = c.raw.readFloatLE(4 * i);
      else if (c.dtype === 'fp16') out[i] = fp16ToFloat(c.raw.readUInt16LE(2 * i));
      else if (c.dtype === 'int8') out[i] = c.raw.readInt8(i);
      else if (c.dtype === 'int32') out[i] = c.raw.readInt32LE(4 * i);
    }
    return out;
  }
  const flat = [];
  (function walk(v) { if (Array.isArray(v)) v.forEach(walk); else flat.push(v); })(c.value);
  return flat;
}

function rawOf(dtype, values) {
  const size = { float32: 4, int32: 4, int64: 8, int8: 1, bool: 1 }[dtype];
  const b = Buffer.alloc(values.length * size);
  values.forEach((v, i) => {
    if (dtype === 'float32') b.writeFloatLE(v, 4 * i);
    else if (dtype === 'int32') b.writeInt32LE(v, 4 * i);
    else if (dtype === 'int64') b.writeBigInt64LE(BigInt(v), 8 * i);
    else if (dtype === 'int8') b.writeInt8(v, i);
    else if (dtype === 'bool') b.writeUInt8(v ? 1 : 0, i);
  });
  return b;
}

// Rows x cols of `bytes`-wide elements -> cols x rows.
function transposeRaw(raw, rows, cols, bytes) {
  const T = { 1: Uint8Array, 2: Uint16Array, 4: Uint32Array }[bytes];
  const aligned = raw.byteOffset % bytes === 0 ? raw : Buffer.from(raw);
  const src = new T(aligned.buffer, aligned.byteOffset, raw.length / bytes);
  const dst = new T(src.length);
  for (let r = 0; r < rows; r++) for (let c = 0; c < cols; c++) dst[c * rows + r] = src[r * cols + c];
  return Buffer.from(dst.buffer);
}

const FP16_CAST = process.env.ORT_FP16 !== 'fp32';
let fp16Table = null;
function fp16ToFloat32Raw(raw) {
  if (!fp16Table) {
    fp16Table = new Float32Array(65536);
    for (let h = 0; h < 65536; h++) fp16Table[h] = fp16ToFloat(h);
  }
  const aligned = raw.byteOffset % 2 === 0 ? raw : Buffer.from(raw);
  const src = new Uint16Array(aligned.buffer, aligned.byteOffset, raw.length / 2);
  const dst = new Float32Array(src.length);
  for (let i = 0; i < src.length; i++) dst[i] = fp16Table[src[i]];
  return Buffer.from(dst.buffer);
}

// An fp16 weight of `dims` (raw fp16 bytes) as an ONNX float tensor.
function fp16Weight(c, dims, raw, hint) {
  if (FP16_CAST) return c.node('Cast', [c.init('float16', dims, raw, hint)], { to: 1 });
  return c.init('float32', dims, fp16ToFloat32Raw(raw), hint);
}

class Converter {
  constructor(mil) {
    this.mil = mil;
    this.nodes = [];
    this.initializers = [];
    this.env = new Map();
    this.made = new Map();
    this.counter = 0;
  }
  fresh(hint) { return `${hint}__${this.counter++}`; }
  node(op, inputs, attrs = {}, outputs = null, domain = '') {
    const outs = outputs || [this.fresh(op)];
    this.nodes.push({ op, inputs, outputs: outs, attrs, domain });
    return outs.length === 1 ? outs[0] : outs;
  }
  init(dtype, dims, raw, hint = 'c') {
    const name = this.fresh(hint);
    this.initializers.push({ name, dtype, dims, raw });
    return name;
  }
  ints64(values) { return this.init('int64', [values.length], rawOf('int64', values), 'i64'); }
  floatScalar(v) { return this.init('float32', [], rawOf('float32', [v]), 'f'); }

  // The ONNX tensor name of a MIL value (initializers made on first use).
  input(milName) {
    const v = this.env.get(milName);
    if (!v) throw new Error('unknown value ' + milName);
    if (v.kind === 'tensor') return v.name;
    if (this.made.has(milName)) return this.made.get(milName);
    let name;
    if (v.kind === 'dq') {
      name = this.node('DequantizeLinear', [this.input(v.q), this.input(v.scale), this.input(v.zp)], { axis: v.axis });
    } else if (v.dtype === 'fp16') {
      name = fp16Weight(this, v.shape, v.raw || rawFp16(numbers(v)), milName);
    } else {
      const dt = { fp32: 'float32', int32: 'int32', int8: 'int8', bool: 'bool' }[v.dtype];
      name = this.init(dt, v.shape, v.raw || rawOf(dt, numbers(v)), milName);
    }
    this.made.set(milName, name);
    return name;
  }
  constValues(milName) {
    const v = this.env.get(milName);
    if (!v || v.kind !== 'const') throw new Error(milName + ' is not a constant');
    return numbers(v);
  }
  has(args, k) { return args[k] !== undefined; }
  set(out, name) { this.env.set(out.name, { kind: 'tensor', name, dtype: out.dtype, shape: out.shape }); }
  shapeOf(milName) { return this.env.get(milName).shape; }

  convert() {
    const inputs = [], outputs = [];
    for (const i of this.mil.inputs) {
      inputs.push({ name: i.name, dtype: ONNX_TYPE[i.dtype], shape: i.shape });
      this.env.set(i.name, { kind: 'tensor', name: i.name, dtype: i.dtype, shape: i.shape });
    }
    for (const s of this.mil.states) {
      inputs.push({ name: s.name, dtype: 'float32', shape: s.shape, state: true });
      this.env.set(s.name, { kind: 'state', name: s.name, dtype: s.dtype, shape: s.shape });
    }
    const stateOutputs = [];
    for (const st of this.mil.statements) {
      if (st.kind === 'const') { this.env.set(st.name, { kind: 'const', ...st }); continue; }
      const handler = OPS[st.op];
      if (!handler) throw new Error('no ONNX form for MIL op ' + st.op);
      const r = handler.call(this, st.args, st.outs, st);
      if (st.op === 'write_state') stateOutputs.push(r);
    }
    for (const o of this.mil.outputs) {
      const v = this.env.get(o);
      this.node('Identity', [this.input(o)], {}, [o + '__out']);
      outputs.push({ name: o + '__out', milName: o, dtype: ONNX_TYPE[v.dtype], shape: v.shape });
    }
    for (const s of stateOutputs) outputs.push(s);
    return { nodes: this.nodes, initializers: this.initializers, inputs, outputs };
  }
}

function rawFp16(values) {
  const f32 = new Float32Array(1), u32 = new Uint32Array(f32.buffer);
  const b = Buffer.alloc(values.length * 2);
  values.forEach((v, i) => {
    f32[0] = v;
    const x = u32[0], sign = (x >>> 16) & 0x8000;
    let e = ((x >>> 23) & 0xff) - 127 + 15, m = x & 0x7fffff;
    let h;
    if (e >= 31) h = sign | 0x7c00;
    else if (e <= 0) h = sign;
    else h = sign | (e << 10) | (m >> 13);
    b.writeUInt16LE(h, 2 * i);
  });
  return b;
}

const binary = (onnx) => function (a, outs) { this.set(outs[0], this.node(onnx, [this.input(a.x), this.input(a.y)])); };
const unary = (onnx, attrs) => function (a, outs) { this.set(outs[0], this.node(onnx, [this.input(a.x)], attrs || {})); };

// MIL custom pads [b0, e0, b1, e1, ...] -> ONNX [b0, b1, ..., e0, e1, ...]
function onnxPads(c, a, spatial) {
  const type = a.pad_type ? c.constValues(a.pad_type)[0] : 'valid';
  if (type === 'same') return { auto_pad: 'SAME_UPPER' };
  if (type === 'same_lower') return { auto_pad: 'SAME_LOWER' };
  if (type !== 'custom' || !a.pad) return { pads: new Array(2 * spatial).fill(0) };
  const p = c.constValues(a.pad);
  const begins = [], ends = [];
  for (let i = 0; i < spatial; i++) { begins.push(p[2 * i]); ends.push(p[2 * i + 1]); }
  return { pads: begins.concat(ends) };
}

function convAttrs(c, a) {
  const spatial = c.shapeOf(a.x).length - 2;
  const attrs = onnxPads(c, a, spatial);
  attrs.strides = a.strides ? c.constValues(a.strides) : new Array(spatial).fill(1);
  attrs.dilations = a.dilations ? c.constValues(a.dilations) : new Array(spatial).fill(1);
  attrs.group = a.groups ? c.constValues(a.groups)[0] : 1;
  return attrs;
}

const OPS = {
  add: binary('Add'), sub: binary('Sub'), mul: binary('Mul'), real_div: binary('Div'), floor_div: binary('Div'),
  maximum: binary('Max'), minimum: binary('Min'), pow: binary('Pow'),
  less: binary('Less'), less_equal: binary('LessOrEqual'), greater: binary('Greater'), greater_equal: binary('GreaterOrEqual'),
  equal: binary('Equal'),
  relu: unary('Relu'), sigmoid: unary('Sigmoid'), tanh: unary('Tanh'), exp: unary('Exp'), sqrt: unary('Sqrt'),
  identity: unary('Identity'), erf: unary('Erf'),
  silu(a, outs) { const x = this.input(a.x); this.set(outs[0], this.node('Mul', [x, this.node('Sigmoid', [x])])); },
  leaky_relu(a, outs) {
    this.set(outs[0], this.node('LeakyRelu', [this.input(a.x)], { alpha: { float: a.alpha ? this.constValues(a.alpha)[0] : 0.01 } }));
  },
  gelu(a, outs) {
    const mode = a.mode ? this.constValues(a.mode)[0] : 'EXACT';
    const x = this.input(a.x);
    if (mode !== 'EXACT') throw new Error('gelu mode ' + mode);
    // x * 0.5 * (1 + erf(x / sqrt 2)): the optimiser fuses it into one Gelu.
    const e = this.node('Erf', [this.node('Div', [x, this.floatScalar(Math.SQRT2)])]);
    this.set(outs[0], this.node('Mul', [this.node('Mul', [x, this.node('Add', [e, this.floatScalar(1)])]), this.floatScalar(0.5)]));
  },
  softmax(a, outs) { this.set(outs[0], this.node('Softmax', [this.input(a.x)], { axis: a.axis ? this.constValues(a.axis)[0] : -1 })); },
  cast(a, outs) {
    const to = this.constValues(a.dtype)[0];
    if (to === 'fp16' || to === 'fp32') this.set(outs[0], this.node('Identity', [this.input(a.x)]));
    else this.set(outs[0], this.node('Cast', [this.input(a.x)], { to: { int32: 6, bool: 9 }[to] }));
  },
  reshape(a, outs) { this.set(outs[0], this.node('Reshape', [this.input(a.x), this.ints64(outs[0].shape)])); },
  transpose(a, outs) { this.set(outs[0], this.node('Transpose', [this.input(a.x)], { perm: this.constValues(a.perm) })); },
  concat(a, outs) {
    this.set(outs[0], this.node('Concat', a.values.map((v) => this.input(v)), { axis: this.constValues(a.axis)[0] }));
  },
  split(a, outs) {
    const axis = this.constValues(a.axis)[0];
    const rank = this.shapeOf(a.x).length, ax = axis < 0 ? axis + rank : axis;
    const names = outs.map((o) => this.fresh(o.name));
    this.node('Split', [this.input(a.x), this.ints64(outs.map((o) => o.shape[ax]))], { axis }, names);
    outs.forEach((o, i) => this.set(o, names[i]));
  },
  slice_by_index(a, outs) {
    const shape = this.shapeOf(a.x);
    const begin = this.constValues(a.begin), end = this.constValues(a.end);
    const bm = a.begin_mask ? this.constValues(a.begin_mask) : [], em = a.end_mask ? this.constValues(a.end_mask) : [];
    const st = a.stride ? this.constValues(a.stride) : shape.map(() => 1);
    const starts = shape.map((_, i) => (bm[i] ? 0 : begin[i]));
    const ends = shape.map((d, i) => (em[i] ? d : end[i]));
    let y = this.node('Slice', [this.input(a.x), this.ints64(starts), this.ints64(ends), this.ints64(shape.map((_, i) => i)), this.ints64(st)]);
    if (a.squeeze_mask) y = this.node('Reshape', [y, this.ints64(outs[0].shape)]);
    this.set(outs[0], y);
  },
  slice_by_size(a, outs) {
    const shape = this.shapeOf(a.x);
    const begin = this.constValues(a.begin), size = this.constValues(a.size);
    const ends = shape.map((d, i) => (size[i] < 0 ? d : begin[i] + size[i]));
    this.set(outs[0], this.node('Slice', [this.input(a.x), this.ints64(begin), this.ints64(ends), this.ints64(shape.map((_, i) => i))]));
  },
  pad(a, outs) {
    const shape = this.shapeOf(a.x), p = this.constValues(a.pad);
    const n = p.length / 2, begins = shape.map(() => 0), ends = shape.map(() => 0);
    for (let i = 0; i < n; i++) { begins[shape.length - n + i] = p[2 * i]; ends[shape.length - n + i] = p[2 * i + 1]; }
    const value = a.constant_val ? this.constValues(a.constant_val)[0] : 0;
    this.set(outs[0], this.node('Pad', [this.input(a.x), this.ints64(begins.concat(ends)), this.floatScalar(value)], { mode: 'constant' }));
  },
  linear(a, outs) {
    const w = this.env.get(a.weight);
    const [out, inn] = w.shape;
    let weight;
    if (w.kind === 'dq') {
      const q = this.env.get(w.q);
      const qt = this.init('int8', [inn, out], transposeRaw(q.raw, out, inn, 1), w.q);
      weight = this.node('DequantizeLinear', [qt, this.input(w.scale), this.input(w.zp)], { axis: 1 });
    } else if (w.kind === 'const' && w.dtype === 'fp16') {
      weight = fp16Weight(this, [inn, out], transposeRaw(w.raw, out, inn, 2), a.weight);
    } else if (w.kind === 'const') {
      weight = this.init('float32', [inn, out], transposeRaw(w.raw, out, inn, 4), a.weight);
    } else {
      weight = this.node('Transpose', [this.input(a.weight)], { perm: [1, 0] });
    }
    let y = this.node('MatMul', [this.input(a.x), weight]);
    if (a.bias) y = this.node('Add', [y, this.input(a.bias)]);
    this.set(outs[0], y);
  },
  matmul(a, outs) {
    const t = (name, flag) => {
      const x = this.input(name);
      if (!flag || !this.constValues(flag)[0]) return x;
      const r = this.shapeOf(name).length, perm = [...Array(r).keys()];
      [perm[r - 2], perm[r - 1]] = [perm[r - 1], perm[r - 2]];
      return this.node('Transpose', [x], { perm });
    };
    this.set(outs[0], this.node('MatMul', [t(a.x, a.transpose_x), t(a.y, a.transpose_y)]));
  },
  layer_norm(a, outs) {
    const shape = this.shapeOf(a.x);
    const axes = a.axes ? this.constValues(a.axes).map((x) => (x < 0 ? x + shape.length : x)) : shape.map((_, i) => i);
    const norm = shape.slice(Math.min(...axes));
    const count = norm.reduce((p, q) => p * q, 1);
    const gamma = a.gamma ? this.input(a.gamma) : this.init('float32', norm, rawOf('float32', new Array(count).fill(1)));
    const beta = a.beta ? this.input(a.beta) : this.init('float32', norm, rawOf('float32', new Array(count).fill(0)));
    const eps = a.epsilon ? this.constValues(a.epsilon)[0] : 1e-5;
    this.set(outs[0], this.node('LayerNormalization', [this.input(a.x), gamma, beta], { axis: Math.min(...axes), epsilon: { float: eps } }));
  },
  batch_norm(a, outs) {
    const c = this.shapeOf(a.x)[1];
    const gamma = a.gamma ? this.input(a.gamma) : this.init('float32', [c], rawOf('float32', new Array(c).fill(1)));
    const beta = a.beta ? this.input(a.beta) : this.init('float32', [c], rawOf('float32', new Array(c).fill(0)));
    const eps = a.epsilon ? this.constValues(a.epsilon)[0] : 1e-5;
    this.set(outs[0], this.node('BatchNormalization', [this.input(a.x), gamma, beta, this.input(a.mean), this.input(a.variance)],
                                { epsilon: { float: eps } }));
  },
  conv(a, outs) {
    const ins = [this.input(a.x), this.input(a.weight)];
    if (a.bias) ins.push(this.input(a.bias));
    this.set(outs[0], this.node('Conv', ins, convAttrs(this, a)));
  },
  conv_transpose(a, outs) {
    const ins = [this.input(a.x), this.input(a.weight)];
    if (a.bias) ins.push(this.input(a.bias));
    this.set(outs[0], this.node('ConvTranspose', ins, convAttrs(this, a)));
  },
  gather(a, outs) {
    const axis = a.axis ? this.constValues(a.axis)[0] : 0;
    this.set(outs[0], this.node('Gather', [this.input(a.x), this.input(a.indices)], { axis }));
  },
  reduce_argmax(a, outs) {
    const keep = a.keep_dims ? this.constValues(a.keep_dims)[0] : false;
    const i = this.node('ArgMax', [this.input(a.x)], { axis: a.axis ? this.constValues(a.axis)[0] : -1, keepdims: keep ? 1 : 0 });
    this.set(outs[0], this.node('Cast', [i], { to: 6 }));
  },
  constexpr_affine_dequantize(a, outs) {
    const axis = a.axis ? this.constValues(a.axis)[0] : 0;
    this.env.set(outs[0].name, { kind: 'dq', q: a.quantized_data, scale: a.scale, zp: a.zero_point, axis, dtype: 'fp32', shape: outs[0].shape });
  },
  scaled_dot_product_attention(a, outs) {
    const q = this.shapeOf(a.query), rank = q.length;
    const perm = [...Array(rank).keys()];
    [perm[rank - 2], perm[rank - 1]] = [perm[rank - 1], perm[rank - 2]];
    const kt = this.node('Transpose', [this.input(a.key)], { perm });
    let s = this.node('Mul', [this.node('MatMul', [this.input(a.query), kt]), this.floatScalar(1 / Math.sqrt(q[rank - 1]))]);
    if (a.attn_mask) {
      const m = this.env.get(a.attn_mask);
      const mask = m.dtype === 'bool' ? this.node('Where', [this.input(a.attn_mask), this.floatScalar(0), this.floatScalar(-Infinity)])
                                      : this.input(a.attn_mask);
      s = this.node('Add', [s, mask]);
    }
    this.set(outs[0], this.node('MatMul', [this.node('Softmax', [s], { axis: -1 }), this.input(a.value)]));
  },
  lstm(a, outs) {
    for (const k of ['direction', 'output_sequence', 'peephole', 'clip'])
      if (a[k] && k !== 'direction' && k !== 'output_sequence') throw new Error('lstm ' + k + ' not converted');
    if (a.direction && this.constValues(a.direction)[0] !== 'forward') throw new Error('lstm direction');
    // MIL gates i, f, o, z -> ONNX i, o, f, c
    const reorder = (milName) => {
      const v = numbers(this.env.get(milName)), rows = this.shapeOf(milName)[0], cols = v.length / rows, h = rows / 4;
      let out = [];
      for (const g of [0, 2, 1, 3]) out = out.concat(v.slice(g * h * cols, (g + 1) * h * cols));
      return { values: out, rows, cols };
    };
    const wi = reorder(a.weight_ih), wh = reorder(a.weight_hh), h = wi.rows / 4;
    const W = this.init('float32', [1, wi.rows, wi.cols], rawOf('float32', wi.values), 'W');
    const R = this.init('float32', [1, wh.rows, wh.cols], rawOf('float32', wh.values), 'R');
    const b = a.bias ? reorder(a.bias).values : new Array(4 * h).fill(0);
    const B = this.init('float32', [1, 8 * h], rawOf('float32', b.concat(new Array(4 * h).fill(0))), 'B');
    const batch = this.shapeOf(a.initial_h)[0];
    const h0 = this.node('Reshape', [this.input(a.initial_h), this.ints64([1, batch, h])]);
    const c0 = this.node('Reshape', [this.input(a.initial_c), this.ints64([1, batch, h])]);
    const [y, yh, yc] = this.node('LSTM', [this.input(a.x), W, R, B, '', h0, c0], { hidden_size: h },
                                  [this.fresh('Y'), this.fresh('Yh'), this.fresh('Yc')]);
    const seq = a.output_sequence && this.constValues(a.output_sequence)[0];
    this.set(outs[0], this.node('Reshape', [seq ? y : yh, this.ints64(outs[0].shape)]));
    this.set(outs[1], this.node('Reshape', [yh, this.ints64(outs[1].shape)]));
    this.set(outs[2], this.node('Reshape', [yc, this.ints64(outs[2].shape)]));
  },
  read_state(a, outs) { this.set(outs[0], this.env.get(a.input).name); },
  write_state(a) {
    const s = this.env.get(a.input);
    this.node('Identity', [this.input(a.data)], {}, [s.name + '_out']);
    return { name: s.name + '_out', dtype: 'float32', shape: s.shape, state: s.name };
  },
  // The key/value pattern: x with `update` written at a position along the
  // one axis whose masks are false (the other axes taken whole), as ScatterND.
  slice_update(a, outs) {
    const shape = this.shapeOf(a.x);
    const bm = this.constValues(a.begin_mask);
    const axis = bm.findIndex((m) => !m);
    if (axis < 0 || bm.filter((m) => !m).length !== 1) throw new Error('slice_update form not converted');
    const position = this.node('Cast', [this.node('Gather', [this.input(a.begin), this.ints64([axis])], { axis: 0 })], { to: 7 });
    const prefix = shape.slice(0, axis), rows = prefix.reduce((p, q) => p * q, 1);
    const table = [];
    for (let r = 0; r < rows; r++) {
      let rest = r;
      const idx = [];
      for (let i = prefix.length - 1; i >= 0; i--) { idx.unshift(rest % prefix[i]); rest = Math.floor(rest / prefix[i]); }
      table.push(...idx);
    }
    const lead = this.init('int64', [rows, axis], rawOf('int64', table), 'idx');
    const pos = this.node('Expand', [this.node('Reshape', [position, this.ints64([1, 1])]), this.ints64([rows, 1])]);
    const indices = this.node('Concat', [lead, pos], { axis: 1 });
    const updates = this.node('Reshape', [this.input(a.update), this.ints64([rows, ...shape.slice(axis + 1)])]);
    this.set(outs[0], this.node('ScatterND', [this.input(a.x), indices, updates]));
  },
};

function convert(folder) {
  const mil = parseMil(folder);
  const graph = new Converter(mil).convert();
  return { bytes: modelBytes(graph, 21), inputs: graph.inputs, outputs: graph.outputs };
}

module.exports = { convert, parseMil };

if (require.main === module) {
  const [folder, out] = process.argv.slice(2);
  const { bytes, inputs, outputs } = convert(folder);
  fs.writeFileSync(out, bytes);
  console.log(JSON.stringify({ inputs, outputs }, null, 1));
}
