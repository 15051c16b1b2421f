// A private nginx with ngx_http_qelmor_module over a site folder, with the
// same face as harness.mjs's ServeProcess (url, records, stop), so a test
// plays the same scenario through both hosts of the filter. Its
// configuration is the one tests/e2e/Hosts.cpp writes, cut to what a
// player's requests need: one worker, one server, the filter on, and an
// access log whose lines parseAccessLine reads like qelmor-serve's.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';

import { LOOPBACK, filterFolder, freePort, parseAccessLine, tempFolder } from './harness.mjs';

// Why nginx cannot run here, or nothing: the build passes the program and
// the module it found ("none" when it found none).
export function nginxUnavailable({ nginx, module }) {
  if (!module || !existsSync(module)) {
    return 'the nginx module is not built (no nginx source tree: Debian package nginx-dev)';
  }
  if (!nginx || !existsSync(nginx)) return 'nginx is not installed (Debian package nginx)';
  return '';
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = connect(port, LOOPBACK);
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function configuration({ prefix, module, filter, root, port, env }) {
  return [
    `load_module ${module};`,
    `qelmor_filter ${filter};`,
    'daemon off;',
    'master_process on;',
    'worker_processes 1;',
    // As root nginx would hand the site to "nobody", which cannot read the
    // test's private folders.
    ...(process.getuid?.() === 0 ? ['user root;'] : []),
    `pid ${prefix}/nginx.pid;`,
    `error_log ${prefix}/error.log notice;`,
    // nginx empties its workers' environment; a preloaded clock that reads
    // its settings again later must still find them there.
    ...Object.keys(env).map((name) => `env ${name};`),
    'events { worker_connections 64; }',
    'http {',
    '    include /etc/nginx/mime.types;',
    '    default_type application/octet-stream;',
    `    log_format qelmor '$remote_addr - - [$time_local] "$request" $status $body_bytes_sent '`,
    `                      '"$http_referer" "$http_user_agent" $qelmor_result reason=$qelmor_reason';`,
    `    access_log ${prefix}/access.log qelmor;`,
    ...['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map(
      (kind) => `    ${kind}_temp_path ${prefix}/${kind};`,
    ),
    '    server {',
    `        listen ${LOOPBACK}:${port};`,
    `        root ${root};`,
    '        qelmor on;',
    '    }',
    '}',
    '',
  ].join('\n');
}

export class NginxProcess {
  // Starts nginx (`program`, with the module at `module`) over `root`,
  // with the filter library at `filterPath` (a copy beside its KAVRO.ini)
  // on 127.0.0.1:`port`; `env` is added to its environment.
  static async start({ program, module, root, filterPath, port, env = {} }) {
    const nginx = new NginxProcess();
    nginx.prefix = tempFolder('qelmor-browser-nginx-');
    const prefix = nginx.prefix.path;
    nginx.prefix.write('nginx.conf', configuration({ prefix, module, filter: filterPath, root, port, env }));
    for (const kind of ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) mkdirSync(join(prefix, kind));
    nginx.port = port;
    nginx.errors = '';
    const child = spawn(program, ['-p', `${prefix}/`, '-c', `${prefix}/nginx.conf`], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...process.env, ...env },
    });
    nginx.child = child;
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      if (nginx.errors.length < 20000) nginx.errors += text;
    });
    nginx.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    child.on('exit', (code, signal) => {
      nginx.exit = { code, signal };
    });
    // Ready when our master wrote its pid and something answers the port.
    for (let waited = 0; waited < 10000 && !nginx.exit; waited += 25) {
      const pid = nginx.read('nginx.pid').trim();
      if (pid === String(child.pid) && (await accepts(port))) return nginx;
      await pause(25);
    }
    const logs = nginx.logs();
    await nginx.stop();
    throw new Error(`nginx did not start on port ${port}\n${logs}`);
  }

  read(relative) {
    const path = join(this.prefix.path, relative);
    return existsSync(path) ? readFileSync(path, 'utf8') : '';
  }

  logs() {
    return `--- nginx.conf\n${this.read('nginx.conf')}--- error.log\n${this.read('error.log')}` +
      `--- standard error\n${this.errors}`;
  }

  url(target) {
    return `http://${LOOPBACK}:${this.port}${target}`;
  }

  // The access log as records, read again on every look: nginx writes a
  // line when a response ends.
  get records() {
    return this.read('access.log')
      .split('\n')
      .map(parseAccessLine)
      .filter((record) => record !== undefined);
  }

  async stop() {
    if (!this.exit) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(timer);
    }
    this.prefix.remove();
  }
}

// nginx over `root` with a fresh copy of the filter and the KAVRO.ini that
// `iniFor(port)` makes; a port taken between the probe and the start is
// tried again. The counterpart of harness.mjs's startGuardedSite; stop it
// with stopGuardedSite.
export async function startGuardedNginx({ program, module, library, root, iniFor, env }) {
  let lastError;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const filter = filterFolder(library, iniFor(port));
    try {
      const serve = await NginxProcess.start({ program, module, root, filterPath: filter.library, port, env });
      return { serve, filter };
    } catch (error) {
      filter.folder.remove();
      lastError = error;
    }
  }
  throw lastError;
}
