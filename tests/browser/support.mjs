// The browser test rig: a real node on loopback, Debian's chromium driven by
// playwright-core, and the checks every console test shares.
//
// A test file declares its cases with `consoleTest(name, options, body)`:
//   - a node is started from the built binary (TORVANE_BINARY, set by CTest)
//     in a temp dir, with a configuration of its own: API on 127.0.0.1 and
//     IPFIX on loopback ports drawn at random, Redis and BGP off unless the
//     options start redis-server or gobgpd for it, TORVANE_ADMIN_PASSWORD set;
//   - the body gets { node, browser, context, page, newPage } and drives the
//     console; newPage() opens a page in a fresh browser context (another
//     user's cookies), checked like the first;
//   - every request a page sends beyond loopback fails the case (map tiles are
//     answered with a blank tile instead), and so does any console error,
//     uncaught page error or Content-Security-Policy violation;
//   - at the end the node is stopped with SIGTERM and must exit 0 without a
//     sanitizer report;
//   - a failing case leaves screenshots of its pages and the node's output in
//     TORVANE_BROWSER_ARTIFACTS (the build tree).
// Bodies wait for elements, navigations and answers (Playwright's waits, or
// `waitUntil` on a condition), never for a fixed time.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { chromium } from 'playwright-core';

export const ADMIN_USER = 'admin';
export const ADMIN_PASSWORD = 'browser-initial-Pw1';
// The login page's address, with or without a message parameter.
export const LOGIN_URL = /\/login(\?.*)?$/;

const binary = process.env.TORVANE_BINARY;
const chromiumPath = process.env.TORVANE_CHROMIUM || '/usr/bin/chromium';
const artifactsDir = process.env.TORVANE_BROWSER_ARTIFACTS || path.join(os.tmpdir(), 'torvane-browser-artifacts');

// ---- waiting on conditions ------------------------------------------------------

// Calls `check` until it returns a truthy value (returned) or the deadline
// passes (throws with `what`). Between calls it waits for the next turn of
// the event loop's timers, so other work (the node's output) goes on.
export async function waitUntil(check, what, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// ---- ports ----------------------------------------------------------------------

function bindsOnLoopback(kind, port) {
  return new Promise((resolve) => {
    if (kind === 'udp') {
      const s = dgram.createSocket('udp4');
      s.once('error', () => resolve(false));
      s.bind(port, '127.0.0.1', () => s.close(() => resolve(true)));
    } else {
      const s = net.createServer();
      s.once('error', () => resolve(false));
      s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
    }
  });
}

const taken = new Set();

// A port on 127.0.0.1 that was free a moment ago, for a server configured
// before it starts. Drawn at random below the kernel's ephemeral range
// (32768 and up), so no port-0 socket of a parallel test can be handed it
// between this probe and the server's bind, and above the C++ tests' draws
// (20000-29999), so none of theirs can either.
export async function freePort(kind = 'tcp') {
  for (let attempt = 0; attempt < 1000; attempt++) {
    const port = 30000 + Math.floor(Math.random() * 2768);
    if (taken.has(port)) continue;
    if (await bindsOnLoopback(kind, port)) {
      taken.add(port);
      return port;
    }
  }
  throw new Error('no free port in 30000-32767');
}

// ---- plain HTTP -------------------------------------------------------------------

// One HTTP request with node's own client: { status, headers, body }.
export function httpRequest(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.setTimeout(30000, () => req.destroy(new Error(`no answer from ${method} ${url}`)));
    if (body !== undefined) req.write(typeof body === 'string' ? body : JSON.stringify(body));
    req.end();
  });
}

// ---- processes --------------------------------------------------------------------

