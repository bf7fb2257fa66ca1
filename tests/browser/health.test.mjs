// Stream health on the control page, with a real publisher in OBS's place
// (the harness's: a test pattern and a mono AAC tone):
// what OBS sends, the key-frame warning with the OBS setting to change, a
// failing destination explained and counting down to its next attempt, the
// bitrate graphs, and a page that cannot reach the program turning grey.
import {describe, test} from "node:test";
import assert from "node:assert/strict";
import {screenshots, startThrottle, freePort} from "./lib/harness.mjs";
import {useStage} from "./lib/stage.mjs";
import {COLOURS, text, untilText, untilTextMatches, untilCard, cardLocator} from "./lib/page.mjs";

const LIVE = /^[\d.]+ kbps · (\d+ giây|\d+(:\d\d){1,2})$/;

// The points of the polylines of an inline SVG graph.
async function graph(locator) {
  return locator.evaluate((g) => ({
    hidden: g.hasAttribute("hidden"),
    height: g.getBoundingClientRect().height,
    lines: [...g.querySelectorAll("polyline")].map((p) => ({
      cls: p.getAttribute("class"),
      points: (p.getAttribute("points") || "").split(" ").filter(Boolean).length,
      stroke: getComputedStyle(p).stroke,
    })),
  }));
}

