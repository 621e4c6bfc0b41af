// The dashboard's charts and top tables, the traffic map, and the edge and
// network statistics pages, against a node fed by a loopback IPFIX
// exporter.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { consoleTest, ipfixSender, login, waitUntil } from './support.mjs';

const ownNetwork = 'network:\n  prefixes: ["192.0.2.0/24"]';

// Flows from outside sources to two addresses of the own network: TCP to a
// web server, UDP to a name server.
function inboundFlows() {
  const flows = [];
  for (let i = 1; i <= 10; i++) {
    flows.push({ src: `198.51.100.${i}`, dst: '192.0.2.10', dstPort: 443, protocol: 6, packets: 200, octets: 200 * 1200 });
    flows.push({ src: `198.51.100.${i}`, dst: '192.0.2.53', dstPort: 53, protocol: 17, packets: 50, octets: 50 * 100 });
  }
  return flows;
}

// Whether a canvas holds any painted pixel.
function canvasPainted(page, id) {
  return page.evaluate((canvasId) => {
    const c = document.getElementById(canvasId);
    if (!c || !c.width || !c.height) return false;
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
    return false;
  }, id);
}

// A JSON answer of a feed that satisfies `ok`, awaited as the page polls.
async function feedAnswer(page, suffix, ok, timeout = 60000) {
  const res = await page.waitForResponse(async (r) => {
    if (!r.url().endsWith(suffix) || r.status() !== 200) return false;
    try {
      return ok(await r.json());
    } catch {
      return false;
    }
  }, { timeout });
  return res.json();
}

consoleTest('the dashboard draws its charts and top tables from the feeds while flows come in', {
  node: { extra: ownNetwork },
}, async ({ node, page }) => {
  const sender = await ipfixSender(node);
  try {
    await sender.send(inboundFlows());
    sender.every(500, inboundFlows);
    await login(page);

    // Loaded at once and on their timers; each draws what its feed holds.
    const protocols = await feedAnswer(page, '/htmx/dashboard-protocols',
      (list) => Array.isArray(list) && list.some((e) => e.name === 'TCP' && e.packets > 0));
    assert.equal(protocols[0].name, 'TCP', 'largest share first');
    await page.locator('#protocol-legend').getByText('TCP').waitFor();
    assert.ok(await canvasPainted(page, 'protocol-chart'));

    await page.locator('#top-destinations .top-row', { hasText: '192.0.2.10' }).waitFor();
    await page.locator('#top-destinations .top-row', { hasText: '192.0.2.10' }).locator('.badge-generic').waitFor();
    await page.locator('#top-sources .top-row').first().waitFor();

    // The traffic chart gets a point from the node's own 10 s timer; the
    // page's next poll brings it.
    const points = await feedAnswer(page, '/htmx/dashboard-traffic',
      (list) => Array.isArray(list) && list.some((p) => p.in > 0), 90000);
    assert.ok(points.every((p) => Number.isInteger(p.t)));
    await page.waitForFunction(() => {
      const c = document.getElementById('bandwidth-chart');
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
      return false;
    });
    // Its axis: five grid lines at distinct round values, clock times along
    // the bottom, and a legend naming both lines.
    const chart = page.locator('#bandwidth-chart');
    const yTicks = (await chart.getAttribute('data-y-ticks')).split(' ');
    assert.equal(yTicks.length, 5, yTicks.join(' '));
    assert.equal(new Set(yTicks).size, 5, `distinct tick labels: ${yTicks.join(' ')}`);
    assert.equal(Number(yTicks[0]), 0);
    const step = Number(yTicks[1]);
    yTicks.forEach((t, i) => assert.ok(Math.abs(Number(t) - step * i) < 1e-9, `even steps: ${yTicks.join(' ')}`));
    assert.match(String(step / 10 ** Math.floor(Math.log10(step))), /^(1|2|5)$/, `a round step: ${step}`);
    const xTicks = (await chart.getAttribute('data-x-ticks')).split(' ');
    assert.ok(xTicks.length >= 1 && xTicks.every((t) => /^\d\d:\d\d(:\d\d)?$/.test(t)), `clock times: ${xTicks.join(' ')}`);
    assert.equal(new Set(xTicks).size, xTicks.length, `distinct times: ${xTicks.join(' ')}`);
    const legend = page.locator('#bandwidth-legend');
    await legend.locator('[data-series="in"]', { hasText: 'In' }).waitFor();
    await legend.locator('[data-series="out"]', { hasText: 'Out' }).waitFor();

    await page.locator('#bgp-status').getByText('Disabled').waitFor();
  } finally {
    sender.close();
  }
});

