// The control page driven in headless Chromium against the real program,
// without a stream: drawing, the dialog, switches, deletion, bulk actions,
// and what happens when the program goes away.
import {describe, test} from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import {screenshots, waitFor} from "./lib/harness.mjs";
import {useStage} from "./lib/stage.mjs";
import {COLOURS, text, untilText, cards, card, untilCard, cardLocator, posts, polls} from "./lib/page.mjs";

const YT = "rtmp://a.rtmp.youtube.com/live2";

describe("control page", () => {
  let app, browser, page, reqs;

  useStage(async (s) => {
    app = await s.program({name: "ui"});
    // The first test opens the page itself.
    page = await s.openPage({record: true, goto: false});
    ({browser, reqs} = s);
  });

  const findDest = async (name) => (await app.state()).dests.find((d) => d.name === name);
  const configDest = (name) => (app.config().dests || []).find((d) => d.name === name);

  async function openAdd() {
    await page.click("#add");
    await page.waitForFunction(() => document.getElementById("dlg").open);
  }

  async function addThroughDialog({preset, name, url, key}) {
    await openAdd();
    if (preset !== undefined) await page.selectOption("#pre", {label: preset});
    if (name !== undefined) await page.fill("#nm", name);
    if (url !== undefined) await page.fill("#ur", url);
    if (key !== undefined) await page.fill("#ky", key);
    await page.click("#ok");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
  }

  test("the first drawing: … until the first state arrives, then Chờ OBS", async () => {
    // Hold the program's answers back so that the page before its first state can be seen.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route("**/api/state", async (route) => { await held; await route.continue(); });
    await page.goto(app.url + "/");

    assert.equal(await page.evaluate(() => document.documentElement.lang), "vi");
    assert.equal(await page.title(), "Varoke Castrel");
    assert.equal(await page.evaluate(() => document.characterSet), "UTF-8");
    assert.equal(await page.getAttribute("meta[name=viewport]", "content"), "width=device-width, initial-scale=1");
    assert.equal(await text(page, "#ilab"), "…");
    for (const sel of ["#isub", "#warn", "#list", "#srv", "#key"]) {
      assert.equal(await text(page, sel), "", sel);
    }
    for (const [sel, t] of [["#all1", "▶ Bật tất cả"], ["#all0", "■ Tắt tất cả"], ["#add", "＋ Thêm đích"]]) {
      assert.equal(await text(page, sel), t);
    }

    // The page polls on a fixed beat and does not wait for the held answer.
    await waitFor(() => polls(reqs).length >= 3, {timeout: 5000, what: "polls while the first is unanswered"});
    const [first, , third] = polls(reqs);
    assert.ok(third.at - first.at >= 1500, "one poll a second, not faster");
    assert.equal(await text(page, "#ilab"), "…");

    release();
    await untilText(page, "#ilab", "Chờ OBS");
    await page.unroute("**/api/state");
    const dot = await page.locator("#idot").evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(dot, COLOURS.yel);

    // Everything the page needs is in the page: nothing is fetched from elsewhere.
    const foreign = reqs.filter((r) => !r.url.startsWith(app.url + "/"));
    assert.deepEqual(foreign, []);
  });

  test("with no destination the list shows the empty note and the OBS box the ingest", async () => {
    await untilText(page, "#srv", `rtmp://127.0.0.1:${app.inPort}/live`);
    assert.equal(await text(page, "#key"), app.inKey);
    assert.equal(await page.locator("#list").evaluate((e) => e.innerText), "Chưa có đích phát nào.\nBấm “Thêm đích” để bắt đầu.");
    const note = await page.locator("#list .empty").evaluate((e) => [getComputedStyle(e).textAlign, getComputedStyle(e).color]);
    assert.deepEqual(note, ["center", COLOURS.mu]);
    assert.equal(await text(page, "#isub"), "");
    assert.equal(await text(page, "#warn"), "");
    assert.equal(await text(page, ".obs h2"), "Trong OBS: Thiết đặt → Luồng (Settings → Stream), Dịch vụ: Tự chọn... (Service: Custom...):");
    for (const [sel, label] of [["#srv", "Máy chủ"], ["#key", "Khoá luồng"]]) {
      assert.equal(await page.getAttribute(sel, "title"), "Bấm để chép");
      assert.equal(await page.getAttribute(sel, "aria-label"), label + ", bấm để chép");
      assert.equal(await page.locator(sel).evaluate((e) => e.closest("button")), null, "a line to select, not inside a button");
    }

    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], {origin: app.url});
    await page.click("#key");
    await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === app.inKey,
      {timeout: 3000, what: "the input key on the clipboard"});
    await page.click("#srv");
    await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === `rtmp://127.0.0.1:${app.inPort}/live`,
      {timeout: 3000, what: "the server on the clipboard"});

    // "▶ Bật tất cả" with nothing to switch on says what comes first, and sends nothing.
    const sent = posts(reqs).length;
    await page.click("#all1");
    assert.equal(await text(page, "#list .eh"),
      "Chưa có đích nào để bật: bấm “＋ Thêm đích”, dán khoá luồng của nền tảng, rồi bật công tắc của đích.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "add");
    assert.equal(posts(reqs).length, sent, "nothing sent");

    await screenshots(page, "empty");
  });

  test("the foot shows the program's version from the state, below everything else", async () => {
    const {version} = await app.state();
    assert.match(version, /^\d+\.\d+\.\d+$/);
    await untilText(page, "#ver", `Varoke Castrel ${version}`);
    const last = await page.evaluate(() => [...document.body.children]
      .filter((e) => !["SCRIPT", "DIALOG"].includes(e.tagName) && !e.hidden).at(-1).id);
    assert.equal(last, "ver");
  });

  test("the visual style: dark theme, sizes of dots, switch and dialog", async () => {
    const st = await page.evaluate(() => {
      const cs = (sel) => getComputedStyle(document.querySelector(sel));
      return {
        bodyBg: cs("body").backgroundColor, bodyTx: cs("body").color, font: cs("body").fontSize,
        lineHeight: cs("body").lineHeight, margin: cs("body").marginTop,
        barBg: cs("#top").backgroundColor, barRadius: cs("#top").borderTopLeftRadius,
        barPad: cs("#top").paddingTop + " " + cs("#top").paddingLeft,
        dot: cs("#idot").width + " " + cs("#idot").height,
        all1: cs("#all1").backgroundColor, all0: cs("#all0").backgroundColor,
        add: cs("#add").backgroundColor, addTx: cs("#add").color, btnRadius: cs("#add").borderTopLeftRadius,
        widths: ["#all1", "#all0", "#add"].map((s) => Math.round(document.querySelector(s).getBoundingClientRect().width)),
        obsBorder: cs(".obs").borderTopStyle, obsFont: cs(".obs").fontSize, lineBg: cs("#srv").backgroundColor,
      };
    });
    assert.deepEqual(st, {
      bodyBg: COLOURS.bg, bodyTx: COLOURS.tx, font: "13px", lineHeight: "18.2px", margin: "10px",
      barBg: COLOURS.card, barRadius: "10px", barPad: "9px 10px", dot: "10px 10px",
      all1: COLOURS.red, all0: "rgb(39, 43, 51)", add: COLOURS.yel, addTx: "rgb(32, 23, 0)", btnRadius: "8px",
      widths: st.widths, obsBorder: "dashed", obsFont: "12px", lineBg: "rgb(16, 18, 22)",
    });
    assert.ok(Math.max(...st.widths) - Math.min(...st.widths) <= 1, `buttons share the width: ${st.widths}`);
  });

  test("adding a destination through the dialog: sent as typed, shown in the list, saved in config.json", async () => {
    await openAdd();
    assert.equal(await text(page, "#ttl"), "Thêm đích phát");
    assert.equal(await page.locator("#pre option:checked").textContent(), "Máy chủ khác (tự nhập)");
    for (const sel of ["#nm", "#ur", "#ky"]) assert.equal(await page.inputValue(sel), "", sel);
    assert.equal(await page.getAttribute("#ky", "type"), "password");
    assert.equal(await page.getAttribute("#ky", "placeholder"), "");
    assert.equal(await page.getAttribute("#nm", "placeholder"), "VD: Facebook trang chính");
    assert.equal(await page.getAttribute("#ur", "placeholder"), "rtmp://…");
    assert.deepEqual(await page.locator("#pre option").allTextContents(),
      ["Máy chủ khác (tự nhập)", "YouTube", "Facebook", "TikTok", "Twitch", "Kick"]);
    assert.deepEqual(await page.locator("#dlg label").allTextContents(),
      ["Nền tảng", "Tên đích (để bạn nhận ra)", "Máy chủ (URL RTMP)", "Khoá luồng (Stream key)"]);
    assert.deepEqual(await page.locator("#dlg button").allTextContents(), ["Hiện", "Huỷ", "Lưu"]);

    await page.selectOption("#pre", {label: "YouTube"});
    assert.equal(await page.inputValue("#ur"), YT);
    assert.equal(await page.inputValue("#nm"), "YouTube");
    await page.fill("#nm", "  Kênh chính  ");
    await page.fill("#ky", " abcdefghij ");
    const before = posts(reqs).length;
    await page.click("#ok");
    await page.waitForFunction(() => !document.getElementById("dlg").open);

    const sent = posts(reqs).slice(before);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].url, app.url + "/api/dest");
    assert.equal(sent[0].contentType, "application/json");
    assert.equal(sent[0].body, JSON.stringify({id: "", name: "  Kênh chính  ", preset: "YouTube", url: YT, key: " abcdefghij "}));

    const c = await untilCard(page, "Kênh chính", () => true, {what: "new card"});
    assert.deepEqual([c.on, c.status, c.statusColour, c.dotColour], [false, "Tắt", COLOURS.mu, COLOURS.grey]);
    const saved = configDest("Kênh chính");
    assert.ok(saved, "the destination is in config.json");
    assert.deepEqual([saved.preset, saved.url, saved.enabled], ["YouTube", YT, false]);
    assert.match(saved.id, /^[0-9a-f]{10}$/);
    assert.notEqual(saved.key, "abcdefghij", "the key is not stored in clear");
    assert.equal((await findDest("Kênh chính")).keyHint, "abc••••ij");
  });

  test("a double click on Lưu saves once", async () => {
    const count = (await app.state()).dests.length;
    const before = posts(reqs).length;
    await openAdd();
    await page.fill("#nm", "Một lần");
    await page.fill("#ur", "rtmp://127.0.0.1:9/once");
    await page.dblclick("#ok");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
    await untilCard(page, "Một lần", () => true);
    await page.waitForTimeout(300);
    assert.equal(posts(reqs).slice(before).filter((r) => r.url.endsWith("/api/dest")).length, 1);
    assert.equal((await app.state()).dests.length, count + 1);
  });

  test("a name is required: the error stays in the open dialog with what was typed", async () => {
    const destsBefore = (await app.state()).dests.length;
    await openAdd();
    await page.fill("#nm", "   ");
    await page.fill("#ur", "rtmp://127.0.0.1:9/x");
    await page.fill("#ky", "k");
    await page.click("#ok");
    await untilText(page, "#er", "Hãy đặt tên cho đích");
    assert.equal(await page.evaluate(() => document.getElementById("dlg").open), true);
    assert.equal(await page.inputValue("#ur"), "rtmp://127.0.0.1:9/x");
    assert.equal(await page.locator("#er").evaluate((e) => getComputedStyle(e).color), COLOURS.errText);

    await page.fill("#nm", "Có tên");
    await page.fill("#ur", "http://example.invalid/x");
    await page.click("#ok");
    await untilText(page, "#er", "Địa chỉ máy chủ phải bắt đầu bằng rtmp:// hoặc rtmps://");
    assert.equal(await page.evaluate(() => document.getElementById("dlg").open), true);

    // "Huỷ" closes (once the typed text may go) and sends nothing; the next opening starts afresh.
    const sentBefore = posts(reqs).length;
    page.once("dialog", (d) => d.accept());
    await page.click("#cancel");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
    await page.waitForTimeout(300);
    assert.equal(posts(reqs).length, sentBefore);
    assert.equal((await app.state()).dests.length, destsBefore);
    await openAdd();
    assert.deepEqual([await page.inputValue("#nm"), await page.inputValue("#ur"), await text(page, "#er")], ["", "", ""]);
    await page.click("#cancel");
  });

  test("preset rules: a URL row overwrites the URL, a preset fills only an empty name", async () => {
    await openAdd();
    const field = async () => [await page.inputValue("#nm"), await page.inputValue("#ur")];
    await page.fill("#nm", "Của tôi");
    await page.fill("#ur", "rtmp://127.0.0.1:9/riêng");
    const steps = [
      ["TikTok", ["Của tôi", "rtmp://127.0.0.1:9/riêng"]],
      ["YouTube", ["Của tôi", YT]],
      ["Máy chủ khác (tự nhập)", ["Của tôi", YT]],
      ["Facebook", ["Của tôi", "rtmps://live-api-s.facebook.com:443/rtmp/"]],
      ["Twitch", ["Của tôi", "rtmp://live.twitch.tv/app"]],
      ["Kick", ["Của tôi", "rtmps://fa723fc1b171.global-contribute.live-video.net/app"]],
    ];
    for (const [label, want] of steps) {
      await page.selectOption("#pre", {label});
      assert.deepEqual(await field(), want, label);
    }
    await page.fill("#nm", "");
    await page.fill("#ur", "rtmp://127.0.0.1:9/riêng");
    await page.selectOption("#pre", {label: "TikTok"});
    assert.deepEqual(await field(), ["TikTok", "rtmp://127.0.0.1:9/riêng"]);
    await page.selectOption("#pre", {label: "Twitch"});
    assert.deepEqual(await field(), ["TikTok", "rtmp://live.twitch.tv/app"]);
    page.once("dialog", (d) => d.accept());
    await page.click("#cancel");
  });

  test("opening a stored destination selects its preset row without choosing it", async () => {
    await app.post("/api/dest", {id: "", name: "YT riêng", preset: "YouTube", url: "rtmp://127.0.0.1:9/own", key: ""});
    await app.post("/api/dest", {id: "", name: "Lạ", preset: "Không biết", url: "rtmp://127.0.0.1:9/odd", key: ""});
    for (const [name, row, url] of [["YT riêng", "YouTube", "rtmp://127.0.0.1:9/own"], ["Lạ", "Máy chủ khác (tự nhập)", "rtmp://127.0.0.1:9/odd"]]) {
      await untilCard(page, name, () => true);
      await cardLocator(page, name).locator("button", {hasText: "Sửa"}).click();
      await page.waitForFunction(() => document.getElementById("dlg").open);
      assert.equal(await text(page, "#ttl"), "Sửa đích phát");
      assert.equal(await page.locator("#pre option:checked").textContent(), row, name);
      assert.deepEqual([await page.inputValue("#nm"), await page.inputValue("#ur")], [name, url]);
      assert.equal(await page.getAttribute("#ky", "placeholder"), "", "no key, no placeholder");
      await page.click("#cancel");
    }
  });

  test("editing: the key field is empty with the hint as placeholder, and an empty key keeps the key", async () => {
    const id = (await findDest("Kênh chính")).id;
    await cardLocator(page, "Kênh chính").locator("button", {hasText: "Sửa"}).click();
    await page.waitForFunction(() => document.getElementById("dlg").open);
    assert.equal(await text(page, "#ttl"), "Sửa đích phát");
    assert.equal(await page.inputValue("#ky"), "");
    assert.equal(await page.getAttribute("#ky", "placeholder"), "Để trống để giữ khoá cũ (abc••••ij)");
    assert.equal(await page.locator("#pre option:checked").textContent(), "YouTube");
    assert.equal(await page.inputValue("#ur"), YT);

    await page.fill("#nm", "Kênh 2");
    const before = posts(reqs).length;
    await page.click("#ok");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
    assert.equal(posts(reqs)[before].body, JSON.stringify({id, name: "Kênh 2", preset: "YouTube", url: YT, key: ""}));
    await untilCard(page, "Kênh 2", () => true);
    const d = await findDest("Kênh 2");
    assert.deepEqual([d.id, d.hasKey, d.keyHint], [id, true, "abc••••ij"]);

    // A new key replaces the old one.
    await cardLocator(page, "Kênh 2").locator("button", {hasText: "Sửa"}).click();
    await page.waitForFunction(() => document.getElementById("dlg").open);
    await page.fill("#ky", "zyxwvutsrq");
    await page.click("#ok");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
    await waitFor(async () => (await findDest("Kênh 2")).keyHint === "zyx••••rq", {what: "the new key's hint"});
  });

  test("the switch starts and stops a destination", async () => {
    const id = (await findDest("Kênh 2")).id;
    const sw = cardLocator(page, "Kênh 2").locator("input[type=checkbox]");
    const drawn = await cardLocator(page, "Kênh 2").locator(".sw").boundingBox();
    assert.deepEqual([Math.round(drawn.width), Math.round(drawn.height)], [38, 22]);
    // What takes the click reaches past the drawn track: 24 px at least each way.
    const box = await sw.boundingBox();
    assert.ok(box.width >= 38 && box.height >= 24, `hit area ${box.width}×${box.height}`);
    const before = posts(reqs).length;
    await sw.click();
    const c = await untilCard(page, "Kênh 2", (x) => x.on && x.status === "Chờ OBS bắt đầu phát", {what: "started card"});
    assert.equal(c.dotColour, COLOURS.yel);
    assert.equal(c.statusColour, COLOURS.mu);
    assert.equal(posts(reqs)[before].url, `${app.url}/api/dest/${id}/start`);
    assert.equal(posts(reqs)[before].contentType, "application/json");
    assert.equal((await findDest("Kênh 2")).enabled, true);
    assert.equal(configDest("Kênh 2").enabled, true);
    const knob = async () => cardLocator(page, "Kênh 2").locator(".sw i").evaluate((e) => getComputedStyle(e).left);
    await waitFor(async () => (await knob()) === "19px", {timeout: 2000, what: "the knob at 19 px"});
    assert.equal(await cardLocator(page, "Kênh 2").locator(".sw i").evaluate((e) => getComputedStyle(e).width), "16px");
    const track = await cardLocator(page, "Kênh 2").locator(".sw b").evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(track, COLOURS.red);

    await sw.click();
    const off = await untilCard(page, "Kênh 2", (x) => !x.on && x.status === "Tắt", {what: "stopped card"});
    assert.equal(off.dotColour, COLOURS.grey);
    assert.equal(posts(reqs).at(-1).url, `${app.url}/api/dest/${id}/stop`);
    assert.equal((await findDest("Kênh 2")).enabled, false);
    assert.equal(configDest("Kênh 2").enabled, false);
    await waitFor(async () => (await knob()) === "3px", {timeout: 2000, what: "the knob back at 3 px"});
  });

  test("a switch held down across polls that change its card still acts on release", async () => {
    const sw = cardLocator(page, "Lạ").locator("input[type=checkbox]");
    const box = await sw.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    // While the button is down the card's content changes on the program's side.
    const id = (await findDest("Lạ")).id;
    await app.post("/api/dest", {id, name: "Lạ 2", preset: "", url: "rtmp://127.0.0.1:9/odd2", key: "newkey"});
    await app.post(`/api/dest/${(await findDest("YT riêng")).id}/start`);
    await untilCard(page, "Lạ 2", () => true, {what: "a poll renaming the held card"});
    await untilCard(page, "YT riêng", (x) => x.on, {what: "a poll redrawing the list"});
    await page.mouse.up();
    await untilCard(page, "Lạ 2", (x) => x.on, {what: "card switched on by the held press"});
    await waitFor(async () => (await findDest("Lạ 2")).enabled, {what: "the destination started"});
  });

  test("▶ Bật tất cả and ■ Tắt tất cả act on every destination", async () => {
    await page.click("#all1");
    await waitFor(async () => (await app.state()).dests.every((d) => d.enabled), {what: "all enabled"});
    await waitFor(async () => (await cards(page)).every((c) => c.on), {what: "all switches on"});
    assert.ok(app.config().dests.every((d) => d.enabled));
    assert.equal(posts(reqs).at(-1).url, app.url + "/api/all/start");

    await page.click("#all0");
    await waitFor(async () => (await app.state()).dests.every((d) => !d.enabled && d.state === "off"), {what: "all stopped"});
    await waitFor(async () => (await cards(page)).every((c) => !c.on && c.status === "Tắt"), {what: "all switches off"});
    assert.ok(app.config().dests.every((d) => !d.enabled));
    assert.equal(posts(reqs).at(-1).url, app.url + "/api/all/stop");
  });

  test("a name with & and < is shown as typed, never as markup", async () => {
    const name = `Tom & Jerry <b>đậm</b> "x" <img src=x onerror="window.hit=1">`;
    await addThroughDialog({name, url: "rtmp://127.0.0.1:9/a&b", key: ""});
    const c = await untilCard(page, name, () => true, {what: "card with markup in its name"});
    assert.equal(c.nameHasMarkup, false);
    assert.equal(await page.evaluate(() => window.hit), undefined);
    assert.equal(configDest(name).url, "rtmp://127.0.0.1:9/a&b");

    let asked;
    page.once("dialog", (d) => { asked = d.message(); d.dismiss(); });
    await cardLocator(page, name).locator("button", {hasText: "Xoá"}).click();
    await waitFor(() => asked !== undefined, {what: "the confirmation"});
    assert.equal(asked, `Xoá đích “${name}”?`);
  });

  test("deleting asks first: cancelled sends nothing, accepted removes the destination", async () => {
    const count = (await cards(page)).length;
    const before = posts(reqs).length;
    let asked;
    page.once("dialog", (d) => { asked = d.message(); d.dismiss(); });
    await cardLocator(page, "Kênh 2").locator("button", {hasText: "Xoá"}).click();
    await waitFor(() => asked !== undefined, {what: "the confirmation"});
    assert.equal(asked, "Xoá đích “Kênh 2”?");
    await page.waitForTimeout(300);
    assert.equal(posts(reqs).length, before, "nothing sent");
    assert.ok(await findDest("Kênh 2"));
    assert.equal((await cards(page)).length, count);

    const id = (await findDest("Kênh 2")).id;
    page.once("dialog", (d) => d.accept());
    await cardLocator(page, "Kênh 2").locator("button", {hasText: "Xoá"}).click();
    await waitFor(async () => !(await card(page, "Kênh 2")), {what: "card removed"});
    assert.equal(posts(reqs).at(-1).url, `${app.url}/api/dest/${id}/delete`);
    assert.equal(await findDest("Kênh 2"), undefined);
    assert.equal(configDest("Kênh 2"), undefined);
    assert.equal((await cards(page)).length, count - 1);
  });

  test("durations and rates as the cards write them", async () => {
    const out = await page.evaluate(() => ({
      durs: [65, 5, 3661, 3725, 59, 0, 3723].map(dur),
      rates: [2705, 999, 1234567, 2499.5].map(thousands),
      live: status({state: "live", kbps: 2499.5, secs: 3725, slow: false, videoDropped: 0, msg: ""}),
      slow: status({state: "live", kbps: 812.4, secs: 59, slow: true, videoDropped: 3, msg: ""}),
      // Video dropped in the last 10 s keeps the words while the queue has caught up.
      lately: status({state: "live", kbps: 812.4, secs: 59, slow: false, videoDropped: 0.4, msg: ""}),
      under: ["slow", "behind 2", "behind 2.05", "behind 4.5", "failed"].map((k) => liveLine({id: "none", state: "live", kbps: 880,
        secs: 60, slow: k === "slow", videoDropped: k === "slow" ? 12.5 : 0, behind: Number(k.split(" ")[1] || 0),
        failures: k === "failed" ? 2 : 0}).text),
      error: [0, 5].map((retryIn) => status({state: "error", enabled: true, failures: 1, retryIn, msg: "Connection refused", kbps: 0, secs: 0})),
      labels: ["off", "waiting", "connecting", "live"].map((s) => status({state: s, msg: "", kbps: 0, secs: 0, failures: 0})),
    }));
    assert.deepEqual(out, {
      durs: ["1:05", "5 giây", "1:01:01", "1:02:05", "59 giây", "0 giây", "1:02:03"],
      rates: ["2.705", "999", "1.234.567", "2.500"],
      live: "2.500 kbps · 1:02:05",
      slow: "812 kbps · 59 giây · ⚠ mạng chậm, đang bỏ bớt hình",
      lately: "812 kbps · 59 giây · ⚠ mạng chậm, đang bỏ bớt hình",
      // behind live shows only past 2 s, on the line under the rate
      under: ["Bỏ 12,5 % hình trong 10 s qua", "", "Trễ 2,05 s so với trực tiếp", "Trễ 4,5 s so với trực tiếp",
        "Đã lỗi 2 lần kể từ khi bật"],
      // The reason is on a line of its own, kept through the attempts.
      error: ["Lỗi, thử lại…", "Lỗi, thử lại sau 5 giây"],
      labels: ["Tắt", "Sẵn sàng, chờ OBS", "Đang kết nối…", "0 kbps · 0 giây"],
    });
  });

  test("every POST is JSON; stored keys never reach the page; the input key only in the OBS box", async () => {
    const sent = posts(reqs);
    assert.ok(sent.length > 5);
    for (const r of sent) assert.equal(r.contentType, "application/json", r.url);
    const html = await page.evaluate(() => document.documentElement.outerHTML +
      [...document.querySelectorAll("input")].map((i) => i.value + i.placeholder).join(""));
    for (const k of ["abcdefghij", "zyxwvutsrq", "newkey"]) assert.ok(!html.includes(k), k);
    const where = await page.evaluate((k) => [...document.querySelectorAll("body *")]
      .filter((e) => [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.includes(k))).map((e) => e.id), app.inKey);
    assert.deepEqual(where, ["key"]);
  });

  test("the dialog keeps to the window: 360 px wide, 94 % on a narrow dock", async () => {
    for (const [w, want] of [[1280, 360], [320, Math.round(320 * 0.94)]]) {
      await page.setViewportSize({width: w, height: 640});
      await openAdd();
      const box = await page.locator("#dlg").boundingBox();
      assert.ok(Math.abs(box.width - want) <= 1, `${w}: ${box.width}`);
      const r = await page.locator("#dlg").evaluate((e) => [getComputedStyle(e).borderTopLeftRadius,
        getComputedStyle(e).backgroundColor]);
      assert.deepEqual(r, ["12px", COLOURS.card]);
      await page.click("#cancel");
    }
  });

  test("when the program stops, Mất kết nối với Varoke Castrel shows within a second and the last drawing stays", async () => {
    await untilText(page, "#ilab", "Chờ OBS");
    const drawing = async () => page.evaluate(() => ({
      dot: document.getElementById("idot").className,
      sub: document.getElementById("isub").textContent,
      list: document.getElementById("list").innerText,
      srv: document.getElementById("srv").textContent,
      key: document.getElementById("key").textContent,
    }));
    const last = await drawing();
    assert.ok(last.list.includes("YT riêng"));
    const stopped = Date.now();
    const exited = app.stop();
    await untilText(page, "#ilab", "Mất kết nối với Varoke Castrel", 3000);
    const took = Date.now() - stopped;
    await exited;
    assert.ok(took <= 1500, `took ${took} ms`);
    assert.deepEqual(await drawing(), last);
    // Polling goes on once a second and every failed poll keeps it so.
    const from = Date.now();
    await page.waitForTimeout(3000);
    const n = polls(reqs, from).length;
    assert.ok(n >= 2 && n <= 4, `${n} polls in 3 s`);
    assert.equal(await text(page, "#ilab"), "Mất kết nối với Varoke Castrel");
    assert.deepEqual(await drawing(), last);
  });
});

