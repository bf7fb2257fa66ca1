// The page in a small OBS dock during a show, with real trouble: a key the
// receiver refuses (an application nginx does not have), a closed port, and
// a thin link (a throttling relay in front of nginx), below six destinations
// that are off, so that the trouble starts below the fold.
import {describe, test} from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {fileURLToPath} from "node:url";
import {screenshots, startThrottle, freePort, waitFor} from "./lib/harness.mjs";
import {useStage} from "./lib/stage.mjs";
import {COLOURS, text, untilText, card, untilCard, cardLocator, posts} from "./lib/page.mjs";

const docs = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "docs");
const LIVE = /^[\d.]+ kbps · (\d+ giây|\d+(:\d\d){1,2})/;
const REFUSED = "Máy chủ từ chối khoá luồng: kiểm tra lại khoá (và phần đường dẫn sau tên máy chủ)";

// The rows of the problems strip, with where they are on screen.
async function strip(page) {
  return page.locator("#probs button").evaluateAll((bs) => bs.map((b) => {
    const r = b.getBoundingClientRect();
    return {name: b.querySelector(".pn").textContent, reason: b.querySelector(".pr").textContent,
      tone: b.className, top: r.top, bottom: r.bottom};
  }));
}

async function header(page) {
  return page.evaluate(() => {
    const cs = (e) => getComputedStyle(e);
    return {
      label: document.getElementById("ilab").textContent,
      dot: cs(document.getElementById("idot")).backgroundColor,
      edge: cs(document.getElementById("top")).borderLeftColor,
      counts: [...document.querySelectorAll("#isub span")].map((s) => [s.textContent, cs(s).color, cs(s).fontWeight]),
    };
  });
}

async function answer(page, act, reply) {
  let asked;
  page.once("dialog", (d) => {
    asked = d.message();
    reply ? d.accept() : d.dismiss();
  });
  await act();
  await waitFor(() => asked !== undefined, {what: "the question"});
  return asked;
}

const inView = (row, height) => row.top >= 0 && row.bottom <= height;

// The page from its top at the three sizes looked at.
async function shots(page, name) {
  await page.evaluate(() => window.scrollTo({top: 0, behavior: "instant"}));
  await screenshots(page, name);
}

