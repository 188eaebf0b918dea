// Reads what strace saw the program's processes do (strace -f -y, see TRACED_CALLS) and answers
// the ways out of the machine and the files written:
//   network: connections and datagrams to an address outside loopback, any DNS query (port 53
//     anywhere, or the name service's or systemd-resolved's local socket);
//   writes: every file or folder created, opened for writing, renamed, linked or truncated.
// Kept apart from the test so that its reading of strace's lines is tested on fixed lines too.

export const TRACED_CALLS = [
  'execve', 'connect', 'sendto', 'sendmsg', 'sendmmsg',
  'open', 'openat', 'openat2', 'creat', 'mkdir', 'mkdirat', 'rename', 'renameat', 'renameat2',
  'link', 'linkat', 'symlink', 'symlinkat', 'truncate', 'mknod', 'mknodat', 'unlink', 'unlinkat',
];

// The command line that runs `argv` under strace, writing to `output`.
export function straceCommand(output, argv) {
  return ['strace', '-f', '-qq', '-y', '-s', '0', '--seccomp-bpf', '-e', 'signal=none',
    '-e', `trace=${TRACED_CALLS.join(',')}`, '-o', output, '--', ...argv];
}

// Local sockets that answer host-name look-ups for the C library.
const RESOLVER_SOCKETS = ['/var/run/nscd/socket', '/run/nscd/socket', '/run/systemd/resolve/io.systemd.Resolve'];

// strace writes a call that another thread interrupts in two lines ("<unfinished ...>", then
// "<... name resumed>"): answers whole calls as { pid, call, text }.
export function calls(trace) {
  const pending = new Map();
  const out = [];
  for (const line of trace.split('\n')) {
    const m = /^(\d+)\s+(.*)$/.exec(line);
    if (!m) continue;
    const [, pid, rest] = m;
    let text = rest;
    const resumed = /^<\.\.\. (\w+) resumed>(.*)$/.exec(rest);
    if (resumed) {
      text = (pending.get(pid) ?? `${resumed[1]}(`) + resumed[2];
      pending.delete(pid);
    } else if (rest.endsWith('<unfinished ...>')) {
      pending.set(pid, rest.slice(0, -'<unfinished ...>'.length));
      continue;
    }
    const name = /^(\w+)\(/.exec(text);
    if (name) out.push({ pid: Number(pid), call: name[1], text });
  }
  return out;
}

function isLoopback(family, address) {
  if (family === 'AF_INET') return address.startsWith('127.');
  return address === '::1' || address.startsWith('::ffff:127.');
}

// The network events that break the promise, as readable lines.
export function networkProblems(trace) {
  const problems = [];
  for (const { pid, call, text } of calls(trace)) {
    if (!['connect', 'sendto', 'sendmsg', 'sendmmsg'].includes(call)) continue;
    for (const family of text.matchAll(/sa_family=(AF_\w+)/g)) {
      const at = text.slice(family.index);
      if (family[1] === 'AF_UNIX') {
        const path = /sun_path=@?"([^"]*)"/.exec(at);
        const answered = !/\)\s+=\s+-1 /.test(text);
        if (path && answered && RESOLVER_SOCKETS.includes(path[1])) problems.push(`${pid}: name look-up through ${path[1]}: ${text}`);
      } else if (family[1] === 'AF_INET' || family[1] === 'AF_INET6') {
        const v4 = /^sa_family=AF_INET, sin_port=htons\((\d+)\), sin_addr=inet_addr\("([^"]*)"\)/.exec(at);
        const v6 = /^sa_family=AF_INET6, sin6_port=htons\((\d+)\).*?inet_pton\(AF_INET6, "([^"]*)"/.exec(at);
        const [port, address] = v4 ? [v4[1], v4[2]] : v6 ? [v6[1], v6[2]] : [null, null];
        if (address === null) problems.push(`${pid}: unreadable address: ${text}`);
        else if (port === '53') problems.push(`${pid}: DNS query to ${address}: ${text}`);
        else if (!isLoopback(family[1], address)) problems.push(`${pid}: ${call} to ${address}:${port}: ${text}`);
      } else if (family[1] !== 'AF_NETLINK' && family[1] !== 'AF_UNSPEC') {
        problems.push(`${pid}: ${call} on ${family[1]}: ${text}`);
      }
    }
  }
  return problems;
}

// A call's arguments split at the commas outside quotes and brackets.
export function splitArgs(text) {
  const args = [];
  let depth = 0;
  let quote = false;
  let current = '';
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (quote) {
      current += c;
      if (c === '\\') current += text[++i] ?? '';
      else if (c === '"') quote = false;
    } else if (c === '"') {
      quote = true;
      current += c;
    } else if ('{[(<'.includes(c)) {
      depth += 1;
      current += c;
    } else if ('}])>'.includes(c)) {
      depth -= 1;
      current += c;
    } else if (c === ',' && depth === 0) {
      args.push(current.trim());
      current = '';
    } else {
      current += c;
    }
  }
  if (current.trim()) args.push(current.trim());
  return args;
}

// A quoted path argument ("a\"b" → a"b); null for anything else.
function pathArg(arg) {
  const m = /^"((?:[^"\\]|\\.)*)"/.exec(arg ?? '');
  return m ? m[1].replace(/\\(.)/g, '$1') : null;
}

// The path strace printed for a file descriptor ("7</home/x>", "AT_FDCWD</home>" → "/home/x").
const fdPath = (arg) => /^(?:-?\d+|AT_FDCWD)<(.*)>$/.exec((arg ?? '').trim())?.[1] ?? null;

// A path argument joined to the folder of the descriptor argument before it.
function at(dirArg, pathText) {
  const path = pathArg(pathText);
  if (path === null || path.startsWith('/')) return path;
  const dir = fdPath(dirArg);
  return dir ? `${dir}/${path}` : path;
}

// Every path written (created, opened for writing, renamed or linked to, truncated), by calls
// that succeeded: { pid, call, path }.
export function writtenPaths(trace) {
  const written = [];
  for (const { pid, call, text } of calls(trace)) {
    const finished = /^(.*)\)\s+=\s+(\S.*)$/.exec(text);
    if (!finished) continue;  // never finished
    const result = finished[2];
    if (result.startsWith('-1')) continue;
    const args = splitArgs(finished[1].slice(finished[1].indexOf('(') + 1));
    let path = null;
    switch (call) {
      case 'open': case 'openat': case 'openat2': case 'creat': {
        const flags = call === 'openat' || call === 'openat2' ? args[2] : args[1];
        if (call !== 'creat' && !/O_WRONLY|O_RDWR|O_CREAT|O_TRUNC/.test(flags ?? '')) continue;
        path = fdPath(result.split(' ')[0]) ?? (call.startsWith('openat') ? at(args[0], args[1]) : pathArg(args[0]));
        break;
      }
      case 'mkdir': case 'truncate': case 'mknod': path = pathArg(args[0]); break;
      case 'mkdirat': case 'mknodat': path = at(args[0], args[1]); break;
      case 'rename': case 'link': case 'symlink': path = pathArg(args[1]); break;
      case 'renameat': case 'renameat2': case 'linkat': path = at(args[2], args[3]); break;
      case 'symlinkat': path = at(args[1], args[2]); break;
      default: continue;
    }
    if (path) written.push({ pid, call, path });
  }
  return written;
}
