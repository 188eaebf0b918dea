// The harness's own promises, without a display: ending a process leaves nothing behind that
// keeps the test's process alive, and a trace read once strace has ended holds what every process
// it watched did, a child that left its parent and outlived it included.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { test } from 'node:test';

import { endProcess, waitFor, within } from './harness.mjs';
import { networkProblems, straceCommand } from './privacy_trace.mjs';

const timers = () => process.getActiveResourcesInfo().filter((r) => r === 'Timeout').length;
// The program strace started runs: strace's first children are short-lived probes of its own.
const watching = (pid, program) => {
  try {
    const child = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim();
    return child !== '' && readFileSync(`/proc/${child}/cmdline`, 'latin1').split('\0')[0] === program;
  } catch {
    return false;
  }
};

test('ending a process leaves no timer of its wait behind', async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), 'quorvane-harness-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const cases = [
    // name, command, under strace, wait, ended within the wait
    ['a process that ends on the signal', ['sleep', '600'], false, 600000, true],
    ['strace and the process it watches', straceCommand(join(scratch, 'sleep.trace'), ['sleep', '600']), true, 600000, true],
    ['a process that ignores the signal and is killed', ['sh', '-c', 'trap "" TERM; echo ready; exec sleep 600'], false, 200, false],
  ];
  for (const [name, [command, ...args], wrapped, waitMs, expected] of cases) {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let output = '';
    child.stdout.on('data', (c) => { output += c; });
    // Signalled only once it is ready for it: the trap set, strace's child started.
    if (command === 'sh') await waitFor(`${name} ready`, () => output.includes('ready'));
    if (wrapped) await waitFor(`${name} started`, () => watching(child.pid, 'sleep'));
    const before = timers();
    assert.equal(await endProcess(child, wrapped, waitMs), expected, name);
    assert.notEqual(child.exitCode ?? child.signalCode, null, `${name}: ended`);
    assert.equal(timers(), before, `${name}: a timer left running`);
  }
});

test('within answers whether the promise settled in time and clears its timer', async () => {
  const before = timers();
  assert.equal(await within(Promise.resolve(), 600000), true);
  assert.equal(await within(new Promise(() => {}), 10), false);
  assert.equal(timers(), before);
});

// A program whose child leaves it (a new session, its parent ended) and, a second later, reaches
// for addresses on and off the machine. UDP connect sends no packet, but strace sees the address.
const LEAVER = `
import os, socket, time
def reach(family, address):
    s = socket.socket(family, socket.SOCK_DGRAM)
    try:
        s.connect(address)
    except OSError:
        pass
    s.close()
reach(socket.AF_INET, ("127.0.0.1", 9))
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        time.sleep(1)
        reach(socket.AF_INET, ("127.0.0.1", 9))
        reach(socket.AF_INET6, ("::1", 9))
        reach(socket.AF_INET, ("192.0.2.1", 9))
        reach(socket.AF_INET6, ("2001:db8::1", 9))
        reach(socket.AF_INET, ("127.0.0.53", 53))
    os._exit(0)
os.wait()
`;

test('the trace holds what a child did after it left its parent, and finds every address off the machine', async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), 'quorvane-harness-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const trace = join(scratch, 'leaver.trace');
  const [command, ...args] = straceCommand(trace, ['/usr/bin/python3', '-c', LEAVER]);
  const strace = spawn(command, args, { stdio: 'inherit' });
  // strace ends once the last process it watched has ended; the wait only bounds a hang.
  const ended = once(strace, 'exit');
  assert.equal(await within(ended, 120000), true, 'strace ended');
  assert.equal(strace.exitCode, 0);
  const found = networkProblems(readFileSync(trace, 'utf8'))
    .map((p) => /: (connect to \S+|DNS query to \S+):/.exec(p)?.[1] ?? p).sort();
  assert.deepEqual(found, ['DNS query to 127.0.0.53', 'connect to 192.0.2.1:9', 'connect to 2001:db8::1:9']);
});
