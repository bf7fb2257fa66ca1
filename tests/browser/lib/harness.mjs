// Real peers for the browser tests: the program itself, headless Chromium,
// and for live streams an ffmpeg publisher and a private nginx with its RTMP
// module. Everything listens on 127.0.0.1 on ports picked at run time, and
// every process started here is ended by its owner (a suite's stage,
// stage.mjs), by the start that failed or, at the latest, when the test
// process exits.
import {spawn} from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import {chromium} from "playwright-core";

const running = new Set();
process.on("exit", () => {
  for (const p of running) {
    try { p.kill("SIGKILL"); } catch {}
  }
});
for (const sig of ["SIGINT", "SIGTERM"]) process.on(sig, () => process.exit(1));

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `castrel-browser-${prefix}-`));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Polls fn until it returns a truthy value; fails with the last error after the deadline.
// `gone`, when given, names a reason to stop waiting at once (a process that exited).
export async function waitFor(fn, {timeout = 10000, interval = 50, what = "condition", gone} = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    const why = gone && gone();
    if (why) throw new Error(`gave up waiting for ${what}: ${why}`);
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}` + (last ? `: ${last.message}` : ""));
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

function track(proc, name, logFile) {
  running.add(proc);
  const out = fs.openSync(logFile, "a");
  proc.stdout?.on("data", (b) => fs.writeSync(out, b));
  proc.stderr?.on("data", (b) => fs.writeSync(out, b));
  proc.exited = new Promise((resolve) => {
    proc.on("exit", (code, signal) => {
      running.delete(proc);
      resolve({code, signal});
    });
  });
  proc.on("error", (e) => fs.writeSync(out, `${name}: ${e.message}\n`));
  return proc;
}

async function end(proc, signal = "SIGTERM", grace = 5000) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return proc?.exited;
  proc.kill(signal);
  const timer = setTimeout(() => proc.kill("SIGKILL"), grace);
  const r = await proc.exited;
  clearTimeout(timer);
  return r;
}

export function which(name) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    if (!dir) continue;
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      if (fs.statSync(p).isFile()) return p;
    } catch {}
  }
  return "";
}

// The program under test, with its own configuration file, configuration and
// data folders and ports. dests are written to config.json with clear keys,
// which the program takes as they are and protects at its first save.
// http and inPort, when given, are used instead of free ports (the page's
// address of a program run before; a port another program holds).
export async function startProgram({dests = null, inKey = "inkey4test", env = {}, name = "app", http = 0, inPort = 0} = {}) {
  const exe = process.env.CASTREL_EXE;
  if (!exe) throw new Error("CASTREL_EXE is not set");
  const dir = tempDir(name);
  http = http || await freePort();
  inPort = inPort || await freePort();
  const configPath = path.join(dir, "config.json");
  fs.writeFileSync(configPath, JSON.stringify({http, inPort, inKey, ffmpeg: "", dests}, null, 2));
  const proc = track(spawn(exe, ["-config", configPath, "-http", String(http), "-in", String(inPort)], {
    cwd: dir,
    env: {
      ...process.env,
      XDG_CONFIG_HOME: path.join(dir, "config"),
      XDG_DATA_HOME: path.join(dir, "data"),
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  }), "program", path.join(dir, "program.out"));
  const url = `http://127.0.0.1:${http}`;
  const app = {
    dir, http, inPort, inKey, url, configPath, proc,
    logPath: path.join(dir, "config", "Varoke Castrel", "app.log"),
    ingest: `rtmp://127.0.0.1:${inPort}/live/${inKey}`,
    async state() {
      const r = await fetch(url + "/api/state");
      return r.json();
    },
    async post(p, body) {
      const r = await fetch(url + p, {method: "POST", body: body === undefined ? undefined : JSON.stringify(body)});
      return r.json();
    },
    config() {
      return JSON.parse(fs.readFileSync(configPath, "utf8"));
    },
    async stop() {
      return end(proc, "SIGTERM");
    },
    cleanup() {
      fs.rmSync(dir, {recursive: true, force: true});
    },
  };
  try {
    await waitFor(async () => Array.isArray((await app.state()).dests), {
      timeout: 15000,
      what: "the program's state API",
      gone: () => proc.exitCode !== null || proc.signalCode !== null ?
        `program exited (${proc.exitCode ?? proc.signalCode}), see ${path.join(dir, "program.out")}` : "",
    });
  } catch (e) {
    // Its folder stays for the reader of the message.
    await end(proc, "SIGTERM");
    throw e;
  }
  return app;
}

// The Chromium of the system, in a new empty profile.
export async function launchBrowser() {
  const exe = process.env.CHROMIUM || which("chromium") || which("chromium-browser");
  if (!exe) throw new Error("chromium not found on PATH");
  const profile = tempDir("profile");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: exe,
    headless: true,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: {width: 320, height: 640},
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, {recursive: true, force: true});
    },
  };
}

export function screenshotDir() {
  const d = process.env.CASTREL_SCREENSHOTS || path.join(os.tmpdir(), "castrel-screenshots");
  fs.mkdirSync(d, {recursive: true});
  return d;
}

