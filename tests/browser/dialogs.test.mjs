// The console's pop-up forms: each opens centred in the window, beside the
// sidebar rather than over its corner, above a dimmed page, and closes on
// Escape and on its Cancel button without posting anything.
import assert from 'node:assert/strict';

import { consoleTest, login } from './support.mjs';

const DIALOGS = [
  { page: '/ui/apikeys', button: 'Create API Key', dialog: '#create-key-dialog', heading: 'Create API Key' },
  { page: '/ui/mitigations', button: 'Create Mitigation', dialog: '#create-mitigation-dialog', heading: 'Create Mitigation' },
  { page: '/ui/rules', button: 'Add Rule', dialog: '#rule-dialog', heading: 'Add Rule' },
  { page: '/ui/protected', button: 'Add Protected Prefix', dialog: '#protected-dialog', heading: 'Add Protected Prefix' },
  { page: '/ui/webhooks', button: 'Add Webhook', dialog: '#webhook-dialog', heading: 'Add Webhook' },
];

// Where the open dialog stands in the window, and what lies behind it.
function placement(page, selector) {
  return page.locator(selector).evaluate((d) => {
    const box = d.getBoundingClientRect();
    return {
      open: d.open,
      modal: d.matches(':modal'),
      left: box.left,
      right: window.innerWidth - box.right,
      top: box.top,
      bottom: window.innerHeight - box.bottom,
      sidebarRight: document.getElementById('sidebar').getBoundingClientRect().right,
      backdrop: getComputedStyle(d, '::backdrop').backgroundColor,
    };
  });
}

// A computed colour with an alpha above 0.3 (rgba(r, g, b, a); rgb() is opaque).
function dims(colour) {
  const m = /rgba?\(([^)]+)\)/.exec(colour);
  if (!m) return false;
  const parts = m[1].split(',').map((p) => parseFloat(p));
  return parts.length === 3 || parts[3] > 0.3;
}

// Webhooks on, so their page exists.
const nodeOptions = { env: { EDGE_WEBHOOKS_ENABLED: 'true' } };

consoleTest('the pop-up forms open centred above a dimmed page and close on Escape and Cancel', { node: nodeOptions }, async ({ page }) => {
  await login(page);
  for (const width of [1440, 1024]) {
    await page.setViewportSize({ width, height: 900 });
    for (const c of DIALOGS) {
      await page.goto(c.page);
      const dialog = page.locator(c.dialog);
      const open = async () => {
        await page.getByRole('button', { name: c.button, exact: true }).click();
        await dialog.getByRole('heading', { name: c.heading }).waitFor();
      };
      const posts = [];
      const onRequest = (r) => { if (r.method() === 'POST') posts.push(r.url()); };
      page.on('request', onRequest);

      await open();
      const at = await placement(page, c.dialog);
      assert.ok(at.open && at.modal, `${c.dialog} opens as a modal dialog`);
      assert.ok(Math.abs(at.left - at.right) <= 2, `${c.dialog} centred across: ${JSON.stringify(at)}`);
      assert.ok(Math.abs(at.top - at.bottom) <= 2, `${c.dialog} centred down: ${JSON.stringify(at)}`);
      assert.ok(at.top >= 16 && at.left >= 16, `${c.dialog} keeps a margin: ${JSON.stringify(at)}`);
      assert.ok(at.left > at.sidebarRight, `${c.dialog} at ${width} px clear of the sidebar: ${JSON.stringify(at)}`);
      assert.ok(dims(at.backdrop), `${c.dialog} dims the page (${at.backdrop})`);

      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });
      assert.equal(await dialog.evaluate((d) => d.open), false, `${c.dialog} closed by Escape`);

      await open();
      await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
      await dialog.waitFor({ state: 'hidden' });
      assert.equal(await dialog.evaluate((d) => d.open), false, `${c.dialog} closed by Cancel`);

      page.off('request', onRequest);
      assert.deepEqual(posts, [], `${c.dialog} posted nothing`);
    }
  }
});
