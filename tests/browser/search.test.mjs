// The traffic pages against a node fed by a real IPFIX exporter on
// loopback: IP search and IP detail of a sending address (from the page and
// from the top bar), the bandwidth pages with the month's 95th percentile
// from rows the node's own recorder stored, and the classification page.
//
// The bandwidth recorder's node records every two seconds instead of every
// five minutes (TORVANE_TEST_BANDWIDTH_INTERVAL), writing the open five
// minutes as far as they go, and its case waits for the first recording's
// row (a condition, polled).
import assert from 'node:assert/strict';
import { describe } from 'node:test';

import { consoleTest, ipfixSender, login, waitUntil } from './support.mjs';

const ownNetwork = 'network:\n  prefixes: ["192.0.2.0/24"]';

// Flows from a handful of remote senders to one address of the own network.
function flowsTo(dst, { packets = 10, octets, dstPort = 443 } = {}) {
  return Array.from({ length: 8 }, (_, i) => ({
    src: `198.51.100.${i + 1}`, dst, dstPort, packets, octets: octets ?? packets * 1200,
  }));
}

// Waits until the node's flow tracker lists the address (the top-bar
// search answers from the same table the pages read).
async function waitForTracked(page, ip) {
  await waitUntil(async () => {
    const res = await page.request.get(`/htmx/topbar-ipsearch?q=${encodeURIComponent(ip)}`);
    return res.ok() && (await res.text()).includes(`>${ip}<`);
  }, `${ip} in the flow tracker`, 120000);
}

