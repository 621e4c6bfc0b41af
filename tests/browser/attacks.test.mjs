// The attack, mitigation and BGP pages against a node with a real gobgpd as
// its router: an attack raised by a real IPFIX flood is shown, its top
// sources are blocked as one FlowSpec filter set at the router and it is
// dismissed; a manual blackhole goes from the BGP page to the router's RIB
// and is withdrawn again.
import assert from 'node:assert/strict';

import { consoleTest, ipfixSender, login, waitUntil } from './support.mjs';

const TARGET = '192.0.2.10';

// Detection quick to learn and to raise an attack (one-second windows,
// three samples), with no automatic mitigation: the console makes it.
// The minimum rate lies between the steady traffic (400 pps) and the flood:
// the steady traffic begins once the node has watched its prefix for the
// warm-up, and at or above the minimum rate it would be judged as a flood
// to an address that carried nothing instead of learned as the target's
// normal.
const floodNode = {
  bgp: true,
  extra: [
    'network:', '  prefixes: ["192.0.2.0/24"]',
    'detection:', '  enabled: true', '  aggregation_window: 1', '  min_baseline_samples: 3',
    '  early_detect_min_samples: 3', '  packet_rate_z: 4', '  min_packet_rate: 1000', '  min_duration: 1',
    '  auto_mitigate: false', '  fast_detect_enabled: false',
  ].join('\n'),
};

// The router's table of a family as an object from prefix or rule text to
// its paths.
function rib(node, family) {
  const r = node.gobgpd.gobgp(['global', 'rib', '-a', family]);
  assert.equal(r.status, 0, r.stderr);
  const text = r.stdout.trim();
  return text === '' || text === 'null' ? {} : JSON.parse(text);
}

function established(node) {
  const r = node.gobgpd.gobgp(['neighbor']);
  if (r.status !== 0) return false;
  const peers = JSON.parse(r.stdout || '[]') || [];
  return peers.some((p) => p.state && p.state.session_state === 6);
}

consoleTest('an attack from a real flood is shown, its top sources blocked at the router and dismissed', {
  node: floodNode, timeout: 360000,
}, async ({ node, page }) => {
  await login(page);
  await waitUntil(() => established(node), 'the BGP session with gobgpd');
  const sender = await ipfixSender(node);
  try {
    const steady = Array.from({ length: 4 }, (_, i) => ({ src: `198.51.100.${i + 1}`, dst: TARGET, packets: 20 }));
    let stop = sender.every(200, () => steady);
    await waitUntil(async () => {
      const res = await page.request.get('/api/v1/detection/status');
      return res.ok() && (await res.json()).mature_baselines > 0;
    }, 'a mature baseline', 120000);
    stop();
    // As many sources as an attack names (its top 20), sent in one message
    // per period: every window holds them all, so the top sources the page
    // shows are the ones the block orders, however the windows fall.
    const flood = Array.from({ length: 20 }, (_, i) => ({
      src: `198.51.100.${i + 10}`, dst: TARGET, dstPort: 53, protocol: 17, packets: 10000, octets: 10000 * 1200,
    }));
    stop = sender.every(200, () => flood);

    // The list refreshes itself until the stored attack shows.
    await page.goto('/ui/attacks');
    const row = page.locator('#attacks-table tbody tr', { hasText: TARGET });
    await row.waitFor({ timeout: 120000 });
    await row.getByText('active').waitFor({ timeout: 60000 });
    stop();

    await Promise.all([page.waitForURL('**/ui/attacks/*'), row.getByRole('link', { name: 'Details' }).click()]);
    await page.locator('#attack-target').getByText(TARGET).waitFor();
    const sources = await page.locator('#attack-sources span').allInnerTexts();
    assert.ok(sources.length > 0, 'the attack lists its top sources');

    // One filter mitigation of the target: one FlowSpec rule per source.
    await Promise.all([
      page.waitForURL(/\/ui\/attacks\/[^?]+\?success=/),
      page.locator('#attack-block-sources').click(),
    ]);
    const toast = await page.locator('#toast-container').getByText(/^Blocked [0-9]+ top source IPs$/).innerText();
    const announced = Number(toast.match(/[0-9]+/)[0]);
    assert.equal(announced, sources.length);
    const rules = await waitUntil(() => {
      const t = rib(node, 'ipv4-flowspec');
      return Object.keys(t).length === announced ? t : null;
    }, `${announced} FlowSpec rules at gobgpd`);
    for (const [rule] of Object.entries(rules)) assert.match(rule, new RegExp(`${TARGET.replaceAll('.', '\\.')}/32`), rule);
    const ruleText = JSON.stringify(rules);
    for (const s of sources) assert.ok(ruleText.includes(`${s}/32`), `a rule for ${s}: ${ruleText}`);

    // Asked again, the console leaves the filter as it is and says so.
    await Promise.all([
      page.waitForURL('**/ui/attacks/*?error=Target+already+has+an+active+mitigation'),
      page.locator('#attack-block-sources').click(),
    ]);
    await page.locator('#toast-container').getByText('Target already has an active mitigation').waitFor();

    page.once('dialog', (d) => d.accept());
    await Promise.all([page.waitForURL('**/ui/attacks?success=Attack+dismissed'), page.locator('#attack-dismiss').click()]);
    await page.locator('#toast-container').getByText('Attack dismissed').waitFor();
    await page.locator('#attacks-table tbody tr', { hasText: TARGET }).getByText('ended').waitFor();
    // Dismissing changes no mitigation: the filter stays at the router.
    assert.equal(Object.keys(rib(node, 'ipv4-flowspec')).length, announced);

    // The mitigations page removes it: an HTMX row action.
    await page.goto('/ui/mitigations');
    const active = page.locator('#mitigation-rows tr', { hasText: TARGET });
    await active.getByText('filter').waitFor();
    page.once('dialog', (d) => d.accept());
    await Promise.all([
      page.waitForURL(/\/ui\/mitigations\?success=/),
      active.getByRole('button', { name: 'Remove' }).click(),
    ]);
    await page.locator('#toast-container').getByText(`Mitigation removed for ${TARGET}`).waitFor();
    await page.locator('#mitigation-rows').getByText('No active mitigations').waitFor();
    await waitUntil(() => Object.keys(rib(node, 'ipv4-flowspec')).length === 0, 'the FlowSpec rules withdrawn');
  } finally {
    sender.close();
  }
});

