'use strict';
// The ONNX Runtime yardstick: runs, interleaved, each workload's Google
// Benchmark (ours, at 1 thread and all threads of the pool) and the same graph
// with the same weights through ONNX Runtime (intra-op threads 1 and 8), for
// several rounds, and prints project / ONNX Runtime per workload and thread
// count, from the medians over the rounds. At 8 threads ONNX Runtime's time is
// the better of its spinning (default) and sleeping intra-op threads.
//
//   node bench/ort/run.js [--build DIR] [--rounds N] [--seconds S] [--only a,b] [--check]
//
// DIR is the CMake build folder (default build). The models go to
// $ZURUDUVE_BENCH_MODELS (default /tmp/zuruduve-bench-models). --check first
// compares ONNX Runtime's outputs with the kept predictions of our runtime.
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

// key, label, benchmark program, model folder, our benchmark at 1 thread and at all threads.
const WORKLOADS = [
  ['linear', 'linear 188×1024×4096', 'MLStoredWeightBench', 'linear188fp16', 'BM_LinearFrames/1/1', 'BM_LinearFrames/1/0'],
  ['conformer', 'conformer block 1024', 'MLWorkloadsBench', 'conformer_block', 'BM_ConformerBlock/1', 'BM_ConformerBlock/0'],
  ['subsampling', 'conv subsampling', 'MLConvFrontEndBench', 'conv_subsampling',
    'BM_ConvFrontEnd/threads:1/stages:6', 'BM_ConvFrontEnd/threads:0/stages:6'],
  ['joint', 'joint 1024/640 → 8198', 'MLWorkloadsBench', 'tdt_joint', 'BM_TdtJoint/1', 'BM_TdtJoint/0'],
  ['lstm', 'two-layer LSTM step 640 (unrolled)', 'MLWorkloadsBench', 'lstm_step_unrolled', 'BM_LstmStep/0/1', 'BM_LstmStep/0/0'],
  ['lstmop', 'two-layer LSTM step 640 (lstm op)', 'MLWorkloadsBench', 'lstm_step_op', 'BM_LstmStep/1/1', 'BM_LstmStep/1/0'],
  ['chunk16', 'streaming conformer chunk, fp16 weights', 'StreamingChunkBench', 'streaming_chunk_fp16',
    'BM_StreamingChunk/1/1', 'BM_StreamingChunk/1/0'],
  ['chunk8', 'streaming conformer chunk, int8 weights', 'StreamingChunkBench', 'streaming_chunk_int8',
    'BM_StreamingChunk/2/1', 'BM_StreamingChunk/2/0'],
  ['decoder', 'decoder step with key/value states', 'DecoderStepBench', 'decoder_step', 'BM_DecoderStep/1', 'BM_DecoderStep/0'],
  ['vocoder', 'upsampling vocoder', 'VocoderBench', 'vocoder', 'BM_Vocoder/1', 'BM_Vocoder/0'],
].map(([key, label, bench, model, one, all]) => ({ key, label, bench, model, ours: { 1: one, 8: all } }));

function options() {
  const o = { build: 'build', rounds: 3, seconds: 2, only: null, check: false };
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; i++) {
    if (a[i] === '--build') o.build = a[++i];
    else if (a[i] === '--rounds') o.rounds = Number(a[++i]);
    else if (a[i] === '--seconds') o.seconds = Number(a[++i]);
    else if (a[i] === '--only') o.only = a[++i].split(',');
    else if (a[i] === '--check') o.check = true;
    else throw new Error('unknown option ' + a[i]);
  }
  return o;
}

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Our benchmark at both thread settings: {1: ms, 8: ms}.
function ours(o, w, env) {
  const filter = '^(' + [w.ours[1], w.ours[8]].map(escape).join('|') + ')(/|$)';
  const r = spawnSync(path.join(o.build, 'bench', 'bench_' + w.bench),
    ['--benchmark_filter=' + filter, '--benchmark_format=json', `--benchmark_min_time=${o.seconds}`],
    { env, encoding: 'utf8', maxBuffer: 1 << 26 });
  if (r.status !== 0) throw new Error(`bench_${w.bench} failed: ${r.stderr}`);
  const json = JSON.parse(r.stdout);
  const scale = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
  const out = {};
  for (const t of [1, 8]) {
    const b = json.benchmarks.find((x) => new RegExp('^' + escape(w.ours[t]) + '(/|$)').test(x.name));
    if (!b) throw new Error(`no ${w.ours[t]} in bench_${w.bench}`);
    out[t] = b.real_time * scale[b.time_unit];
  }
  return out;
}

