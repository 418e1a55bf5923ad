// The factory's page of zr48-fleet in headless chromium, two ways:
//   node fleet_page_test.mjs fixture OUTPUT_FOLDER
// serves fleet/page/ from a server of its own with fixed answers of the read
// API and an event stream it writes to: the counters shown are the answer's,
// a station offline says since when, a long name and a long failure stay
// within the page at a phone's and a desktop's width, the chart has a bar
// per hour in proportion, a record on the feed moves its station's counter
// without a reload and brings one question to the server, not one a record,
// a feed that broke off is taken up again with what it missed, the search
// leads to the unit's page, which lists every attempt page by page and takes
// a new one as it arrives, and a factory with no station says so.
//   node fleet_page_test.mjs server OUTPUT_FOLDER PORT TOKEN_1 TOKEN_2
// against a running zr48-fleet on 127.0.0.1:PORT, whose stations line-1 and
// line-2 have those tokens: it sends them ledger lines, and the page shows
// what the read API answers, follows a line sent while it is open, and
// finds the unit that went through both stations.
// Screenshots go to OUTPUT_FOLDER.
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { check, pageWidths, withChromium } from "./chromium.mjs";

const [mode, output] = process.argv.slice(2);
const LIMIT = 30000;
const pageFolder = fileURLToPath(new URL("../../fleet/page/", import.meta.url));
const HOUR_MS = 3600 * 1000;
const PHONE = { width: 390, height: 844, isMobile: true };
const DESKTOP = { width: 1280, height: 900 };

// --- The answers of the fixture server
const now = Date.now();
const thisHour = Math.floor(now / HOUR_MS) * HOUR_MS;
const iso = (ms) => new Date(ms).toISOString();
// Names with no place to break a line at.
const LONG_NAME = "assembly_hall_B_north_wall_programming_bench_number_fourteen_beside_the_loading_dock";
const LONG_REASON = "Cannot open /var/lib/zr48/packages/release_2027_01_02_candidate_7/firmware/" +
                    "spi_resource_with_a_very_long_file_name_that_does_not_break.bin: No such file or directory";

function someStations() {
  return [
    { name: "line-1", lastSeen: iso(now - 5000), online: true,
      today: { passed: 41, failed: 3, notDue: 12, declined: 1 }, unitsPerHour: 17.25 },
    { name: LONG_NAME, lastSeen: iso(now - 3 * HOUR_MS), online: false,
      today: { passed: 7, failed: 0, notDue: 2, declined: 0 }, unitsPerHour: 0 },
    { name: "line-3", lastSeen: null, online: false,
      today: { passed: 0, failed: 0, notDue: 0, declined: 0 }, unitsPerHour: 0 },
  ];
}

function someFactory() {
  const day = (ms) => iso(ms).slice(0, 10);
  return {
    yield: [
      { day: day(now - 86400000), station: "line-1", units: 50, firstPass: 45 },
      { day: day(now), station: "line-1", units: 44, firstPass: 41 },
      { day: day(now), station: LONG_NAME, units: 7, firstPass: 7 },
    ],
    failures: [
      { reason: LONG_REASON, count: 9 },
      { reason: "Phase-2: the unit did not answer the block", count: 4 },
      { reason: "Verification failed: another unit answered", count: 1 },
    ],
    // The last 24 hours, the oldest first; some hours had nothing.
    hourly: Array.from({ length: 24 }, (_, i) => ({ hour: iso(thisHour - (23 - i) * HOUR_MS),
                                                     finished: [0, 3, 8, 12, 5][i % 5] })),
    mes: { enabled: true, waiting: 3, lastError: "POST https://mes.example/api/units: 503 Service Unavailable" },
  };
}

function record(attempt, serial, station, result, endMs) {
  return { record: "ended", attempt, serial, port: "/dev/ttyUSB0", slot: "Cradle 1", host: station + "-pc",
           operator: "anna", start: iso(endMs - 95000), end: iso(endMs), durationSeconds: 95.2, result,
           exitCode: result === "passed" ? 0 : 1, before: { software: "3.1", bootloader: "1.4", variant: 1 },
           package: { software: "3.2", bootloader: "1.4", language: "English" },
           errors: result === "failed" ? ["Phase-2: the unit did not answer the block"] : [], station };
}

