// Starts the real server binary on a free loopback port with its own temporary database, vault key
// file and storage folder, and stops it again. No models folder exists, so texts are embedded by
// the hashed fallback and answers come from the template.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitUntilHealthy(url, child, output) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) {
      throw new Error(`server exited with code ${child.exitCode} before serving:\n${output()}`);
    }
    try {
      const response = await fetch(`${url}/api/health`);
      if (response.status === 200) return;
    } catch {
      // Not listening yet.
    }
    await sleep(100);
  }
  throw new Error(`server did not answer /api/health within 30 s:\n${output()}`);
}

async function startOnce(binary, folder, apiKey) {
  const port = await freePort();
  const args = [
    '--host', '127.0.0.1',
    '--port', String(port),
    '--db-path', path.join(folder, 'vault.db'),
    '--storage-dir', path.join(folder, 'storage'),
    '--models-dir', path.join(folder, 'no-models'),
    '--watcher-interval-secs', '1',
  ];
  if (apiKey !== undefined) args.push('--api-key', apiKey);
  const env = { ...process.env, RAG_VAULT_KEY_FILE: path.join(folder, 'vault.key') };
  for (const name of ['RAG_API_KEY', 'RAG_VAULT_KEY', 'RAG_STORAGE_DIR', 'RAG_WATCHER_INTERVAL_SECS']) {
    delete env[name];
  }
  const child = spawn(binary, args, { cwd: folder, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.on('error', (error) => { log += `could not run the server: ${error.message}\n`; });
  child.stdout.on('data', (data) => { log += data; });
  child.stderr.on('data', (data) => { log += data; });
  const url = `http://127.0.0.1:${port}`;
  try {
    await waitUntilHealthy(url, child, () => log);
  } catch (error) {
    child.kill('SIGKILL');
    throw error;
  }
  return { url, child, output: () => log };
}

// The free port may be taken between probing and binding, so a failed start is tried again.
export async function startServer(binaryPath, { apiKey } = {}) {
  const binary = path.resolve(binaryPath);
  if (!fs.existsSync(binary)) throw new Error(`server binary not found: ${binary}`);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tallowmere-browser-'));
  fs.mkdirSync(path.join(folder, 'storage'));
  let lastError;
  for (let attempt = 0; attempt < 3; attempt += 1) {
    try {
      const server = await startOnce(binary, folder, apiKey);
      return {
        url: server.url,
        output: server.output,
        async stop() {
          if (server.child.exitCode === null) {
            const exited = new Promise((resolve) => server.child.once('exit', resolve));
            server.child.kill('SIGKILL');
            await exited;
          }
          fs.rmSync(folder, { recursive: true, force: true });
        },
      };
    } catch (error) {
      lastError = error;
    }
  }
  fs.rmSync(folder, { recursive: true, force: true });
  throw lastError;
}
