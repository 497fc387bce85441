// The web page in a real browser against the real server with an API key: tabs, key prompts,
// questions with citations, uploads, direct text, customer records, escaping and failure lines.
// Usage: node page_test.mjs <server binary> <build folder for dependencies and screenshots>
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { eventually, launchBrowser, watchPage } from './browser.mjs';
import { startServer } from './server.mjs';

const kKey = 'browser-test-key-7f3a';
const kPrompt = 'Enter the RAG API key:';
const kMarkupId = 'DOC-<img src=x onerror="window.__injected=1">';

const [binary, buildArgument] = process.argv.slice(2);
const buildDir = buildArgument && path.resolve(buildArgument);
const sourceDir = path.dirname(fileURLToPath(import.meta.url));

const text = (page, id) => page.locator(`#${id}`).textContent();
const apiCalls = (watched, route) => watched.requests.filter((r) => new URL(r.url).pathname === route);
const prompts = (watched) => watched.dialogs.filter((d) => d.type === 'prompt');

async function step(name, body) {
  const start = Date.now();
  try {
    await body();
  } catch (error) {
    process.stderr.write(`step failed: ${name}\n`);
    throw error;
  }
  process.stdout.write(`- ${name} (${Date.now() - start} ms)\n`);
}

async function waitForText(page, id, pattern, what) {
  return eventually(what ?? `#${id} to match ${pattern}`, async () => {
    const value = await text(page, id);
    return pattern.test(value) ? value : null;
  });
}

async function apiGet(server, route) {
  const response = await fetch(`${server.url}${route}`, { headers: { 'X-Rag-Api-Key': kKey } });
  assert.equal(response.status, 200);
  return response.json();
}

async function customerRecord(server, id) {
  const list = await apiGet(server, '/api/crm/customers');
  return list.customers.find((customer) => customer.id === id);
}

async function uploadFile(page, file, category, customerId) {
  await page.locator('#fileInput').setInputFiles(file);
  await page.locator('#catSelect').selectOption(category);
  await page.locator('#custLinkInput').fill(customerId);
  await page.locator('#uploadForm button[type=submit]').click();
}

async function search(page, question) {
  await page.locator('#queryInput').fill(question);
  await page.getByRole('button', { name: 'Query Local AI' }).click();
  return eventually('the answer', async () => {
    const answer = await text(page, 'answerBox');
    return answer.startsWith('Analyzing') ? null : answer;
  });
}

async function saveCustomer(page, fields) {
  for (const [id, value] of Object.entries(fields)) await page.locator(`#${id}`).fill(value);
  await page.getByRole('button', { name: 'Save Customer Record' }).click();
}

async function customerCard(page, id) {
  return page.locator('#customerList .customer', { hasText: `(${id})` }).innerText();
}

function multipartPartNames(body) {
  return [...body.matchAll(/Content-Disposition: form-data; name="([^"]*)"/g)].map((m) => m[1]);
}

