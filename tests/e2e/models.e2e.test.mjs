// Model downloads in the real program: both catalogue models come from a loopback HTTPS server
// (trusted through a CA file made for this run, handed over by the automation seam), one of them
// cancelled mid-way and resumed; a meeting imported afterwards is transcribed with the downloaded
// (generated, small) model; the update check asks the same server.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { httpsServer, makeModelFolder, sha256, stopAppAndServer } from './download_server.mjs';
import { skipReason, startApp, waitFor } from './harness.mjs';

const run = promisify(execFile);

const skip = skipReason();
if (skip) {
  console.log(`skipped: ${skip}`);
  process.exit(77);
}

const REVISION = 'c0ffee0123456789abcdef0123456789abcdef01';
const HIGH_FILES = ['encoder-model.onnx', 'encoder-model.onnx.data', 'decoder_joint-model.onnx', 'nemo128.onnx', 'vocab.txt'];

async function value(app, command, args) {
  const answer = await app.invoke(command, args);
  assert.equal(answer.ok, true, `${command}: ${answer.error}`);
  return answer.value;
}

describe('model downloads', { concurrency: false }, () => {
  let work;
  let server;
  let app;
  let archive;
  let archiveBytes;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'quorvane-models-e2e-'));
    server = await httpsServer(work);
    // The medium model as the archive the maker serves (one top folder), the high-quality one as
    // loose files under the hub's pinned revision.
    await makeModelFolder(join(work, 'int8', 'parakeet-v3-int8'), false);
    const hub = join(server.root, 'acme', 'parakeet-tdt-0.6b-v3-onnx', 'resolve', REVISION);
    await makeModelFolder(hub, true);
    archive = join(server.root, 'primary', 'parakeet-v3-int8.tar.gz');
    await run('mkdir', ['-p', join(server.root, 'primary'), join(server.root, 'fallback')]);
    await run('tar', ['-czf', archive, '-C', join(work, 'int8'), 'parakeet-v3-int8']);
    await run('cp', [archive, join(server.root, 'fallback', 'parakeet-v3-int8.tar.gz')]);
    archiveBytes = statSync(archive).size;
    assert.deepEqual(readdirSync(hub).sort(), [...HIGH_FILES].sort());

    const sources = join(work, 'download_sources.json');
    writeFileSync(sources, JSON.stringify({
      update_origin: server.origin,
      medium_archive: {
        sha256: sha256(archive),
        sources: [`${server.origin}/primary/parakeet-v3-int8.tar.gz`, `${server.origin}/fallback/parakeet-v3-int8.tar.gz`],
      },
      high_quality: {
        hub_origin: server.origin,
        account: 'acme',
        revision: REVISION,
        files: HIGH_FILES.map((name) => ({ name, size: statSync(join(hub, name)).size, sha256: sha256(join(hub, name)) })),
      },
      page_connect_sources: [],
    }));
    app = await startApp({ env: { QUORVANE_DOWNLOAD_SOURCES: sources, QUORVANE_CA_FILE: server.cert } });
    // Processing an import on a busy two-core machine can outlast WebDriver's default 30 s.
    await app.request('POST', `/session/${app.sessionId}/timeouts`, { script: 180000 });
    await app.execute(`
      window.__events = [];
      for (const name of ['model-download-progress', 'model-download-complete', 'update-available'])
        window.quorvane.listen(name, (e) => window.__events.push([name, e.payload]));`);
  });

  after(() => stopAppAndServer(app, server, work));

  const events = (name) => app.execute(
    'return window.__events.filter(([n]) => n === arguments[0]).map(([, p]) => p);', [name]);
  const models = async () => Object.fromEntries((await value(app, 'list_models')).map((m) => [m.id, m]));

  test('a meeting imported before any download cannot be transcribed', async () => {
    const list = await models();
    for (const id of ['parakeet-tdt-0.6b-v3', 'parakeet-tdt-0.6b-v3-quality']) {
      assert.equal(list[id].downloaded, false);
      assert.equal(list[id].is_downloading, false);
      assert.equal(list[id].partial_size, 0);
    }
    assert.equal(list['parakeet-tdt-0.6b-v3'].sha256, sha256(archive));
    const wav = join(work, 'early.wav');
    await run('espeak-ng', ['-s', '150', '-w', wav, 'Nothing can be transcribed yet.']);
    const answer = await app.invoke('import_audio_file', { path: wav });
    assert.ok(!answer.ok || answer.value.status !== 'ready', JSON.stringify(answer));
  });

  test('a download cancelled mid-way resumes where it stopped', async () => {
    const gate = join(work, 'go-on');
    server.setRules({ '/primary/parakeet-v3-int8.tar.gz': { pause_after: 1000, gate } });
    await app.execute(`
      window.__download = null;
      window.quorvane.invoke('download_model', { id: 'parakeet-tdt-0.6b-v3' }).then(
        (value) => { window.__download = { ok: true, value }; },
        (error) => { window.__download = { ok: false, error }; });`);
    const during = await waitFor('the first chunk', async () => {
      const m = (await models())['parakeet-tdt-0.6b-v3'];
      return m.is_downloading && m.partial_size === 1000 ? m : null;
    });
    assert.equal(during.downloaded, false);
    assert.equal(await value(app, 'cancel_model_download', { id: 'parakeet-tdt-0.6b-v3' }), true);
    const cancelled = await waitFor('the cancelled answer', () => app.execute('return window.__download;'));
    assert.deepEqual(cancelled, { ok: false, error: 'Download cancelled' });
    const afterCancel = (await models())['parakeet-tdt-0.6b-v3'];
    assert.equal(afterCancel.is_downloading, false);
    assert.equal(afterCancel.downloaded, false);
    assert.equal(afterCancel.partial_size, 1000);
    const archiveRequests = server.requests().filter((r) => r.path.endsWith('.tar.gz'));
    assert.deepEqual(archiveRequests.map((r) => r.path), ['/primary/parakeet-v3-int8.tar.gz'],
      'the fallback is not tried after a cancel');
    assert.equal(await value(app, 'cancel_model_download', { id: 'parakeet-tdt-0.6b-v3' }), false);

    server.setRules({});
    writeFileSync(gate, '');
    assert.equal(await value(app, 'download_model', { id: 'parakeet-tdt-0.6b-v3' }), null);
    const requests = server.requests();
    assert.equal(requests.at(-1).range, 'bytes=1000-');
    const installed = (await models())['parakeet-tdt-0.6b-v3'];
    assert.equal(installed.downloaded, true);
    assert.equal(installed.partial_size, 0);
    const folder = join(app.environment.data, 'corvind', 'models');
    assert.ok(existsSync(join(folder, 'parakeet-v3-int8', 'encoder-model.int8.onnx')));
    assert.ok(!existsSync(join(folder, 'parakeet-v3-int8.tar.gz.partial')));
    assert.ok(!existsSync(join(folder, 'parakeet-v3-int8.extracting')));
    const progress = await events('model-download-progress');
    assert.deepEqual(progress.at(-1), { id: 'parakeet-tdt-0.6b-v3', downloaded: archiveBytes, total: archiveBytes });
    assert.ok(progress.filter((p) => p.id === 'parakeet-tdt-0.6b-v3').every((p) => p.downloaded >= 1000 || p.total === archiveBytes));
    assert.deepEqual(await events('model-download-complete'), ['parakeet-tdt-0.6b-v3']);
  });

  test('the high-quality model arrives file by file', async () => {
    assert.equal(await value(app, 'download_model', { id: 'parakeet-tdt-0.6b-v3-quality' }), null);
    const list = await models();
    assert.equal(list['parakeet-tdt-0.6b-v3-quality'].downloaded, true);
    assert.equal(list['parakeet-tdt-0.6b-v3-quality'].is_downloading, false);
    const folder = join(app.environment.data, 'corvind', 'models', 'parakeet-v3-fp32');
    assert.deepEqual(readdirSync(folder).sort(), [...HIGH_FILES].sort());
    const hubRequests = server.requests().filter((r) => r.path.includes(REVISION)).map((r) => r.path.split('/').at(-1));
    assert.deepEqual(hubRequests, HIGH_FILES);
    assert.deepEqual(await events('model-download-complete'), ['parakeet-tdt-0.6b-v3', 'parakeet-tdt-0.6b-v3-quality']);
  });

  test('a meeting imported afterwards is transcribed with the downloaded model', async () => {
    const wav = join(work, 'later.wav');
    await run('espeak-ng', ['-s', '150', '-w', wav, 'The model arrived, so this meeting can be transcribed.']);
    const meeting = await value(app, 'import_audio_file', { path: wav });
    assert.equal(meeting.status, 'ready', meeting.processing_error ?? '');
    const segments = await value(app, 'get_meeting_transcript_segments', { id: meeting.id });
    assert.ok(segments.length > 0);
  });

  test('the update check asks the configured service', async () => {
    // The start-up check already asked once (no earlier check was cached).
    assert.equal(server.requests()[0].path, '/api/app-version?platform=linux&arch=x86_64');
    server.setRules({ '/api/app-version': { body: JSON.stringify({ version: '0.4.0', description: 'Better exports' }) } });
    const status = await value(app, 'force_check_update');
    assert.deepEqual(status, {
      update_available: true, latest_version: '0.4.0', description: 'Better exports', current_version: '0.3.4',
      managed_by_store: false,
    });
    assert.equal(server.requests().at(-1).path, '/api/app-version?platform=linux&arch=x86_64');
    assert.deepEqual(await value(app, 'get_update_status'), status);
    const cache = JSON.parse(readFileSync(join(app.environment.config, 'quorvane', 'update_check.json'), 'utf8'));
    assert.equal(cache.latest_version, '0.4.0');
  });
});
