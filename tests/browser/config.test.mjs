// The control page when saving fails, when a stored key cannot be read, and
// when a stream key is pasted into the server's address, in headless
// Chromium against the real program.
import {describe, test} from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import {screenshots, waitFor} from "./lib/harness.mjs";
import {COLOURS, text, untilText, untilCard, cardLocator, posts} from "./lib/page.mjs";
import {useStage} from "./lib/stage.mjs";

// A key in protected form that no key of this machine opens.
const FOREIGN_KEY = "protected:v1:QUJDREVGR0g=";
const LOST_ON_CARD = "Không đọc được khoá luồng đã lưu, hãy nhập lại khoá";
const LOST_NOTE = "Khoá đã lưu không đọc được, hãy nhập lại khoá";

async function openEdit(page, name) {
  await cardLocator(page, name).locator("button", {hasText: "Sửa"}).click();
  await page.waitForFunction(() => document.getElementById("dlg").open);
}

const warnings = (page) => page.locator("#warn .wb").evaluateAll((bs) => bs.map((b) => b.textContent));

describe("saving that fails", () => {
  let app, page;

  useStage(async (s) => {
    app = await s.program({name: "savefail", dests: [
      {id: "a1", name: "Kênh chính", preset: "", url: "rtmp://127.0.0.1:9/live", key: "key-a1", enabled: false},
    ]});
    page = await s.openPage();
    await untilCard(page, "Kênh chính", (c) => c.status === "Tắt");
  });

  test("a warning with the reason while saves fail, gone after one that works", async () => {
    assert.deepEqual((await warnings(page)).filter((w) => w.includes("cấu hình")), []);
    const before = fs.readFileSync(app.configPath, "utf8");
    // The temporary's name taken by a folder: the write fails whoever runs the test.
    const tmp = app.configPath + ".tmp";
    fs.mkdirSync(tmp);

    await cardLocator(page, "Kênh chính").locator("button", {hasText: "Sửa"}).click();
    await page.fill("#nm", "Kênh đổi tên");
    await page.click("#ok");
    await page.waitForFunction(() => !document.getElementById("dlg").open);

    const reason = (await app.state()).saveError;
    assert.ok(reason, "the state carries the failure");
    const want = `⚠ Không lưu được cấu hình: ${reason}. ` +
      "Thay đổi vẫn có hiệu lực nhưng sẽ mất khi app tắt, cho đến khi lưu lại được.";
    await waitFor(async () => (await warnings(page)).includes(want), {what: "the save warning"});
    const box = page.locator("#warn .wb").filter({hasText: "Không lưu được cấu hình"});
    assert.equal(await box.locator("b").first().textContent(), "Không lưu được cấu hình");
    assert.equal(await box.evaluate((e) => getComputedStyle(e).backgroundColor), "rgb(58, 18, 23)");
    await untilCard(page, "Kênh đổi tên", () => true, {what: "the change, in memory"});
    assert.equal(fs.readFileSync(app.configPath, "utf8"), before, "config.json untouched");
    await screenshots(page, "config-save-failed");

    // The log says it once, however many saves fail.
    await cardLocator(page, "Kênh đổi tên").locator("input[type=checkbox]").click();
    await waitFor(async () => (await app.state()).dests[0].enabled, {what: "switched on"});
    await cardLocator(page, "Kênh đổi tên").locator("input[type=checkbox]").click();
    await waitFor(async () => !(await app.state()).dests[0].enabled, {what: "switched off"});
    const logged = fs.readFileSync(app.logPath, "utf8").split("\n").filter((l) => l.includes("Không lưu được cấu hình"));
    assert.equal(logged.length, 1, logged.join("\n"));
    assert.ok(logged[0].endsWith("Không lưu được cấu hình: " + reason), logged[0]);

    fs.rmdirSync(tmp);
    await page.click("#all0");
    await waitFor(async () => (await warnings(page)).every((w) => !w.includes("cấu hình")), {what: "the warning to go"});
    assert.equal((await app.state()).saveError, "");
    assert.equal(app.config().dests[0].name, "Kênh đổi tên", "what waited in memory is saved");
    assert.equal(fs.existsSync(tmp), false);
  });
});

