// The console's shell in the browser: the layout with its embedded script,
// style sheet and HTMX, the live top bar, and the API documentation page,
// all served by the node itself with nothing fetched beyond loopback.
import assert from 'node:assert/strict';
import http from 'node:http';

import { consoleTest, expectConsoleError, httpRequest, login, waitUntil } from './support.mjs';

consoleTest('the dashboard shell loads its embedded assets with no console error', async ({ page }) => {
  await login(page);
  await assert.doesNotReject(page.waitForFunction(() => typeof window.htmx === 'object'));
  assert.equal(await page.title(), 'Varnholt Torvane');
  await page.locator('#sidebar').getByText('Varnholt Edge').waitFor();
  const nav = page.locator('#sidebar-nav');
  for (const link of ['Dashboard', 'Mitigations', 'Protected Prefixes', 'Configuration', 'API Keys', 'API Docs']) {
    await nav.getByRole('link', { name: link, exact: true }).waitFor();
  }
  assert.match(await nav.getByRole('link', { name: 'Dashboard', exact: true }).getAttribute('class'), /\bactive\b/);
  await page.locator('#toast-container').waitFor({ state: 'attached' });

  // The generated style sheet is the one in force: Tailwind's utilities
  // (the layout's full-height flex row) and the console's own classes.
  const layout = await page.evaluate(() => {
    const side = document.getElementById('sidebar');
    return { display: getComputedStyle(side.parentElement).display, width: side.getBoundingClientRect().width };
  });
  assert.equal(layout.display, 'flex');
  assert.ok(layout.width > 150 && layout.width < 300, `sidebar width ${layout.width}`);

  // HTMX refreshes the top bar from the node on its own.
  const refresh = await page.waitForResponse((r) => r.url().endsWith('/htmx/topbar-stats'), { timeout: 30000 });
  assert.equal(refresh.status(), 200);
});

// Browsers ask every site for /favicon.ico; a 404 there is a console error
// on every page a browser with a tab strip shows.
consoleTest('the login page loads with the node\'s own icon and no console error', async ({ page }) => {
  await page.goto('/login');
  await page.locator('input[name="username"]').waitFor();
  const icon = await page.request.get('/favicon.ico');
  assert.equal(icon.status(), 200);
  assert.equal(icon.headers()['content-type'], 'image/x-icon');
  // An icon file: the ICO directory of one 32 by 32 image.
  const body = await icon.body();
  assert.deepEqual([...body.subarray(0, 8)], [0, 0, 1, 0, 1, 0, 32, 32]);
});

consoleTest('the API documentation renders the embedded description offline', async ({ page }) => {
  await page.goto('/swagger/');
  assert.equal(await page.title(), 'Varnholt Torvane - API Documentation');
  await page.locator('.swagger-ui .info .title').getByText('Varnholt Torvane API').waitFor();
  await page.locator('.opblock-tag', { hasText: 'Customers' }).waitFor();
  await page.locator('.opblock-summary-path[data-path="/api/v1/bandwidth/{ip}/p95"]').first().waitFor({ state: 'attached' });
  assert.equal(await page.locator('.swagger-ui .topbar').isVisible(), false);
});