describe("stream health on the page", () => {
  let throttle, app, pub, page;
  const deadPort = () => freePort();

  const stage = useStage(async (s) => {
    const nginx = await s.receiver();
    // 120 kB/s: about 60 % of what the publisher sends.
    throttle = s.own(await startThrottle(nginx.port, 120000));
    app = await s.program({
      name: "health",
      dests: [
        {id: "00000000b1", name: "Kênh chính", preset: "YouTube", url: nginx.url, key: "mainkey123", enabled: true},
        {id: "00000000b2", name: "Cổng đóng", preset: "", url: `rtmp://127.0.0.1:${await deadPort()}/live`, key: "closedkey9", enabled: true},
      ],
    });
    page = await s.openPage();
  });

  test("no input: no input box and no stream warning", async () => {
    await untilText(page, "#ilab", "Chờ OBS");
    assert.equal(await page.locator("#inbox").isVisible(), false);
    assert.equal(await text(page, "#hwarn"), "");
  });

  test("a healthy stream: what OBS sends, no warning, graphs drawn", async () => {
    pub = await stage.publish({bitrate: "1500k", gop: 60, size: "1280x720", log: "pub-g60.out"});
    await untilText(page, "#ilab", "OBS đang phát", 20000);
    await untilText(page, "#idet", "H.264 1280×720 30 fps keyframe 2 s · AAC 48 kHz mono", 30000);
    await untilTextMatches(page, "#ikbps", /^\d{1,3}(\.\d{3})* kbps$/, 10000);
    const kbps = Number((await text(page, "#ikbps")).split(" ")[0].replaceAll(".", ""));
    assert.ok(kbps > 800 && kbps < 2600, `input rate ${kbps}`);
    assert.equal(await text(page, "#hwarn"), "");

    await untilCard(page, "Kênh chính", (x) => LIVE.test(x.status), {timeout: 20000, what: "live card"});
    // A few polls of upload make a line; the input's rate is the dashed reference.
    await page.waitForTimeout(4000);
    const g = await graph(cardLocator(page, "Kênh chính").locator(".gr"));
    assert.equal(g.hidden, false);
    assert.ok(g.height >= 20, `graph height ${g.height}`);
    const line = g.lines.find((l) => l.cls === "l"), ref = g.lines.find((l) => l.cls === "ref");
    assert.ok(line.points >= 2 && ref.points >= 2, JSON.stringify(g));
    assert.equal(line.stroke, COLOURS.ok);
    const ig = await graph(page.locator("#igr"));
    assert.ok(ig.lines[0].points >= 2, JSON.stringify(ig));
    assert.equal(await cardLocator(page, "Kênh chính").locator(".mt").textContent(), "", "nothing more to say");
    await screenshots(page, "health-healthy", {fullPage: true});
  });

  test("an upload that stays well under the input: within seconds the card says it drops video", async () => {
    const {id} = await app.post("/api/dest", {id: "", name: "Mạng mỏng", preset: "", url: `rtmp://127.0.0.1:${throttle.port}/live`, key: "thinkey77"});
    // Deleted however the test ends: the tests after it count one destination live.
    try {
      await app.post(`/api/dest/${id}/start`);
      await untilCard(page, "Mạng mỏng", (x) => x.status.includes(" kbps · "), {timeout: 20000, what: "thin card live"});
      // Its queue is held to a second, not to megabytes: the slow warning comes
      // long before the 25 s the under-rate warning would need.
      const slow = await untilCard(page, "Mạng mỏng", (x) => x.status.includes("⚠ mạng chậm, đang bỏ bớt hình"),
        {timeout: 30000, what: "thin card slow"});
      assert.match(slow.status, /^[\d.]+ kbps · (\d+ giây|\d+(:\d\d){1,2}) · ⚠ mạng chậm, đang bỏ bớt hình$/);
      assert.ok(!(await text(page, "#hwarn")).includes("Mạng mỏng"), "the slow warning already says it");
      // Three switched on, each takes the whole input: the upload needed is three times it.
      const need = await text(page, "#need");
      const m = need.match(/^Mạng tải lên cần khoảng ([\d,]+) Mbit\/s \(3 đích × ([\d,]+) Mbit\/s\) · đang gửi ([\d,]+) Mbit\/s$/);
      assert.ok(m, need);
      const [total, each, sending] = m.slice(1).map((x) => Number(x.replace(",", ".")));
      assert.ok(Math.abs(total - 3 * each) <= 0.15, need);
      assert.ok(sending < total, need);
      await screenshots(page, "health-thin", {fullPage: true});
    } finally {
      await app.post(`/api/dest/${id}/delete`);
      await untilCard(page, "Kênh chính", () => true);
      await page.waitForFunction(() => ![...document.querySelectorAll("#list .nm")].some((e) => e.textContent === "Mạng mỏng"));
    }
  });

  test("a destination in back-off: explained, the raw text below, counting down", async () => {
    const c = await untilCard(page, "Cổng đóng", (x) => x.reason.startsWith("Máy chủ từ chối kết nối") && x.status.startsWith("Lỗi"),
      {timeout: 20000, what: "explained card"});
    assert.equal(c.statusColour, COLOURS.errText);
    const card = cardLocator(page, "Cổng đóng");
    const raw = await card.locator(".why").textContent();
    assert.match(raw, /Connection refused$/);
    assert.ok(!raw.includes("closedkey9"), raw);
    // The countdown runs from poll to poll, the failures counted under it.
    const countdown = /^Lỗi, thử lại sau (\d+) giây$/;
    await untilTextMatches(page, "#list .c:nth-child(2) .st", countdown, 20000);
    assert.match(await card.locator(".mt").textContent(), /^Đã lỗi \d+ lần kể từ khi bật$/);
    const seen = new Set();
    const end = Date.now() + 8000;
    while (seen.size < 2 && Date.now() < end) {
      const m = (await card.locator(".st").textContent()).match(countdown);
      if (m) seen.add(m[1]);
      await page.waitForTimeout(300);
    }
    assert.ok(seen.size >= 2, `countdown values ${[...seen]}`);
    assert.equal(await card.locator(".rt").isVisible(), true, "Thử lại ngay while it waits");
    assert.equal(await card.locator(".rt").getAttribute("aria-label"), "Thử lại ngay “Cổng đóng”");
    await screenshots(page, "health-backoff", {fullPage: true});
    // The header counts it beside the live one, and so does the tab's title.
    await untilText(page, "#isub", "1 đích đang phát · 1 đích lỗi", 5000);
    assert.equal(await page.title(), "1 đang phát · 1 lỗi · Varoke Castrel");
  });

  test("a key-frame interval of 5 s: the warning names the OBS setting", async () => {
    await pub.stop();
    await untilText(page, "#ilab", "Chờ OBS", 10000);
    assert.equal(await page.locator("#inbox").isVisible(), false);
    pub = await stage.publish({bitrate: "1500k", gop: 150, size: "1280x720", log: "pub-g150.out"});
    await untilTextMatches(page, "#hwarn", /keyframe\) cách nhau 5 s/, 45000);
    const w = await text(page, "#hwarn");
    assert.ok(w.includes("Thiết đặt → Đầu ra (Settings → Output), Chế độ đầu ra: Nâng cao (Output Mode: Advanced): " +
      "Khoảng thời gian giữa các khung chính (0=tự động) (Keyframe Interval) = 2"), w);
    const boxes = await page.locator("#hwarn .wb").evaluateAll((es) => es.map((e) => getComputedStyle(e).backgroundColor));
    assert.deepEqual(boxes, ["rgb(58, 18, 23)"], "one warning, in the warning colours");
    await untilText(page, "#idet", "H.264 1280×720 30 fps keyframe 5 s · AAC 48 kHz mono", 10000);
    await screenshots(page, "health-keyframe", {fullPage: true});
  });

  test("codec warnings and the upload that stays under the input, as the page decides them", async () => {
    const out = await page.evaluate(() => {
      const savedInput = hist.input;
      drawHealth({videoCodec: "hevc", width: 1920, height: 1080, fps: 60, keyframeInterval: 2, videoKbps: 6000,
        audioCodec: "mp3", sampleRate: 44100, channels: 1, audioKbps: 128}, []);
      const a = [...document.querySelectorAll("#hwarn .wb")].map((e) => e.textContent);
      const line = document.getElementById("idet").textContent;
      // Twelve polls of a destination that uploads a third of what OBS sends.
      const t0 = Date.now() - 12000;
      const h = [], ins = [];
      for (let i = 0; i <= 12; i++) {
        h.push({t: t0 + i * 1000, bytes: i * 60000, live: true, secs: 20 + i});
        ins.push({t: t0 + i * 1000, v: 1500});
      }
      hist.dests.set("x", h);
      hist.input = ins;
      const under = underRate({id: "x", state: "live", slow: false, secs: 32});
      const slowToo = underRate({id: "x", state: "live", slow: true, secs: 32});
      h.forEach((p, i) => { p.bytes = i * 190000; });
      const fine = underRate({id: "x", state: "live", slow: false, secs: 32});
      // The page's own history and drawing back as they were.
      hist.input = savedInput;
      hist.dests.delete("x");
      draw();
      return {a, line, under: under && Math.round(under.rate), slowToo, fine};
    });
    assert.equal(out.line, "H.265/HEVC 1920×1080 60 fps keyframe 2 s · MP3 44,1 kHz mono");
    assert.equal(out.a.length, 2);
    assert.match(out.a[0], /^⚠ Video đang là H\.265\/HEVC, phần lớn nền tảng chỉ nhận H\.264/);
    assert.match(out.a[1], /^⚠ Âm thanh đang là MP3, phần lớn nền tảng chỉ nhận AAC/);
    assert.equal(out.under, 480);
    assert.equal(out.slowToo, null, "the slow warning already says it");
    assert.equal(out.fine, null);
  });

  test("no picture the relay can carry: the warning says to choose H.264 in OBS", async () => {
    const out = await page.evaluate(() => {
      const base = {videoCodec: null, width: null, height: null, fps: null, keyframeInterval: null, videoKbps: null,
        audioCodec: "aac", sampleRate: 48000, channels: 2, audioKbps: 160};
      const warnings = () => [...document.querySelectorAll("#hwarn .wb")].map((e) => e.textContent);
      drawHealth({...base, noVideo: true}, []);
      const told = warnings();
      drawHealth({...base, videoCodec: "av1", noVideo: true}, []);
      const av1 = warnings();
      drawHealth({...base, noVideo: false}, []);
      const quiet = warnings();
      // A live destination with the sound alone is a problem, named with why.
      const saved = S;
      const live = {id: "x", name: "Kênh", enabled: true, state: "live", slow: false, secs: 5, kbps: 160, failures: 0};
      S = {...saved, stream: {...base, videoCodec: "av1", noVideo: true}};
      const strip = problems([live]).map((p) => [p.bad, p.text]);
      const line = status(live);
      S = {...saved, stream: {...base, videoCodec: "h264", noVideo: false}};
      const fine = problems([live]).length;
      S = saved;
      draw();
      return {told, av1, quiet, strip, line, fine};
    });
    assert.deepEqual(out.av1, ["⚠ OBS đang gửi AV1: các đích chỉ nhận tiếng. Hãy chọn H.264 trong Thiết đặt → Đầu ra " +
      "(Settings → Output), Chế độ đầu ra: Nâng cao (Output Mode: Advanced): Bộ biên mã video (Video Encoder)."]);
    assert.deepEqual(out.strip, [[false, "chỉ có tiếng (OBS đang gửi AV1)"]]);
    assert.match(out.line, / · ⚠ chỉ có tiếng \(OBS đang gửi AV1\)$/);
    assert.equal(out.fine, 0);
    assert.equal(out.told.length, 1);
    assert.match(out.told[0], /^⚠ OBS không gửi hình mà ffmpeg đọc được .*HEVC\/H\.265.*: các đích chỉ nhận tiếng\. /);
    assert.match(out.told[0], /Bộ biên mã video \(Video Encoder\) chọn loại H\.264\.$/);
    assert.deepEqual(out.quiet, []);
  });

  test("the program out of reach while a destination is live: red at the top, the rest grey, and back", async () => {
    await untilText(page, "#ilab", "OBS đang phát", 10000);
    await untilTextMatches(page, "#isub", /^1 đích đang phát( · 1 đích lỗi)?$/, 10000);
    const look = () => page.evaluate(() => ({
      top: getComputedStyle(document.getElementById("idot")).backgroundColor,
      glow: getComputedStyle(document.getElementById("idot")).boxShadow,
      sub: getComputedStyle(document.getElementById("isub")).color,
      cards: [...document.querySelectorAll("#list .dot")].map((e) => getComputedStyle(e).backgroundColor),
      lines: [...document.querySelectorAll(".gr:not([hidden]) .l")].map((e) => getComputedStyle(e).stroke),
    }));
    const before = await look();
    // Every poll fails, as when the program has ended.
    await page.route("**/api/state", (r) => r.abort());
    await untilText(page, "#ilab", "Mất kết nối với Varoke Castrel", 3000);
    const lost = await look();
    // Whether the live one still is cannot be told: a problem, not a pause.
    assert.equal(lost.top, COLOURS.red);
    assert.equal(lost.glow, "none");
    assert.equal(lost.sub, COLOURS.grey);
    assert.ok(lost.cards.every((c) => c === COLOURS.grey), JSON.stringify(lost.cards));
    assert.ok(lost.lines.length > 0 && lost.lines.every((c) => c === COLOURS.grey), JSON.stringify(lost.lines));
    await screenshots(page, "health-lost", {fullPage: true});

    await page.unroute("**/api/state");
    await untilText(page, "#ilab", "OBS đang phát", 3000);
    const back = await look();
    assert.deepEqual([back.top, back.glow], [before.top, before.glow]);
    assert.ok(back.lines.length > 0 && back.lines.every((c) => c === COLOURS.ok), JSON.stringify(back.lines));
  });
});