describe("a stored key that cannot be read", () => {
  let app, page, reqs;

  useStage(async (s) => {
    app = await s.program({name: "keylost", dests: [
      {id: "k1", name: "Kênh mất khoá", preset: "YouTube", url: "rtmp://127.0.0.1:9/live2", key: FOREIGN_KEY, enabled: true},
      {id: "k2", name: "Kênh có khoá", preset: "", url: "rtmp://127.0.0.1:9/live", key: "abcdefghij", enabled: false},
    ]});
    page = await s.openPage({record: true});
    reqs = s.reqs;
    await untilCard(page, "Kênh mất khoá", (c) => c.status === LOST_ON_CARD, {what: "the card's message"});
  });

  test("the dialog asks for a new key and refuses to keep the unreadable one", async () => {
    const view = (await app.state()).dests.find((d) => d.id === "k1");
    assert.equal(view.keyLost, true);
    assert.equal(view.hasKey, true);

    await openEdit(page, "Kênh mất khoá");
    assert.equal(await page.getAttribute("#ky", "placeholder"), "Nhập khoá mới");
    assert.equal(await page.isVisible("#kh"), true);
    assert.equal(await text(page, "#kh"), LOST_NOTE);
    assert.equal(await page.locator("#kh").evaluate((e) => getComputedStyle(e).color), COLOURS.errText);
    assert.equal(await page.getAttribute("#ky", "aria-required"), "true");
    assert.equal(await page.inputValue("#ky"), "");
    await screenshots(page, "config-key-lost-dialog");

    // Saving with the key field empty (or blank) sends nothing and says why.
    const sentBefore = posts(reqs).length;
    for (const typed of ["", "   "]) {
      await page.fill("#ky", typed);
      await page.click("#ok");
      await untilText(page, "#er", "Hãy nhập khoá luồng mới");
      assert.equal(await page.evaluate(() => document.getElementById("dlg").open), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), "ky");
    }
    assert.equal(posts(reqs).length, sentBefore, "no save request");
    assert.equal(await page.locator("#er").evaluate((e) => getComputedStyle(e).color), COLOURS.errText);
    await screenshots(page, "config-key-lost-refused");

    await page.fill("#ky", "new-key-123");
    await page.click("#ok");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
    await waitFor(async () => !(await app.state()).dests.find((d) => d.id === "k1").keyLost, {what: "the key to be usable"});
    const stored = app.config().dests.find((d) => d.id === "k1").key;
    assert.notEqual(stored, FOREIGN_KEY);
    assert.ok(stored.startsWith("protected:v1:"), stored);
    await untilCard(page, "Kênh mất khoá", (c) => c.status !== LOST_ON_CARD, {what: "the card after the new key"});

    // From now on it is a key like any other: empty keeps it.
    await openEdit(page, "Kênh mất khoá");
    assert.equal(await page.getAttribute("#ky", "placeholder"), "Để trống để giữ khoá cũ (new••••23)");
    assert.equal(await page.getAttribute("#ky", "aria-required"), "false");
    assert.equal(await page.isVisible("#kh"), false);
    await page.click("#ok");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
    // Sealed anew at every save, so the hint tells that the key stayed.
    const after = (await app.state()).dests.find((d) => d.id === "k1");
    assert.equal(after.keyHint, "new••••23");
    assert.equal(after.keyLost, false);
  });

  test("a destination whose key reads fine keeps the usual dialog", async () => {
    await openEdit(page, "Kênh có khoá");
    assert.equal(await page.getAttribute("#ky", "placeholder"), "Để trống để giữ khoá cũ (abc••••ij)");
    assert.equal(await page.isVisible("#kh"), false);
    await page.click("#ok");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
    assert.equal(await text(page, "#er"), "");
    // And a new destination: no key asked for.
    await page.click("#add");
    await page.waitForFunction(() => document.getElementById("dlg").open);
    assert.equal(await page.getAttribute("#ky", "placeholder"), "");
    await page.fill("#nm", "Không khoá");
    await page.fill("#ur", "rtmp://127.0.0.1:9/live");
    await page.click("#ok");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
    await untilCard(page, "Không khoá", () => true, {what: "the new card"});
  });
});

