// SPDX-License-Identifier: MPL-2.0
//
// OPC XML-DA 1.0 demo server: the test peer of the Varo XML-DA link and the third server of
// scripts/run. SOAP 1.1 over HTTP or HTTPS, listening on 127.0.0.1 only.
//
// Launching
//   node tools/xmlda-demo-server/server.js [options]
//
// Options
//   --port N                TCP port; 0 or absent picks a free port
//   --https                 serve HTTPS with a self-signed certificate (CN localhost, IP SAN
//                           127.0.0.1) made with the openssl command line tool at start
//   --cert-dir DIR          where the key and certificate are kept (default: a temporary
//                           folder removed at exit); an existing pair is reused
//   --user NAME --password PASS
//                           require HTTP Basic authentication with these credentials;
//                           anything else is answered 401
//   --stall                 accept connections and requests but never answer them
//   --load-count N          number of items in the Load folder (default 500)
//   --load-folders K        number of Load folders (default 1): Load, then Load1 ..
//                           Load<K-1>, each with --load-count items
//   --tick MS               period of the dynamic items and the Load folder (default 100)
//   --log-requests          print one line per request on stderr:
//                           "REQUEST <SOAPAction> <headers as JSON>"
//   --exit-on-stdin-close   exit when standard input reaches end of file
//   --validate-schema FILE  check the element in the SOAP body of every request against the
//                           XML Schema FILE with xmllint before answering; a request the
//                           schema rejects is answered with HTTP 500 and a soap:Client fault
//                           that carries xmllint's report
//   --violations-file FILE  with --validate-schema: append every rejected request to FILE,
//                           as "SCHEMA VIOLATION <call>", xmllint's report, the element and an
//                           empty line
//   --omit-item-lists       answer Read, Write and Subscribe without RItemList and
//                           GetProperties without PropertyLists (a faulty server)
//   --folder-loop           add a root branch Loop that lists itself as its own child,
//                           beside its item Loop.Item (a faulty server)
//   --omit-failed-property-lists
//                           GetProperties leaves out the list of an unknown item instead of
//                           answering it with its ResultID (a faulty server)
//   --rate-results          Subscribe answers an item asked for a sampling rate below the
//                           tick with ResultID S_UNSUPPORTEDRATE beside its value (it is
//                           sampled at the tick)
//   --browse-page N         a Browse reply carries N elements at most (a smaller
//                           MaxElementsReturned above 0 wins); the rest follows with the
//                           reply's ContinuationPoint and MoreElements="true"
//   --more-without-point    a Browse reply cut short says MoreElements="true" but carries no
//                           ContinuationPoint (a server without continuation points)
//   --lose-continuation-points error|fault
//                           a Browse with a ContinuationPoint is answered as by a server that
//                           dropped its browse state: with E_INVALIDCONTINUATIONPOINT, or with
//                           a soap:Server fault
//   --endless-browse        add the root branches Endless, whose browse never ends (every
//                           reply carries a page of new items Endless.0, Endless.1, .. and a
//                           ContinuationPoint; one item a page without a page size), and
//                           EndlessEmpty, whose replies carry no elements but always a
//                           ContinuationPoint; the filters do not apply to them and their
//                           items cannot be read (a faulty server)
//   --deep-folders N        add a chain of N root-down branches Deep0 > Deep1 > .. > Deep<N-1>,
//                           the last holding the item Deep<N-1>.Bottom
//   --fault-branch          add a root branch Faulty whose Browse is answered with a soap:Server
//                           fault (a faulty server)
//   --path-branch           add a last root branch Area1 listed with ItemPath="Area1" and no
//                           ItemName, browsed by that ItemPath, holding the item Area1.Level
//   --omit-reply-item NAME  Read, Write and Subscribe replies leave out the entry of the item
//                           NAME, which is neither read, written nor subscribed (a faulty
//                           server)
//   --failing-eu-properties add a root branch FailingEU with the items FailingEU.LowEU,
//                           FailingEU.HighEU, FailingEU.EUType (analog, lowEU -5, highEU 5)
//                           and FailingEU.EUInfo (enumerated, off/on), each answering the
//                           property its name says with ResultID E_FAIL (a faulty server)
//   --forget-subscriptions N
//                           a subscription is forgotten after N polls: the next poll lists
//                           its handle in InvalidServerSubHandles (a server that lost its
//                           state; 0, the default, never)
//   --server-text TEXT      the texts the server makes up carry TEXT, for tests of clients that
//                           print them: ProductVersion, StatusInfo and VendorInfo of GetStatus,
//                           the Description of every property, and the reason phrase of every
//                           HTTP error answer (401, 405, 413, 500), less the characters HTTP
//                           does not allow there
//
// Once listening it prints exactly one line "READY <url>" on stdout, the url being
// "http://127.0.0.1:PORT/xmlda" or "https://127.0.0.1:PORT/xmlda" (any path is served).
// SIGTERM and SIGINT stop it (exit code 0); errors end it with exit code 1.
//
// Address space (item paths are empty; the item name is the full dotted name):
//   Static                  branch
//     Static.Int            xsd:int, read and write
//     Static.Double         xsd:double, read and write; analog, lowEU 0, highEU 100
//     Static.String         xsd:string, read and write
//     Static.Boolean        xsd:boolean, read and write
//     Static.DateTime       xsd:dateTime, read and write
//     Static.IntArray       ArrayOfInt (3 entries), read and write
//     Static.ReadOnly       xsd:int, readable only (write: E_READONLY)
//     Static.WriteOnly      xsd:int, writable only (read: E_WRITEONLY; a write reply that
//                           asks for values gives E_WRITEONLY without a value)
//     Static.Uncertain      xsd:double, quality uncertainLastUsableValue; enumerated EU
//   Dynamic                 branch
//     Dynamic.Counter       xsd:int, +1 every tick
//     Dynamic.Sine          xsd:double, sine of period 10 s sampled every tick
//   Load                    branch
//     Load.0 .. Load.<N-1>  xsd:int, value tick + index, all change every tick
//   Load1 .. Load<K-1>      branches like Load, with --load-folders K
//
// Calls: GetStatus, Read, Write, Browse (BrowseFilter, ElementNameFilter with * and ?,
// property names and values, MaxElementsReturned with continuation points), GetProperties,
// Subscribe, SubscriptionPolledRefresh (HoldTime, WaitTime, ReturnAllItems) and
// SubscriptionCancel. Per-item failures carry the XML-DA result ids (E_UNKNOWNITEMNAME,
// E_BADTYPE, E_READONLY, E_WRITEONLY, E_INVALIDPID, E_UNKNOWNITEMPATH); a subscription that is
// not polled within its SubscriptionPingRate is dropped. Unknown calls, malformed XML and
// unknown subscriptions are answered with HTTP 500 and a SOAP fault.
"use strict";

const http = require("http");
const https = require("https");
const fs = require("fs");
const os = require("os");
const path = require("path");
const crypto = require("crypto");
const { execFileSync, spawn } = require("child_process");
const { DOMParser, XMLSerializer } = require("@xmldom/xmldom");

