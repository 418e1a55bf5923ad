// Headless Debian chromium for the page tests, in a profile of its own, and
// the checks that print what held.
import puppeteer from "puppeteer-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function check(condition, what) {
  if (!condition) throw new Error("failed: " + what);
  console.log("ok: " + what);
}

// Runs test(browser), then closes the browser and removes its profile.
export async function withChromium(test) {
  const profile = mkdtempSync(join(tmpdir(), "zr48-chromium-"));
  const browser = await puppeteer.launch({
    executablePath: process.env.ZR48_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           `--user-data-dir=${profile}`],
  });
  try {
    await test(browser);
  } finally {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

// The page's width against the window's as the test set it: a phone's
// window grows with a page wider than it, and innerWidth with it.
export const pageWidths = (page, viewport) =>
  page.evaluate((width) => [document.documentElement.scrollWidth, Math.min(window.innerWidth, width)], viewport.width);
