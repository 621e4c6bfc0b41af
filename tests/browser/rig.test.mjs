// The rig's own guards: a page's request beyond loopback is caught and
// refused, a map tile is answered with a blank tile, a console error and a
// policy violation are caught, and a node that fails its stop fails the case. Without these the
// console tests could pass while their pages reach the internet.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { consoleTest, ipfixSender, launchBrowser, login, newContext, startNode, httpRequest, waitUntil } from './support.mjs';

test('the guards catch outside requests and console errors and answer map tiles', { timeout: 180000 }, async () => {
  const node = await startNode();
  const browser = await launchBrowser();
  try {
    const context = await newContext(browser, node);
    const page = await context.newPage();
    await page.goto('/health');
    assert.match(await page.locator('body').innerText(), /"status":\s*"ok"/);

    // A console page refuses an inline style, and the guard hears of it.
    await page.goto('/login');
    await page.evaluate(() => {
      const s = document.createElement('style');
      s.textContent = 'body { color: red; }';
      document.head.appendChild(s);
    });
    await waitUntil(() => context.guard.csp.length > 0, 'the policy violation report');
    assert.match(context.guard.csp[0], /style-src/);
    context.guard.csp.length = 0;
    context.guard.errors.length = 0;

    // The node's own pages let nothing out (their policy), so the request
    // guards are tried on a blank page.
    await page.goto('about:blank');

    const tile = await page.evaluate(async () => {
      const img = new Image();
      img.src = 'https://a.tile.openstreetmap.org/3/4/2.png';
      await img.decode();
      return img.naturalWidth;
    });
    assert.equal(tile, 256);
    assert.deepEqual(context.guard.tiles, ['https://a.tile.openstreetmap.org/3/4/2.png']);

    const outside = await page.evaluate(() => fetch('https://example.org/data.json').then(() => 'answered', () => 'refused'));
    assert.equal(outside, 'refused');
    assert.deepEqual(context.guard.outside, ['https://example.org/data.json']);
    // The browser reports the refused request as a console error too, in a
    // message of its own that may come after the fetch has failed.
    await waitUntil(() => context.guard.errors.some((e) => /ERR_BLOCKED_BY_CLIENT/.test(e)), 'the refused request as a console error');
    context.guard.errors.length = 0;

    await page.evaluate(() => console.error('deliberate'));
    // Listening before the error is thrown: it may be reported before the
    // evaluation's own answer is read.
    const thrown = page.waitForEvent('pageerror');
    await page.evaluate(() => setTimeout(() => { throw new Error('thrown on purpose'); }));
    await thrown;
    assert.equal(context.guard.errors.length, 2, context.guard.errors.join('\n'));
    assert.match(context.guard.errors[0], /deliberate/);
    assert.match(context.guard.errors[1], /thrown on purpose/);
  } finally {
    await browser.close();
    await node.stop();
    node.cleanup();
  }
});

test('a node is reached over plain HTTP on its own loopback port', { timeout: 180000 }, async () => {
  const node = await startNode({ fresh: true });
  try {
    const status = await httpRequest(node.url('/api/v1/setup/status'));
    assert.equal(status.status, 200);
    assert.equal(JSON.parse(status.body).setup_complete, false);
    const config = await httpRequest(node.url('/api/v1/config'));
    assert.equal(config.status, 401);
  } finally {
    await node.stop();
    node.cleanup();
  }
});

consoleTest('the rig\'s IPFIX sender reaches the node\'s collector', {
  node: { extra: 'network:\n  prefixes: ["192.0.2.0/24"]' },
}, async ({ node, page }) => {
  await login(page);
  const sender = await ipfixSender(node);
  try {
    const flows = Array.from({ length: 30 }, (_, i) => ({ src: `198.51.100.${i + 1}`, dst: '192.0.2.10', packets: 10 }));
    const stop = sender.every(200, () => flows);
    await waitUntil(async () => {
      const res = await page.request.get('/htmx/topbar-stats');
      const rate = (await res.text()).match(/Flows <span[^>]*>([^<]*)</);
      return res.ok() && rate && Number.parseFloat(rate[1].replace(/[^0-9.]/g, '')) > 0;
    }, 'a flow rate on the top bar');
    stop();
  } finally {
    sender.close();
  }
});