// A child process whose output is kept, ended with the test.
class Child {
  constructor(name, cmd, args, options) {
    this.name = name;
    this.out = '';
    this.exit = null;
    this.proc = spawn(cmd, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
      this.proc.on('error', (err) => {
        this.out += `\n[spawn failed: ${err.message}]\n`;
        this.exit = { code: -1, signal: null };
        resolve(this.exit);
      });
    });
    for (const s of [this.proc.stdout, this.proc.stderr]) s.on('data', (d) => { this.out += d.toString('utf8'); });
  }

  running() { return this.exit === null; }

  async stop(timeoutMs = 60000) {
    if (this.running()) {
      this.proc.kill('SIGTERM');
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), timeoutMs);
      await this.exited;
      clearTimeout(timer);
    }
    return this.exit;
  }
}

function requireExecutable(file, why) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
  } catch {
    throw new Error(`${file} is needed ${why} (bash scripts/setup.sh installs it)`);
  }
}

const sanitizerReport = /(ERROR|WARNING): (Address|Leak|Memory|Thread|UndefinedBehavior)Sanitizer|SUMMARY: \w+Sanitizer|runtime error: /;

// A redis-server on loopback, for a node with Redis on.
export async function startRedis(dir) {
  requireExecutable('/usr/bin/redis-server', 'for a node with Redis');
  const port = await freePort();
  const redis = new Child('redis-server', '/usr/bin/redis-server',
    ['--bind', '127.0.0.1', '--port', String(port), '--save', '', '--appendonly', 'no', '--dir', dir], { cwd: dir });
  await waitUntil(() => !redis.running() || redis.out.includes('Ready to accept connections'), 'redis-server to start', 20000);
  if (!redis.running()) throw new Error(`redis-server did not start:\n${redis.out}`);
  redis.port = port;
  return redis;
}

// A gobgpd on loopback with the node as its iBGP neighbour, for a node with
// BGP on; `gobgp(args)` runs the CLI against it. The node's speaker dials
// its neighbours on the BGP port (179), which a test cannot bind, so
// gobgpd dials the node instead: at `nodePort`, where the node listens
// (attack and mitigation pages: the first tests with a session).
export async function startGobgpd(dir, { as = 65000, routerId = '10.255.0.1', nodePort } = {}) {
  requireExecutable('/usr/bin/gobgpd', 'for a node with BGP');
  requireExecutable('/usr/bin/gobgp', 'for a node with BGP');
  const bgpPort = await freePort();
  const apiPort = await freePort();
  const cfg = path.join(dir, 'gobgpd.toml');
  fs.writeFileSync(cfg, [
    '[global.config]', `  as = ${as}`, `  router-id = "${routerId}"`, `  port = ${bgpPort}`,
    '  local-address-list = ["127.0.0.1"]', '', '[[neighbors]]', '  [neighbors.config]',
    '    neighbor-address = "127.0.0.1"', `    peer-as = ${as}`, '  [neighbors.transport.config]',
    ...(nodePort ? ['    passive-mode = false', `    remote-port = ${nodePort}`] : ['    passive-mode = true']),
    '    local-address = "127.0.0.1"', '  [neighbors.timers.config]',
    '    connect-retry = 1', '    hold-time = 9', '    keepalive-interval = 3',
    '  [[neighbors.afi-safis]]', '    [neighbors.afi-safis.config]', '      afi-safi-name = "ipv4-unicast"',
    '  [[neighbors.afi-safis]]', '    [neighbors.afi-safis.config]', '      afi-safi-name = "ipv4-flowspec"', ''].join('\n'));
  const gobgpd = new Child('gobgpd', '/usr/bin/gobgpd',
    ['-f', cfg, '-t', 'toml', '-p', '--pprof-disable', `--api-hosts=127.0.0.1:${apiPort}`], { cwd: dir });
  gobgpd.bgpPort = bgpPort;
  gobgpd.nodePort = nodePort;
  gobgpd.as = as;
  gobgpd.gobgp = (args) => spawnSync('/usr/bin/gobgp', ['-u', '127.0.0.1', '-p', String(apiPort), '-j', ...args], { encoding: 'utf8' });
  await waitUntil(() => !gobgpd.running() || gobgpd.gobgp(['global']).status === 0, 'gobgpd to answer', 30000);
  if (!gobgpd.running()) throw new Error(`gobgpd did not start:\n${gobgpd.out}`);
  return gobgpd;
}