describe("a stream key pasted into the server address", () => {
  let app, browser, page, reqs;
  const YT = "rtmp://a.rtmp.youtube.com/live2";
  const FB = "rtmps://live-api-s.facebook.com:443/rtmp";
  const SPLIT = "Đã tách khoá luồng khỏi địa chỉ máy chủ và chuyển sang ô Khoá luồng.";

  useStage(async (s) => {
    app = await s.program({name: "pasted", dests: [
      // Saved before keys were taken out of addresses. One after "?" cannot
      // be taken out (a key is joined with "/"), so it stays, masked.
      {id: "p1", name: "Kênh cũ", preset: "YouTube", url: `${YT}?old-key-0042`, key: "", enabled: false},
      {id: "p2", name: "Máy chủ riêng", preset: "", url: "rtmp://127.0.0.1:9/live/own-key-0043", key: "", enabled: false},
    ]});
    page = await s.openPage({record: true});
    ({browser, reqs} = s);
    await untilCard(page, "Kênh cũ", () => true, {what: "the first card"});
  });

  const sentSave = (before) => posts(reqs).slice(before).filter((r) => r.url.endsWith("/api/dest")).map((r) => JSON.parse(r.body));

  // How the address gets in: pasted (split at once), or typed and then
  // saved with a click on Lưu or with Enter (split by the save).
  async function enter(how, url) {
    if (how === "paste") {
      await page.focus("#ur");
      await page.evaluate((u) => navigator.clipboard.writeText(u), url);
      await page.keyboard.press("Control+A");  // over the platform's own address
      await page.keyboard.press("Control+V");
    } else {
      await page.fill("#ur", url);
    }
  }

  test("for a platform the key moves from the address to its field, and is saved as a key", async () => {
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], {origin: app.url});
    const cases = [
      {how: "paste", preset: "YouTube", url: `${YT}/abcd-1234-efgh-5678`, server: YT, key: "abcd-1234-efgh-5678"},
      {how: "click", preset: "Facebook", url: `${FB}/FB-1234-0-AbCd/`, server: FB, key: "FB-1234-0-AbCd"},
      {how: "enter", preset: "TikTok", url: "rtmp://push.example.invalid/game/stream-99?expire=1&sign=x", server: "rtmp://push.example.invalid/game", key: "stream-99?expire=1&sign=x"},
    ];
    for (const c of cases) {
      const name = "Dán " + c.preset;
      await page.click("#add");
      await page.waitForFunction(() => document.getElementById("dlg").open);
      await page.selectOption("#pre", {label: c.preset});
      await page.fill("#nm", name);
      await enter(c.how, c.url);
      if (c.how === "paste") {
        // Split as it lands, before anything is saved, and said so.
        assert.deepEqual([await page.inputValue("#ur"), await page.inputValue("#ky")], [c.server, c.key], c.how);
        assert.equal(await text(page, "#sp"), SPLIT);
        assert.equal(await page.isVisible("#sp"), true);
        await screenshots(page, "config-key-split");
      }
      const before = posts(reqs).length;
      if (c.how === "enter") await page.press("#ur", "Enter");
      else await page.click("#ok");
      await page.waitForFunction(() => !document.getElementById("dlg").open);
      const [sent] = sentSave(before);
      assert.deepEqual([sent.url, sent.key], [c.server, c.key], c.how);
      await untilCard(page, name, () => true, {what: name});
      const d = (await app.state()).dests.find((x) => x.name === name);
      assert.deepEqual([d.url, d.hasKey], [c.server, true], c.how);
      assert.equal(app.config().dests.find((x) => x.name === name).url, c.server);
    }
  });

  test("a platform destination asks for a key before it saves", async () => {
    await page.click("#add");
    await page.waitForFunction(() => document.getElementById("dlg").open);
    await page.selectOption("#pre", {label: "Twitch"});
    await page.fill("#nm", "Không khoá Twitch");
    const before = posts(reqs).length;
    for (const typed of ["", "   "]) {
      await page.fill("#ky", typed);
      await page.click("#ok");
      await untilText(page, "#er", "Hãy nhập khoá luồng");
      assert.equal(await page.evaluate(() => document.getElementById("dlg").open), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), "ky");
    }
    assert.deepEqual(sentSave(before), [], "nothing sent");
    await page.fill("#ky", "live_123_abc");
    await page.click("#ok");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
    await untilCard(page, "Không khoá Twitch", () => true, {what: "the saved card"});
    // With a key stored, editing it needs none.
    await openEdit(page, "Không khoá Twitch");
    await page.click("#ok");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
    assert.equal(await text(page, "#er"), "");
  });

  test("a key saved in an address is never shown: taken out and kept, or asked for again on a platform", async () => {
    const html = async () => page.evaluate(() => document.documentElement.outerHTML +
      [...document.querySelectorAll("input")].map((i) => i.value + i.placeholder).join(""));
    const fileText = () => JSON.stringify(app.config());
    // A custom server: the key was taken out of the address at start-up and
    // is kept, protected, through a save that does not touch it.
    assert.ok(!fileText().includes("own-key-0043"), fileText());
    await openEdit(page, "Máy chủ riêng");
    assert.equal(await page.inputValue("#ur"), "rtmp://127.0.0.1:9/live");
    assert.equal(await page.getAttribute("#ky", "placeholder"), "Để trống để giữ khoá cũ (own••••43)");
    assert.ok(!(await html()).includes("own-key-0043"));
    const before = posts(reqs).length;
    await page.fill("#nm", "Máy chủ riêng 2");
    await page.click("#ok");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
    assert.deepEqual([sentSave(before)[0].url, sentSave(before)[0].key], ["rtmp://127.0.0.1:9/live", ""]);
    await untilCard(page, "Máy chủ riêng 2", () => true, {what: "the renamed card"});
    const p2 = app.config().dests.find((d) => d.id === "p2");
    assert.equal(p2.url, "rtmp://127.0.0.1:9/live");
    assert.match(p2.key, /^protected:v1:/);

    // A platform: the dialog keeps the server only and wants the key typed.
    await openEdit(page, "Kênh cũ");
    assert.equal(await page.inputValue("#ur"), YT);
    assert.equal(await text(page, "#sp"), "Địa chỉ đã lưu có chứa khoá luồng: hãy nhập khoá vào ô Khoá luồng.");
    assert.equal(await page.inputValue("#ky"), "");
    await page.click("#ok");
    await untilText(page, "#er", "Hãy nhập khoá luồng");
    await page.fill("#ky", "new-key-0044");
    await page.click("#ok");
    await page.waitForFunction(() => !document.getElementById("dlg").open);
    await waitFor(async () => app.config().dests.find((d) => d.id === "p1").url === YT, {what: "the address without the key"});
    const d = (await app.state()).dests.find((x) => x.id === "p1");
    assert.deepEqual([d.url, d.hasKey, d.keyHint], [YT, true, "new••••44"]);
    for (const k of ["old-key-0042", "own-key-0043", "new-key-0044"]) assert.ok(!(await html()).includes(k), k);
    await screenshots(page, "config-key-from-address");
  });
});
