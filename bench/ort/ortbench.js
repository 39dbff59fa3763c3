'use strict';
// Times one benchmark model through ONNX Runtime (CPU execution provider, all
// graph optimisations): node ortbench.js <model.mlmodelc> <threads> [seconds],
// or checks it against the prediction the benchmark kept: --check <folder>.
// Prints {"ms": mean wall milliseconds per run over the timed window (as
// Google Benchmark reports), "median_ms", "runs"}. The ONNX model is
// built from the folder once and kept beside it as model.onnx.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');
const { convert } = require('./convert');

const POSITION = 300;  // the decoder step's position, as in bench/DecoderStepBench.cpp

function inputTensor(i) {
  const count = i.shape.reduce((a, b) => a * b, 1);
  if (i.dtype === 'int32') return new ort.Tensor('int32', Int32Array.from({ length: count }, () => (i.name === 'position' ? POSITION : 17)), i.shape);
  const data = new Float32Array(count);
  if (i.name === 'mask') for (let k = 0; k < count; k++) data[k] = k <= POSITION ? 0 : -1e4;
  else if (!i.state) for (let k = 0; k < count; k++) data[k] = Math.random() * 2 - 1;
  return new ort.Tensor('float32', data, i.shape);
}

function median(v) {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

function ensureOnnx(folder) {
  const onnxPath = path.join(folder, 'model.onnx'), infoPath = path.join(folder, 'model.onnx.json');
  // Rebuilt when the program, the weight file or the converter changed (a rewrite with the same seeds keeps it).
  const weightFile = path.join(folder, 'weights', 'weight.bin');
  const stamp = crypto.createHash('sha1').update(fs.readFileSync(path.join(folder, 'model.mil')))
    .update(String(fs.existsSync(weightFile) ? fs.statSync(weightFile).size : 0))
    .update(fs.readFileSync(path.join(__dirname, 'convert.js'))).update(process.env.ORT_FP16 || '').digest('hex');
  if (!fs.existsSync(infoPath) || JSON.parse(fs.readFileSync(infoPath, 'utf8')).stamp !== stamp) {
    const { bytes, inputs, outputs } = convert(folder);
    fs.writeFileSync(onnxPath, bytes);
    fs.writeFileSync(infoPath, JSON.stringify({ stamp, inputs, outputs }));
  }
  return { onnxPath, info: JSON.parse(fs.readFileSync(infoPath, 'utf8')) };
}

// ORT_SPIN=0 lets the intra-op threads sleep at once instead of spinning
// (ONNX Runtime's default spins; on a loaded machine sleeping is far faster).
function openSession(onnxPath, threads) {
  return ort.InferenceSession.create(onnxPath, {
    executionProviders: ['cpu'],
    graphOptimizationLevel: process.env.ORT_OPT || 'all',
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    extra: { session: { intra_op: { allow_spinning: process.env.ORT_SPIN === '0' ? '0' : '1' } } },
  });
}

// The features the benchmark kept (bench/BenchSupport.hpp keepExample).
function keptFeatures(folder) {
  const dir = path.join(folder, 'check');
  const list = fs.readFileSync(path.join(dir, 'features.txt'), 'utf8').trim().split('\n');
  return list.map((line) => {
    const [side, name, dtype, ...dims] = line.split(' ');
    const raw = fs.readFileSync(path.join(dir, name + '.bin'));
    const data = dtype === 'int32' ? new Int32Array(raw.buffer, raw.byteOffset, raw.length / 4).slice()
                                   : new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4).slice();
    return { side, name, dtype, shape: dims.map(Number), data };
  });
}

// Runs the kept inputs once (states from zero, as a fresh model state) and
// compares every kept output.
async function check(folder) {
  const { onnxPath, info } = ensureOnnx(folder);
  const session = await openSession(onnxPath, 1);
  const kept = keptFeatures(folder);
  const feeds = {};
  for (const i of info.inputs) feeds[i.name] = inputTensor(i);
  for (const f of kept.filter((k) => k.side === 'in')) feeds[f.name] = new ort.Tensor(f.dtype === 'int32' ? 'int32' : 'float32', f.data, f.shape);
  const out = await session.run(feeds);
  const report = {};
  for (const f of kept.filter((k) => k.side === 'out')) {
    const got = out[f.name + '__out'].data;
    let maxDiff = 0, maxRef = 0, mismatches = 0;
    for (let k = 0; k < f.data.length; k++) {
      const d = Math.abs(Number(got[k]) - Number(f.data[k]));
      maxDiff = Math.max(maxDiff, d);
      maxRef = Math.max(maxRef, Math.abs(Number(f.data[k])));
      if (f.dtype === 'int32' && d) mismatches++;
    }
    report[f.name] = f.dtype === 'int32' ? { mismatches, of: f.data.length } : { max_abs_diff: maxDiff, max_abs: maxRef, relative: maxDiff / (maxRef || 1) };
  }
  console.log(JSON.stringify(report));
}

async function time(folder, threads, seconds) {
  const { onnxPath, info } = ensureOnnx(folder);
  const session = await openSession(onnxPath, threads);
  const feeds = {};
  for (const i of info.inputs) feeds[i.name] = inputTensor(i);
  // A state's next value goes back in, as a decode loop does.
  const stateOf = new Map(info.outputs.filter((o) => o.state).map((o) => [o.name, o.state]));
  const step = async () => {
    const out = await session.run(feeds);
    for (const [o, s] of stateOf) feeds[s] = out[o];
    return out;
  };
  const warm = Date.now();
  do await step(); while (Date.now() - warm < 300);
  const times = [];
  const start = process.hrtime.bigint();
  while (Number(process.hrtime.bigint() - start) < seconds * 1e9 || times.length < 5) {
    const t0 = process.hrtime.bigint();
    await step();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const total = Number(process.hrtime.bigint() - start) / 1e6;
  console.log(JSON.stringify({ ms: total / times.length, median_ms: median(times), runs: times.length }));
}

async function main() {
  const args = process.argv.slice(2);
  if (args[0] === '--check') return check(args[1]);
  return time(args[0], Number(args[1] || 1), Number(args[2] || 2));
}

main().catch((e) => { console.error(e.stack || String(e)); process.exit(1); });