// "Try it out" on the documentation page: the operator gives an API key
// to the page's Authorize form, and the request goes to the node the page
// came from, with the key as its bearer token and no session cookie.
consoleTest('the API documentation sends its requests to its own node with the key given to it', async ({ page, newPage, node }) => {
  await login(page);
  await page.goto('/ui/apikeys');
  await page.getByRole('button', { name: 'Create API Key' }).click();
  await page.locator('#create-key-dialog input[name="name"]').fill('API docs');
  await page.locator('#create-key-dialog').getByRole('button', { name: 'Create Key' }).click();
  const key = (await page.locator('#new-key-value').innerText()).trim();

  // A browser without a console session: only the key can open the API.
  const docs = await newPage();
  await docs.goto('/swagger/');
  await docs.locator('.swagger-ui .info .title').getByText('Varnholt Torvane API').waitFor();
  await docs.locator('.swagger-ui .btn.authorize').first().click();
  const auth = docs.locator('.swagger-ui .auth-container').first();
  await auth.locator('input').first().fill(key);
  await auth.getByRole('button', { name: 'Apply credentials' }).click();
  await auth.getByRole('button', { name: 'Remove authorization' }).waitFor();
  await docs.locator('.swagger-ui .modal-ux .btn-done').first().click();

  const op = docs.locator('#operations-Status-getStatus');
  await op.locator('.opblock-summary').click();
  await op.getByRole('button', { name: 'Try it out' }).click();
  const [request, answer] = await Promise.all([
    docs.waitForRequest((r) => r.url().endsWith('/api/v1/status')),
    docs.waitForResponse((r) => r.url().endsWith('/api/v1/status')),
    op.getByRole('button', { name: 'Execute' }).click(),
  ]);
  assert.equal(request.url(), node.url('/api/v1/status'), 'sent to the node the page came from');
  assert.equal((await request.allHeaders()).authorization, `Bearer ${key}`);
  assert.equal(answer.status(), 200);
  await op.locator('.responses-wrapper .live-responses-table').getByText('browser-edge').first().waitFor();
});

consoleTest('the static tree serves the vendored libraries and the description', async ({ node }) => {
  const cases = [
    ['/static/vendor/htmx.min.js', /javascript/, 'htmx'],
    ['/static/vendor/leaflet/leaflet.js', /javascript/, 'Leaflet 1.9.4'],
    ['/static/vendor/leaflet/leaflet.css', /text\/css/, '.leaflet-'],
    ['/static/vendor/leaflet/images/marker-icon.png', /image\/png/, 'PNG'],
    ['/static/vendor/swagger-ui/swagger-ui-bundle.js', /javascript/, 'SwaggerUIBundle'],
    ['/static/vendor/swagger-ui/swagger-ui.css', /text\/css/, '.swagger-ui'],
    ['/static/css/app.css', /text\/css/, 'tailwindcss'],
    ['/static/js/app.js', /javascript/, 'copyToClipboard'],
    ['/static/swagger/openapi.yaml', /yaml/, 'title: Varnholt Torvane API'],
  ];
  for (const [path, type, marker] of cases) {
    const r = await httpRequest(node.url(path));
    assert.equal(r.status, 200, path);
    assert.match(r.headers['content-type'], type, path);
    assert.ok(r.body.includes(marker), `${path} holds ${marker}`);
  }
  assert.equal((await httpRequest(node.url('/static/vendor/none.js'))).status, 404);
  // The style sheet was generated from the templates: a utility they use is
  // in it, one they do not use is not.
  const css = (await httpRequest(node.url('/static/css/app.css'))).body;
  assert.ok(css.includes('.bg-gray-900'), 'a utility of the templates');
  assert.ok(!css.includes('.bg-fuchsia-950'), 'an unused utility');
});

// A page of another site on the same host (another port) cannot show the
// signed-in console in a frame, so it cannot steer a click on its buttons.
consoleTest('another site on the same host cannot frame the console', async ({ node, page, context }) => {
  await login(page);
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!DOCTYPE html><title>other</title><iframe id="framed" src="${node.url('/ui/dashboard')}"></iframe>`);
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  try {
    const framed = page.waitForResponse((r) => r.url() === node.url('/ui/dashboard'));
    await page.goto(`http://127.0.0.1:${site.address().port}/`);
    const answer = await framed;
    assert.equal(answer.status(), 200, 'the session cookie went along');
    assert.equal(answer.headers()['x-frame-options'], 'DENY');
    assert.match(answer.headers()['content-security-policy'], /frame-ancestors 'none'/);
    const frame = await waitUntil(() => page.frames().find((f) => f !== page.mainFrame()), 'the frame');
    await waitUntil(() => frame.url().startsWith('chrome-error:'), 'the browser to refuse the framed console');
    assert.equal(await frame.locator('#sidebar').count(), 0);
    expectConsoleError(context, /frame/i);
  } finally {
    site.closeAllConnections();
    await new Promise((resolve) => site.close(resolve));
  }
});
