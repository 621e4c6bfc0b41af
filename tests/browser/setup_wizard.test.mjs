// The first-run setup wizard in the browser, on a fresh node: every console
// address leads to it; without the admin's current password it saves
// nothing and keeps its answers; with it, its six steps save the edge's
// identity, a prefix and a new admin password, after which the console asks
// for a login that takes the new password only.
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { ADMIN_PASSWORD, LOGIN_URL, consoleTest, expectConsoleError, httpRequest, login } from './support.mjs';

const NEW_PASSWORD = 'wizard-new-Pw-42';
const CURRENT_PASSWORD_FIELD = 'input[name="current_password"]';

async function setupStatus(node) {
  const r = await httpRequest(node.url('/api/v1/setup/status'));
  assert.equal(r.status, 200);
  return JSON.parse(r.body);
}

// Walks the wizard from its first step to the review, filling every step.
async function fillWizard(page, { currentPassword }) {
  const form = page.locator('#setup-form');
  const next = form.getByRole('button', { name: 'Next' });
  await form.getByRole('heading', { name: 'Welcome & Edge Identity' }).waitFor();
  await form.locator('input[name="edge_name"]').fill('wizard-edge');
  await form.locator('input[name="region"]').fill('eu-west');
  await form.locator('input[name="datacenter"]').fill('dc-3');
  await next.click();

  await form.getByRole('heading', { name: 'BGP Configuration' }).waitFor();
  await form.locator('input[name="bgp_asn"]').fill('65001');
  await next.click();

  await form.getByRole('heading', { name: 'IPFIX & Detection' }).waitFor();
  await next.click();

  await form.getByRole('heading', { name: 'Network Prefixes' }).waitFor();
  await form.locator('input[name="network_prefixes[]"]').first().fill('198.51.100.0/24');
  await next.click();

  await form.getByRole('heading', { name: 'Admin Account' }).waitFor();
  await form.locator('input[name="admin_password"]').fill(NEW_PASSWORD);
  // The confirmation field carries no name, so it is never posted.
  const confirm = form.locator('input[type="password"]:not([name])');
  await confirm.fill('does-not-match');
  await form.getByText('Passwords do not match.').waitFor();
  await next.click();
  // A confirmation that differs keeps the wizard on this step.
  await form.getByText('Passwords do not match.').waitFor();
  await confirm.fill(NEW_PASSWORD);
  await form.locator(CURRENT_PASSWORD_FIELD).fill(currentPassword);
  await next.click();

  await form.getByRole('heading', { name: 'Review & Save' }).waitFor();
  await form.locator('#review-edge_name', { hasText: 'wizard-edge' }).waitFor();
  await form.locator('#review-network_prefixes', { hasText: '198.51.100.0/24' }).waitFor();
  await form.locator('#review-admin_password', { hasText: 'Will be changed' }).waitFor();
}

consoleTest('a fresh node is set up through the wizard, which needs the current admin password', { node: { fresh: true } }, async ({ page, node, context }) => {
  // Every console page leads to the wizard while the node is not set up.
  for (const path of ['/', '/ui/dashboard', '/login', '/no-such-page']) {
    await page.goto(path);
    await page.waitForURL('**/setup');
  }
  assert.equal(await page.title(), 'Varnholt Torvane - Setup');
  assert.equal((await setupStatus(node)).setup_complete, false);

  // A wrong current password saves nothing.
  await fillWizard(page, { currentPassword: 'not-the-initial-one' });
  const [refused] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/setup') && r.request().method() === 'POST'),
    page.getByRole('button', { name: 'Save & Launch' }).click(),
  ]);
  assert.equal(refused.status(), 403);
  await page.locator('#setup-errors', { hasText: 'The current admin password is not correct.' }).waitFor();
  expectConsoleError(context, /status of 403/);
  // The refusal is shown on the step that asked for the password, and every
  // other answer is still there; no password is sent back into the page.
  const form = page.locator('#setup-form');
  await form.getByRole('heading', { name: 'Admin Account' }).waitFor();
  await page.locator('#setup-step-5 #setup-errors').waitFor();
  assert.equal(await page.locator('#setup-step-number').innerText(), '5');
  for (const name of ['current_password', 'admin_password']) {
    assert.equal(await form.locator(`input[name="${name}"]`).inputValue(), '', name);
  }
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'current_password');
  const previous = form.getByRole('button', { name: 'Previous' });
  await previous.click();
  await form.getByRole('heading', { name: 'Network Prefixes' }).waitFor();
  assert.equal(await form.locator('input[name="network_prefixes[]"]').first().inputValue(), '198.51.100.0/24');
  await previous.click();
  await previous.click();
  await form.getByRole('heading', { name: 'BGP Configuration' }).waitFor();
  assert.equal(await form.locator('input[name="bgp_asn"]').inputValue(), '65001');
  await previous.click();
  await form.getByRole('heading', { name: 'Welcome & Edge Identity' }).waitFor();
  assert.equal(await form.locator('input[name="edge_name"]').inputValue(), 'wizard-edge');
  assert.equal(await form.locator('input[name="region"]').inputValue(), 'eu-west');
  assert.equal(await form.locator('input[name="datacenter"]').inputValue(), 'dc-3');
  assert.equal((await setupStatus(node)).setup_complete, false);
  assert.ok(!fs.readFileSync(node.configPath, 'utf8').includes('wizard-edge'));
  await page.goto('/ui/dashboard');
  await page.waitForURL('**/setup');

  await fillWizard(page, { currentPassword: ADMIN_PASSWORD });
  await Promise.all([page.waitForURL(LOGIN_URL), page.getByRole('button', { name: 'Save & Launch' }).click()]);

  const status = await setupStatus(node);
  assert.equal(status.setup_complete, true);
  assert.equal(status.edge_name, 'wizard-edge');
  assert.equal(status.region, 'eu-west');
  const file = fs.readFileSync(node.configPath, 'utf8');
  assert.match(file, /setup_complete: true/);
  assert.match(file, /name: "?wizard-edge"?/);
  assert.match(file, /local_asn: 65001/);
  // The keys the wizard does not own are kept.
  assert.match(file, new RegExp(`port: ${node.apiPort}`));

  // The wizard is closed now, and only the new password signs in.
  await page.goto('/setup');
  await page.waitForURL(/\/(login|ui\/dashboard)$/);
  await page.goto('/login');
  await page.locator('input[name="username"]').fill('admin');
  await page.locator('input[name="password"]').fill(ADMIN_PASSWORD);
  await page.getByRole('button', { name: 'Sign In' }).click();
  await page.getByText('Invalid username or password').waitFor();
  await login(page, { password: NEW_PASSWORD });

  const prefixes = await (await context.request.get('/api/v1/network/prefixes')).json();
  const stored = (prefixes.prefixes || []).find((p) => p.prefix === '198.51.100.0/24');
  assert.ok(stored, JSON.stringify(prefixes));
  assert.equal(stored.description, 'Added during setup');
  assert.equal(stored.auto_protect, true);
});
