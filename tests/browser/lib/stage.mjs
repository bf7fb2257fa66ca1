// The set-up every suite shares: the program, the receiver, the publisher,
// the browser and whatever else a suite starts through its stage, each ended
// when the suite ends, the last started first, whether its tests passed, its
// set-up failed half-way or an end before it threw.
//
//   describe("…", () => {
//     let app, page;
//     const stage = useStage(async (s) => {
//       const nginx = await s.receiver();
//       app = await s.program({name: "x", dests: [{…, url: nginx.url}]});
//       page = await s.openPage();
//     });
//     test("…", async () => { const pub = await stage.publish(); … });
//   });
import {before, after} from "node:test";
import fs from "node:fs";
import {launchBrowser, startNginx, startProgram, startPublisher, tempDir, untilListening} from "./harness.mjs";
import {recordRequests} from "./page.mjs";

export class Stage {
  // The first of each kind, for the suite's tests; the ones after it are
  // the caller's to keep.
  app = null;
  nginx = null;
  browser = null;
  page = null;
  reqs = null;
  #ends = [];

  // Ends thing with the stage: through `end` when given, else its close() or stop().
  own(thing, end) {
    const how = end || (typeof thing.close === "function" ? () => thing.close() : () => thing.stop());
    this.#ends.push(how);
    return thing;
  }

  // A temporary folder of the stage's, removed with it.
  tempDir(prefix) {
    const dir = tempDir(prefix);
    return this.own(dir, () => fs.rmSync(dir, {recursive: true, force: true}));
  }

  // A private nginx with the RTMP module (harness.startNginx).
  async receiver() {
    const nginx = this.own(await startNginx());
    this.nginx ??= nginx;
    return nginx;
  }

  // The program under test with its own folders and ports (harness.startProgram's options).
  async program(options) {
    const app = await startProgram(options);
    this.own(app, async () => {
      await app.stop();
      app.cleanup();
    });
    this.app ??= app;
    return app;
  }

  // The system's Chromium in a new profile, launched once.
  async openBrowser() {
    if (!this.browser) this.browser = this.own(await launchBrowser());
    return this.browser;
  }

  // A new page, its requests recorded from the first when `record` is set
  // (as stage.reqs for the first page), opened on the program's page unless
  // `goto` is false (a suite that holds the first answers back).
  async openPage({record = false, goto = true} = {}) {
    const browser = await this.openBrowser();
    const page = await browser.context.newPage();
    const reqs = record ? recordRequests(page) : null;
    if (!this.page) {
      this.page = page;
      this.reqs = reqs;
    }
    if (goto) await page.goto(this.app.url + "/");
    return page;
  }

  // The publisher in OBS's place, sending to the program once its ingest
  // listens (one that comes earlier is refused and gives up). Its log goes
  // to the program's folder under `log`.
  async publish(options = {}, app = this.app) {
    await untilListening(app);
    return this.own(startPublisher(app.ingest, {logDir: app.dir, ...options}));
  }

  // Ends everything in the reverse order of its start; every end is tried,
  // the first failure is thrown afterwards.
  async close() {
    const failures = [];
    while (this.#ends.length) {
      const end = this.#ends.pop();
      try {
        await end();
      } catch (e) {
        failures.push(e);
      }
    }
    if (failures.length) throw failures[0];
  }
}

// A stage for the enclosing describe: setUp(stage) runs before its tests,
// and everything the stage started ends after them (node runs the after
// hook also when a before hook failed).
export function useStage(setUp) {
  const stage = new Stage();
  before(() => setUp(stage));
  after(() => stage.close());
  return stage;
}
