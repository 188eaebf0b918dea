// The loopback HTTPS server of the download tests (tests/models/https_server.py) with a
// certificate made for this run, and the generated small speech models it serves.
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const sourceDir = process.env.QUORVANE_SOURCE_DIR ?? new URL('../..', import.meta.url).pathname;
export const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

export async function httpsServer(dir) {
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
    '-keyout', key, '-out', cert]);
  const root = join(dir, 'root');
  const rules = join(dir, 'rules.json');
  const log = join(dir, 'requests.log');
  writeFileSync(rules, '{}');
  writeFileSync(log, '');
  const child = spawn('/usr/bin/python3', [join(sourceDir, 'tests/models/https_server.py'), cert, key, root, rules, log],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (c) => {
      text += c;
      if (text.includes('\n')) resolve(Number(text.split('\n')[0]));
    });
    child.on('exit', (code) => reject(new Error(`the HTTPS server ended with ${code}`)));
  });
  return {
    cert,
    root,
    origin: `https://127.0.0.1:${port}`,
    setRules: (value) => {
      writeFileSync(`${rules}.next`, JSON.stringify(value));
      renameSync(`${rules}.next`, rules);
    },
    requests: () => readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((r) => !r.done),
    stop: () => child.kill('SIGKILL'),
  };
}

// A generated Parakeet folder: the quantised file names of the medium model, or the plain ones
// of the high-quality model.
export const makeModelFolder = (folder, plain) => run('/usr/bin/python3', ['-c',
  'import sys; sys.path.insert(0, sys.argv[1]); import make_models; make_models.parakeet_folder(sys.argv[2], plain=sys.argv[3] == "1")',
  join(sourceDir, 'tests/transcription'), folder, plain ? '1' : '0']);

// Ends a download test: the program, then the server whatever happened to the program (a left
// server would keep the test process alive), then the test's folder.
export async function stopAppAndServer(app, server, work) {
  try {
    await app?.stop();
  } finally {
    server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  }
}
