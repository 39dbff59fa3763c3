'use strict';
// A minimal writer of ONNX ModelProto bytes (protobuf by hand): enough for
// graphs of standard operators with raw-data initializers.

const DT = { float32: 1, uint8: 2, int8: 3, int32: 6, int64: 7, bool: 9, float16: 10 };

class Writer {
  constructor() { this.parts = []; }
  varint(v) {
    let n = BigInt.asUintN(64, BigInt(v));
    const bytes = [];
    do {
      let b = Number(n & 0x7fn);
      n >>= 7n;
      if (n) b |= 0x80;
      bytes.push(b);
    } while (n);
    this.parts.push(Buffer.from(bytes));
  }
  tag(field, wire) { this.varint((field << 3) | wire); }
  int(field, v) { this.tag(field, 0); this.varint(v); }
  float(field, v) {
    this.tag(field, 5);
    const b = Buffer.alloc(4);
    b.writeFloatLE(v);
    this.parts.push(b);
  }
  bytes(field, buf) {
    this.tag(field, 2);
    this.varint(buf.length);
    this.parts.push(Buffer.isBuffer(buf) ? buf : Buffer.from(buf));
  }
  string(field, s) { this.bytes(field, Buffer.from(s, 'utf8')); }
  message(field, w) { this.bytes(field, w.finish()); }
  finish() { return Buffer.concat(this.parts); }
}

function tensorProto(name, dtype, dims, raw) {
  const w = new Writer();
  for (const d of dims) w.int(1, d);
  w.int(2, DT[dtype]);
  w.string(8, name);
  w.bytes(9, raw);
  return w;
}

function attribute(name, value) {
  const w = new Writer();
  w.string(1, name);
  if (typeof value === 'number' && !Number.isInteger(value)) { w.float(2, value); w.int(20, 1); }
  else if (typeof value === 'object' && value && value.float !== undefined) { w.float(2, value.float); w.int(20, 1); }
  else if (typeof value === 'number' || typeof value === 'bigint') { w.int(3, value); w.int(20, 2); }
  else if (typeof value === 'string') { w.string(4, value); w.int(20, 3); }
  else if (Array.isArray(value) && value.floats) { for (const f of value) w.float(7, f); w.int(20, 6); }
  else if (Array.isArray(value)) { for (const i of value) w.int(8, i); w.int(20, 7); }
  else throw new Error('attribute ' + name + ' of unknown kind');
  return w;
}

function valueInfo(name, dtype, shape) {
  const dims = new Writer();
  for (const d of shape) {
    const dim = new Writer();
    dim.int(1, d);
    dims.message(1, dim);
  }
  const tensor = new Writer();
  tensor.int(1, DT[dtype]);
  tensor.message(2, dims);
  const type = new Writer();
  type.message(1, tensor);
  const w = new Writer();
  w.string(1, name);
  w.message(2, type);
  return w;
}

// graph: {nodes: [{op, inputs, outputs, attrs, domain}], initializers: [{name, dtype, dims, raw}],
//         inputs/outputs: [{name, dtype, shape}]}
function modelBytes(graph, opset) {
  const g = new Writer();
  graph.nodes.forEach((n, i) => {
    const w = new Writer();
    for (const x of n.inputs) w.string(1, x);
    for (const y of n.outputs) w.string(2, y);
    w.string(3, n.op + '_' + i);
    w.string(4, n.op);
    for (const [k, v] of Object.entries(n.attrs || {})) w.message(5, attribute(k, v));
    if (n.domain) w.string(7, n.domain);
    g.message(1, w);
  });
  g.string(2, 'main');
  for (const t of graph.initializers) g.message(5, tensorProto(t.name, t.dtype, t.dims, t.raw));
  for (const v of graph.inputs) g.message(11, valueInfo(v.name, v.dtype, v.shape));
  for (const v of graph.outputs) g.message(12, valueInfo(v.name, v.dtype, v.shape));
  const m = new Writer();
  m.int(1, 8);  // IR version
  m.string(2, 'zuruduve-bench');
  m.message(7, g);
  const op = new Writer();
  op.string(1, '');
  op.int(2, opset);
  m.message(8, op);
  const ms = new Writer();
  ms.string(1, 'com.microsoft');
  ms.int(2, 1);
  m.message(8, ms);
  return m.finish();
}

module.exports = { modelBytes, DT };