describe("control page without ffmpeg", () => {
  let page;

  useStage(async (s) => {
    await s.program({
      name: "noff",
      env: {PATH: s.tempDir("nopath")},
      dests: [
        {id: "0000000001", name: "Không ffmpeg", preset: "", url: "rtmp://127.0.0.1:9/live", key: "secretkey1", enabled: true},
      ],
    });
    page = await s.openPage();
  });

  test("the missing ffmpeg is a warning box and an error on the destination", async () => {
    await untilText(page, "#warn", "Chưa tìm thấy ffmpeg: hãy để ffmpeg cạnh file này hoặc cài vào PATH.");
    const box = await page.locator("#warn > div").evaluate((e) => ({
      n: e.parentElement.children.length, bold: e.querySelector("b").textContent,
      bg: getComputedStyle(e).backgroundColor, border: getComputedStyle(e).borderTopColor, color: getComputedStyle(e).color,
      radius: getComputedStyle(e).borderTopLeftRadius,
    }));
    assert.deepEqual(box, {n: 1, bold: "ffmpeg", bg: "rgb(58, 18, 23)", border: "rgb(107, 28, 37)", color: "rgb(255, 179, 186)", radius: "10px"});
    const c = await untilCard(page, "Không ffmpeg", (x) => x.status === "Chưa tìm thấy ffmpeg", {what: "error card"});
    assert.deepEqual([c.on, c.statusColour, c.dotColour], [true, COLOURS.errText, COLOURS.red]);
  });
});