// Takes the page at the sizes that matter, unless told others: a short and a
// taller OBS dock and a desktop window (the whole page when fullPage is set).
export async function screenshots(page, name, {fullPage = false, sizes = [[320, 500], [360, 640], [1280, 800]]} = {}) {
  const dir = screenshotDir();
  const saved = [];
  const before = page.viewportSize();
  for (const [w, h] of sizes) {
    await page.setViewportSize({width: w, height: h});
    // let the layout settle after the resize (two frames)
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const file = path.join(dir, `${name}-${w}x${h}.png`);
    await page.screenshot({path: file, animations: "disabled", fullPage});
    saved.push(file);
  }
  if (before) await page.setViewportSize(before);
  return saved;
}

// A private nginx with the RTMP module, receiving on application "live".
export async function startNginx() {
  const dir = tempDir("nginx");
  const port = await freePort();
  const modules = ["/usr/lib/nginx/modules/ngx_rtmp_module.so", "/usr/lib64/nginx/modules/ngx_rtmp_module.so"];
  const mod = modules.find((m) => fs.existsSync(m));
  const conf = [
    mod ? `load_module ${mod};` : "",
    "daemon off;",
    "master_process off;",
    `pid ${dir}/nginx.pid;`,
    `error_log ${dir}/error.log info;`,
    "events { worker_connections 64; }",
    "rtmp {",
    "  server {",
    `    listen 127.0.0.1:${port};`,
    "    chunk_size 4096;",
    "    application live { live on; record off; }",
    "  }",
    "}",
    "",
  ].join("\n");
  fs.writeFileSync(path.join(dir, "nginx.conf"), conf);
  const proc = track(spawn("nginx", ["-p", dir, "-e", `${dir}/error.log`, "-c", `${dir}/nginx.conf`], {
    stdio: ["ignore", "pipe", "pipe"],
  }), "nginx", path.join(dir, "nginx.out"));
  try {
    await waitFor(() => new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1", () => { s.destroy(); resolve(true); });
      s.on("error", () => resolve(false));
    }), {timeout: 10000, what: "nginx to listen",
      gone: () => proc.exitCode !== null ? `nginx exited, see ${dir}/error.log` : ""});
  } catch (e) {
    await end(proc, "SIGTERM");
    throw e;
  }
  return {
    port, dir,
    url: `rtmp://127.0.0.1:${port}/live`,
    async stop() {
      await end(proc, "SIGTERM");
      fs.rmSync(dir, {recursive: true, force: true});
    },
  };
}

// True when a socket of this machine listens on 127.0.0.1:port, read from
// /proc so that no connection is made (the ingest child takes only one).
export function tcpListening(port) {
  const want = `0100007F:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  const lines = fs.readFileSync("/proc/net/tcp", "utf8").split("\n").slice(1);
  return lines.some((line) => {
    const parts = line.trim().split(/\s+/);
    return parts[1] === want && parts[3] === "0A";
  });
}

// A synthetic OBS: a test pattern with a tone, H.264 + AAC, pushed in real time.
// A publisher that comes before the ingest listens is refused and gives up:
// a loaded machine starts the ingest child late, and the state says
// `listening` from the child's start, before it has bound its port.
export async function untilListening(app, timeout = 20000) {
  await waitFor(async () => (await app.state()).listening === true && tcpListening(app.inPort),
    {timeout, what: "the ingest listening"});
}

export function startPublisher(target, {bitrate = "1500k", logDir = os.tmpdir(), gop = 30, size = "640x360", log = "publisher.out"} = {}) {
  const args = [
    "-hide_banner", "-loglevel", "warning", "-nostats",
    "-re",
    "-f", "lavfi", "-i", `testsrc2=size=${size}:rate=30`,
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", String(gop), "-keyint_min", String(gop),
    "-b:v", bitrate, "-minrate", bitrate, "-maxrate", bitrate, "-bufsize", bitrate,
    "-x264-params", "nal-hrd=cbr",
    "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-b:a", "128k",
    "-f", "flv", target,
  ];
  const proc = track(spawn("ffmpeg", args, {stdio: ["ignore", "pipe", "pipe"]}), "publisher",
    path.join(logDir, log));
  return {
    proc,
    async stop() { return end(proc, "SIGTERM"); },
  };
}

// A TCP relay in front of a receiver that forwards the client's bytes at
// most `rate` bytes a second: an upload too thin for the stream.
export async function startThrottle(targetPort, rate) {
  const conns = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, "127.0.0.1");
    conns.add(client);
    conns.add(upstream);
    const drop = () => { client.destroy(); upstream.destroy(); conns.delete(client); conns.delete(upstream); };
    client.on("error", drop);
    upstream.on("error", drop);
    client.on("close", drop);
    upstream.on("close", drop);
    upstream.pipe(client);
    // A chunk may take the budget below zero; the overshoot is owed to the
    // next second, or the link carried rate plus a chunk a second.
    let budget = rate;
    const refill = setInterval(() => {
      budget = Math.min(rate, budget + rate);
      if (budget > 0) client.resume();
    }, 1000);
    client.on("close", () => clearInterval(refill));
    client.on("data", (b) => {
      upstream.write(b);
      budget -= b.length;
      if (budget <= 0) client.pause();
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    port: server.address().port,
    async close() {
      for (const c of conns) c.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

// A server that takes connections and never says a word: a relay to it stays "connecting".
export async function startSilent() {
  const conns = new Set();
  const server = net.createServer((c) => { conns.add(c); c.on("error", () => {}); c.on("close", () => conns.delete(c)); });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    port: server.address().port,
    async close() {
      for (const c of conns) c.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}
