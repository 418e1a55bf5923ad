// The station's page: a snapshot of /api/events, then its changes; it
// reconnects by itself when the station restarts.
"use strict";
let station = null;
let receivedAt = Date.now();
let source = null;

const byId = (id) => document.getElementById(id);

function element(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
  for (const child of children) node.append(child);
  return node;
}

function elapsed(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, r = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${r}` : `${m}:${r}`;
}

function stateClass(state) { return "state-" + state.replace(/[^a-z]/g, ""); }

function stateWords(state) {
  return { "not due": "nothing due", "no port": "no such port", empty: "no unit", checking: "looking for a unit" }[state] || state;
}

function lineList(className, lines) {
  return element("ul", { class: className }, ...lines.map((line) => element("li", {}, line)));
}

function unitLink(serial) {
  return serial ? element("a", { href: "/units/" + encodeURIComponent(serial) }, serial) : "";
}

function slotRow(slot) {
  const running = slot.state === "updating";
  const seconds = running ? slot.seconds + (Date.now() - receivedAt) / 1000 : slot.seconds;
  const hasUnit = slot.serial !== "" || running;
  // A unit that passed has had all of its transfer, whatever percentage it last told.
  const percent = slot.state === "passed" ? 100 : slot.percent;
  const bar = element("div", { class: "progress" },
                      element("div", { class: "bar", role: "progressbar", "aria-valuenow": String(percent),
                                       "aria-valuemin": "0", "aria-valuemax": "100" },
                              element("span", { style: `width:${percent}%` })),
                      element("em", {}, `${percent}%`));
  const showsBar = running || slot.state === "passed" || slot.state === "failed";
  // A unit whose records could not all be written is missing from the factory's records, whatever its result.
  const unrecorded = slot.unwritten.length > 0;
  const state = element("td", { class: "state", "data-label": "State" }, stateWords(slot.state));
  if (unrecorded) {
    state.append(", ", element("span", { class: "unrecorded" }, "not recorded"));
    state.append(lineList("errors unwritten", slot.unwritten));
  }
  if (slot.errors.length) state.append(lineList("errors", slot.errors));
  else if (slot.note && !hasUnit) state.append(element("div", { class: "meta" }, slot.note));
  return element("tr", { class: stateClass(slot.state) + (unrecorded ? " unrecorded" : ""), "data-port": slot.port,
                         "data-state": slot.state },
    element("td", { "data-label": "Cradle" }, slot.slot),
    element("td", { "data-label": "Serial" }, unitLink(slot.serial)),
    element("td", { "data-label": "Versions" }, slot.software ? `${slot.software} / ${slot.bootloader}` : ""),
    element("td", { "data-label": "Step" }, slot.step),
    element("td", { "data-label": "Progress" }, showsBar ? bar : ""),
    element("td", { "data-label": "Time" }, hasUnit ? elapsed(seconds) : ""),
    state);
}

function drawChart() {
  const svg = byId("chart-svg");
  svg.replaceChildren();
  const points = station.timeline;
  const span = Math.max(600, (Date.now() - Date.parse(station.startedAt)) / 1000);
  const bucketCount = 24, width = 480 / bucketCount, height = 110;
  const buckets = Array.from({ length: bucketCount }, () => ({ passed: 0, failed: 0, "not due": 0 }));
  for (const [at, result] of points) {
    const i = Math.min(bucketCount - 1, Math.floor((at / span) * bucketCount));
    buckets[i][result in buckets[i] ? result : "failed"] += 1;
  }
  const most = Math.max(1, ...buckets.map((b) => b.passed + b.failed + b["not due"]));
  const colours = { passed: "var(--passed)", failed: "var(--failed)", "not due": "var(--notdue)" };
  const ns = "http://www.w3.org/2000/svg";
  buckets.forEach((bucket, i) => {
    let top = 120;
    for (const result of ["passed", "not due", "failed"]) {
      const h = (bucket[result] / most) * height;
      if (h <= 0) continue;
      top -= h;
      const bar = document.createElementNS(ns, "rect");
      bar.setAttribute("x", String(i * width + 1));
      bar.setAttribute("width", String(width - 2));
      bar.setAttribute("y", String(top));
      bar.setAttribute("height", String(h));
      bar.setAttribute("fill", colours[result]);
      svg.append(bar);
    }
  });
}

// "failed at Phase-1"; a unit listed for its records: "passed, not recorded", or for
// a placement answered N (no step) "declined, not recorded".
function failureWords(f) {
  const stopped = f.result !== "passed" && f.result !== "not due";
  const where = !stopped ? "" : f.step ? ` at ${f.step}` : f.result === "declined" ? "" : " at the start";
  return stateWords(f.result) + where + (f.unwritten.length ? ", not recorded" : "");
}

// A record the worker could not write, in the station's words, until the next snapshot brings them.
function unwrittenLine(change) {
  const record = change.record === "report" ? "report" : `ledger's ${change.record} line`;
  return `${record} not written: ${change.reason} (${change.path})`;
}