// An ffmpeg found but not fit to run: why, on the page and on the card.
const unfitFFmpegs = [
  {
    what: "too old", name: "oldff", dest: "Bản cũ",
    // Answers -version as Ubuntu 18.04's 3.4 does.
    versionCall: "  printf 'ffmpeg version 3.4.11-0ubuntu0.1 Copyright (c) 2000-2022 the FFmpeg developers\\n'\n" +
      "  printf 'libavformat    57. 83.100 / 57. 83.100\\n'\n  exit 0\n",
    warn: "Bản ffmpeg 3.4.11 quá cũ, cần bản 4.0 trở lên. Hãy đặt bản mới cạnh app này rồi chạy lại.",
    bold: "ffmpeg", ff: "ffmpeg 3.4.11 · ", card: "ffmpeg quá cũ, cần bản 4.0 trở lên",
  },
  {
    what: "that cannot run", name: "deadff", dest: "Thiếu DLL",
    // As one whose loader fails: a line on stderr, no version.
    versionCall: "  echo 'ffmpeg: error while loading shared libraries: libavdevice.so.59' >&2\n  exit 127\n",
    warn: "⚠ ffmpeg không chạy được (thiếu DLL?): hãy chép lại ffmpeg.exe có trong file zip của Varoke Castrel " +
      "(hoặc một bản ffmpeg khác cùng mọi file .dll đi với nó) vào cạnh app này rồi chạy lại app.",
    bold: null, ff: "ffmpeg (không rõ bản) · ", card: "ffmpeg không chạy được (thiếu DLL?)",
  },
];