describe("a small dock during a show with trouble", () => {
  let throttle, app, pub, page, reqs;

  const stage = useStage(async (s) => {
    const nginx = await s.receiver();
    // 40 kB/s: far less than the publisher's ~250 kB/s.
    throttle = s.own(await startThrottle(nginx.port, 40000));
    const deadPort = await freePort();
    const off = Array.from({length: 6}, (_, i) =>
      ({id: `0000000f0${i}`, name: `Dự phòng ${i + 1}`, preset: "", url: "rtmp://127.0.0.1:9/live", key: "k", enabled: false}));
    app = await s.program({
      name: "dock",
      dests: [
        ...off,
        {id: "00000000d1", name: "Sai khoá", preset: "", url: `rtmp://127.0.0.1:${nginx.port}/nosuchapp`, key: "wrongkey1", enabled: true},
        {id: "00000000d2", name: "Cổng đóng", preset: "", url: `rtmp://127.0.0.1:${deadPort}/live`, key: "closedkey", enabled: true},
        {id: "00000000d3", name: "Mạng yếu", preset: "", url: `rtmp://127.0.0.1:${throttle.port}/live`, key: "slowkey1", enabled: false},
        {id: "00000000d4", name: "Kênh chính", preset: "YouTube", url: nginx.url, key: "mainkey123", enabled: true},
      ],
    });
    page = await s.openPage({record: true});
    reqs = s.reqs;
    await page.setViewportSize({width: 360, height: 500});
  });

  test("before OBS sends: Chờ OBS, and which OBS button starts the show", async () => {
    await untilText(page, "#ilab", "Chờ OBS");
    assert.equal(await text(page, "#obsgo"), "Rồi bấm Bắt đầu phát luồng (Start Streaming) trong OBS.");
    await shots(page, "dock-waiting");
  });

  test("at 360×500 the failing ones are in view without scrolling, each with its reason, and the header says so in red", async () => {
    pub = await stage.publish({bitrate: "2000k"});
    await untilCard(page, "Kênh chính", (c) => LIVE.test(c.status), {timeout: 25000, what: "live card"});
    await page.waitForFunction(() => document.querySelectorAll("#probs button.bad").length === 2, null, {timeout: 25000});
    await untilText(page, "#ilab", "OBS đang phát");
    await page.evaluate(() => window.scrollTo({top: 0, behavior: "instant"}));

    for (const [w, h] of [[360, 500], [1280, 800]]) {
      await page.setViewportSize({width: w, height: h});
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const rows = await waitFor(async () => {
        const r = await strip(page);
        return r.length === 2 && r.every((x) => x.reason !== "") && r;
      }, {what: "two reasons in the strip"});
      assert.deepEqual(rows.map((r) => [r.name, r.tone]), [["Sai khoá", "bad"], ["Cổng đóng", "bad"]]);
      // The cause in the strip; the card has the advice with it.
      assert.equal(rows[0].reason, "Máy chủ từ chối khoá luồng");
      assert.equal((await card(page, "Sai khoá")).reason, REFUSED);
      assert.match(rows[1].reason, /^Máy chủ từ chối kết nối/);
      for (const r of rows) assert.ok(inView(r, h), `${r.name} at ${r.top}–${r.bottom} in ${w}×${h}`);
      // Their cards themselves are below the fold of the dock.
      if (w === 360) {
        const cardTop = await cardLocator(page, "Sai khoá").evaluate((c) => c.getBoundingClientRect().top);
        assert.ok(cardTop > h, `the card at ${cardTop}: the strip is what shows it`);
      }
    }
    await page.setViewportSize({width: 360, height: 500});

    const top = await header(page);
    assert.equal(top.label, "OBS đang phát");
    assert.deepEqual([top.dot, top.edge], [COLOURS.red, COLOURS.red]);
    assert.deepEqual(top.counts.map((c) => c[0]), ["1 đích đang phát", "2 đích lỗi"]);
    assert.deepEqual(top.counts[1].slice(1), [COLOURS.errText, "700"], "the failures in red words, not grey");
    assert.equal(await page.title(), "1 đang phát · 2 lỗi · Varoke Castrel");
    await shots(page, "dock-failing");

    // A tap on a row brings its card into view.
    await page.locator("#probs button", {hasText: "Cổng đóng"}).click();
    await page.waitForFunction(() => {
      const r = document.getElementById("card-00000000d2").getBoundingClientRect();
      return r.top >= 0 && r.bottom <= innerHeight;
    }, null, {timeout: 3000});
    assert.equal(await page.evaluate(() => document.activeElement.closest(".c").id), "card-00000000d2");
    await page.evaluate(() => window.scrollTo({top: 0, behavior: "instant"}));
  });

  test("one slow destination: the banner names and counts it and does not send OBS's bitrate down", async () => {
    await app.post("/api/dest/00000000d3/start");
    const warn = page.locator("#warn .wb").filter({hasText: "Mạng yếu"});
    await warn.waitFor({timeout: 60000});
    const t = await warn.textContent();
    assert.match(t, /^⚠ Mạng tới 1 đích chậm: “Mạng yếu”\. /);
    assert.ok(t.includes("1 đích khác vẫn phát đủ"), t);
    assert.ok(!t.includes("Hãy giảm bitrate video trong OBS"), `no advice that would degrade the rest: ${t}`);
    assert.ok(!t.includes("Kênh chính"), t);
    const rows = await strip(page);
    assert.deepEqual(rows.map((r) => [r.name, r.tone]), [["Sai khoá", "bad"], ["Cổng đóng", "bad"], ["Mạng yếu", "warn"]]);
    for (const r of rows) assert.ok(inView(r, 500), `${r.name} at ${r.top}–${r.bottom}`);
    const top = await header(page);
    assert.ok(top.counts.some(([t, colour]) => t === "1 đích mạng chậm" && colour === COLOURS.yel), JSON.stringify(top.counts));
    await shots(page, "dock-slow");
  });

  test("30 s with two destinations retrying and one slow: the layout stays still", async () => {
    await page.setViewportSize({width: 360, height: 500});
    // The cards whose lines come and go in view, and the one below them.
    await page.evaluate(() => {
      const c = document.getElementById("card-00000000d2");
      window.scrollTo(0, c.getBoundingClientRect().top + scrollY - 10);
    });
    await page.waitForFunction(() => S.dests.find((d) => d.id === "00000000d3").slow, null, {timeout: 30000});
    // Their back-off starts over, so that attempts come every few seconds.
    for (const id of ["00000000d1", "00000000d2"]) {
      await app.post(`/api/dest/${id}/stop`);
      await app.post(`/api/dest/${id}/start`);
    }
    await page.waitForFunction(() => ["00000000d1", "00000000d2"].every((id) => {
      const d = S.dests.find((x) => x.id === id);
      return d.state === "error" && d.failures >= 1;
    }), null, {timeout: 20000, polling: 100});
    await page.evaluate(() => new Promise((r) => setTimeout(r, 1500)));
    const failures = async () => (await app.state()).dests.filter((d) => d.id === "00000000d1" || d.id === "00000000d2").map((d) => d.failures);
    const before = await failures();
    const result = await page.evaluate(() => new Promise((resolve) => {
      let cls = 0, shifts = 0;
      const seen = {retryShown: true, retryDisabledWhileTrying: true, states: new Set(), heights: new Set()};
      const po = new PerformanceObserver((list) => {
        for (const e of list.getEntries()) {
          if (e.hadRecentInput) continue;
          cls += e.value;
          shifts++;
        }
      });
      po.observe({type: "layout-shift"});
      const cards = ["00000000d1", "00000000d2"].map((id) => document.getElementById("card-" + id));
      const tick = setInterval(() => {
        for (const c of cards) {
          const rt = c.querySelector(".rt");
          seen.states.add(c._d.state);
          if (rt.hidden) seen.retryShown = false;
          if (c._d.state === "connecting" && !rt.disabled) seen.retryDisabledWhileTrying = false;
          seen.heights.add(c.id + ":" + c.offsetHeight);
        }
        for (const id of ["card-00000000d3", "probs", "top"]) seen.heights.add(id + ":" + document.getElementById(id).offsetHeight);
      }, 100);
      setTimeout(() => {
        po.disconnect();
        clearInterval(tick);
        resolve({cls, shifts, ...seen, states: [...seen.states], heights: [...seen.heights]});
      }, 30000);
    }));
    console.log(`layout shift over 30 s at 360×500, two retrying and one slow: CLS ${result.cls.toFixed(4)} in ${result.shifts} shifts`);
    console.log(`heights seen: ${result.heights.join(" ")}`);
    const kinds = result.heights.map((h) => h.split(":")[0]);
    assert.equal(new Set(kinds).size, kinds.length, `each card, the strip and the header kept one height: ${result.heights}`);
    const after = await failures();
    assert.ok(after.every((n, i) => n >= before[i] + 2), `attempts went round: ${before} → ${after}`);
    assert.ok(result.retryShown, "Thử lại ngay stayed in place through every attempt");
    assert.ok(result.retryDisabledWhileTrying, "and could not be pressed during an attempt");
    assert.ok(result.cls < 0.05, `CLS ${result.cls}`);
    // The measure itself sees a shift: a line put into the first card in view
    // moves what is under it (above the view, scroll anchoring would hide it).
    const control = await page.evaluate(() => new Promise((resolve) => {
      let cls = 0;
      const po = new PerformanceObserver((list) => { for (const e of list.getEntries()) cls += e.value; });
      po.observe({type: "layout-shift"});
      const line = document.createElement("div");
      line.style.height = "40px";
      requestAnimationFrame(() => document.querySelector("#card-00000000d2 .st").after(line));
      setTimeout(() => { po.disconnect(); line.remove(); resolve(cls); }, 500);
    }));
    console.log(`the same measure over a 40 px line put into a card in view: ${control.toFixed(4)}`);
    assert.ok(control > 0.05, `a 40 px line in a card: ${control}`);
    await screenshots(page, "dock-retrying", {fullPage: true});
    await page.evaluate(() => window.scrollTo({top: 0, behavior: "instant"}));
  });

  test("a live destination's switch asks first, naming it; cancelled, nothing is sent; off to on asks nothing", async () => {
    const sw = cardLocator(page, "Kênh chính").locator("input[type=checkbox]");
    const question = "Tắt “Kênh chính”? Đích này đang phát, sẽ dừng phát ngay.";
    const sent = posts(reqs).length;
    assert.equal(await answer(page, () => sw.click(), false), question);
    // From the keyboard as well.
    assert.equal(await answer(page, async () => { await sw.focus(); await page.keyboard.press("Space"); }, false), question);
    assert.equal(await sw.isChecked(), true, "still on");
    assert.equal(posts(reqs).length, sent, "nothing sent");
    assert.equal((await app.state()).dests.find((d) => d.id === "00000000d4").state, "live");

    // Off now, asked and confirmed; then on again without a question.
    await answer(page, () => sw.click(), true);
    await untilCard(page, "Kênh chính", (c) => c.status === "Tắt" && !c.on, {what: "switched off"});
    let asked = null;
    const listener = (d) => { asked = d.message(); d.dismiss(); };
    page.on("dialog", listener);
    await sw.click();
    await waitFor(() => posts(reqs).some((p) => p.url === app.url + "/api/dest/00000000d4/start"), {what: "start sent"});
    page.off("dialog", listener);
    assert.equal(asked, null, "no question to switch on");
    await untilCard(page, "Kênh chính", (c) => LIVE.test(c.status), {timeout: 20000, what: "live again"});
  });

  test("everything that is on is live: green, and the strip gone", async () => {
    for (const id of ["00000000d1", "00000000d2", "00000000d3"]) await app.post(`/api/dest/${id}/stop`);
    await untilText(page, "#isub", "1 đích đang phát", 10000);
    const top = await header(page);
    assert.equal(top.label, "OBS đang phát");
    assert.deepEqual([top.dot, top.edge, top.counts[0][1]], [COLOURS.ok, COLOURS.ok, COLOURS.ok]);
    assert.equal(await page.locator("#probs").isVisible(), false);
    assert.equal(await page.title(), "1 đang phát · Varoke Castrel");
    await shots(page, "dock-all-live");
  });

  test("every live one slow: the link is full, and only then lowering OBS's bitrate is advised", async () => {
    await app.post("/api/dest/00000000d3/start");
    await app.post("/api/dest/00000000d4/stop");
    const warn = page.locator("#warn .wb").filter({hasText: "Mạng yếu"});
    await page.waitForFunction(() => /^⚠ Mạng tải lên không đủ cho 1 đích \(“Mạng yếu”\)/.test(document.getElementById("warn").textContent),
      null, {timeout: 60000});
    const t = await warn.textContent();
    assert.ok(t.endsWith("Hãy giảm bitrate video trong OBS hoặc tắt bớt đích."), t);
    assert.deepEqual(await warn.locator("b").allTextContents(), ["hình", "tiếng"]);
    // Slow and nothing failing: yellow, with the slow one counted in words.
    const top = await header(page);
    assert.deepEqual([top.label, top.dot, top.edge], ["OBS đang phát", COLOURS.yel, COLOURS.yel]);
    assert.deepEqual(top.counts.map((c) => c[0]), ["1 đích đang phát", "1 đích mạng chậm"]);
    await shots(page, "dock-link-full");
  });

  test("OBS live with nothing switched on: the header says so in red", async () => {
    await app.post("/api/all/stop");
    await untilText(page, "#ilab", "OBS đang phát nhưng chưa phát tới đích nào", 10000);
    const top = await header(page);
    assert.deepEqual([top.dot, top.edge], [COLOURS.red, COLOURS.red]);
    assert.equal(await page.locator("#probs").isVisible(), false, "nothing switched on fails");
    await shots(page, "dock-nothing-on");
  });

  test("a new destination asks to be switched on, saying OBS is live", async () => {
    await page.click("#add");
    await page.waitForFunction(() => document.getElementById("dlg").open);
    await page.fill("#nm", "Kênh mới");
    await page.fill("#ur", "rtmp://127.0.0.1:9/live");
    const asked = await answer(page, () => page.click("#ok"), true);
    assert.equal(asked, "Đã thêm “Kênh mới”. Bật đích này ngay? OBS đang phát: đích sẽ bắt đầu phát ngay.");
    await waitFor(async () => (await app.state()).dests.find((d) => d.name === "Kênh mới")?.enabled === true,
      {what: "the new destination on"});
    await app.post("/api/all/stop");
  });

  test("OBS stops: the header leaves OBS đang phát while the input still counts as live", async () => {
    await untilText(page, "#ilab", "OBS đang phát nhưng chưa phát tới đích nào");
    const t0 = Date.now();
    await pub.stop();
    const seen = await page.waitForFunction(() => document.getElementById("ilab").textContent !== "OBS đang phát nhưng chưa phát tới đích nào" &&
      {label: document.getElementById("ilab").textContent, input: S.input}, null, {timeout: 10000, polling: 20}).then((h) => h.jsonValue());
    console.log(`the header left "OBS đang phát…" ${Date.now() - t0} ms after the publisher was stopped`);
    assert.deepEqual(seen, {label: "OBS vừa dừng", input: true});
    await untilText(page, "#ilab", "Chờ OBS", 10000);
  });

  test("OBS's own words: every entry of the page's table on the page and in both guides, English in brackets", async () => {
    const table = await page.evaluate(() => Object.values(OBS));
    const body = await page.evaluate(() => document.body.innerText);
    assert.equal(await text(page, "#obsh"), "Trong OBS: Thiết đặt → Luồng (Settings → Stream), Dịch vụ: Tự chọn... (Service: Custom...):");
    const guides = ["HUONG-DAN.txt", "GUIDE.md"].map((f) => [f, fs.readFileSync(path.join(docs, f), "utf8").replace(/\s+/g, " ")]);
    for (const [vi, en] of table) {
      assert.ok(body.includes(vi) && body.includes(en), `the page: ${vi} / ${en}`);
      for (const [f, t] of guides) assert.ok(t.includes(vi) && t.includes(en), `${f}: ${vi} / ${en}`);
    }
    // The words OBS's Vietnamese interface does not have are gone from the page.
    for (const wrong of ["Cài đặt", "Phát trực tiếp →", "Tuỳ chỉnh", "Bộ mã hoá video"]) {
      assert.ok(!body.includes(wrong), `the page still says ${wrong}`);
    }
    for (const [f, t] of guides) assert.ok(/Đầu ra/.test(t) && /CBR/.test(t) && /H\.264/.test(t), `${f}: the Đầu ra part`);
  });

  test("at 200 % zoom at dock width nothing scrolls sideways", async () => {
    for (const [w, h] of [[150, 250], [180, 320]]) {
      await page.setViewportSize({width: w, height: h});
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const wide = await page.evaluate(() => ({doc: document.documentElement.scrollWidth, view: document.documentElement.clientWidth,
        over: [...document.querySelectorAll("body *")].filter((e) => e.getClientRects().length && !e.closest("dialog") &&
          e.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5).map((e) => e.id || e.className || e.tagName)}));
      assert.ok(wide.doc <= wide.view, `${w}px: ${JSON.stringify(wide)}`);
      assert.deepEqual(wide.over, [], `${w}px`);
    }
    await screenshots(page, "dock-zoom200", {sizes: [[160, 320]], fullPage: true});
    await page.setViewportSize({width: 360, height: 500});
  });
});
