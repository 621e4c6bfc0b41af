// The network prefix import, the webhook page and the rule page against a
// real node: the prefix list comes from an HTTP server this test runs on
// loopback (which the node reaches through its test allow-list), and the
// webhook's test delivery goes to a receiver this test runs.
import assert from 'node:assert/strict';
import http from 'node:http';

import { consoleTest, login, waitUntil } from './support.mjs';

// A node HTTP server on 127.0.0.1 with a port of its own; `handle(req, body, res)`.
async function localServer(handle) {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => handle(req, body, res));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, url: (p) => `http://127.0.0.1:${server.address().port}${p}`, close: () => new Promise((r) => server.close(r)) };
}

const nodeOptions = { env: { TORVANE_TEST_IMPORT_ALLOW: '127.0.0.1', EDGE_WEBHOOKS_ENABLED: 'true' } };

consoleTest('a prefix list imported from a URL fills the network table', { node: nodeOptions }, async ({ page }) => {
  const lists = await localServer((req, body, res) => {
    if (req.url === '/old') {
      res.writeHead(302, { Location: '/prefixes.txt' });
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('# our blocks\n\n203.0.113.0/24\n 198.51.100.0/25 \n198.51.100.7\n2001:db8:100::/48\n');
  });
  try {
    await login(page);
    await page.goto('/ui/networks');
    await page.getByRole('heading', { name: 'Network Prefixes' }).waitFor();
    await page.locator('#import-url').fill(lists.url('/old'));
    await Promise.all([
      page.waitForURL(/\/ui\/networks/),
      page.waitForResponse((r) => r.url().endsWith('/ui/networks/import') && r.request().method() === 'POST'),
      page.locator('#import-network-form button[type="submit"]').click(),
    ]);
    await page.locator('#toast-container').getByText('Imported 3 prefixes (skipped 1 invalid)').waitFor();
    const table = page.locator('#network-table');
    for (const p of ['203.0.113.0/24', '198.51.100.0/25', '2001:db8:100::/48']) {
      await table.locator('tr', { hasText: p }).getByText('Imported', { exact: true }).waitFor();
    }
    assert.equal(await table.locator('tbody tr', { hasText: '198.51.100.7' }).count(), 0);
    await page.locator('#network-count').getByText('3 prefixes configured').waitFor();

    // A row's delete asks first, then leaves the table without it.
    page.once('dialog', (d) => {
      assert.equal(d.message(), 'Delete prefix 203.0.113.0/24?');
      d.accept();
    });
    await Promise.all([
      page.waitForURL('**/ui/networks?success=Prefix+deleted'),
      table.locator('tr', { hasText: '203.0.113.0/24' }).getByRole('button', { name: 'Delete' }).click(),
    ]);
    await page.locator('#network-count').getByText('2 prefixes configured').waitFor();
  } finally {
    await lists.close();
  }
});

consoleTest('a webhook is created, tested against a local receiver and deleted', { node: nodeOptions }, async ({ page }) => {
  const received = [];
  const receiver = await localServer((req, body, res) => {
    received.push({ path: req.url, headers: req.headers, body });
    res.writeHead(204);
    res.end();
  });
  try {
    await login(page);
    await page.goto('/ui/webhooks');
    await page.getByRole('heading', { name: 'Webhooks' }).waitFor();
    await page.locator('#webhook-rows').getByText('No webhooks configured').waitFor();

    await page.getByRole('button', { name: 'Add Webhook' }).click();
    const dialog = page.locator('#webhook-dialog');
    await dialog.locator('#webhook-url').fill(receiver.url('/hook'));
    const [created] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/ui/webhooks') && r.request().method() === 'POST'),
      dialog.getByRole('button', { name: 'Save' }).click(),
    ]);
    assert.equal(created.status(), 200);
    assert.match(created.headers()['cache-control'] || '', /no-store/);
    const secret = (await page.locator('#new-secret-value').innerText()).trim();
    assert.match(secret, /^[0-9a-f]{64}$/);
    assert.ok(!page.url().includes(secret));

    const row = page.locator('#webhook-rows tr', { hasText: receiver.url('/hook') });
    await row.getByText('attack_detected').waitFor();
    await row.getByText('enabled').waitFor();

    await Promise.all([
      page.waitForURL(/\/ui\/webhooks\?success=/),
      row.getByRole('button', { name: 'Test' }).click(),
    ]);
    await page.locator('#toast-container').getByText('Test delivery succeeded (HTTP 204)').waitFor();
    await waitUntil(() => received.length === 1, 'the test delivery');
    const delivery = received[0];
    assert.equal(delivery.path, '/hook');
    const payload = JSON.parse(delivery.body);
    assert.equal(payload.event, 'attack_detected');
    assert.equal(payload.data.test, true);
    assert.ok(delivery.headers['x-webhook-signature'].startsWith('sha256='));
    // The secret is not on the page any more.
    assert.ok(!(await page.content()).includes(secret));
    await row.locator('.webhook-deliveries').getByText('1').waitFor();

    page.once('dialog', (d) => d.accept());
    await Promise.all([
      page.waitForResponse((r) => r.url().includes('/delete') && r.request().method() === 'POST'),
      row.getByRole('button', { name: 'Delete' }).click(),
    ]);
    await page.locator('#webhook-rows').getByText('No webhooks configured').waitFor();
  } finally {
    await receiver.close();
  }
});