// ---- the node -----------------------------------------------------------------------

// The node's configuration file. `fresh` leaves out the edge name and the
// setup flag, so the console greets with the setup wizard.
function nodeConfig({ dir, apiPort, ipfixPort, fresh, redis, gobgpd, extra }) {
  const lines = ['mode: standalone'];
  if (!fresh) lines.push('setup_complete: true', 'edge:', '  name: browser-edge', '  region: test-region');
  lines.push(
    'database:', `  path: ${path.join(dir, 'torvane.db')}`,
    'redis:', ...(redis ? ['  enabled: true', '  host: 127.0.0.1', `  port: ${redis.port}`] : ['  enabled: false']),
    'peer:', '  enabled: false',
    'mesh:', '  enabled: false',
    'update:', '  enabled: false',
    'webhooks:', '  enabled: false',
    'api:', `  port: ${apiPort}`,
    'logging:', '  level: info', '  format: json',
    'ipfix:', '  enabled: true', `  listen_addr: 127.0.0.1:${ipfixPort}`,
    'bgp:', ...(gobgpd
      ? ['  enabled: true', `  local_asn: ${gobgpd.as}`, '  router_id: 192.0.2.254', '  neighbors: ["127.0.0.1"]',
         `  listen_port: ${gobgpd.nodePort}`, '  hold_time: 9']
      : ['  enabled: false']));
  if (extra) lines.push(extra.trimEnd());
  return lines.join('\n') + '\n';
}

// Starts a node and waits until /health answers. Options: fresh (setup
// wizard required), redis / bgp (start redis-server / gobgpd for it),
// extra (YAML appended to the configuration), env (more variables),
// prepare (an async function given the node's directory before it starts).
// A port freePort found free can be taken by another test process before
// the node binds it; the node then exits naming it, and is started again
// on other ports.
export async function startNode(options = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startNodeOnce(options);
    } catch (e) {
      if (attempt >= 3 || !/address already in use/.test(e.message)) throw e;
    }
  }
}

async function startNodeOnce(options) {
  if (!binary) throw new Error('TORVANE_BINARY is not set: run the browser tests through CTest');
  requireExecutable(binary, 'as the node under test (build the torvane target)');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-browser-'));
  const apiPort = await freePort('tcp');
  const ipfixPort = await freePort('udp');
  const peers = [];
  const redis = options.redis ? await startRedis(dir) : null;
  if (redis) peers.push(redis);
  const gobgpd = options.bgp ? await startGobgpd(dir, { nodePort: await freePort() }) : null;
  if (gobgpd) peers.push(gobgpd);
  const configPath = path.join(dir, 'config.yaml');
  fs.writeFileSync(configPath, nodeConfig({ dir, apiPort, ipfixPort, fresh: !!options.fresh, redis, gobgpd, extra: options.extra }), { mode: 0o660 });

  // Dashboard and traffic map: files the node reads from its working
  // directory at start (a GeoIP database in data/) are written here.
  if (options.prepare) await options.prepare(dir);

  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('EDGE_') && !k.startsWith('TORVANE_')) env[k] = v;
  Object.assign(env, { HOME: dir, TORVANE_ADMIN_PASSWORD: ADMIN_PASSWORD }, options.env || {});
  const child = new Child('torvane', binary, ['-config', configPath], { cwd: dir, env });

  const baseURL = `http://127.0.0.1:${apiPort}`;
  const node = {
    dir, configPath, apiPort, ipfixPort, baseURL, redis, gobgpd,
    adminPassword: ADMIN_PASSWORD,
    output: () => child.out,
    url: (p) => baseURL + p,
    // Stops the node (and its peers) and throws when it did not exit 0 or
    // reported a sanitizer finding.
    async stop() {
      const exit = await child.stop();
      for (const p of peers) await p.stop(10000);
      if (exit.code !== 0 || sanitizerReport.test(child.out)) {
        throw new Error(`the node exited with ${exit.signal ?? exit.code}${sanitizerReport.test(child.out) ? ' and a sanitizer report' : ''}:\n${child.out}`);
      }
    },
    cleanup() { fs.rmSync(dir, { recursive: true, force: true }); },
  };
  try {
    await waitUntil(async () => {
      if (!child.running()) throw new Error('the node exited during start');
      try {
        return (await httpRequest(node.url('/health'))).status === 200;
      } catch {
        return false;  // not listening yet
      }
    }, '/health of the node', 90000);
  } catch (e) {
    await child.stop(10000);
    for (const p of peers) await p.stop(10000);
    throw new Error(`${e.message}:\n${child.out}`);
  }
  return node;
}

