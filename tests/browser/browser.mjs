// Installs the pinned playwright-core into the build tree when it is missing, launches Debian's
// Chromium through it, and gives the scenario small helpers to watch one page: its dialogs, its
// requests and its uncaught errors.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const kChromium = '/usr/bin/chromium';
const kChromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function installedVersion(depsDir) {
  try {
    const manifest = path.join(depsDir, 'node_modules', 'playwright-core', 'package.json');
    return JSON.parse(fs.readFileSync(manifest, 'utf8')).version;
  } catch {
    return null;
  }
}

function loadPlaywright(sourceDir, depsDir) {
  const pinned = JSON.parse(fs.readFileSync(path.join(sourceDir, 'package.json'), 'utf8'))
    .dependencies['playwright-core'];
  if (installedVersion(depsDir) !== pinned) {
    fs.mkdirSync(depsDir, { recursive: true });
    for (const file of ['package.json', 'package-lock.json']) {
      fs.copyFileSync(path.join(sourceDir, file), path.join(depsDir, file));
    }
    execFileSync('npm', ['ci', '--no-audit', '--no-fund', '--ignore-scripts'], {
      cwd: depsDir,
      stdio: 'inherit',
      timeout: 300000,
    });
  }
  return createRequire(path.join(depsDir, 'package.json'))('playwright-core');
}

export async function launchBrowser(sourceDir, buildDir) {
  if (!fs.existsSync(kChromium)) throw new Error(`Chromium not found at ${kChromium}`);
  const { chromium } = loadPlaywright(sourceDir, buildDir);
  const profile = fs.mkdtempSync(path.join(buildDir, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: kChromium,
    headless: true,
    args: kChromiumArgs,
    viewport: { width: 1600, height: 1000 },
    locale: 'en-US',
  });
  // Offline the font style sheet cannot load; failing it here makes every run see the same page.
  await context.route(/^https:\/\/fonts\.(googleapis|gstatic)\.com\//, (route) => route.abort());
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Polls `check` until it returns a truthy value; the last failure explains a time-out.
export async function eventually(what, check, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await sleep(50);
  }
}

// Records what one page does. Prompts are answered from `answers` in order (null cancels);
// alerts are accepted.
export function watchPage(page) {
  const watched = { dialogs: [], answers: [], requests: [], responses: [], errors: [], consoleErrors: [] };
  page.on('dialog', async (dialog) => {
    watched.dialogs.push({ type: dialog.type(), message: dialog.message() });
    if (dialog.type() !== 'prompt') return dialog.accept();
    const answer = watched.answers.length > 0 ? watched.answers.shift() : null;
    return answer === null ? dialog.dismiss() : dialog.accept(answer);
  });
  page.on('request', (request) => watched.requests.push({
    url: request.url(),
    method: request.method(),
    headers: request.headers(),
    body: request.postData(),
  }));
  page.on('response', (response) => watched.responses.push({ url: response.url(), status: response.status() }));
  page.on('pageerror', (error) => watched.errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') watched.consoleErrors.push(message.text());
  });
  return watched;
}
