// An OpenAI-style streaming engine on Node's own http module (Debian's nodejs),
// the stack of JavaScript gateways in front of engines.
//
//   node tests/stacks/node_server.js [--port 0] [--host 127.0.0.1] [--gap-ms 2]
//
// Prints "listening on http://HOST:PORT", answers /v1/models, /v1/completions and
// /v1/chat/completions with exactly max_tokens pieces `--gap-ms` apart, a usage
// event and [DONE], each a write of its own; res.end() then writes the chunked
// terminator alone. GET /stats answers {"connections": N, "requests": M} (the
// connections accepted, not counting those of the /stats queries; the
// completions served). Ends by
// itself when its standard input closes, or after --lifetime-s seconds.
'use strict';
const http = require('http');

const opt = { port: 0, host: '127.0.0.1', 'gap-ms': 2, model: 'sim-model', 'lifetime-s': 600 };
for (let i = 2; i + 1 < process.argv.length; i += 2) opt[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const words = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel'];
let accepted = 0;  // connections, the /stats queries' own included
let statsQueries = 0;
let served = 0;

function json(res, status, obj) {
  const body = JSON.stringify(obj);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function complete(req, res, chat, body) {
  served += 1;
  const id = 'cmpl-' + served;
  const max = Number(body.max_tokens) || 16;
  const text = chat ? (body.messages || []).map((m) => String(m.content || '')).join('') : String(body.prompt || '');
  const prompt = Math.max(1, Math.floor(text.length / 4));
  const usage = { prompt_tokens: prompt, completion_tokens: max, total_tokens: prompt + max };
  const piece = (i) => {
    const w = ' ' + words[i % words.length];
    const finish = i === max - 1 ? 'length' : null;
    return chat
      ? { id, object: 'chat.completion.chunk', model: opt.model, choices: [{ index: 0, delta: { content: w }, finish_reason: finish }] }
      : { id, object: 'text_completion', model: opt.model, choices: [{ index: 0, text: w, finish_reason: finish }] };
  };
  if (!body.stream) {
    let all = '';
    for (let i = 0; i < max; ++i) all += ' ' + words[i % words.length];
    const choice = chat ? { index: 0, message: { role: 'assistant', content: all }, finish_reason: 'length' }
                        : { index: 0, text: all, finish_reason: 'length' };
    return json(res, 200, { id, object: chat ? 'chat.completion' : 'text_completion', model: opt.model, choices: [choice], usage });
  }
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  let i = 0;
  const gap = Number(opt['gap-ms']);
  const step = () => {
    if (res.destroyed) return;
    if (i < max) {
      res.write('data: ' + JSON.stringify(piece(i++)) + '\n\n');
      return void (gap > 0 ? setTimeout(step, gap) : setImmediate(step));
    }
    res.write('data: ' + JSON.stringify({ id, object: 'text_completion', choices: [], usage }) + '\n\n');
    res.write('data: [DONE]\n\n');
    res.end();
  };
  step();
}

const server = http.createServer((req, res) => {
  const path = req.url.split('?')[0];
  if (req.method === 'GET' && path === '/v1/models')
    return json(res, 200, { object: 'list', data: [{ id: opt.model, object: 'model', owned_by: 'stacks', max_model_len: 8192 }] });
  if (req.method === 'GET' && path === '/stats') {
    statsQueries += 1;
    return json(res, 200, { connections: accepted - statsQueries, requests: served });
  }
  const chat = path === '/v1/chat/completions';
  if (req.method !== 'POST' || (!chat && path !== '/v1/completions')) return json(res, 404, { error: { message: 'Not Found' } });
  const parts = [];
  req.on('data', (d) => parts.push(d));
  req.on('end', () => {
    let body;
    try {
      body = JSON.parse(Buffer.concat(parts).toString('utf8'));
    } catch (e) {
      return json(res, 400, { error: { message: 'bad JSON' } });
    }
    complete(req, res, chat, body);
  });
});
server.on('connection', () => { accepted += 1; });
server.keepAliveTimeout = 30000;
server.listen(Number(opt.port), opt.host, () => {
  const a = server.address();
  const host = a.family === 'IPv6' || a.family === 6 ? '[' + a.address + ']' : a.address;
  process.stdout.write('listening on http://' + host + ':' + a.port + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), Number(opt['lifetime-s']) * 1000).unref();
