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
    const shown = await page.evaluate(outsideTheirCards);
    check(shown.length === 0, `${at}, every cell and list item stays within its card` +
                              (shown.length ? ": " + shown.join("; ") : ""));
    const widths = await pageWidths(page, viewport);
    check(widths[0] <= widths[1], `${at}, the page is no wider than the window (${widths[0]} <= ${widths[1]})`);
    const errorLines = await page.$$eval('#slots tr[data-state="failed"] .errors li', (all) => all.length);
    check(errorLines > 0, `${at}, the failed unit's error lines are shown`);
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

await withChromium(mode === "unrecorded" ? unrecordedUnit : mode === "long" ? longNames : liveStation);
console.log("PASS");
process.exit(0);