// About 30 Mbit/s towards one address: 10 flows of 125 full-size packets
// every half second.
function steadyFlows() {
  return Array.from({ length: 10 }, (_, i) => ({
    src: `198.51.100.${i + 1}`, dst: '192.0.2.10', dstPort: 443, protocol: 6, packets: 125, octets: 125 * 1500,
  }));
}

// A rate as a page shows it, in Gbit/s.
function gbpsOf(text) {
  const m = /([0-9]+(?:\.[0-9]+)?)\s*(Gbps)?/.exec(text);
  assert.ok(m, `a rate: ${text}`);
  return Number(m[1]);
}

consoleTest('traffic of some tens of Mbit/s never reads as zero Gbps', {
  node: { extra: ownNetwork },
}, async ({ node, page }) => {
  const sender = await ipfixSender(node);
  try {
    sender.every(500, steadyFlows);
    await login(page);
    // Each page is rendered from the flow tracker at request time. Once the
    // flows reach it, every page reads a rate that is not zero; the rate
    // climbs to the sender's as the tracker's window fills (a loaded machine
    // also sends late), so each page is read again until it shows between
    // 10 and 60 Mbit/s, give or take the window edges.
    const pages = [
      ['tile', '/ui/dashboard', '#tile-inbound'],
      ['topbar', '/ui/dashboard', '#topbar-in'],
      ['netstats', '/ui/netstats', '#ns-in-bw'],
      ['ipsearch', '/ui/ipsearch?q=192.0.2.10', '#ip-in-gbps'],
    ];
    await waitUntil(async () => {
      await page.goto('/ui/dashboard');
      return gbpsOf(await page.locator('#tile-inbound').innerText()) > 0;
    }, 'the inbound rate on the dashboard');
    for (const [where, path, selector] of pages) {
      await waitUntil(async () => {
        await page.goto(path);
        const text = await page.locator(selector).innerText();
        const v = gbpsOf(text);
        assert.ok(v > 0, `${where} reads ${text}`);
        return v >= 0.01 && v <= 0.06;
      }, `${where} to read the sender's rate`);
    }
  } finally {
    sender.close();
  }
});

consoleTest('the network statistics and edge pages show the node and its traffic', {
  node: { extra: ownNetwork },
}, async ({ node, page }) => {
  const sender = await ipfixSender(node);
  try {
    sender.every(500, inboundFlows);
    await login(page);

    // The page is rendered from the trackers at request time: reload until
    // the flows have reached them.
    await waitUntil(async () => {
      await page.goto('/ui/netstats');
      return (await page.locator('#ns-top-inbound').getByText('192.0.2.10').count()) > 0;
    }, 'the flows in the network statistics');
    await page.locator('#protocol-distribution [data-protocol="TCP"]').waitFor();
    await page.locator('#protocol-distribution [data-protocol="UDP"]').waitFor();
    await page.locator('#traffic-classification [data-class="Web"]').waitFor();
    await page.locator('#traffic-classification [data-class="DNS"]').waitFor();

    await page.goto('/ui/edges');
    await page.getByText('1 edge(s) in mesh').waitFor();
    const row = page.locator('#edge-rows tr', { hasText: 'browser-edge' });
    await row.getByText('Local').waitFor();
    assert.equal(await row.locator('td').nth(1).textContent(), 'test-region');
    // The map is drawn (tiles answered blank by the rig); the local edge has
    // no coordinates, so no marker, and the totals come from the feed.
    await page.locator('#edge-map .leaflet-tile-pane').waitFor({ state: 'attached' });
    await page.waitForFunction(() => document.getElementById('total-attacks').textContent === '0');
    assert.equal(await page.locator('#edge-map .leaflet-interactive').count(), 0);
    // The rows refresh on their own.
    const refresh = await page.waitForResponse((r) => r.url().endsWith('/htmx/edges'), { timeout: 30000 });
    assert.equal(refresh.status(), 200);
  } finally {
    sender.close();
  }
});

