// The station's page in headless chromium, against a running station:
//   node page_test.mjs PORT OUTPUT_FOLDER [unrecorded]
// Rows appear, a progress bar moves, a unit turns passed and the counter
// follows without a reload; the serial number leads to the unit's page; the
// page fits a phone. Then it prints "restart" and waits for a line on
// standard input: the station is restarted, and the page must come back to
// it by itself. A screenshot of the page mid-update goes to OUTPUT_FOLDER.
// With "unrecorded", against a station whose unit's report could not be
// written: its row and the unrecorded units say so, with the line, within
// the card at a desktop's and a phone's width, and the counter counts it.
// With "long", against a station whose cradles have long names (a by-path
// port, a label of one long word, a label of many) and whose units passed
// after rejected blocks, failed with many error lines, and had nothing due:
// at a desktop's and a phone's width no element leaves its card and the page
// is no wider than the window; the unit page names the cradle by its label.
// With "outcomes", against a station whose five units have ended (A passed
// after refused blocks, B failed and passed when seated again, C updated
// before, D with erased software, E failed): each row and counter tells it
// in plain words, at both widths.
import { join } from "node:path";
import { createInterface } from "node:readline";
import { check, pageWidths, withChromium } from "./chromium.mjs";

const [port, output, mode] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;
const LIMIT = 120000;

async function liveStation(browser) {
  const page = await browser.newPage();
  page.setDefaultTimeout(LIMIT);
  await page.setViewport({ width: 1280, height: 860 });
  await page.goto(base + "/", { waitUntil: "load" });
  // Set once: a reload would lose it.
  await page.evaluate(() => { window.zr48NotReloaded = true; });

  await page.waitForFunction(() => document.querySelectorAll("#slots tr[data-port]").length >= 2);
  check(true, "a row per cradle");

  const percentNow = () => page.evaluate(() => {
    const bar = document.querySelector('#slots tr[data-state="updating"] [role=progressbar]');
    return bar ? Number(bar.getAttribute("aria-valuenow")) : -1;
  });
  await page.waitForFunction(() => {
    const bar = document.querySelector('#slots tr[data-state="updating"] [role=progressbar]');
    return bar && Number(bar.getAttribute("aria-valuenow")) > 0;
  });
  const first = await percentNow();
  await page.waitForFunction((was) => {
    const bar = document.querySelector('#slots tr[data-state="updating"] [role=progressbar]');
    return bar && Number(bar.getAttribute("aria-valuenow")) > was;
  }, {}, first);
  check((await percentNow()) > first, "the progress bar moves");
  await page.screenshot({ path: join(output, "station-page.png") });

  const passedBefore = Number(await page.$eval("#count-passed", (e) => e.textContent));
  await page.waitForSelector('#slots tr[data-state="passed"]');
  await page.waitForFunction((was) => Number(document.querySelector("#count-passed").textContent) > was, {}, passedBefore);
  check(await page.evaluate(() => window.zr48NotReloaded === true), "a unit turned passed and the counter followed, without a reload");
  await page.screenshot({ path: join(output, "station-page-passed.png") });

  // A phone's width, in a page of its own (a phone's viewport reloads the page it is set on).
  const phone = await browser.newPage();
  await phone.setViewport({ width: 390, height: 844, isMobile: true });
  await phone.goto(base + "/", { waitUntil: "load" });
  await phone.waitForFunction(() => document.querySelectorAll("#slots tr[data-port]").length >= 2);
  const [pageWidth, phoneWidth] = await pageWidths(phone, { width: 390 });
  check(pageWidth <= phoneWidth, "the page fits a phone's width");
  await phone.screenshot({ path: join(output, "station-page-phone.png"), fullPage: true });
  await phone.close();

  const serial = await page.$eval('#slots tr[data-state="passed"] a', (a) => a.textContent);
  const unitPage = await browser.newPage();
  await unitPage.goto(base + "/", { waitUntil: "load" });
  await unitPage.waitForSelector('#slots tr[data-state="passed"] a');
  await Promise.all([unitPage.waitForNavigation(), unitPage.click('#slots tr[data-state="passed"] a')]);
  check(unitPage.url().endsWith("/units/" + serial), "the serial number leads to its unit page");
  await unitPage.waitForSelector("tr.attempt");
  const attempt = await unitPage.$eval("tr.attempt", (row) => row.textContent);
  check(attempt.includes("passed"), "the unit page lists its attempt");
  const links = await unitPage.$$eval("tr.attempt a", (all) => all.map((a) => a.getAttribute("href")));
  check(links.some((href) => href.startsWith("/reports/")), "the attempt links to its report");
  await unitPage.close();

  // The station goes and comes back: the page follows by itself.
  const startedBefore = await page.$eval("#started", (e) => e.textContent);
  console.log("restart");
  const lines = createInterface({ input: process.stdin });
  await new Promise((resolve) => lines.once("line", resolve));
  await page.waitForFunction((was) => document.querySelector("#started").textContent !== was &&
                                      document.querySelector("#link").textContent === "live", {}, startedBefore);
  check(await page.evaluate(() => window.zr48NotReloaded === true), "the page came back to the restarted station");
}