const UNIT = "ZR-12AB34CD";
// The unit's attempts, newest first, in two pages of the API.
const unitPages = {
  "": { records: [record("u3", UNIT, "line-1", "passed", now - 60000),
                  record("u2", UNIT, LONG_NAME, "failed", now - 2 * HOUR_MS)], next: "cursor-2" },
  "cursor-2": { records: [{ ...record("u1", UNIT, "line-3", "declined", now - 30 * HOUR_MS) }], next: null },
};

const fixture = { stations: someStations(), factory: someFactory(), asked: { stations: 0, after: [] }, answerAfterMs: 0,
                  latest: [record("a2", "ZR-000000A2", "line-1", "passed", now - 90000),
                           record("a1", "ZR-000000A1", "line-1", "failed", now - 200000)] };
const feeds = new Set();
let arrival = 100;

// The page's files at the addresses zr48-fleet serves them at.
const FILES = { "/": ["factory.html", "text/html"], "/factory.js": ["factory.js", "text/javascript"],
                "/unit.js": ["unit.js", "text/javascript"], "/common.js": ["common.js", "text/javascript"],
                "/fleet.css": ["fleet.css", "text/css"] };

function answer(request, reply) {
  const url = new URL(request.url, "http://fixture");
  const json = (body) => { reply.writeHead(200, { "Content-Type": "application/json" }); reply.end(JSON.stringify(body)); };
  const file = url.pathname.startsWith("/units/") ? ["unit.html", "text/html"] : FILES[url.pathname];
  if (file) {
    reply.writeHead(200, { "Content-Type": file[1] + "; charset=utf-8" });
    reply.end(readFileSync(join(pageFolder, file[0])));
  } else if (url.pathname === "/api/stations") {
    fixture.asked.stations += 1;
    setTimeout(() => json({ stations: fixture.stations }), fixture.answerAfterMs);
  } else if (url.pathname === "/api/factory") {
    json(fixture.factory);
  } else if (url.pathname === "/api/records" && url.searchParams.get("serial")) {
    const after = url.searchParams.get("after") || "";
    fixture.asked.after.push(after);
    json(url.searchParams.get("serial") === UNIT ? unitPages[after] : { records: [], next: null });
  } else if (url.pathname === "/api/records") {
    json({ records: fixture.latest, next: null });
  } else if (url.pathname === "/api/events") {
    reply.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
    reply.write(": connected\n\n");
    feeds.add(reply);
    request.on("close", () => feeds.delete(reply));
  } else {
    reply.writeHead(404, { "Content-Type": "text/plain" });
    reply.end("no such page\n");
  }
}

// A record arrives: the server holds it, then tells every page.
function arrive(line) {
  const station = fixture.stations.find((s) => s.name === line.station);
  if (station && line.result === "passed") station.today.passed += 1;
  const hour = fixture.factory.hourly.find((h) => Date.parse(h.hour) === Math.floor(Date.parse(line.end) / HOUR_MS) * HOUR_MS);
  // An interrupted attempt did not finish a unit.
  if (hour && line.result !== "interrupted") hour.finished += 1;
  fixture.latest.unshift(line);
  arrival += 1;
  for (const feed of feeds) feed.write(`id: ${arrival}\nevent: record\ndata: ${JSON.stringify(line)}\n\n`);
}

// --- What the page shows
const shownStations = (page) => page.$$eval("#stations tr[data-station]", (rows) => rows.map((row) => {
  const counts = {};
  for (const cell of row.querySelectorAll("[data-count]")) counts[cell.dataset.count] = Number(cell.textContent);
  return { name: row.dataset.station, state: row.children[1].textContent, counts };
}));

const shownBars = (page) => page.$$eval("#hourly rect", (bars) => bars.map((bar) => ({
  hour: bar.dataset.hour, finished: Number(bar.dataset.finished), height: Number(bar.getAttribute("height")) })));