// ---- IPFIX ---------------------------------------------------------------------------

// The exporter template the rig sends: IPv4 addresses, ports, protocol, TCP
// flags, counters and flow times (element id, length).
const ipfixTemplate = [
  [8, 4], [12, 4], [7, 2], [11, 2], [4, 1], [6, 1], [1, 8], [2, 8], [152, 8], [153, 8],
];
const ipfixTemplateID = 300;
const ipfixRecordLength = ipfixTemplate.reduce((n, [, len]) => n + len, 0);

function ipv4Bytes(text) {
  const parts = text.split('.').map(Number);
  if (parts.length !== 4 || parts.some((p) => !Number.isInteger(p) || p < 0 || p > 255)) throw new Error(`not an IPv4 address: ${text}`);
  return parts;
}

// One IPFIX message: the template set, then one data set with `flows`
// (each { src, dst, srcPort, dstPort, protocol (6), tcpFlags, packets,
// octets }; flow times are now). Routers resend their templates, and so
// does every message of the rig.
export function ipfixMessage(flows, { domain = 1, sequence = 0 } = {}) {
  const tmpl = Buffer.alloc(4 + 4 + ipfixTemplate.length * 4);
  tmpl.writeUInt16BE(2, 0);
  tmpl.writeUInt16BE(tmpl.length, 2);
  tmpl.writeUInt16BE(ipfixTemplateID, 4);
  tmpl.writeUInt16BE(ipfixTemplate.length, 6);
  ipfixTemplate.forEach(([id, len], i) => {
    tmpl.writeUInt16BE(id, 8 + i * 4);
    tmpl.writeUInt16BE(len, 10 + i * 4);
  });
  const data = Buffer.alloc(4 + flows.length * ipfixRecordLength);
  data.writeUInt16BE(ipfixTemplateID, 0);
  data.writeUInt16BE(data.length, 2);
  const now = BigInt(Date.now());
  flows.forEach((f, i) => {
    let o = 4 + i * ipfixRecordLength;
    for (const b of ipv4Bytes(f.src)) data[o++] = b;
    for (const b of ipv4Bytes(f.dst)) data[o++] = b;
    data.writeUInt16BE(f.srcPort ?? 40000, o); o += 2;
    data.writeUInt16BE(f.dstPort ?? 443, o); o += 2;
    data[o++] = f.protocol ?? 6;
    data[o++] = f.tcpFlags ?? 0x18;
    data.writeBigUInt64BE(BigInt(f.octets ?? 1500 * (f.packets ?? 1)), o); o += 8;
    data.writeBigUInt64BE(BigInt(f.packets ?? 1), o); o += 8;
    data.writeBigUInt64BE(now - 1000n, o); o += 8;
    data.writeBigUInt64BE(now, o);
  });
  const header = Buffer.alloc(16);
  header.writeUInt16BE(10, 0);
  header.writeUInt16BE(16 + tmpl.length + data.length, 2);
  header.writeUInt32BE(Math.floor(Date.now() / 1000), 4);
  header.writeUInt32BE(sequence >>> 0, 8);
  header.writeUInt32BE(domain, 12);
  return Buffer.concat([header, tmpl, data]);
}

