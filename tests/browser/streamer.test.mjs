// The page as a streamer meets it, in a dock 320 px wide and in a desktop
// window: OBS's port held by another program, stopping everything, the
// program out of reach, a failing destination tried again at once, the OBS
// box from the keyboard, the dialog guarding what was typed, what screen
// readers are told, and what the graphs and the stream box show across gaps.
import {describe, test} from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import {screenshots, freePort, waitFor} from "./lib/harness.mjs";
import {COLOURS, text, untilText, untilCard, cardLocator, posts} from "./lib/page.mjs";
import {useStage} from "./lib/stage.mjs";

const LIVE = /^[\d.]+ kbps · (\d+ giây|\d+(:\d\d){1,2})$/;

// WCAG's contrast ratio of two computed colours ("rgb(r, g, b)").
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/\d+/g).slice(0, 3).map((x) => {
      const v = Number(x) / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

async function answer(page, click, reply) {
  let asked;
  page.once("dialog", (d) => {
    asked = d.message();
    reply ? d.accept() : d.dismiss();
  });
  await click();
  await waitFor(() => asked !== undefined, {what: "the question"});
  return asked;
}

const dialogOpen = (page) => page.evaluate(() => document.getElementById("dlg").open);

describe("OBS's port held by another program", () => {
  let holder, app, page;

  useStage(async (s) => {
    holder = net.createServer();
    await new Promise((r) => holder.listen(0, "127.0.0.1", r));
    // A test frees the port; what is left of it goes with the stage.
    s.own(holder, () => new Promise((r) => (holder.listening ? holder.close(r) : r())));
    app = await s.program({name: "port", inPort: holder.address().port});
    page = await s.openPage();
  });

  test("never counted as listening, told once in the log, and on the page with the port and what to do", async () => {
    const port = String(app.inPort);
    const box = page.locator("#warn .wb").filter({hasText: "đang bị chương trình khác dùng"});
    await box.waitFor({timeout: 10000});
    const t = await box.textContent();
    assert.ok(t.includes("Cổng " + port + " đang bị chương trình khác dùng"), t);
    assert.ok(t.includes("-in"), t);
    // The header says it too, in red: OBS cannot reach the program at all.
    await untilText(page, "#isub", "Cổng OBS đang bị chiếm");
    assert.equal(await page.locator("#top").evaluate((e) => getComputedStyle(e).borderLeftColor), COLOURS.red);
    for (const w of [320, 360]) {
      await page.setViewportSize({width: w, height: 500});
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth),
        `${w} px: nothing scrolls sideways`);
    }
    await page.setViewportSize({width: 320, height: 640});
    // The ingest child starts again and again; none of its starts may look like listening.
    const seen = [];
    for (let i = 0; i < 25; i++) {
      const s = await app.state();
      seen.push([s.listening, s.inPortTaken]);
      await new Promise((r) => setTimeout(r, 120));
    }
    assert.ok(seen.every(([l, taken]) => l === false && taken === true), JSON.stringify(seen));
    const log = fs.readFileSync(app.logPath, "utf8");
    assert.equal(log.split("\n").filter((l) => l.includes("để nhận từ OBS đang bị chương trình khác dùng")).length, 1, log);
    assert.ok(!log.includes("Address already in use"), "ffmpeg's own lines stay out of the log");
    await screenshots(page, "streamer-port-taken", {fullPage: true});

    // The row of buttons did not move for the warning: it is above it.
    const rowY = (await page.locator("#all0").boundingBox()).y;
    const warnY = (await box.boundingBox()).y;
    assert.ok(warnY > rowY, `warning at ${warnY}, buttons at ${rowY}`);

    await new Promise((r) => holder.close(r));
    await waitFor(async () => (await app.state()).listening === true, {timeout: 10000, what: "the freed port listened on"});
    await box.waitFor({state: "detached", timeout: 5000});
    assert.equal((await page.locator("#all0").boundingBox()).y, rowY, "nothing moved as the warning went");
    assert.equal((await app.state()).inPortTaken, false);
  });

  test("run from a terminal, the program prints the page's address", async () => {
    const out = fs.readFileSync(path.join(app.dir, "program.out"), "utf8");
    assert.ok(out.split("\n").includes(`Trang điều khiển: ${app.url}`), out);
  });
});