// How much wider than the window the page is.
async function overflow(page, viewport) {
  const [pageWidth, windowWidth] = await pageWidths(page, viewport);
  return pageWidth - windowWidth;
}

async function openPage(browser, viewport, address) {
  const page = await browser.newPage();
  page.setDefaultTimeout(LIMIT);
  await page.setViewport(viewport);
  await page.goto(address, { waitUntil: "load" });
  return page;
}

function checkCounters(shown, stations, at) {
  check(shown.length === stations.length && stations.every((station, i) => {
    const row = shown[i];
    return row.name === station.name && row.counts.passed === station.today.passed &&
           row.counts.failed === station.today.failed && row.counts.notDue === station.today.notDue &&
           row.counts.declined === station.today.declined &&
           row.counts.unitsPerHour === Math.round(station.unitsPerHour * 10) / 10;
  }), `${at}, every station's counters are the server's`);
}

function checkChart(bars, hourly, at) {
  const most = Math.max(...hourly.map((h) => h.finished));
  const byHour = new Map(hourly.map((h) => [Date.parse(h.hour), h.finished]));
  check(bars.length === 24 && bars.every((bar, i) => i === 0 || Date.parse(bar.hour) - Date.parse(bars[i - 1].hour) === HOUR_MS),
        `${at}, the chart has a bar for each of 24 hours in a row`);
  check(bars.every((bar) => bar.finished === (byHour.get(Date.parse(bar.hour)) || 0) &&
                            Math.abs(bar.height - (bar.finished / most) * 110) < 0.01),
        `${at}, each bar's height is its hour's count in proportion to the busiest hour`);
}

async function factoryPage(browser, base) {
  for (const viewport of [DESKTOP, PHONE]) {
    const at = `at ${viewport.width} px`;
    const page = await openPage(browser, viewport, base + "/");
    await page.waitForSelector("#stations tr[data-station]");
    await page.waitForFunction(() => document.querySelectorAll("#latest tr[data-attempt]").length > 0 &&
                                     document.querySelectorAll("#yield tr[data-day]").length > 0);
    const shown = await shownStations(page);
    checkCounters(shown, fixture.stations, at);
    const seen = new Date(fixture.stations[1].lastSeen);
    const clock = `${String(seen.getHours()).padStart(2, "0")}:${String(seen.getMinutes()).padStart(2, "0")}`;
    check(shown[0].state === "online" && shown[1].state.startsWith("offline since ") && shown[1].state.endsWith(clock) &&
          shown[2].state === "never heard from", `${at}, online, offline since ${clock} and never heard from`);
    checkChart(await shownBars(page), fixture.factory.hourly, at);
    const factoryShown = await page.evaluate(() => ({
      yieldRows: [...document.querySelectorAll("#yield tr[data-day]")].map((row) => row.textContent),
      failures: [...document.querySelectorAll("#failures li")].map((item) => item.textContent),
      mes: !document.querySelector("#mes").hidden && document.querySelector("#mes").textContent,
      latest: [...document.querySelectorAll("#latest tr[data-attempt]")].map((row) => row.dataset.attempt),
    }));
    check(factoryShown.yieldRows.length === 3 && factoryShown.yieldRows[0].includes(LONG_NAME + "77100%") &&
          factoryShown.yieldRows[1].includes("line-1444193%") && factoryShown.yieldRows[2].includes("line-1504590%"),
          `${at}, the first-pass yield per day and station, the newest day first`);
    check(factoryShown.failures.length === 3 && factoryShown.failures[0] === "9" + LONG_REASON,
          `${at}, the week's failure reasons with their counts, the most first`);
    check(factoryShown.mes && factoryShown.mes.includes("3 waiting") &&
          factoryShown.mes.includes("last error: POST https://mes.example/api/units: 503"), `${at}, the MES feed's waiting and last error`);
    check(factoryShown.latest.join() === "a2,a1", `${at}, the latest attempts, newest first`);
    check((await overflow(page, viewport)) <= 0, `${at}, nothing is wider than the page, a long name and a long reason included`);
    await page.screenshot({ path: join(output, `fleet-page-${viewport.width}.png`), fullPage: true });
    await page.close();
  }
}