async function unrecordedUnit(browser) {
  for (const viewport of [{ width: 1280, height: 860 }, { width: 390, height: 844, isMobile: true }]) {
    const page = await browser.newPage();
    page.setDefaultTimeout(LIMIT);
    await page.setViewport(viewport);
    await page.goto(base + "/", { waitUntil: "load" });
    await page.waitForSelector("#slots tr.unrecorded .unwritten li");
    // The row may come from the live event, the counter and the list with the next snapshot.
    await page.waitForFunction(() => document.querySelector("#count-notrecorded").textContent !== "0" &&
                                     document.querySelector("#failures").textContent.includes("not written"));
    const shown = await page.evaluate(() => {
      const row = document.querySelector("#slots tr.unrecorded");
      const line = row.querySelector(".unwritten li");
      const card = row.closest("section").getBoundingClientRect(), box = line.getBoundingClientRect();
      return { state: row.querySelector(".state").textContent, line: line.textContent,
               colour: getComputedStyle(line).color, within: box.left >= card.left && box.right <= card.right,
               overflow: document.documentElement.scrollWidth - window.innerWidth,
               counter: document.querySelector("#count-notrecorded").textContent,
               listed: document.querySelector("#failures").textContent };
    });
    const at = `at ${viewport.width} px`;
    check(shown.state.startsWith("nothing due, not recorded") &&
          shown.line.startsWith("report not written: No space left on device ("),
          `${at}, the row says the unit was not recorded, with what was not written`);
    check(shown.colour === "rgb(179, 38, 30)", `${at}, the line is an error's colour`);
    check(shown.within && shown.overflow <= 1, `${at}, the line stays within its card`);
    check(shown.counter === "1" && shown.listed.includes(shown.line), `${at}, the unit is counted and listed with the line`);
    await page.screenshot({ path: join(output, `station-page-unrecorded-${viewport.width}.png`), fullPage: true });
    await page.close();
  }
}

// Every table, cell and list item of the page that ends outside its card or
// whose text runs out of its own box.
function outsideTheirCards() {
  const outside = [];
  for (const node of document.querySelectorAll("table, td, li, h2, .counter, form")) {
    const card = node.closest("section");
    if (!card) continue;
    const box = node.getBoundingClientRect(), edge = card.getBoundingClientRect();
    const past = Math.round(Math.max(box.right - edge.right, edge.left - box.left, node.scrollWidth - node.clientWidth));
    if (box.width > 0 && past > 1) outside.push(`${node.tagName} ${past} px: ${node.textContent.slice(0, 60)}`);
  }
  return outside;
}

async function longNames(browser) {
  const label = process.env.ZR48_LONG_LABEL;
  for (const viewport of [{ width: 1280, height: 860 }, { width: 390, height: 844, isMobile: true }]) {
    const page = await browser.newPage();
    page.setDefaultTimeout(LIMIT);
    await page.setViewport(viewport);
    await page.goto(base + "/", { waitUntil: "load" });
    await page.waitForFunction(() => {
      const states = [...document.querySelectorAll("#slots tr[data-port]")].map((row) => row.dataset.state);
      return states.length === 3 && ["passed", "failed", "not due"].every((s) => states.includes(s)) &&
             document.querySelector("#failures").textContent.includes("failed");
    });
    const at = `at ${viewport.width} px`;
    // The long error lines behind their disclosures, shown: they must fit too.
    await page.evaluate(() => document.querySelectorAll("#slots details").forEach((d) => { d.open = true; }));
    const shown = await page.evaluate(outsideTheirCards);
    check(shown.length === 0, `${at}, every cell and list item stays within its card` +
                              (shown.length ? ": " + shown.join("; ") : ""));
    const widths = await pageWidths(page, viewport);
    check(widths[0] <= widths[1], `${at}, the page is no wider than the window (${widths[0]} <= ${widths[1]})`);
    const link = await page.$eval("#link", (badge) => badge.textContent);
    check(link === "live", `${at}, the page stays live through the units' error lines (${link})`);
    const errorLines = await page.$$eval('#slots tr[data-state="failed"] .raw li', (all) => all.length);
    check(errorLines > 0, `${at}, the failed unit's error lines are shown behind its disclosure`);
    await page.screenshot({ path: join(output, `station-page-long-${viewport.width}.png`), fullPage: true });

    const serial = await page.$eval('#slots tr[data-state="failed"] a', (a) => a.textContent);
    await page.goto(base + "/units/" + serial, { waitUntil: "load" });
    await page.waitForSelector("tr.attempt");
    const cradle = await page.$eval('tr.attempt td[data-label="Cradle"]', (cell) => cell.textContent);
    check(cradle === label, `${at}, the unit page names the cradle by its label (${cradle})`);
    const unitWidths = await pageWidths(page, viewport);
    check(unitWidths[0] <= unitWidths[1], `${at}, the unit page is no wider than the window (${unitWidths.join(" <= ")})`);
    await page.screenshot({ path: join(output, `unit-page-long-${viewport.width}.png`), fullPage: true });
    await page.close();
  }
}

