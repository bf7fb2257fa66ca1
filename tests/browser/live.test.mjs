// The control page while a stream runs for real: an ffmpeg publisher in the
// place of OBS, the program relaying to a private nginx, a dead port for a
// failing destination, a silent server for one that stays connecting, and a
// thin upload (a throttling relay in front of nginx) for a slow one.
import {describe, test} from "node:test";
import assert from "node:assert/strict";
import {screenshots, startThrottle, startSilent, freePort} from "./lib/harness.mjs";
import {useStage} from "./lib/stage.mjs";
import {COLOURS, text, untilText, untilTextMatches, card, untilCard, cardLocator} from "./lib/page.mjs";

const LIVE = /^[\d.]+ kbps · (\d+ giây|\d+(:\d\d){1,2})$/;
const SLOW = /^[\d.]+ kbps · (\d+ giây|\d+(:\d\d){1,2}) · ⚠ mạng chậm, đang bỏ bớt hình$/;

describe("control page with a live stream", () => {
  let nginx, throttle, silent, app, pub, page;

  const stage = useStage(async (s) => {
    nginx = await s.receiver();
    // The thin upload carries 40 kB/s: far less than the publisher's ~250 kB/s.
    throttle = s.own(await startThrottle(nginx.port, 40000));
    silent = s.own(await startSilent());
    const deadPort = await freePort();
    app = await s.program({
      name: "live",
      dests: [
        {id: "00000000a1", name: "Kênh chính", preset: "YouTube", url: nginx.url, key: "mainkey123", enabled: true},
        {id: "00000000a2", name: "Dự phòng", preset: "", url: `rtmp://127.0.0.1:${deadPort}/live`, key: "backupkey9", enabled: true},
        {id: "00000000a3", name: "Để dành", preset: "Twitch", url: "rtmp://127.0.0.1:9/app", key: "", enabled: false},
      ],
    });
    page = await s.openPage();
  });

  test("before OBS sends: Chờ OBS, and the enabled destinations wait for it", async () => {
    await untilText(page, "#ilab", "Chờ OBS");
    const c = await untilCard(page, "Kênh chính", (x) => x.status === "Chờ OBS bắt đầu phát", {what: "waiting card"});
    assert.deepEqual([c.on, c.dotColour, c.statusColour], [true, COLOURS.yel, COLOURS.mu]);
    assert.equal(await text(page, "#isub"), "");
  });

  test("OBS sending: a live card with rate and time, a failing one with its message, one switched off", async () => {
    pub = await stage.publish({bitrate: "2000k"});
    await untilText(page, "#ilab", "OBS đang phát", 20000);

    const live = await untilCard(page, "Kênh chính", (x) => LIVE.test(x.status), {timeout: 20000, what: "live card"});
    assert.equal(live.dotColour, COLOURS.ok);
    assert.notEqual(live.dotGlow, "none");
    assert.equal(live.statusColour, COLOURS.mu);
    assert.ok(Number(live.status.split(" ")[0]) > 0, `a rate: ${live.status}`);
    await untilTextMatches(page, "#isub", /^1 đích đang phát( · 1 đích lỗi)?$/);
    // The time runs on from poll to poll.
    const secs = (s) => {
      const t = s.split(" · ")[1];
      return t.endsWith(" giây") ? Number(t.split(" ")[0]) : t.split(":").reduce((m, x) => m * 60 + Number(x), 0);
    };
    const t0 = secs(live.status);
    await untilCard(page, "Kênh chính", (x) => LIVE.test(x.status) && secs(x.status) >= t0 + 2, {what: "time running"});

    const failing = await untilCard(page, "Dự phòng", (x) => x.dotColour === COLOURS.red && x.reason !== "", {timeout: 20000, what: "error card"});
    assert.equal(failing.statusColour, COLOURS.errText);
    assert.match(failing.status, /^Lỗi, thử lại/);
    assert.match(failing.reason, /^Máy chủ từ chối kết nối/);
    assert.ok(!failing.raw.includes("backupkey9") && failing.raw.length > 0, `the key is masked in ffmpeg's text: ${failing.raw}`);

    // OBS sends, but not everything that is on is live: the header is red, not green.
    await untilText(page, "#isub", "1 đích đang phát · 1 đích lỗi");
    const top = await page.evaluate(() => [getComputedStyle(document.getElementById("idot")).backgroundColor,
      getComputedStyle(document.getElementById("top")).borderLeftColor]);
    assert.deepEqual(top, [COLOURS.red, COLOURS.red]);

    const off = await card(page, "Để dành");
    assert.deepEqual([off.on, off.status, off.dotColour], [false, "Tắt", COLOURS.grey]);
    assert.equal(await text(page, "#warn"), "");

    await screenshots(page, "three");
  });

  test("the dialog over the list: editing the live destination", async () => {
    await cardLocator(page, "Kênh chính").locator("button", {hasText: "Sửa"}).click();
    await page.waitForFunction(() => document.getElementById("dlg").open);
    assert.equal(await page.getAttribute("#ky", "placeholder"), "Để trống để giữ khoá cũ (mai••••23)");
    assert.equal(await page.inputValue("#ur"), nginx.url);
    assert.equal(await page.locator("#pre option:checked").textContent(), "YouTube");
    await screenshots(page, "dialog");
    await page.click("#cancel");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
    assert.equal((await app.state()).dests.find((d) => d.id === "00000000a1").state, "live", "still live");
  });

  test("a destination whose server never answers shows Đang kết nối… with a blinking dot", async () => {
    const {id} = await app.post("/api/dest", {id: "", name: "Im lặng", preset: "", url: `rtmp://127.0.0.1:${silent.port}/live`, key: "k"});
    await untilCard(page, "Im lặng", () => true);
    await cardLocator(page, "Im lặng").locator("input[type=checkbox]").click();
    const c = await untilCard(page, "Im lặng", (x) => x.status === "Đang kết nối…", {timeout: 15000, what: "connecting card"});
    assert.deepEqual([c.dotColour, c.dotAnimation, c.statusColour], [COLOURS.yel, "blink", COLOURS.mu]);
    // Asked for less motion, the dot is still yellow but stands still.
    await page.emulateMedia({reducedMotion: "reduce"});
    const still = await card(page, "Im lặng");
    const ring = await cardLocator(page, "Im lặng").locator(".dot").evaluate((e) => getComputedStyle(e).boxShadow);
    await page.emulateMedia({reducedMotion: null});
    assert.equal(still.dotAnimation, "none");
    assert.match(ring, /rgb\(255, 194, 26\)/, "a yellow ring, told from the waiting dot without motion");
    await cardLocator(page, "Im lặng").locator("input[type=checkbox]").click();
    await untilCard(page, "Im lặng", (x) => x.status === "Tắt" && !x.on, {what: "stopped card"});
    assert.equal((await app.state()).dests.find((d) => d.id === id).state, "off");
  });

  test("a thin upload on one route: the warning names the slow destination alone, the slow card turns yellow", async () => {
    await app.post("/api/dest", {id: "", name: "Mạng yếu", preset: "", url: `rtmp://127.0.0.1:${throttle.port}/live`, key: "slowkey1"});
    await untilCard(page, "Mạng yếu", () => true);
    await cardLocator(page, "Mạng yếu").locator("input[type=checkbox]").click();

    // "Kênh chính" keeps up: the link is not full, OBS's bitrate must stay.
    const want = "⚠ Mạng tới 1 đích chậm: “Mạng yếu”. Varoke Castrel đang bỏ bớt hình để giữ tiếng cho đích này; " +
      "1 đích khác vẫn phát đủ, nên mạng tải lên của bạn vẫn đủ. " +
      "Đừng giảm bitrate trong OBS: hãy thử máy chủ khác của nền tảng đó, hoặc tắt đích này nếu hình bị giật.";
    await untilText(page, "#warn", want, 120000);
    const bold = await page.locator("#warn b").allTextContents();
    assert.deepEqual(bold, ["hình", "tiếng"]);
    const slow = await untilCard(page, "Mạng yếu", (x) => SLOW.test(x.status), {what: "slow card"});
    assert.equal(slow.statusColour, COLOURS.yel);
    assert.equal(slow.dotColour, COLOURS.ok);
    const fast = await card(page, "Kênh chính");
    assert.match(fast.status, LIVE);
    assert.equal(fast.statusColour, COLOURS.mu);
    // "Dự phòng" fails all along: counted beside the live ones, and the slow one beside them.
    assert.equal(await text(page, "#isub"), "2 đích đang phát · 1 đích lỗi · 1 đích mạng chậm");
    await screenshots(page, "slow", {fullPage: true});
  });

  test("switching off the slow one, then OBS stops: Chờ OBS again and the destination waits for it", async () => {
    // It is live: the switch asks first.
    page.once("dialog", (d) => d.accept());
    await cardLocator(page, "Mạng yếu").locator("input[type=checkbox]").click();
    await untilCard(page, "Mạng yếu", (x) => x.status === "Tắt" && !x.on, {what: "slow card off"});
    await untilText(page, "#warn", "");
    await untilTextMatches(page, "#isub", /^1 đích đang phát( · 1 đích lỗi)?$/);
    await pub.stop();
    await untilText(page, "#ilab", "Chờ OBS", 10000);
    const waiting = ["OBS đã dừng, chờ phát lại", "Chờ OBS bắt đầu phát"];
    const c = await untilCard(page, "Kênh chính", (x) => waiting.includes(x.status), {timeout: 15000, what: "waiting again"});
    assert.equal(c.dotColour, COLOURS.yel);
    // Nothing live; the dead one may still be in its back-off.
    await untilTextMatches(page, "#isub", /^(1 đích lỗi)?$/);
  });
});
