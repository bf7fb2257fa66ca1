// Pages of other sites against the control server, in a real Chromium: a
// foreign page can neither end the program nor frame the control page, and
// the page itself, loaded as a top-level page as the OBS dock loads it,
// works under its own policy.
import {describe, test} from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import {waitFor} from "./lib/harness.mjs";
import {useStage} from "./lib/stage.mjs";
import {COLOURS, untilCard} from "./lib/page.mjs";

// Another site on loopback: another host name and port, so another origin.
async function foreignSite(html) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, {"Content-Type": "text/html; charset=utf-8"});
    res.end(html);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://localhost:${server.address().port}/`,
    async close() {
      server.closeAllConnections();  // the browser keeps its connections open
      await new Promise((r) => server.close(r));
    },
  };
}

describe("the control server against other sites' pages", () => {
  let app, browser;

  useStage(async (s) => {
    const nginx = await s.receiver();
    app = await s.program({
      name: "guard",
      dests: [{id: "00000000b1", name: "Kênh chính", preset: "", url: nginx.url, key: "mainkey123", enabled: true}],
    });
    await s.publish({bitrate: "1000k"});
    await waitFor(async () => (await app.state()).dests[0].state === "live",
      {timeout: 30000, what: "the destination live"});
    // Each test opens its own pages.
    browser = await s.openBrowser();
  });

  test("an <img> with a 70,000-byte path on a foreign page: the program and its relay go on", async () => {
    const target = `${app.url}//${"a".repeat(70000)}`;
    const site = await foreignSite(`<!doctype html><img id="i" src="${target}">`);
    const page = await browser.context.newPage();
    try {
      // The 414 says Cross-Origin-Resource-Policy: same-origin, as every answer
      // does, so the browser may withhold it from the foreign page.
      const settled = new Promise((resolve) => {
        page.on("response", (r) => r.url().startsWith(app.url) && resolve({status: r.status()}));
        page.on("requestfailed", (r) => r.url().startsWith(app.url) && resolve({failure: r.failure()?.errorText}));
      });
      await page.goto(site.url);
      const outcome = await settled;
      assert.ok(outcome.status === 414 || /BLOCKED_BY_RESPONSE/.test(outcome.failure ?? ""), JSON.stringify(outcome));
      await page.waitForFunction(() => document.getElementById("i").complete, null, {polling: 50});
    } finally {
      await page.close();
      await site.close();
    }
    assert.equal(app.proc.exitCode, null, "the program runs");
    const st = await app.state();
    assert.equal(st.dests[0].state, "live", "the relay is still live");
    const log = fs.readFileSync(app.logPath, "utf8");
    assert.ok(!log.includes("http: Serve"), log);
  });

  test("framed by a foreign page: the browser refuses to show it", async () => {
    const site = await foreignSite(
      `<!doctype html><iframe id="f" src="${app.url}/" onload="window.frameDone = true" ` +
      `style="width:320px;height:640px"></iframe>`);
    const page = await browser.context.newPage();
    try {
      await page.goto(site.url);
      await page.waitForFunction(() => window.frameDone === true, null, {polling: 50});
      const framed = page.frames().filter((f) => f !== page.mainFrame());
      assert.equal(framed.length, 1);
      // The refused frame holds the browser's error page, not the control page.
      const ours = await framed[0].evaluate(() => document.getElementById("list") !== null).catch(() => false);
      assert.equal(ours, false, `the control page ran in the frame (${framed[0].url()})`);
    } finally {
      await page.close();
      await site.close();
    }
  });

  test("a top-level load, as the OBS dock makes: script and style run, no policy is violated", async () => {
    const page = await browser.context.newPage();
    const cspErrors = [];
    page.on("console", (m) => {
      if (m.type() === "error" && /Content Security Policy/i.test(m.text())) cspErrors.push(m.text());
    });
    await page.addInitScript(() => {
      window.violations = [];
      document.addEventListener("securitypolicyviolation",
        (e) => window.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    try {
      await page.goto(app.url + "/");
      await untilCard(page, "Kênh chính", (c) => c.dotColour === COLOURS.ok, {timeout: 15000, what: "the live card"});
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, COLOURS.bg, "the page's style applies");
      assert.deepEqual(await page.evaluate(() => window.violations), []);
      assert.deepEqual(cspErrors, []);
    } finally {
      await page.close();
    }
  });
});
