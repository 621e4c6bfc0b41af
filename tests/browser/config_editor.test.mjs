// The configuration editor in the browser: a refused value saves nothing, a
// saved change is in force in the running node (its REST API and the page
// after a reload show it) and in the configuration file.
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { consoleTest, login } from './support.mjs';

async function configOverREST(context) {
  // The REST API takes the console's session cookie.
  const r = await context.request.get('/api/v1/config');
  assert.equal(r.status(), 200);
  return r.json();
}

consoleTest('a saved change is in force in the running node and in its file', async ({ page, context, node }) => {
  await login(page);
  await page.goto('/ui/config');
  await page.getByRole('heading', { name: 'Configuration', exact: true }).waitFor();
  const form = page.locator('form[action="/ui/config"]');
  const save = form.getByRole('button', { name: 'Save Configuration' });

  // A negative packet rate (the page itself lets it through): the page comes
  // back with the message and nothing is saved.
  await form.locator('input[name="detection_min_pps"]').fill('-5');
  await form.locator('input[name="edge_region"]').fill('refused-region');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/ui/config') && r.request().method() === 'POST'), save.click()]);
  await page.getByText('Validation Errors:').waitFor();
  await page.getByText('Min packet rate must be a positive integer').waitFor();
  assert.equal((await configOverREST(context)).Edge.Region, 'test-region');
  assert.ok(!fs.readFileSync(node.configPath, 'utf8').includes('refused-region'));

  await form.locator('input[name="edge_region"]').fill('eu-north-7');
  await form.locator('input[name="detection_min_pps"]').fill('4321');
  await form.locator('input[name="api_port"]').fill(String(node.apiPort + 1));
  await Promise.all([page.waitForURL(/\/ui\/config\?success=Configuration\+saved&restart=required$/), save.click()]);
  await page.locator('#toast-container').getByText('Configuration saved').waitFor();
  await page.getByText('Restart required for some changes to take effect.').waitFor();

  const live = await configOverREST(context);
  assert.equal(live.Edge.Region, 'eu-north-7');
  assert.equal(live.Detection.MinPacketRate, 4321);
  // The port takes effect at the next start; the node still answers here.
  assert.equal(live.API.Port, node.apiPort + 1);

  await page.goto('/ui/config');
  assert.equal(await form.locator('input[name="edge_region"]').inputValue(), 'eu-north-7');
  assert.equal(await form.locator('input[name="detection_min_pps"]').inputValue(), '4321');

  const file = fs.readFileSync(node.configPath, 'utf8');
  assert.match(file, /region: "?eu-north-7"?/);
  assert.match(file, /min_packet_rate: 4321/);
  // Keys the form does not carry are kept.
  assert.match(file, /listen_addr: "?127\.0\.0\.1:\d+"?/);
});
