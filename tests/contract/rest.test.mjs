// The REST API against its own document: real nodes on loopback, every
// documented operation called, every answer (refusals included) checked
// against the response the document gives for its status.
//
// Two nodes cover every route: a standalone edge with BGP, peer links,
// signatures and webhooks on (its BGP neighbour is a loopback address where
// nothing listens, it links with no peer, AI is off, and its one webhook
// subscribes to nothing), and a controller with the mesh on (no seeds). Keys
// are made on the console's API Keys page: an admin key and a viewer key.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { freePort, httpRequest, ipfixSender, waitUntil } from '../browser/support.mjs';
import { Contract, servedRoutes, toJSONSchema } from './openapi.mjs';

const binary = process.env.TORVANE_BINARY;
const ADMIN_PASSWORD = 'contract-initial-Pw1';
const contract = new Contract();
// "METHOD /template" -> statuses seen.
const called = new Map();
const sanitizerReport = /(ERROR|WARNING): (Address|Leak|Memory|Thread|UndefinedBehavior)Sanitizer|SUMMARY: \w+Sanitizer|runtime error: /;

// ---- nodes --------------------------------------------------------------------------

function configOf({ dir, mode, apiPort, ipfixPort, bgpPort, peerPort, meshPort }) {
  const edge = mode === 'controller';
  return [
    `mode: ${mode}`, 'setup_complete: true',
    'edge:', `  name: contract-${mode}`, '  region: test-region',
    'database:', `  path: ${path.join(dir, 'torvane.db')}`,
    'redis:', '  enabled: false',
    'peer:', ...(edge ? ['  enabled: false'] : ['  enabled: true', `  listen_port: ${peerPort}`, '  shared_key: contract-shared-key-0123456789abcdef']),
    'mesh:', ...(edge ? ['  enabled: true', '  bind_addr: 127.0.0.1', `  bind_port: ${meshPort}`] : ['  enabled: false']),
    'update:', '  enabled: false',
    'webhooks:', `  enabled: ${!edge}`,
    'api:', `  port: ${apiPort}`,
    'logging:', '  level: info', '  format: json',
    'ipfix:', `  enabled: ${!edge}`, `  listen_addr: 127.0.0.1:${ipfixPort}`,
    'detection:', `  enabled: ${!edge}`,
    'signatures:', `  enabled: ${!edge}`, '  ai_enabled: false',
    'bgp:', ...(edge ? ['  enabled: false']
      : ['  enabled: true', '  local_asn: 65000', '  router_id: 192.0.2.254', '  neighbors: ["127.0.0.2"]',
         `  listen_port: ${bgpPort}`, '  hold_time: 9']),
    '',
  ].join('\n');
}

