// The factory's page: every station, the yield, the failures of the week and
// the finished units of the last 24 hours, from /api/stations and
// /api/factory; records arriving on /api/events move the counters, the
// chart and the latest attempts at once, and the two are asked again a few
// seconds later (and every 30 s, so that a station that went quiet turns offline).
"use strict";
const REFRESH_GAP_MS = 3000;
const REFRESH_EVERY_MS = 30000;
const LATEST_SHOWN = 20;
const HOURS_SHOWN = 24;
const HOUR_MS = 3600 * 1000;
const COUNTER_OF_RESULT = { passed: "passed", failed: "failed", "not due": "notDue", declined: "declined" };

let stations = [];
let factory = { yield: [], failures: [], hourly: [], mes: { enabled: false } };
let latest = [];

function stationState(station) {
  if (station.online) return element("td", { "data-label": "State", class: "online" }, "online");
  const words = station.lastSeen ? "offline since " + shortTime(station.lastSeen) : "never heard from";
  return element("td", { "data-label": "State", class: "offline" }, words);
}

function numberCell(label, value, name) {
  return element("td", { "data-label": label, class: "number", "data-count": name }, String(value));
}

function stationRow(station) {
  const today = station.today;
  return element("tr", { "data-station": station.name },
    element("td", { "data-label": "Station", class: "name" }, element("b", {}, station.name)),
    stationState(station),
    numberCell("Passed", today.passed, "passed"),
    numberCell("Failed", today.failed, "failed"),
    numberCell("Nothing due", today.notDue, "notDue"),
    numberCell("Declined", today.declined, "declined"),
    numberCell("Per hour", Math.round(station.unitsPerHour * 10) / 10, "unitsPerHour"));
}

function emptyRow(columns, words) {
  return element("tr", {}, element("td", { colspan: String(columns), class: "empty" }, words));
}

function renderStations() {
  const rows = stations.map(stationRow);
  byId("stations").replaceChildren(...(rows.length ? rows : [emptyRow(7, "no station yet: zr48-fleet --add-station NAME adds one")]));
}

// The 24 hours that end with the current one (or the newest the server counted).
function hourSlots() {
  const counted = new Map(factory.hourly.map((h) => [Date.parse(h.hour), h.finished]));
  const newest = Math.max(Math.floor(Date.now() / HOUR_MS) * HOUR_MS, ...counted.keys());
  return Array.from({ length: HOURS_SHOWN }, (_, i) => {
    const at = newest - (HOURS_SHOWN - 1 - i) * HOUR_MS;
    return { at, finished: counted.get(at) || 0 };
  });
}

function svgElement(tag, attributes, ...children) {
  const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  for (const child of children) node.append(child);
  return node;
}

function drawHourly() {
  const slots = hourSlots();
  const most = Math.max(1, ...slots.map((s) => s.finished));
  const width = 480 / slots.length, height = 110;
  const baseline = svgElement("line", { x1: 0, y1: 120, x2: 480, y2: 120, "vector-effect": "non-scaling-stroke" });
  byId("hourly").replaceChildren(baseline, ...slots.map((slot, i) => {
    const h = (slot.finished / most) * height;
    return svgElement("rect", { x: i * width + 1, width: width - 2, y: 120 - h, height: h,
                                "data-hour": new Date(slot.at).toISOString(), "data-finished": slot.finished },
                      svgElement("title", {}, `${clockTime(new Date(slot.at))}: ${slot.finished} finished`));
  }));
  byId("hourly-first").textContent = clockTime(new Date(slots[0].at));
  const busiest = Math.max(...slots.map((s) => s.finished));
  byId("hourly-most").textContent = busiest ? `at most ${busiest} an hour` : "no unit finished";
  byId("hourly-last").textContent = clockTime(new Date(slots[slots.length - 1].at));
}

function percentBar(className, fraction) {
  return element("div", { class: className }, element("span", { style: `width:${Math.round(fraction * 100)}%` }));
}

function yieldRow(day) {
  const fraction = day.units ? day.firstPass / day.units : 0;
  return element("tr", { "data-day": day.day, "data-station": day.station },
    element("td", { "data-label": "Day", class: "day" }, day.day),
    element("td", { "data-label": "Station", class: "name" }, day.station),
    element("td", { "data-label": "Units", class: "number" }, String(day.units)),
    element("td", { "data-label": "First pass", class: "number" }, String(day.firstPass)),
    element("td", { "data-label": "Yield" }, `${Math.round(fraction * 100)}%`, percentBar("bar", fraction)));
}

function renderYield() {
  const days = [...factory.yield].sort((a, b) => b.day.localeCompare(a.day) || a.station.localeCompare(b.station));
  const rows = days.map(yieldRow);
  byId("yield").replaceChildren(...(rows.length ? rows : [emptyRow(5, "no unit this week")]));
}

