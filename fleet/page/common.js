// What the factory's page and a unit's page share: building elements from
// data (text only, never markup), the words for a result, local times, the
// server's JSON and its live feed of records.
"use strict";

const byId = (id) => document.getElementById(id);

function element(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
  for (const child of children) node.append(child);
  return node;
}

// A record with no result yet is its started line: the unit is still at its station.
function resultOf(record) { return record.result || (record.record === "started" ? "running" : ""); }
function resultWords(result) { return { "not due": "nothing due" }[result] || result; }
function resultClass(result) { return String(result).replace(/[^a-z]/g, ""); }
function resultCell(record) {
  const result = resultOf(record);
  return element("td", { "data-label": "Result", class: resultClass(result) + " short" }, resultWords(result));
}

const pad = (n) => String(n).padStart(2, "0");
function clockTime(date) { return `${pad(date.getHours())}:${pad(date.getMinutes())}`; }
// "13:40" today, "2 Jan 13:40" before.
function shortTime(text) {
  const date = new Date(text);
  if (isNaN(date)) return "";
  if (date.toDateString() === new Date().toDateString()) return clockTime(date);
  return `${date.getDate()} ${date.toLocaleString("en", { month: "short" })} ${clockTime(date)}`;
}
// "2027-01-02 13:40:05"
function fullTime(text) {
  const date = new Date(text);
  if (isNaN(date)) return "";
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${clockTime(date)}:${pad(date.getSeconds())}`;
}
// An attempt's time: its end, or its start while it runs.
function attemptTime(record) { return record.end || record.start || ""; }

function unitLink(serial) {
  return serial ? element("a", { href: "/units/" + encodeURIComponent(serial) }, serial) : "";
}

async function fetchJson(address) {
  const reply = await fetch(address);
  if (!reply.ok) throw new Error(`${address}: ${reply.status} ${(await reply.text()).trim()}`);
  return reply.json();
}

// Every record that arrives at the server; the browser reconnects by itself,
// and we once more a little later if it gave up.
function followRecords(onRecord, onConnected) {
  const link = byId("link");
  const source = new EventSource("/api/events");
  source.addEventListener("open", () => {
    link.textContent = "live";
    link.className = "live";
    if (onConnected) onConnected();
  });
  source.addEventListener("record", (message) => onRecord(JSON.parse(message.data)));
  source.addEventListener("error", () => {
    link.textContent = "reconnecting";
    link.className = "";
    if (source.readyState === EventSource.CLOSED) setTimeout(() => followRecords(onRecord, onConnected), 2000);
  });
}
