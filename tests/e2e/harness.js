// Starts what the browser tests talk to: a Korvane folder made by the
// simulator with a fixed seed, the simulator playing Korvane, and the real
// Zentrolink serving htdocs with digest authentication on. Everything lives
// in a private temporary folder with its own port and runtime folder.
//
// ZL_TARGET chooses the build, as for the black-box suite: "linux"
// (build/linux, the default) or "win64" (build/win64, the programs run under
// Wine; run the tests inside scripts/wine-session.sh, which gives them one
// Wine session to share, as the simulator and the server must).
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const repo = path.resolve(__dirname, '..', '..');
const target = process.env.ZL_TARGET || 'linux';
const win64 = target === 'win64';
const build = path.join(repo, 'build', target);
const python = '/usr/bin/python3';
const seed = 7;

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.unref();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// A path as the program under test spells it in its settings: under Wine
// the Linux file system is drive Z:.
function hostPath(file) {
  return win64 ? `Z:${file.replace(/\//g, '\\')}` : file;
}

// Starts one of our programs (`name` without ".exe") on the target.
function spawnProgram(name, args, options) {
  if (win64) return spawn('wine', [path.join(build, `${name}.exe`), ...args], options);
  return spawn(path.join(build, name), args, options);
}

function runProgram(name, args, options) {
  if (win64) return execFileSync('wine', [path.join(build, `${name}.exe`), ...args], options);
  return execFileSync(path.join(build, name), args, options);
}

// Wine starting a program on a crowded machine can take most of a minute.
function waitForPort(port, child, timeoutMs = win64 ? 60000 : 15000) {
  const deadline = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      if (child.exitCode !== null) return reject(new Error(`server exited with ${child.exitCode}`));
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(); });
      socket.once('error', () => {
        socket.destroy();
        if (Date.now() > deadline) reject(new Error(`nothing listens on port ${port}`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

// Resolves once the child has printed a line starting with `word`.
function waitForLine(child, logPath, word, timeoutMs = win64 ? 60000 : 10000) {
  const deadline = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const check = () => {
      const text = fs.existsSync(logPath) ? fs.readFileSync(logPath, 'utf8') : '';
      if (text.split('\n').some((line) => line.startsWith(word))) return resolve();
      if (child.exitCode !== null) return reject(new Error(`exited early: ${text}`));
      if (Date.now() > deadline) return reject(new Error(`no "${word}" line: ${text}`));
      setTimeout(check, 50);
    };
    check();
  });
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    child.kill('SIGTERM');
  });
}

// The guide as a fixed test needs it: no reservations from the simulator,
// and one programme an hour from now on 東都テレビ whose title holds markup.
const prepareScript = `
import json, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
db.execute("delete from t_program")
at = int(time.time()) + 3600
row = db.execute("select sid, eid, stime, length from t_event where sid=1040 and stime<=? and stime+length>? ",
                 (at, at)).fetchone()
title = "<b>太字</b>のテスト番組 & <i>斜体</i>"
db.execute("update t_event set title=? where sid=? and eid=?", (title, row[0], row[1]))
db.commit()
print(json.dumps({"sid": row[0], "eid": row[1], "start": row[2], "length": row[3], "title": title}))
`;

function prepareKorvane(folder) {
  runProgram('korvane-sim', ['init', hostPath(folder), '--seed', String(seed)], { stdio: 'pipe' });
  const output = execFileSync(python, ['-c', prepareScript, path.join(folder, 'Korvane.db')], { encoding: 'utf8' });
  return { markupEvent: JSON.parse(output) };
}

// Starts the stack. `capacity` is the tuner capacity the simulator reports
// (0 lets two reservations of one pool overlap, a third is a conflict).
async function startStack({ capacity = 0 } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zl-e2e-'));
  const korvane = path.join(work, 'korvane');
  const runtime = path.join(work, 'run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const fixture = prepareKorvane(korvane);
  const env = { ...process.env, XDG_RUNTIME_DIR: runtime };
  const port = await freePort();
  const stack = {
    work, korvane, port, fixture, base: `http://127.0.0.1:${port}/`,
    credentials: null, server: null, simulator: null,
  };

  stack.startSimulator = async () => {
    const logPath = path.join(work, `korvane-sim-${Date.now()}.log`);
    const log = fs.openSync(logPath, 'w');
    stack.simulator = spawnProgram('korvane-sim', ['run', hostPath(korvane), '--capacity', String(capacity)],
      { env, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    await waitForLine(stack.simulator, logPath, 'ready');
  };

  stack.stopSimulator = async () => {
    await stopChild(stack.simulator);
    stack.simulator = null;
  };

  stack.stop = async () => {
    await stopChild(stack.server);
    await stopChild(stack.simulator);
    if (!process.env.ZL_E2E_KEEP) fs.rmSync(work, { recursive: true, force: true });
  };

  await stack.startSimulator();
  const out = fs.openSync(path.join(work, 'server.log'), 'w');
  const password = crypto.randomBytes(12).toString('hex');
  stack.credentials = { username: 'e2e', password };
  // The password goes in as plain text, which Zentrolink reads as it stands.
  const settings = [
    // ZL_E2E_HTDOCS serves another copy of the pages: an older one shows
    // which tests fail without a change.
    `HTTPPORT=${port}`, `DOCUMENTROOT=${hostPath(process.env.ZL_E2E_HTDOCS || path.join(repo, 'htdocs'))}`,
    `KORVANEPATH=${hostPath(korvane)}`, 'USERNAME=e2e', `PASSWORD=${password}`, `LOGPATH=${hostPath(work)}`,
  ];
  fs.writeFileSync(path.join(work, 'Zentrolink.ini'), settings.join('\n') + '\n', { mode: 0o600 });
  stack.server = spawnProgram('zentrolink', [], { cwd: work, env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  try {
    await waitForPort(port, stack.server);
  } catch (error) {
    await stack.stop();
    throw error;
  }
  return stack;
}

module.exports = { startStack, repo, freePort, waitForPort, stopChild, spawnProgram, hostPath, target };