function renderFailures() {
  const most = Math.max(1, ...factory.failures.map((f) => f.count));
  const items = factory.failures.map((f) => element("li", {}, element("b", {}, String(f.count)), f.reason,
                                                    percentBar("bar failures", f.count / most)));
  byId("failures").replaceChildren(...(items.length ? items : [element("li", { class: "empty" }, "none")]));
}

function renderMes() {
  const mes = factory.mes || { enabled: false };
  byId("mes").hidden = !mes.enabled;
  if (!mes.enabled) return;
  byId("mes-waiting").textContent = mes.waiting ? `${mes.waiting} waiting to be delivered` : "nothing waiting";
  const error = byId("mes-error");
  error.textContent = mes.lastError ? "last error: " + mes.lastError : "";
  error.className = mes.lastError ? "failed" : "";
}

function latestRow(record) {
  return element("tr", { "data-attempt": record.attempt },
    element("td", { "data-label": "Time", class: "short" }, shortTime(attemptTime(record))),
    element("td", { "data-label": "Serial", class: "name" }, unitLink(record.serial)),
    element("td", { "data-label": "Station", class: "name" }, record.station || ""),
    element("td", { "data-label": "Cradle" }, record.slot || record.port || ""),
    resultCell(record));
}

function renderLatest() {
  const rows = latest.map(latestRow);
  byId("latest").replaceChildren(...(rows.length ? rows : [emptyRow(5, "none")]));
}

function renderFactory() {
  drawHourly();
  renderYield();
  renderFailures();
  renderMes();
}

// An attempt that ended on a unit counts at once where the server will count
// it: its station's day, its hour (an interrupted one or one that found no
// unit counts in neither); the next answer of the server brings the rest.
function countEnded(record, station) {
  const end = new Date(record.end);
  const counter = COUNTER_OF_RESULT[record.result];
  if (isNaN(end) || !counter) return;
  if (station && end.toDateString() === new Date().toDateString()) station.today[counter] += 1;
  const hour = Math.floor(end.getTime() / HOUR_MS) * HOUR_MS;
  const slot = factory.hourly.find((h) => Date.parse(h.hour) === hour);
  if (slot) slot.finished += 1;
  else factory.hourly.push({ hour: new Date(hour).toISOString(), finished: 1 });
}

function takeRecord(record) {
  latest = [record, ...latest.filter((r) => r.attempt !== record.attempt)]
    .sort((a, b) => Date.parse(attemptTime(b)) - Date.parse(attemptTime(a)))
    .slice(0, LATEST_SHOWN);
  // Its station has just been heard from.
  const station = stations.find((s) => s.name === record.station);
  if (station) Object.assign(station, { online: true, lastSeen: new Date().toISOString() });
  if (record.record === "ended") countEnded(record, station);
  renderStations();
  drawHourly();
  renderLatest();
  askSoon();
}

// At most one question at a time and one every few seconds: a busy factory's
// records do not each bring one.
let asking = false, askAgain = false, lastAsked = 0, askTimer = null;

async function ask() {
  askTimer = null;
  if (asking) { askAgain = true; return; }
  asking = true;
  lastAsked = Date.now();
  try {
    const [stationList, factoryNow] = await Promise.all([fetchJson("/api/stations"), fetchJson("/api/factory")]);
    stations = stationList.stations;
    factory = factoryNow;
    renderStations();
    renderFactory();
    const at = new Date();
    byId("updated").textContent = `as of ${clockTime(at)}:${pad(at.getSeconds())}`;
  } catch (error) {
    byId("updated").textContent = String(error.message || error);
  }
  asking = false;
  if (askAgain) { askAgain = false; askSoon(); }
}

function askSoon() {
  if (askTimer) return;
  askTimer = setTimeout(ask, Math.max(0, lastAsked + REFRESH_GAP_MS - Date.now()));
}

async function askLatest() {
  try {
    latest = (await fetchJson(`/api/records?limit=${LATEST_SHOWN}`)).records;
    renderLatest();
  } catch (error) {
    byId("latest").replaceChildren(emptyRow(5, String(error.message || error)));
  }
}

byId("search").addEventListener("submit", (event) => {
  event.preventDefault();
  const typed = byId("serial").value.trim();
  const digits = typed.toUpperCase().replace(/^ZR-?/, "");
  // The serial as the ledger writes it, ZR-XXXXXXXX, from its digits alone too.
  const serial = /^[0-9A-F]{1,8}$/.test(digits) ? "ZR-" + digits.padStart(8, "0") : typed;
  if (serial) location.href = "/units/" + encodeURIComponent(serial);
});

renderFactory();
ask();
askLatest();
setInterval(ask, REFRESH_EVERY_MS);
// After a gap in the feed the counters and the list are asked again.
let connectedOnce = false;
followRecords(takeRecord, () => {
  if (connectedOnce) { ask(); askLatest(); }
  connectedOnce = true;
});