async function liveRecord(browser, base) {
  const page = await openPage(browser, DESKTOP, base + "/");
  await page.evaluate(() => { window.zr48NotReloaded = true; });
  await page.waitForFunction(() => document.querySelector("#link").textContent === "live" &&
                                   document.querySelectorAll("#stations tr[data-station]").length === 3);
  // The page's own questions have been answered: what follows is the record's.
  await new Promise((resolve) => setTimeout(resolve, 3500));
  const passedBefore = (await shownStations(page))[0].counts.passed;
  const barBefore = (await shownBars(page)).at(-1).finished;
  const askedBefore = fixture.asked.stations;
  // The server's answers come late: the counter moves from the records themselves.
  fixture.answerAfterMs = 3000;
  const lines = Array.from({ length: 5 }, (_, i) => record(`live-${i}`, `ZR-0000B00${i}`, "line-1", "passed", Date.now()));
  for (const line of [record("cut-off", "ZR-0000B0FF", "line-1", "interrupted", Date.now()), ...lines]) arrive(line);
  await page.waitForFunction((was) => Number(document.querySelector('#stations tr[data-station="line-1"] [data-count="passed"]').textContent) === was + 5,
                             { timeout: 1500 }, passedBefore);
  check(await page.evaluate(() => window.zr48NotReloaded === true), "records on the feed move their station's counter at once, without a reload");
  check((await shownBars(page)).at(-1).finished === barBefore + 5, "and the bar of this hour, an interrupted attempt left out");
  check((await page.$eval("#latest tr[data-attempt]", (row) => row.dataset.attempt)) === "live-4" &&
        (await page.$eval("#latest tr[data-attempt] a", (a) => a.getAttribute("href"))) === "/units/ZR-0000B004",
        "the newest record heads the latest attempts, its serial a link to its unit");
  await new Promise((resolve) => setTimeout(resolve, 4000));
  fixture.answerAfterMs = 0;
  const asked = fixture.asked.stations - askedBefore;
  check(asked === 1, `six records bring one question to the server a few seconds later, not six (${asked})`);
  check((await shownStations(page))[0].counts.passed === passedBefore + 5, "and its answer keeps the counter where the records took it");

  // A station that went quiet: the next answer turns it offline.
  fixture.stations[0] = { ...fixture.stations[0], online: false };
  arrive(record("live-5", "ZR-0000B005", LONG_NAME, "failed", Date.now()));
  await page.waitForFunction(() => document.querySelector('#stations tr[data-station="line-1"] td:nth-child(2)').textContent.startsWith("offline since"));
  check(true, "a station the server no longer hears from turns offline");

  // The server goes away and comes back: what came meanwhile is asked for again.
  for (const feed of feeds) feed.end();
  await page.waitForFunction(() => document.querySelector("#link").textContent === "reconnecting");
  fixture.stations[2].today.failed = 6;
  fixture.latest.unshift(record("meanwhile", "ZR-0000C001", "line-3", "failed", Date.now()));
  await page.waitForFunction(() => document.querySelector("#link").textContent === "live" &&
    document.querySelector('#stations tr[data-station="line-3"] [data-count="failed"]').textContent === "6" &&
    document.querySelector("#latest tr[data-attempt]").dataset.attempt === "meanwhile", { timeout: 10000 });
  check(await page.evaluate(() => window.zr48NotReloaded === true),
        "after the feed broke off, the page reconnects and asks again for what it missed, without a reload");
  await page.close();
}