function onnxRuntime(o, w, threads, env, spin = true) {
  const r = spawnSync('node', [path.join(__dirname, 'ortbench.js'), path.join(env.ZURUDUVE_BENCH_MODELS, w.model + '.mlmodelc'),
    String(threads), String(o.seconds)], { env: { ...env, ORT_SPIN: spin ? '1' : '0' }, encoding: 'utf8', maxBuffer: 1 << 24 });
  if (r.status !== 0) throw new Error(`ONNX Runtime on ${w.model} failed: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop()).ms;
}

function median(v) {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

function main() {
  const o = options();
  const models = process.env.ZURUDUVE_BENCH_MODELS || '/tmp/zuruduve-bench-models';
  fs.mkdirSync(models, { recursive: true });
  const env = { ...process.env, ZURUDUVE_BENCH_MODELS: models, ZURUDUVE_THREADS: '8' };
  const list = WORKLOADS.filter((w) => !o.only || o.only.includes(w.key));
  const samples = Object.fromEntries(list.map((w) => [w.key, { ours1: [], ours8: [], ort1: [], ort8: [], ort8spin: [], ort8sleep: [] }]));
  for (let round = 0; round < o.rounds; round++) {
    for (const w of list) {
      const s = samples[w.key];
      const t = ours(o, w, env);
      s.ours1.push(t[1]);
      s.ours8.push(t[8]);
      if (round === 0 && o.check) {
        const r = spawnSync('node', [path.join(__dirname, 'ortbench.js'), '--check', path.join(models, w.model + '.mlmodelc')],
          { env, encoding: 'utf8', maxBuffer: 1 << 24 });
        console.error(`check ${w.key}: ${(r.stdout || r.stderr).trim()}`);
      }
      // At 8 threads ONNX Runtime's better of spinning (its default) and sleeping waiters.
      s.ort8spin.push(onnxRuntime(o, w, 8, env, true));
      s.ort8sleep.push(onnxRuntime(o, w, 8, env, false));
      s.ort8.push(Math.min(s.ort8spin[round], s.ort8sleep[round]));
      s.ort1.push(onnxRuntime(o, w, 1, env));
      console.error(`round ${round + 1} ${w.key}: ours ${t[8].toFixed(3)} / ${t[1].toFixed(3)} ms, ` +
        `ORT ${s.ort8[round].toFixed(3)} / ${s.ort1[round].toFixed(3)} ms (8 / 1 threads)`);
    }
  }
  const f = (x) => (x >= 100 ? x.toFixed(0) : x >= 10 ? x.toFixed(1) : x >= 1 ? x.toFixed(2) : x.toFixed(3));
  console.log(`Project ÷ ONNX Runtime ${require('onnxruntime-node').env.versions.node}, medians of ${o.rounds} interleaved rounds ` +
    `(below 1: we are faster); times in ms, project / ORT. Load average at the end: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} ` +
    `on ${os.cpus().length} CPUs.\n`);
  console.log('| workload | 8 threads | 1 thread | ms at 8 threads | ms at 1 thread |');
  console.log('|---|---|---|---|---|');
  for (const w of list) {
    const s = samples[w.key];
    const [o8, o1, r8, r1] = [median(s.ours8), median(s.ours1), median(s.ort8), median(s.ort1)];
    console.log(`| ${w.label} | ${(o8 / r8).toFixed(2)} | ${(o1 / r1).toFixed(2)} | ${f(o8)} / ${f(r8)} | ${f(o1)} / ${f(r1)} |`);
  }
  fs.writeFileSync(path.join(models, 'yardstick.json'), JSON.stringify(samples, null, 1));
}

main();