// What a row shows of its unit, found by its cradle's name.
function rowOf(slot) {
  const row = [...document.querySelectorAll("#slots tr[data-port]")].find((r) => r.cells[0].textContent === slot);
  const text = (selector) => [...row.querySelectorAll(selector)].map((e) => e.textContent);
  const colour = (selector) => { const e = row.querySelector(selector); return e ? getComputedStyle(e).color : ""; };
  return { state: row.dataset.state, versions: row.cells[2].textContent, step: row.cells[3].textContent,
           headlines: text(".headline"), retried: text(".retried"), reasons: text(".reason"), lines: text(".raw li"),
           headlineColour: colour(".headline"), retriedColour: colour(".retried"),
           background: getComputedStyle(row).backgroundColor };
}

async function outcomes(browser) {
  const red = "rgb(179, 38, 30)", grey = "rgb(107, 111, 118)";
  for (const viewport of [{ width: 1280, height: 1000 }, { width: 390, height: 844, isMobile: true }]) {
    const page = await browser.newPage();
    page.setDefaultTimeout(LIMIT);
    await page.setViewport(viewport);
    await page.goto(base + "/", { waitUntil: "load" });
    await page.waitForFunction(() => document.querySelector("#count-attempts").textContent === "5" &&
                                     document.querySelectorAll("#slots tr[data-state]").length === 5);
    const at = `at ${viewport.width} px`;
    const rows = {};
    for (const slot of ["A", "B", "C", "D", "E"]) rows[slot] = await page.evaluate(rowOf.toString() + `; rowOf("${slot}")`);
    const { A, B, C, D, E } = rows;
    check(A.state === "passed" && /^\d+ blocks? sent again$/.test(A.retried[0] || "") && A.retriedColour === grey &&
          A.headlines.length === 0, `${at}, a unit that passed after refused blocks has one grey line, no red one`);
    check(A.lines.some((l) => /^ErrorCode_15 \u00d7\d+$/.test(l)), `${at}, its lines are behind a disclosure, repeats counted once`);
    check(A.versions === "3.1/1.5 \u2192 3.2/1.5" && A.step === "passed", `${at}, its versions before and after, and its outcome as the step`);
    check(B.state === "passed" && B.headlines.length === 0, `${at}, a unit that failed and then passed reads passed`);
    check(C.state === "already updated" && C.reasons.some((r) => r.startsWith("updated with this package ")) &&
          C.background !== "rgb(251, 233, 231)", `${at}, a unit updated before is already updated, neutral, with its reason`);
    check(D.versions === "blank/1.5 \u2192 3.2/1.5", `${at}, erased software reads blank`);
    check(E.state === "failed" && E.headlines[0] === "Phase-1 failed: the unit refused blocks eleven times; reseat the cable and try again" &&
          E.headlineColour === red && E.lines.includes("ErrorCode_15 \u00d710"), `${at}, a failure has one headline in red, its lines counted`);
    const shown = await page.evaluate(() => ({
      passed: document.querySelector("#count-passed").textContent,
      afterFailure: document.querySelector("#passed-after-failure").textContent,
      failed: document.querySelector("#count-failed").textContent,
      updated: document.querySelector("#count-alreadyupdated").textContent,
      failures: [...document.querySelectorAll("#failures > li")].map((li) => li.textContent),
      page: document.body.innerText }));
    check(shown.passed === "3" && shown.afterFailure === "1 after a failed attempt" && shown.failed === "1" && shown.updated === "1",
          `${at}, the counters count units by their last attempt`);
    check(shown.failures.length === 1 && shown.failures[0].includes("ZR-000000F9") && shown.failures[0].includes("refused blocks eleven times"),
          `${at}, the failures list holds only the unit whose last attempt failed, with its headline`);
    check(!shown.page.includes("16777215"), `${at}, no erased version reads as a number`);
    const widths = await pageWidths(page, viewport);
    check(widths[0] <= widths[1], `${at}, the page fits its width (${widths[0]} <= ${widths[1]})`);
    if (viewport.width === 1280) {
      const api = await page.evaluate(() => fetch("/api/station").then((r) => r.json()));
      const d = api.slots.find((s) => s.slot === "D");
      check(d.software === "blank" && d.after.software === "3.2", "the API reads erased software as blank");
      // The disclosures of A and E open, for the screenshot.
      await page.evaluate(() => document.querySelectorAll("#slots details").forEach((d) => { d.open = true; }));
    }
    await page.screenshot({ path: join(output, `station-outcomes-${viewport.width}.png`), fullPage: true });
    await page.close();
  }
}

await withChromium(mode === "unrecorded" ? unrecordedUnit : mode === "long" ? longNames :
                   mode === "outcomes" ? outcomes : liveStation);
console.log("PASS");
process.exit(0);