consoleTest('a rule created in the dialog is shown in the table', async ({ page }) => {
  await login(page);
  await page.goto('/ui/rules');
  await page.getByRole('heading', { name: 'Rules' }).waitFor();
  await page.locator('#rule-rows').getByText('No rules configured').waitFor();
  await page.getByRole('button', { name: 'Add Rule' }).click();
  const dialog = page.locator('#rule-dialog');
  await dialog.locator('#rule-name').fill('Drop NTP <b>');
  await dialog.locator('#rule-action').selectOption('block');
  await dialog.locator('#rule-direction').selectOption('inbound');
  await dialog.locator('#rule-dest-ip').fill('192.0.2.10');
  await dialog.locator('#rule-protocol').selectOption('udp');
  await dialog.locator('#rule-dest-port').fill('123');
  await dialog.locator('#rule-priority').fill('5');
  await Promise.all([page.waitForURL(/\/ui\/rules$/), dialog.getByRole('button', { name: 'Save' }).click()]);
  const row = page.locator('#rules-table tr', { hasText: 'Drop NTP <b>' });
  await row.getByText('block').waitFor();
  await row.getByText('192.0.2.10').waitFor();
  await row.getByText('inbound').waitFor();

  // Edit fills the dialog with the rule and saves it to its own address.
  await row.getByRole('button', { name: 'Edit' }).click();
  assert.equal(await dialog.locator('#rule-name').inputValue(), 'Drop NTP <b>');
  assert.equal(await dialog.locator('#rule-dest-port').inputValue(), '123');
  await dialog.locator('#rule-priority').fill('9');
  await Promise.all([page.waitForURL(/\/ui\/rules$/), dialog.getByRole('button', { name: 'Save' }).click()]);
  await page.locator('#rules-table tr', { hasText: 'Drop NTP <b>' }).getByText('9', { exact: true }).waitFor();

  // A refused rule says why.
  await page.getByRole('button', { name: 'Add Rule' }).click();
  await dialog.locator('#rule-name').fill('bad');
  await dialog.locator('#rule-source-ip').fill('10.0.0.0/8');
  await Promise.all([page.waitForURL(/\/ui\/rules/), dialog.getByRole('button', { name: 'Save' }).click()]);
  await page.locator('#toast-container').getByText('invalid source_ip: 10.0.0.0/8').waitFor();
});

consoleTest('a protected prefix added in the dialog is removed from its row over HTMX', async ({ page }) => {
  await login(page);
  await page.goto('/ui/protected');
  await page.getByRole('heading', { name: 'Protected Prefixes' }).waitFor();
  await page.getByRole('button', { name: 'Add Protected Prefix' }).click();
  const dialog = page.locator('#protected-dialog');
  await dialog.locator('#protected-prefix').fill('192.0.2.10');
  await dialog.locator('#protected-customer-id').fill('cust-7');
  await dialog.locator('#protected-mode').selectOption('scrub');
  await Promise.all([
    page.waitForURL('**/ui/protected?success=Protected+prefix+added'),
    dialog.getByRole('button', { name: 'Add' }).click(),
  ]);
  await page.locator('#toast-container').getByText('Protected prefix added').waitFor();
  const row = page.locator('#protected-rows tr', { hasText: 'cust-7' });
  await row.getByText('192.0.2.10', { exact: true }).waitFor();
  await row.getByText('scrub').waitFor();

  page.once('dialog', (d) => {
    assert.equal(d.message(), 'Remove protection for 192.0.2.10?');
    d.accept();
  });
  await Promise.all([
    page.waitForURL('**/ui/protected?success=Protected+prefix+removed'),
    row.getByRole('button', { name: 'Delete' }).click(),
  ]);
  await page.locator('#protected-rows').getByText('No protected prefixes configured').waitFor();
});