describe("a streamer's page with a live stream", () => {
  let app, pub, page, reqs;

  useStage(async (s) => {
    const nginx = await s.receiver();
    const deadPort = await freePort();
    app = await s.program({
      name: "streamer",
      dests: [
        {id: "00000000s1", name: "YouTube chính", preset: "YouTube", url: nginx.url, key: "ytkey12345", enabled: true},
        {id: "00000000s2", name: "Facebook trang", preset: "Facebook", url: nginx.url, key: "fbkey12345", enabled: true},
        {id: "00000000s3", name: "TikTok lỗi", preset: "TikTok", url: `rtmp://127.0.0.1:${deadPort}/live`, key: "ttkey12345", enabled: true},
      ],
    });
    const browser = await s.openBrowser();
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], {origin: app.url});
    page = await s.openPage({record: true});
    reqs = s.reqs;
    pub = await s.publish({bitrate: "1500k"});
    for (const name of ["YouTube chính", "Facebook trang"]) {
      await untilCard(page, name, (c) => LIVE.test(c.status), {timeout: 25000, what: "live card"});
    }
  });

  test("counts at a glance: live and in error in the header and in the tab's title", async () => {
    await untilCard(page, "TikTok lỗi", (c) => c.dotColour === COLOURS.red, {timeout: 20000, what: "error card"});
    await untilText(page, "#isub", "2 đích đang phát · 1 đích lỗi", 10000);
    await page.waitForFunction(() => document.title === "2 đang phát · 1 lỗi · Varoke Castrel", null, {timeout: 10000});
    await screenshots(page, "streamer-live");
  });

  test("upload needed: the input's rate times the destinations switched on, against what they send", async () => {
    // Past the first seconds, in which a destination that starts gets the current GOP at once.
    await page.waitForFunction(() => S && S.dests.filter((d) => d.state === "live" && d.secs >= 8).length === 2 &&
      /đang gửi/.test(document.getElementById("need").textContent), null, {timeout: 20000});
    const need = await text(page, "#need");
    const m = need.match(/^Mạng tải lên cần khoảng ([\d,]+) Mbit\/s \(3 đích × ([\d,]+) Mbit\/s\) · đang gửi ([\d,]+) Mbit\/s$/);
    assert.ok(m, need);
    const [total, each, sending] = m.slice(1).map((x) => Number(x.replace(",", ".")));
    assert.ok(each > 1 && each < 2.5, `the publisher sends about 1,6 Mbit/s: ${need}`);
    assert.ok(Math.abs(total - 3 * each) <= 0.15, need);
    // Two of the three are live; the failing one sends nothing.
    assert.ok(sending > 0.3 * total && sending < 0.9 * total, need);
  });

  test("a failing destination: its reason stays through the next attempt, and Thử lại ngay tries at once", async () => {
    const card = cardLocator(page, "TikTok lỗi");
    const failures = async () => (await app.state()).dests.find((d) => d.id === "00000000s3").failures;
    // Wait for a back-off long enough to tell a retry from its end: 6 s or more.
    await page.waitForFunction(() => {
      const d = S && S.dests.find((x) => x.id === "00000000s3");
      const c = [...document.querySelectorAll("#list .c")].find((x) => x._d && x._d.id === "00000000s3");
      return d && d.state === "error" && d.retryIn >= 5 && c && !c.querySelector(".rt").hidden;
    }, null, {timeout: 30000, polling: 100});
    const rt = card.locator(".rt");
    assert.equal(await rt.textContent(), "Thử lại ngay");
    const box = await rt.boundingBox();
    assert.ok(box.height >= 24 && box.width >= 24, `Thử lại ngay ${box.width}×${box.height}`);
    await screenshots(page, "streamer-backoff");
    const before = await failures();
    const sent = posts(reqs).length;
    await rt.click();
    await waitFor(() => posts(reqs).at(sent)?.url === app.url + "/api/retry/00000000s3", {what: "the retry sent"});
    await waitFor(async () => (await failures()) === before + 1, {timeout: 3000, what: "an attempt at once"});
    // The series starts over: the next wait is the first one, 3 s.
    const d = (await app.state()).dests.find((x) => x.id === "00000000s3");
    assert.ok(d.retryIn <= 3, `next wait ${d.retryIn}`);
  });

  test("the last reason of a failure stays on the card while the next attempt connects, Thử lại ngay in place", async () => {
    // The page's own memory of the last failure, fed the states a destination
    // goes through: failed, connecting again, live, and switched off.
    const out = await page.evaluate(() => {
      const base = {id: "zz", name: "Thử", preset: "", url: "rtmp://x", keyHint: "", hasKey: false, keyLost: false,
        enabled: true, kbps: 0, bytes: 0, secs: 0, slow: false, failures: 3, retryIn: 0, videoDropped: 0, why: "", msg: ""};
      const c = makeCard();
      const lines = [];
      for (const d of [
        {...base, state: "error", msg: "rtmp://x/***: Connection refused", why: "Máy chủ từ chối kết nối", retryIn: 6},
        {...base, state: "connecting", msg: "Đang kết nối…"},
        {...base, state: "error", msg: "rtmp://x/***: Connection timed out", why: "Máy chủ không trả lời kịp", retryIn: 12},
        {...base, state: "waiting", msg: "OBS đã dừng, chờ phát lại"},
        {...base, state: "live", kbps: 1500, secs: 3},
        {...base, state: "connecting", msg: "Đang kết nối…"},
        {...base, state: "error", msg: "rtmp://x/***: Connection refused", why: "Máy chủ từ chối kết nối", retryIn: 3, failures: 4},
        {...base, state: "off", enabled: false, failures: 4},
      ]) {
        rememberFailure(d);
        fillCard(c, d);
        const rt = c._rt.hidden ? "" : c._rt.disabled ? "disabled" : "enabled";
        lines.push([c._st.textContent, c._rs.textContent, c._why.textContent, c._mt.textContent, rt]);
      }
      lastFail.delete("zz");
      return lines;
    });
    const refused = ["Máy chủ từ chối kết nối", "rtmp://x/***: Connection refused"];
    const late = ["Máy chủ không trả lời kịp", "rtmp://x/***: Connection timed out"];
    assert.deepEqual(out, [
      ["Lỗi, thử lại sau 6 giây", ...refused, "Đã lỗi 3 lần kể từ khi bật", "enabled"],
      ["Đang kết nối lại…", ...refused, "Đã lỗi 3 lần kể từ khi bật", "disabled"],
      ["Lỗi, thử lại sau 12 giây", ...late, "Đã lỗi 3 lần kể từ khi bật", "enabled"],
      ["OBS đã dừng, chờ phát lại", ...late, "Đã lỗi 3 lần kể từ khi bật", "disabled"],
      ["1.500 kbps · 3 giây", "", "", "Đã lỗi 3 lần kể từ khi bật", ""],
      ["Đang kết nối lại…", "", "", "Đã lỗi 3 lần kể từ khi bật", "disabled"],
      ["Lỗi, thử lại sau 3 giây", ...refused, "Đã lỗi 4 lần kể từ khi bật", "enabled"],
      // Off: neither the reason nor the failures stay.
      ["Tắt", "", "", "", ""],
    ]);
  });

  test("■ Tắt tất cả asks first, naming how many are live; cancelled, nothing is sent", async () => {
    const sent = posts(reqs).length;
    const asked = await answer(page, () => page.click("#all0"), false);
    assert.equal(asked, "Tắt tất cả? 2 đích đang phát sẽ dừng.");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(posts(reqs).length, sent, "nothing sent");
    assert.equal((await app.state()).dests.filter((d) => d.state === "live").length, 2);
  });

  test("the OBS box: labelled lines, copied from the keyboard, Đã chép said", async () => {
    assert.deepEqual(await page.locator(".obs .cl > span:first-child").allTextContents(), ["Máy chủ", "Khoá luồng"]);
    for (const [id, want] of [["#srv", `rtmp://127.0.0.1:${app.inPort}/live`], ["#key", app.inKey]]) {
      await page.focus(id);
      assert.equal(await page.evaluate(() => document.activeElement.id), id.slice(1));
      await page.keyboard.press("Enter");
      await untilText(page, id + "ok", "✓ Đã chép", 3000);
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), want);
      assert.equal(await text(page, id), want, "the line itself is unchanged");
    }
    // Tab reaches both lines.
    await page.focus("#srv");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "key");
    await screenshots(page, "streamer-copied");
    await untilText(page, "#srvok", "", 5000);

    // A browser that will not copy: the line is selected for Ctrl+C, and the note is no success.
    await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error("no")); });
    await page.click("#key");
    await untilText(page, "#keyok", "Không chép được: đã chọn sẵn, bấm Ctrl+C để chép", 3000);
    assert.equal(await page.evaluate(() => window.getSelection().toString()), app.inKey);
    assert.equal(await page.locator("#keyok").evaluate((e) => getComputedStyle(e).color), COLOURS.yel);
    await screenshots(page, "streamer-copy-refused");
    await page.reload();
    await untilText(page, "#ilab", "OBS đang phát", 5000);
  });

  test("screen readers: buttons named with their destination, state changes and dialog errors announced", async () => {
    const names = await cardLocator(page, "YouTube chính").locator(".ac button").evaluateAll((bs) =>
      bs.filter((b) => !b.hidden).map((b) => b.getAttribute("aria-label")));
    assert.deepEqual(names, ["Sửa “YouTube chính”", "Xoá “YouTube chính”"]);
    // Each card a group named by its destination, the page with its headings and landmarks.
    assert.deepEqual(await cardLocator(page, "YouTube chính").evaluate((c) => [c.getAttribute("role"), c.getAttribute("aria-label")]),
      ["group", "YouTube chính"]);
    assert.deepEqual(await page.evaluate(() => ["header", "nav", "main"].map((t) => document.querySelectorAll(t).length)), [1, 1, 1]);
    assert.equal(await page.evaluate(() => document.querySelector("h1").id), "ilab");
    // A new failure is told with its reason; a failing one going round is not told again.
    const told = await page.evaluate(() => {
      news = [];
      tellChange({state: "connecting", failures: 0}, {name: "X", state: "error", why: "Máy chủ từ chối kết nối", msg: "raw", failures: 1});
      tellChange({state: "connecting", failures: 2}, {name: "X", state: "error", why: "Máy chủ từ chối kết nối", msg: "raw", failures: 3});
      const out = news;
      news = [];
      return out;
    });
    assert.deepEqual(told, ["“X” lỗi: Máy chủ từ chối kết nối"]);
    assert.equal(await page.getAttribute("#say", "aria-live"), "polite");
    assert.equal(await page.getAttribute("#er", "role"), "alert");
    // A destination switched off is announced (it is live: the switch asks first).
    page.once("dialog", (d) => d.accept());
    await cardLocator(page, "Facebook trang").locator("input[type=checkbox]").click();
    await page.waitForFunction(() => document.getElementById("say").textContent.includes("“Facebook trang”: Tắt"), null, {timeout: 5000});
    await cardLocator(page, "Facebook trang").locator("input[type=checkbox]").click();
    await untilCard(page, "Facebook trang", (c) => LIVE.test(c.status), {timeout: 20000, what: "live again"});
  });

  test("at dock width every control is 24 px at least, and controls stand out 3:1", async () => {
    await page.setViewportSize({width: 320, height: 640});
    const small = await page.evaluate(() => [...document.querySelectorAll("body > :not(dialog) button, body > :not(dialog) input")]
      .filter((e) => e.getClientRects().length > 0 && !e.hidden)
      .map((e) => ({id: e.id || e.className || e.type, r: e.getBoundingClientRect()}))
      .filter((x) => x.r.width < 24 || x.r.height < 24)
      .map((x) => `${x.id} ${x.r.width}×${x.r.height}`));
    assert.deepEqual(small, []);
    const look = await page.evaluate(() => ({
      field: getComputedStyle(document.getElementById("nm")).borderTopColor,
      dialogBg: getComputedStyle(document.getElementById("dlg")).backgroundColor,
      card: getComputedStyle(document.querySelector(".sys")).backgroundColor,
      // The start-at-sign-in switch is off here.
      offTrack: getComputedStyle(document.querySelector("#auto + b")).boxShadow,
      off: !document.getElementById("auto").checked,
    }));
    assert.ok(contrast(look.field, look.dialogBg) >= 3, `field border ${look.field} on ${look.dialogBg}`);
    assert.ok(look.off);
    const ring = look.offTrack.match(/rgb\(\d+, \d+, \d+\)/)[0];
    assert.ok(contrast(ring, look.card) >= 3, `off track border ${ring} on ${look.card}`);
  });

  test("graph lines break where polls did not come", async () => {
    await page.route("**/api/state", (r) => r.abort());
    await untilText(page, "#ilab", "Mất kết nối với Varoke Castrel", 3000);
    await new Promise((r) => setTimeout(r, 3500));
    await page.unroute("**/api/state");
    await untilText(page, "#ilab", "OBS đang phát", 5000);
    await page.waitForFunction(() => document.querySelectorAll("#igr polyline.l").length >= 2, null, {timeout: 8000});
    const runs = await page.locator("#igr polyline.l").evaluateAll((ps) => ps.map((p) => p.getAttribute("points").split(" ").length));
    assert.ok(runs.length >= 2 && runs.every((n) => n >= 1), JSON.stringify(runs));
    await screenshots(page, "streamer-graph-gap");
  });

  test("out of reach: every control off, said in one line, a save attempted says it was not saved", async () => {
    await page.click("#add");
    await page.waitForFunction(() => document.getElementById("dlg").open);
    await page.fill("#nm", "Kênh mới");
    await page.fill("#ur", "rtmp://127.0.0.1:9/live");
    await page.route("**/api/**", (r) => r.abort());
    await untilText(page, "#ilab", "Mất kết nối với Varoke Castrel", 3000);
    await page.click("#ok");
    await page.waitForFunction(() => /^Chưa lưu được/.test(document.getElementById("er").textContent), null, {timeout: 5000});
    assert.equal(await dialogOpen(page), true);
    assert.equal(await page.inputValue("#nm"), "Kênh mới", "what was typed stays");
    await screenshots(page, "streamer-lost-save");
    page.once("dialog", (d) => d.accept());
    await page.click("#cancel");
    await page.waitForFunction(() => !document.getElementById("dlg").open);

    const enabled = await page.evaluate(() => [...document.querySelectorAll("body > :not(dialog) button, body > :not(dialog) input")]
      .filter((e) => !e.disabled).map((e) => e.id || e.className));
    assert.deepEqual(enabled, [], "no control can be used");
    assert.equal(await page.locator("#lostl").isVisible(), true);
    assert.match(await text(page, "#lostl"), /^Không kết nối được với Varoke Castrel/);
    await screenshots(page, "streamer-lost", {fullPage: true});

    await page.unroute("**/api/**");
    await untilText(page, "#ilab", "OBS đang phát", 5000);
    assert.equal(await page.locator("#lostl").isVisible(), false);
    assert.equal(await page.locator("#all0").isEnabled(), true);
    assert.equal(await cardLocator(page, "YouTube chính").locator("input[type=checkbox]").isEnabled(), true);
  });

  test("the stream box keeps its last details, greyed, while the input still counts as live", async () => {
    const line = await text(page, "#idet");
    assert.match(line, /^H\.264 640×360 30 fps/);
    await pub.stop();
    pub = null;
    // The input counts as live up to 3 s after the last data; the details are gone before that.
    const seen = await page.waitForFunction(() => {
      if (!S || !S.input || !S.stream || S.stream.videoCodec) return null;
      const e = document.getElementById("idet");
      return {text: e.textContent, colour: getComputedStyle(e).color};
    }, null, {timeout: 10000, polling: 50}).then((h) => h.jsonValue());
    assert.equal(seen.text, line);
    assert.equal(seen.colour, COLOURS.grey);
    await untilText(page, "#ilab", "Chờ OBS", 10000);
    assert.equal(await page.locator("#inbox").isVisible(), false);
  });

  test("with nothing live, ■ Tắt tất cả stops at once", async () => {
    await untilCard(page, "YouTube chính", (c) => !LIVE.test(c.status), {timeout: 10000, what: "not live"});
    let asked = null;
    const listener = (d) => { asked = d.message(); d.dismiss(); };
    page.on("dialog", listener);
    const sent = posts(reqs).length;
    await page.click("#all0");
    await waitFor(() => posts(reqs).slice(sent).some((p) => p.url === app.url + "/api/all/stop"), {what: "stop all sent"});
    page.off("dialog", listener);
    assert.equal(asked, null, "no question when nothing is live");
  });
});