for (const unfit of unfitFFmpegs) describe(`control page with an ffmpeg ${unfit.what}`, () => {
  let page, ffmpeg;

  useStage(async (s) => {
    // Run as anything but -version, it waits: it should never be.
    const binDir = s.tempDir(unfit.name);
    ffmpeg = binDir + "/ffmpeg";
    fs.writeFileSync(ffmpeg, "#!/bin/sh\n" +
      "if [ \"$1\" = -version ]; then\n" + unfit.versionCall + "fi\nexec /bin/sleep 600\n", {mode: 0o755});
    await s.program({
      name: unfit.name,
      env: {PATH: binDir},
      dests: [
        {id: "0000000001", name: unfit.dest, preset: "", url: "rtmp://127.0.0.1:9/live", key: "secretkey1", enabled: true},
      ],
    });
    page = await s.openPage();
  });

  test("a warning says why, its path is shown, and the destination says why it waits", async () => {
    await untilText(page, "#warn", unfit.warn);
    assert.equal(await page.locator("#warn > div").count(), 1);
    if (unfit.bold) assert.equal(await page.locator("#warn b").textContent(), unfit.bold);
    assert.equal(await text(page, "#ff"), unfit.ff + ffmpeg);
    const c = await untilCard(page, unfit.dest, (x) => x.status === unfit.card, {what: "error card"});
    assert.deepEqual([c.on, c.statusColour, c.dotColour], [true, COLOURS.errText, COLOURS.red]);
  });
});