describe('traffic pages', { concurrency: 2 }, () => {
  consoleTest('the bandwidth pages show the recorder\'s rows and their 95th percentile', {
    node: { extra: ownNetwork, env: { TORVANE_TEST_BANDWIDTH_INTERVAL: '2' } },
  }, async ({ node, page }) => {
    await login(page);
    await page.goto('/ui/bandwidth');
    await page.getByRole('heading', { name: 'IP Bandwidth (24h)' }).waitFor();
    await page.locator('#bandwidth-empty').waitFor();

    const sender = await ipfixSender(node);
    try {
      // Several Gbit/s: large enough for a P95 card that reads more than
      // 0.00 Gbps within seconds. The sender keeps on while the pages are
      // read, and counts what it sent.
      let sentOctets = 0;
      const stop = sender.every(250, () => {
        sentOctets += 8 * 100_000_000;
        return flowsTo('192.0.2.20', { packets: 1000, octets: 100_000_000 });
      });
      await waitUntil(async () => {
        const res = await page.request.get('/ui/bandwidth');
        return res.ok() && (await res.text()).includes('data-href="/ui/bandwidth/192.0.2.20"');
      }, 'the recorder\'s first bandwidth row', 120000);

      await page.reload();
      const row = page.locator('#bandwidth-list tbody tr', { hasText: '192.0.2.20' });
      await row.waitFor();
      await Promise.all([page.waitForURL('**/ui/bandwidth/192.0.2.20'), row.locator('td').nth(1).click()]);
      await page.locator('#bandwidth-detail-ip').getByText('192.0.2.20').waitFor();

      // Recordings within one five minutes replace that five minutes' row,
      // so the history holds one row per five minutes the recorder ran in
      // (the first recording's, or the one that replaced it).
      const history = page.locator('#bandwidth-history tbody tr');
      const rows = await history.count();
      assert.ok(rows >= 1, 'the recorded row is in the history');
      const times = new Set();
      let maxOctets = { low: 0, high: 0 };
      for (let i = 0; i < rows; i++) {
        const cells = history.nth(i).locator('td');
        times.add((await cells.nth(0).innerText()).trim());
        const inRate = (await cells.nth(1).locator('.history-rate').innerText()).trim();
        assert.match(inRate, /^[0-9.]+ (Gbps|Mbps)$/, `the row's inbound peak rate: ${inRate}`);
        const inVolume = (await cells.nth(1).locator('.history-volume').innerText()).trim();
        const m = inVolume.match(/^([0-9.]+) (MB|GB|TB)$/);
        assert.ok(m, `an inbound volume in MB or more: ${inVolume}`);
        // The volume is shown with one decimal.
        const unit = { MB: 1e6, GB: 1e9, TB: 1e12 }[m[2]];
        const low = (Number(m[1]) - 0.05) * unit;
        if (low > maxOctets.low) maxOctets = { low, high: (Number(m[1]) + 0.05) * unit };
      }
      assert.equal(times.size, rows, 'one row per five minutes');

      // The 95th percentile of so few rows is the highest of their rates,
      // each a row's inbound octets over its five minutes: at least the
      // largest volume shown (a row only grows while its five minutes go
      // on) and never more than all the sender sent.
      const sentByNow = sentOctets;
      const p95Text = (await page.locator('#p95-in-value').innerText()).trim();
      const p = p95Text.match(/^([0-9]+\.[0-9]{2}) Gbps$/);
      assert.ok(p, `a P95 card: ${p95Text}`);
      const p95 = Number(p[1]);
      const lowest = (maxOctets.low * 8) / 300 / 1e9 - 0.005;
      const highest = (sentByNow * 8) / 300 / 1e9 + 0.005;
      assert.ok(p95 > 0, `P95 ${p95Text} reads more than 0.00 Gbps`);
      assert.ok(p95 >= lowest && p95 <= highest,
        `P95 ${p[1]} Gbps for the largest row over 300 s: ${lowest.toFixed(3)} to ${highest.toFixed(3)}`);
      await page.getByText('P95 Inbound (Month)').waitFor();
      assert.equal(await page.locator('#p95-out').count(), 0, 'no outbound traffic, no outbound card');
      stop();
    } finally {
      sender.close();
    }

    await Promise.all([page.waitForURL('**/ui/bandwidth'), page.locator('#bandwidth-back').click()]);
    await page.locator('#bandwidth-list').waitFor();
  });

  describe('search and classification', () => {
    consoleTest('IP search and IP detail of an address that is sending', {
      node: { extra: ownNetwork },
    }, async ({ node, page }) => {
      await login(page);
      const sender = await ipfixSender(node);
      try {
        const stop = sender.every(300, () => [...flowsTo('192.0.2.10'), ...flowsTo('192.0.2.11', { packets: 2 })]);
        await waitForTracked(page, '192.0.2.10');

        // The page's own search, 500 ms after typing stops.
        await page.goto('/ui/ipsearch');
        await page.locator('#search-top-inbound').waitFor();
        const [answer] = await Promise.all([
          page.waitForResponse((r) => r.url().includes('/htmx/ipsearch?q=192.0.2.10')),
          page.locator('#ip-search-input').pressSequentially('192.0.2.10'),
        ]);
        assert.equal(answer.status(), 200);
        await page.locator('#ip-result-address').getByText('192.0.2.10').waitFor();
        await page.locator('#ip-live').waitFor();
        assert.notEqual((await page.locator('#ip-in-packets').innerText()).trim(), '0');
        await page.locator('#ip-traffic-class').getByText(/Web: 100\.0%/).waitFor();
        // The live counters refresh themselves.
        const live = await page.waitForResponse((r) => r.url().includes('/htmx/ip-live?ip=192.0.2.10'), { timeout: 30000 });
        assert.equal(live.status(), 200);
        await page.locator('#ip-live').waitFor();

        // A range, then the detail of one of its addresses.
        await page.locator('#ip-search-input').fill('192.0.2.0/24');
        await page.locator('#ip-search-button').click();
        await page.locator('#range-heading').getByText('192.0.2.0/24').waitFor();
        await page.getByText(/IPs in Range \(2\)/).waitFor();
        const rows = page.locator('#range-ips tbody tr');
        assert.equal(await rows.count(), 2);
        assert.equal((await rows.first().locator('td').first().innerText()).trim(), '192.0.2.10', 'busiest first');
        await rows.nth(1).click();
        await page.locator('#ip-detail-address').getByText('192.0.2.11').waitFor();
        await page.locator('#ip-detail-live').waitFor();

        // A malformed range says so.
        await page.locator('#ip-search-input').fill('192.0.2.0/33');
        await page.locator('#ip-search-button').click();
        await page.locator('#ip-search-error').getByText('Invalid CIDR: 192.0.2.0/33').waitFor();

        // The default view's rows open the detail too.
        await page.goto('/ui/ipsearch');
        await page.locator('#search-top-inbound tr', { hasText: '192.0.2.10' }).click();
        await page.locator('#ip-detail-address').getByText('192.0.2.10').waitFor();

        // The top bar offers the address while typing and opens its search.
        await page.goto('/ui/dashboard');
        await page.keyboard.press('Control+k');
        await page.keyboard.type('192.0.2.1');
        const hit = page.locator('#topbar-search-dropdown a', { hasText: '192.0.2.10' });
        await hit.waitFor();
        await page.locator('#topbar-search-all').waitFor();
        await Promise.all([page.waitForURL(/\/ui\/ipsearch\?q=192\.0\.2\.10$/), hit.click()]);
        await page.locator('#ip-result-address').getByText('192.0.2.10').waitFor();
        stop();
      } finally {
        sender.close();
      }
    });

    consoleTest('the classification page names the service of a sending address', {
      node: { extra: `${ownNetwork}\ndetection:\n  enabled: true\nsignatures:\n  enabled: true` },
      timeout: 300000,
    }, async ({ node, page }) => {
      await login(page);
      await page.goto('/ui/classifications');
      await page.getByRole('heading', { name: 'Traffic Classifications' }).waitFor();
      await page.locator('#no-classifications').waitFor();
      await page.getByText(/Known Signatures \(\d+\)/).waitFor();

      const sender = await ipfixSender(node);
      try {
        const stop = sender.every(300, () => flowsTo('192.0.2.30', { packets: 5 }));
        // Fingerprints mature after five detection windows; the rows block
        // refreshes itself every 10 s.
        const row = page.locator('#classification-table tbody tr', { hasText: '192.0.2.30' });
        await row.waitFor({ timeout: 240000 });
        await row.locator('.badge-web').waitFor();
        assert.notEqual((await page.locator('#tile-classified').innerText()).trim(), '0');
        // The ring draws from its feed and the legend lists the type.
        const feed = await page.waitForResponse((r) => r.url().endsWith('/htmx/service-distribution'), { timeout: 30000 });
        const slices = await feed.json();
        assert.ok(Array.isArray(slices) && slices.some((s) => s.name === 'web'), JSON.stringify(slices));
        await page.locator('#service-type-legend').getByText('web').waitFor();
        stop();
      } finally {
        sender.close();
      }
    });
  });
});
