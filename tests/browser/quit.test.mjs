// Quitting from the page and the start-at-sign-in switch, against the real
// program: a real stream for the count in the confirmation, the screen that
// replaces the page once the program has ended, and the switch that shows
// and changes the autostart entry in the program's private XDG_CONFIG_HOME.
import {describe, test} from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {startProgram, screenshots, waitFor} from "./lib/harness.mjs";
import {text, untilText, untilCard, posts, polls} from "./lib/page.mjs";
import {useStage} from "./lib/stage.mjs";

const LIVE = /^[\d.]+ kbps · (\d+ giây|\d+(:\d\d){1,2})$/;

// The program's children, each with its start time, so a reused pid is no false alarm.
function childrenOf(pid) {
  const out = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === pid) out.push({pid: Number(name), start: fields[19]});
    } catch {}
  }
  return out;
}

function stillRunning({pid, start}) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19] === start;
  } catch {
    return false;
  }
}

async function confirmText(page, click, answer) {
  let asked;
  page.once("dialog", (d) => {
    asked = d.message();
    answer === "accept" ? d.accept() : d.dismiss();
  });
  await page.click(click);
  await waitFor(() => asked !== undefined, {what: "the confirmation"});
  return asked;
}

describe("quitting from the page while two destinations are live", () => {
  let app, page, reqs;

  useStage(async (s) => {
    const nginx = await s.receiver();
    app = await s.program({
      name: "quit",
      dests: [
        {id: "00000000q1", name: "Kênh A", preset: "", url: nginx.url, key: "quitkey-a1", enabled: true},
        {id: "00000000q2", name: "Kênh B", preset: "", url: nginx.url, key: "quitkey-b2", enabled: true},
      ],
    });
    page = await s.openPage({record: true});
    reqs = s.reqs;
    await s.publish({bitrate: "1000k"});
    for (const name of ["Kênh A", "Kênh B"]) {
      await untilCard(page, name, (c) => LIVE.test(c.status), {timeout: 25000, what: "live card"});
    }
  });

  test("the confirmation names the live destinations; cancelled, nothing is sent", async () => {
    const before = posts(reqs).length;
    const asked = await confirmText(page, "#quit", "dismiss");
    assert.equal(asked, "Thoát Varoke Castrel? 2 đích đang phát sẽ dừng.");
    await page.waitForTimeout(300);
    assert.equal(posts(reqs).length, before, "nothing sent");
    assert.equal(app.proc.exitCode, null, "still running");
    await untilText(page, "#isub", "2 đích đang phát");
  });

  test("accepted: the program ends as on an interrupt and the page says so", async () => {
    const kids = childrenOf(app.proc.pid);
    assert.ok(kids.length >= 3, `ingest and two relays: ${JSON.stringify(kids)}`);
    const configBefore = app.config();

    await confirmText(page, "#quit", "accept");
    const {code, signal} = await app.proc.exited;
    assert.deepEqual([code, signal], [0, null]);
    await waitFor(() => kids.every((k) => !stillRunning(k)), {timeout: 3000, what: "every ffmpeg child to end"});

    // The settings are those of before: both destinations, both still on for the next start.
    const after = app.config();
    assert.deepEqual(after.dests.map((d) => [d.id, d.enabled]), [["00000000q1", true], ["00000000q2", true]]);
    assert.deepEqual(after, configBefore);

    await page.waitForFunction(() => !document.getElementById("bye").hidden);
    const seen = await page.evaluate(() => ({
      bye: document.getElementById("bye").innerText,
      visible: [...document.body.children]
        .filter((e) => e.tagName !== "SCRIPT" && !e.classList.contains("sr") && e.getClientRects().length > 0)
        .map((e) => e.id),
    }));
    assert.match(seen.bye, /^Varoke Castrel đã thoát\./);
    assert.match(seen.bye, /Để chạy lại: mở lại varoke-castrel\.exe/);
    assert.deepEqual(seen.visible, ["bye"], "the rest of the page is gone");

    // The page goes on asking, quietly: failed polls bring no lost-connection warning.
    const from = Date.now();
    await waitFor(() => polls(reqs, from).length >= 2, {timeout: 6000, what: "polls after quitting"});
    assert.notEqual(await text(page, "#ilab"), "Mất kết nối với Varoke Castrel");
    assert.equal(await page.locator("#lostl").isVisible(), false);
    assert.equal(posts(reqs).at(-1).url, app.url + "/api/quit");
    assert.equal(await page.title(), "Đã thoát · Varoke Castrel");
    await screenshots(page, "quit-ended");
  });

  test("run again, the program is found by the page by itself", async () => {
    const again = await startProgram({name: "quit-again", http: app.http});
    try {
      await page.waitForFunction(() => document.getElementById("bye").hidden && !document.body.classList.contains("ended"),
        null, {timeout: 10000, polling: 100});
      await untilText(page, "#ilab", "Chờ OBS", 5000);
      assert.equal(await page.locator("#add").isEnabled(), true);
      assert.equal(await page.title(), "Varoke Castrel");
      await screenshots(page, "quit-back");
    } finally {
      await again.stop();
      again.cleanup();
    }
  });
});