// A loopback exporter feeding the node's IPFIX port.
//   const sender = await ipfixSender(node);
//   await sender.send(flows);                     // one message now
//   const stop = sender.every(500, () => flows);  // a message per period
//   ...; stop(); sender.close();
// Messages hold at most 20 flows each (a larger list is split).
export async function ipfixSender(node) {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(0, '127.0.0.1', resolve);
  });
  let sequence = 0;
  const timers = new Set();
  const send = async (flows) => {
    for (let i = 0; i < flows.length; i += 20) {
      const chunk = flows.slice(i, i + 20);
      const msg = ipfixMessage(chunk, { sequence });
      sequence += chunk.length;
      await new Promise((resolve, reject) => socket.send(msg, node.ipfixPort, '127.0.0.1', (err) => (err ? reject(err) : resolve())));
    }
  };
  return {
    send,
    // Sends makeFlows()'s flows every `periodMs` (a steady exporter, not a
    // wait); the returned function stops it.
    every(periodMs, makeFlows) {
      const t = setInterval(() => { send(makeFlows()).catch(() => {}); }, periodMs);
      timers.add(t);
      return () => { clearInterval(t); timers.delete(t); };
    },
    close() {
      for (const t of timers) clearInterval(t);
      timers.clear();
      socket.close();
    },
  };
}

// ---- the browser ----------------------------------------------------------------------

export async function launchBrowser() {
  requireExecutable(chromiumPath, 'for the browser tests');
  const args = ['--disable-dev-shm-usage'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: chromiumPath, headless: true, args });
}

// A 256 x 256 transparent PNG, the answer to every map tile request.
const blankTile = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAQAAAAEACAYAAABccqhmAAABFUlEQVR42u3BMQEAAADCoPVP7WsIoAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAeAMBPAAB2ClDBAAAAABJRU5ErkJggg==',
  'base64');
const tileHosts = /(^|\.)(tile\.openstreetmap\.org|basemaps\.cartocdn\.com)$/;
const loopbackHosts = new Set(['127.0.0.1', 'localhost', '[::1]']);

// A browser context whose pages are watched: `guard.outside` collects the
// requests that left loopback (aborted), `guard.tiles` the tile requests
// answered locally, `guard.errors` console errors and page errors,
// `guard.csp` the policy violations the pages reported.
export async function newContext(browser, node) {
  const context = await browser.newContext({ baseURL: node.baseURL, viewport: { width: 1440, height: 900 } });
  // Generous caps: the node under test is a sanitizer build on a machine
  // that runs other tests at the same time. Waits end as soon as their
  // condition holds.
  context.setDefaultTimeout(60000);
  context.setDefaultNavigationTimeout(120000);
  const guard = { outside: [], tiles: [], errors: [], csp: [] };
  // Every page reports what its Content-Security-Policy refused.
  await context.exposeBinding('__torvaneCSPViolation', ({ page }, v) => {
    guard.csp.push(`${v.directive} refused ${v.blocked || 'inline'} on ${page ? page.url() : v.page}${v.sample ? ` (${v.sample})` : ''}`);
  });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__torvaneCSPViolation({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample, page: document.URL });
    });
  });
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.protocol === 'data:' || url.protocol === 'blob:' || loopbackHosts.has(url.hostname) || loopbackHosts.has(url.host)) {
      return route.continue();
    }
    if (tileHosts.test(url.hostname)) {
      guard.tiles.push(url.href);
      return route.fulfill({ status: 200, contentType: 'image/png', body: blankTile });
    }
    guard.outside.push(url.href);
    return route.abort('blockedbyclient');
  });
  const watch = (page) => {
    page.on('console', (msg) => {
      if (msg.type() === 'error') guard.errors.push(`console error on ${page.url()}: ${msg.text()}`);
    });
    page.on('pageerror', (err) => guard.errors.push(`page error on ${page.url()}: ${err.message}`));
  };
  context.on('page', watch);
  context.guard = guard;
  return context;
}