// A city database in the node's data/ directory locates the exporter's
// sources; a hostile country name must show as text.
function writeCityDatabase(dir) {
  const writer = process.env.TORVANE_MMDB_WRITER;
  if (!writer || !fs.existsSync(writer)) {
    throw new Error('TORVANE_MMDB_WRITER is missing: build the torvane_mmdb_writer target and run through CTest');
  }
  fs.mkdirSync(path.join(dir, 'data'));
  const records = [{
    network: '198.51.100.0/24', country_code: 'FR', country_name: 'France <b>&amp;</b>', city: 'Paris',
    latitude: 48.85, longitude: 2.35,
  }];
  const r = spawnSync(writer, [path.join(dir, 'data', 'geoip.mmdb'), JSON.stringify(records)], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`writing the city database failed: ${r.stderr}${r.stdout}`);
}

consoleTest('the traffic map shows a located country', {
  node: { extra: ownNetwork, prepare: writeCityDatabase },
}, async ({ node, page }) => {
  const sender = await ipfixSender(node);
  try {
    sender.every(500, inboundFlows);
    await login(page);
    await page.goto('/ui/trafficmap');
    await page.locator('#traffic-map .leaflet-tile-pane').waitFor({ state: 'attached' });

    // The script redraws from the geo feed every 5 s.
    const list = await feedAnswer(page, '/api/v1/geo/traffic', (l) => Array.isArray(l) && l.length > 0);
    assert.equal(list[0].country_code, 'FR');
    const row = page.locator('#tm-rows tr[data-country="FR"]');
    await row.waitFor();
    assert.equal(await row.locator('td').first().textContent(), 'France <b>&amp;</b> (FR)');
    assert.equal(await page.locator('#tm-rows b').count(), 0, 'the name is text, not markup');
    await row.locator('td').nth(6).getByText('198.51.100.').first().waitFor();
    assert.equal(await page.locator('#tm-countries').textContent(), '1');

    // One circle for the country, with its pop-up as text.
    const circle = page.locator('#traffic-map path.leaflet-interactive');
    await circle.first().waitFor();
    assert.equal(await circle.count(), 1);
    await circle.first().click({ force: true });
    const popup = page.locator('#traffic-map .leaflet-popup-content');
    await popup.getByText('France <b>&amp;</b> (FR)').waitFor();
    await popup.getByText(/^Flows: /).waitFor();

    // A reload draws from the embedded list before any fetch.
    await page.reload();
    await page.locator('#traffic-map path.leaflet-interactive').first().waitFor();
  } finally {
    sender.close();
  }
});

// A node that found no GeoIP database says so where the map and the AS
// columns would be, with the paths it reads one from, instead of waiting.
consoleTest('without a GeoIP database the traffic map and the AS tables say where to put one', {
  node: { extra: ownNetwork },
}, async ({ node, page }) => {
  const sender = await ipfixSender(node);
  try {
    sender.every(500, inboundFlows);
    await login(page);
    await page.goto('/ui/trafficmap');
    const note = page.locator('#tm-no-geoip');
    await note.getByText('No GeoIP database').waitFor();
    for (const p of ['data/geoip.mmdb', '/var/lib/varnholt-edge/geoip.mmdb', '/usr/share/GeoIP/dbip-city-lite.mmdb']) {
      await note.getByText(p, { exact: true }).waitFor();
    }
    assert.equal(await page.locator('#tm-waiting').count(), 0, 'no endless waiting row');
    assert.equal(await page.locator('#traffic-map').getAttribute('data-feed'), null, 'nothing to poll');

    await waitUntil(async () => {
      await page.goto('/ui/netstats');
      return (await page.locator('#ns-top-inbound').getByText('192.0.2.10').count()) > 0;
    }, 'the flows in the network statistics');
    const asn = page.locator('#ns-no-asn-db');
    await asn.getByText('No GeoIP database').waitFor();
    await asn.getByText('data/asn.mmdb', { exact: true }).waitFor();

    await page.goto('/ui/flows');
    await page.locator('#flows-no-asn-db').getByText('/var/lib/varnholt-edge/asn.mmdb', { exact: true }).waitFor();
  } finally {
    sender.close();
  }
});
