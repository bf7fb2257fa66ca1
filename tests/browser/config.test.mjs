// The control page when saving fails and when a stored key cannot be read,
// in headless Chromium against the real program.
import {describe, test, before, after} from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import {startProgram, launchBrowser, screenshots, waitFor} from "./lib/harness.mjs";
import {COLOURS, text, untilText, untilCard, cardLocator, recordRequests, posts} from "./lib/page.mjs";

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
  let app, browser, page;

  before(async () => {
    app = await startProgram({name: "savefail", dests: [
      {id: "a1", name: "Kênh chính", preset: "", url: "rtmp://127.0.0.1:9/live", key: "key-a1", enabled: false},
    ]});
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(app.url + "/");
    await untilCard(page, "Kênh chính", (c) => c.status === "Tắt");
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    app?.cleanup();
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
  let app, browser, page, reqs;

  before(async () => {
    app = await startProgram({name: "keylost", dests: [
      {id: "k1", name: "Kênh mất khoá", preset: "YouTube", url: "rtmp://127.0.0.1:9/live2", key: FOREIGN_KEY, enabled: true},
      {id: "k2", name: "Kênh có khoá", preset: "", url: "rtmp://127.0.0.1:9/live", key: "abcdefghij", enabled: false},
    ]});
    browser = await launchBrowser();
    page = await browser.context.newPage();
    reqs = recordRequests(page);
    await page.goto(app.url + "/");
    await untilCard(page, "Kênh mất khoá", (c) => c.status === LOST_ON_CARD, {what: "the card's message"});
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    app?.cleanup();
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