async function search(browser, base) {
  const page = await openPage(browser, PHONE, base + "/");
  await page.waitForSelector("#stations tr[data-station]");
  await page.type("#serial", " 12ab34cd ");
  await Promise.all([page.waitForNavigation(), page.click("#search button")]);
  check(new URL(page.url()).pathname === "/units/" + UNIT, "the search leads to /units/" + UNIT);
  await page.waitForFunction(() => document.querySelectorAll("tr.attempt").length === 3);
  const rows = await page.$$eval("tr.attempt", (all) => all.map((row) => ({ attempt: row.dataset.attempt, text: row.textContent })));
  check(rows.map((row) => row.attempt).join() === "u3,u2,u1" && rows[1].text.includes(LONG_NAME) &&
        rows[1].text.includes("Phase-2: the unit did not answer the block") && rows[2].text.includes("line-3"),
        "the unit's page lists every attempt at every station, newest first, with its errors");
  check(fixture.asked.after.join() === ",cursor-2", "it read both pages of the API, following next");
  check((await page.$eval("#summary", (e) => e.textContent)) === "3 attempts at 3 stations", "and counts them");
  await page.evaluate(() => { window.zr48NotReloaded = true; });
  await page.waitForFunction(() => document.querySelector("#link").textContent === "live");
  arrive(record("u4", UNIT, "line-3", "passed", Date.now()));
  arrive(record("other", "ZR-0000D001", "line-3", "passed", Date.now()));
  await page.waitForFunction(() => document.querySelector("tr.attempt").dataset.attempt === "u4");
  check(await page.evaluate(() => window.zr48NotReloaded === true && document.querySelectorAll("tr.attempt").length === 4),
        "an attempt of the unit that arrives heads its page without a reload, another unit's stays off it");
  check((await overflow(page, PHONE)) <= 0, "the unit's page fits a phone");
  await page.screenshot({ path: join(output, "fleet-unit-390.png"), fullPage: true });
  await page.setViewport(DESKTOP);
  check((await overflow(page, DESKTOP)) <= 0, "and a desktop's width");
  await page.screenshot({ path: join(output, "fleet-unit-1280.png"), fullPage: true });
  await page.goto(base + "/units/ZR-00000000", { waitUntil: "load" });
  await page.waitForFunction(() => document.querySelector("#attempts").textContent === "no attempt of this unit at any station");
  check(true, "a unit no station has seen says so");
  await page.close();
}

async function noStation(browser, base) {
  fixture.stations = [];
  fixture.factory = { yield: [], failures: [], hourly: [], mes: { enabled: false, waiting: 0, lastError: null } };
  fixture.latest = [];
  const page = await openPage(browser, PHONE, base + "/");
  await page.waitForFunction(() => document.querySelector("#stations").textContent.includes("no station yet"));
  const bars = await shownBars(page);
  check(bars.length === 24 && bars.every((bar) => bar.height === 0), "with no station: 24 empty hours");
  check(await page.$eval("#mes", (e) => e.hidden), "and no MES feed shown when it is not enabled");
  check((await overflow(page, PHONE)) <= 0, "and the page fits a phone");
  await page.screenshot({ path: join(output, "fleet-page-empty-390.png"), fullPage: true });
  await page.close();
}

// --- Against zr48-fleet
// A station's attempt as its ledger holds it: the started line, then the ended one.
function ledgerLines(line) {
  const { station, ...ended } = line;
  const started = { record: "started", attempt: ended.attempt, serial: ended.serial, port: ended.port, slot: ended.slot,
                    host: ended.host, operator: ended.operator, start: ended.start, before: ended.before,
                    package: ended.package };
  return [started, ended];
}

