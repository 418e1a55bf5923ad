// One unit's attempts at every station, newest first, from /api/records
// page by page; an attempt that arrives later is added or brought up to date.
"use strict";
const serial = decodeURIComponent(location.pathname.split("/").pop());
byId("title").textContent = serial;
document.title = serial + " - ZR48";
let attempts = [];

function versions(v) { return v ? `${v.software} / ${v.bootloader}` : ""; }

function duration(record) {
  return typeof record.durationSeconds === "number" ? `${Math.round(record.durationSeconds)} s` : "";
}

// A cell without a label is left out on a phone, where it would show the label alone.
function cell(label, content, shown, className) {
  return element("td", Object.assign(shown ? { "data-label": label } : {}, className ? { class: className } : {}), content);
}

function attemptRow(record) {
  const text = (label, value) => cell(label, value, value !== "");
  const short = (label, value) => cell(label, value, value !== "", "short");
  const name = (label, value) => cell(label, value, value !== "", "name");
  const errors = record.errors || [];
  return element("tr", { class: "attempt", "data-attempt": record.attempt },
    short("Time", fullTime(attemptTime(record))),
    name("Station", record.station || ""),
    resultCell(record),
    text("Cradle", record.slot || record.port || ""),
    name("Host", record.host || ""),
    text("Operator", record.operator || ""),
    short("Before", versions(record.before)),
    short("Package", versions(record.package)),
    short("Duration", duration(record)),
    cell("Errors", element("ul", { class: "errors" }, ...errors.map((e) => element("li", {}, e))), errors.length > 0));
}

function render(note) {
  const rows = attempts.map(attemptRow);
  byId("attempts").replaceChildren(...(rows.length ? rows : [element("tr", {}, element("td", { colspan: "10", class: "empty" }, note))]));
  const places = new Set(attempts.map((a) => a.station)).size;
  byId("summary").textContent = attempts.length
    ? `${attempts.length} attempt${attempts.length === 1 ? "" : "s"} at ${places} station${places === 1 ? "" : "s"}` : "";
}

async function readAttempts() {
  const found = [];
  let next = null;
  do {
    const page = await fetchJson("/api/records?serial=" + encodeURIComponent(serial) +
                                 (next === null ? "" : "&after=" + encodeURIComponent(next)));
    found.push(...page.records);
    next = page.next;
  } while (next !== null && next !== undefined);
  return found;
}

function takeRecord(record) {
  if (record.serial !== serial) return;
  attempts = [record, ...attempts.filter((a) => a.attempt !== record.attempt)]
    .sort((a, b) => Date.parse(attemptTime(b)) - Date.parse(attemptTime(a)));
  render("");
}

async function askAll() {
  try {
    const found = await readAttempts();
    // Records that came on the feed while the pages were read stay.
    const read = new Set(found.map((a) => a.attempt));
    attempts = [...found, ...attempts.filter((a) => !read.has(a.attempt))]
      .sort((a, b) => Date.parse(attemptTime(b)) - Date.parse(attemptTime(a)));
    render("no attempt of this unit at any station");
  } catch (error) {
    render(String(error.message || error));
  }
}

let connectedOnce = false;
followRecords(takeRecord, () => {
  if (connectedOnce) askAll();
  connectedOnce = true;
});
askAll();
