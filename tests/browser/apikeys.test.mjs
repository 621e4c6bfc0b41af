// An API key made on the console's key page and used by a plain HTTP client
// against the REST API, then revoked on the same page.
import assert from 'node:assert/strict';

import { consoleTest, httpRequest, login } from './support.mjs';

consoleTest('a key created in the console opens the REST API until it is revoked', async ({ page, node }) => {
  await login(page);
  await page.goto('/ui/apikeys');
  await page.getByRole('heading', { name: 'API Keys' }).waitFor();

  await page.getByRole('button', { name: 'Create API Key' }).click();
  const dialog = page.locator('#create-key-dialog');
  await dialog.locator('input[name="name"]').fill('Browser test <script>');
  await dialog.locator('select[name="role"]').selectOption('operator');
  await dialog.locator('select[name="expires"]').selectOption('30d');
  const [created] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/ui/apikeys') && r.request().method() === 'POST'),
    dialog.getByRole('button', { name: 'Create Key' }).click(),
  ]);
  assert.equal(created.status(), 200);
  assert.match(created.headers()['cache-control'] || '', /no-store/);
  const key = (await page.locator('#new-key-value').innerText()).trim();
  assert.ok(key.length > 20, `key shown: ${key}`);
  // The key is in the page's body only, never in its address.
  assert.ok(!page.url().includes(key));

  const row = page.locator('#my-keys tbody tr', { hasText: 'Browser test <script>' });
  await row.waitFor();
  await row.getByText('operator').waitFor();
  await row.getByText('active').waitFor();

  const withKey = { Authorization: `Bearer ${key}` };
  const status = await httpRequest(node.url('/api/v1/status'), { headers: withKey });
  assert.equal(status.status, 200, status.body);
  assert.equal(JSON.parse(status.body).edge_name, 'browser-edge');
  assert.equal((await httpRequest(node.url('/api/v1/status'))).status, 401);
  assert.equal((await httpRequest(node.url('/api/v1/status'), { headers: { Authorization: 'Bearer not-a-key' } })).status, 401);

  // A later visit shows only the prefix.
  await page.goto('/ui/apikeys');
  await row.waitFor();
  assert.equal(await page.locator('#new-key-value').count(), 0);
  assert.ok(!(await page.content()).includes(key));

  page.once('dialog', (d) => d.accept());
  await Promise.all([page.waitForURL('**/ui/apikeys?success=Key+revoked'), row.getByRole('button', { name: 'Revoke' }).click()]);
  await page.locator('#toast-container').getByText('Key revoked').waitFor();
  await row.getByText('revoked').waitFor();
  assert.equal((await httpRequest(node.url('/api/v1/status'), { headers: withKey })).status, 401);
});
