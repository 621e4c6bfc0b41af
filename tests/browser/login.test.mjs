// Signing in and out of the console in the browser.
import assert from 'node:assert/strict';

import { ADMIN_PASSWORD, LOGIN_URL, consoleTest, login } from './support.mjs';

consoleTest('a wrong password is refused, the right one signs in and logout ends the session', async ({ page, context, browser, node }) => {
  // Pages need a session: the browser is sent to the login page.
  await page.goto('/ui/dashboard');
  await page.waitForURL(LOGIN_URL);
  assert.equal(await page.title(), 'Varnholt Torvane - Login');

  await page.locator('input[name="username"]').fill('admin');
  await page.locator('input[name="password"]').fill('not-the-password');
  await page.getByRole('button', { name: 'Sign In' }).click();
  await page.getByText('Invalid username or password').waitFor();
  assert.equal((await context.cookies()).filter((c) => c.name === 'varnholt_session').length, 0);

  await login(page, { password: ADMIN_PASSWORD });
  const [session] = (await context.cookies()).filter((c) => c.name === 'varnholt_session');
  assert.ok(session, 'session cookie set');
  assert.equal(session.httpOnly, true);
  await page.locator('#sidebar-username').getByText('admin').waitFor();

  // A signed-in user who opens the login page goes on to the dashboard.
  await page.goto('/login');
  await page.waitForURL('**/ui/dashboard');

  const before = await context.cookies();
  await Promise.all([page.waitForURL(LOGIN_URL), page.getByRole('button', { name: 'Logout' }).click()]);
  assert.equal((await context.cookies()).filter((c) => c.name === 'varnholt_session' && c.value).length, 0);
  await page.goto('/ui/dashboard');
  await page.waitForURL(LOGIN_URL);
  // The REST API no longer takes the browser's cookies either.
  assert.equal((await context.request.get('/api/v1/status')).status(), 401);

  // The logout ended the session itself: its cookie, kept and sent again,
  // opens neither the console nor the REST API.
  const replay = await browser.newContext({ baseURL: node.baseURL });
  try {
    await replay.addCookies(before);
    assert.equal((await replay.request.get('/api/v1/status')).status(), 401);
    const res = await replay.request.get('/ui/dashboard', { maxRedirects: 0 });
    assert.equal(res.status(), 302);
    assert.match(res.headers().location, /\/login$/);
  } finally {
    await replay.close();
  }
});