// Fails when a page of the context logged a console error or threw.
export function expectNoConsoleErrors(context) {
  assert.deepEqual(context.guard.errors, [], 'console errors');
}

// Takes the console errors that match `pattern` out of the context's list,
// for a refusal the case provokes on purpose (the browser logs the status of
// a refused page load as a console error); fails when none matched.
export function expectConsoleError(context, pattern) {
  const before = context.guard.errors.length;
  context.guard.errors = context.guard.errors.filter((e) => !pattern.test(e));
  assert.ok(context.guard.errors.length < before, `a console error matching ${pattern}`);
}

// Fails when a page of the context reported a Content-Security-Policy
// violation.
export function expectNoCSPViolations(context) {
  assert.deepEqual(context.guard.csp, [], 'Content-Security-Policy violations');
}

// Fails when a page of the context sent a request beyond loopback (map tiles
// excepted, which were answered with a blank tile).
export function expectNoOutsideRequests(context) {
  assert.deepEqual(context.guard.outside, [], 'requests that left loopback');
}

// Signs in through the login form and waits for the dashboard.
export async function login(page, { username = ADMIN_USER, password = ADMIN_PASSWORD } = {}) {
  await page.goto('/login');
  await page.locator('input[name="username"]').fill(username);
  await page.locator('input[name="password"]').fill(password);
  await Promise.all([
    page.waitForURL('**/ui/dashboard'),
    page.locator('button[type="submit"], input[type="submit"]').first().click(),
  ]);
}

function artifactStem(name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  return path.join(artifactsDir, name.replace(/[^A-Za-z0-9]+/g, '_').replace(/^_|_$/g, ''));
}

// Screenshots of every page of the context; the files written.
async function keepScreenshots(name, context) {
  const kept = [];
  const pages = context ? context.pages() : [];
  for (let i = 0; i < pages.length; i++) {
    const file = `${artifactStem(name)}-${i}.png`;
    try {
      await pages[i].screenshot({ path: file, fullPage: true, timeout: 10000 });
      kept.push(file);
    } catch {
      // a closed or crashed page has nothing to show
    }
  }
  return kept;
}

function keepNodeOutput(name, node) {
  const file = `${artifactStem(name)}-node.log`;
  fs.writeFileSync(file, node.output());
  return file;
}

// One browser test case against its own node: see the top of this file.
// options: { node: startNode options, timeout: ms }.
export function consoleTest(name, options, body) {
  if (typeof options === 'function') {
    body = options;
    options = {};
  }
  test(name, { timeout: options.timeout ?? 240000 }, async () => {
    let node = null;
    let browser = null;
    const contexts = [];
    let failure = null;
    try {
      node = await startNode(options.node || {});
      browser = await launchBrowser();
      // A page in a browser context of its own (its own cookies: another
      // user), watched like the first one.
      const newPage = async () => {
        const context = await newContext(browser, node);
        contexts.push(context);
        return context.newPage();
      };
      const page = await newPage();
      await body({ node, browser, context: contexts[0], page, newPage });
      for (const context of contexts) {
        expectNoCSPViolations(context);
        expectNoConsoleErrors(context);
        expectNoOutsideRequests(context);
      }
    } catch (e) {
      failure = e;
      const kept = [];
      for (const [i, context] of contexts.entries()) kept.push(...await keepScreenshots(`${name}-${i}`, context));
      if (kept.length) e.message += `\n(screenshots: ${kept.join(', ')})`;
    }
    if (browser) await browser.close();
    if (node) {
      try {
        await node.stop();
      } catch (e) {
        if (failure) failure.message += `\n(and the node's stop failed too)`;
        failure = failure || e;
      }
      if (failure) failure.message += `\n(node output: ${keepNodeOutput(name, node)})`;
      else node.cleanup();
    }
    if (failure) throw failure;
  });
}