describe("the start-at-sign-in switch", () => {
  let app, page;
  const entryFile = () => path.join(app.dir, "config", "autostart", "varoke-castrel.desktop");
  const exe = () => fs.realpathSync(process.env.CASTREL_EXE);
  const sw = "#auto";

  useStage(async (s) => {
    app = await s.program({name: "autostart"});
    // The first test opens the page.
    page = await s.openPage({goto: false});
  });

  test("off by default, on writes the entry, off removes it", async () => {
    await page.goto(app.url + "/");
    await untilText(page, "#ilab", "Chờ OBS");
    assert.equal(await page.isChecked(sw), false);
    assert.equal((await app.state()).autostart, false);
    assert.equal(await text(page, ".sys > span:first-child"), "Khởi động cùng Windows");

    await page.click(sw);
    await waitFor(() => fs.existsSync(entryFile()), {what: "the autostart entry"});
    const entry = fs.readFileSync(entryFile(), "utf8");
    assert.match(entry, /^\[Desktop Entry\]\n/);
    assert.ok(entry.includes(`\nExec="${exe()}"\n`), entry);
    await waitFor(async () => (await app.state()).autostart === true, {what: "autostart in the state"});
    assert.equal(await page.isChecked(sw), true);
    await screenshots(page, "quit-autostart-on");

    await page.click(sw);
    await waitFor(() => !fs.existsSync(entryFile()), {what: "the entry removed"});
    await waitFor(async () => !(await page.isChecked(sw)), {what: "the switch off"});
    assert.equal(app.config().autostart, undefined, "not a setting of config.json");
  });

  test("an entry for another copy shows off, is replaced when switched on; another program's is untouched", async () => {
    const foreign = "[Desktop Entry]\nType=Application\nExec=\"/old/copy/varoke-castrel\"\n";
    const other = path.join(path.dirname(entryFile()), "other-app.desktop");
    fs.mkdirSync(path.dirname(entryFile()), {recursive: true});
    fs.writeFileSync(entryFile(), foreign);
    fs.writeFileSync(other, "[Desktop Entry]\nExec=/usr/bin/other-app\n");
    await page.reload();
    await untilText(page, "#ilab", "Chờ OBS");
    assert.equal(await page.isChecked(sw), false);

    await page.click(sw);
    await waitFor(() => fs.readFileSync(entryFile(), "utf8").includes(`Exec="${exe()}"`), {what: "the entry replaced"});
    await waitFor(async () => page.isChecked(sw), {what: "the switch on"});
    await page.click(sw);
    await waitFor(() => !fs.existsSync(entryFile()), {what: "the entry removed"});
    assert.equal(fs.readFileSync(other, "utf8"), "[Desktop Entry]\nExec=/usr/bin/other-app\n");
  });

  test("with nothing live the confirmation says so", async () => {
    const asked = await confirmText(page, "#quit", "dismiss");
    assert.equal(asked, "Thoát Varoke Castrel? Không có đích nào đang phát.");
    await page.waitForTimeout(300);
    assert.equal(app.proc.exitCode, null);
  });
});