describe("the dialog as a streamer fills it", () => {
  let page, reqs;

  useStage(async (s) => {
    await s.program({name: "dialog"});
    page = await s.openPage({record: true});
    reqs = s.reqs;
    await untilText(page, "#ilab", "Chờ OBS");
  });

  async function openAdd() {
    await page.click("#add");
    await page.waitForFunction(() => document.getElementById("dlg").open);
  }

  test("Esc or Huỷ with typed input asks first; without, it just closes", async () => {
    await openAdd();
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.getElementById("dlg").open, null, {timeout: 2000});

    for (const close of [() => page.keyboard.press("Escape"), () => page.click("#cancel")]) {
      await openAdd();
      await page.fill("#ky", "dán-khoá-ở-đây");
      const asked = await answer(page, close, false);
      assert.equal(asked, "Bỏ những gì vừa nhập? Đích này chưa được lưu.");
      assert.equal(await dialogOpen(page), true, "kept open");
      assert.equal(await page.inputValue("#ky"), "dán-khoá-ở-đây", "the key is still there");
      await answer(page, close, true);
      await page.waitForFunction(() => !document.getElementById("dlg").open);
    }
  });

  test("the key can be shown while typed, and is hidden again at the next opening", async () => {
    await openAdd();
    await page.fill("#ky", "abc123");
    assert.deepEqual([await page.getAttribute("#ky", "type"), await text(page, "#show")], ["password", "Hiện"]);
    await page.click("#show");
    assert.deepEqual([await page.getAttribute("#ky", "type"), await text(page, "#show"), await page.getAttribute("#show", "aria-pressed")],
      ["text", "Ẩn", "true"]);
    await screenshots(page, "streamer-dialog-key-shown");
    page.once("dialog", (d) => d.accept());
    await page.click("#cancel");
    await openAdd();
    assert.equal(await page.getAttribute("#ky", "type"), "password");
    await page.click("#cancel");
  });

  test("each platform says where it shows its server and key; TikTok's empty address is asked for", async () => {
    await openAdd();
    const where = {};
    for (const label of ["Máy chủ khác (tự nhập)", "YouTube", "Facebook", "TikTok", "Twitch", "Kick"]) {
      await page.selectOption("#pre", {label});
      where[label] = await text(page, "#ph");
    }
    assert.match(where.YouTube, /^YouTube Studio/);
    assert.match(where.Facebook, /^Facebook Live Producer/);
    assert.match(where.TikTok, /TikTok LIVE Center/);
    assert.equal(new Set(Object.values(where)).size, 6, "one line each");

    await page.selectOption("#pre", {label: "TikTok"});
    await page.fill("#ur", "  ");
    await page.fill("#ky", "tiktokkey1");
    const sent = posts(reqs).length;
    await page.click("#ok");
    await untilText(page, "#er", "Hãy dán địa chỉ máy chủ (Server URL) mà TikTok cho bạn");
    assert.equal(await page.evaluate(() => document.activeElement.id), "ur");
    assert.equal(posts(reqs).length, sent, "nothing sent");
    await screenshots(page, "streamer-dialog-tiktok");
    await page.fill("#ur", "rtmp://127.0.0.1:9/tiktok");
    await page.fill("#nm", "TikTok chính");
    await page.click("#ok");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
    await untilCard(page, "TikTok chính", () => true);
  });

  test("the server's refusal moves the focus to its field, and goes once that is typed in", async () => {
    await openAdd();
    await page.fill("#ur", "http://127.0.0.1:9/live");
    await page.fill("#nm", "Sai địa chỉ");
    await page.click("#ok");
    await untilText(page, "#er", "Địa chỉ máy chủ phải bắt đầu bằng rtmp:// hoặc rtmps://");
    assert.equal(await page.evaluate(() => document.activeElement.id), "ur");
    await page.keyboard.press("Home");
    await page.keyboard.type("r");
    assert.equal(await text(page, "#er"), "", "the error went with the typing");
    page.once("dialog", (d) => d.accept());
    await page.click("#cancel");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
  });
});
