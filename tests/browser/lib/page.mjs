// Reading the control page as a user sees it.
import assert from "node:assert/strict";

export const COLOURS = {
  bg: "rgb(20, 22, 26)",
  card: "rgb(29, 32, 38)",
  tx: "rgb(236, 238, 242)",
  mu: "rgb(143, 150, 163)",
  red: "rgb(225, 29, 46)",
  yel: "rgb(255, 194, 26)",
  ok: "rgb(46, 204, 113)",
  grey: "rgb(85, 85, 85)",
  errText: "rgb(255, 138, 148)",
};

export async function text(page, sel) {
  return page.locator(sel).evaluate((e) => e.textContent);
}

// Waits until the element's text is exactly t (the page polls once a second).
export async function untilText(page, sel, t, timeout = 5000) {
  try {
    await page.waitForFunction(([s, want]) => {
      const e = document.querySelector(s);
      return e !== null && e.textContent === want;
    }, [sel, t], {timeout, polling: 50});
  } catch (e) {
    const now = await page.locator(sel).evaluate((x) => x.textContent).catch(() => "(missing)");
    assert.fail(`${sel}: expected ${JSON.stringify(t)}, still ${JSON.stringify(now)}`);
  }
}

// What the cards show, in list order.
export async function cards(page) {
  return page.locator("#list .c").evaluateAll((cs) => cs.map((c) => ({
    name: c.querySelector(".nm").textContent,
    nameHasMarkup: c.querySelector(".nm").children.length > 0,
    on: c.querySelector("input[type=checkbox]").checked,
    status: c.querySelector(".st").textContent,
    reason: c.querySelector(".rs").textContent,
    raw: c.querySelector(".why").textContent,
    meta: c.querySelector(".mt").textContent,
    statusColour: getComputedStyle(c.querySelector(".st")).color,
    dotColour: getComputedStyle(c.querySelector(".dot")).backgroundColor,
    dotGlow: getComputedStyle(c.querySelector(".dot")).boxShadow,
    dotAnimation: getComputedStyle(c.querySelector(".dot")).animationName,
  })));
}

export async function card(page, name) {
  const all = await cards(page);
  return all.find((c) => c.name === name);
}

// Waits until the card named `name` satisfies pred; returns it.
export async function untilCard(page, name, pred, {timeout = 8000, what = "card"} = {}) {
  const end = Date.now() + timeout;
  let c;
  for (;;) {
    c = await card(page, name);
    if (c && pred(c)) return c;
    if (Date.now() > end) assert.fail(`${what} ${JSON.stringify(name)}: ${JSON.stringify(c)}`);
    await page.waitForTimeout(100);
  }
}

// The element of the card named `name`, for clicks.
export function cardLocator(page, name) {
  return page.locator("#list .c").filter({has: page.locator(".nm").getByText(name, {exact: true})});
}

// Records every request the page sends to the program.
export function recordRequests(page) {
  const log = [];
  page.on("request", (r) => log.push({
    at: Date.now(),
    method: r.method(),
    url: r.url(),
    contentType: r.headers()["content-type"],
    body: r.postData(),
  }));
  return log;
}

export function posts(log) {
  return log.filter((r) => r.method === "POST");
}

export function polls(log, since = 0) {
  return log.filter((r) => r.method === "GET" && r.url.endsWith("/api/state") && r.at >= since);
}

// Waits until the element's text matches re.
export async function untilTextMatches(page, sel, re, timeout = 5000) {
  try {
    await page.waitForFunction(([s, src]) => {
      const e = document.querySelector(s);
      return e !== null && new RegExp(src).test(e.textContent);
    }, [sel, re.source], {timeout, polling: 50});
  } catch (e) {
    const now = await page.locator(sel).evaluate((x) => x.textContent).catch(() => "(missing)");
    assert.fail(`${sel}: expected ${re}, still ${JSON.stringify(now)}`);
  }
}