async function keyedSession(context, server, shots) {
  const page = await context.newPage();
  const watched = watchPage(page);
  watched.answers.push(kKey, kKey);

  await step('opening the page asks for the key once per first call, then remembers it', async () => {
    await page.goto(`${server.url}/`);
    await waitForText(page, 'customerList', /\(CUST-001\)/);
    assert.equal(await page.title(), 'Tallowmere Engine & SME CRM Vault');
    await eventually('both first calls to pass', () =>
      watched.responses.filter((r) => r.url.endsWith('/api/stats') && r.status === 200).length >= 1);
    assert.deepEqual(prompts(watched).map((d) => d.message), [kPrompt, kPrompt]);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('ragApiKey')), kKey);
    assert.equal(await text(page, 'statChunks'), '0');
    assert.equal(await text(page, 'statVectors'), '0');
  });

  await step('layout: at most 1400 px wide, two columns, fallback fonts offline', async () => {
    const layout = await page.evaluate(() => {
      const pane = document.getElementById('pane-search').getBoundingClientRect();
      const cards = [...document.querySelectorAll('#pane-search > .card')].map((c) => c.getBoundingClientRect());
      return {
        width: pane.width,
        sameRow: cards[0].top === cards[1].top && cards[0].right <= cards[1].left,
        font: getComputedStyle(document.body).fontFamily,
        mono: getComputedStyle(document.getElementById('statChunks')).fontFamily,
      };
    });
    assert.ok(layout.width <= 1400, `content is ${layout.width} px wide`);
    assert.ok(layout.sameRow, 'the two cards of a pane stand side by side');
    assert.match(layout.font, /^"Plus Jakarta Sans", .*sans-serif$/);
    assert.match(layout.mono, /^"JetBrains Mono", .*monospace$/);
  });

  await step('tabs show one pane at a time', async () => {
    for (const [label, name] of [['Document Ingestion Vault', 'vault'], ['CRM Customer Records', 'crm'],
      ['AI Search & Synthesis', 'search']]) {
      await page.getByRole('button', { name: label }).click();
      for (const pane of ['search', 'vault', 'crm']) {
        assert.equal(await page.locator(`#pane-${pane}`).isVisible(), pane === name, `${pane} after ${label}`);
      }
      assert.equal(await page.locator('.tab-btn.active').textContent(), label);
    }
  });

  await step('a question over an empty index shows no citations; a blank one sends nothing', async () => {
    const answer = await search(page, '  What does the vault hold?  ');
    assert.ok(answer.length > 0 && !answer.startsWith('Error'), answer);
    await waitForText(page, 'citationsList', /^No matching chunks found\.$/);
    assert.match(await text(page, 'queryLatency'), /^Latency: \d+ ms$/);
    const [call] = apiCalls(watched, '/api/rag/query');
    assert.deepEqual(JSON.parse(call.body), { query: 'What does the vault hold?', top_k: 5 });
    assert.equal(call.headers['content-type'], 'application/json');

    await page.locator('#queryInput').fill('   ');
    await page.getByRole('button', { name: 'Query Local AI' }).click();
    assert.equal(apiCalls(watched, '/api/rag/query').length, 1);
  });

  await step('a new customer is saved and shown as a card; a nameless one is refused', async () => {
    await page.getByRole('button', { name: 'CRM Customer Records' }).click();
    await saveCustomer(page, { crmId: 'CUST-003', crmName: '', crmCompany: '', crmEmail: '', crmPhone: '', crmDeal: '', crmTags: '' });
    await eventually('the alert', () => watched.dialogs.some((d) => d.type === 'alert'));
    assert.deepEqual(watched.dialogs.filter((d) => d.type === 'alert').map((d) => d.message),
      ['Please specify Customer ID and Name.']);

    await saveCustomer(page, {
      crmId: ' CUST-003 ', crmName: 'Priya <i>Raghunathan</i>', crmCompany: 'Raghunathan Textiles',
      crmEmail: 'priya@example.com', crmPhone: '+91 98450 12345', crmDeal: '1500000', crmTags: ' SME, Logistics,, Premium ',
    });
    await eventually('the new card', () => customerCard(page, 'CUST-003'));
    const card = await customerCard(page, 'CUST-003');
    assert.match(card, /Priya <i>Raghunathan<\/i>/);
    assert.match(card, /Raghunathan Textiles • priya@example\.com • \+91 98450 12345/);
    assert.match(card, /₹1,500,000/);
    assert.match(card, /Linked Vault Docs: None/);
    assert.deepEqual(await page.locator('#customerList .customer', { hasText: '(CUST-003)' }).locator('.chip').allTextContents(),
      ['SME', 'Logistics', 'Premium']);
    assert.equal(await page.locator('#customerList i').count(), 0);
    const posted = apiCalls(watched, '/api/crm/customers').filter((r) => r.method === 'POST');
    assert.deepEqual(JSON.parse(posted.at(-1).body), {
      id: 'CUST-003', name: 'Priya <i>Raghunathan</i>', company: 'Raghunathan Textiles', email: 'priya@example.com',
      phone: '+91 98450 12345', deal_value: 1500000, tags: ['SME', 'Logistics', 'Premium'],
      associated_docs: [], notes: [], created_at: '', updated_at: '',
    });
  });

  await step('uploads: a text file linked to the customer and a CSV, with the counters updated', async () => {
    await page.getByRole('button', { name: 'Document Ingestion Vault' }).click();
    await uploadFile(page, {
      name: 'invoice-raghunathan.txt',
      mimeType: 'text/plain',
      buffer: Buffer.from('Invoice INV-2026-014 for Raghunathan Textiles: dyed cotton yarn, total 245000 INR including GST at 18 percent, payable within 30 days.'),
    }, 'Invoice', ' CUST-003 ');
    await waitForText(page, 'uploadStatus', /^Successfully ingested invoice-raghunathan\.txt \(1 chunks in \d+ms\)$/);
    await waitForText(page, 'statChunks', /^1$/);
    await waitForText(page, 'statVectors', /^1$/);
    const first = apiCalls(watched, '/api/documents/upload')[0];
    assert.deepEqual(multipartPartNames(first.body), ['file', 'category', 'customer_id']);
    assert.match(first.body, /name="file"; filename="invoice-raghunathan\.txt"/);
    assert.match(first.body, /name="customer_id"\r\n\r\nCUST-003\r\n/);

    await uploadFile(page, {
      name: 'gst-ledger.csv',
      mimeType: 'text/csv',
      buffer: Buffer.from('month,vendor,gst_paid\nJanuary,Raghunathan Textiles,44100\nFebruary,Bhalerao Engineering Works,61200\n'),
    }, 'Compliance', '');
    await waitForText(page, 'uploadStatus', /^Successfully ingested gst-ledger\.csv \(\d+ chunks in \d+ms\)$/);
    await eventually('the counters to grow', async () => Number(await text(page, 'statChunks')) > 1);
    const second = apiCalls(watched, '/api/documents/upload')[1];
    assert.deepEqual(multipartPartNames(second.body), ['file', 'category']);
    assert.match(second.body, /name="category"\r\n\r\nCompliance\r\n/);
  });

  await step('an empty file shows the route\'s error line', async () => {
    await uploadFile(page, { name: 'empty.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) }, 'General', '');
    await waitForText(page, 'uploadStatus', /^Error: No file uploaded or file empty\.$/);
  });

  await step('direct text: a markup id is kept, the text area emptied, an empty id sent as null', async () => {
    await page.locator('#textDocId').fill(` ${kMarkupId} `);
    await page.locator('#textContent').fill('Memo: the <b>courier</b> contract renewal with Raghunathan Textiles needs the GST filing before March.');
    await page.getByRole('button', { name: 'Encrypt & Ingest Text' }).click();
    await waitForText(page, 'textStatus', /^Ingested direct text \(1 chunks in \d+ms\)$/);
    assert.equal(await page.locator('#textContent').inputValue(), '');
    assert.equal(await page.locator('#textDocId').inputValue(), ` ${kMarkupId} `);
    const [withId] = apiCalls(watched, '/api/documents/text');
    assert.deepEqual(JSON.parse(withId.body), {
      doc_id: kMarkupId, text: 'Memo: the <b>courier</b> contract renewal with Raghunathan Textiles needs the GST filing before March.', category: 'Notes',
    });

    await page.locator('#textDocId').fill('');
    await page.locator('#textContent').fill('Warehouse memo: pallets for Bhalerao Engineering Works ship on Friday.');
    await page.getByRole('button', { name: 'Encrypt & Ingest Text' }).click();
    await waitForText(page, 'textStatus', /^Ingested direct text \(1 chunks in \d+ms\)$/);
    assert.equal(JSON.parse(apiCalls(watched, '/api/documents/text')[1].body).doc_id, null);
  });

  await step('a question shows the answer, the latency and escaped citation boxes', async () => {
    await page.getByRole('button', { name: 'AI Search & Synthesis' }).click();
    const answer = await search(page, 'courier contract renewal GST filing');
    assert.ok(answer.length > 0 && !/^(Error|Request failed)/.test(answer), answer);
    assert.match(await text(page, 'queryLatency'), /^Latency: \d+ ms$/);
    const boxes = await page.locator('#citationsList .citation').evaluateAll((nodes) => nodes.map((node) => ({
      source: node.querySelector('.citation-source').textContent,
      similarity: node.querySelector('.citation-score').textContent,
      preview: node.querySelector('.citation-preview').textContent,
    })));
    assert.ok(boxes.length >= 1 && boxes.length <= 5, `${boxes.length} citations`);
    boxes.forEach((box, index) => {
      assert.match(box.source, new RegExp(`^Source #${index + 1}: \\[[^\\]]*\\] \\S`));
      assert.match(box.similarity, /^Similarity: \d+\.\d%$/);
    });
    const memo = boxes.find((box) => box.source.includes(kMarkupId));
    assert.ok(memo, `no citation of the memo in ${JSON.stringify(boxes)}`);
    assert.equal(memo.source, `Source #${boxes.indexOf(memo) + 1}: [Notes] ${kMarkupId}`);
    assert.match(memo.preview, /the <b>courier<\/b> contract renewal/);
    assert.equal(await page.locator('#citationsList img, #citationsList b').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
  });

  await step('saving the same id again keeps its linked documents, notes and creation time', async () => {
    const before = await customerRecord(server, 'CUST-003');
    assert.equal(before.associated_docs.length, 1);
    assert.ok(before.notes.length >= 1, 'the upload left a note');
    await page.getByRole('button', { name: 'CRM Customer Records' }).click();
    await saveCustomer(page, { crmPhone: '+91 99000 55555' });
    await eventually('the new phone number', async () => (await customerCard(page, 'CUST-003')).includes('+91 99000 55555'));
    assert.match(await customerCard(page, 'CUST-003'), new RegExp(`Linked Vault Docs: ${before.associated_docs[0]}`));
    const after = await customerRecord(server, 'CUST-003');
    assert.deepEqual(after.associated_docs, before.associated_docs);
    assert.deepEqual(after.notes, before.notes);
    assert.equal(after.created_at, before.created_at);
    assert.equal(after.phone, '+91 99000 55555');
  });

  await step('a double click ingests once: each button stays disabled until its answer or failure', async () => {
    await page.getByRole('button', { name: 'Document Ingestion Vault' }).click();
    const documentCount = async () => (await apiGet(server, '/api/documents/list')).documents.length;
    // `again` delivers one more event past the disabled button, as one queued before the first click took effect would.
    const actions = [
      {
        route: '/api/documents/upload', button: page.locator('#uploadForm button[type=submit]'), status: 'uploadStatus',
        done: /^Successfully ingested double-click\.txt /, failed: /^Upload failed: /,
        fill: async () => {
          await page.locator('#fileInput').setInputFiles({ name: 'double-click.txt', mimeType: 'text/plain',
            buffer: Buffer.from('Dispatch note for Bhalerao Engineering Works: forty gear housings, shipped by road.') });
          await page.locator('#custLinkInput').fill('');
        },
        again: () => page.locator('#uploadForm').evaluate((form) => form.requestSubmit()),
      },
      {
        route: '/api/documents/text', button: page.getByRole('button', { name: 'Encrypt & Ingest Text' }), status: 'textStatus',
        done: /^Ingested direct text /, failed: /^Failed: /,
        fill: async () => {
          await page.locator('#textDocId').fill('');
          await page.locator('#textContent').fill('Call memo: Raghunathan Textiles asks for the yarn invoice to be split by month.');
        },
        again: () => page.locator('#textButton').evaluate((button) => button.dispatchEvent(new MouseEvent('click'))),
      },
    ];
    for (const action of actions) {
      await page.route(`**${action.route}`, (route) => route.abort());
      await action.fill();
      await action.button.click();
      await waitForText(page, action.status, action.failed);
      await eventually(`${action.route} enabled after its failure`, () => action.button.isEnabled());
      await page.unroute(`**${action.route}`);

      const before = await documentCount();
      const answered = () => watched.responses.filter((r) => new URL(r.url).pathname === action.route).length;
      const answeredBefore = answered();
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let intercepted = 0;
      // Only the first request waits, so any second one reaches the server first and gets an id of its own.
      await page.route(`**${action.route}`, async (route) => {
        intercepted += 1;
        if (intercepted === 1) await held;
        await route.continue();
      });
      await action.fill();
      await action.button.dblclick();
      await eventually(`${action.route} to be sent`, () => intercepted > 0);
      await action.again();
      const disabledWhileRunning = await action.button.isDisabled();
      release();
      await waitForText(page, action.status, action.done);
      await eventually(`${action.route} enabled after its answer`, () => action.button.isEnabled());
      await eventually('every held request answered', () => answered() === answeredBefore + intercepted);
      await page.unroute(`**${action.route}`);
      assert.equal(await documentCount(), before + 1, `${action.route} documents after a double click`);
      assert.equal(intercepted, 1, `${action.route} requests`);
      assert.ok(disabledWhileRunning, `${action.route} button disabled while running`);
    }
  });

  await step('screenshots of the three panes', async () => {
    for (const [label, name] of [['AI Search & Synthesis', 'search'], ['Document Ingestion Vault', 'vault'],
      ['CRM Customer Records', 'crm']]) {
      await page.getByRole('button', { name: label }).click();
      await page.screenshot({ path: path.join(shots, `pane-${name}.png`), fullPage: true });
    }
  });

  await step('later calls never asked again; the page sent only its API calls and the font sheet', async () => {
    assert.equal(prompts(watched).length, 2);
    for (const request of watched.requests) {
      const url = new URL(request.url);
      const ownCall = url.origin === server.url && (url.pathname === '/' || url.pathname.startsWith('/api/'));
      const fontSheet = url.origin === 'https://fonts.googleapis.com' && url.pathname === '/css2';
      assert.ok(ownCall || fontSheet, `unexpected request ${request.url}`);
    }
    const keyless = watched.requests.filter((r) => new URL(r.url).pathname.startsWith('/api/') && !r.headers['x-rag-api-key']);
    assert.deepEqual(keyless.map((r) => new URL(r.url).pathname), ['/api/stats', '/api/crm/customers']);
    assert.ok(watched.requests.some((r) => r.url.startsWith('https://fonts.googleapis.com/css2?')));
    assert.deepEqual(watched.errors, []);
  });
  await page.close();
}

async function wrongKeySession(context, server) {
  const page = await context.newPage();
  const watched = watchPage(page);
  const stored = () => page.evaluate(() => sessionStorage.getItem('ragApiKey'));

  await step('a wrong key is tried once and dropped; nothing on the page changes', async () => {
    watched.answers.push('wrong-key', 'wrong-key');
    // Paused time: the 30 s refresh fires only when the test moves the clock.
    await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
    await page.goto(`${server.url}/`);
    await eventually('both retried calls to be refused', () => watched.responses.filter((r) => r.status === 401).length === 4);
    await eventually('both failures in the console', () =>
      watched.consoleErrors.filter((m) => /^Failed to (refresh statistics|load customers):/.test(m)).length === 2);
    assert.equal(prompts(watched).length, 2);
    assert.equal(await stored(), null);
    assert.equal(await text(page, 'statChunks'), '0');
    assert.equal(await text(page, 'customerList'), 'Loading customers...');
  });

  await step('a cancelled prompt, then another wrong key, fail the question with its failure line', async () => {
    for (const answer of [null, 'still-wrong']) {
      watched.answers.push(answer);
      const asked = prompts(watched).length;
      assert.match(await search(page, 'GST filing'), /^Request failed: /);
      assert.equal(prompts(watched).length, asked + 1);
      assert.equal(await stored(), null);
    }
  });

  await step('the right key at the next prompt is kept and later calls pass without asking', async () => {
    watched.answers.push(kKey);
    const asked = prompts(watched).length;
    assert.doesNotMatch(await search(page, 'GST filing'), /^(Request failed|Error)/);
    assert.equal(await stored(), kKey);
    assert.ok((await page.locator('#citationsList .citation').count()) >= 1);
    assert.doesNotMatch(await search(page, 'courier contract'), /^(Request failed|Error)/);
    assert.equal(prompts(watched).length, asked + 1);
  });

  await step('the statistics refresh every 30 s, now with the stored key', async () => {
    const refreshes = apiCalls(watched, '/api/stats').length;
    await page.clock.runFor(29000);
    assert.equal(apiCalls(watched, '/api/stats').length, refreshes);
    await page.clock.runFor(1000);
    await waitForText(page, 'statChunks', /^[1-9]\d*$/);
    assert.equal(apiCalls(watched, '/api/stats').length, refreshes + 1);
    assert.equal(apiCalls(watched, '/api/stats').at(-1).headers['x-rag-api-key'], kKey);
    assert.equal(prompts(watched).length, 5);
    assert.deepEqual(watched.errors, []);
  });
  await page.close();
}

async function main() {
  assert.ok(binary && buildDir, 'usage: node page_test.mjs <server binary> <build folder>');
  const server = await startServer(binary, { apiKey: kKey });
  let browser;
  try {
    browser = await launchBrowser(sourceDir, buildDir);
    await keyedSession(browser.context, server, buildDir);
    await wrongKeySession(browser.context, server);
  } catch (error) {
    process.stderr.write(`server output:\n${server.output()}\n`);
    throw error;
  } finally {
    if (browser) await browser.close();
    await server.stop();
  }
  process.stdout.write('browser test passed\n');
}

// Ending through process.exit runs the exit hooks that stop the server.
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(1));

main().catch((error) => {
  process.stderr.write(`${error.stack ?? error}\n`);
  process.exit(1);
});