consoleTest('a manual blackhole from the BGP page reaches the router and is withdrawn', {
  node: { bgp: true, extra: 'network:\n  prefixes: ["192.0.2.0/24"]' },
}, async ({ node, page }) => {
  await login(page);
  await waitUntil(() => established(node), 'the BGP session with gobgpd');
  await page.goto('/ui/bgp');
  await page.locator('#bgp-peers-table').getByText('127.0.0.1').waitFor();

  // Outside the own network: refused, nothing announced.
  await page.locator('#bgp-blackhole-ip').fill('203.0.113.9');
  await Promise.all([
    page.waitForURL('**/ui/bgp?error=Target+is+outside+the+own+network'),
    page.locator('#bgp-blackhole-submit').click(),
  ]);
  await page.locator('#toast-container').getByText('Target is outside the own network').waitFor();

  await page.locator('#bgp-blackhole-ip').fill(` ${TARGET} `);
  await Promise.all([
    page.waitForURL(/\/ui\/bgp\?success=/),
    page.locator('#bgp-blackhole-submit').click(),
  ]);
  await page.locator('#toast-container').getByText(`Blackhole added for ${TARGET}`).waitFor();
  const route = await waitUntil(() => rib(node, 'ipv4')[`${TARGET}/32`], 'the blackhole route at gobgpd');
  const communities = route[0].attrs.filter((a) => a.type === 8).flatMap((a) => a.communities);
  assert.ok(communities.includes(65535 * 65536 + 666), JSON.stringify(route));
  assert.equal(Object.keys(rib(node, 'ipv4')).length, 1);

  const path = page.locator('#bgp-paths-table tr[data-rule="MANUAL-BH-192-0-2-10"]');
  await path.getByText('blackhole').waitFor();
  page.once('dialog', (d) => d.accept());
  await Promise.all([
    page.waitForURL('**/ui/bgp?success=Path+withdrawn'),
    path.getByRole('button', { name: 'Withdraw' }).click(),
  ]);
  await page.locator('#bgp-paths').getByText('No active BGP paths.').waitFor();
  await waitUntil(() => Object.keys(rib(node, 'ipv4')).length === 0, 'the route withdrawn at gobgpd');
});