async function startNode(mode) {
  if (!binary) throw new Error('TORVANE_BINARY is not set: run the contract tests through CTest');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-contract-'));
  const ports = {
    apiPort: await freePort(), ipfixPort: await freePort('udp'), bgpPort: await freePort(),
    peerPort: await freePort(), meshPort: await freePort(),
  };
  const configPath = path.join(dir, 'config.yaml');
  fs.writeFileSync(configPath, configOf({ dir, mode, ...ports }), { mode: 0o660 });
  if (mode === 'standalone') writeCityDatabase(dir);
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('EDGE_') && !k.startsWith('TORVANE_')) env[k] = v;
  Object.assign(env, { HOME: dir, TORVANE_ADMIN_PASSWORD: ADMIN_PASSWORD });
  const proc = spawn(binary, ['-config', configPath], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const node = { mode, dir, out: '', exit: null, baseURL: `http://127.0.0.1:${ports.apiPort}`, ...ports };
  node.exited = new Promise((resolve) => proc.on('exit', (code, signal) => { node.exit = { code, signal }; resolve(node.exit); }));
  for (const s of [proc.stdout, proc.stderr]) s.on('data', (d) => { node.out += d.toString('utf8'); });
  node.stop = async () => {
    if (node.exit === null) {
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 60000);
      await node.exited;
      clearTimeout(timer);
    }
    if (node.exit.code !== 0 || sanitizerReport.test(node.out)) {
      throw new Error(`the ${mode} node exited with ${node.exit.signal ?? node.exit.code}:\n${node.out}`);
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  await waitUntil(async () => {
    if (node.exit !== null) throw new Error(`the ${mode} node exited during start:\n${node.out}`);
    try {
      return (await httpRequest(`${node.baseURL}/health`)).status === 200;
    } catch {
      return false;
    }
  }, `/health of the ${mode} node`, 90000);
  await signIn(node);
  node.adminKey = await makeKey(node, 'admin');
  node.viewerKey = await makeKey(node, 'viewer');
  return node;
}

// A city database in the node's data/ directory, so the traffic map is
// served and locates the exporter's sources.
function writeCityDatabase(dir) {
  const writer = process.env.TORVANE_MMDB_WRITER;
  if (!writer || !fs.existsSync(writer)) throw new Error('TORVANE_MMDB_WRITER is missing: run the contract tests through CTest');
  fs.mkdirSync(path.join(dir, 'data'));
  const records = [{ network: '198.51.100.0/24', country_code: 'FR', country_name: 'France', city: 'Paris', latitude: 48.85, longitude: 2.35 }];
  const r = spawnSync(writer, [path.join(dir, 'data', 'geoip.mmdb'), JSON.stringify(records)], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`writing the city database failed: ${r.stderr}${r.stdout}`);
}

function cookieOf(res) {
  const set = res.headers['set-cookie'] ?? [];
  return set.map((c) => c.split(';')[0]).join('; ');
}

function form(fields) {
  return new URLSearchParams(fields).toString();
}

async function signIn(node) {
  const res = await httpRequest(`${node.baseURL}/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: form({ username: 'admin', password: ADMIN_PASSWORD }),
  });
  assert.equal(res.status, 302, `sign-in: ${res.body}`);
  node.cookie = cookieOf(res);
  const page = await httpRequest(`${node.baseURL}/ui/apikeys`, { headers: { Cookie: node.cookie } });
  assert.equal(page.status, 200);
  node.csrf = /name="csrf_token" value="([^"]+)"/.exec(page.body)[1];
}

async function makeKey(node, role) {
  const res = await httpRequest(`${node.baseURL}/ui/apikeys`, {
    method: 'POST', headers: { Cookie: node.cookie, 'Content-Type': 'application/x-www-form-urlencoded' },
    body: form({ name: `contract ${role}`, role, csrf_token: node.csrf }),
  });
  assert.equal(res.status, 200, `key creation: ${res.body.slice(0, 300)}`);
  return /id="new-key-value"[^>]*>([^<]+)</.exec(res.body)[1].trim();
}

// ---- calls ----------------------------------------------------------------------------

// Sends one request and checks its answer against the document: the status
// must be `expect` (a number or a list), the request body (when `valid`
// says it is one the document admits) must fit the request schema, and the
// answer must fit the response of its status. Returns the answer, its body
// parsed when JSON.
async function call(node, method, url, { key = node.adminKey, body, headers = {}, expect, valid = true } = {}) {
  const template = contract.template(url);
  assert.ok(template, `${method} ${url} matches no documented path`);
  const op = `${method} ${template}`;
  assert.ok(contract.operation(method, template), `${op} is not documented`);
  if (body !== undefined && valid) {
    assert.deepEqual(contract.checkRequest(method, template, body), [], `${op}: the request body ${JSON.stringify(body)} does not fit the document`);
  }
  const h = { ...headers };
  if (key) h.Authorization = `Bearer ${key}`;
  if (body !== undefined && h['Content-Type'] === undefined) h['Content-Type'] = 'application/json';
  const res = await httpRequest(node.baseURL + url, { method, headers: h, body });
  if (!called.has(op)) called.set(op, new Set());
  called.get(op).add(res.status);
  const want = [expect ?? (method === 'POST' ? 201 : 200)].flat();
  assert.ok(want.includes(res.status), `${method} ${url}: status ${res.status}, expected ${want.join(' or ')}: ${res.body.slice(0, 500)}`);
  assert.deepEqual(contract.checkAnswer(method, template, res), [], `${method} ${url} answered ${res.status} ${res.body.slice(0, 500)}`);
  if (String(res.headers['content-type'] ?? '').startsWith('application/json')) res.json = JSON.parse(res.body);
  return res;
}

// A raw request whose answer comes from the HTTP layer: { status, headers, body }.
function rawRequest(node, method, url, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request(node.baseURL + url, { method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.setTimeout(30000, () => req.destroy(new Error(`no answer from ${method} ${url}`)));
    req.flushHeaders();
  });
}

function checkRaw(method, template, res, status) {
  if (!called.has(`${method} ${template}`)) called.set(`${method} ${template}`, new Set());
  called.get(`${method} ${template}`).add(res.status);
  assert.equal(res.status, status, res.body);
  assert.deepEqual(contract.checkAnswer(method, template, res), [], `${method} ${template} answered ${res.status} ${res.body}`);
}

const MISSING = '00000000-0000-4000-8000-000000000000';

// ---- the edge -------------------------------------------------------------------------

describe('a standalone edge answers as its document says', () => {
  let node;
  before(async () => { node = await startNode('standalone'); }, { timeout: 180000 });
  after(async () => { if (node) await node.stop(); }, { timeout: 120000 });

  test('health, setup and status', async () => {
    await call(node, 'GET', '/health', { key: null });
    await call(node, 'GET', '/api/v1/setup/status', { key: null });
    await call(node, 'POST', '/api/v1/setup/complete', { key: null, expect: 409 });
    await call(node, 'GET', '/api/v1/status');
  });

  test('access: no key, a bad key, a viewer writing, a session without JSON', async () => {
    const none = await call(node, 'GET', '/api/v1/status', { key: null, expect: 401 });
    assert.equal(none.json.error, 'authentication required');
    await call(node, 'GET', '/api/v1/rules', { key: 'not-a-key', expect: 401 });
    await call(node, 'GET', '/api/v1/rules', { key: node.viewerKey });
    const denied = await call(node, 'POST', '/api/v1/rules', { key: node.viewerKey, body: { name: 'v', action: 'block' }, expect: 403 });
    assert.equal(denied.json.error, 'Permission denied');
    await call(node, 'PUT', '/api/v1/config', { key: node.viewerKey, body: {}, expect: 403 });
    await call(node, 'DELETE', `/api/v1/rules/${MISSING}`, { key: node.viewerKey, expect: 403 });
    await call(node, 'POST', '/api/v1/labels', {
      key: null, headers: { Cookie: node.cookie, 'Content-Type': 'text/plain' }, body: '{}', valid: false, expect: 415,
    });
    // The session cookie with a JSON body is the console's own road.
    await call(node, 'GET', '/api/v1/labels', { key: null, headers: { Cookie: node.cookie } });
  });

  test('an unknown API route answers the error shape', async () => {
    const res = await httpRequest(`${node.baseURL}/api/v1/no-such-route`, { headers: { Authorization: `Bearer ${node.adminKey}` } });
    assert.equal(res.status, 404);
    assert.match(res.headers['content-type'], /^application\/json/);
    assert.deepEqual(JSON.parse(res.body), { error: 'not found' });
    const page = await httpRequest(`${node.baseURL}/no-such-page`);
    assert.equal(page.status, 404);
  });

  test('mitigations and attacks', async () => {
    await call(node, 'GET', '/api/v1/mitigations');
    await call(node, 'GET', `/api/v1/mitigations/${MISSING}`, { expect: 404 });
    await call(node, 'GET', '/api/v1/attacks?status=active&limit=5');
    await call(node, 'GET', '/api/v1/attacks/active');
    await call(node, 'GET', `/api/v1/attacks/${MISSING}`, { expect: 404 });
    await call(node, 'GET', '/api/v1/scrub-rules');
    await call(node, 'GET', `/api/v1/scrub-rules/attack/${MISSING}`);
  });

  test('protected prefixes', async () => {
    const made = await call(node, 'POST', '/api/v1/protected', { body: { prefix: '203.0.113.0/24', customer_id: 'cust-1', description: 'contract' } });
    const id = made.json.id;
    await call(node, 'POST', '/api/v1/protected', { body: { prefix: '203.0.113.0/24', customer_id: 'cust-1' }, expect: 409 });
    await call(node, 'POST', '/api/v1/protected', { body: { customer_id: 'cust-1' }, valid: false, expect: 400 });
    await call(node, 'GET', '/api/v1/protected');
    await call(node, 'GET', `/api/v1/protected/${id}`);
    await call(node, 'GET', `/api/v1/protected/${MISSING}`, { expect: 404 });
    await call(node, 'PUT', `/api/v1/protected/${id}`, { body: { description: 'changed' } });
    await call(node, 'PUT', `/api/v1/protected/${MISSING}`, { body: { description: 'changed' }, expect: 404 });
    await call(node, 'PUT', `/api/v1/protected/${id}`, { body: '{', valid: false, expect: 400 });
    await call(node, 'DELETE', `/api/v1/protected/${id}`);
  });

  test('configuration', async () => {
    const cfg = await call(node, 'GET', '/api/v1/config');
    assert.equal(cfg.json.Peer.SharedKey, '********');
    const saved = await call(node, 'PUT', '/api/v1/config', { body: { Webhooks: { MaxRetries: 2 } } });
    assert.equal(saved.json.restart_required, false);
    const restart = await call(node, 'PUT', '/api/v1/config', { body: { IPHistory: { Retention1m: cfg.json.IPHistory.Retention1m + 1 } } });
    assert.equal(typeof restart.json.restart_required, 'boolean');
    await call(node, 'PUT', '/api/v1/config', { body: [], valid: false, expect: 400 });
  });

  test('rules and their statistics', async () => {
    const made = await call(node, 'POST', '/api/v1/rules', { body: { name: 'contract rule', action: 'block', dest_ip: '203.0.113.7', protocol: 'udp', dest_port: 53 } });
    const id = made.json.id;
    await call(node, 'POST', '/api/v1/rules', { body: { action: 'block' }, valid: false, expect: 400 });
    await call(node, 'GET', '/api/v1/rules');
    await call(node, 'GET', `/api/v1/rules/${id}`);
    await call(node, 'GET', `/api/v1/rules/${MISSING}`, { expect: 404 });
    // A rule is replaced whole: name and action stay required.
    await call(node, 'PUT', `/api/v1/rules/${id}`, { body: { name: 'contract rule', action: 'rate-limit', dest_ip: '203.0.113.7', threshold_pps: 1000, priority: 5 } });
    await call(node, 'PUT', `/api/v1/rules/${id}`, { body: { priority: 5 }, valid: false, expect: 400 });
    await call(node, 'PUT', `/api/v1/rules/${MISSING}`, { body: { name: 'r', action: 'block' }, expect: 404 });
    await call(node, 'PUT', `/api/v1/rules/${id}`, { body: '[', valid: false, expect: 400 });
    await call(node, 'GET', `/api/v1/rules/${id}/stats?resolution=5m`);
    await call(node, 'DELETE', `/api/v1/rules/${id}`);
  });

  test('webhooks', async () => {
    // Subscribed to nothing, it receives nothing: no delivery leaves the host.
    const made = await call(node, 'POST', '/api/v1/webhooks', { body: { url: 'https://hooks.invalid/torvane', events: [] } });
    assert.equal(made.json.secret.length, 64);
    const id = made.json.id;
    await call(node, 'POST', '/api/v1/webhooks', { body: { url: 'https://hooks.invalid/torvane' }, valid: false, expect: 400 });
    const list = await call(node, 'GET', '/api/v1/webhooks');
    assert.ok(list.json.every((w) => w.secret === '********'));
    await call(node, 'POST', `/api/v1/webhooks/${id}/test`, { expect: 200 });
    await call(node, 'POST', `/api/v1/webhooks/${MISSING}/test`, { expect: 404 });
    await call(node, 'DELETE', `/api/v1/webhooks/${id}`);
  });

  test('live statistics', async () => {
    // A loopback exporter's flows fill the lists whose members are checked.
    const sender = await ipfixSender({ ipfixPort: node.ipfixPort });
    const stop = sender.every(300, () => [
      { src: '198.51.100.7', dst: '203.0.113.9', srcPort: 53, dstPort: 40000, protocol: 17, packets: 40 },
      { src: '198.51.100.8', dst: '203.0.113.9', dstPort: 443, packets: 20 },
    ]);
    try {
      await waitUntil(async () => {
        const t = await call(node, 'GET', '/api/v1/flows/top');
        return t.json.top_flows?.length > 0;
      }, 'top flows from the exporter');
      await waitUntil(async () => (await call(node, 'GET', '/api/v1/geo/traffic')).json?.length > 0, 'a located country');
    } finally {
      stop();
      sender.close();
    }
    const stats = await call(node, 'GET', '/api/v1/flows/stats');
    assert.ok(stats.json.FlowsDecoded > 0);
    const top = await call(node, 'GET', '/api/v1/flows/top');
    assert.equal(typeof top.json.window_seconds, 'number');
    await call(node, 'GET', '/api/v1/detection/status');
    await call(node, 'GET', '/api/v1/ip/203.0.113.9/summary');
    await call(node, 'GET', '/api/v1/ip/history?ip=203.0.113.9&resolution=1m');
    await call(node, 'GET', '/api/v1/ip/history', { expect: 400 });
    await call(node, 'GET', '/api/v1/ip/top?direction=inbound');
    await call(node, 'GET', '/api/v1/bandwidth?limit=10');
    await call(node, 'GET', '/api/v1/bandwidth/203.0.113.9?res=1h');
    await call(node, 'GET', '/api/v1/bandwidth/203.0.113.9/p95');
  });

  test('labels', async () => {
    const made = await call(node, 'POST', '/api/v1/labels', { body: { ip_prefix: '203.0.113.0/28', name: 'contract label', color: '#336699' } });
    const id = made.json.id;
    await call(node, 'POST', '/api/v1/labels', { body: { ip_prefix: '203.0.113.0/28', name: 'again' }, expect: 409 });
    await call(node, 'POST', '/api/v1/labels', { body: { ip_prefix: 'nowhere', name: 'bad' }, expect: 400 });
    await call(node, 'GET', '/api/v1/labels');
    const covered = await call(node, 'GET', '/api/v1/labels/resolve?ip=203.0.113.3');
    assert.equal(covered.json.label.id, id);
    const none = await call(node, 'GET', '/api/v1/labels/resolve?ip=198.51.100.3');
    assert.equal(none.json.label, null);
    await call(node, 'GET', '/api/v1/labels/resolve', { expect: 400 });
    const summary = await call(node, 'GET', '/api/v1/ip/203.0.113.3/summary');
    assert.equal(summary.json.label.id, id);
    await call(node, 'GET', `/api/v1/labels/${id}`);
    await call(node, 'GET', `/api/v1/labels/${MISSING}`, { expect: 404 });
    await call(node, 'PUT', `/api/v1/labels/${id}`, { body: { name: 'renamed' } });
    await call(node, 'PUT', `/api/v1/labels/${MISSING}`, { body: { name: 'renamed' }, expect: 404 });
    await call(node, 'PUT', `/api/v1/labels/${id}`, { body: { ip_prefix: 'nowhere' }, expect: 400 });
    await call(node, 'DELETE', `/api/v1/labels/${id}`);
  });

  test('network prefixes', async () => {
    const made = await call(node, 'POST', '/api/v1/network/prefixes', { body: { prefix: '198.51.100.0/24', name: 'contract net' } });
    const id = made.json.id;
    await call(node, 'POST', '/api/v1/network/prefixes', { body: { name: 'no prefix' }, valid: false, expect: 400 });
    await call(node, 'GET', '/api/v1/network/prefixes');
    await call(node, 'GET', `/api/v1/network/prefixes/${id}`);
    await call(node, 'GET', `/api/v1/network/prefixes/${MISSING}`, { expect: 404 });
    await call(node, 'PUT', `/api/v1/network/prefixes/${id}`, { body: { auto_protect: false } });
    await call(node, 'PUT', `/api/v1/network/prefixes/${MISSING}`, { body: { auto_protect: false }, expect: 404 });
    await call(node, 'PUT', `/api/v1/network/prefixes/${id}`, { body: { prefix: 'nowhere' }, expect: 400 });
    const inside = await call(node, 'GET', '/api/v1/network/contains?ip=198.51.100.20');
    assert.equal(inside.json.contains, true);
    await call(node, 'GET', '/api/v1/network/contains', { expect: 400 });
    await call(node, 'DELETE', `/api/v1/network/prefixes/${id}`);
  });

  test('service profiles', async () => {
    const made = await call(node, 'POST', '/api/v1/services', { body: { ip: '203.0.113.53', service_type: 'dns', packet_rate_z: 3.5 } });
    const id = made.json.id;
    await call(node, 'POST', '/api/v1/services', { body: { service_type: 'dns' }, valid: false, expect: 400 });
    await call(node, 'GET', '/api/v1/services');
    const defaults = await call(node, 'GET', '/api/v1/services/defaults');
    assert.equal(typeof defaults.json.dns.expected_protocols, 'string');
    await call(node, 'GET', '/api/v1/services/resolve?ip=203.0.113.53');
    await call(node, 'GET', '/api/v1/services/resolve?ip=198.51.100.1');
    await call(node, 'GET', '/api/v1/services/resolve', { expect: 400 });
    await call(node, 'GET', `/api/v1/services/${id}`);
    await call(node, 'GET', `/api/v1/services/${MISSING}`, { expect: 404 });
    await call(node, 'PUT', `/api/v1/services/${id}`, { body: { description: 'resolver' } });
    await call(node, 'PUT', `/api/v1/services/${MISSING}`, { body: { description: 'resolver' }, expect: 404 });
    await call(node, 'PUT', `/api/v1/services/${id}`, { body: { ip: 'nowhere' }, expect: 400 });
    await call(node, 'DELETE', `/api/v1/services/${id}`);
  });

  test('whitelist', async () => {
    const made = await call(node, 'POST', '/api/v1/whitelist', { body: { prefix: '192.0.2.0/24', description: 'contract' } });
    await call(node, 'POST', '/api/v1/whitelist', { body: { prefix: 'nowhere' }, expect: 400 });
    await call(node, 'GET', '/api/v1/whitelist');
    await call(node, 'DELETE', `/api/v1/whitelist/${made.json.id}`);
  });

  test('BGP', async () => {
    await call(node, 'GET', '/api/v1/bgp/status');
    await call(node, 'GET', '/api/v1/bgp/peers');
    await call(node, 'GET', '/api/v1/bgp/paths');
    await call(node, 'GET', '/api/v1/bgp/paths?type=blackhole');
    await call(node, 'GET', '/api/v1/bgp/paths/blackhole');
    await call(node, 'GET', '/api/v1/bgp/paths/flowspec');
  });

  test('edges', async () => {
    await call(node, 'GET', '/api/v1/edges');
    await call(node, 'GET', '/api/v1/edges/contract-standalone');
    await call(node, 'GET', '/api/v1/edges/no-such-edge', { expect: 404 });
    await call(node, 'POST', '/api/v1/edges/no-such-edge/proxy', { body: { path: '/api/v1/status', method: 'GET' }, expect: 502 });
    await call(node, 'POST', '/api/v1/edges/no-such-edge/proxy', { body: { path: 5 }, valid: false, expect: 400 });
  });

  test('signatures and classifications', async () => {
    const sigs = await call(node, 'GET', '/api/v1/signatures');
    assert.ok(sigs.json.length > 0);
    await call(node, 'GET', '/api/v1/signatures/observations?limit=10');
    await call(node, 'GET', '/api/v1/traffic/classifications');
  });

  test('refusals of the HTTP layer: a body or a head too large', async () => {
    const big = await rawRequest(node, 'POST', '/api/v1/rules', {
      Authorization: `Bearer ${node.adminKey}`, 'Content-Type': 'application/json', 'Content-Length': String(9 << 20),
    });
    checkRaw('POST', '/api/v1/rules', big, 413);
    const head = await rawRequest(node, 'GET', '/api/v1/status', { Authorization: `Bearer ${node.adminKey}`, 'X-Filler': 'x'.repeat(20000) });
    checkRaw('GET', '/api/v1/status', head, 431);
  });

  test('query parameters are checked as the document says', async () => {
    // Every documented query parameter with a set, a number type or a time
    // format, sent a value it does not take, on the path its examples
    // make; then a value it takes.
    const bad = (schema) => (schema.enum ? 'no-such-value' : schema.format === 'date-time' ? 'yesterday' : 'x1');
    const good = (schema) => (schema.enum ? schema.enum[0] : schema.format === 'date-time' ? '2026-01-02T03:04:05Z' : '1');
    let checked = 0;
    for (const op of contract.operations) {
      const [method, p] = op.split(' ');
      if (method !== 'GET') continue;
      const params = [...(contract.doc.paths[p].parameters ?? []), ...(contract.operation(method, p).parameters ?? [])]
        .map((raw) => contract.resolve(raw));
      let url = p;
      const required = [];
      for (const param of params) {
        if (param.in === 'path') url = url.replace(`{${param.name}}`, encodeURIComponent(param.schema?.example ?? param.example));
        if (param.in === 'query' && param.required) required.push(`${param.name}=${encodeURIComponent(param.schema.example)}`);
      }
      for (const param of params.filter((q) => q.in === 'query')) {
        const schema = param.schema ?? {};
        if (!schema.enum && !['integer', 'number', 'boolean'].includes(schema.type) && schema.format !== 'date-time') continue;
        const query = (v) => `${url}?${[...required, `${param.name}=${encodeURIComponent(v)}`].join('&')}`;
        const refused = await call(node, 'GET', query(bad(schema)), { expect: 400 });
        assert.match(refused.json.error, new RegExp(`query parameter ${param.name}: `), `${op} ${param.name}`);
        const taken = await httpRequest(node.baseURL + query(good(schema)), { headers: { Authorization: `Bearer ${node.adminKey}` } });
        assert.ok(!/query parameter/.test(taken.body), `${op} ${param.name}=${good(schema)}: ${taken.body.slice(0, 300)}`);
        checked++;
      }
    }
    assert.ok(checked >= 15, `only ${checked} query parameters checked`);
  });

  // Last: it leaves this client's unproven keys refused for a minute.
  test('failed key checks are throttled with Retry-After', async () => {
    let res;
    for (let i = 0; i < 20; i++) {
      res = await call(node, 'GET', '/api/v1/status', { key: `qh_${'0'.repeat(8)}${String(i).padStart(56, '0')}`, expect: [401, 429] });
      if (res.status === 429) break;
    }
    assert.equal(res.status, 429);
    assert.ok(Number(res.headers['retry-after']) >= 1);
    // A key proven before stays usable.
    await call(node, 'GET', '/api/v1/status');
  });
});

// ---- the controller -------------------------------------------------------------------

describe('a controller answers as its document says', () => {
  let node;
  before(async () => { node = await startNode('controller'); }, { timeout: 180000 });
  after(async () => { if (node) await node.stop(); }, { timeout: 120000 });

  test('mesh members, sensors and global attacks', async () => {
    // The node lists itself once its mesh member has started, which may
    // come a moment after the API answers.
    await waitUntil(async () => {
      const members = await call(node, 'GET', '/api/v1/mesh/members');
      return members.json.some((m) => m.name === 'contract-controller');
    }, 'the controller among its mesh members');
    await call(node, 'GET', '/api/v1/sensors');
    await call(node, 'GET', '/api/v1/sensors/no-such-sensor', { expect: 404 });
    await call(node, 'POST', '/api/v1/sensors/no-such-sensor/mitigate', { body: { action: 'block', target_ip: '203.0.113.10' }, expect: 502 });
    await call(node, 'POST', '/api/v1/sensors/no-such-sensor/mitigate', { body: { action: 'block' }, valid: false, expect: 400 });
    await call(node, 'POST', '/api/v1/sensors/no-such-sensor/mitigate', { key: node.viewerKey, body: { action: 'block', target_ip: '203.0.113.10' }, expect: 403 });
    await call(node, 'GET', '/api/v1/attacks/global');
  });
});

// ---- coverage -------------------------------------------------------------------------

describe('the document and the served routes', () => {
  test('the session cookie is a security scheme beside the key', () => {
    const schemes = contract.doc.components.securitySchemes;
    const cookie = Object.entries(schemes).find(([, s]) => s.type === 'apiKey' && s.in === 'cookie');
    assert.ok(cookie, 'no cookie security scheme');
    assert.equal(cookie[1].name, 'varnholt_session');
    const alternatives = contract.doc.security.map((req) => Object.keys(req));
    assert.ok(alternatives.some((names) => names.length === 1 && names[0] === cookie[0]), 'the cookie is no alternative of the global security');
    assert.ok(alternatives.some((names) => names.length === 1 && schemes[names[0]]?.scheme === 'bearer'));
  });

  test('every path parameter has an example', () => {
    const missing = [];
    for (const op of contract.operations) {
      const [method, p] = op.split(' ');
      const item = contract.doc.paths[p];
      for (const raw of [...(item.parameters ?? []), ...(contract.operation(method, p).parameters ?? [])]) {
        const param = contract.resolve(raw);
        if (param.in === 'path' && param.example === undefined && param.schema?.example === undefined) missing.push(`${op} ${param.name}`);
      }
    }
    assert.deepEqual(missing, []);
  });

  test('request bodies state the text caps and the service-profile ranges', () => {
    const caps = { name: 256, customer_id: 256, customer_name: 256, color: 256, secret: 256, description: 4096, url: 4096 };
    const wrong = [];
    const schemaNames = new Set();
    for (const op of contract.operations) {
      const [method, p] = op.split(' ');
      const body = contract.operation(method, p).requestBody;
      const ref = body && contract.resolve(body).content?.['application/json']?.schema?.$ref;
      if (ref) schemaNames.add(ref.split('/').pop());
    }
    for (const name of schemaNames) {
      if (name === 'Config') continue;
      let schema = contract.doc.components.schemas[name];
      if (schema.allOf) schema = contract.resolve(schema.allOf[0]);
      for (const [member, cap] of Object.entries(caps)) {
        const prop = schema.properties?.[member];
        if (prop && prop.type === 'string' && prop.maxLength !== cap) wrong.push(`${name}.${member} maxLength ${prop.maxLength}, not ${cap}`);
      }
    }
    assert.deepEqual(wrong, []);
    for (const name of ['ServiceProfileRequest', 'ServiceProfileUpdate']) {
      const props = contract.doc.components.schemas[name].properties;
      assert.deepEqual([props.baseline_alpha.minimum, props.baseline_alpha.exclusiveMinimum, props.baseline_alpha.maximum], [0, true, 1], name);
      assert.deepEqual([props.packet_rate_z.minimum, props.packet_rate_z.exclusiveMinimum], [0, true], name);
      assert.equal(props.min_baseline_samples.minimum, 0, name);
      assert.deepEqual([props.min_packet_rate.minimum, props.min_packet_rate.maximum], [0, 9223372036854775807], name);
    }
  });

  test("a vector's pps members are its packets over its window", () => {
    const vector = contract.doc.components.schemas.AttackVector.properties;
    for (const member of ['peak_pps', 'current_pps']) {
      assert.match(vector[member].description ?? '', /packets over its (latest )?detection window/, member);
      assert.match(vector[member].description, /not a rate per second/, member);
    }
  });

  test('a nullable reference admits null and the referenced object, nothing else', () => {
    const label = contract.doc.paths['/api/v1/labels/resolve'].get.responses['200'].content['application/json'].schema;
    const v = contract.ajv.compile(toJSONSchema(label));
    assert.ok(v({ label: null }));
    assert.ok(!v({ label: 5 }));
    assert.ok(!v({ label: { id: 1, bogus: true } }));
  });

  test('every route the handlers serve is documented', () => {
    const documented = new Set(contract.operations);
    const missing = servedRoutes().filter((r) => !documented.has(r));
    assert.deepEqual(missing, [], 'served routes missing from the document');
  });

  test('every documented operation was called', { skip: false }, async () => {
    // Runs after the node suites (node's runner keeps file order).
    const notCalled = contract.operations.filter((op) => !called.has(op));
    assert.deepEqual(notCalled, [], 'documented operations no case called');
  });
});
