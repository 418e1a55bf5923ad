// One unit's attempts from the ledger, newest first, with its reports and logs.
"use strict";
const serial = decodeURIComponent(location.pathname.split("/").pop());
document.getElementById("title").textContent = serial;
document.title = serial + " - ZR48";

function element(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
  for (const child of children) node.append(child);
  return node;
}

function versions(v) { return v ? `${v.software} / ${v.bootloader}` : ""; }

// The server's headline, and the lines as the ledger keeps them behind a disclosure.
function plainErrors(record) {
  const lines = record.errors || [];
  const cell = element("div", {}, record.headline || "");
  if (lines.length)
    cell.append(element("details", {}, element("summary", {}, `${lines.length} line${lines.length === 1 ? "" : "s"} shown`),
                        element("ul", { class: "errors" }, ...lines.map((e) => element("li", {}, e)))));
  return cell;
}

function attemptRow(record) {
  const files = element("td", { "data-label": "Files" });
  for (const [name, label] of [[record.report, "report"], [record.log, "log"]])
    if (name) files.append(element("a", { href: "/reports/" + encodeURIComponent(name) }, label), " ");
  return element("tr", { class: "attempt" },
    element("td", { "data-label": "Time" }, new Date(record.start).toLocaleString()),
    element("td", { "data-label": "Result", class: String(record.result).replace(/ /g, "") }, record.result),
    element("td", { "data-label": "Cradle" }, record.slot || record.port || ""),
    element("td", { "data-label": "Before" }, versions(record.before)),
    element("td", { "data-label": "Package" }, versions(record.package)),
    element("td", { "data-label": "Operator" }, record.operator || ""),
    element("td", { "data-label": "Duration" }, `${Math.round(record.durationSeconds)} s`),
    element("td", { "data-label": "Errors" }, plainErrors(record)),
    files);
}

fetch("/api/records?limit=100000&serial=" + encodeURIComponent(serial))
  .then((reply) => (reply.ok ? reply.json() : reply.text().then((t) => Promise.reject(t))))
  .then((list) => {
    const rows = list.records.map(attemptRow);
    document.getElementById("attempts").replaceChildren(
      ...(rows.length ? rows : [element("tr", {}, element("td", { colspan: "9" }, "no attempt in the ledger"))]));
  })
  .catch((reason) => {
    document.getElementById("attempts").replaceChildren(element("tr", {}, element("td", { colspan: "9" }, String(reason))));
  });