const NS_DA = "http://opcfoundation.org/webservices/XMLDA/1.0/";
const NS_SOAP = "http://schemas.xmlsoap.org/soap/envelope/";
const NS_XSI = "http://www.w3.org/2001/XMLSchema-instance";
const NS_XSD = "http://www.w3.org/2001/XMLSchema";
const MAX_BODY = 16 * 1024 * 1024;
const MAX_HOLD_MS = 10 * 60 * 1000;

function fail(message) {
  process.stderr.write(`xmlda-demo-server: ${message}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const opts = { port: 0, https: false, certDir: "", user: "", password: "", stall: false,
                 loadCount: 500, loadFolders: 1, tick: 100, logRequests: false, exitOnStdinClose: false,
                 validateSchema: "", violationsFile: "", omitItemLists: false,
                 folderLoop: false, rateResults: false, omitFailedPropertyLists: false,
                 browsePage: 0, moreWithoutPoint: false, loseContinuationPoints: "",
                 endlessBrowse: false, deepFolders: 0, faultBranch: false, pathBranch: false,
                 omitReplyItem: "", failingEUProperties: false, serverText: "",
                 forgetSubscriptions: 0 };
  const value = (i, arg) => {
    if (i + 1 >= argv.length) fail(`${arg} needs a value`);
    return argv[i + 1];
  };
  const number = (text, arg) => {
    const n = Number(text);
    if (!Number.isInteger(n) || n < 0) fail(`${arg} needs a non-negative integer`);
    return n;
  };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    switch (arg) {
      case "--port": opts.port = number(value(i, arg), arg); ++i; break;
      case "--https": opts.https = true; break;
      case "--cert-dir": opts.certDir = value(i, arg); ++i; break;
      case "--user": opts.user = value(i, arg); ++i; break;
      case "--password": opts.password = value(i, arg); ++i; break;
      case "--stall": opts.stall = true; break;
      case "--load-count": opts.loadCount = number(value(i, arg), arg); ++i; break;
      case "--load-folders": opts.loadFolders = Math.max(1, number(value(i, arg), arg)); ++i; break;
      case "--tick": opts.tick = Math.max(1, number(value(i, arg), arg)); ++i; break;
      case "--log-requests": opts.logRequests = true; break;
      case "--exit-on-stdin-close": opts.exitOnStdinClose = true; break;
      case "--validate-schema": opts.validateSchema = value(i, arg); ++i; break;
      case "--violations-file": opts.violationsFile = value(i, arg); ++i; break;
      case "--omit-item-lists": opts.omitItemLists = true; break;
      case "--folder-loop": opts.folderLoop = true; break;
      case "--rate-results": opts.rateResults = true; break;
      case "--omit-failed-property-lists": opts.omitFailedPropertyLists = true; break;
      case "--browse-page": opts.browsePage = number(value(i, arg), arg); ++i; break;
      case "--more-without-point": opts.moreWithoutPoint = true; break;
      case "--lose-continuation-points":
        opts.loseContinuationPoints = value(i, arg);
        if (!["error", "fault"].includes(opts.loseContinuationPoints)) fail(`${arg} needs error or fault`);
        ++i;
        break;
      case "--endless-browse": opts.endlessBrowse = true; break;
      case "--deep-folders": opts.deepFolders = number(value(i, arg), arg); ++i; break;
      case "--fault-branch": opts.faultBranch = true; break;
      case "--path-branch": opts.pathBranch = true; break;
      case "--omit-reply-item": opts.omitReplyItem = value(i, arg); ++i; break;
      case "--failing-eu-properties": opts.failingEUProperties = true; break;
      case "--server-text": opts.serverText = value(i, arg); ++i; break;
      case "--forget-subscriptions": opts.forgetSubscriptions = number(value(i, arg), arg); ++i; break;
      default: fail(`unknown option ${arg}`);
    }
  }
  if (opts.port > 65535) fail("--port out of range");
  if (opts.violationsFile && !opts.validateSchema) fail("--violations-file needs --validate-schema");
  return opts;
}

const opts = parseArgs(process.argv.slice(2));

// ---------------------------------------------------------------------------------------------
// Values and their XML forms

const XSD_TYPES = ["int", "double", "string", "boolean", "dateTime", "float", "short", "byte",
                   "unsignedByte", "unsignedShort", "unsignedInt", "long", "unsignedLong",
                   "decimal"];
const INT_RANGES = {
  byte: [-128, 127], short: [-32768, 32767], int: [-2147483648, 2147483647],
  unsignedByte: [0, 255], unsignedShort: [0, 65535], unsignedInt: [0, 4294967295],
};

class BadType extends Error {}

function escapeXml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;",
                                                     '"': "&quot;", "'": "&apos;" })[c]);
}

function isoTime(ms) {
  return new Date(ms).toISOString();
}

function localName(qname) {
  const i = qname.indexOf(":");
  return i < 0 ? qname : qname.slice(i + 1);
}

// A scalar text of an XML Schema type to a JavaScript value; BadType when it does not parse.
function parseScalar(type, text) {
  const t = text.trim();
  switch (type) {
    case "string": return text;
    case "boolean":
      if (t === "true" || t === "1") return true;
      if (t === "false" || t === "0") return false;
      throw new BadType(`not a boolean: ${t}`);
    case "double": case "float": case "decimal": {
      if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t) && !/^(-?INF|NaN)$/.test(t)) {
        throw new BadType(`not a number: ${t}`);
      }
      return t === "INF" ? Infinity : t === "-INF" ? -Infinity : Number(t);
    }
    case "long": case "unsignedLong": {
      if (!/^[+-]?\d+$/.test(t)) throw new BadType(`not an integer: ${t}`);
      const v = BigInt(t);
      if (type === "unsignedLong" && v < 0n) throw new BadType("negative");
      return Number(v);
    }
    case "dateTime": {
      if (!/^\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})?$/.test(t)) {
        throw new BadType(`not a dateTime: ${t}`);
      }
      const hasZone = /(Z|[+-]\d{2}:\d{2})$/.test(t);
      const ms = Date.parse(hasZone || t.length === 10 ? t : t + "Z");
      if (Number.isNaN(ms)) throw new BadType(`not a dateTime: ${t}`);
      return new Date(ms);
    }
    default: {
      const range = INT_RANGES[type];
      if (!range) throw new BadType(`unsupported type ${type}`);
      if (!/^[+-]?\d+$/.test(t)) throw new BadType(`not an integer: ${t}`);
      const v = Number(t);
      if (v < range[0] || v > range[1]) throw new BadType(`out of range for ${type}: ${t}`);
      return v;
    }
  }
}

// A JavaScript value converted to an XML Schema type (the item's or the one a client asked
// for); BadType when it cannot be.
function convertScalar(value, type) {
  if (type === "string") {
    if (value instanceof Date) return value.toISOString();
    return String(value);
  }
  if (typeof value === "string") return parseScalar(type, value);
  if (type === "boolean") {
    if (typeof value === "boolean") return value;
    if (typeof value === "number") return value !== 0;
    throw new BadType("no boolean");
  }
  if (type === "dateTime") {
    if (value instanceof Date) return value;
    throw new BadType("no dateTime");
  }
  if (value instanceof Date) throw new BadType("dateTime is no number");
  const n = typeof value === "boolean" ? (value ? 1 : 0) : Number(value);
  if (type === "double" || type === "float" || type === "decimal") return n;
  if (!Number.isFinite(n)) throw new BadType("not finite");
  const r = Math.round(n);
  const range = INT_RANGES[type];
  if (range && (r < range[0] || r > range[1])) throw new BadType(`out of range for ${type}`);
  return r;
}

// type: an XML Schema type name, or "ArrayOf" + capitalised name.
function convertValue(value, type) {
  if (type.startsWith("ArrayOf")) {
    const element = type[7].toLowerCase() + type.slice(8);
    if (!Array.isArray(value)) throw new BadType("not an array");
    return value.map((v) => convertScalar(v, element));
  }
  if (Array.isArray(value)) throw new BadType("array to scalar");
  return convertScalar(value, type);
}

function scalarText(value, type) {
  if (type === "dateTime") return value.toISOString();
  if (type === "boolean") return value ? "true" : "false";
  if (typeof value === "number") {
    if (value === Infinity) return "INF";
    if (value === -Infinity) return "-INF";
    if (Number.isNaN(value)) return "NaN";
  }
  return escapeXml(String(value));
}

// <name xsi:type="...">...</name>
function valueXml(name, value, type) {
  if (type.startsWith("ArrayOf")) {
    const element = type[7].toLowerCase() + type.slice(8);
    const entries = value.map((v) => `<${element}>${scalarText(v, element)}</${element}>`).join("");
    return `<${name} xsi:type="${type}">${entries}</${name}>`;
  }
  return `<${name} xsi:type="xsd:${type}">${scalarText(value, type)}</${name}>`;
}

// Reads a value element of a request: typed by xsi:type, else taken as text.
function readValueElement(element) {
  const xsiType = element.getAttributeNS(NS_XSI, "type") || "";
  const type = xsiType ? localName(xsiType) : "string";
  const nil = element.getAttributeNS(NS_XSI, "nil");
  if (nil === "true" || nil === "1") return { value: null, type };
  if (type.startsWith("ArrayOf")) {
    const elementType = type[7].toLowerCase() + type.slice(8);
    const entries = childElements(element).map((c) => parseScalar(elementType, c.textContent));
    return { value: entries, type };
  }
  if (!XSD_TYPES.includes(type)) throw new BadType(`unknown type ${type}`);
  return { value: parseScalar(type, element.textContent), type };
}

// ---------------------------------------------------------------------------------------------
// Address space

const startTime = Date.now();
// Subscription handles of this process start with it, so a restarted server does not know the
// handles of the previous one.
const instance = crypto.randomBytes(4).toString("hex");

// name -> { name, type, value, quality, access, version, changed, ... }
const items = new Map();
// branch name ("" for the root) -> ordered list of child element names
const branches = new Map([["", []]]);

function addBranch(name, parent) {
  branches.set(name, []);
  branches.get(parent).push(name);
}

function addItem(parent, short, type, value, extra = {}) {
  const name = `${parent}.${short}`;
  const item = Object.assign({ name, type, value, quality: "good", access: "readWritable",
                               version: 1, changed: startTime, euType: "noEnum",
                               description: `${short} item of the demo server` }, extra);
  items.set(name, item);
  branches.get(parent).push(name);
  return item;
}

addBranch("Static", "");
addBranch("Dynamic", "");
const loadFolders = ["Load"];
for (let k = 1; k < opts.loadFolders; ++k) loadFolders.push(`Load${k}`);
for (const folder of loadFolders) addBranch(folder, "");
addItem("Static", "Int", "int", 42);
addItem("Static", "Double", "double", 3.5, { euType: "analog", lowEU: 0, highEU: 100,
                                             engineeringUnits: "bar" });
addItem("Static", "String", "string", "hello");
addItem("Static", "Boolean", "boolean", true);
addItem("Static", "DateTime", "dateTime", new Date(Date.UTC(2024, 0, 15, 12, 30, 0, 250)));
addItem("Static", "IntArray", "ArrayOfInt", [1, 2, 3]);
addItem("Static", "ReadOnly", "int", 7, { access: "readable" });
addItem("Static", "WriteOnly", "int", 0, { access: "writable" });
addItem("Static", "Uncertain", "double", 1.25, { quality: "uncertainLastUsableValue",
                                                 euType: "enumerated",
                                                 euInfo: ["off", "on"] });
const counter = addItem("Dynamic", "Counter", "int", 0, { access: "readable" });
const sine = addItem("Dynamic", "Sine", "double", 0, { access: "readable", euType: "analog",
                                                       lowEU: -1, highEU: 1 });
const load = [];
for (const folder of loadFolders) {
  for (let i = 0; i < opts.loadCount; ++i) load.push(addItem(folder, String(i), "int", i));
}
if (opts.folderLoop) {
  addBranch("Loop", "");
  branches.get("Loop").push("Loop");
  addItem("Loop", "Item", "int", 1);
}
if (opts.endlessBrowse) {
  addBranch("Endless", "");
  addBranch("EndlessEmpty", "");
}
for (let d = 0; d < opts.deepFolders; ++d) addBranch(`Deep${d}`, d === 0 ? "" : `Deep${d - 1}`);
if (opts.deepFolders > 0) addItem(`Deep${opts.deepFolders - 1}`, "Bottom", "int", 1);
if (opts.faultBranch) addBranch("Faulty", "");
if (opts.failingEUProperties) {
  addBranch("FailingEU", "");
  const analog = { euType: "analog", lowEU: -5, highEU: 5 };
  addItem("FailingEU", "LowEU", "double", 1, { ...analog, failing: "lowEU" });
  addItem("FailingEU", "HighEU", "double", 1, { ...analog, failing: "highEU" });
  addItem("FailingEU", "EUType", "double", 1, { ...analog, failing: "euType" });
  addItem("FailingEU", "EUInfo", "double", 1, { euType: "enumerated", euInfo: ["off", "on"],
                                                failing: "euInfo" });
}

// Listed and browsed by its ItemPath alone, with no ItemName; its item is read as any other.
const PATH_BRANCH = "Area1";
if (opts.pathBranch) {
  addBranch(PATH_BRANCH, "");
  addItem(PATH_BRANCH, "Level", "int", 3);
}

// Element n of the endless branch: an item made up for the reply, not kept.
function endlessElement(n) {
  const name = `Endless.${n}`;
  return { name, isItem: true, hasChildren: false,
           item: { name, type: "int", value: n, quality: "good", access: "readable", version: 1,
                   changed: startTime, euType: "noEnum", description: "endless item" } };
}

// Every element of the address space, by name: branches and items.
function elementInfo(name) {
  if (items.has(name)) return { name, isItem: true, hasChildren: false, item: items.get(name) };
  if (branches.has(name) && name !== "") return { name, isItem: false, hasChildren: true };
  return null;
}

function shortName(full) {
  const i = full.lastIndexOf(".");
  return i < 0 ? full : full.slice(i + 1);
}

let tick = 0;
const waiters = new Set();  // callbacks of held polls, told after every change

function touch(item, value, now = Date.now()) {
  item.value = value;
  item.version += 1;
  item.changed = now;
}

function onTick() {
  tick += 1;
  touch(counter, counter.value + 1 > 2147483647 ? 0 : counter.value + 1);
  touch(sine, Math.sin((2 * Math.PI * tick * opts.tick) / 10000));
  const now = Date.now();
  for (let i = 0; i < load.length; ++i) touch(load[i], (tick + (i % opts.loadCount)) % 2147483647, now);
  notifyWaiters();
}

function notifyWaiters() {
  for (const w of [...waiters]) w();
}

// ---------------------------------------------------------------------------------------------
// Properties

const PROPERTY_NAMES = ["dataType", "value", "quality", "timestamp", "accessRights", "scanRate",
                        "euType", "euInfo", "engineeringUnits", "description", "highEU",
                        "lowEU"];

// Returns { value, type } of one property of an item, undefined when the item lacks it.
function itemProperty(item, name) {
  switch (name) {
    case "dataType":
      return { value: item.type.startsWith("ArrayOf") ? item.type : `xsd:${item.type}`,
               type: "QName" };
    case "value": return item.access === "writable" ? undefined
                                                    : { value: item.value, type: item.type };
    case "quality": return { value: item.quality, type: "string" };
    case "timestamp": return { value: new Date(item.changed), type: "dateTime" };
    case "accessRights": return { value: item.access, type: "string" };
    case "scanRate": return { value: opts.tick, type: "float" };
    case "euType": return { value: item.euType, type: "string" };
    case "euInfo":
      return item.euInfo ? { value: item.euInfo, type: "ArrayOfString" } : undefined;
    case "engineeringUnits":
      return item.engineeringUnits ? { value: item.engineeringUnits, type: "string" } : undefined;
    case "description": return { value: item.description, type: "string" };
    case "highEU": return item.highEU !== undefined ? { value: item.highEU, type: "double" } : undefined;
    case "lowEU": return item.lowEU !== undefined ? { value: item.lowEU, type: "double" } : undefined;
    default: return undefined;
  }
}

function propertyValueXml(prop) {
  if (prop.type === "QName") return `<Value xsi:type="xsd:QName">${escapeXml(prop.value)}</Value>`;
  return valueXml("Value", prop.value, prop.type);
}

// ItemProperty elements (named elementName) of an item; names: the asked names, or every
// property the item has when all is set. Unknown names give E_INVALIDPID entries.
function propertiesXml(elementName, item, names, all, withValues, errors) {
  const wanted = all ? PROPERTY_NAMES : names;
  let xml = "";
  for (const qname of wanted) {
    const name = localName(qname);
    if (item.failing === name) {
      errors.add("E_FAIL");
      xml += `<${elementName} Name="${name}" ResultID="E_FAIL"/>`;
      continue;
    }
    const prop = PROPERTY_NAMES.includes(name) ? itemProperty(item, name) : undefined;
    if (prop === undefined) {
      if (all) continue;
      errors.add("E_INVALIDPID");
      xml += `<${elementName} Name="${escapeXml(name)}" ResultID="E_INVALIDPID"/>`;
      continue;
    }
    const value = withValues ? propertyValueXml(prop) : "";
    xml += `<${elementName} Name="${name}" Description="${escapeXml(opts.serverText || name)}">${value}</${elementName}>`;
  }
  return xml;
}

// ---------------------------------------------------------------------------------------------
// Replies

const ERROR_TEXTS = {
  E_UNKNOWNITEMNAME: "The item name is not in the server's address space.",
  E_UNKNOWNITEMPATH: "The item path is not known to the server.",
  E_INVALIDITEMNAME: "The item name does not conform to the server's syntax.",
  E_BADTYPE: "The value cannot be converted to or from the requested type.",
  E_READONLY: "The item cannot be written.",
  E_WRITEONLY: "The item cannot be read.",
  E_INVALIDPID: "The property is not valid for the item.",
  E_FAIL: "The server failed to get the property.",
  E_INVALIDCONTINUATIONPOINT: "The continuation point is not valid.",
  E_INVALIDFILTER: "The filter string is not valid.",
  E_NOSUBSCRIPTION: "The subscription handle is not valid.",
};

function envelope(body) {
  return `<?xml version="1.0" encoding="utf-8"?>` +
         `<soap:Envelope xmlns:soap="${NS_SOAP}" xmlns:xsi="${NS_XSI}" xmlns:xsd="${NS_XSD}">` +
         `<soap:Body>${body}</soap:Body></soap:Envelope>`;
}

class SoapFault extends Error {
  constructor(code, text) {
    super(text);
    this.code = code;
  }
}

function faultXml(code, text) {
  return envelope(`<soap:Fault xmlns:opc="${NS_DA}"><faultcode>${escapeXml(code)}</faultcode>` +
                  `<faultstring>${escapeXml(text)}</faultstring></soap:Fault>`);
}

function replyBase(name, received, clientHandle) {
  const handle = clientHandle ? ` ClientRequestHandle="${escapeXml(clientHandle)}"` : "";
  return `<${name} RcvTime="${isoTime(received)}" ReplyTime="${isoTime(Date.now())}"${handle}` +
         ` RevisedLocaleID="en" ServerState="running"/>`;
}

// The item list of a reply, left out with --omit-item-lists.
function itemListXml(attributes, inner) {
  return opts.omitItemLists ? "" : `<RItemList${attributes}>${inner}</RItemList>`;
}

function errorsXml(errors, withText) {
  let xml = "";
  for (const id of errors) {
    const text = withText ? `<Text>${escapeXml(ERROR_TEXTS[id] || id)}</Text>` : "";
    xml += `<Errors ID="${id}">${text}</Errors>`;
  }
  return xml;
}

// ---------------------------------------------------------------------------------------------
// Request helpers

function childElements(node) {
  const out = [];
  for (let c = node.firstChild; c; c = c.nextSibling) if (c.nodeType === 1) out.push(c);
  return out;
}

function children(node, name) {
  return childElements(node).filter((c) => c.localName === name);
}

function child(node, name) {
  return children(node, name)[0] || null;
}

function attr(node, name, fallback = "") {
  return node && node.hasAttribute(name) ? node.getAttribute(name) : fallback;
}

function boolAttr(node, name, fallback) {
  if (!node || !node.hasAttribute(name)) return fallback;
  const v = node.getAttribute(name).trim();
  return v === "true" || v === "1";
}

function intAttr(node, name, fallback) {
  if (!node || !node.hasAttribute(name)) return fallback;
  const v = Number(node.getAttribute(name));
  if (!Number.isInteger(v)) throw new SoapFault("soap:Client", `${name} is not an integer`);
  return v;
}

function options(method) {
  const o = child(method, "Options");
  return {
    returnErrorText: boolAttr(o, "ReturnErrorText", true),
    returnItemTime: boolAttr(o, "ReturnItemTime", false),
    returnItemPath: boolAttr(o, "ReturnItemPath", false),
    returnItemName: boolAttr(o, "ReturnItemName", false),
    clientRequestHandle: attr(o, "ClientRequestHandle"),
  };
}

// Looks an item up by path and name: E_UNKNOWNITEMPATH for a path, E_UNKNOWNITEMNAME when
// the name is unknown.
function lookupItem(itemPath, itemName) {
  if (itemPath !== "") return { error: "E_UNKNOWNITEMPATH" };
  const item = items.get(itemName);
  return item ? { item } : { error: "E_UNKNOWNITEMNAME" };
}

function qualityXml(quality) {
  return quality === "good" ? "" : `<Quality QualityField="${quality}"/>`;
}

// One ItemValue element (named elementName) for an item or a failure.
function itemValueXml(elementName, entry, o) {
  let a = "";
  if (o.returnItemPath && entry.itemPath) a += ` ItemPath="${escapeXml(entry.itemPath)}"`;
  if (o.returnItemName) a += ` ItemName="${escapeXml(entry.itemName)}"`;
  if (entry.clientItemHandle) a += ` ClientItemHandle="${escapeXml(entry.clientItemHandle)}"`;
  if (entry.error) {
    return `<${elementName}${a} ResultID="${entry.error}"><Quality QualityField="bad"/></${elementName}>`;
  }
  if (o.returnItemTime) a += ` Timestamp="${isoTime(entry.item.changed)}"`;
  if (entry.resultId) a += ` ResultID="${entry.resultId}"`;
  const value = entry.noValue ? "" : valueXml("Value", entry.value, entry.type);
  return `<${elementName}${a}>${value}${qualityXml(entry.item.quality)}</${elementName}>`;
}

// The value of an item for a reader asking for reqType (empty: the item's own type).
function readEntry(item, reqType) {
  if (item.access === "writable") return { error: "E_WRITEONLY" };
  const type = reqType ? localName(reqType) : item.type;
  try {
    return { value: convertValue(item.value, type), type };
  } catch (e) {
    if (e instanceof BadType) return { error: "E_BADTYPE" };
    throw e;
  }
}

function readRequestItem(node, list) {
  return {
    itemPath: attr(node, "ItemPath", attr(list, "ItemPath")),
    itemName: attr(node, "ItemName"),
    clientItemHandle: attr(node, "ClientItemHandle"),
    reqType: attr(node, "ReqType", attr(list, "ReqType")),
  };
}

// ---------------------------------------------------------------------------------------------
// Calls

function getStatus(method, received) {
  return `<GetStatusResponse xmlns="${NS_DA}">` +
         replyBase("GetStatusResult", received, attr(method, "ClientRequestHandle")) +
         `<Status StartTime="${isoTime(startTime)}" ProductVersion="${escapeXml(opts.serverText || "1.0.0")}">` +
         `<StatusInfo>${escapeXml(opts.serverText || `running since ${isoTime(startTime)}`)}</StatusInfo>` +
         `<VendorInfo>${escapeXml(opts.serverText || "Varo XML-DA demo server")}</VendorInfo>` +
         `<SupportedLocaleIDs>en</SupportedLocaleIDs>` +
         `<SupportedInterfaceVersions>XML_DA_Version_1_0</SupportedInterfaceVersions>` +
         `</Status></GetStatusResponse>`;
}

function read(method, received) {
  const o = options(method);
  const errors = new Set();
  let xml = "";
  for (const list of children(method, "ItemList")) {
    for (const node of children(list, "Items")) {
      const entry = readRequestItem(node, list);
      if (opts.omitReplyItem && entry.itemName === opts.omitReplyItem) continue;
      const found = lookupItem(entry.itemPath, entry.itemName);
      if (found.error) {
        entry.error = found.error;
      } else {
        entry.item = found.item;
        Object.assign(entry, readEntry(found.item, entry.reqType));
      }
      if (entry.error) errors.add(entry.error);
      xml += itemValueXml("Items", entry, o);
    }
  }
  return `<ReadResponse xmlns="${NS_DA}">` +
         replyBase("ReadResult", received, o.clientRequestHandle) +
         itemListXml("", xml) + errorsXml(errors, o.returnErrorText) + `</ReadResponse>`;
}

function write(method, received) {
  const o = options(method);
  const withValues = boolAttr(method, "ReturnValuesOnReply", false);
  const errors = new Set();
  let xml = "";
  let changed = false;
  for (const list of children(method, "ItemList")) {
    for (const node of children(list, "Items")) {
      const entry = readRequestItem(node, list);
      if (opts.omitReplyItem && entry.itemName === opts.omitReplyItem) continue;
      entry.noValue = !withValues;
      const found = lookupItem(entry.itemPath, entry.itemName);
      const valueNode = child(node, "Value");
      if (found.error) {
        entry.error = found.error;
      } else if (found.item.access === "readable") {
        entry.error = "E_READONLY";
      } else if (!valueNode) {
        entry.error = "E_BADTYPE";
      } else {
        const item = found.item;
        try {
          const given = readValueElement(valueNode);
          if (given.value === null) throw new BadType("nil");
          touch(item, convertValue(given.value, item.type));
          changed = true;
          entry.item = item;
          if (withValues) {
            if (item.access === "writable") {
              entry.resultId = "E_WRITEONLY";
              entry.noValue = true;
              errors.add("E_WRITEONLY");
            } else {
              entry.value = item.value;
              entry.type = item.type;
            }
          }
        } catch (e) {
          if (!(e instanceof BadType)) throw e;
          entry.error = "E_BADTYPE";
        }
      }
      if (entry.error) errors.add(entry.error);
      if (entry.item || entry.error) xml += itemValueXml("Items", entry, o);
    }
  }
  if (changed) notifyWaiters();
  return `<WriteResponse xmlns="${NS_DA}">` +
         replyBase("WriteResult", received, o.clientRequestHandle) +
         itemListXml("", xml) + errorsXml(errors, o.returnErrorText) + `</WriteResponse>`;
}

// Element name filter with * (any run) and ? (one character), case-insensitive.
function maskRegExp(mask) {
  const body = mask.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, ".");
  return new RegExp(`^${body}$`, "i");
}

function browse(method, received) {
  const itemPath = attr(method, "ItemPath");
  const itemName = attr(method, "ItemName");
  const filter = attr(method, "BrowseFilter", "all");
  const nameFilter = attr(method, "ElementNameFilter");
  const max = intAttr(method, "MaxElementsReturned", 0);
  const all = boolAttr(method, "ReturnAllProperties", false);
  const withValues = boolAttr(method, "ReturnPropertyValues", false);
  const withText = boolAttr(method, "ReturnErrorText", false);
  const names = children(method, "PropertyNames").map((n) => n.textContent.trim());
  const cp = attr(method, "ContinuationPoint");
  const errors = new Set();
  const reply = (inner, extra = "") =>
    `<BrowseResponse xmlns="${NS_DA}"${extra}>` +
    replyBase("BrowseResult", received, attr(method, "ClientRequestHandle")) + inner +
    `</BrowseResponse>`;

  if (!["all", "branch", "item"].includes(filter)) {
    throw new SoapFault("soap:Client", `invalid BrowseFilter ${filter}`);
  }
  const pathBranch = opts.pathBranch && itemPath === PATH_BRANCH && itemName === "";
  if (itemPath !== "" && !pathBranch) return reply(errorsXml(new Set(["E_UNKNOWNITEMPATH"]), withText));
  let parent;
  if (pathBranch) {
    parent = PATH_BRANCH;
  } else if (itemName === "") {
    parent = "";
  } else if (branches.has(itemName)) {
    parent = itemName;
  } else if (items.has(itemName)) {
    return reply("");  // an item has no children
  } else {
    return reply(errorsXml(new Set(["E_UNKNOWNITEMNAME"]), withText));
  }
  if (opts.faultBranch && parent === "Faulty") {
    throw new SoapFault("soap:Server", "the branch Faulty cannot be browsed");
  }
  let mask;
  try {
    mask = nameFilter ? maskRegExp(nameFilter) : null;
  } catch {
    return reply(errorsXml(new Set(["E_INVALIDFILTER"]), withText));
  }
  const selected = branches.get(parent).map(elementInfo).filter((e) => {
    if (filter === "branch" && !e.hasChildren) return false;
    if (filter === "item" && !e.isItem) return false;
    return !mask || mask.test(shortName(e.name));
  });

  const endless = opts.endlessBrowse && (parent === "Endless" || parent === "EndlessEmpty");
  let start = 0;
  if (cp) {
    if (opts.loseContinuationPoints === "fault") {
      throw new SoapFault("soap:Server", "the browse state of the continuation point is lost");
    }
    const m = /^([0-9a-f]+):(\d+):(.*)$/.exec(Buffer.from(cp, "base64").toString("utf8"));
    if (opts.loseContinuationPoints === "error" || !m || m[1] !== instance || m[3] !== parent ||
        (!endless && Number(m[2]) > selected.length)) {
      return reply(errorsXml(new Set(["E_INVALIDCONTINUATIONPOINT"]), withText));
    }
    start = Number(m[2]);
  }
  const limits = [max, opts.browsePage].filter((n) => n > 0);
  const size = limits.length ? Math.min(...limits) : Infinity;
  let page, end, more;
  if (parent === "Endless" && endless) {
    end = start + (Number.isFinite(size) ? size : 1);
    page = [];
    for (let n = start; n < end; ++n) page.push(endlessElement(n));
    more = true;
  } else if (endless) {
    page = [];
    end = start + 1;
    more = true;
  } else {
    end = Math.min(selected.length, start + size);
    page = selected.slice(start, end);
    more = end < selected.length;
  }
  let xml = "";
  for (const e of page) {
    const props = e.isItem && (all || names.length)
                      ? propertiesXml("Properties", e.item, names, all, withValues, errors)
                      : "";
    const id = opts.pathBranch && e.name === PATH_BRANCH ? `ItemPath="${PATH_BRANCH}"`
                                                         : `ItemName="${escapeXml(e.name)}"`;
    xml += `<Elements Name="${escapeXml(shortName(e.name))}" ${id}` +
           ` IsItem="${e.isItem}" HasChildren="${e.hasChildren}">${props}</Elements>`;
  }
  let extra = "";
  if (more && opts.moreWithoutPoint) {
    extra = ` MoreElements="true"`;
  } else if (more) {
    const next = Buffer.from(`${instance}:${end}:${parent}`, "utf8").toString("base64");
    extra = ` ContinuationPoint="${next}" MoreElements="true"`;
  }
  return reply(xml + errorsXml(errors, withText), extra);
}

function getProperties(method, received) {
  const all = boolAttr(method, "ReturnAllProperties", false);
  const withValues = boolAttr(method, "ReturnPropertyValues", false);
  const withText = boolAttr(method, "ReturnErrorText", true);
  const defaultPath = attr(method, "ItemPath");
  const names = children(method, "PropertyNames").map((n) => n.textContent.trim());
  const errors = new Set();
  let xml = "";
  for (const id of children(method, "ItemIDs")) {
    const itemPath = attr(id, "ItemPath", defaultPath);
    const itemName = attr(id, "ItemName");
    const a = ` ItemName="${escapeXml(itemName)}"` +
              (itemPath ? ` ItemPath="${escapeXml(itemPath)}"` : "");
    const found = lookupItem(itemPath, itemName);
    if (found.error) {
      if (opts.omitFailedPropertyLists) continue;
      errors.add(found.error);
      xml += `<PropertyLists${a} ResultID="${found.error}"/>`;
      continue;
    }
    xml += `<PropertyLists${a}>` +
           propertiesXml("Properties", found.item, names, all, withValues, errors) +
           `</PropertyLists>`;
  }
  return `<GetPropertiesResponse xmlns="${NS_DA}">` +
         replyBase("GetPropertiesResult", received, attr(method, "ClientRequestHandle")) +
         (opts.omitItemLists ? "" : xml) +
         errorsXml(errors, withText) + `</GetPropertiesResponse>`;
}

// handle -> { handle, entries: [{ item, clientItemHandle, reqType, version }], pingRate,
//             lastSeen, polling, polls }
const subscriptions = new Map();
let nextSubscription = 1;

function subscribe(method, received) {
  const o = options(method);
  const withValues = boolAttr(method, "ReturnValuesOnReply", false);
  const pingRate = intAttr(method, "SubscriptionPingRate", 0);
  const errors = new Set();
  const entries = [];
  let xml = "";
  let revisedList = opts.tick;
  for (const list of children(method, "ItemList")) {
    const listRate = intAttr(list, "RequestedSamplingRate", opts.tick);
    revisedList = Math.max(opts.tick, listRate);
    for (const node of children(list, "Items")) {
      const entry = readRequestItem(node, list);
      if (opts.omitReplyItem && entry.itemName === opts.omitReplyItem) continue;
      const requestedRate = intAttr(node, "RequestedSamplingRate", listRate);
      const rate = Math.max(opts.tick, requestedRate);
      const found = lookupItem(entry.itemPath, entry.itemName);
      if (found.error) {
        entry.error = found.error;
      } else {
        entry.item = found.item;
        const value = readEntry(found.item, entry.reqType);
        if (value.error === "E_BADTYPE") entry.error = value.error;
        else if (withValues) Object.assign(entry, value);
        if (value.error === "E_WRITEONLY") {
          entry.error = undefined;
          entry.noValue = true;
        }
        if (opts.rateResults && requestedRate < opts.tick && !entry.error) entry.resultId = "S_UNSUPPORTEDRATE";
      }
      if (entry.error) {
        errors.add(entry.error);
      } else {
        entries.push({ item: entry.item, clientItemHandle: entry.clientItemHandle,
                       itemName: entry.itemName, itemPath: entry.itemPath,
                       reqType: entry.reqType, version: entry.item.version });
      }
      if (withValues || entry.error) {
        if (!withValues) entry.noValue = true;
        const rateAttr = rate !== revisedList ? ` RevisedSamplingRate="${rate}"` : "";
        xml += `<Items${rateAttr}>${itemValueXml("ItemValue", entry, o)}</Items>`;
      }
    }
  }
  let handleAttr = "";
  if (entries.length > 0) {
    const handle = `${instance}-${nextSubscription++}`;
    subscriptions.set(handle, { handle, entries, pingRate, lastSeen: Date.now(), polling: 0, polls: 0 });
    handleAttr = ` ServerSubHandle="${handle}"`;
  }
  return `<SubscribeResponse xmlns="${NS_DA}"${handleAttr}>` +
         replyBase("SubscribeResult", received, o.clientRequestHandle) +
         itemListXml(` RevisedSamplingRate="${revisedList}"`, xml) +
         errorsXml(errors, o.returnErrorText) + `</SubscribeResponse>`;
}

function changedEntries(sub, all) {
  return sub.entries.filter((e) => all || e.item.version !== e.version);
}

// Answers a poll now: the changed (or all) items of every known subscription, the unknown
// handles listed.
function refreshReply(method, received, handles, all, o) {
  let invalid = "";
  let lists = "";
  const errors = new Set();
  for (const handle of handles) {
    const sub = subscriptions.get(handle);
    if (!sub) {
      invalid += `<InvalidServerSubHandles>${escapeXml(handle)}</InvalidServerSubHandles>`;
      continue;
    }
    sub.lastSeen = Date.now();
    let xml = "";
    for (const e of changedEntries(sub, all)) {
      e.version = e.item.version;
      const entry = { item: e.item, itemName: e.itemName, itemPath: e.itemPath,
                      clientItemHandle: e.clientItemHandle };
      Object.assign(entry, readEntry(e.item, e.reqType));
      if (entry.error === "E_WRITEONLY") {
        entry.error = undefined;
        entry.noValue = true;
      }
      if (entry.error) errors.add(entry.error);
      xml += itemValueXml("Items", entry, o);
    }
    lists += `<RItemList SubscriptionHandle="${escapeXml(handle)}">${xml}</RItemList>`;
  }
  return `<SubscriptionPolledRefreshResponse xmlns="${NS_DA}">` +
         replyBase("SubscriptionPolledRefreshResult", received, o.clientRequestHandle) +
         invalid + lists + errorsXml(errors, o.returnErrorText) +
         `</SubscriptionPolledRefreshResponse>`;
}

// Calls done(replyXml) once: after HoldTime, and then as soon as something changed, at the
// latest after WaitTime. The request's close cancels the wait.
function polledRefresh(method, received, done, onClose) {
  const o = options(method);
  const handles = children(method, "ServerSubHandles").map((n) => n.textContent.trim());
  const all = boolAttr(method, "ReturnAllItems", false);
  const waitTime = Math.min(Math.max(0, intAttr(method, "WaitTime", 0)), MAX_HOLD_MS);
  let holdUntil = received;
  if (method.hasAttribute("HoldTime")) {
    let hold;
    try {
      hold = parseScalar("dateTime", method.getAttribute("HoldTime")).getTime();
    } catch {
      throw new SoapFault("soap:Client", "HoldTime is not a dateTime");
    }
    holdUntil = Math.min(Math.max(received, hold), received + MAX_HOLD_MS);
  }
  if (opts.forgetSubscriptions > 0) {
    for (const h of handles) {
      const s = subscriptions.get(h);
      if (s && s.polls >= opts.forgetSubscriptions) subscriptions.delete(h);
    }
  }
  const known = handles.map((h) => subscriptions.get(h)).filter(Boolean);
  const anyChange = () => known.some((s) => changedEntries(s, false).length > 0);
  const unknown = known.length !== handles.length;
  for (const s of known) {
    s.polling += 1;
    s.polls += 1;
    s.lastSeen = Date.now();
  }

  let finished = false;
  let timer = null;
  const finish = (send) => {
    if (finished) return;
    finished = true;
    if (timer) clearTimeout(timer);
    waiters.delete(waiter);
    for (const s of known) {
      s.polling -= 1;
      s.lastSeen = Date.now();
    }
    if (send) done(refreshReply(method, received, handles, all, o));
  };
  const waiter = () => {
    if (Date.now() >= holdUntil && anyChange()) finish(true);
  };
  const afterHold = () => {
    if (all || unknown || anyChange() || waitTime === 0) {
      finish(true);
      return;
    }
    waiters.add(waiter);
    timer = setTimeout(() => finish(true), waitTime);
  };
  onClose(() => finish(false));
  const hold = holdUntil - Date.now();
  if (hold > 0) timer = setTimeout(afterHold, hold);
  else afterHold();
}

function subscriptionCancel(method) {
  const handle = attr(method, "ServerSubHandle");
  if (!subscriptions.delete(handle)) {
    throw new SoapFault("opc:E_NOSUBSCRIPTION", ERROR_TEXTS.E_NOSUBSCRIPTION);
  }
  const h = attr(method, "ClientRequestHandle");
  return `<SubscriptionCancelResponse xmlns="${NS_DA}"` +
         (h ? ` ClientRequestHandle="${escapeXml(h)}"` : "") + `/>`;
}

// Subscriptions not polled within their ping rate are dropped.
function dropStaleSubscriptions() {
  const now = Date.now();
  for (const [handle, sub] of subscriptions) {
    if (sub.pingRate > 0 && sub.polling === 0 && now - sub.lastSeen > sub.pingRate) {
      subscriptions.delete(handle);
    }
  }
}

function parseEnvelope(text) {
  const errors = [];
  const onError = (level, message) => {
    if (level !== "warning") errors.push(message);
  };
  let doc;
  try {
    doc = new DOMParser({ onError }).parseFromString(text, "text/xml");
  } catch (e) {
    throw new SoapFault("soap:Client", `malformed XML: ${e.message}`);
  }
  if (errors.length) throw new SoapFault("soap:Client", `malformed XML: ${errors[0]}`);
  const root = doc.documentElement;
  if (!root || root.localName !== "Envelope" || root.namespaceURI !== NS_SOAP) {
    throw new SoapFault("soap:Client", "not a SOAP 1.1 envelope");
  }
  const body = childElements(root).find((c) => c.localName === "Body" && c.namespaceURI === NS_SOAP);
  const methods = body ? childElements(body) : [];
  if (methods.length !== 1) throw new SoapFault("soap:Client", "the body must hold one element");
  return methods[0];
}

// ---------------------------------------------------------------------------------------------
// Schema validation of requests

// The element alone, with the namespace declarations it inherits (an xsi:type value may name a
// prefix declared on the envelope).
function standaloneXml(element) {
  const copy = element.cloneNode(true);
  for (let n = element.parentNode; n && n.nodeType === 1; n = n.parentNode) {
    for (let i = 0; i < n.attributes.length; ++i) {
      const a = n.attributes.item(i);
      if ((a.name === "xmlns" || a.name.startsWith("xmlns:")) && !copy.hasAttribute(a.name)) {
        copy.setAttributeNS("http://www.w3.org/2000/xmlns/", a.name, a.value);
      }
    }
  }
  return new XMLSerializer().serializeToString(copy);
}

// Runs xmllint on the text; calls done(exit code, what it printed). Asynchronous, so held polls
// go on meanwhile.
function xmllint(text, done) {
  const child = spawn("xmllint", ["--noout", "--schema", opts.validateSchema, "-"],
                      { stdio: ["pipe", "ignore", "pipe"] });
  let report = "";
  let finished = false;
  const finish = (code, text) => {
    if (finished) return;
    finished = true;
    done(code, text);
  };
  child.stderr.on("data", (d) => { report += d; });
  child.on("error", (e) => finish(-1, `xmllint could not run: ${e.message}`));
  child.on("close", (code) => finish(code, report));
  child.stdin.on("error", () => {});
  child.stdin.end(text);
}

// Checks the schema file once at start: xmllint must run and compile it.
function checkSchema() {
  try {
    execFileSync("xmllint", ["--noout", "--schema", opts.validateSchema, "-"],
                 { input: "<NotAnXmlDaElement/>", stdio: ["pipe", "ignore", "pipe"] });
  } catch (e) {
    if (e.status === 3) return;  // the probe element is rejected: the schema works
    fail(`--validate-schema ${opts.validateSchema}: ${e.stderr ? e.stderr.toString() : e.message}`);
  }
  fail(`--validate-schema ${opts.validateSchema}: the schema accepts anything`);
}

// Calls done(null) when the schema accepts the body element, else done(xmllint's report) after
// recording the violation.
function validateRequest(method, done) {
  const text = standaloneXml(method);
  xmllint(text, (code, report) => {
    if (code === 0) {
      done(null);
      return;
    }
    const record = `SCHEMA VIOLATION ${method.localName}\n${report.trim()}\n${text}\n\n`;
    process.stderr.write(record);
    if (opts.violationsFile) {
      try {
        fs.appendFileSync(opts.violationsFile, record);
      } catch (e) {
        process.stderr.write(`xmlda-demo-server: cannot write ${opts.violationsFile}: ${e.message}\n`);
      }
    }
    done(report.trim());
  });
}

// ---------------------------------------------------------------------------------------------
// HTTP

function authorised(req) {
  if (!opts.user) return true;
  const h = req.headers.authorization || "";
  const m = /^Basic\s+(\S+)$/i.exec(h);
  if (!m) return false;
  const given = Buffer.from(m[1], "base64").toString("utf8");
  return given === `${opts.user}:${opts.password}`;
}

// The reason phrase of an HTTP error answer: the usual one, or --server-text without the
// characters Node refuses in it.
function reasonPhrase(status) {
  return opts.serverText && status >= 400 ? opts.serverText.replace(/[^\t\x20-\x7e\x80-\xff]/g, "")
                         : http.STATUS_CODES[status];
}

function send(res, status, body) {
  if (res.writableEnded || res.destroyed) return;
  res.writeHead(status, reasonPhrase(status), { "Content-Type": "text/xml; charset=utf-8",
                                                "Content-Length": Buffer.byteLength(body) });
  res.end(body);
}

function handle(req, res) {
  if (opts.logRequests) {
    process.stderr.write(`REQUEST ${req.headers.soapaction || ""} ${JSON.stringify(req.headers)}\n`);
  }
  if (opts.stall) return;  // keep the request open and never answer
  if (req.method !== "POST") {
    res.writeHead(405, reasonPhrase(405), { Allow: "POST" });
    res.end();
    return;
  }
  if (!authorised(req)) {
    res.writeHead(401, reasonPhrase(401), { "WWW-Authenticate": 'Basic realm="xmlda-demo"' });
    res.end();
    return;
  }
  const received = Date.now();
  let closed = false;
  res.on("close", () => { closed = true; });
  const onClose = (cancel) => {
    if (closed) cancel();
    else res.on("close", cancel);
  };
  const chunks = [];
  let size = 0;
  let tooLarge = false;
  req.on("data", (chunk) => {
    size += chunk.length;
    if (size > MAX_BODY) tooLarge = true;
    else chunks.push(chunk);
  });
  req.on("end", () => {
    if (tooLarge) {
      res.writeHead(413, reasonPhrase(413));
      res.end();
      return;
    }
    let method;
    try {
      method = parseEnvelope(Buffer.concat(chunks).toString("utf8"));
    } catch (e) {
      sendError(res, e);
      return;
    }
    if (!opts.validateSchema) {
      answer(method, received, res, onClose);
      return;
    }
    validateRequest(method, (violation) => {
      if (violation) send(res, 500, faultXml("soap:Client", `schema violation: ${violation}`));
      else answer(method, received, res, onClose);
    });
  });
}

function sendError(res, e) {
  if (e instanceof SoapFault) {
    send(res, 500, faultXml(e.code, e.message));
  } else {
    process.stderr.write(`xmlda-demo-server: ${e.stack || e}\n`);
    send(res, 500, faultXml("soap:Server", String(e.message || e)));
  }
}

// Answers the call in the body; onClose(cancel) has cancel called when the request's
// connection closes.
function answer(method, received, res, onClose) {
  try {
    if (method.namespaceURI !== NS_DA) {
      throw new SoapFault("soap:Client", `unknown namespace ${method.namespaceURI}`);
    }
    const calls = { GetStatus: getStatus, Read: read, Write: write, Browse: browse,
                    GetProperties: getProperties, Subscribe: subscribe,
                    SubscriptionCancel: subscriptionCancel };
    if (method.localName === "SubscriptionPolledRefresh") {
      polledRefresh(method, received, (body) => send(res, 200, envelope(body)), onClose);
      return;
    }
    const call = calls[method.localName];
    if (!call) throw new SoapFault("soap:Client", `unknown call ${method.localName}`);
    send(res, 200, envelope(call(method, received)));
  } catch (e) {
    sendError(res, e);
  }
}

// A self-signed certificate for 127.0.0.1 and localhost, made by the openssl tool.
function certificate() {
  let dir = opts.certDir;
  let temporary = false;
  if (!dir) {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "xmlda-demo-"));
    temporary = true;
  }
  fs.mkdirSync(dir, { recursive: true });
  const key = path.join(dir, "server-key.pem");
  const cert = path.join(dir, "server-cert.pem");
  if (!fs.existsSync(key) || !fs.existsSync(cert)) {
    try {
      execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                               "-out", cert, "-days", "3650", "-subj", "/CN=localhost",
                               "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   { stdio: ["ignore", "ignore", "pipe"] });
    } catch (e) {
      fail(`openssl could not make the certificate: ${e.stderr || e.message}`);
    }
  }
  const pair = { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
  if (temporary) fs.rmSync(dir, { recursive: true, force: true });
  return pair;
}

if (opts.validateSchema) checkSchema();
const server = opts.https ? https.createServer(certificate(), handle) : http.createServer(handle);
server.on("clientError", (err, socket) => socket.destroy());
server.keepAliveTimeout = 30000;
server.requestTimeout = 0;   // held polls may take long
server.headersTimeout = 60000;

setInterval(onTick, opts.tick).unref();
setInterval(dropStaleSubscriptions, 1000).unref();

function stop() {
  server.close();
  server.closeAllConnections();
  process.exit(0);
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
if (opts.exitOnStdinClose) {
  process.stdin.on("end", stop);
  process.stdin.on("error", stop);
  process.stdin.resume();
}

server.listen(opts.port, "127.0.0.1", () => {
  const scheme = opts.https ? "https" : "http";
  process.stdout.write(`READY ${scheme}://127.0.0.1:${server.address().port}/xmlda\n`);
});
server.on("error", (e) => fail(e.message));