function render() {
  if (!station) return;
  byId("host").textContent = station.host;
  byId("package").textContent = `package ${station.package.software} / ${station.package.bootloader}`;
  byId("started").textContent = "since " + new Date(station.startedAt).toLocaleString();
  byId("count-passed").textContent = station.counters.passed;
  byId("count-failed").textContent = station.counters.failed;
  byId("count-notdue").textContent = station.counters.notDue;
  byId("count-notrecorded").textContent = station.counters.notRecorded;
  byId("count-running").textContent = station.counters.running;
  byId("per-hour").textContent = station.unitsPerHour;
  byId("slots").replaceChildren(...station.slots.map(slotRow));
  const failures = station.failures.map((f) => element("li", {},
    unitLink(f.serial) || "unit without a serial number", ` in ${f.slot}, ${failureWords(f)}, ${new Date(f.at).toLocaleTimeString()}`,
    lineList("errors unwritten", f.unwritten), lineList("errors", f.errors)));
  byId("failures").replaceChildren(...(failures.length ? failures : [element("li", { class: "empty" }, "none")]));
  drawChart();
}

function slotOf(change) { return station && station.slots.find((s) => s.port === change.port); }

// A change of one slot, until the next snapshot brings the rest.
function takeChange(kind, change) {
  const slot = slotOf(change);
  if (!slot) return;
  if (kind === "identified") {
    Object.assign(slot, { serial: change.serial, software: change.software, bootloader: change.bootloader,
                          state: "updating", step: "", percent: 0, seconds: 0, errors: [], unwritten: [] });
  } else if (kind === "step" && change.state === "run") {
    slot.step = change.step;
  } else if (kind === "progress") {
    slot.percent = Math.max(slot.percent, change.percent);
  } else if (kind === "error") {
    slot.errors.push(change.text);
  } else if (kind === "unwritten") {
    slot.unwritten.push(unwrittenLine(change));
  } else if (kind === "end") {
    slot.state = change.result;
  }
  render();
}

function connect() {
  if (source) source.close();
  source = new EventSource("/api/events");
  source.addEventListener("open", () => { byId("link").textContent = "live"; byId("link").className = "live"; });
  source.addEventListener("snapshot", (message) => {
    station = JSON.parse(message.data);
    receivedAt = Date.now();
    render();
  });
  for (const kind of ["identified", "step", "progress", "error", "unwritten", "end", "port"])
    source.addEventListener(kind, (message) => takeChange(kind, JSON.parse(message.data)));
  source.addEventListener("error", () => {
    byId("link").textContent = "reconnecting";
    byId("link").className = "";
    // The browser retries by itself unless it gave up; then so do we, a little later.
    if (source.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
  });
}

byId("search").addEventListener("submit", (event) => {
  event.preventDefault();
  let serial = byId("serial").value.trim().toUpperCase().replace(/^ZR-?/, "");
  if (/^[0-9A-F]{1,8}$/.test(serial)) location.href = "/units/ZR-" + serial.padStart(8, "0");
});
setInterval(render, 1000);
connect();