async function send(base, token, lines) {
  const reply = await fetch(base + "/api/ingest", {
    method: "POST", body: lines.map((line) => JSON.stringify(line) + "\n").join(""),
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/x-ndjson" } });
  const body = await reply.text();
  if (reply.status !== 200) throw new Error(`ingest: ${reply.status} ${body}`);
  return JSON.parse(body);
}

async function read(base, target) {
  const reply = await fetch(base + target);
  if (!reply.ok) throw new Error(`${target}: ${reply.status} ${await reply.text()}`);
  return reply.json();
}

async function realServer(browser, base, tokens) {
  const SERIAL = "ZR-0000F00D";
  const at = Date.now();
  const sent = await send(base, tokens[0], [
    ...ledgerLines(record("line-1-4711-1", SERIAL, "line-1", "failed", at - 20 * 60000)),
    ...ledgerLines(record("line-1-4711-2", "ZR-0000F00E", "line-1", "passed", at - 15 * 60000)),
  ]);
  check(sent.accepted === 4 && sent.known === 0, "line-1's lines are taken in");
  await send(base, tokens[1], ledgerLines(record("line-2-815-1", SERIAL, "line-2", "passed", at - 5 * 60000)));

  for (const viewport of [DESKTOP, PHONE]) {
    const where = `at ${viewport.width} px`;
    const page = await openPage(browser, viewport, base + "/");
    await page.waitForFunction(() => document.querySelectorAll("#stations tr[data-station]").length === 2 &&
                                     document.querySelectorAll("#latest tr[data-attempt]").length === 3);
    checkCounters(await shownStations(page), (await read(base, "/api/stations")).stations, where);
    const factoryNow = await read(base, "/api/factory");
    checkChart(await shownBars(page), factoryNow.hourly, where);
    check((await overflow(page, viewport)) <= 0, `${where}, nothing is wider than the page`);
    await page.screenshot({ path: join(output, `fleet-server-${viewport.width}.png`), fullPage: true });
    await page.close();
  }

  const page = await openPage(browser, DESKTOP, base + "/");
  await page.waitForFunction(() => document.querySelector("#link").textContent === "live" &&
                                   document.querySelectorAll("#stations tr[data-station]").length === 2);
  await page.evaluate(() => { window.zr48NotReloaded = true; });
  const passed = () => page.$eval('#stations tr[data-station="line-2"] [data-count="passed"]', (cell) => Number(cell.textContent));
  const before = await passed();
  await send(base, tokens[1], ledgerLines(record("line-2-815-2", "ZR-0000F010", "line-2", "passed", Date.now())));
  await page.waitForFunction((was) => Number(document.querySelector('#stations tr[data-station="line-2"] [data-count="passed"]').textContent) === was + 1 &&
                                      document.querySelector("#latest tr[data-attempt]").dataset.attempt === "line-2-815-2", {}, before);
  check(await page.evaluate(() => window.zr48NotReloaded === true), "a line sent while the page is open shows at once, without a reload");
  // Units per hour come with the server's next answer, a few seconds later.
  const stationsNow = (await read(base, "/api/stations")).stations;
  await page.waitForFunction((perHour) => Number(document.querySelector('#stations tr[data-station="line-2"] [data-count="unitsPerHour"]').textContent) === perHour,
                             { timeout: 10000 }, stationsNow[1].unitsPerHour);
  checkCounters(await shownStations(page), stationsNow, "after it");

  await page.type("#serial", "f00d");
  await Promise.all([page.waitForNavigation(), page.click("#search button")]);
  check(new URL(page.url()).pathname === "/units/" + SERIAL, "the search leads to /units/" + SERIAL);
  await page.waitForFunction(() => document.querySelectorAll("tr.attempt").length === 2);
  const rows = await page.$$eval("tr.attempt", (all) => all.map((row) => row.dataset.attempt));
  check(rows.join() === "line-2-815-1,line-1-4711-1", "the unit's page lists its attempts at both stations, newest first");
  await page.screenshot({ path: join(output, "fleet-server-unit-1280.png"), fullPage: true });
  await page.close();
}

await withChromium(async (browser) => {
  if (mode === "server") {
    const [port, ...tokens] = process.argv.slice(4);
    await realServer(browser, `http://127.0.0.1:${port}`, tokens);
  } else if (mode === "fixture") {
    const server = createServer(answer);
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const base = `http://127.0.0.1:${server.address().port}`;
    await factoryPage(browser, base);
    await liveRecord(browser, base);
    await search(browser, base);
    await noStation(browser, base);
  } else {
    throw new Error("usage: node fleet_page_test.mjs fixture OUTPUT_FOLDER | server OUTPUT_FOLDER PORT TOKEN_1 TOKEN_2");
  }
});
console.log("PASS");
process.exit(0);
