// Starts the loopback web search provider (tests/support/search_provider.py,
// described in tests/support/README.md) for Node tests: the web and news RSS
// feeds over HTTPS with a throw-away CA, on a port the kernel chooses, from a
// private feed directory that stop() removes.
//
//   import { startSearchProvider } from "./search_provider.mjs";
//   const search = await startSearchProvider();
//   search.items("web", [{ title: "A", link: "https://a.example/", description: "..." }]);
//   const server = await startNimbarid({ env: search.env });   // NIMBARI_WEB_SEARCH_PROVIDER, SSL_CERT_FILE
//   await search.addFault({ route: "web", delay_ms: 2000, times: 2 });
//   ... await search.requests(); await search.stop();

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { standInControl, startStandIn, stopStandIn } from "./model_hub.mjs";

const PROGRAM = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "support", "search_provider.py");

export async function startSearchProvider() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbarid-search-"));
  const feeds = path.join(dir, "feeds");
  fs.mkdirSync(feeds);
  const args = ["serve", "--fixtures", feeds, "--tls-dir", path.join(dir, "tls")];
  const { child, ready } = await startStandIn(PROGRAM, args, dir, "the search provider");
  return new SearchProvider(child, dir, feeds, ready);
}

class SearchProvider {
  constructor(child, dir, feeds, ready) {
    this.child = child;
    this.dir = dir;
    this.feeds = feeds;
    this.url = ready.url;
    this.ca = ready.ca;
    this.env = { NIMBARI_WEB_SEARCH_PROVIDER: this.url, SSL_CERT_FILE: this.ca };
  }

  // The items of a feed ("web" or "news"), written into RSS as given.
  items(route, items) {
    fs.writeFileSync(path.join(this.feeds, `${route}.json`), JSON.stringify({ items }));
  }

  control(method, what, body) {
    return standInControl(this, "search provider", `_search/${what}`, method, body);
  }

  addFault(rule) {
    return this.control("POST", "faults", rule);
  }
  // Lets the requests a fault rule holds under this name go on.
  release(hold) {
    return this.control("POST", "release", { hold });
  }
  // Every request seen, oldest first: method, target, raw_target, route, q, format, headers.
  requests() {
    return this.control("GET", "requests");
  }

  stop() {
    return stopStandIn(this.child, this.dir);
  }
}
